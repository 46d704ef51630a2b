#include "channeltester/ChannelTester.h"

#include "log.h"

ChannelTester ChannelTester::INSTANCE;

bool ChannelTester::Testing() {
    return testingProbe ? testingProbe() : false;
}

void ChannelTester::OverlayTestData(char* channelData) {
    if (overlayProbe) {
        overlayProbe(channelData);
    }
}

// Runs no tests yet, so there are no commands to register.
void ChannelTester::RegisterCommands() {
    LogDebug(VB_CHANNELOUT, "ChannelTester::RegisterCommands()\n");
}
