// An output plug-in ("CapeTest") that does at set-up what the board's string
// outputs do: reads its string configuration from the board and registers
// the pin configuration of each of its ports with the output-port monitor.
#include "CapeUtils.h"
#include "OutputMonitor.h"
#include "Plugins.h"
#include "channeloutput/ChannelOutput.h"
#include "log.h"

namespace {
class CapeTestOutput : public ChannelOutput {
public:
    using ChannelOutput::ChannelOutput;
    int Init(Json::Value config) override {
        Json::Value strings;
        std::string subType = config.get("subType", "").asString();
        if (!CapeUtils::INSTANCE.getStringConfig(subType, strings)) {
            LogErr(VB_CHANNELOUT, "CapeTest: no string configuration %s\n", subType.c_str());
            return 0;
        }
        int n = 1;
        for (const auto& port : strings["outputs"]) {
            OutputMonitor::INSTANCE.AddPortConfiguration("Port " + std::to_string(n++), port, true);
        }
        return ChannelOutput::Init(config);
    }
    int SendData(unsigned char*) override { return 0; }
    void GetRequiredChannelRanges(const std::function<void(int, int)>& add) override {
        add((int)startChannel, (int)(startChannel + channelCount - 1));
    }
};

class CapeTestPlugin : public RixPlugins::Plugin, public RixPlugins::ChannelOutputPlugin {
public:
    CapeTestPlugin() : RixPlugins::Plugin("CapeTest") {}
    ChannelOutput* createChannelOutput(unsigned int s, unsigned int c) override {
        return new CapeTestOutput(s, c);
    }
};
} // namespace

extern "C" RixPlugins::Plugin* createPlugin() {
    return new CapeTestPlugin();
}
