#pragma once
// Drives one GPIO pin from one channel on the channel-output thread: on/off,
// or a PWM duty cycle proportional to the channel value.

#include "ChannelOutput.h"
#include "PinCapabilities.h"

class GPIOOutput : public ChannelOutput {
public:
    static constexpr int kPWMPeriod = 25500; // 100 per channel step

    GPIOOutput(unsigned int startChannel, unsigned int channelCount);
    virtual ~GPIOOutput();

    virtual int Init(Json::Value config) override;
    virtual int Close() override;
    virtual int SendData(unsigned char* channelData) override;
    virtual void DumpConfig() override;
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;

    // The pin a configuration key names: an integer kernel GPIO number; an
    // absent or non-integer key is no pin (never GPIO 0). Null when none.
    static const PinCapabilities* PinOf(const Json::Value& key);

private:
    const PinCapabilities* pin = nullptr; // the registry's; null until Init
    int invert = 0;
    int pwm = 0;
};
