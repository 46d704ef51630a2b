/*
 * While installed, it replaces the factory of I2CUtils, so devices opened through that factory are
 * Device objects that log to this bus and read its tables. They keep a raw pointer to the bus and
 * must not be used after it is gone. The mutex guards the log but not the tables, so change those
 * only while no other thread is reading.
 */
#pragma once
// A recording I2C device: every transfer is logged ("rw bus addr reg") and
// reads answer from per-register tables.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "I2CUtils.h"

struct FakeI2CBus {
    std::mutex lock;
    std::vector<std::string> log;
    std::map<int, int> words;  // register -> word (as the SMBus read returns it)
    std::map<int, int> bytes;
    bool open = true;

    void install() {
        I2CUtils::setFactory([this](int bus, int address) -> std::unique_ptr<I2CDevice> {
            return std::make_unique<Device>(this, bus, address);
        });
    }
    ~FakeI2CBus() { I2CUtils::setFactory(nullptr); }

    struct Device : I2CDevice {
        Device(FakeI2CBus* b, int bus, int address) : owner(b), bus(bus), addr(address) {}
        bool isOpen() const override { return owner->open; }
        void note(const char* what, int reg) {
            char buf[64];
            // Bus in decimal, address and register in hex, as in "rwd 2 0x49 0x8C"; tests compare
            // this text exactly.
            snprintf(buf, sizeof(buf), "%s %d 0x%02X 0x%02X", what, bus, addr, reg);
            std::lock_guard<std::mutex> l(owner->lock);
            owner->log.push_back(buf);
        }
        int readByte() override { note("rb", 0); return -1; }
        int readByteData(uint8_t reg) override {
            note("rbd", reg);
            auto it = owner->bytes.find(reg);
            // A register missing from the table reads as -1, a failed transfer, which differs from
            // a stored 0.
            return it == owner->bytes.end() ? -1 : it->second;
        }
        int readWordData(uint8_t reg) override {
            note("rwd", reg);
            auto it = owner->words.find(reg);
            return it == owner->words.end() ? -1 : it->second;
        }
        // A plain byte write has no register, so its value is logged in that place; the two writes
        // below log the register and drop the data.
        int writeByte(uint8_t v) override { note("wb", v); return 0; }
        int writeByteData(uint8_t reg, uint8_t) override { note("wbd", reg); return 0; }
        int writeBlockData(uint8_t reg, const uint8_t*, size_t) override { note("wblk", reg); return 0; }
        FakeI2CBus* owner;
        int bus, addr;
    };
};
