/*
 * Drives PWM ports over I2C by turning channel values into on-time counts. Init validates the
 * address, bus and frequency, converts each port's limits to counts, opens the bus and calls
 * SetupChip. SendData walks ports and channels side by side, maps each value through the port's
 * min, center and max, and writes the counts that differ from lastValue. A failed transfer ends
 * the frame and is reported to backoff; once a retry is due, SetupChip runs again before any port
 * is written.
 */
#include "PCA9685Output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "Plugins.h"
#include "log.h"

namespace {
constexpr int kFirstAddress = 0x03; // 0x00 to 0x02 are reserved by the bus
constexpr int kLastAddress = 0x77;
constexpr int kMaxBus = 255;
constexpr int kMODE1 = 0x00;
constexpr int kPRE_SCALE = 0xFE;
constexpr int kLED0_ON_L = 0x06; // port p at 6 + 4 p: ON low, ON high, OFF low, OFF high
constexpr int kMaxCount = 4095;  // 4096 would set the full-off bit
constexpr int kMinPrescale = 3;  // the chip's fastest clock
constexpr int kMaxPrescale = 255;
constexpr double kOscillatorPer4096 = 6103.515625; // 25 MHz / 4096
constexpr int kWakeDelayUs = 1000;                 // oscillator start-up

class PCA9685Plugin : public RixPlugins::Plugin, public RixPlugins::ChannelOutputPlugin {
public:
    PCA9685Plugin() : RixPlugins::Plugin("PCA9685") {}
    ChannelOutput* createChannelOutput(unsigned int startChannel,
                                       unsigned int channelCount) override {
        return new PCA9685Output(startChannel, channelCount);
    }
};

bool IsDecimal(const std::string& s) {
    // At most four digits, so std::stoi on an accepted string cannot overflow.
    return !s.empty() && s.size() <= 4 && s.find_first_not_of("0123456789") == std::string::npos;
}

// An int, or a string holding a decimal number; -1 for anything else.
int AddressOf(const Json::Value& v) {
    if (v.isInt()) {
        return v.asInt();
    }
    // Text is read as decimal: "64" is address 0x40, while "0x40" gives -1.
    if (v.isString() && IsDecimal(v.asString())) {
        return std::stoi(v.asString());
    }
    return -1;
}

int IntOr(const Json::Value& v, int fallback) {
    return v.isInt() ? v.asInt() : fallback;
}

int ClampCount(int64_t v) {
    return (int)std::max<int64_t>(0, std::min<int64_t>(kMaxCount, v));
}
} // namespace

extern "C" RixPlugins::Plugin* createPlugin() {
    return new PCA9685Plugin();
}

PCA9685Output::PCA9685Output(unsigned int start, unsigned int count)
    : ChannelOutput(start, count), nowMS(I2CFailureBackoff::MonotonicMS) {
    LogDebug(VB_CHANNELOUT, "PCA9685Output::PCA9685Output(%u, %u)\n", start, count);
}

PCA9685Output::~PCA9685Output() {
    LogDebug(VB_CHANNELOUT, "PCA9685Output::~PCA9685Output()\n");
}

int PCA9685Output::BusOfDevice(const std::string& name) {
    std::string n;
    for (const char* prefix : {"i2c-", "isc-", "/dev/i2c-"}) {
        const std::string p(prefix);
        if (name.compare(0, p.size(), p) == 0) {
            n = name.substr(p.size());
            break;
        }
    }
    if (!IsDecimal(n) || n.size() > 3) {
        return -1;
    }
    const int bus = std::stoi(n);
    return bus <= kMaxBus ? bus : -1;
}

int PCA9685Output::PrescaleFor(int hz) {
    if (hz <= 0) {
        return -1;
    }
    // Adding 0.5 rounds to the nearest value: 50 Hz gives 122 and 24 Hz gives 254. 23 Hz gives
    // 265, above the limit, and is refused; 4000 Hz gives 2 and is raised to 3.
    const int prescale = std::max(kMinPrescale, (int)(kOscillatorPer4096 / hz + 0.5));
    return prescale > kMaxPrescale ? -1 : prescale;
}

