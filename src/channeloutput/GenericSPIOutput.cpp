/*
 * Sends frames to an SPI device in pieces no longer than one message may be. Init turns the device
 * and speed keys into a port and a clock rate, opens the device and reads the message limit before
 * it hands over to the base class. RawSendData then uses these per frame and keeps the failing
 * flag, which reduces a run of failed transfers to one log entry and one warning until a frame
 * gets through.
 */
#include "GenericSPIOutput.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Plugins.h"
#include "WarningHolder.h"
#include "log.h"

namespace {
constexpr int64_t kMinSpeedHz = 1500;
constexpr int64_t kMaxSpeedHz = 48000000;
constexpr size_t kMaxSpeedDigits = 12; // far past the clamp, far inside int64

class GenericSPIPlugin : public RixPlugins::Plugin, public RixPlugins::ChannelOutputPlugin {
public:
    GenericSPIPlugin() : RixPlugins::Plugin("GenericSPI") {}
    ChannelOutput* createChannelOutput(unsigned int startChannel,
                                       unsigned int channelCount) override {
        return new GenericSPIOutput(startChannel, channelCount);
    }
};
} // namespace

extern "C" RixPlugins::Plugin* createPlugin() {
    return new GenericSPIPlugin();
}

GenericSPIOutput::GenericSPIOutput(unsigned int start, unsigned int count)
    : ThreadedChannelOutput(start, count) {
    LogDebug(VB_CHANNELOUT, "GenericSPIOutput::GenericSPIOutput(%u, %u)\n", start, count);
    // The send thread must never read a frame the next one is overwriting.
    useDoubleBuffer = 1;
}

GenericSPIOutput::~GenericSPIOutput() {
    LogDebug(VB_CHANNELOUT, "GenericSPIOutput::~GenericSPIOutput()\n");
    if (threadId.joinable()) {
        StopOutputThread(); // before the device goes
    }
}

int GenericSPIOutput::PortOf(const std::string& device) {
    if (device == "spidev0.0") {
        return 0;
    }
    if (device == "spidev0.1") {
        return 1;
    }
    return -1;
}

// "8000" gives 8,000,000 Hz; "1" would be 1,000 and is raised to 1,500. Text with a sign, a dot or
// a space isn't all digits and counts as no speed, while a negative JSON integer ends at the lower
// limit.
int GenericSPIOutput::SpeedOf(const Json::Value& v) {
    int64_t khz;
    if (v.isIntegral()) {
        khz = v.asInt64();
    } else if (v.isString() && !v.asString().empty() &&
               v.asString().find_first_not_of("0123456789") == std::string::npos) {
        const std::string& s = v.asString();
        // Digits alone and at most 12 of them keep stoll from throwing; longer text just takes a
        // value that the clamp cuts down.
        khz = s.size() <= kMaxSpeedDigits ? std::stoll(s) : kMaxSpeedHz;
    } else {
        return 0; // the driver's default clock
    }
    // 64-bit: "3000000" kHz is past int range once in Hz.
    const int64_t hz = std::max<int64_t>(-1, std::min<int64_t>(khz, kMaxSpeedHz)) * 1000;
    return (int)std::max(kMinSpeedHz, std::min(kMaxSpeedHz, hz));
}

int GenericSPIOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "GenericSPIOutput::Init()\n");
    port = PortOf(config["device"].isString() ? config["device"].asString() : std::string());
    speedHz = SpeedOf(config["speed"]);
    if (port == -1) {
        LogErr(VB_CHANNELOUT, "Invalid Config for SPI.  Invalid port.\n");
        return 0;
    }
    LogDebug(VB_CHANNELOUT, "Using SPI Port %d\n", port);
    spi = SPIUtils::Open(port, speedHz);
    if (!spi || !spi->isOk()) {
        LogErr(VB_CHANNELOUT, "Unable to open SPI device\n");
        if (spi) {
            LogErr(VB_CHANNELOUT, "GenericSPI: %s\n", spi->openError().c_str());
        }
        // The error text is read before this; the null pointer then makes RawSendData return at
        // once.
        spi.reset();
        return 0;
    }
    maxMessage = SPIUtils::MaxMessage();
    return ThreadedChannelOutput::Init(config);
}

int GenericSPIOutput::Close() {
    LogDebug(VB_CHANNELOUT, "GenericSPIOutput::Close()\n");
    return ThreadedChannelOutput::Close();
}

void GenericSPIOutput::RawSendData(unsigned char* channelData) {
    LogDebug(VB_CHANNELOUT, "GenericSPIOutput::RawSendData(%p)\n", channelData);
    if (!spi || channelCount == 0) {
        return;
    }
    const int total = (int)channelCount;
    for (int off = 0; off < total;) {
        const int n = std::min(maxMessage, total - off);
        // The last argument is true while more follows, to hold chip select. 10000 bytes with a
        // limit of 4096 go as 4096, 4096 and 1808, with true, true, false. maxMessage must be
        // above 0 for the loop to advance.
        if (spi->send(channelData + off, n, off + n < total) < 0) {
            if (!failing) {
                LogErr(VB_CHANNELOUT, "GenericSPI: transfer to spidev0.%d failed: %s\n", port,
                       strerror(errno));
                WarningHolder::AddWarning(FailingWarning());
                failing = true;
            }
            // The rest of the frame is dropped; the next one starts again from its first byte.
            return;
        }
        off += n;
    }
    if (failing) {
        LogInfo(VB_CHANNELOUT, "GenericSPI: transfers to spidev0.%d work again\n", port);
        WarningHolder::RemoveWarning(FailingWarning());
        failing = false;
    }
}

// Adding and removing the warning both build the text here, so the two match.
std::string GenericSPIOutput::FailingWarning() const {
    return "GenericSPI spidev0." + std::to_string(port) + ": SPI transfers failing";
}

void GenericSPIOutput::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "GenericSPIOutput::DumpConfig()\n");
    LogDebug(VB_CHANNELOUT, "    port    : %d\n", port);
    ThreadedChannelOutput::DumpConfig();
}

void GenericSPIOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    addRange(startChannel, startChannel + channelCount - 1);
}
