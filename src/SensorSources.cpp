/*
 * Reads analogue channels from a Linux IIO device or from an eight-channel I2C converter and keeps
 * the latest value of each. Constructors probe the hardware, `update` does the slow reads under a
 * lock, and `getValue` only loads the stored atomic, so it does not wait for hardware. A buffered
 * IIO device needs its channels enabled before `Init`, which starts the capture and records the
 * channels in a scan. A failed read leaves the last stored value in place.
 */
#include "SensorSources.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "I2CUtils.h"
#include "SysRoot.h"
#include "common.h"
#include "log.h"

namespace {

bool writeSmall(const std::string& path, const char* text) {
    // The file is opened without O_CREAT, so a missing control file is a failure and no stray file
    // appears.
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ssize_t n = write(fd, text, strlen(text));
    close(fd);
    return n == (ssize_t)strlen(text);
}

// A decimal number at the start of a descriptor, read with pread so that
// descriptors shared between readers never move.
bool preadInt(int fd, size_t maxBytes, long& value) {
    char buf[32];
    maxBytes = std::min(maxBytes, sizeof(buf) - 1);
    ssize_t n = pread(fd, buf, maxBytes, 0);
    if (n <= 0) {
        return false;
    }
    buf[n] = '\0';
    char* end = nullptr;
    value = strtol(buf, &end, 10);
    // If no number was found, `end` still points at the start. Text after the number, such as the
    // newline in sysfs files, is accepted.
    return end != buf;
}

} // namespace

IIOSensorSource::IIOSensorSource(const Json::Value& config) : SensorSource(config) {
    for (auto& v : values) {
        v = 0;
    }
    devId = config.get("devId", 0).asInt();
    if (devId < 0 || devId > 255) {
        LogErr(VB_GENERAL, "IIO source %s: device number %d out of range\n", id.c_str(), devId);
        devId = 0;
    }
    // The count is the highest channel found plus one, not the number of files: channels 0 and 3
    // give 4. Gaps simply fail to open later.
    for (int n = 0; n < kMaxChannels; ++n) {
        if (FileExists(devPath("/in_voltage" + std::to_string(n) + "_raw"))) {
            count = n + 1;
        }
    }
    // Buffered mode needs both the sysfs switch and the character device; otherwise each channel
    // is read through its own file.
    buffered = FileExists(devPath("/buffer/enable")) &&
               FileExists(RixSysPath("/dev/iio:device" + std::to_string(devId)));
    channelFds.assign(count, -1);
}

