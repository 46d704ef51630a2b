#pragma once
/*
 * The channel tester: test patterns written over the channel data.
 */

class ChannelTester {
public:
    static ChannelTester INSTANCE;

    // Registers the test commands with the command manager.
    void RegisterCommands();
    // True while a test runs.
    bool Testing() const;
};
