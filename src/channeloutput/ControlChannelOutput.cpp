/*
 * Turns changes of one channel's value into command presets. Init fills a map from byte value to
 * preset names, and SendData compares each frame's first byte with the last one seen and triggers
 * the names listed for a new value. A small plug-in class at the top creates the output for the
 * loader.
 */
#include "ControlChannelOutput.h"

#include "ChannelOutputSetup.h"
#include "Plugins.h"
#include "command.h"
#include "common.h"
#include "log.h"

namespace {
class ControlChannelOutputPlugin : public RixPlugins::Plugin,
                                   public RixPlugins::ChannelOutputPlugin {
public:
    ControlChannelOutputPlugin() : RixPlugins::Plugin("ControlChannelOutput") {}
    ChannelOutput* createChannelOutput(unsigned int startChannel,
                                       unsigned int channelCount) override {
        return new ControlChannelOutput(startChannel, channelCount);
    }
};
} // namespace

// C linkage keeps the symbol unmangled, so that it can be looked up by its plain name.
extern "C" RixPlugins::Plugin* createPlugin() {
    return new ControlChannelOutputPlugin();
}

ControlChannelOutput::ControlChannelOutput(unsigned int start, unsigned int count)
    : ChannelOutput(start, count) {}

ControlChannelOutput::~ControlChannelOutput() {}

int ControlChannelOutput::Init(Json::Value config) {
    // startChannel is 0-based, so a start equal to the buffer size is already one past the end.
    // SendData reads its byte without a check of its own.
    if (startChannel >= RIX_CHANNEL_COUNT) {
        LogErr(VB_CHANNELOUT, "Control channel %u is outside the channel buffer\n",
               startChannel + 1);
        return 0;
    }
    if (config.isMember("values") && config["values"].isArray()) {
        for (const Json::Value& v : config["values"]) {
            // The type tests come before any conversion because asString and asInt throw on
            // unsuitable values.
            if (!v.isObject() || !(v["value"].isUInt() || v["value"].isInt()) ||
                !v["preset"].isString()) {
                LogWarn(VB_CHANNELOUT, "Control channel: ignoring value entry %s\n",
                        SaveJsonToString(v).c_str());
                continue;
            }
            std::string name = v["preset"].asString();
            if (name.empty()) {
                continue;
            }
            // The cast keeps the low 8 bits: 257 maps to 1 and -1 to 255. Unsigned is tried first
            // because numbers above the int range fit only there.
            uint8_t value = (uint8_t)(v["value"].isUInt() ? v["value"].asUInt()
                                                          : (unsigned)v["value"].asInt());
            presets[value].push_back(name);
        }
    }
    // Runs last because the base Init calls DumpConfig, which lists the presets gathered above.
    return ChannelOutput::Init(config);
}

int ControlChannelOutput::SendData(unsigned char* channelData) {
    const uint8_t value = channelData[0];
    // lastValue starts at 0, so a channel that is 0 from the first frame triggers nothing; presets
    // for 0 run when the channel returns to 0.
    if (value == lastValue) {
        return 0;
    }
    // Stored before the lookup, so values without presets count as changes too: 5, 7, 5 runs the
    // presets of 5 twice, even if 7 has none.
    lastValue = value;
    auto it = presets.find(value);
    if (it == presets.end()) {
        return 0;
    }
    for (const std::string& name : it->second) {
        CommandManager::INSTANCE.TriggerPreset(name);
    }
    return 0;
}

void ControlChannelOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    addRange((int)startChannel, (int)startChannel);
}

void ControlChannelOutput::DumpConfig() {
    ChannelOutput::DumpConfig();
    for (const auto& entry : presets) {
        std::string line = "    Value " + std::to_string((int)entry.first) + ": ";
        for (const std::string& name : entry.second) {
            line += " \"" + name + "\"";
        }
        LogDebug(VB_CHANNELOUT, "%s\n", line.c_str());
    }
}
