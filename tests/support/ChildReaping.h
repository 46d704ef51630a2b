#pragma once
/*
 * The daemon's child handling for a test scope: SIGCHLD with SA_NOCLDWAIT
 * (the kernel reaps every child at once, so a plain wait learns no status)
 * and a second child of the process that lives on meanwhile, as a user
 * script or a media child of the daemon does. A wait for the program a test
 * starts must neither block on that child nor lose the program's status.
 */

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

class ReapedChildrenScope {
public:
    ReapedChildrenScope() {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = SIG_DFL;
        sa.sa_flags = SA_NOCLDWAIT;
        sigemptyset(&sa.sa_mask);
        ok = sigaction(SIGCHLD, &sa, &saved) == 0;
        bystander = fork();
        if (bystander == 0) {
            execl("/bin/sleep", "sleep", "60", (char*)nullptr);
            _exit(1);
        }
        ok = ok && bystander > 0;
    }
    ~ReapedChildrenScope() {
        if (bystander > 0) {
            kill(bystander, SIGKILL); // reaped by the kernel
        }
        sigaction(SIGCHLD, &saved, nullptr);
    }
    ReapedChildrenScope(const ReapedChildrenScope&) = delete;
    ReapedChildrenScope& operator=(const ReapedChildrenScope&) = delete;

    // The other child still runs: whatever the test waited for did not
    // wait for it.
    bool bystanderRuns() const { return bystander > 0 && kill(bystander, 0) == 0; }

    bool ok = false;
    pid_t bystander = -1;

private:
    struct sigaction saved;
};
