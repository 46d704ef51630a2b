// Timers, fired with a stepped clock through fireTimersInternal(now).

#include "test_util.h"

#include "Timers.h"
#include "common.h"

namespace {

using Strings = std::vector<std::string>;

struct Fired {
    std::vector<std::string> names;
    std::function<void()> as(const std::string& n) {
        return [this, n] { names.push_back(n); };
    }
};

TEST(TimersTest, OneShotFiresOnceStrictlyAfterItsTime) {
    Timers t;
    Fired f;
    EXPECT_FALSE(t.hasTimers());
    t.addTimer("", 1000, f.as("a"));
    ASSERT_TRUE(t.hasTimers());
    EXPECT_EQ(t.nextFireTime(), 1000);

    t.fireTimersInternal(999);
    t.fireTimersInternal(1000); // due exactly now: a later check fires it
    EXPECT_TRUE(f.names.empty());
    t.fireTimersInternal(1001);
    EXPECT_EQ(f.names, (Strings{"a"}));
    EXPECT_FALSE(t.hasTimers());
    t.fireTimersInternal(5000);
    EXPECT_EQ(f.names.size(), 1u);
}

TEST(TimersTest, IdsMoveTimersAndEmptyIdsAdd) {
    Timers t;
    Fired f;
    t.addTimer("x", 1000, f.as("x1"));
    t.addTimer("x", 3000, f.as("x2")); // moved, with its new action
    t.addTimer("", 2000, f.as("anon1"));
    t.addTimer("", 2000, f.as("anon2"));
    EXPECT_EQ(t.nextFireTime(), 2000);
    t.fireTimersInternal(2500);
    std::sort(f.names.begin(), f.names.end());
    EXPECT_EQ(f.names, (Strings{"anon1", "anon2"}));
    t.fireTimersInternal(3001);
    EXPECT_EQ(f.names.back(), "x2");
    EXPECT_EQ(f.names.size(), 3u);

    // Stopping: unknown and empty ids change nothing; any timer can be stopped.
    t.addTimer("y", 4000, f.as("y"));
    t.addTimer("z", 5000, f.as("z"));
    t.stopPeriodicTimer("unknown");
    t.stopPeriodicTimer("");
    EXPECT_EQ(t.nextFireTime(), 4000);
    t.stopPeriodicTimer("y");
    EXPECT_EQ(t.nextFireTime(), 5000);
    t.stopPeriodicTimer("z");
    EXPECT_FALSE(t.hasTimers());
    t.fireTimersInternal(10000);
    EXPECT_EQ(f.names.size(), 3u);
}

TEST(TimersTest, PeriodicTimerReArmsFromTheLateFiring) {
    Timers t;
    Fired f;
    int64_t before = GetTimeMS();
    t.addPeriodicTimer("p", 1000, f.as("p"));
    int64_t after = GetTimeMS();
    ASSERT_TRUE(t.hasTimers());
    EXPECT_GE(t.nextFireTime(), before + 1000);
    EXPECT_LE(t.nextFireTime(), after + 1000);

    int64_t late = after + 1030; // fired 30 ms late
    t.fireTimersInternal(late);
    EXPECT_EQ(f.names.size(), 1u);
    EXPECT_EQ(t.nextFireTime(), late + 1000);
    t.fireTimersInternal(late + 1000);
    EXPECT_EQ(f.names.size(), 1u);
    // Hours late: one firing, missed periods are not caught up.
    t.fireTimersInternal(late + 3600 * 1000);
    EXPECT_EQ(f.names.size(), 2u);
    EXPECT_EQ(t.nextFireTime(), late + 3601 * 1000);

    t.stopPeriodicTimer("p");
    EXPECT_FALSE(t.hasTimers());
}

// Actions run without the registry's lock and from copies: a periodic
// action may stop or replace its own timer while it runs.
TEST(TimersTest, ActionsMayAddAndStopTimersThemselvesIncluded) {
    Timers t;
    std::vector<std::string> order;
    t.addPeriodicTimer("self", 10, [&] {
        order.push_back("self");
        t.stopPeriodicTimer("self"); // destroys the timer whose action runs
        t.addTimer("next", 0, [&] { order.push_back("next"); });
    });
    t.addPeriodicTimer("swap", 10, [&] {
        order.push_back("swap");
        // Replaces the running action; the captured state must stay valid.
        std::string big(1000, 'x');
        t.addPeriodicTimer("swap", 10, [&order, big] { order.push_back("swapped"); });
    });
    t.addTimer("once", 0, [&] {
        order.push_back("once");
        t.addTimer("once", 0, [&] { order.push_back("once-again"); }); // its own id, re-added
    });
    int64_t now = GetTimeMS() + 1000;
    t.fireTimersInternal(now);
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (Strings{"once", "self", "swap"}));

