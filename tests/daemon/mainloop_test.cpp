// The main loop's pass rules on real descriptors (eventfds, pipes), with the
// rest of the daemon replaced by a recorder of what the pass asked for.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mainloop.h"
#include "settings.h"

namespace {

class Recorder : public MainLoopServices {
public:
    int loopMode = PLAYER_MODE;
    bool threadRunning = false;
    bool overlays = false, test = false, bridge = false, media = false;
    // Player status per pass; the last value repeats.
    std::vector<int> statuses{0};
    int statusAfterCheck = -1; // status once checkSchedule ran, -1: unchanged
    bool forceStopped = false;
    int scheduleEntry = -1;

    int starts = 0, forces = 0, pings = 0, drains = 0, timers = 0, gpio = 0, waits = 0;
    int processes = 0, cleanups = 0, scheduleProcs = 0, mediaProcesses = 0;
    std::vector<std::pair<int, int>> checks;
    std::vector<std::string> stats;

    // Picks the status for the current pass, which afterWait() must have counted up to at least 1.
    // With statuses {1, 0}, pass 1 reads index 0, pass 2 reads index 1, and pass 3 still reads
    // index 1.
    int status() const {
        // Once the schedule was checked, the rest of that pass sees the replacement status, as if
        // the scheduler had started something.
        if (checked && statusAfterCheck >= 0) {
            return statusAfterCheck;
        }
        return statuses[std::min(pass, statuses.size()) - 1];
    }

    int mode() override { return loopMode; }
    bool outputThreadRunning() override { return threadRunning; }
    void startOutputThread() override { ++starts; }
    void forceOutputNow() override { ++forces; }
    bool overlaysActive() override { return overlays; }
    bool testing() override { return test; }
    bool bridgeDataLive() override { return bridge; }
    // Statuses 1 to 3 count as playing. Status 4 and the paused status 5 do not, so
    // playerProcess() is not expected for them.
    bool playerIsPlaying() override {
        int s = status();
        return s >= 1 && s <= 3;
    }
    void playerProcess() override { ++processes; }
    int playerStatus() override { return status(); }
    void playerCleanup() override { ++cleanups; }
    bool playerForceStopped() override { return forceStopped; }
    int playerScheduleEntry() override { return scheduleEntry; }
    void playerProcessMedia() override { ++mediaProcesses; }
    bool mediaPlaying() override { return media; }
    // Records the arguments and switches status() over for the remainder of the pass.
    void checkSchedule(int ignoreRepeat, int skipEntry) override {
        checks.push_back({ignoreRepeat, skipEntry});
        checked = true;
    }
    void scheduleProc() override { ++scheduleProcs; }
    void periodicPing() override { ++pings; }
    void publishStats(const std::string& reason) override { stats.push_back(reason); }
    void drainEventQueue() override { ++drains; }
    void fireTimers() override { ++timers; }
    void checkGPIOInputs() override { ++gpio; }
    // Marks the start of a pass for the recorder: it moves on to the next status and forgets the
    // previous schedule check. Anything that reads the status has to come after this call.
    void afterWait() override {
        ++waits;
        ++pass;
        checked = false;
    }

private:
    size_t pass = 0;
    bool checked = false;
};

// An eventfd that a handler drains, so each signal makes exactly one busy pass.
class Event {
public:
    // Non-blocking, so draining an event that was not signalled returns at once instead of hanging
    // the test.
    Event() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Event() { close(fd); }
    void signal() {
        uint64_t one = 1;
        // An eventfd accepts eight-byte writes and adds the value to its counter, which makes it
        // readable.
        ASSERT_EQ(write(fd, &one, sizeof(one)), (ssize_t)sizeof(one));
    }
    // One read returns the counter and sets it to zero, so however often it was signalled, the
    // descriptor is quiet in the next pass.
    void drain() {
        uint64_t v;
        (void)!read(fd, &v, sizeof(v));
    }
    int fd;
};

// Time-outs of 0 ms, so idle passes cost no real time.
struct Loop {
    // The order matters: members are initialised from top to bottom, and the runner is built from
    // the two above it.
    Recorder services;
    std::atomic<int> run{1};
    MainLoopRunner runner{services, run, 0, 0};
};

} // namespace

