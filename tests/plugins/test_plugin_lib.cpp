// A plug-in with two roles that names itself "UDP", as a library named after
// another plug-in name would. Its outputs log their start channel on close.
#include "Plugins.h"
#include "channeloutput/ChannelOutput.h"
#include "log.h"

int testPluginDestroyed = 0;

namespace {
class TestOutput : public ChannelOutput {
public:
    using ChannelOutput::ChannelOutput;
    int SendData(unsigned char*) override { return 0; }
    void GetRequiredChannelRanges(const std::function<void(int, int)>& add) override {
        add((int)startChannel, (int)(startChannel + channelCount - 1));
    }
    int Close() override {
        LogInfo(VB_CHANNELOUT, "TestOut close %u\n", startChannel);
        return ChannelOutput::Close();
    }
};

class TestPlugin : public RixPlugins::Plugin,
                   public RixPlugins::ChannelOutputPlugin,
                   public RixPlugins::APIProviderPlugin {
public:
    TestPlugin() : RixPlugins::Plugin("UDP") {}
    ~TestPlugin() override { ++testPluginDestroyed; }
    ChannelOutput* createChannelOutput(unsigned int s, unsigned int c) override {
        return new TestOutput(s, c);
    }
    void addControlCallbacks(descriptorMap& m) override {
        m[99] = [](int) { return true; };
    }
};
} // namespace

extern "C" RixPlugins::Plugin* createPlugin() {
    return new TestPlugin();
}
