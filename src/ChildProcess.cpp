#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"

namespace {

void setCloseOnExec(int fd, bool on) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) {
        fcntl(fd, F_SETFD, on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC));
    }
}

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

void waitForPid(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

pid_t SpawnChild(const std::string& path, const std::vector<std::string>& args,
                 const std::vector<std::string>* env, int stdoutFd, int& execError) {
    execError = 0;
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp;
    if (env) {
        envp = pointers(*env);
    }

    // A close-on-exec pipe tells the parent whether exec worked: it reads EOF
    // on success, the errno otherwise. The child cannot log safely itself.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        LogErr(VB_PLUGIN, "Failed to make pipe\n");
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        LogErr(VB_PLUGIN, "Failed to fork\n");
        close(report[0]);
        close(report[1]);
        return -1;
    }
    if (pid == 0) {
        close(report[0]);
        if (stdoutFd >= 0) {
            if (stdoutFd == STDOUT_FILENO) {
                setCloseOnExec(stdoutFd, false);
            } else {
                dup2(stdoutFd, STDOUT_FILENO); // the copy on 1 is not close-on-exec
                close(stdoutFd);
            }
        }
        if (env) {
            execve(path.c_str(), argv.data(), envp.data());
        } else {
            execv(path.c_str(), argv.data());
        }
        reportAndExit(report[1], errno);
    }
    close(report[1]);
    execError = readReport(report[0]);
    close(report[0]);
    return pid;
}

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

int RunChildForStatus(const std::string& path, const std::vector<std::string>& args,
                      int& execError) {
    execError = 0;
    std::vector<char*> argv = pointers(args);
    // What the intermediate child reports: the exec's errno (0 when the
    // program ran) and the program's wait status.
    struct Report {
        int execErrno;
        int status;
    };
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        LogErr(VB_GENERAL, "Failed to make pipe to run %s\n", path.c_str());
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        LogErr(VB_GENERAL, "Failed to fork to run %s\n", path.c_str());
        close(report[0]);
        close(report[1]);
        return -1;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        close(report[0]);
        struct sigaction dfl;
        memset(&dfl, 0, sizeof(dfl));
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(SIGCHLD, &dfl, nullptr);
        int execReport[2];
        if (pipe2(execReport, O_CLOEXEC) != 0) {
            reportAndExit(report[1], errno);
        }
        pid_t program = fork();
        if (program < 0) {
            reportAndExit(report[1], errno);
        }
        if (program == 0) {
            close(execReport[0]);
            execv(path.c_str(), argv.data());
            reportAndExit(execReport[1], errno);
        }
        close(execReport[1]);
        Report r = {readReport(execReport[0]), 0};
        while (waitpid(program, &r.status, 0) < 0 && errno == EINTR) {
        }
        ssize_t ignored = write(report[1], &r, sizeof(r));
        (void)ignored;
        _exit(0);
    }
    close(report[1]);
    Report r = {0, 0};
    size_t got = 0;
    while (got < sizeof(r)) {
        ssize_t n = read(report[0], (char*)&r + got, sizeof(r) - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += (size_t)n;
    }
    close(report[0]);
    waitForPid(pid);
    if (got == sizeof(int)) {
        // The intermediate child's own failure (pipe or fork).
        LogErr(VB_GENERAL, "Could not start %s: %s\n", path.c_str(), strerror(r.execErrno));
        return -1;
    }
    if (got != sizeof(r)) {
        LogErr(VB_GENERAL, "Lost track of %s\n", path.c_str());
        return -1;
    }
    if (r.execErrno != 0) {
        execError = r.execErrno;
        LogErr(VB_GENERAL, "Could not run %s: %s\n", path.c_str(), strerror(r.execErrno));
        return -1;
    }
    return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
}
