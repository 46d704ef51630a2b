/*
 * Shifts one bit per channel into the register chain and then shows all of them together. Init
 * looks up the three pins, makes them outputs and sets their resting levels, which RawSendData
 * relies on for its first clock and latch edges. RawSendData then runs per frame, pacing itself
 * with Wait, and ends with the clock low and the latch high again, ready for the next one.
 */
#include "GPIO595Output.h"

#include <time.h>

#include "Plugins.h"
#include "log.h"

namespace {
constexpr int64_t kWaitNs = 1000; // the registers' set-up and pulse times with margin

class GPIO595Plugin : public RixPlugins::Plugin, public RixPlugins::ChannelOutputPlugin {
public:
    GPIO595Plugin() : RixPlugins::Plugin("GPIO595") {}
    ChannelOutput* createChannelOutput(unsigned int startChannel,
                                       unsigned int channelCount) override {
        return new GPIO595Output(startChannel, channelCount);
    }
};

int64_t MonotonicNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// A spin on the monotonic clock: usleep(1) sleeps some 60 µs, which would
// make a long chain miss its frame.
void Wait() {
    const int64_t until = MonotonicNs() + kWaitNs;
    while (MonotonicNs() < until) {
    }
}

const PinCapabilities* PinOf(const Json::Value& key) {
    // An absent or non-integer key is no pin, never GPIO 0.
    return key.isInt() ? PinCapabilities::getPinByGPIO(key.asInt()).ptr() : nullptr;
}

int GpioOf(const PinCapabilities* pin) {
    return pin ? pin->kernelGpio : -1;
}
} // namespace

extern "C" RixPlugins::Plugin* createPlugin() {
    return new GPIO595Plugin();
}

GPIO595Output::GPIO595Output(unsigned int start, unsigned int count)
    : ThreadedChannelOutput(start, count) {
    LogDebug(VB_CHANNELOUT, "GPIO595Output::GPIO595Output(%u, %u)\n", start, count);
    // The send thread must never shift out a frame the next one is overwriting.
    useDoubleBuffer = 1;
}

GPIO595Output::~GPIO595Output() {
    LogDebug(VB_CHANNELOUT, "GPIO595Output::~GPIO595Output()\n");
}

int GPIO595Output::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "GPIO595Output::Init()\n");
    clockPin = PinOf(config["clockPin"]);
    dataPin = PinOf(config["dataPin"]);
    latchPin = PinOf(config["latchPin"]);
    // Tested before any pin is configured, so a missing key leaves the other two pins untouched.
    if (!clockPin || !dataPin || !latchPin) {
        LogErr(VB_CHANNELOUT, "GPIO595 Invalid Config\n");
        return 0;
    }
    for (const PinCapabilities* pin : {clockPin, dataPin, latchPin}) {
        if (!pin->configPin("gpio", true)) {
            LogErr(VB_CHANNELOUT, "GPIO %d: cannot be made an output\n", pin->kernelGpio);
            return 0;
        }
    }
    // Clock low and latch high at rest: the first bit then makes a rising clock edge, and the
    // first frame can pull the latch down.
    clockPin->setValue(false);
    dataPin->setValue(false);
    latchPin->setValue(true);
    return ThreadedChannelOutput::Init(config);
}

int GPIO595Output::Close() {
    LogDebug(VB_CHANNELOUT, "GPIO595Output::Close()\n");
    return ThreadedChannelOutput::Close();
}

void GPIO595Output::RawSendData(unsigned char* channelData) {
    LogDebug(VB_CHANNELOUT, "GPIO595Output::RawSendData(%p)\n", channelData);
    if (!clockPin || !dataPin || !latchPin) {
        return;
    }
    latchPin->setValue(false);
    Wait();
    // Last channel first, because each new bit pushes the earlier ones further along: with 16
    // channels, channel 15 ends at the far output and channel 0 at the nearest. Two waits a bit
    // make 800 channels take at least 1.6 ms.
    for (int i = (int)channelCount - 1; i >= 0; --i) {
        dataPin->setValue(channelData[i] != 0);
        // The register takes the data bit on this rising edge, so the data pin has to be set
        // first.
        clockPin->setValue(true);
        Wait();
        clockPin->setValue(false);
        Wait();
    }
    // The rising latch edge copies the shifted bits to the outputs at once; until then they hold
    // the previous frame.
    latchPin->setValue(true);
    Wait();
}

void GPIO595Output::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "GPIO595Output::DumpConfig()\n");
    LogDebug(VB_CHANNELOUT, "    Clock Pin: %d\n", GpioOf(clockPin));
    LogDebug(VB_CHANNELOUT, "    Data Pin : %d\n", GpioOf(dataPin));
    LogDebug(VB_CHANNELOUT, "    Latch Pin: %d\n", GpioOf(latchPin));
    ThreadedChannelOutput::DumpConfig();
}

void GPIO595Output::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    addRange(startChannel, startChannel + channelCount - 1);
}