int PCA9685Output::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "PCA9685Output::Init(JSON)\n");
    deviceID = AddressOf(config["deviceID"]);
    device = config["device"].isString() ? config["device"].asString() : std::string();
    if (device.empty()) {
        device = "isc-1";
    }
    if (deviceID < kFirstAddress || deviceID > kLastAddress) {
        LogErr(VB_CHANNELOUT, "Invalid PCA9685 Address: %X\n", deviceID);
        return 0;
    }
    const int bus = BusOfDevice(device);
    if (bus < 0) {
        LogErr(VB_CHANNELOUT, "Invalid PCA9685 I2C device: %s\n", device.c_str());
        return 0;
    }
    frequency = IntOr(config["frequency"], 0);
    if (PrescaleFor(frequency) < 0) {
        LogErr(VB_CHANNELOUT, "Invalid PCA9685 frequency: %d Hz (24 Hz or more)\n", frequency);
        return 0;
    }

    const bool asUsec = IntOr(config["asUsec"], 0) != 0;
    const Json::Value& portList = config["ports"];
    for (int p = 0; p < kPortCount; ++p) {
        Port& port = ports[p];
        // Starts from the defaults, so a port with no entry in the list has 1000, 1500 and 2000
        // before conversion.
        port = Port();
        const Json::Value pc = portList.isArray() && p < (int)portList.size() ? portList[p]
                                                                             : Json::Value();
        if (pc.isObject()) {
            port.min = IntOr(pc["min"], port.min);
            port.max = IntOr(pc["max"], port.max);
            port.center = IntOr(pc["center"], (port.min + port.max) / 2);
            port.dataType = IntOr(pc["dataType"], 0);
            port.zeroBehavior = IntOr(pc["zeroBehavior"], 0);
        }
        // 64-bit: frequency × µs × 4095 leaves int range at about 524,000.
        auto convert = [&](int v) {
            // At 50 Hz, 1000, 1500 and 2000 µs become 204, 307 and 409 counts, as 50 x 1000 x 4095
            // / 1000000 is 204.75 and fractions are dropped.
            return asUsec ? ClampCount((int64_t)frequency * v * kMaxCount / 1000000) : ClampCount(v);
        };
        port.min = convert(port.min);
        port.center = convert(port.center);
        port.max = convert(port.max);
        port.lastValue = -1;
    }

    char name[48];
    snprintf(name, sizeof(name), "PCA9685 %s 0x%02X", device.c_str(), deviceID);
    backoff = I2CFailureBackoff(name); // one warning per chip
    i2c = std::make_unique<I2CUtils>(bus, deviceID);
    if (!i2c->isOk()) {
        LogErr(VB_CHANNELOUT, "Error opening I2C device for PCA9685 output\n");
        LogErr(VB_CHANNELOUT, "PCA9685: %s\n", i2c->openError().c_str());
        i2c.reset();
        return 0;
    }
    if (!SetupChip()) {
        // A chip that does not answer yet is tried again from the frames.
        backoff.failed(nowMS(), errno);
    }
    return ChannelOutput::Init(config);
}

bool PCA9685Output::SetupChip() {
    const int mode = i2c->readByteData(kMODE1);
    if (mode < 0) {
        return false;
    }
    const int prescale = PrescaleFor(frequency);
    // The chip accepts PRE_SCALE only while asleep, so sleep (0x10) is set and restart (0x80) kept
    // clear, the prescaler written, and the earlier mode put back. A mode of 0x21 goes to 0x31,
    // back to 0x21, and then to 0xA1 below.
    if (i2c->writeByteData(kMODE1, (mode & 0x6F) | 0x10) < 0 || // sleep to set the clock
        i2c->writeByteData(kPRE_SCALE, prescale) < 0 || i2c->writeByteData(kMODE1, mode) < 0) {
        return false;
    }
    // The oscillator has to be running steadily before the restart bit is written.
    usleep(kWakeDelayUs);
    // Awake, restart, register auto-increment, all-call.
    if (i2c->writeByteData(kMODE1, (mode & 0xEF) | 0xA1) < 0) {
        return false;
    }
    usleep(kWakeDelayUs);
    const int mode1 = i2c->readByteData(kMODE1);
    const int pre = i2c->readByteData(kPRE_SCALE);
    LogDebug(VB_CHANNELOUT, "PCA9685: MODE1 0x%02X, PRE_SCALE %d\n", mode1, pre);
    // The values read back are only logged; what counts is that both reads were answered.
    return mode1 >= 0 && pre >= 0;
}

int PCA9685Output::Close() {
    LogDebug(VB_CHANNELOUT, "PCA9685Output::Close()\n");
    return ChannelOutput::Close();
}

