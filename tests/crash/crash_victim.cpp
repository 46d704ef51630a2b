// A small program with the daemon's crash handler, for the crash tests:
//   crash_victim <media dir> segv|usr1 [<debugger ms> <hard ms>]
// Exits as the daemon would: 255 after a crash, 0 after a dump signal.

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "CrashHandler.h"
#include "daemon.h"
#include "log.h"
#include "settings.h"

int main(int argc, char** argv) {
    setupExceptionHandlers();
    if (argc < 3) {
        return 2;
    }
    RixLogger::INSTANCE.Init();
    setenv("MEDIADIR", argv[1], 1);
    LoadSettings(argv[0]);
    SetSetting("logFile", std::string(argv[1]) + "/logs/rixd.log");
    SetLogFile(getSetting("logFile"), false);
    PrepareCrashHandler();
    if (argc >= 5) {
        CrashBounds bounds;
        bounds.debuggerMs = atoi(argv[3]);
        bounds.hardMs = atoi(argv[4]);
        SetCrashBounds(bounds);
    }
    if (strcmp(argv[2], "segv") == 0) {
        raise(SIGSEGV);
        return 3; // not reached: the handler ends the process
    }
    raise(SIGUSR1);
    // The dump returns; the daemon's loop then sees the stop request.
    return runMainRIXDLoop == 0 ? 0 : 4;
}
