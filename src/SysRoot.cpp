/*
 * Maps absolute system paths under a configurable root and runs programs without a shell. The root
 * is read from the environment anew on each call, so nothing is cached. The same setting decides
 * whether reboot and module loading are carried out or only printed; a real module load goes
 * through RunProgram, which looks the program up and hands it to RunChild.
 */
#include "SysRoot.h"

#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ChildProcess.h"
#include "common.h"

namespace {

// Unset and empty both give "/". Trailing slashes go, so "/tmp/tree//" becomes "/tmp/tree", but
// one character stays: "///" ends as "/", the value callers compare against.
std::string sysRoot() {
    const char* env = getenv("RIX_SYSROOT");
    std::string root = (env && env[0]) ? env : "/";
    while (root.size() > 1 && root.back() == '/') {
        root.pop_back();
    }
    return root;
}

std::string findOnPath(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* env = getenv("PATH");
    std::string path = env ? env : "/usr/bin:/bin";
    for (const auto& dir : split(path, ':')) {
        // An empty PATH entry means the current directory.
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

} // namespace

std::string RixSysPath(const std::string& path) {
    if (path.empty() || path[0] != '/') {
        return path;
    }
    std::string root = sysRoot();
    // The root has no trailing slash here and path begins with one, so plain joining leaves a
    // single slash between them.
    return root == "/" ? path : root + path;
}

bool RixSysRootIsSet() {
    return sysRoot() != "/";
}

bool RunProgram(const std::vector<std::string>& argv, ProgramRun& run) {
    // Reset first, so a ProgramRun used twice does not show the earlier result after a failed
    // start or a timeout.
    run.output.clear();
    run.status = -1;
    if (argv.empty()) {
        return false;
    }
    ChildRun child;
    child.path = findOnPath(argv[0]);
    if (child.path.empty()) {
        printf("Cannot run %s: not found\n", argv[0].c_str());
        return false;
    }
    child.args = argv;
    child.workDir = run.workDir;
    child.maxFileSize = run.maxFileSize;
    child.timeoutMs = run.timeoutMs;
    // Standard output and error are read off the daemon's streams even when
    // not kept.
    child.outputMode = ChildRun::Output::kStdoutAndError;
    child.maxOutput = run.keepOutput ? run.maxOutput : 0;
    if (!RunChild(child)) {
        printf("Cannot run %s: %s\n", argv[0].c_str(), strerror(child.execError));
        return false;
    }
    if (child.timedOut) {
        printf("%s did not end in %d ms: stopped\n", argv[0].c_str(), run.timeoutMs);
        return false;
    }
    run.output = std::move(child.output);
    run.status = child.status;
    return run.status == 0;
}

void RixSystemReboot() {
    // reboot() does not flush the file systems itself, so unwritten data would be lost without
    // this.
    sync();
    if (RixSysRootIsSet()) {
        printf("System action: reboot\n");
        fflush(stdout);
        return;
    }
    printf("Rebooting\n");
    fflush(stdout);
    if (reboot(RB_AUTOBOOT) != 0) {
        printf("Reboot failed: %s\n", strerror(errno));
    }
}

bool RixSystemModprobe(const std::string& module) {
    if (RixSysRootIsSet()) {
        printf("System action: modprobe %s\n", module.c_str());
        fflush(stdout);
        return true;
    }
    ProgramRun run;
    run.timeoutMs = 30000;
    return RunProgram({"/sbin/modprobe", module}, run);
}
