/*
 * Writes its channels to the log on every frame and drives no hardware. Init, Close and DumpConfig
 * log the call and leave the work to the ChannelOutput base; SendData does the dump. A small
 * plug-in class creates the output for the loader.
 */
#include "DebugOutput.h"

#include "Plugins.h"
#include "log.h"

namespace {
class DebugPlugin : public RixPlugins::Plugin, public RixPlugins::ChannelOutputPlugin {
public:
    DebugPlugin() : RixPlugins::Plugin("Debug") {}
    ChannelOutput* createChannelOutput(unsigned int startChannel,
                                       unsigned int channelCount) override {
        return new DebugOutput(startChannel, channelCount);
    }
};
} // namespace

extern "C" RixPlugins::Plugin* createPlugin() {
    return new DebugPlugin();
}

DebugOutput::DebugOutput(unsigned int start, unsigned int count) : ChannelOutput(start, count) {
    LogDebug(VB_CHANNELOUT, "DebugOutput::DebugOutput(%u, %u)\n", start, count);
}

DebugOutput::~DebugOutput() {
    LogDebug(VB_CHANNELOUT, "DebugOutput::~DebugOutput()\n");
}

int DebugOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "DebugOutput::Init()\n");
    return ChannelOutput::Init(config);
}

int DebugOutput::Close() {
    LogDebug(VB_CHANNELOUT, "DebugOutput::Close()\n");
    return ChannelOutput::Close();
}

// Relies on Init having run: the base turns a count of -1 into 0 there, and without that the cast
// below would pass a length of -1.
int DebugOutput::SendData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "DebugOutput::RawSendData(%p)\n", channelData);
    HexDump("DebugOutput::RawSendData", channelData, (int)channelCount, VB_CHANNELOUT, 16);
    return (int)channelCount;
}

void DebugOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    // The last channel is inclusive, hence the minus one: start 0 with 512 channels reports 0 to
    // 511.
    addRange((int)startChannel, (int)(startChannel + channelCount - 1));
}

void DebugOutput::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "DebugOutput::DumpConfig()\n");
    ChannelOutput::DumpConfig();
}
