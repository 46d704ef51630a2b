// A channel-output plug-in for the tests ("Recorder"): every frame it is
// sent, it keeps the first three channels of its range. The test reads them
// through RecorderTake(), found with dlsym once the output set-up has
// loaded the library.
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "Plugins.h"
#include "channeloutput/ChannelOutput.h"

namespace {
std::mutex recordLock;
std::vector<uint8_t> recorded; // three bytes per frame sent

class RecordingOutput : public ChannelOutput {
public:
    using ChannelOutput::ChannelOutput;
    int SendData(unsigned char* channelData) override {
        std::lock_guard<std::mutex> l(recordLock);
        for (int i = 0; i < 3; i++) {
            recorded.push_back(i < (int)channelCount ? channelData[startChannel + i] : 0);
        }
        return (int)channelCount;
    }
    void GetRequiredChannelRanges(const std::function<void(int, int)>& add) override {
        add((int)startChannel, (int)(startChannel + channelCount - 1));
    }
};

class RecorderPlugin : public RixPlugins::Plugin, public RixPlugins::ChannelOutputPlugin {
public:
    RecorderPlugin() : RixPlugins::Plugin("Recorder") {}
    ChannelOutput* createChannelOutput(unsigned int s, unsigned int c) override {
        return new RecordingOutput(s, c);
    }
};
} // namespace

extern "C" RixPlugins::Plugin* createPlugin() {
    return new RecorderPlugin();
}

// Moves the recorded bytes into `out` (three per frame) and forgets them.
extern "C" void RecorderTake(std::vector<uint8_t>* out) {
    std::lock_guard<std::mutex> l(recordLock);
    out->swap(recorded);
    recorded.clear();
}
