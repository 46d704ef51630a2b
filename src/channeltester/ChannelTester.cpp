#include "channeltester/ChannelTester.h"

ChannelTester ChannelTester::INSTANCE;

bool ChannelTester::Testing() {
    return testingProbe ? testingProbe() : false;
}

void ChannelTester::OverlayTestData(char* channelData) {
    if (overlayProbe) {
        overlayProbe(channelData);
    }
}