// 'I' an idle pass, 'B' a pass with one event; pings after each pass.
struct PacingCase {
    std::string passes;
    // Running totals, not per-pass counts: {0, 1, 1} means the second pass pinged and the third
    // did not.
    std::vector<int> pings;
    const char* what;
};

TEST(MainLoopPacing, IdleAndBusyPasses) {
    std::string idle20(20, 'I'), busy21(21, 'B');
    std::vector<int> idlePings(20, 0), busyPings(21, 0);
    idlePings.back() = 1;
    busyPings.back() = 1;
    // The expectations fit one signed count that idle passes raise and busy ones lower. Twenty
    // idle passes or 21 busy ones reach a step, and a busy pass on a positive count steps at once.
    // In the last case 20 busy passes give -20, the idle one -19 and the final busy one -20, which
    // is one short of a step.
    const PacingCase cases[] = {
        {idle20, idlePings, "20 idle passes make one step"},
        {busy21, busyPings, "21 busy passes make one step"},
        {"IB", {0, 1}, "events after an idle pass step at once"},
        {"IBB", {0, 1, 1}, "the step resets the count"},
        {"BI", {0, 0}, "an idle pass after a busy one only evens the count"},
        {std::string(20, 'B') + "IB", std::vector<int>(22, 0), "idle passes first undo busy ones"},
    };
    for (const auto& c : cases) {
        Loop loop;
        Event ev;
        MainLoopCallbacks map;
        // Returning false keeps output out of this test; draining makes the next pass idle unless
        // the event is signalled again.
        map[ev.fd] = [&](int) {
            ev.drain();
            return false;
        };
        ASSERT_TRUE(loop.runner.Register(std::move(map)));
        for (size_t i = 0; i < c.passes.size(); ++i) {
            if (c.passes[i] == 'B') {
                // Signalled before the pass, because a time-out of 0 ms only finds what is already
                // waiting.
                ev.signal();
            }
            loop.runner.RunPass();
            // Fatal, since the totals run on and one wrong pass would make the later ones fail as
            // well.
            ASSERT_EQ(loop.services.pings, c.pings[i]) << c.what << ", pass " << i + 1;
        }
        // The event queue is drained in idle passes only.
        int idle = (int)std::count(c.passes.begin(), c.passes.end(), 'I');
        EXPECT_EQ(loop.services.drains, idle) << c.what;
        EXPECT_EQ(loop.services.timers, (int)c.passes.size()) << c.what;
        EXPECT_EQ(loop.services.gpio, (int)c.passes.size()) << c.what;
    }
}

TEST(MainLoopPacing, FirstStatisticsWithThe201stStep) {
    Loop loop;
    // With no descriptors registered, each pass is idle, so 20 passes make exactly one step.
    ASSERT_TRUE(loop.runner.Register({}));
    for (int step = 1; step <= 200; ++step) {
        for (int i = 0; i < 20; ++i) {
            loop.runner.RunPass();
        }
    }
    EXPECT_EQ(loop.services.pings, 200);
    // After 4000 passes and 200 steps nothing has been published yet. The next 20 passes make step
    // 201, which publishes once.
    EXPECT_TRUE(loop.services.stats.empty());
    for (int i = 0; i < 20; ++i) {
        loop.runner.RunPass();
    }
    ASSERT_EQ(loop.services.stats, std::vector<std::string>{"Startup"});
    // Publishing loads the countdown for the following report and changes its reason, so "Startup"
    // is used for the first one only.
    EXPECT_EQ(loop.runner.statsCountdown(), 60480);
    EXPECT_EQ(loop.runner.statsReason(), "normal");
}

struct PushCase {
    bool handlerResult;
    // The conditions set up before the single pass; starts and forces are what that pass must then
    // ask for.
    bool running, overlays, test, alwaysTransmit, bridge;
    int starts, forces;
    const char* what;
};

