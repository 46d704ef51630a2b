#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common.h"
#include "log.h"

namespace {

std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (const auto& t : texts) {
        out.push_back(const_cast<char*>(t.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

// Reads the errno that a child wrote before giving up, or 0 at EOF (the
// close-on-exec end was closed by a successful exec).
int readReport(int fd) {
    int err = 0;
    ssize_t n;
    do {
        n = read(fd, &err, sizeof(err));
    } while (n < 0 && errno == EINTR);
    if (n == (ssize_t)sizeof(err)) {
        return err ? err : ENOEXEC;
    }
    return 0;
}

[[noreturn]] void reportAndExit(int fd, int err) {
    ssize_t ignored = write(fd, &err, sizeof(err));
    (void)ignored;
    _exit(1); // no exit-time clean-up of the daemon's state in the child
}

// For an intermediate child that ends right after its report: under
// SA_NOCLDWAIT the kernel reaps it and this ends with ECHILD once it has.
void waitForPid(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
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

// Waits until `fd` is readable or `deadline` (GetTimeMS; 0: none) passes.
// False at the deadline.
bool waitReadable(int fd, int64_t deadline) {
    for (;;) {
        int wait = -1;
        if (deadline) {
            int64_t left = deadline - GetTimeMS();
            if (left <= 0) {
                return false;
            }
            wait = (int)std::min<int64_t>(left, 1000);
        }
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, wait);
        if (r > 0) {
            return true;
        }
        if (r < 0 && errno != EINTR) {
            return true; // let the read report it
        }
    }
}

// What the intermediate child reports first: the program's pid (<= 0 when
// it could not fork, `err` then says why) and the errno of a failed exec.
struct StartReport {
    pid_t pid;
    int err;
};

void closeIfOpen(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

} // namespace

bool StartDetachedChild(const std::string& path, const std::vector<std::string>& args,
                        const std::vector<std::string>& env, int& execError) {
    execError = 0;
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);

    int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) {
        LogErr(VB_COMMAND, "Cannot open /dev/null for a child's output\n");
        return false;
    }
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        LogErr(VB_COMMAND, "Failed to make pipe\n");
        close(devNull);
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        LogErr(VB_COMMAND, "Failed to fork\n");
        close(devNull);
        close(report[0]);
        close(report[1]);
        return false;
    }
    if (pid == 0) {
        close(report[0]);
        pid_t grandchild = fork();
        if (grandchild < 0) {
            reportAndExit(report[1], errno);
        }
        if (grandchild > 0) {
            _exit(0); // the program is now init's child
        }
        // The copies on 0, 1 and 2 are not close-on-exec.
        dup2(devNull, STDIN_FILENO);
        dup2(devNull, STDOUT_FILENO);
        dup2(devNull, STDERR_FILENO);
        execve(path.c_str(), argv.data(), envp.data());
        reportAndExit(report[1], errno);
    }
    close(devNull);
    close(report[1]);
    // EOF once the intermediate child has ended and the program has
    // executed (or its errno when either failed).
    execError = readReport(report[0]);
    close(report[0]);
    waitForPid(pid);
    return execError == 0;
}

bool RunChild(ChildRun& run) {
    run.output.clear();
    run.execError = 0;
    run.timedOut = false;
    run.tooMuchOutput = false;
    run.status = -1;
    if (run.args.empty()) {
        return false;
    }
    const bool capture = run.outputMode != ChildRun::Output::kInherit;
    const bool withError = run.outputMode == ChildRun::Output::kStdoutAndError;
    // Everything the children use is made before fork: they only make
    // async-signal-safe calls until exec.
    std::vector<char*> argv = pointers(run.args);
    std::vector<char*> envp;
    if (run.env) {
        envp = pointers(*run.env);
    }
    const char* workDir = run.workDir.empty() ? nullptr : run.workDir.c_str();
    const struct rlimit fsize = {run.maxFileSize, run.maxFileSize};
    const rlim_t maxFileSize = run.maxFileSize;
    struct sigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);

