#pragma once
/*
 * GPIO pins by board name or kernel number. This machine has no pin
 * provider yet: every name answers with the placeholder pin, which does
 * nothing and reads 0.
 */

#include <string>
#include <vector>

class PinCapabilities {
public:
    explicit PinCapabilities(const std::string& n = "", int gpio = -1) : name(n), kernelGpio(gpio) {}
    virtual ~PinCapabilities() = default;

    // The pin itself, or null for the placeholder.
    virtual const PinCapabilities* ptr() const { return this; }
    virtual bool configPin(const std::string& mode = "gpio", bool directionOut = true) const = 0;
    virtual int getValue() const = 0;
    virtual void setValue(bool value) const = 0;
    virtual bool supportsGpiod() const { return true; }

    static const PinCapabilities& getPinByName(const std::string& name);
    static const PinCapabilities& getPinByGPIO(int gpio);
    static std::vector<std::string> getPinNames();

    std::string name;
    int kernelGpio;
};

class NoPinCapabilities : public PinCapabilities {
public:
    NoPinCapabilities() : PinCapabilities("-none-", -1) {}
    const PinCapabilities* ptr() const override { return nullptr; }
    bool configPin(const std::string&, bool) const override { return false; }
    int getValue() const override { return 0; }
    void setValue(bool) const override {}
    bool supportsGpiod() const override { return false; }
};