TEST(MainLoopOutput, StartAndPushRules) {
    // Starting and forcing are separate decisions. A handler returning true causes a force whether
    // or not the thread runs, while the other conditions can only start a thread that is not
    // running. The last row sets all of those with a running thread and expects neither.
    const PushCase cases[] = {
        {true, false, false, false, false, false, 1, 1, "push starts the thread and forces output"},
        {true, true, false, false, false, false, 0, 1, "a running thread is only forced"},
        {false, false, false, false, false, false, 0, 0, "nothing needs output"},
        {false, false, true, false, false, false, 1, 0, "active overlays"},
        {false, false, false, true, false, false, 1, 0, "a channel test"},
        {false, false, false, false, true, false, 1, 0, "alwaysTransmit"},
        {false, false, false, false, false, true, 1, 0, "live bridge data"},
        {false, true, true, true, true, true, 0, 0, "never a second thread"},
    };
    for (const auto& c : cases) {
        Loop loop;
        loop.services.threadRunning = c.running;
        loop.services.overlays = c.overlays;
        loop.services.test = c.test;
        loop.services.bridge = c.bridge;
        Event ev;
        MainLoopCallbacks map;
        int calls = 0;
        map[ev.fd] = [&](int fd) {
            // One handler may serve several descriptors, so it must be told which one is ready.
            EXPECT_EQ(fd, ev.fd);
            ++calls;
            ev.drain();
            return c.handlerResult;
        };
        ASSERT_TRUE(loop.runner.Register(std::move(map)));
        // This condition is a setting of the runner itself, unlike the others, which it asks the
        // services for.
        loop.runner.setAlwaysTransmit(c.alwaysTransmit);
        ev.signal();
        loop.runner.RunPass();
        EXPECT_EQ(calls, 1) << c.what;
        EXPECT_EQ(loop.services.starts, c.starts) << c.what;
        EXPECT_EQ(loop.services.forces, c.forces) << c.what;
    }
}

// Results of all ready handlers are or-ed; only registered descriptors are
// watched, and one that epoll refuses is skipped.
TEST(MainLoopDescriptors, RegistrationAndDispatch) {
    Loop loop;
    Event a, b;
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    int file = open("/dev/null", O_RDONLY); // epoll refuses regular files and devices
    ASSERT_GE(file, 0);
    // Only the number of entries is checked, since the order in which epoll reports ready
    // descriptors is not something to depend on.
    std::vector<int> order;
    MainLoopCallbacks map;
    map[a.fd] = [&](int) {
        a.drain();
        order.push_back(a.fd);
        return false;
    };
    map[b.fd] = [&](int) {
        b.drain();
        order.push_back(b.fd);
        return true;
    };
    map[pipeFds[0]] = [&](int fd) {
        char c;
        (void)!read(fd, &c, 1);
        order.push_back(fd);
        return false;
    };
    // Registration must still succeed as a whole with this entry in the map, and its handler must
    // not run.
    map[file] = [&](int) {
        ADD_FAILURE() << "an unregistered descriptor was dispatched";
        return false;
    };
    ASSERT_TRUE(loop.runner.Register(std::move(map)));

    a.signal();
    b.signal();
    ASSERT_EQ(write(pipeFds[1], "x", 1), 1);
    loop.runner.RunPass();
    // All three handlers ran although only b returned true, so one result neither stops the others
    // nor gets overwritten by a later false. The three results lead to a single force.
    EXPECT_EQ(order.size(), 3u);
    EXPECT_EQ(loop.services.forces, 1) << "one handler asked for a push";

    // Each handler emptied its descriptor, so a second pass finds nothing ready and the loop keeps
    // running.
    order.clear();
    loop.runner.RunPass();
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(loop.run.load(), 1);
    close(pipeFds[0]);
    close(pipeFds[1]);
    close(file);
}

TEST(MainLoopDescriptors, FailingWaitEndsTheLoop) {
    Loop loop;
    ASSERT_TRUE(loop.runner.Register({}));
    int fd = loop.runner.epollDescriptor();
    // Put a descriptor that is not an epoll instance in its place.
    int other = open("/dev/null", O_RDONLY);
    // dup2() closes the epoll instance and puts /dev/null under the same number. The runner's next
    // wait then fails with an error instead of timing out.
    ASSERT_EQ(dup2(other, fd), fd);
    close(other);
    loop.runner.RunPass();
    EXPECT_EQ(loop.run.load(), 0);
    EXPECT_EQ(loop.services.timers, 0) << "the rest of the pass is skipped";
    // The notice after the wait is given even when the wait failed; timers and the rest are not
    // reached.
    EXPECT_EQ(loop.services.waits, 1);
}

