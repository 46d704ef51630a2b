#pragma once
/*
 * The channel tester. No test patterns exist yet, so no test ever runs;
 * frame composition and the channel-output thread ask it every frame.
 * Tests may act as a running test through the probes.
 */

#include <functional>
#include <string>

class ChannelTester {
public:
    static ChannelTester INSTANCE;

    // True while a test pattern is active.
    void RegisterCommands();
    bool Testing();
    // Paints the active pattern into the channel buffer.
    void OverlayTestData(char* channelData);
    // 1 when a pattern is active after the set-up, else 0 (also when the
    // text does not parse).
    int SetupTest(std::string configText);
    // The active test's configuration, or "{ "enabled": 0 }" while idle.
    std::string GetConfig();

    // Test probes; set them only while the channel-output thread
    // is not running.
    std::function<bool()> testingProbe;
    std::function<void(char*)> overlayProbe;
};