    order.clear();
    t.fireTimersInternal(now + 1000);
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (Strings{"next", "once-again", "swapped"}));
    t.stopPeriodicTimer("swap");
    EXPECT_FALSE(t.hasTimers());
}

TEST(TimersTest, FireTimersOnlyLooksWhenTheEarliestIsDue) {
    Timers t;
    Fired f;
    t.fireTimers(); // nothing registered
    t.addTimer("later", GetTimeMS() + 3600 * 1000, f.as("later"));
    t.addTimer("past", GetTimeMS() - 10, f.as("past"));
    t.fireTimers();
    EXPECT_EQ(f.names, (Strings{"past"}));
    EXPECT_TRUE(t.hasTimers());
    t.fireTimers();
    EXPECT_EQ(f.names.size(), 1u);
}

TEST(TimersTest, PresetTimersFireThePreset) {
    TempMediaDir media;
    media.writePresets(R"([{"name": "Later", "command": "Rec", "args": ["%X%"]}])");
    RunLog log;
    CommandManager::INSTANCE.addCommand(new RecordingCommand("Rec", log));
    static bool loaded = false; // the table only grows: once per process
    if (!loaded) {
        CommandManager::INSTANCE.LoadPresets();
        loaded = true;
    }

    Timers t;
    t.addTimer("p", 100, std::string()); // empty preset name: not added
    EXPECT_FALSE(t.hasTimers());
    t.addTimer("p", 100, "Later");
    t.addTimer("", 100, "NoSuchPreset"); // fires, finds nothing
    // The same id with a callback clears the preset name.
    Fired f;
    t.addTimer("q", 100, "Later");
    t.addTimer("q", 100, f.as("q"));
    t.fireTimersInternal(101);
    EXPECT_EQ(log.snapshot(), (Strings{"Rec(%X%)"}));
    EXPECT_EQ(f.names, (Strings{"q"}));
    EXPECT_FALSE(t.hasTimers());
    CommandManager::INSTANCE.Cleanup();
}

// Other threads add and stop timers while the main loop fires them.
TEST(TimersTest, AddAndStopFromOtherThreads) {
    Timers t;
    std::atomic<int> fired{0};
    std::vector<std::thread> adders;
    for (int i = 0; i < 4; ++i) {
        adders.emplace_back([&, i] {
            for (int n = 0; n < 500; ++n) {
                std::string id = "t" + std::to_string(i) + "-" + std::to_string(n % 7);
                t.addTimer(id, n, [&] { ++fired; });
                if (n % 3 == 0) {
                    t.stopPeriodicTimer(id);
                }
            }
        });
    }
    for (int n = 0; n < 2000; ++n) {
        t.fireTimersInternal(n);
    }
    for (auto& a : adders) {
        a.join();
    }
    t.fireTimersInternal(1000000);
    EXPECT_FALSE(t.hasTimers());
    EXPECT_GT(fired.load(), 0);
}

// Timers fire in the order of their times, whatever the order they were
// added or moved in; the cap refuses new ones until one goes.
TEST(TimersTest, OrderedByFireTimeAndCapped) {
    Timers t;
    Fired f;
    const int64_t times[] = {500, 100, 400, 300, 200};
    for (int64_t when : times) {
        EXPECT_TRUE(t.addTimer("t" + std::to_string(when), when, f.as(std::to_string(when))));
    }
    EXPECT_TRUE(t.addTimer("t500", 50, f.as("500 moved"))); // moved ahead of all
    EXPECT_EQ(t.nextFireTime(), 50);
    t.fireTimersInternal(350);
    EXPECT_EQ(f.names, (Strings{"500 moved", "100", "200", "300"}));
    EXPECT_EQ(t.nextFireTime(), 400);
    t.stopPeriodicTimer("t400");
    EXPECT_FALSE(t.hasTimers());

    for (size_t i = 0; i < Timers::kMaxTimers; ++i) {
        ASSERT_TRUE(t.addTimer("", 1000 + (int64_t)i, f.as("x")));
    }
    EXPECT_EQ(t.count(), Timers::kMaxTimers);
    EXPECT_FALSE(t.addTimer("", 10, f.as("refused")));
    EXPECT_FALSE(t.addTimer("named", 10, "P"));
    EXPECT_FALSE(t.addPeriodicTimer("periodic", 10, f.as("refused")));
    EXPECT_EQ(t.nextFireTime(), 1000);
    t.fireTimersInternal(1001); // one fired: room for one more
    EXPECT_TRUE(t.addTimer("", 10, f.as("room")));
    EXPECT_EQ(t.count(), Timers::kMaxTimers);
}

} // namespace
