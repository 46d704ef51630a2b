#pragma once
// An output without hardware: every frame its channels go to the log as a
// hex dump, so that a configuration can be tried without lights attached.

#include "ChannelOutput.h"

class DebugOutput : public ChannelOutput {
public:
    DebugOutput(unsigned int startChannel, unsigned int channelCount);
    virtual ~DebugOutput();

    virtual int Init(Json::Value config) override;
    virtual int Close() override;
    virtual int SendData(unsigned char* channelData) override;
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    virtual void DumpConfig() override;
};
