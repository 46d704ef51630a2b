#pragma once
/*
 * The channel tester. No test patterns exist yet, so no test ever runs;
 * frame composition and the channel-output thread ask it every frame.
 * Tests may act as a running test through the probes.
 */

#include <functional>

class ChannelTester {
public:
    static ChannelTester INSTANCE;

    // True while a test pattern is active.
    void RegisterCommands();
    bool Testing();
    // Paints the active pattern into the channel buffer.
    void OverlayTestData(char* channelData);

    // Test probes; set them only while the channel-output thread
    // is not running.
    std::function<bool()> testingProbe;
    std::function<void(char*)> overlayProbe;
};
