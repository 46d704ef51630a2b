#pragma once
/*
 * Crash handling: a stack trace of every thread (by the debugger when it can,
 * else from the crashed thread's own stack) in "/tmp/rixd_crash.log", packed
 * with a choice of files into "crashes/rix-<platform>-<version>-<time>.zip"
 * of the media directory and uploaded where "CrashReportServer" points.
 * SIGQUIT and SIGUSR1 take the same dump of a running daemon, which then
 * stops in order.
 *
 * The handler runs on a thread that may hold any lock (the logger's, the
 * allocator's), so it only makes system calls on what PrepareCrashHandler
 * laid out: paths, the setting, program paths and argument vectors. It
 * never logs through the logger, allocates or uses stdio; the debugger, zip
 * and curl are started by fork and execve, without a shell, and every wait
 * is bounded.
 *
 * Also the usage statistics publication (see PublishStatsBackground).
 */

#include <string>

// First thing in main: installs the handler for SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGQUIT and SIGUSR1, and SIGCHLD's default action with
// SA_NOCLDWAIT (no child ever lingers as a zombie).
void setupExceptionHandlers();
// After the settings are loaded: reads "ShareCrashData", "CrashReportServer",
// the media directory and the log file and finds the programs on PATH. Until
// it has run, a crash writes its trace but makes no archive. Main thread.
void PrepareCrashHandler();
// The signal handler.
void handleCrash(int signal);

// Bounds of the debugger's run: after `debuggerMs` its own child processes
// are killed, after `hardMs` the debugger itself. Tests shorten them.
struct CrashBounds {
    int debuggerMs = 10000;
    int hardMs = 20000;
    int zipMs = 60000;
    int uploadMs = 90000;
};
void SetCrashBounds(const CrashBounds& bounds);

// The main loop's statistics countdown: "Startup" the first time, then
// "normal". Publishes at most once every ten days, only when "statsPublish"
// is exactly "Enabled", on a thread of its own.
void PublishStatsBackground(const std::string& reason);
// The publication itself: asks the local web interface to send them.
void PublishStatsForce(const std::string& reason);
// Shut-down: waits for a publication that still runs.
void StopStatsPublishing();