// Every path returns channelCount, so a bus failure shows only through backoff.
int PCA9685Output::SendData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "PCA9685Output::SendData(%p)\n", channelData);
    if (channelCount == 0 || !i2c) {
        return channelCount;
    }
    const int64_t now = nowMS();
    if (!backoff.ready(now)) {
        return channelCount;
    }
    if (backoff.retrying()) {
        if (!SetupChip()) {
            backoff.failed(nowMS(), errno);
            return channelCount;
        }
        for (Port& port : ports) {
            port.lastValue = -1; // the chip restarted: every port again
        }
    }
    unsigned ch = 0;
    for (int p = 0; p < kPortCount && ch < channelCount; ++p) {
        Port& port = ports[p];
        const int type = port.dataType;
        // Types 2, 3 and 5 read two channels, low byte first; types 1 and 3 run backwards.
        const bool twoChannels = type == 2 || type == 3 || type == 5;
        const bool reversed = type == 1 || type == 3;
        // A lone last channel cannot fill a two-channel port, and reading on would pass the end of
        // the output's range.
        if (twoChannels && ch + 2 > channelCount) {
            break;
        }
        int64_t v;
        if (twoChannels) {
            v = channelData[ch] + channelData[ch + 1] * 256;
            ch += 2;
        } else if (type == 4) {
            v = channelData[ch++];
        } else {
            // Scaled to the 16-bit range: 128 becomes 32768.
            v = channelData[ch++] * 256;
        }
        // Taken before the reversal, which turns 0 into 65535: a reversed port at 0 thus still
        // gets its zero behaviour, except with behaviour 1, where the value is mapped like any
        // other.
        const bool rawZero = v == 0;
        if (reversed) {
            v = 0xFFFF - v;
        }
        int count;
        if ((rawZero && port.zeroBehavior != 1) || v == 0) {
            switch (port.zeroBehavior) {
            case 0:
                // ch has already moved on, so the ports after this one keep their own channels.
                continue; // holds its last output
            case 1:
                count = -1; // mapped below
                break;
            case 2:
                count = port.center;
                break;
            case 3:
                count = 0;
                break;
            default:
                count = port.min;
                break;
            }
        } else {
            count = -1;
        }
        // -1 is free as a marker because min, center and max are clamped to 0 to 4095.
        if (count < 0) {
            int64_t k;
            // Two straight lines meet at center. With 1000, 1500 and 2000, a one-byte 64 is 16384
            // and gives 1000 + 250 = 1250; 128 gives 1500, and 255 is 65280 and gives 1996.
            if (v < 0x7FFF) {
                k = port.min + v * (port.center - port.min) / 32767;
            } else {
                k = port.center + (v - 0x7FFF) * (port.max - port.center) / 32767;
            }
            // min may be larger than max, which makes the port run the other way, and center may
            // lie outside both, so the bounds are sorted before clamping.
            k = std::max<int64_t>(std::min(port.min, port.max),
                                  std::min<int64_t>(std::max(port.min, port.max), k));
            count = (int)k;
        }
        if (count == port.lastValue) {
            continue;
        }
        // The pulse starts at 0 and ends at count: 1500 is 0x5DC, sent as 0xDC then 0x05. Port 2
        // starts at register 14, and the auto-increment set in SetupChip carries the four bytes
        // into consecutive registers.
        const uint8_t block[4] = {0, 0, (uint8_t)(count & 0xFF), (uint8_t)(count >> 8)};
        if (i2c->writeBlockData(kLED0_ON_L + 4 * p, block, sizeof(block)) < 0) {
            backoff.failed(nowMS(), errno);
            return channelCount;
        }
        port.lastValue = count;
    }
    // Reached only when no write failed, including frames in which nothing had changed.
    backoff.succeeded();
    return channelCount;
}

void PCA9685Output::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "PCA9685Outputs::DumpConfig()\n");
    LogDebug(VB_CHANNELOUT, "    deviceID: %X\n", deviceID);
    LogDebug(VB_CHANNELOUT, "    Frequency: %d\n", frequency);
    for (int p = 0; p < kPortCount; ++p) {
        LogDebug(VB_CHANNELOUT, "    Port %d:    Min:    %d\n", p, ports[p].min);
        LogDebug(VB_CHANNELOUT, "                Center: %d\n", ports[p].center);
        LogDebug(VB_CHANNELOUT, "                Max:    %d\n", ports[p].max);
        LogDebug(VB_CHANNELOUT, "                DataType: %d\n", ports[p].dataType);
        LogDebug(VB_CHANNELOUT, "                ZeroType: %d\n", ports[p].zeroBehavior);
    }
    ChannelOutput::DumpConfig();
}

void PCA9685Output::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    addRange(startChannel, startChannel + channelCount - 1);
}
