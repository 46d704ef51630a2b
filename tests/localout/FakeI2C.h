#pragma once
// A recording I2C device put in the kernel's place through
// I2CUtils::setFactory: register memory (a read gives the last value
// written), one line per transaction, and a failing or hanging bus on demand.

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "I2CUtils.h"

struct FakeI2CBus {
    int bus = -1;
    int address = -1;
    bool opens = true;
    bool failing = false;
    std::function<void()> onFailure; // e.g. a hung bus steps the test clock
    std::vector<std::string> ops;    // "w 06 0000cc00", "r 00"
    uint8_t regs[256] = {};
    int failures = 0;

    // Installs the factory; every device the outputs open lands here.
    void install() {
        I2CUtils::setFactory([this](int b, int a) -> std::unique_ptr<I2CDevice> {
            bus = b;
            address = a;
            return std::make_unique<Device>(this);
        });
    }
    ~FakeI2CBus() { I2CUtils::setFactory(nullptr); }

    std::vector<std::string> takeOps() {
        std::vector<std::string> o;
        o.swap(ops);
        return o;
    }

    class Device : public I2CDevice {
    public:
        explicit Device(FakeI2CBus* b) : bus(b) {}
        bool isOpen() const override { return bus->opens; }
        std::string openError() const override { return bus->opens ? "" : "fake refuses"; }
        int readByte() override { return -1; }
        int readByteData(uint8_t reg) override {
            if (fail()) {
                return -1;
            }
            bus->ops.push_back("r " + Hex(&reg, 1));
            return bus->regs[reg];
        }
        int readWordData(uint8_t) override { return -1; }
        int writeByte(uint8_t) override { return -1; }
        int writeByteData(uint8_t reg, uint8_t value) override {
            return writeBlockData(reg, &value, 1);
        }
        int writeBlockData(uint8_t reg, const uint8_t* data, size_t len) override {
            if (fail()) {
                return -1;
            }
            bus->ops.push_back("w " + Hex(&reg, 1) + " " + Hex(data, len));
            for (size_t i = 0; i < len; ++i) {
                bus->regs[(uint8_t)(reg + i)] = data[i];
            }
            return 0;
        }

    private:
        bool fail() {
            if (!bus->failing) {
                return false;
            }
            ++bus->failures;
            if (bus->onFailure) {
                bus->onFailure();
            }
            errno = EREMOTEIO;
            return true;
        }
        FakeI2CBus* bus;
    };

    static std::string Hex(const uint8_t* d, size_t n) {
        std::string s;
        char b[3];
        for (size_t i = 0; i < n; ++i) {
            snprintf(b, sizeof(b), "%02x", d[i]);
            s += b;
        }
        return s;
    }
};
