#pragma once
/*
 * Stand-in for the channel tester, which is built in its own unit and
 * replaces this file: only what frame composition and the channel-output
 * thread call is here.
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

    // Probes of the stand-in; set them only while the channel-output thread
    // is not running.
    std::function<bool()> testingProbe;
    std::function<void(char*)> overlayProbe;
};
