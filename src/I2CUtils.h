#pragma once
/*
 * One device on an I2C bus through the kernel's i2c-dev interface
 * ("/dev/i2c-N" under RIX_SYSROOT): the slave address is set once, then
 * SMBus byte, word and block transfers.
 *
 * The transfers go through one small interface, I2CDevice, so that tests
 * can put a recording fake in the kernel's place (I2CUtils::setFactory).
 */

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class I2CDevice {
public:
    virtual ~I2CDevice() = default;
    virtual bool isOpen() const = 0;
    // Results are the byte or word read, or negative on failure.
    virtual int readByte() = 0;
    virtual int readByteData(uint8_t reg) = 0;
    virtual int readWordData(uint8_t reg) = 0;
    // 0 on success, negative on failure.
    virtual int writeByte(uint8_t value) = 0;
    virtual int writeByteData(uint8_t reg, uint8_t value) = 0;
    virtual int writeBlockData(uint8_t reg, const uint8_t* data, size_t len) = 0;
};

class I2CUtils {
public:
    using Factory = std::function<std::unique_ptr<I2CDevice>(int bus, int address)>;

    I2CUtils(int bus, int address);
    ~I2CUtils();

    bool isOk() const { return device && device->isOpen(); }
    int readByte() { return isOk() ? device->readByte() : -1; }
    int readByteData(int reg) { return isOk() ? device->readByteData((uint8_t)reg) : -1; }
    int readWordData(int reg) { return isOk() ? device->readWordData((uint8_t)reg) : -1; }
    int writeByte(int value) { return isOk() ? device->writeByte((uint8_t)value) : -1; }
    int writeByteData(int reg, int value) {
        return isOk() ? device->writeByteData((uint8_t)reg, (uint8_t)value) : -1;
    }
    int writeBlockData(int reg, const uint8_t* data, size_t len) {
        return isOk() ? device->writeBlockData((uint8_t)reg, data, len) : -1;
    }

    // Replaces the kernel backend (tests); an empty factory restores it.
    static void setFactory(Factory factory);

private:
    std::unique_ptr<I2CDevice> device;
};

// Whether a device answers at `address` on `bus`, asked of "i2cdetect"
// (from PATH, with an argument vector). A probe that cannot run finds none.
bool I2CDeviceAnswers(int bus, int address);

// The kernel backend: i2c-dev with I2C_SLAVE and SMBus transfers.
std::unique_ptr<I2CDevice> OpenKernelI2CDevice(int bus, int address);