IIOSensorSource::~IIOSensorSource() {
    if (buffered) {
        writeSmall(devPath("/buffer/enable"), "0\n");
        if (deviceFd >= 0) {
            close(deviceFd);
        }
    }
    for (int fd : channelFds) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

std::string IIOSensorSource::devPath(const std::string& rest) const {
    return RixSysPath("/sys/bus/iio/devices/iio:device" + std::to_string(devId) + rest);
}

// In buffered mode this only marks the channel, and the mark is picked up by Init. In direct mode
// it opens the file, and a second call keeps the descriptor already open.
void IIOSensorSource::enable(int channel) {
    if (channel < 0 || channel >= count) {
        return;
    }
    std::string ch = std::to_string(channel);
    if (buffered) {
        std::string en = devPath("/scan_elements/in_voltage" + ch + "_en");
        if (FileExists(en)) {
            writeSmall(en, "1\n");
        }
    } else if (channelFds[channel] < 0) {
        channelFds[channel] = open(devPath("/in_voltage" + ch + "_raw").c_str(), O_RDONLY | O_CLOEXEC);
    }
}

void IIOSensorSource::Init(std::map<int, std::function<bool(int)>>&) {
    if (!buffered) {
        return;
    }
    // The length has to be set before the buffer is enabled, since IIO refuses to change it on a
    // running buffer.
    writeSmall(devPath("/buffer/length"), "16");
    writeSmall(devPath("/buffer/enable"), "1\n");
    std::string dev = RixSysPath("/dev/iio:device" + std::to_string(devId));
    // Without O_NONBLOCK an update on an empty buffer would wait for data while holding the lock.
    deviceFd = open(dev.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (deviceFd < 0) {
        LogErr(VB_GENERAL, "Cannot open %s: %s\n", dev.c_str(), strerror(errno));
    }
    scan.clear();
    // The enabled channels are read back from the kernel, so the list also holds channels switched
    // on by others. `update` uses its order to split each scan.
    for (int n = 0; n < count; ++n) {
        std::string text = GetFileContents(devPath("/scan_elements/in_voltage" + std::to_string(n) + "_en"));
        if (!text.empty() && text[0] == '1') {
            scan.push_back(n);
        }
    }
}

void IIOSensorSource::update(bool) {
    std::lock_guard<std::mutex> l(updateLock);
    if (buffered) {
        if (deviceFd < 0 || scan.empty()) {
            return;
        }
        // Each channel takes two bytes per scan, and the buffer holds 16 scans. Three channels
        // give 6 bytes per scan and a buffer of 96.
        const size_t perScan = scan.size() * 2;
        std::vector<uint8_t> buf(scan.size() * 32);
        ssize_t n = read(deviceFd, buf.data(), buf.size());
        if (n <= 0) {
            return;
        }
        // The division drops an incomplete scan at the end.
        size_t scans = (size_t)n / perScan;
        if (scans == 0) {
            return;
        }
        for (size_t c = 0; c < scan.size(); ++c) {
            long sum = 0;
            int lo = 65536, hi = -1;
            for (size_t s = 0; s < scans; ++s) {
                const uint8_t* p = buf.data() + s * perScan + c * 2;
                // The low byte comes first: 0x34, 0x12 gives 0x1234.
                int v = p[0] | (p[1] << 8);
                sum += v;
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            // With more than three scans the lowest and highest are left out, so one spike does
            // not shift the mean: 10, 11, 12, 90 gives (123 - 10 - 90) / 2 = 11.
            int value = scans > 3 ? (int)((sum - lo - hi) / (long)(scans - 2)) : (int)(sum / (long)scans);
            values[scan[c]] = value;
        }
        return;
    }
    for (int c = 0; c < count; ++c) {
        if (channelFds[c] < 0) {
            continue;
        }
        long total = 0;
        int reads = 0;
        // Up to three readings are averaged and rounded: 100, 101, 101 gives 101. Failed ones are
        // not counted.
        for (int i = 0; i < 3; ++i) {
            long v;
            if (preadInt(channelFds[c], 23, v)) {
                total += v;
                ++reads;
            }
        }
        if (reads) {
            values[c] = (int)std::lround((double)total / reads);
        }
    }
}

int IIOSensorSource::getValue(int channel) {
    return channel >= 0 && channel < count ? values[channel].load() : 0;
}

ADS7828Sensor::ADS7828Sensor(const Json::Value& config) : SensorSource(config) {
    for (auto& v : values) {
        v = 0;
    }
    bus = config.get("i2cBus", 0).asInt();
    const Json::Value& a = config["i2cAddress"];
    if (a.isString()) {
        // A text address is read as hexadecimal with or without "0x", so "48" means 0x48, while a
        // JSON number is taken as it is.
        address = (int)strtol(a.asCString(), nullptr, 16);
    } else if (a.isIntegral()) {
        address = a.asInt();
    }
    internalRef = config.get("internalRefVoltage", false).asBool();
    bits = config.get("type", "").asString() == "ads7830" ? 8 : 12;
    if (bus < 0 || bus > 255 || address < 0x03 || address > 0x77) {
        LogErr(VB_GENERAL, "Sensor source %s: bus %d address 0x%X is not usable\n", id.c_str(), bus,
               address);
        // Without an I2C object `update` returns at once and the channels stay at 0.
        return;
    }
    i2c = std::make_unique<I2CUtils>(bus, address);
    if (!i2c->isOk()) {
        LogErr(VB_GENERAL, "Sensor source %s: cannot open I2C bus %d address 0x%X\n", id.c_str(), bus,
               address);
    }
}

ADS7828Sensor::~ADS7828Sensor() = default;

ADS7828Sensor::Sample ADS7828Sensor::readSample() {
    Sample s;
    for (int ch = 0; ch < 8; ++ch) {
        // The channel's lowest bit moves to the top of the three select bits. Channel 5 gives
        // select 6 and command 0xE4, or 0xEC with the internal reference.
        int command = 0x80 | ((((ch & 1) << 2) | (ch >> 1)) << 4) | (internalRef ? 0x0C : 0x04);
        int v;
        if (bits > 8) {
            v = i2c->readWordData(command);
            // The word arrives with its bytes swapped, so 0x3412 becomes 0x1234. A negative value
            // is a failed read and must skip the swap, which would turn it into a plausible
            // number.
            if (v >= 0) {
                v = ((v & 0xFF) << 8) | ((v >> 8) & 0xFF);
            }
        } else {
            v = i2c->readByteData(command);
        }
        s.raw[ch] = v;
    }
    s.timeMs = GetTimeMS();
    return s;
}

void ADS7828Sensor::update(bool force) {
    if (!i2c || !i2c->isOk()) {
        return;
    }
    std::lock_guard<std::mutex> l(updateLock);
    int64_t now = GetTimeMS();
    if (force) {
        samples.clear();
    } else {
        // Samples older than 10 ms are dropped; a forced update drops them all.
        while (!samples.empty() && samples.front().timeMs < now - 10) {
            samples.pop_front();
        }
    }
    // At least one new sample is taken per call, and more until there are three: two recent ones
    // need one read, none needs three.
    do {
        samples.push_back(readSample());
    } while (samples.size() < 3);
    for (int ch = 0; ch < 8; ++ch) {
        long sum = 0;
        int n = 0;
        // A failed read is no reading: it stays out of the mean.
        for (const auto& s : samples) {
            if (s.raw[ch] >= 0) {
                sum += s.raw[ch];
                ++n;
            }
        }
        if (n) {
            values[ch] = (int)(sum / n);
        }
    }
}

int ADS7828Sensor::getValue(int channel) {
    return channel >= 0 && channel < 8 ? values[channel].load() : 0;
}