    int out[2] = {-1, -1};
    int report[2] = {-1, -1};
    int nullFd = -1;
    if ((capture && pipe2(out, O_CLOEXEC) != 0) || pipe2(report, O_CLOEXEC) != 0 ||
        (withError && (nullFd = open("/dev/null", O_RDWR | O_CLOEXEC)) < 0)) {
        run.execError = errno;
        for (int* fd : {&out[0], &out[1], &report[0], &report[1], &nullFd}) {
            closeIfOpen(*fd);
        }
        return false;
    }
    pid_t helper = fork();
    if (helper == 0) {
        if (capture) {
            close(out[0]);
        }
        close(report[0]);
        sigaction(SIGCHLD, &dfl, nullptr);
        int execReport[2];
        if (pipe2(execReport, O_CLOEXEC) != 0) {
            StartReport r = {-1, errno};
            ssize_t ignored = write(report[1], &r, sizeof(r));
            (void)ignored;
            _exit(1);
        }
        pid_t program = fork();
        if (program == 0) {
            close(execReport[0]);
            if (workDir && chdir(workDir) != 0) {
                reportAndExit(execReport[1], errno);
            }
            if (maxFileSize) {
                setrlimit(RLIMIT_FSIZE, &fsize);
                sigaction(SIGXFSZ, &dfl, nullptr);
            }
            // The copies on 0, 1 and 2 are not close-on-exec.
            if (withError) {
                dup2(nullFd, STDIN_FILENO);
                dup2(out[1], STDERR_FILENO);
            }
            if (capture) {
                dup2(out[1], STDOUT_FILENO);
            }
            if (run.env) {
                execve(run.path.c_str(), argv.data(), envp.data());
            } else {
                execv(run.path.c_str(), argv.data());
            }
            reportAndExit(execReport[1], errno);
        }
        if (capture) {
            close(out[1]); // the output ends when the program's copies do
        }
        close(execReport[1]);
        StartReport r = {program, program < 0 ? errno : 0};
        if (program > 0) {
            r.err = readReport(execReport[0]);
        }
        ssize_t ignored = write(report[1], &r, sizeof(r));
        int status = -1;
        if (program > 0) {
            while (waitpid(program, &status, 0) < 0 && errno == EINTR) {
            }
        }
        ignored = write(report[1], &status, sizeof(status));
        (void)ignored;
        _exit(0);
    }
    const int forkError = errno;
    closeIfOpen(out[1]);
    closeIfOpen(report[1]);
    closeIfOpen(nullFd);
    StartReport started = {-1, forkError};
    if (helper < 0 || !readWhole(report[0], &started, sizeof(started)) || started.pid <= 0 ||
        started.err != 0) {
        run.execError = started.err ? started.err : ECHILD;
        closeIfOpen(out[0]);
        closeIfOpen(report[0]);
        if (helper > 0) {
            waitForPid(helper); // ends right after its report
        }
        return false;
    }
    const pid_t pid = started.pid;
    const int64_t deadline = run.timeoutMs > 0 ? GetTimeMS() + run.timeoutMs : 0;
    bool killed = false;
    if (capture) {
        char buf[4096];
        for (;;) {
            if (!waitReadable(out[0], deadline)) {
                run.timedOut = true;
                break;
            }
            ssize_t n = read(out[0], buf, sizeof(buf));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break; // every copy closed: the program is ending
            }
            size_t room = run.maxOutput - std::min(run.maxOutput, run.output.size());
            if ((size_t)n > room && run.stopAtMaxOutput) {
                run.tooMuchOutput = true;
                break;
            }
            run.output.append(buf, std::min<size_t>((size_t)n, room));
        }
        closeIfOpen(out[0]);
    }
    if (!run.timedOut && !run.tooMuchOutput && !waitReadable(report[0], deadline)) {
        run.timedOut = true;
    }
    if (run.timedOut || run.tooMuchOutput) {
        // Still the helper's unreaped child, so the pid is still the program's.
        kill(pid, SIGKILL);
        killed = true;
    }
    int status = -1;
    const bool reported = readWhole(report[0], &status, sizeof(status));
    closeIfOpen(report[0]);
    waitForPid(helper);
    if (!killed && reported && WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    }
    return true;
}

int RunChildForStatus(const std::string& path, const std::vector<std::string>& args,
                      int& execError) {
    ChildRun run;
    run.path = path;
    run.args = args;
    const bool started = RunChild(run);
    execError = run.execError;
    if (!started) {
        LogErr(VB_GENERAL, "Could not run %s: %s\n", path.c_str(), strerror(run.execError));
        return -1;
    }
    return run.status;
}
