/*
 * Maps the first channel of the range to the level or duty cycle of one pin. Init picks the mode,
 * looks the pin up and puts it in the state that a channel value of 0 stands for; SendData later
 * relies on that mode and the invert flag. When Init finds no pin, the null pointer makes SendData
 * skip the hardware.
 */
#include "GPIOOutput.h"

#include "Plugins.h"
#include "log.h"

namespace {
class GPIOPlugin : public RixPlugins::Plugin, public RixPlugins::ChannelOutputPlugin {
public:
    GPIOPlugin() : RixPlugins::Plugin("GPIO") {}
    ChannelOutput* createChannelOutput(unsigned int startChannel,
                                       unsigned int channelCount) override {
        return new GPIOOutput(startChannel, channelCount);
    }
};

// A value stored as text, such as "1", is not an integer here and gives the fallback.
int IntOr(const Json::Value& v, int fallback) {
    return v.isInt() ? v.asInt() : fallback;
}
} // namespace

extern "C" RixPlugins::Plugin* createPlugin() {
    return new GPIOPlugin();
}

const PinCapabilities* GPIOOutput::PinOf(const Json::Value& key) {
    if (!key.isInt()) {
        return nullptr;
    }
    return PinCapabilities::getPinByGPIO(key.asInt()).ptr();
}

GPIOOutput::GPIOOutput(unsigned int start, unsigned int count) : ChannelOutput(start, count) {
    LogDebug(VB_CHANNELOUT, "GPIOOutput::GPIOOutput(%u, %u)\n", start, count);
}

GPIOOutput::~GPIOOutput() {
    LogDebug(VB_CHANNELOUT, "GPIOOutput::~GPIOOutput()\n");
}

int GPIOOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "GPIOOutput::Init()\n");
    invert = IntOr(config["invert"], 0) != 0;
    pwm = IntOr(config["softPWM"], 0) != 0;
    // When both keys are present, pwm wins: softPWM 1 with pwm 0 drives the pin as plain on/off.
    if (config.isMember("pwm")) {
        pwm = IntOr(config["pwm"], 0) != 0;
    }
    pin = PinOf(config["gpio"]);
    if (!pin) {
        LogErr(VB_CHANNELOUT, "GPIO Pin not configured\n");
        return 0;
    }
    if (pwm) {
        if (!pin->supportsPWM()) {
            LogErr(VB_CHANNELOUT, "GPIO Pin does now support PWM\n");
            return 0;
        }
        if (!pin->setupPWM(kPWMPeriod)) {
            LogErr(VB_CHANNELOUT, "GPIO %d: PWM set-up failed\n", pin->kernelGpio);
            return 0;
        }
        // Channel value 0 when inverted is the full period, 25500 of 25500.
        pin->setPWMValue(invert ? kPWMPeriod : 0);
    } else {
        if (!pin->configPin("gpio", true)) {
            LogErr(VB_CHANNELOUT, "GPIO %d: cannot be made an output\n", pin->kernelGpio);
            return 0;
        }
        pin->setValue(invert != 0);
    }
    return ChannelOutput::Init(config);
}

int GPIOOutput::Close() {
    LogDebug(VB_CHANNELOUT, "GPIOOutput::Close()\n");
    return ChannelOutput::Close();
}

int GPIOOutput::SendData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "GPIOOutput::SendData(%p)\n", channelData);
    // A count of 0 leaves no channelData[0] to read.
    if (!pin || channelCount == 0) {
        return channelCount;
    }
    const int v = channelData[0];
    if (pwm) {
        // 255 reaches the full period of 25500. A value of 64 gives 6400, about a quarter;
        // inverted it becomes 191 and gives 19100.
        pin->setPWMValue(100 * (invert ? 255 - v : v));
    } else {
        pin->setValue(invert ? v == 0 : v != 0);
    }
    return channelCount;
}

void GPIOOutput::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "GPIOOutput::DumpConfig()\n");
    LogDebug(VB_CHANNELOUT, "    GPIO Pin       : %d\n", pin ? pin->kernelGpio : -1);
    LogDebug(VB_CHANNELOUT, "    Inverted Output: %s\n", invert ? "Yes" : "No");
    LogDebug(VB_CHANNELOUT, "    PWM            : %s\n", pwm ? "Yes" : "No");
    ChannelOutput::DumpConfig();
}

void GPIOOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    // One channel whatever the configured count, since SendData reads no other.
    addRange(startChannel, startChannel);
}
