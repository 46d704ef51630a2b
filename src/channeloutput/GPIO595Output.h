#pragma once
// Bit-bangs a chain of 74HC595-style shift registers over three GPIO pins
// (clock, data, latch) on the output's send thread: one channel is one
// output bit, on when the channel is non-zero.

#include "PinCapabilities.h"
#include "ThreadedChannelOutput.h"

class GPIO595Output : public ThreadedChannelOutput {
public:
    GPIO595Output(unsigned int startChannel, unsigned int channelCount);
    virtual ~GPIO595Output();

    virtual int Init(Json::Value config) override;
    virtual int Close() override;
    virtual void DumpConfig() override;
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    virtual void RawSendData(unsigned char* channelData) override;

private:
    const PinCapabilities* clockPin = nullptr; // the registry's; null until set
    const PinCapabilities* dataPin = nullptr;
    const PinCapabilities* latchPin = nullptr;
};
