#pragma once
/*
 * The control-channel output lets a sequence drive the daemon itself: it
 * watches one channel and, whenever that channel's value changes, runs the
 * command presets that "values" maps to the new value ([{"value", "preset"}],
 * the value's low 8 bits; several presets per value run in configuration
 * order). A show can so start effects, playlists or relays at exact frames.
 */

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ChannelOutput.h"

class ControlChannelOutput : public ChannelOutput {
public:
    ControlChannelOutput(unsigned int startChannel, unsigned int channelCount);
    virtual ~ControlChannelOutput();

    // 0 for a channel outside the channel buffer.
    virtual int Init(Json::Value config) override;
    // Channel-output thread, every frame, with the watched channel first.
    // Runs the presets of a new value on this thread. Returns 0.
    virtual int SendData(unsigned char* channelData) override;
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    virtual void DumpConfig() override;

    std::map<uint8_t, std::vector<std::string>> presets;
    uint8_t lastValue = 0;
};
