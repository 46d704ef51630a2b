#pragma once
/*
 * The GPIO pin registry: board pins by name or kernel GPIO number.
 *
 * A provider, chosen once at start-up by InitGPIO, knows the board's pins.
 * Lookups of names or numbers that are no pin give the placeholder pin, whose
 * ptr() is null: callers that may meet it ask ptr() first.
 */

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

class PinCapabilities {
public:
    PinCapabilities(const std::string& n, int gpio) : name(n), kernelGpio(gpio) {}
    virtual ~PinCapabilities() = default;

    // This pin, or null for the placeholder.
    virtual const PinCapabilities* ptr() const { return this; }
    virtual bool configPin(const std::string& mode = "gpio", bool output = true) const = 0;
    virtual int getValue() const = 0;
    virtual void setValue(bool value) const = 0;
    virtual bool supportsGpiod() const { return true; }
    virtual bool supportsPWM() const { return false; }
    virtual bool setupPWM(int /*range*/) const { return false; }
    virtual void setPWMValue(int /*value*/) const {}
    // The PWM module's period for programs that then drive its compare
    // register themselves (the panel output's output enable).
    virtual void setPWMPeriod(int /*period*/) const {}
    virtual Json::Value toJSON() const {
        Json::Value v;
        v["pin"] = name;
        v["gpio"] = kernelGpio;
        v["gpioChip"] = gpioChip;
        v["gpioLine"] = gpioLine;
        v["supportsPWM"] = supportsPWM();
        return v;
    }

    std::string name;
    int kernelGpio;
    int gpioChip = 0;      // the GPIO chip's number
    unsigned gpioLine = 0; // the line's offset within its chip

    // Where the pin sits for programs that drive GPIO banks or PRU outputs
    // themselves (the PRU serial and pixel outputs); the provider fills them.
    uint8_t gpioBank = 0; // GPIO bank, 0 to 3
    uint8_t gpioBit = 0;  // bit within the bank
    int8_t pruPin = -1;   // PRU output bit, -1 when the pin has none
    // The pin's PWM output for a PRU program that writes the PWM registers
    // itself: pwm is kPruPwm or more when it can, and pwmAddress and
    // pwmOutput then name the module's registers and its output (0 or 1).
    static constexpr int kPruPwm = 99;
    int8_t pwm = -1;
    uint32_t pwmAddress = 0;
    uint8_t pwmOutput = 0;

    // The provider belongs to the registry from then on. Main thread, once,
    // before any lookup.
    static void InitGPIO(const std::string& processTag,
                         std::unique_ptr<class PinCapabilitiesProvider> provider);
    static const PinCapabilities& getPinByName(const std::string& name);
    static const PinCapabilities& getPinByGPIO(int kernelGpio);
    static std::vector<std::string> getPinNames();
};

class NoPinCapabilities : public PinCapabilities {
public:
    NoPinCapabilities() : PinCapabilities("-none-", -1) {}
    const PinCapabilities* ptr() const override { return nullptr; }
    bool configPin(const std::string& = "gpio", bool = true) const override { return false; }
    int getValue() const override { return 0; }
    void setValue(bool) const override {}
};

class PinCapabilitiesProvider {
public:
    virtual ~PinCapabilitiesProvider() = default;
    virtual void Init(const std::string& processTag) = 0;
    // Null when the provider has no such pin.
    virtual const PinCapabilities* getPinByName(const std::string& name) = 0;
    virtual const PinCapabilities* getPinByGPIO(int kernelGpio) = 0;
    virtual std::vector<std::string> getPinNames() = 0;
};

// The BeagleBone pins: the BeagleBone Black's pin table on a board whose
// device-tree model ("/proc/device-tree/model" under RIX_SYSROOT) names a
// BeagleBone Black or Green (with or without Wireless); none on a
// PocketBeagle (logged) or any other machine. RIX_BOARD=bbb (a test hook)
// gives the table on any machine, another RIX_BOARD none.
class BBBPinProvider : public PinCapabilitiesProvider {
public:
    void Init(const std::string& processTag) override;
    const PinCapabilities* getPinByName(const std::string& name) override;
    const PinCapabilities* getPinByGPIO(int kernelGpio) override;
    std::vector<std::string> getPinNames() override;

    // GPIO chips the kernel offers, found at Init.
    int chipCount() const { return chips; }

private:
    int chips = 0;
    std::vector<std::unique_ptr<PinCapabilities>> pins; // the board's, in header order
};
