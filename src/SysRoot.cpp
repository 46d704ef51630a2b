#include "SysRoot.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "common.h"

namespace {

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
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

// Reads exactly `size` bytes; false at EOF or error first.
bool readWhole(int fd, void* data, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, (char*)data + got, size - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        got += (size_t)n;
    }
    return true;
}

// The intermediate child ends right after its report; under SA_NOCLDWAIT
// this wait ends with ECHILD once it has.
void waitForHelper(pid_t helper) {
    int status = 0;
    while (waitpid(helper, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

std::string RixSysPath(const std::string& path) {
    if (path.empty() || path[0] != '/') {
        return path;
    }
    std::string root = sysRoot();
    return root == "/" ? path : root + path;
}

bool RixSysRootIsSet() {
    return sysRoot() != "/";
}

bool RunProgram(const std::vector<std::string>& argv, ProgramRun& run) {
    run.output.clear();
    run.status = -1;
    if (argv.empty()) {
        return false;
    }
    std::string program = findOnPath(argv[0]);
    if (program.empty()) {
        printf("Cannot run %s: not found\n", argv[0].c_str());
        return false;
    }
    // Everything the child uses is made before fork: it only makes
    // async-signal-safe calls until exec.
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        printf("Cannot run %s: %s\n", argv[0].c_str(), strerror(errno));
        return false;
    }
    // The daemon's SIGCHLD has SA_NOCLDWAIT: the kernel reaps its children
    // and a wait learns no status. So an intermediate child, with SIGCHLD's
    // default action, starts the program, reports its pid and then its wait
    // status on this pipe.
    int statusFds[2];
    if (pipe2(statusFds, O_CLOEXEC) != 0) {
        printf("Cannot run %s: %s\n", argv[0].c_str(), strerror(errno));
        close(pipeFds[0]);
        close(pipeFds[1]);
        return false;
    }
    int nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
    const char* workDir = run.workDir.empty() ? nullptr : run.workDir.c_str();
    struct rlimit fsize = {run.maxFileSize, run.maxFileSize};
    struct sigaction defaultChild;
    memset(&defaultChild, 0, sizeof(defaultChild));
    defaultChild.sa_handler = SIG_DFL;
    sigemptyset(&defaultChild.sa_mask);
    pid_t helper = fork();
    if (helper == 0) {
        // Only async-signal-safe calls until exec.
        close(pipeFds[0]);
        close(statusFds[0]);
        sigaction(SIGCHLD, &defaultChild, nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            if (workDir && chdir(workDir) != 0) {
                _exit(126);
            }
            if (run.maxFileSize) {
                setrlimit(RLIMIT_FSIZE, &fsize);
            }
            signal(SIGXFSZ, SIG_DFL);
            dup2(nullFd, 0);
            dup2(pipeFds[1], 1);
            dup2(pipeFds[1], 2);
            execv(program.c_str(), args.data());
            _exit(127);
        }
        close(pipeFds[1]); // the program's output ends when the program does
        int status = -1;
        ssize_t ignored = write(statusFds[1], &pid, sizeof(pid));
        if (pid > 0) {
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        ignored = write(statusFds[1], &status, sizeof(status));
        (void)ignored;
        _exit(0);
    }
    close(pipeFds[1]);
    close(statusFds[1]);
    if (nullFd >= 0) {
        close(nullFd);
    }
    pid_t pid = -1;
    if (helper < 0 || !readWhole(statusFds[0], &pid, sizeof(pid)) || pid <= 0) {
        printf("Cannot run %s: %s\n", argv[0].c_str(), strerror(errno));
        close(pipeFds[0]);
        close(statusFds[0]);
        if (helper > 0) {
            waitForHelper(helper);
        }
        return false;
    }
    const int64_t deadline = GetTimeMS() + run.timeoutMs;
    bool killed = false;
    char buf[4096];
    for (;;) {
        int64_t left = deadline - GetTimeMS();
        if (left <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        struct pollfd p = {pipeFds[0], POLLIN, 0};
        int r = poll(&p, 1, (int)std::min<int64_t>(left, 1000));
        if (r < 0 && errno != EINTR) {
            break;
        }
        if (r <= 0) {
            continue;
        }
        ssize_t n = read(pipeFds[0], buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break; // every writer closed: the program is ending
        }
        if (run.keepOutput && run.output.size() < run.maxOutput) {
            run.output.append(buf, std::min<size_t>((size_t)n, run.maxOutput - run.output.size()));
        }
    }
    close(pipeFds[0]);
    // Output closed (or the program was killed): it ends on its own soon.
    while (!killed) {
        int64_t left = deadline - GetTimeMS();
        if (left <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        struct pollfd p = {statusFds[0], POLLIN, 0};
        if (poll(&p, 1, (int)left) > 0) {
            break;
        }
    }
    int status = -1;
    const bool reported = readWhole(statusFds[0], &status, sizeof(status));
    close(statusFds[0]);
    waitForHelper(helper);
    if (killed) {
        printf("%s did not end in %d ms: stopped\n", argv[0].c_str(), run.timeoutMs);
        return false;
    }
    if (reported && WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    }
    return run.status == 0;
}

void RixSystemReboot() {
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
