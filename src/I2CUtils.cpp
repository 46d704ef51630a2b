/*
 * Talks to chips on an I2C bus through the kernel's SMBus ioctl. I2CUtils chooses its device once,
 * at construction: from the factory if one is set, else a kernel device. A kernel device that
 * fails to open is still a valid object; isOpen and openError tell the reason, and its transfers
 * return -1. I2CFailureBackoff stands apart from the devices: its caller reports each outcome with
 * the time, and it spaces retries and limits logging to changes of state.
 */
#include "I2CUtils.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "SysRoot.h"
#include "WarningHolder.h"
#include "log.h"

namespace {

std::mutex factoryLock;
I2CUtils::Factory factory;

class KernelI2CDevice : public I2CDevice {
public:
    // Does not report failure to its caller directly: each failing step leaves fd at -1 and the
    // reason in error.
    KernelI2CDevice(int bus, int address) {
        std::string path = RixSysPath("/dev/i2c-" + std::to_string(bus));
        fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            error = "cannot open " + path + ": " + strerror(errno);
            LogDebug(VB_GENERAL, "%s\n", error.c_str());
            return;
        }
        // Only a bus node: a plain file would swallow every frame unnoticed.
        struct stat st;
        if (fstat(fd, &st) < 0 || !S_ISCHR(st.st_mode)) {
            error = path + " is not a character device";
            LogDebug(VB_GENERAL, "%s\n", error.c_str());
            close(fd);
            fd = -1;
            return;
        }
        // Never I2C_SLAVE_FORCE: a chip a kernel driver holds is not ours.
        if (ioctl(fd, I2C_SLAVE, address) < 0) {
            // Saved at once, since the formatting and string building below may change errno.
            const int err = errno;
            char addr[8];
            snprintf(addr, sizeof(addr), "0x%02X", address);
            error = std::string("cannot address ") + addr + " on " + path + ": " + strerror(err);
            if (err == EBUSY) {
                error += " (a kernel driver holds the chip)";
            }
            LogDebug(VB_GENERAL, "%s\n", error.c_str());
            close(fd);
            fd = -1;
        }
    }
    ~KernelI2CDevice() override {
        if (fd >= 0) {
            close(fd);
        }
    }
    bool isOpen() const override { return fd >= 0; }
    std::string openError() const override { return error; }
    // Reads a byte without naming a register; the command value 0 is not sent.
    int readByte() override {
        union i2c_smbus_data data;
        return access(I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &data) < 0 ? -1 : data.byte;
    }
    int readByteData(uint8_t reg) override {
        union i2c_smbus_data data;
        return access(I2C_SMBUS_READ, reg, I2C_SMBUS_BYTE_DATA, &data) < 0 ? -1 : data.byte;
    }
    int readWordData(uint8_t reg) override {
        union i2c_smbus_data data;
        // SMBus words travel low byte first: a chip that sends 0x12 and then 0x34 yields 0x3412.
        // Values from chips that send the high byte first must be swapped by the caller.
        return access(I2C_SMBUS_READ, reg, I2C_SMBUS_WORD_DATA, &data) < 0 ? -1 : data.word;
    }
    int writeByte(uint8_t value) override {
        // For this transfer size the value travels in the command field, so no data block is
        // needed.
        return access(I2C_SMBUS_WRITE, value, I2C_SMBUS_BYTE, nullptr);
    }
    int writeByteData(uint8_t reg, uint8_t value) override {
        union i2c_smbus_data data;
        data.byte = value;
        return access(I2C_SMBUS_WRITE, reg, I2C_SMBUS_BYTE_DATA, &data);
    }
    int writeBlockData(uint8_t reg, const uint8_t* bytes, size_t len) override {
        // A longer block would overrun the union, which holds 32 data bytes; it is refused before
        // anything is sent.
        if (len > I2C_SMBUS_BLOCK_MAX) {
            return -1;
        }
        union i2c_smbus_data data;
        // The first element tells the kernel the length. With the I2C block size it is not put on
        // the wire: the chip sees the register and then the bytes.
        data.block[0] = (uint8_t)len;
        memcpy(data.block + 1, bytes, len);
        return access(I2C_SMBUS_WRITE, reg, I2C_SMBUS_I2C_BLOCK_DATA, &data);
    }

private:
    int access(char readWrite, uint8_t command, int size, union i2c_smbus_data* data) {
        struct i2c_smbus_ioctl_data args;
        args.read_write = readWrite;
        args.command = command;
        args.size = size;
        args.data = data;
        // On a device that did not open, fd is -1 and the ioctl fails, so no method needs its own
        // check.
        return ioctl(fd, I2C_SMBUS, &args) < 0 ? -1 : 0;
    }
    int fd = -1;
    std::string error;
};

} // namespace

bool I2CDeviceAnswers(int bus, int address) {
    char addr[8];
    snprintf(addr, sizeof(addr), "0x%X", address);
    ProgramRun run;
    run.keepOutput = true;
    run.timeoutMs = 5000;
    // Giving the address as both first and last limits the scan to that one; -r probes by reading
    // and -y skips the prompt.
    if (!RunProgram({"i2cdetect", "-y", "-r", std::to_string(bus), addr, addr}, run)) {
        return false;
    }
    // i2cdetect prints "--" for an address that does not answer. A chip held by a kernel driver
    // shows as "UU" and so counts as answering.
    return !run.output.empty() && run.output.find("--") == std::string::npos;
}

std::unique_ptr<I2CDevice> OpenKernelI2CDevice(int bus, int address) {
    return std::make_unique<KernelI2CDevice>(bus, address);
}

I2CUtils::I2CUtils(int bus, int address) {
    Factory f;
    {
        std::lock_guard<std::mutex> l(factoryLock);
        // Copied under the lock but called outside it, so a factory may be slow or call setFactory
        // itself without a deadlock.
        f = factory;
    }
    device = f ? f(bus, address) : OpenKernelI2CDevice(bus, address);
}

I2CUtils::~I2CUtils() = default;

void I2CUtils::setFactory(Factory f) {
    std::lock_guard<std::mutex> l(factoryLock);
    factory = std::move(f);
}

// Only the first failure of a series logs and warns. The wait starts at kFirstRetryMS and doubles
// with each further failure, as 1, 2, 4 times that value, up to kLongestRetryMS. nowMS must come
// from the clock the caller later compares with retryAtMS.
void I2CFailureBackoff::failed(int64_t nowMS, int err) {
    if (!failing) {
        LogErr(VB_CHANNELOUT, "%s: I2C transfer failed: %s\n", what.c_str(), strerror(err));
        WarningHolder::AddWarning(what + ": I2C transfers failing");
        failing = true;
        delayMS = kFirstRetryMS;
    } else {
        delayMS = std::min(delayMS * 2, kLongestRetryMS);
    }
    retryAtMS = nowMS + delayMS;
}

void I2CFailureBackoff::succeeded() {
    if (!failing) {
        return;
    }
    LogInfo(VB_CHANNELOUT, "%s: I2C transfers work again\n", what.c_str());
    // The text must match the one added in failed(), or the warning would not be recognised as the
    // same.
    WarningHolder::RemoveWarning(what + ": I2C transfers failing");
    failing = false;
    delayMS = kFirstRetryMS;
}

// The steady clock does not jump when the system time is set, so a retry is neither skipped nor
// put off. Its values serve only for differences, not as dates.
int64_t I2CFailureBackoff::MonotonicMS() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
