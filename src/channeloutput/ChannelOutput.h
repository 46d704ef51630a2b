#pragma once
/*
 * Base of every channel output, built in or loaded from a plug-in library.
 *
 * Life of an output: the plug-in's createChannelOutput constructs it, Init()
 * reads its configuration entry, then every frame the channel-output thread
 * calls PrepData() with the whole channel buffer and SendData() with the
 * output's first channel; StartingOutput()/StoppingOutput() bracket each run
 * of that thread. Close() and the virtual destructor end it; both belong to
 * the output list of the set-up.
 */

#include <cstdint>
#include <functional>
#include <string>

#include <json/json.h>

class ChannelOutput {
public:
    ChannelOutput(unsigned int startChannel = 0, unsigned int channelCount = 0);
    virtual ~ChannelOutput();

    // The class's run-time name; outputs that want a readable one override it.
    virtual std::string GetOutputType() const;

    // 1 on success. Reads "type" and the pins of the optional "base" section.
    virtual int Init(Json::Value config);
    virtual int Close();

    // Frame operations, on the channel-output thread.
    virtual void PrepData(unsigned char* channelData);
    virtual int SendData(unsigned char* channelData) = 0;

    // Reports every (first, last) range of channels read, 0-based inclusive.
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) = 0;

    virtual void StartingOutput();
    virtual void StoppingOutput();

    virtual void OverlayTestData(unsigned char* channelData, int cycleCount, float percentOfCycle,
                                 int testType);
    virtual bool SupportsTesting() const;

    virtual void DumpConfig();

    // The legacy one-line form of an entry; `out` must hold the whole line.
    virtual void ConvertToCSV(Json::Value config, char* out);

    std::string outputType;
    uint32_t startChannel;
    uint32_t channelCount;
};

// The legacy one-line form shared by outputs and the output set-up.
std::string ChannelOutputConfigToCSV(const Json::Value& config);
