/*
 * Records what an SPI output sends and can play a device that refuses to open or fails. After
 * install(), the factory notes the requested channel and speed and returns a Device that points
 * back to the bus object, so the bus must outlive the output. Each successful send() adds a
 * message, which the test drains with take().
 */
#pragma once
// A recording SPI device put in spidev's place through SPIUtils::setFactory:
// every message with its chip-select hold, guarded for the send thread.

#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "SPIUtils.h"

struct FakeSPIBus {
    struct Message {
        std::vector<uint8_t> bytes;
        bool keepSelected;
    };
    std::mutex lock;
    bool opens = true;
    bool failing = false;
    // Still -1 as long as the factory has not been asked for a device.
    int channel = -1;
    int speedHz = -1;
    std::vector<Message> messages;

    void install() {
        SPIUtils::setFactory([this](int ch, int hz) -> std::unique_ptr<SPIUtils> {
            channel = ch;
            speedHz = hz;
            return std::make_unique<Device>(this, hz);
        });
    }
    ~FakeSPIBus() { SPIUtils::setFactory(nullptr); }

    std::vector<Message> take() {
        std::lock_guard<std::mutex> l(lock);
        std::vector<Message> m;
        m.swap(messages);
        return m;
    }

    class Device : public SPIUtils {
    public:
        Device(FakeSPIBus* b, int hz) : SPIUtils(hz), bus(b) {}
        bool isOk() const override { return bus->opens; }
        std::string openError() const override { return "fake refuses"; }
        int send(const uint8_t* tx, int count, bool keepSelected) override {
            std::lock_guard<std::mutex> l(bus->lock);
            if (bus->failing) {
                errno = EIO;
                return -1;
            }
            // The bytes are copied, since the caller may reuse its buffer after the call.
            bus->messages.push_back({std::vector<uint8_t>(tx, tx + count), keepSelected});
            return 0;
        }

    private:
        FakeSPIBus* bus;
    };
};
