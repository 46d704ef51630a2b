#include "CrashHandler.h"

#include "log.h"

void setupExceptionHandlers() {
    // Installs no handlers yet: a crash ends the process with the signal's
    // default action.
}

void PublishStatsBackground(const std::string& reason) {
    LogDebug(VB_GENERAL, "PublishStatsBackground(%s)\n", reason.c_str());
}
