#include "ChannelOutputSetup.h"

#include "log.h"

// Builds no outputs yet: the output list stays empty.

int InitializeChannelOutputs() {
    LogDebug(VB_CHANNELOUT, "InitializeChannelOutputs()\n");
    return 1;
}

void CloseChannelOutputs() {
    LogDebug(VB_CHANNELOUT, "CloseChannelOutputs()\n");
}
