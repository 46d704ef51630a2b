#pragma once
// A pin provider for tests and benchmarks of outputs that look their pins up
// by name: pins with a GPIO bank and bit (and, where set, a PRU bit and a
// PWM output), and everything done to them recorded in order, e.g.
// "P9_01 gpio out", "P9_14 period 76500", "P9_14 value 0".
//
// Install it with PinCapabilities::InitGPIO; the registry owns it then, so
// keep a plain pointer to add pins and the log by reference.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "PinCapabilities.h"

class FakePin : public PinCapabilities {
public:
    FakePin(const std::string& n, int bank, int bit, std::vector<std::string>* log)
        : PinCapabilities(n, bank * 32 + bit), log(log) {
        gpioBank = (uint8_t)bank;
        gpioBit = (uint8_t)bit;
    }
    bool configPin(const std::string& mode, bool output) const override {
        note(mode + (output ? " out" : " in"));
        return true;
    }
    int getValue() const override { return 0; }
    void setValue(bool) const override {}
    void setPWMPeriod(int period) const override { note("period " + std::to_string(period)); }
    void setPWMValue(int value) const override { note("value " + std::to_string(value)); }

private:
    void note(const std::string& what) const {
        if (log) log->push_back(name + " " + what);
    }
    std::vector<std::string>* log;
};

class FakePinProvider : public PinCapabilitiesProvider {
public:
    // log may be null: nothing is recorded.
    explicit FakePinProvider(std::vector<std::string>* log = nullptr) : log(log) {}
    void Init(const std::string&) override {}
    const PinCapabilities* getPinByName(const std::string& name) override {
        auto it = pins.find(name);
        return it == pins.end() ? nullptr : it->second.get();
    }
    const PinCapabilities* getPinByGPIO(int) override { return nullptr; }
    std::vector<std::string> getPinNames() override {
        std::vector<std::string> names;
        for (const auto& p : pins) names.push_back(p.first);
        return names;
    }
    FakePin& add(const std::string& name, int bank, int bit) {
        pins[name] = std::make_unique<FakePin>(name, bank, bit, log);
        return *pins[name];
    }

private:
    std::vector<std::string>* log;
    std::map<std::string, std::unique_ptr<FakePin>> pins;
};
