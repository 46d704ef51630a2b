#include "channeloutputthread.h"

#include "log.h"

// With no outputs configured there is nothing to send, so no thread is made
// and the thread never counts as running.

int StartChannelOutputThread() {
    LogDebug(VB_CHANNELOUT, "StartChannelOutputThread()\n");
    return 0;
}

int StopChannelOutputThread() {
    LogDebug(VB_CHANNELOUT, "StopChannelOutputThread()\n");
    return 0;
}

int ChannelOutputThreadIsRunning() {
    return 0;
}

void ForceChannelOutputNow() {
    LogDebug(VB_CHANNELOUT, "ForceChannelOutputNow()\n");
}
