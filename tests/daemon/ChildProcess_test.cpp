// A program's exit status as the daemon sees it: under SIGCHLD's
// SA_NOCLDWAIT (which the daemon sets) the kernel reaps children at once,
// so a plain wait learns nothing, and another child of the daemon may run on
// for as long as it likes.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "ChildReaping.h"
#include "SysRoot.h"
#include "common.h"

namespace {

class NoZombiesTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(children.ok); }
    void TearDown() override { EXPECT_TRUE(children.bystanderRuns()); }
    ReapedChildrenScope children;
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

// The bounds and streams a caller picks, each with the status it must see.
TEST_F(NoZombiesTest, RunChildBoundsAndStreams) {
    const std::vector<std::string> env = {"ONLY=this"};
    struct Case {
        const char* what;
        const char* script;
        ChildRun::Output mode;
        const std::vector<std::string>* env;
        size_t maxOutput;
        bool stopAtMax;
        int status;
        const char* output;
        bool timedOut, tooMuch;
    } cases[] = {
        {"standard output only", "echo out; echo err >&2; exit 4", ChildRun::Output::kStdout,
         nullptr, 100, false, 4, "out\n", false, false},
        {"that environment only", "echo \"$ONLY:${HOME:-none}\"", ChildRun::Output::kStdout,
         &env, 100, false, 0, "this:none\n", false, false},
        {"output past the bound is dropped", "printf 0123456789", ChildRun::Output::kStdout,
         nullptr, 4, false, 0, "0123", false, false},
        {"output past the bound stops it", "while :; do echo x; done", ChildRun::Output::kStdout,
         nullptr, 4, true, -1, nullptr, false, true},
        {"time-out while it keeps printing", "while :; do sleep 0.01; echo x; done",
         ChildRun::Output::kStdout, nullptr, 4, false, -1, "x\nx\n", true, false},
        {"time-out of a silent program", "sleep 5", ChildRun::Output::kInherit, nullptr, 100,
         false, -1, "", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChildRun run;
        run.path = "/bin/sh";
        run.args = {"sh", "-c", c.script};
        run.outputMode = c.mode;
        run.env = c.env;
        run.maxOutput = c.maxOutput;
        run.stopAtMaxOutput = c.stopAtMax;
        run.timeoutMs = 300;
        const int64_t start = GetTimeMS();
        ASSERT_TRUE(RunChild(run));
        EXPECT_LT(GetTimeMS() - start, 3000);
        EXPECT_EQ(run.status, c.status);
        if (c.output) {
            EXPECT_EQ(run.output, c.output);
        }
        EXPECT_EQ(run.timedOut, c.timedOut);
        EXPECT_EQ(run.tooMuchOutput, c.tooMuch);
    }

    // A working directory that cannot be entered is a program not started.
    ChildRun run;
    run.path = "/bin/true";
    run.args = {"true"};
    run.workDir = "/nonexistent/dir";
    EXPECT_FALSE(RunChild(run));
    EXPECT_EQ(run.execError, ENOENT);
    EXPECT_EQ(run.status, -1);
}

// A run started on another thread while this one runs must not hold this
// run's pipes open: its output ends, and the run returns, when its own
// program ends, while the other runs on.
TEST_F(NoZombiesTest, ConcurrentRunsDoNotHoldEachOthersPipes) {
    char tmpl[] = "/tmp/rix-childrun-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    auto waitFor = [](const std::string& path) {
        for (int i = 0; i < 500 && !FileExists(path); ++i) {
            usleep(10000);
        }
        return FileExists(path);
    };
    // Each program marks that it runs, then waits for its release file.
    auto program = [&](const std::string& name, const std::string& after) {
        return std::vector<std::string>{
            "sh", "-c",
            "touch \"$0.runs\"; while [ ! -e \"$0\" ]; do sleep 0.02; done; " + after,
            dir + "/" + name};
    };
    std::atomic<bool> firstEnded{false}, secondEnded{false};
    ChildRun first;
    first.path = "/bin/sh";
    first.args = program("first", "echo hi; exit 5");
    first.outputMode = ChildRun::Output::kStdout;
    first.timeoutMs = 20000;
    std::thread firstThread([&] {
        RunChild(first);
        firstEnded = true;
    });
    ASSERT_TRUE(waitFor(dir + "/first.runs"));
    ChildRun second;
    second.path = "/bin/sh";
    second.args = program("second", "exit 0");
    second.timeoutMs = 20000;
    std::thread secondThread([&] {
        RunChild(second);
        secondEnded = true;
    });
    ASSERT_TRUE(waitFor(dir + "/second.runs"));

    PutFileContents(dir + "/first", "");
    for (int i = 0; i < 300 && !firstEnded; ++i) {
        usleep(10000);
    }
    EXPECT_TRUE(firstEnded) << "held by the other run";
    EXPECT_FALSE(secondEnded);
    PutFileContents(dir + "/second", "");
    firstThread.join();
    secondThread.join();
    EXPECT_FALSE(first.timedOut);
    EXPECT_EQ(first.status, 5);
    EXPECT_EQ(first.output, "hi\n");
    EXPECT_EQ(second.status, 0);
    for (const char* f : {"first", "first.runs", "second", "second.runs"}) {
        unlink((dir + "/" + f).c_str());
    }
    rmdir(tmpl);
}

} // namespace
