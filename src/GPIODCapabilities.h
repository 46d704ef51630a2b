#pragma once
/*
 * GPIO lines through the kernel's GPIO character devices (libgpiod v1),
 * behind one small interface so that tests put a recording fake in the
 * kernel's place (SetGpioBackend). GPIODCapabilities is a pin driven that
 * way; GPIODPinProvider offers the named lines of chips 0-7.
 */

#include <memory>
#include <string>
#include <vector>

#include "PinCapabilities.h"

class GpioLine {
public:
    enum Bias { kBiasNone, kBiasPullDown, kBiasPullUp };
    virtual ~GpioLine() = default;
    virtual bool requestInput(const std::string& consumer, Bias bias) = 0;
    virtual bool requestOutput(const std::string& consumer, int value) = 0;
    virtual bool requestEvents(const std::string& consumer, bool rising, bool falling) = 0;
    // The requested events' descriptor, -1 without events.
    virtual int eventFd() = 0;
    // One event: 1 rising, 0 falling, -1 when none could be read.
    virtual int readEvent() = 0;
    virtual int getValue() = 0;
    virtual bool setValue(int value) = 0;
    virtual void release() = 0;
    virtual bool isRequested() const = 0;
};

class GpioChipBackend {
public:
    virtual ~GpioChipBackend() = default;
    // Lines of chip `chip` (opened on first use), -1 when there is no such chip.
    virtual int lineCount(int chip) = 0;
    virtual std::string lineName(int chip, unsigned offset) = 0;
    // The label the chip's driver gives it ("" when none or no such chip).
    virtual std::string chipLabel(int chip) { (void)chip; return ""; }
    // A handle of one line; null when the chip or line does not exist.
    virtual std::unique_ptr<GpioLine> line(int chip, unsigned offset) = 0;
    virtual void closeChips() = 0;
};

// The backend in use: the kernel's unless a test set another.
GpioChipBackend& GpioBackend();
void SetGpioBackend(std::unique_ptr<GpioChipBackend> backend);

class GPIODCapabilities : public PinCapabilities {
public:
    GPIODCapabilities(const std::string& name, int kernelGpio, int chip, unsigned line);
    ~GPIODCapabilities() override;
    bool configPin(const std::string& mode = "gpio", bool output = true) const override;
    int getValue() const override;
    void setValue(bool value) const override;
    bool supportsPWM() const override { return false; }
    Json::Value toJSON() const override;

private:
    mutable std::unique_ptr<GpioLine> handle;
    mutable bool isOutput = false;
};

// The named lines of GPIO chips 0 to 7; kernel GPIO number chip * 32 + line.
class GPIODPinProvider : public PinCapabilitiesProvider {
public:
    void Init(const std::string& processTag) override;
    const PinCapabilities* getPinByName(const std::string& name) override;
    const PinCapabilities* getPinByGPIO(int kernelGpio) override;
    std::vector<std::string> getPinNames() override;

private:
    std::vector<std::unique_ptr<GPIODCapabilities>> pins;
};
