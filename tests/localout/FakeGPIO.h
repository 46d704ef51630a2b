/*
 * Lets a test see which pin operations an output makes, without hardware. A FakePins object
 * registers a provider whose pins share one log; the code under test looks a pin up by number, and
 * its calls append lines in call order under the log's mutex. The test then collects the lines
 * with take(). The pins hold a plain pointer to that log, so outputs must be finished with them
 * before FakePins goes away.
 */
#pragma once
// A recording pin provider installed in the pin registry: pins 0 to 31,
// PWM on the even ones, every operation one line ("4 set 1", "6 pwm 12800").

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PinCapabilities.h"

struct FakePinLog {
    std::mutex lock;
    std::vector<std::string> ops;
    void add(const std::string& s) {
        std::lock_guard<std::mutex> l(lock);
        ops.push_back(s);
    }
    // Swapping empties the log, so each call returns just the lines added since the one before.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> l(lock);
        std::vector<std::string> o;
        o.swap(ops);
        return o;
    }
};

class FakePin : public PinCapabilities {
public:
    FakePin(int gpio, FakePinLog* log) : PinCapabilities("P" + std::to_string(gpio), gpio), log(log) {}
    bool configPin(const std::string& mode, bool output) const override {
        log->add(std::to_string(kernelGpio) + " mode " + mode + (output ? " out" : " in"));
        return true;
    }
    int getValue() const override { return 0; }
    void setValue(bool v) const override {
        log->add(std::to_string(kernelGpio) + " set " + (v ? "1" : "0"));
    }
    bool supportsPWM() const override { return kernelGpio % 2 == 0; }
    bool setupPWM(int period) const override {
        log->add(std::to_string(kernelGpio) + " pwm-setup " + std::to_string(period));
        return true;
    }
    void setPWMValue(int value) const override {
        log->add(std::to_string(kernelGpio) + " pwm " + std::to_string(value));
    }

private:
    FakePinLog* log;
};

class FakePinProvider : public PinCapabilitiesProvider {
public:
    explicit FakePinProvider(FakePinLog* log) {
        for (int i = 0; i < 32; ++i) {
            pins.push_back(std::make_unique<FakePin>(i, log));
        }
    }
    void Init(const std::string&) override {}
    const PinCapabilities* getPinByName(const std::string&) override { return nullptr; }
    const PinCapabilities* getPinByGPIO(int gpio) override {
        // The range check comes before the index: -1 or 32 gives null, which an output sees as a
        // missing pin.
        return gpio >= 0 && gpio < (int)pins.size() ? pins[(size_t)gpio].get() : nullptr;
    }
    std::vector<std::string> getPinNames() override { return {}; }

private:
    std::vector<std::unique_ptr<FakePin>> pins;
};

// Installs the fake for one test and removes it again.
struct FakePins {
    // As a member the log exists before the constructor body passes its address on, and it is
    // destroyed after the destructor body has removed the provider.
    FakePinLog log;
    FakePins() { PinCapabilities::InitGPIO("test", std::make_unique<FakePinProvider>(&log)); }
    ~FakePins() { PinCapabilities::InitGPIO("test", nullptr); }
};
