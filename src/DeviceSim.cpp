/*
 * Stands in for SPI, I2C and GPIO hardware by turning each device operation into a line of text in
 * a trace file. InstallFromEnvironment opens that file first and then hands the simulated backends
 * to the SPI, I2C and pin layers, so the "open" line of a device created later has somewhere to
 * go. From then on calls reach the simulated classes through their base interfaces, and the
 * classes format what was asked and pass it to Trace, which adds the time and writes. The trace
 * descriptor is the one piece of state they share; held SPI bytes, I2C registers and pin levels
 * belong to the individual object.
 */
#include "DeviceSim.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "I2CUtils.h"
#include "PinCapabilities.h"
#include "SPIUtils.h"
#include "WarningHolder.h"
#include "log.h"

namespace {

constexpr int kSimulatedPins = 512;        // GPIO 0 to 511
constexpr size_t kMaxTransfer = 1u << 24;  // a held chip select is flushed past this

// The trace descriptor: set once at start-up, before any output opens.
int traceFd = -1;

int64_t MonotonicMicros() {
    // The cast comes before the multiplication so that the product is 64-bit even where time_t is
    // narrower. 12 s and 345678 ns give 12000345.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

std::string Hex2(int v) {
    const unsigned char b = (unsigned char)v;
    return DeviceSim::Hex(&b, 1);
}

class SimSPI : public SPIUtils {
public:
    SimSPI(int channel, int speedHz)
        : SPIUtils(speedHz), prefix("spi 0." + std::to_string(channel)) {
        DeviceSim::Trace(prefix + " open " + std::to_string(speedHz));
    }
    bool isOk() const override { return true; }
    int xfer(uint8_t* tx, uint8_t* rx, int count) override {
        // Going through send with the chip select released puts bytes held earlier in front of
        // these, in the same tx line. The receive buffer is cleared only afterwards, so the same
        // buffer may serve as tx and rx.
        if (count <= 0 || send(tx, count, false) < 0) {
            return -1;
        }
        if (rx) {
            memset(rx, 0, (size_t)count);
        }
        return count;
    }
    // Messages sent with chip select held make one transfer on the wire:
    // one tx line when it is released.
    int send(const uint8_t* tx, int count, bool keepSelected) override {
        if (count <= 0) {
            errno = EINVAL;
            return -1;
        }
        held.insert(held.end(), tx, tx + count);
        // The size is tested after the append, so a flushed line can exceed kMaxTransfer by part
        // of the last message. Such a flush splits one transfer over several tx lines.
        if (!keepSelected || held.size() >= kMaxTransfer) {
            DeviceSim::Trace(prefix + " tx " + DeviceSim::Hex(held.data(), held.size()));
            held.clear();
        }
        return 0;
    }

private:
    std::string prefix;
    std::vector<uint8_t> held; // the send thread's
};

class SimI2C : public I2CDevice {
public:
    SimI2C(int bus, int address)
        : prefix("i2c " + std::to_string(bus) + " " + Hex2(address)) {
        DeviceSim::Trace(prefix + " open");
    }
    bool isOpen() const override { return true; }
    int readByte() override { return readByteData(0); }
    int readByteData(uint8_t reg) override {
        DeviceSim::Trace(prefix + " r " + Hex2(reg) + " " + Hex2(regs[reg]));
        return regs[reg];
    }
    // Low byte first, traced as two single reads: 0x34 in register 0x10 and 0x12 in 0x11 give
    // 0x1234. The cast makes register 0xFF pair with register 0.
    int readWordData(uint8_t reg) override {
        readByteData(reg);
        readByteData((uint8_t)(reg + 1));
        return regs[reg] | regs[(uint8_t)(reg + 1)] << 8;
    }
    int writeByte(uint8_t value) override { return writeByteData(0, value); }
    int writeByteData(uint8_t reg, uint8_t value) override {
        return writeBlockData(reg, &value, 1);
    }
    int writeBlockData(uint8_t reg, const uint8_t* data, size_t len) override {
        // A refused length leaves neither a trace line nor a changed register.
        if (len == 0 || len > 32) { // the SMBus block limit, as on the real bus
            return -1;
        }
        DeviceSim::Trace(prefix + " w " + Hex2(reg) + " " + DeviceSim::Hex(data, len));
        for (size_t i = 0; i < len; ++i) {
            // The register number wraps at 256: four bytes written from 0xFE land in 0xFE, 0xFF,
            // 0x00 and 0x01.
            regs[(uint8_t)(reg + i)] = data[i]; // blocks fill consecutive registers
        }
        return 0;
    }

private:
    std::string prefix;
    // Held per object, so two devices opened on the same bus and address don't see each other's
    // writes.
    uint8_t regs[256] = {};
};

class SimPin : public PinCapabilities {
public:
    explicit SimPin(int gpio)
        : PinCapabilities("GPIO" + std::to_string(gpio), gpio), prefix("gpio " + std::to_string(gpio)) {
        gpioLine = (unsigned)gpio;
    }
    bool configPin(const std::string& mode, bool output) const override {
        DeviceSim::Trace(prefix + " mode " + mode + (output ? " out" : " in"));
        return true;
    }
    int getValue() const override { return value; }
    void setValue(bool v) const override {
        value = v;
        DeviceSim::Trace(prefix + (v ? " set 1" : " set 0"));
    }
    bool supportsPWM() const override { return true; }
    bool setupPWM(int period) const override {
        DeviceSim::Trace(prefix + " pwm-setup " + std::to_string(period));
        return true;
    }
    void setPWMValue(int v) const override { DeviceSim::Trace(prefix + " pwm " + std::to_string(v)); }

private:
    std::string prefix;
    // Mutable because the pin interface sets values through const methods. PWM calls leave it
    // alone.
    mutable std::atomic<bool> value{false};
};

class SimPinProvider : public PinCapabilitiesProvider {
public:
    void Init(const std::string&) override {
        // Pins are added in GPIO order because getPinByGPIO uses the number as the index.
        for (int i = 0; i < kSimulatedPins; ++i) {
            pins.push_back(std::make_unique<SimPin>(i));
        }
    }
    const PinCapabilities* getPinByName(const std::string& name) override {
        for (const auto& p : pins) {
            if (p->name == name) {
                return p.get();
            }
        }
        return nullptr;
    }
    const PinCapabilities* getPinByGPIO(int gpio) override {
        return gpio >= 0 && gpio < (int)pins.size() ? pins[(size_t)gpio].get() : nullptr;
    }
    std::vector<std::string> getPinNames() override {
        std::vector<std::string> names;
        for (const auto& p : pins) {
            names.push_back(p->name);
        }
        return names;
    }

private:
    std::vector<std::unique_ptr<SimPin>> pins;
};

} // namespace

namespace DeviceSim {

std::string Hex(const unsigned char* data, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s(length * 2, '0');
    for (size_t i = 0; i < length; ++i) {
        s[2 * i] = kDigits[data[i] >> 4];
        s[2 * i + 1] = kDigits[data[i] & 0xF];
    }
    return s;
}

void Trace(const std::string& text) {
    // Tested before any formatting, so without a trace file an operation skips the clock read and
    // the write.
    if (traceFd < 0) {
        return;
    }
    std::string line = std::to_string(MonotonicMicros()) + " " + text + "\n";
    // One write(2) per line: O_APPEND keeps lines of several threads whole.
    if (write(traceFd, line.data(), line.size()) != (ssize_t)line.size()) {
        LogErrLimited(VB_CHANNELOUT, "Device simulation: trace write failed: %s\n",
                      strerror(errno));
    }
}

bool InstallFromEnvironment(const std::string& processTag) {
    const char* file = getenv("RIX_DEVICE_SIM");
    if (!file || !*file) {
        return false;
    }
    // Without O_TRUNC a new run adds to the lines of earlier ones. O_CLOEXEC keeps the descriptor
    // out of programs the daemon executes.
    traceFd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // A failed open doesn't end the installation: the backends still replace the hardware, Trace
    // drops every line, and the result is still true.
    if (traceFd < 0) {
        LogErr(VB_CHANNELOUT, "Device simulation: cannot open the trace %s: %s\n", file,
               strerror(errno));
    }
    SPIUtils::setFactory([](int channel, int speedHz) -> std::unique_ptr<SPIUtils> {
        return std::make_unique<SimSPI>(channel, speedHz);
    });
    I2CUtils::setFactory([](int bus, int address) -> std::unique_ptr<I2CDevice> {
        return std::make_unique<SimI2C>(bus, address);
    });
    PinCapabilities::InitGPIO(processTag, std::make_unique<SimPinProvider>());
    const std::string warning =
        std::string("Devices are simulated (RIX_DEVICE_SIM): SPI, I2C and GPIO operations go to ") +
        file + ", not to hardware";
    LogWarn(VB_CHANNELOUT, "%s\n", warning.c_str());
    WarningHolder::AddWarning(warning);
    return true;
}

} // namespace DeviceSim
