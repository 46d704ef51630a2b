// A plug-in with two roles that names itself "UDP", as a library named after
// another plug-in name would.
#include "Plugins.h"

int testPluginDestroyed = 0;

namespace {
class TestPlugin : public RixPlugins::Plugin,
                   public RixPlugins::ChannelOutputPlugin,
                   public RixPlugins::APIProviderPlugin {
public:
    TestPlugin() : RixPlugins::Plugin("UDP") {}
    ~TestPlugin() override { ++testPluginDestroyed; }
    void addControlCallbacks(descriptorMap& m) override {
        m[99] = [](int) { return true; };
    }
};
} // namespace

extern "C" RixPlugins::Plugin* createPlugin() {
    return new TestPlugin();
}
