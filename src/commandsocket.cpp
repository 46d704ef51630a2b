#include "commandsocket.h"

#include <csignal>
#include <cstring>

#include "common.h"
#include "log.h"
#include "mediaoutput/mediaoutput.h"

namespace {
// Written by the signal handler: a lock-free atomic is async-signal-safe.
volatile std::sig_atomic_t pendingExitSignal = 0;
} // namespace

void exit_handler(int signal) {
    pendingExitSignal = signal;
}

int Command_Initialize() {
    LogInfo(VB_COMMAND, "Initializing Command Module\n");
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = exit_handler;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: the main loop's wait returns at once on a signal.
    if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0) {
        LogWarn(VB_GENERAL, "Failed to install the interrupt and terminate handlers: %s\n",
                strerror(errno));
    }
    // The datagram socket itself is opened by the command interpreter proper.
    return -1;
}

void CommandProc() {}

void CloseCommand() {}

bool CheckForExitSignal() {
    int signal = pendingExitSignal;
    if (signal == 0) {
        return false;
    }
    pendingExitSignal = 0;
    LogInfo(VB_GENERAL, "Caught signal %d\n", signal);
    if (mediaOutputStatus.status == MEDIAOUTPUTSTATUS_PLAYING) {
        CloseMediaOutput();
    }
    ShutdownRIXD(false);
    CloseCommand();
    return true;
}
