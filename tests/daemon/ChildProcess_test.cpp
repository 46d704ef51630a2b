// A program's exit status as the daemon sees it: under SIGCHLD's
// SA_NOCLDWAIT (which the daemon sets) the kernel reaps children at once,
// so a plain wait learns nothing.

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <cstring>

#include "ChildProcess.h"
#include "SysRoot.h"
#include "common.h"

namespace {

class NoZombiesTest : public ::testing::Test {
protected:
    void SetUp() override {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = SIG_DFL;
        sa.sa_flags = SA_NOCLDWAIT;
        sigemptyset(&sa.sa_mask);
        ASSERT_EQ(sigaction(SIGCHLD, &sa, &saved), 0);
    }
    void TearDown() override { sigaction(SIGCHLD, &saved, nullptr); }
    struct sigaction saved;
};

TEST_F(NoZombiesTest, ExitStatusesReachTheCaller) {
    struct Case {
        const char* script;
        int status;
    };
    for (const Case& c : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"kill -9 $$", -1}}) {
        int execError = -1;
        EXPECT_EQ(RunChildForStatus("/bin/sh", {"sh", "-c", c.script}, execError), c.status)
            << c.script;
        EXPECT_EQ(execError, 0) << c.script;
    }
    int execError = 0;
    EXPECT_EQ(RunChildForStatus("/nonexistent/program", {"program"}, execError), -1);
    EXPECT_EQ(execError, ENOENT);
}

TEST_F(NoZombiesTest, ProgramsRunWithOutputStatusAndTimeOut) {
    ProgramRun run;
    run.keepOutput = true;
    EXPECT_FALSE(RunProgram({"sh", "-c", "echo out; echo err >&2; exit 3"}, run));
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.output, "out\nerr\n");
    EXPECT_TRUE(RunProgram({"true"}, run));
    EXPECT_EQ(run.status, 0);

    // Stopped at its time-out, whether it keeps its output open or not.
    for (const char* script : {"sleep 5", "exec >/dev/null 2>&1; sleep 5"}) {
        run.timeoutMs = 200;
        const int64_t start = GetTimeMS();
        EXPECT_FALSE(RunProgram({"sh", "-c", script}, run)) << script;
        EXPECT_EQ(run.status, -1) << script;
        EXPECT_LT(GetTimeMS() - start, 3000) << script;
    }
}

} // namespace
