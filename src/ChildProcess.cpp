#include "ChildProcess.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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
