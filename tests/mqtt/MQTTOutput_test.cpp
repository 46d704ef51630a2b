// The MQTT output: payload tokens, and what it publishes through a real
// broker: changes only, never while disconnected, again after a reconnect.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "MqttTestBroker.h"
#include "channeloutput/MQTTOutput.h"
#include "mqtt.h"
#include "settings.h"
#include "test_util.h"

namespace {
std::string filled(const std::string& tmpl, uint8_t r, uint8_t g, uint8_t b, uint8_t w = 0) {
    std::string text = tmpl;
    MQTTOutput::ReplaceValues(text, r, g, b, w);
    return text;
}

bool waitConnected(MosquittoClient& c) {
    for (int i = 0; i < 800 && !c.IsConnected(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return c.IsConnected();
}
} // namespace

TEST(MQTTOutputTokens, Table) {
    const std::string hue = "%H% %S% %SI% %SV% %I% %V% %SW%";
    struct Case {
        std::string tmpl;
        uint8_t r, g, b, w;
        std::string out;
    } cases[] = {
        {"%R%,%G%,%B%", 255, 128, 0, 0, "255,128,0"},
        {"%RS% %GS% %BS%", 255, 128, 0, 0, "100 50 0"},
        {"%W% %WS% %R%%R%", 10, 0, 0, 128, "128 50 1010"},
        {hue, 255, 0, 0, 0, "0 100 100 100 33 100 ON"},
        {"%H%", 0, 0, 255, 0, "240"},
        {"%H%", 0, 255, 0, 0, "120"},
        {"%H%", 255, 0, 255, 0, "300"},
        {hue, 128, 128, 128, 0, "0 0 0 0 50 50 OFF"},
        {hue, 0, 0, 0, 0, "0 0 0 0 0 0 OFF"},
        // A single channel is reached through the W tokens.
        {"%W% %R% %SW%", 0, 0, 0, 200, "200 0 OFF"},
        {"%W% %R% %SW%", 0, 0, 0, 255, "255 0 ON"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(filled(c.tmpl, c.r, c.g, c.b, c.w), c.out) << c.tmpl;
    }
}

TEST(MQTTOutput, InitFailsWithoutAClient) {
    ASSERT_EQ(mqtt, nullptr);
    MQTTOutput out(0, 3);
    Json::Value config;
    config["topic"] = "lights/one";
    EXPECT_EQ(out.Init(config), 0);
}

TEST(MQTTOutput, PublishesChangesAndResumesAfterADisconnect) {
    SetSetting("HostName", "stage1");
    TempDir dir;
    TestBroker broker(dir.path());
    ASSERT_TRUE(broker.Start());
    auto client = std::make_unique<MosquittoClient>("127.0.0.1", broker.Port(), "");
    ASSERT_TRUE(client->Init("", "", ""));
    mqtt = client.get();
    ASSERT_TRUE(waitConnected(*client));

    struct Light {
        const char* type;
        const char* payload;
        unsigned count;
        int lastChannel;
    } lights[] = {{"RGB", "", 3, 102}, {"Single", "%W% %SW%", 1, 200}, {"RGBW", "%R%/%W%", 8, 303}};
    std::vector<std::unique_ptr<MQTTOutput>> outs;
    for (const auto& l : lights) {
        Json::Value config;
        config["topic"] = std::string("lights/") + l.type;
        config["payload"] = l.payload;
        config["channelType"] = l.type;
        outs.push_back(std::make_unique<MQTTOutput>(l.lastChannel - 2, l.count));
        ASSERT_EQ(outs.back()->Init(config), 1) << l.type;
        int first = -1, last = -1;
        outs.back()->GetRequiredChannelRanges([&](int a, int b) {
            first = a;
            last = b;
        });
        // Only the light's channels, whatever the configured count.
        EXPECT_EQ(last - first + 1, std::string(l.type) == "RGB" ? 3 : std::string(l.type) == "RGBW" ? 4 : 1);
    }
    Observer o(broker.Port(), "lights/#");
    ASSERT_TRUE(o.WaitConnected());

    auto send = [&](MQTTOutput& out, std::vector<uint8_t> data) {
        data.resize(8);
        out.SendData(data.data());
        // The send thread takes one frame at a time.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    };
    MQTTOutput& rgb = *outs[0];
    MQTTOutput& single = *outs[1];
    MQTTOutput& rgbw = *outs[2];
    send(rgb, {0, 0, 0});                 // equals the start: not published
    send(rgb, {255, 128, 0});
    send(rgb, {255, 128, 0});             // unchanged
    send(single, {200});
    send(single, {255});
    send(rgbw, {1, 2, 3, 4});
    ASSERT_TRUE(o.WaitForPayload("lights/RGBW", "1/4", 3000));
    ASSERT_TRUE(o.WaitForPayload("lights/Single", "255 ON", 3000));
    ASSERT_TRUE(o.WaitForPayload("lights/RGB", "255,128,0", 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(o.On("lights/RGB").size(), 1u);
    ASSERT_EQ(o.On("lights/Single").size(), 2u);
    EXPECT_EQ(o.On("lights/Single")[0].payload, "200 OFF");
    EXPECT_FALSE(o.On("lights/RGB")[0].retain);
    EXPECT_EQ(o.On("lights/RGB")[0].qos, 1);

    broker.Stop();
    for (int i = 0; i < 500 && client->IsConnected(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(client->IsConnected());
    send(rgb, {1, 2, 3}); // dropped silently
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(waitConnected(*client));
    Observer after(broker.Port(), "lights/#");
    ASSERT_TRUE(after.WaitConnected());
    send(rgb, {4, 5, 6});
    EXPECT_TRUE(after.WaitForPayload("lights/RGB", "4,5,6", 3000));
    EXPECT_TRUE(after.On("lights/RGB").size() == 1u);
    for (auto& out : outs) {
        out->Close();
    }
    outs.clear();
    mqtt = nullptr;
    client.reset();
}
