#pragma once
/*
 * One light (a single channel, RGB or RGBW) published as an MQTT message
 * whenever its values change. The payload is a template whose tokens are
 * replaced by the values in several scales and as hue, saturation,
 * intensity and value. Publishing runs on the output's send thread and goes
 * through the daemon's client (`mqtt`) to the configured topic, verbatim.
 */

#include <cstdint>
#include <string>

#include "ThreadedChannelOutput.h"

class MQTTOutput : public ThreadedChannelOutput {
public:
    MQTTOutput(unsigned int startChannel, unsigned int channelCount);
    virtual ~MQTTOutput();

    virtual int Init(Json::Value config) override;
    virtual int Close() override;
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    virtual void DumpConfig() override;
    virtual void RawSendData(unsigned char* channelData) override;

    // Fractions 0 to 1 in; hue in degrees 0 to 360, the rest fractions.
    static void RGBtoHSIV(float r, float g, float b, float& h, float& s, float& sv, float& i,
                          float& v);
    static void ReplaceValues(std::string& text, uint8_t r, uint8_t g, uint8_t b, uint8_t w);

private:
    std::string topic;
    std::string payload = "%R%,%G%,%B%";
    int channelType = 3; // 1 "Single", 3 "RGB", 4 "RGBW"
    uint8_t lastValues[4] = {0, 0, 0, 0};
};
