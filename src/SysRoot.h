#pragma once
/*
 * The system paths and programs the hardware platform touches.
 *
 * RIX_SYSROOT (environment, default "/") is put in front of every absolute
 * system path the platform opens, so that a test or an image builder can
 * work on a tree of its own. Programs are started with an argument vector,
 * never through a shell.
 */

#include <sys/resource.h>

#include <string>
#include <vector>

// "/sys/..." under RIX_SYSROOT; a path that is not absolute is returned as is.
std::string RixSysPath(const std::string& path);
// True when RIX_SYSROOT names a root other than "/".
bool RixSysRootIsSet();

struct ProgramRun {
    std::string workDir;      // empty: the caller's
    int timeoutMs = 10000;    // killed (SIGKILL) after this
    rlim_t maxFileSize = 0;   // RLIMIT_FSIZE of the child; 0: unchanged
    size_t maxOutput = 65536; // bytes of output kept; the rest is read and dropped
    bool keepOutput = false;  // standard output and error joined into `output`
    std::string output;
    int status = -1;          // exit status, -1 when not started, killed or signalled
};

// Runs argv[0] (looked up on PATH unless it holds a "/") and waits for it.
// False when it could not be started or did not exit by itself with status 0.
bool RunProgram(const std::vector<std::string>& argv, ProgramRun& run);

// Reboot and module loading change the machine: under RIX_SYSROOT they are
// only printed ("System action: ..."), else carried out. Reboot does not
// return when it works.
void RixSystemReboot();
bool RixSystemModprobe(const std::string& module);