struct PlayerCase {
    int mode;
    // One status per pass, so the length also decides how many passes are run.
    std::vector<int> statuses;
    bool forceStopped;
    int statusAfterCheck;
    int cleanups;
    std::vector<std::pair<int, int>> checks;
    int finalTimeout; // 1 playing, 2 idle
    const char* what;
};

TEST(MainLoopPlayer, PlaylistEndsAndSchedulerRuns) {
    using P = std::pair<int, int>;
    // Clean-up and a schedule check happen when a status of 1, 2 or 5 is followed by 0. In {1, 4,
    // 0} the 4 comes between, so neither happens and the playing time-out stays in force. When the
    // scheduler starts the next playlist, the status is 1 again within the same pass, so the final
    // time-out is the playing one.
    const PlayerCase cases[] = {
        {PLAYER_MODE, {1, 1, 0}, false, -1, 1, {P{0, -1}}, 2, "ended by itself"},
        {PLAYER_MODE, {1, 4, 0}, false, -1, 0, {}, 1, "stopped now: no clean-up"},
        {PLAYER_MODE, {1, 0}, true, -1, 1, {P{0, 7}}, 2, "forced stop skips its entry"},
        {PLAYER_MODE, {5, 0}, false, -1, 1, {P{0, -1}}, 2, "paused, then ended"},
        {PLAYER_MODE, {2, 0}, false, -1, 1, {P{0, -1}}, 2, "stopping gracefully, then ended"},
        {PLAYER_MODE, {1, 0}, false, 1, 1, {P{0, -1}}, 1, "the scheduler starts the next"},
        {PLAYER_MODE, {0, 0}, false, -1, 0, {}, 2, "idle throughout"},
    };
    for (const auto& c : cases) {
        Loop loop;
        // Distinct time-outs, to see which one is in force.
        MainLoopRunner runner(loop.services, loop.run, 2, 1);
        loop.services.loopMode = c.mode;
        loop.services.statuses = c.statuses;
        loop.services.forceStopped = c.forceStopped;
        // Set in all cases but expected in the check only after a forced stop; otherwise the
        // skipped entry must be -1.
        loop.services.scheduleEntry = 7;
        loop.services.statusAfterCheck = c.statusAfterCheck;
        ASSERT_TRUE(runner.Register({}));
        for (size_t i = 0; i < c.statuses.size(); ++i) {
            runner.RunPass();
            if (i == 0 && c.statuses[0] == 1) {
                EXPECT_EQ(runner.timeoutMs(), 1) << c.what << ": playing wakes every 10 ms";
            }
        }
        EXPECT_EQ(loop.services.cleanups, c.cleanups) << c.what;
        EXPECT_EQ(loop.services.checks, c.checks) << c.what;
        EXPECT_EQ(runner.timeoutMs(), c.finalTimeout) << c.what;
        EXPECT_EQ(loop.services.scheduleProcs, (int)c.statuses.size()) << c.what;
        // Counts the scripted statuses only. A playlist started by the schedule check is therefore
        // not processed until a later pass.
        int playing = (int)std::count_if(c.statuses.begin(), c.statuses.end(),
                                         [](int s) { return s >= 1 && s <= 3; });
        EXPECT_EQ(loop.services.processes, playing) << c.what;
    }
}

TEST(MainLoopPlayer, BridgeAndRemoteModes) {
    for (int mode : {BRIDGE_MODE, REMOTE_MODE}) {
        for (bool media : {false, true}) {
            Loop loop;
            loop.services.loopMode = mode;
            // The same change from playing to idle that causes a clean-up and a schedule check in
            // player mode.
            loop.services.statuses = {1, 0};
            loop.services.media = media;
            ASSERT_TRUE(loop.runner.Register({}));
            loop.runner.RunPass();
            loop.runner.RunPass();
            // The counters only go up, so a sum of zero proves that each of them is zero.
            EXPECT_EQ(loop.services.processes + loop.services.cleanups + loop.services.scheduleProcs,
                      0)
                << "mode " << mode;
            EXPECT_TRUE(loop.services.checks.empty());
            // Two passes give two calls, but only in remote mode with media playing; bridge mode
            // ignores the media state.
            int expected = (mode == REMOTE_MODE && media) ? 2 : 0;
            EXPECT_EQ(loop.services.mediaProcesses, expected) << "mode " << mode;
        }
    }
}
