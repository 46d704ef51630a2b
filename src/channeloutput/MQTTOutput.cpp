/*
 * Turns the first channels of the output's data into one light's four values and publishes them as
 * text. Init picks the topic, the template and the number of channels; RawSendData then maps each
 * frame to red, green, blue and white, stops if nothing changed, and lets ReplaceValues fill a
 * copy of the template. ReplaceValues takes the hue-based figures from RGBtoHSIV. lastValues links
 * one frame to the next and changes only when a message is about to go out.
 */
#include "MQTTOutput.h"

#include <algorithm>
#include <cmath>

#include "Plugins.h"
#include "common.h"
#include "log.h"
#include "mqtt.h"

namespace {
class MQTTPlugin : public RixPlugins::Plugin, public RixPlugins::ChannelOutputPlugin {
public:
    MQTTPlugin() : RixPlugins::Plugin("MQTT") {}
    ChannelOutput* createChannelOutput(unsigned int startChannel,
                                       unsigned int channelCount) override {
        return new MQTTOutput(startChannel, channelCount);
    }
};
} // namespace

extern "C" RixPlugins::Plugin* createPlugin() {
    return new MQTTPlugin();
}

MQTTOutput::MQTTOutput(unsigned int start, unsigned int count)
    : ThreadedChannelOutput(start, count) {
    LogDebug(VB_CHANNELOUT, "MQTTOutput::MQTTOutput(%u, %u)\n", start, count);
    useDoubleBuffer = 1;
}

MQTTOutput::~MQTTOutput() {
    LogDebug(VB_CHANNELOUT, "MQTTOutput::~MQTTOutput()\n");
}

int MQTTOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "MQTTOutput::Init()\n");
    if (!mqtt) {
        LogWarn(VB_CHANNELOUT, "MQTT Not Configured, cannot start MQTT Output\n");
        return 0;
    }
    if (config.isMember("topic")) {
        topic = config["topic"].asString();
    }
    // An empty payload keeps the default template, as RawSendData sends nothing for an empty one.
    if (config.isMember("payload") && !config["payload"].asString().empty()) {
        payload = config["payload"].asString();
    }
    if (config.isMember("channelType")) {
        std::string t = config["channelType"].asString();
        if (t == "RGBW") {
            channelType = 4;
        } else if (t == "RGB") {
            channelType = 3;
        } else if (t == "Single") {
            channelType = 1;
        }
    }
    return ThreadedChannelOutput::Init(config);
}

int MQTTOutput::Close() {
    LogDebug(VB_CHANNELOUT, "MQTTOutput::Close()\n");
    return ThreadedChannelOutput::Close();
}

void MQTTOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    addRange((int)startChannel, (int)startChannel + channelType - 1);
}

void MQTTOutput::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "MQTTOutput::DumpConfig()\n");
    LogDebug(VB_CHANNELOUT, "    Topic           : %s\n", topic.c_str());
    LogDebug(VB_CHANNELOUT, "    Payload         : %s\n", payload.c_str());
    LogDebug(VB_CHANNELOUT, "    Type            : %d\n", channelType);
    ThreadedChannelOutput::DumpConfig();
}

void MQTTOutput::RawSendData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "MQTTOutput::RawSendData(%p)\n", channelData);
    // Returning before lastValues is touched means a change seen while disconnected still differs
    // later and goes out on the first frame after the connection is back.
    if (!mqtt || !mqtt->IsConnected() || topic.empty() || payload.empty()) {
        return;
    }
    // The send buffer holds channelCount bytes; a light configured with
    // fewer channels than its type reads the missing ones as 0.
    uint8_t v[4] = {0, 0, 0, 0};
    int have = std::min(channelType, (int)channelCount);
    uint8_t in[4] = {0, 0, 0, 0};
    for (int c = 0; c < have; ++c) {
        in[c] = channelData[c];
    }
    if (channelType == 1) {
        // A single channel counts as white, so it shows in %W%, %WS% and %SW% while the colour
        // tokens read 0.
        v[3] = in[0];
    } else {
        v[0] = in[0];
        v[1] = in[1];
        v[2] = in[2];
        v[3] = channelType == 4 ? in[3] : 0;
    }
    // Compared as bytes before any text is built, so an unchanged frame costs no string work and
    // no message.
    if (std::equal(v, v + 4, lastValues)) {
        return;
    }
    std::copy(v, v + 4, lastValues);
    std::string text = payload;
    ReplaceValues(text, v[0], v[1], v[2], v[3]);
    mqtt->PublishRaw(topic, text, false, 1);
}

void MQTTOutput::RGBtoHSIV(float r, float g, float b, float& h, float& s, float& sv, float& i,
                           float& v) {
    float max = std::max(r, std::max(g, b));
    float min = std::min(r, std::min(g, b));
    i = (r + g + b) * 0.3333333333333333f;
    v = max;
    float diff = max - min;
    if (diff == 0.0f) {
        h = 0.0f;
        s = 0.0f;
    } else {
        float hp;
        if (max == r) {
            // With red largest the quotient runs from -1 to 1; a negative one is lifted by 360
            // degrees at the end. Red 1, green 0, blue 0.5 gives -0.5, then -30, then 330 degrees.
            hp = std::fmod((g - b) / diff, 6.0f);
        } else if (max == g) {
            hp = (b - r) / diff + 2.0f;
        } else {
            hp = (r - g) / diff + 4.0f;
        }
        h = 60.0f * hp;
        // s measures against the mean i, and sv against the maximum: for 1, 0.5, 0.5, s is 1 - 0.5
        // / 0.667 = 0.25 and sv is 0.5.
        s = i != 0.0f ? 1.0f - min / i : 0.0f;
    }
    sv = max != 0.0f ? diff / max : 0.0f;
    if (h < 0.0f) {
        h += 360.0f;
    }
}

void MQTTOutput::ReplaceValues(std::string& text, uint8_t r, uint8_t g, uint8_t b, uint8_t w) {
    // Both percent signs belong to the token, so replacing %R% leaves %RS% alone.
    replaceAll(text, "%R%", std::to_string(r));
    replaceAll(text, "%G%", std::to_string(g));
    replaceAll(text, "%B%", std::to_string(b));
    replaceAll(text, "%W%", std::to_string(w));
    // Integer percent, rounded down: 128 gives 50, 254 gives 99 and only 255 gives 100.
    replaceAll(text, "%RS%", std::to_string(r * 100 / 255));
    replaceAll(text, "%GS%", std::to_string(g * 100 / 255));
    replaceAll(text, "%BS%", std::to_string(b * 100 / 255));
    replaceAll(text, "%WS%", std::to_string(w * 100 / 255));
    bool on = r == 255 || g == 255 || b == 255 || w == 255;
    replaceAll(text, "%SW%", on ? "ON" : "OFF");

    float h, s, sv, i, v;
    // White is left out here. Red 255, green 128, blue 0 gives hue 30, both saturations 100,
    // intensity 50 and value 100.
    RGBtoHSIV(r / 255.0f, g / 255.0f, b / 255.0f, h, s, sv, i, v);
    replaceAll(text, "%H%", std::to_string((int)h));
    replaceAll(text, "%SI%", std::to_string((int)(s * 100)));
    replaceAll(text, "%SV%", std::to_string((int)(sv * 100)));
    replaceAll(text, "%S%", std::to_string((int)(s * 100)));
    replaceAll(text, "%I%", std::to_string((int)(i * 100)));
    replaceAll(text, "%V%", std::to_string((int)(v * 100)));
}
