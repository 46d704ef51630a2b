#include "ChannelTester.h"

#include "log.h"

ChannelTester ChannelTester::INSTANCE;

// Runs no tests yet, so there are no commands to register.

void ChannelTester::RegisterCommands() {
    LogDebug(VB_CHANNELOUT, "ChannelTester::RegisterCommands()\n");
}

bool ChannelTester::Testing() const {
    return false;
}
