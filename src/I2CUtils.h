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
#include <string>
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
    // Why the device did not open (path and reason); empty when it did.
    virtual std::string openError() const { return std::string(); }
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

    std::string openError() const {
        return device ? device->openError() : std::string("no I2C backend");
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

// One failure episode of an I2C output at a time: the first failed
// transaction logs an error and raises a warning; the output then skips its
// writes until the retry is due, 1 s after the failure and doubling to 30 s,
// so a hung bus costs one adapter time-out per step instead of one per write.
// Recovery is logged and the warning removed. Used on one thread only.
class I2CFailureBackoff {
public:
    static constexpr int64_t kFirstRetryMS = 1000;
    static constexpr int64_t kLongestRetryMS = 30000;
    // Milliseconds of the monotonic clock: the default clock of the outputs
    // that use the back-off (a wall-clock step must not cut a wait short).
    static int64_t MonotonicMS();

    // `what` names the output and device in the log lines and the warning.
    explicit I2CFailureBackoff(std::string what) : what(std::move(what)) {}

    // Whether the output may talk to the chip at `nowMS`.
    bool ready(int64_t nowMS) const { return !failing || nowMS >= retryAtMS; }
    // In a failure episode: the chip must be set up again before use.
    bool retrying() const { return failing; }
    void failed(int64_t nowMS, int err);
    void succeeded();

private:
    std::string what;
    bool failing = false;
    int64_t retryAtMS = 0;
    int64_t delayMS = kFirstRetryMS;
};
