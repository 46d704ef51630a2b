#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Player.h"
#include "ScheduleTestUtil.h"
#include "Scheduler.h"
#include "WarningHolder.h"
#include "command.h"
#include "log.h"

using schedtest::Local;
using schedtest::LocalText;

// Read access to the scheduler's collections (a friend of Scheduler).
class SchedulerInspector {
public:
    explicit SchedulerInspector(Scheduler& s) : s_(s) {}
    std::vector<const ScheduledItem*> Items() const {
        std::vector<const ScheduledItem*> out;
        for (auto& slot : s_.items) {
            for (auto& item : slot.second) {
                out.push_back(item.get());
            }
        }
        return out;
    }
    size_t Entries() const { return s_.entries.size(); }

private:
    Scheduler& s_;
};

namespace {

std::string StartCall(const std::string& name, int position, int repeat, int entry, time_t start,
                      time_t end, int stop) {
    char buf[256];
    snprintf(buf, sizeof(buf), "StartScheduledPlaylist(%s,%d,%d,%d,%d,%lld,%lld,%d)",
             name.c_str(), position, repeat, entry, entry, (long long)start, (long long)end, stop);
    return buf;
}

// One schedule element; `extra` is spliced into the object.
std::string Entry(const std::string& playlist, const char* start, const char* end, int day = 7,
                  const std::string& extra = "") {
    return std::string(R"({"enabled":1,"playlist":")") + playlist + R"(","day":)" +
           std::to_string(day) + R"(,"startTime":")" + start + R"(","endTime":")" + end + "\"" +
           (extra.empty() ? "" : "," + extra) + "}";
}

std::string CommandEntry(const std::string& command, const char* at, const std::string& extra = "",
                         int day = 7) {
    return std::string(R"({"enabled":1,"playlist":"","command":")") + command + R"(","day":)" +
           std::to_string(day) + R"(,"startTime":")" + at + R"(","endTime":")" + at + "\"" +
           (extra.empty() ? "" : "," + extra) + "}";
}

class SchedulerTest : public schedtest::ClockFixture {
protected:
    void SetUp() override {
        ClockFixture::SetUp();
        Player::INSTANCE.Reset();
        CommandManager::INSTANCE.Reset();
        SetNow(Local(2024, 5, 15, 10, 0, 0)); // a Wednesday
    }
    void TearDown() override {
        sched_.reset();
        Player::INSTANCE.Reset();
        ClockFixture::TearDown();
    }

    void Make(const std::vector<std::string>& elements) {
        std::string json = "[";
        for (size_t i = 0; i < elements.size(); ++i) {
            json += (i ? "," : "") + elements[i];
        }
        WriteSchedule(json + "]");
        sched_ = std::make_unique<Scheduler>();
        prevStatus_ = Player::INSTANCE.GetStatus();
    }

    // The player and scheduler part of one main-loop pass at the current second.
    void Step() {
        Player& p = Player::INSTANCE;
        const int status = p.GetStatus();
        if (status == RIX_STATUS_IDLE && prevStatus_ != RIX_STATUS_IDLE &&
            prevStatus_ != RIX_STATUS_STOPPING_NOW) {
            sched_->CheckIfShouldBePlayingNow(0, p.forceStopped ? p.GetScheduleEntry() : -1);
        }
        prevStatus_ = p.GetStatus();
        sched_->ScheduleProc();
    }
    // Steps the clock one second at a time up to and including `t`.
    void RunTo(time_t t) {
        while (Now() < t) {
            SetNow(Now() + 1);
            Step();
        }
    }
    std::vector<std::string> Starts() const {
        std::vector<std::string> out;
        for (auto& c : Player::INSTANCE.calls) {
            if (c.rfind("StartScheduledPlaylist(", 0) == 0) {
                out.push_back(c);
            }
        }
        return out;
    }
    std::vector<std::string> CallsSince(size_t n) const {
        auto& c = Player::INSTANCE.calls;
        return std::vector<std::string>(c.begin() + std::min(n, c.size()), c.end());
    }
    std::vector<std::string> ItemTexts() {
        std::vector<std::string> out;
        for (auto* item : SchedulerInspector(*sched_).Items()) {
            out.push_back(LocalText(item->startTime) + " - " + LocalText(item->endTime) + " #" +
                          std::to_string(item->entryIndex) + (item->ran ? " ran" : ""));
        }
        return out;
    }

    std::unique_ptr<Scheduler> sched_;
    int prevStatus_ = RIX_STATUS_IDLE;
};

TEST_F(SchedulerTest, ScheduleDistanceCountsDays) {
    AddPlaylist("show");
    struct Case {
        const char* distance;
        size_t items;
    } cases[] = {{"", 4}, {"0", 4}, {"6", 4}, {"13", 11}, {"14", 18}, {"-1", 0}};
    for (const auto& c : cases) {
        SetSetting("ScheduleDistance", c.distance);
        Make({Entry("show", "20:00:00", "21:00:00")});
        EXPECT_EQ(SchedulerInspector(*sched_).Items().size(), c.items) << c.distance;
    }
}

TEST_F(SchedulerTest, DayCodesSelectDays) {
    AddPlaylist("show");
    struct Case {
        const char* tz;
        int y, m, d, hour;
        int code;
        bool runs;
    } cases[] = {
        {"UTC", 2024, 5, 18, 10, 8, false}, {"UTC", 2024, 5, 13, 10, 8, true},
        {"UTC", 2024, 5, 12, 10, 9, true},  {"UTC", 2024, 5, 17, 10, 9, false},
        {"UTC", 2024, 5, 15, 10, 10, true}, {"UTC", 2024, 5, 16, 10, 10, false},
        {"UTC", 2024, 5, 15, 10, 11, false}, {"UTC", 2024, 5, 14, 10, 11, true},
        {"UTC", 2024, 5, 17, 10, 12, false}, {"UTC", 2024, 5, 12, 10, 12, true},
        {"UTC", 2024, 5, 17, 10, 13, true}, {"UTC", 2024, 5, 16, 10, 13, false},
        {"UTC", 2024, 5, 17, 10, 5, true},  {"UTC", 2024, 5, 18, 10, 5, false},
        {"UTC", 2024, 5, 17, 10, 0x10000 | 0x200, true},
        {"UTC", 2024, 5, 18, 10, 0x10000 | 0x200, false},
        {"UTC", 2024, 5, 17, 10, 0x10000 + 5, false},
        // 2024-05-15 is day 3957 counted from 2013-07-15: odd.
        {"UTC", 2024, 5, 15, 10, 14, true}, {"UTC", 2024, 5, 15, 10, 15, false},
        {"UTC", 2024, 5, 16, 10, 14, false}, {"UTC", 2024, 5, 16, 10, 15, true},
        // Just after midnight in summer time the count is still by calendar day.
        {"America/New_York", 2024, 7, 16, 0, 14, true},
        {"America/New_York", 2024, 7, 16, 0, 15, false},
    };
    for (const auto& c : cases) {
        schedtest::SetTZ(c.tz);
        SetNow(Local(c.y, c.m, c.d, c.hour, 30, 0));
        Make({Entry("show", "12:00:00", "13:00:00", c.code)});
        const time_t noon = Local(c.y, c.m, c.d, 12, 0, 0);
        bool found = false;
        for (auto* item : SchedulerInspector(*sched_).Items()) {
            found = found || item->startTime == noon;
        }
        EXPECT_EQ(found, c.runs) << c.tz << " " << LocalText(noon) << " code " << c.code;
    }
}

TEST_F(SchedulerTest, OddDaysOnAnEvenDay) {
    AddPlaylist("show");
    SetNow(Local(2024, 5, 16, 0, 30, 0)); // Thursday, an even day
    Make({Entry("show", "22:00:00", "01:00:00", 14)});
    std::vector<std::string> items = ItemTexts();
    ASSERT_EQ(items.size(), 17u);
    // Yesterday's window is still open; then every second day from tomorrow
    // to day 35 counted from this week's Sunday (May 12).
    EXPECT_EQ(items.front(), "2024-05-15 22:00:00 - 2024-05-16 01:00:00 #0");
    EXPECT_EQ(items[1], "2024-05-17 22:00:00 - 2024-05-18 01:00:00 #0");
    EXPECT_EQ(items[2], "2024-05-19 22:00:00 - 2024-05-20 01:00:00 #0");
    EXPECT_EQ(items.back(), "2024-06-16 22:00:00 - 2024-06-17 01:00:00 #0");
}

TEST_F(SchedulerTest, WindowAcrossMidnight) {
    AddPlaylist("late");
    SetNow(Local(2024, 5, 19, 0, 30, 0)); // Sunday
    Make({Entry("late", "23:00:00", "01:00:00", 6), Entry("late", "23:00:00", "01:00:00", 8)});
    // Saturday's window is still open; the weekday entry's Friday one is over.
    std::vector<std::string> items = ItemTexts();
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items[0], "2024-05-18 23:00:00 - 2024-05-19 01:00:00 #0");
    EXPECT_EQ(items[1], "2024-05-20 23:00:00 - 2024-05-21 01:00:00 #1");

    sched_->CheckIfShouldBePlayingNow(0, -1);
    EXPECT_EQ(Starts(), std::vector<std::string>({StartCall(
                            "late", 0, 0, 0, Local(2024, 5, 18, 23), Local(2024, 5, 19, 1), 0)}));
}

TEST_F(SchedulerTest, EqualStartsAndCommandItems) {
    AddPlaylist("a");
    AddPlaylist("b");
    Make({Entry("b", "20:00:00", "21:00:00", 3), Entry("a", "20:00:00", "20:30:00", 3),
          CommandEntry("Volume Set", "20:00:00", R"("args":["40"])", 3)});
    EXPECT_EQ(ItemTexts(), std::vector<std::string>({
                               "2024-05-15 20:00:00 - 2024-05-15 21:00:00 #0",
                               "2024-05-15 20:00:00 - 2024-05-15 20:30:00 #1",
                               "2024-05-15 20:00:00 - 2024-05-15 20:00:00 #2",
                           }));
    auto items = SchedulerInspector(*sched_).Items();
    EXPECT_EQ(items[0]->command, "Start Playlist");
    EXPECT_EQ(items[0]->args[0].asString(), "b");
    EXPECT_EQ(items[0]->args[1].asString(), "false");
    EXPECT_EQ(items[0]->args[2].asString(), "false");
    EXPECT_EQ(items[2]->command, "Volume Set");
    EXPECT_EQ(items[2]->args[0].asString(), "40");
}

TEST_F(SchedulerTest, MissingPlaylistFiles) {
    const std::string warning = "Scheduled Playlist 'gone' does not exist";
    WarningHolder::RemoveWarning(warning);
    Make({R"({"enabled":0,"playlist":"gone","day":7,"startTime":"20:00:00","endTime":"21:00:00"})"});
    auto has = [&] {
        auto w = WarningHolder::GetWarnings();
        return std::find(w.begin(), w.end(), warning) != w.end();
    };
    // Disabled: kept without items and no warning.
    EXPECT_EQ(SchedulerInspector(*sched_).Entries(), 1u);
    EXPECT_TRUE(SchedulerInspector(*sched_).Items().empty());
    EXPECT_FALSE(has());

    Make({Entry("gone", "20:00:00", "21:00:00")});
    EXPECT_EQ(SchedulerInspector(*sched_).Entries(), 0u);
    EXPECT_TRUE(has());

    AddPlaylist("gone");
    sched_->ReloadScheduleFile();
    RunTo(Now() + 1);
    EXPECT_EQ(SchedulerInspector(*sched_).Entries(), 1u);
    EXPECT_FALSE(has());
}

TEST_F(SchedulerTest, StartsAtItsSecondWithCountdownPresets) {
    AddPlaylist("a");
    AddPlaylist("b");
    SetNow(Local(2024, 5, 15, 19, 39, 59)); // the first tick is 1200 s before "a"
    Make({Entry("a", "20:00:00", "21:00:00", 7, R"("repeat":1,"stopType":1)"),
          Entry("b", "20:01:00", "21:00:00")});
    RunTo(Local(2024, 5, 15, 19, 59, 59));
    EXPECT_TRUE(Starts().empty());
    // Another check in the same second fires nothing twice.
    sched_->CheckIfShouldBePlayingNow(0, -1);
    RunTo(Local(2024, 5, 15, 20, 0, 0));
    EXPECT_EQ(Starts(), std::vector<std::string>({StartCall("a", 0, 1, 0, Now(), Now() + 3600, 1)}));

    std::vector<int> forA;
    for (auto& p : CommandManager::INSTANCE.Presets()) {
        ASSERT_EQ(p.first.rfind("PLAYLIST_START_TMINUS_", 0), 0u) << p.first;
        const int d = std::stoi(p.first.substr(22));
        if (p.second.at("PLAYLIST_NAME") == "a") {
            forA.push_back(d);
        } else {
            // "b" is counted down only once "a" is no longer the next start.
            EXPECT_LE(d, 60) << p.first;
        }
    }
    EXPECT_EQ(forA, std::vector<int>({900, 600, 300, 240, 180, 120, 60, 50, 40, 30, 20, 10, 9, 8,
                                      7, 6, 5, 4, 3, 2, 1}));
}

TEST_F(SchedulerTest, CommandsRunAtTheirSecondAndMissedOnesAreLogged) {
    const std::string logPath = dir_ + "/rixd.log";
    SetLogFile(logPath, false);
    SetNow(Local(2024, 5, 15, 19, 59, 58));
    Make({CommandEntry("Volume Set", "20:00:00",
                       R"("args":["40"],"multisyncCommand":1,"multisyncHosts":"10.0.0.9")"),
          CommandEntry("Volume Set", "20:05:00", R"("args":["60"])")});
    RunTo(Local(2024, 5, 15, 20, 0, 1));
    auto runs = CommandManager::INSTANCE.WaitForRuns(1, std::chrono::seconds(5));
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["command"].asString(), "Volume Set");
    EXPECT_EQ(runs[0]["args"][0].asString(), "40");
    EXPECT_TRUE(runs[0]["multisyncCommand"].asBool());
    EXPECT_EQ(runs[0]["multisyncHosts"].asString(), "10.0.0.9");

    // A command added to the file meanwhile shows the jump reloaded it.
    AddPlaylist("show");
    WriteSchedule("[" +
                  CommandEntry("Volume Set", "20:00:00",
                               R"("args":["40"],"multisyncCommand":1,"multisyncHosts":"10.0.0.9")") +
                  "," + CommandEntry("Volume Set", "20:05:00", R"("args":["60"])") + "," +
                  Entry("show", "20:30:00", "21:00:00") + "]");
    SetNow(Local(2024, 5, 15, 20, 10, 1)); // the clock is set forward 10 minutes
    Step();
    RunTo(Now() + 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(CommandManager::INSTANCE.WaitForRuns(2, std::chrono::milliseconds(0)).size(), 1u);
    bool reloaded = false;
    for (auto* item : SchedulerInspector(*sched_).Items()) {
        reloaded = reloaded || (item->command == "Start Playlist" && item->args[0] == "show");
    }
    EXPECT_TRUE(reloaded);
    SetLogFile("", true);
    const std::string log = GetFileContents(logPath);
    EXPECT_NE(log.find("Missed scheduled command 'Volume Set' due at 2024-05-15 20:05:00"),
              std::string::npos)
        << log;
    // The one that ran is not reported as missed after the reload.
    EXPECT_EQ(log.find("due at 2024-05-15 20:00:00"), std::string::npos);
}

TEST_F(SchedulerTest, ManualPlaylistGivesWay) {
    AddPlaylist("show");
    SetNow(Local(2024, 5, 15, 19, 59, 59));
    Make({Entry("show", "20:00:00", "21:00:00")});
    Player::INSTANCE.StartPlaylist("by hand", 0, 0, -1, 1);
    const size_t before = Player::INSTANCE.calls.size();
    RunTo(Local(2024, 5, 15, 20, 0, 0));
    EXPECT_EQ(CallsSince(before),
              std::vector<std::string>({"StopNow(1)", StartCall("show", 0, 0, 0, Now(),
                                                                Now() + 3600, 0)}));
}

TEST_F(SchedulerTest, HigherPriorityInterruptsByStopMethod) {
    AddPlaylist("high");
    AddPlaylist("low");
    struct Case {
        int stopType;
        const char* stopCall;
    } cases[] = {{0, "StopGracefully(0,0)"}, {1, "StopNow(0)"}, {2, "StopGracefully(0,1)"},
                 {7, "StopNow(0)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stopCall);
        Player::INSTANCE.Reset();
        SetNow(Local(2024, 5, 15, 18, 59, 59));
        Make({Entry("high", "20:00:00", "20:30:00"),
              Entry("low", "19:00:00", "22:00:00", 7,
                    "\"stopType\":" + std::to_string(c.stopType))});
        RunTo(Local(2024, 5, 15, 19, 0, 0));
        const std::string lowStart =
            StartCall("low", 0, 0, 1, Now(), Local(2024, 5, 15, 22, 0, 0), c.stopType);
        const std::string highStart = StartCall("high", 0, 0, 0, Local(2024, 5, 15, 20, 0, 0),
                                                Local(2024, 5, 15, 20, 30, 0), 0);
        ASSERT_EQ(Starts(), std::vector<std::string>({lowStart}));

        size_t before = Player::INSTANCE.calls.size();
        RunTo(Local(2024, 5, 15, 20, 0, 0));
        if (c.stopType == 0 || c.stopType == 2) {
            // The graceful stop is left to finish; "high" starts once idle.
            EXPECT_EQ(CallsSince(before), std::vector<std::string>({c.stopCall}));
            RunTo(Local(2024, 5, 15, 20, 0, 5));
            EXPECT_EQ(CallsSince(before).size(), 1u);
            Player::INSTANCE.FinishStopping();
            RunTo(Now() + 1);
        }
        EXPECT_EQ(CallsSince(before), std::vector<std::string>({c.stopCall, highStart}));

        // A reload meanwhile keeps "low" waiting to come back.
        RunTo(Local(2024, 5, 15, 20, 15, 0));
        sched_->ReloadScheduleFile();
        // "high" ends at its window's end; "low" comes back for the rest of its own.
        RunTo(Local(2024, 5, 15, 20, 30, 0));
        Player::INSTANCE.FinishStopping();
        RunTo(Now() + 1);
        ASSERT_EQ(Starts().size(), 3u);
        EXPECT_EQ(Starts()[2], lowStart);

        // When "low" ends by itself it is not replayed.
        RunTo(Local(2024, 5, 15, 21, 0, 0));
        Player::INSTANCE.FinishStopping();
        RunTo(Now() + 5);
        EXPECT_EQ(Starts().size(), 3u);
    }
}

TEST_F(SchedulerTest, NestedInterruptionsSurviveAReload) {
    AddPlaylist("high");
    AddPlaylist("mid");
    AddPlaylist("low");
    SetNow(Local(2024, 5, 15, 18, 59, 59));
    Make({Entry("high", "20:00:00", "20:20:00"),
          Entry("mid", "19:30:00", "20:40:00", 7, R"("stopType":1)"),
          Entry("low", "19:00:00", "22:00:00", 7, R"("stopType":1)")});
    RunTo(Local(2024, 5, 15, 20, 10, 0)); // low, then mid, then high
    ASSERT_EQ(Starts().size(), 3u);
    sched_->ReloadScheduleFile();
    RunTo(Local(2024, 5, 15, 20, 20, 0));
    Player::INSTANCE.FinishStopping();
    RunTo(Local(2024, 5, 15, 20, 40, 0));
    Player::INSTANCE.FinishStopping();
    RunTo(Now() + 2);
    // Each comes back in turn, a reload notwithstanding.
    std::vector<std::string> s = Starts();
    ASSERT_EQ(s.size(), 5u);
    EXPECT_NE(s[3].find("StartScheduledPlaylist(mid,"), std::string::npos);
    EXPECT_EQ(s[4], StartCall("low", 0, 0, 2, Local(2024, 5, 15, 19), Local(2024, 5, 15, 22), 1));
}

TEST_F(SchedulerTest, LowerPriorityWaitsForTheHigher) {
    AddPlaylist("high");
    AddPlaylist("low");
    SetNow(Local(2024, 5, 15, 18, 59, 59));
    Make({Entry("high", "19:00:00", "20:30:00"), Entry("low", "20:00:00", "22:00:00")});
    RunTo(Local(2024, 5, 15, 20, 15, 0));
    ASSERT_EQ(Starts().size(), 1u);
    EXPECT_EQ(Player::INSTANCE.calls.size(), 1u); // nothing stopped
    RunTo(Local(2024, 5, 15, 20, 30, 0));
    Player::INSTANCE.FinishStopping();
    RunTo(Now() + 1);
    EXPECT_EQ(Starts(), std::vector<std::string>(
                            {StartCall("high", 0, 0, 0, Local(2024, 5, 15, 19), Local(2024, 5, 15, 20, 30), 0),
                             StartCall("low", 0, 0, 1, Local(2024, 5, 15, 20), Local(2024, 5, 15, 22), 0)}));
}

TEST_F(SchedulerTest, BothDueAtOnceStartsOnlyTheHigher) {
    AddPlaylist("high");
    AddPlaylist("low");
    SetNow(Local(2024, 5, 15, 20, 10, 0));
    Make({Entry("high", "20:00:00", "21:00:00"), Entry("low", "19:00:00", "22:00:00")});
    sched_->CheckIfShouldBePlayingNow(0, -1);
    RunTo(Now() + 3);
    EXPECT_EQ(Player::INSTANCE.calls,
              std::vector<std::string>({StartCall("high", 0, 0, 0, Local(2024, 5, 15, 20),
                                                  Local(2024, 5, 15, 21), 0)}));
}

TEST_F(SchedulerTest, StoppedByHandStaysStopped) {
    AddPlaylist("show");
    SetNow(Local(2024, 5, 15, 19, 59, 59));
    Make({Entry("show", "20:00:00", "21:00:00", 7, R"("repeat":1)")});
    RunTo(Local(2024, 5, 15, 20, 0, 0));
    ASSERT_EQ(Starts().size(), 1u);
    RunTo(Local(2024, 5, 15, 20, 10, 0));
    Player::INSTANCE.StopNow(1);
    RunTo(Now() + 30);
    EXPECT_EQ(Starts().size(), 1u);
}

TEST_F(SchedulerTest, RanRecordsSurviveReloads) {
    AddPlaylist("late");
    SetNow(Local(2024, 5, 18, 22, 59, 58)); // Saturday
    const std::string late = Entry("late", "23:00:00", "01:00:00", 6);
    Make({late});
    RunTo(Local(2024, 5, 18, 23, 0, 0));
    ASSERT_EQ(Starts().size(), 1u);
    // The playlist ends by itself; then the file is edited (the entry moves
    // to index 1) and later the date changes: neither reload starts it again.
    RunTo(Local(2024, 5, 18, 23, 30, 0));
    Player::INSTANCE.FinishStopping();
    RunTo(Local(2024, 5, 18, 23, 40, 0));
    WriteSchedule("[" + CommandEntry("Volume Set", "23:45:00") + "," + late + "]");
    sched_->ReloadScheduleFile();
    RunTo(Local(2024, 5, 19, 0, 10, 0));
    EXPECT_EQ(Starts().size(), 1u);
    std::vector<std::string> items = ItemTexts();
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items[0], "2024-05-18 23:00:00 - 2024-05-19 01:00:00 #1 ran");
}

TEST_F(SchedulerTest, ResumesAfterRestart) {
    AddPlaylist("show");
    struct Case {
        const char* resumePlaylist;
        int expectedPosition;
        const char* leftPlaylist;
    } cases[] = {{"show", 3, ""}, {"other", 0, "other"}};
    for (const auto& c : cases) {
        Player::INSTANCE.Reset();
        SetSetting("restarted", 1);
        SetSetting("resumePlaylist", c.resumePlaylist);
        SetSetting("resumePosition", 3);
        SetNow(Local(2024, 5, 15, 20, 15, 0));
        Make({Entry("show", "20:00:00", "21:00:00")});
        sched_->CheckIfShouldBePlayingNow(0, -1);
        EXPECT_EQ(Starts(), std::vector<std::string>({StartCall(
                                "show", c.expectedPosition, 0, 0, Local(2024, 5, 15, 20),
                                Local(2024, 5, 15, 21), 0)}));
        EXPECT_EQ(getSetting("resumePlaylist"), c.leftPlaylist);
    }
}

TEST_F(SchedulerTest, DaylightSavingChangeDays) {
    schedtest::SetTZ("America/New_York");
    AddPlaylist("night");
    AddPlaylist("evening");
    struct Case {
        int y, m, d;
        long long nightLength; // 23:00 to 04:00 across the change
    } cases[] = {{2025, 3, 8, 4 * 3600}, {2024, 11, 2, 6 * 3600}};
    for (const auto& c : cases) {
        Player::INSTANCE.Reset();
        SetNow(Local(c.y, c.m, c.d, 22, 0, 0));
        Make({Entry("night", "23:00:00", "04:00:00", 7, R"("stopType":1)"),
              Entry("evening", "20:00:00", "21:00:00")});
        auto items = SchedulerInspector(*sched_).Items();
        ASSERT_FALSE(items.empty());
        EXPECT_EQ(LocalText(items[0]->startTime), LocalText(Local(c.y, c.m, c.d, 23)));
        EXPECT_EQ((long long)(items[0]->endTime - items[0]->startTime), c.nightLength);

        // Across the change and the midnight reload, the next evening starts at
        // 20:00 local time.
        RunTo(Local(c.y, c.m, c.d, 23, 0, 0));
        Player::INSTANCE.FinishStopping();
        const time_t evening = Local(c.y, c.m, c.d + 1, 20, 0, 0);
        SetNow(evening - 3);
        Step();
        RunTo(evening);
        ASSERT_EQ(Starts().size(), 2u);
        EXPECT_EQ(Starts()[1], StartCall("evening", 0, 0, 1, evening, evening + 3600, 0));
    }
}

TEST_F(SchedulerTest, DisabledSchedulerStartsNothing) {
    AddPlaylist("show");
    SetSetting("DisableScheduler", 1);
    Make({Entry("show", "09:00:00", "21:00:00")});
    auto w = WarningHolder::GetWarnings();
    EXPECT_NE(std::find(w.begin(), w.end(), "Rix Scheduler is disabled"), w.end());
    sched_->CheckIfShouldBePlayingNow(1, -1);
    RunTo(Now() + 3);
    EXPECT_TRUE(Player::INSTANCE.calls.empty());
    // Starting the next item by command still works.
    EXPECT_TRUE(sched_->StartNextScheduledItemNow());
    EXPECT_EQ(Starts().size(), 1u);
    WarningHolder::RemoveWarning("Rix Scheduler is disabled");
}

TEST_F(SchedulerTest, StartNextScheduledItemNow) {
    AddPlaylist("show");
    Make({});
    EXPECT_FALSE(sched_->StartNextScheduledItemNow());

    SetNow(Local(2024, 5, 15, 19, 0, 0));
    Make({Entry("show", "20:00:00", "21:00:00", 7, R"("stopType":2)")});
    Player::INSTANCE.StartPlaylist("by hand", 0, 0, -1, 1);
    const size_t before = Player::INSTANCE.calls.size();
    EXPECT_TRUE(sched_->StartNextScheduledItemNow());
    const time_t end = Local(2024, 5, 15, 21, 0, 0);
    EXPECT_EQ(CallsSince(before),
              std::vector<std::string>({"StopNow(1)", StartCall("show", 0, 0, 0, Now(), end, 2)}));
    // At the item's own start it is found playing and not started again.
    RunTo(Local(2024, 5, 15, 20, 0, 5));
    EXPECT_EQ(Starts().size(), 1u);
}

TEST_F(SchedulerTest, PlayerThatWillNotStopOrStart) {
    AddPlaylist("show");
    SetNow(Local(2024, 5, 15, 19, 59, 59));
    Make({Entry("show", "20:00:00", "21:00:00")});
    Player::INSTANCE.StartPlaylist("by hand", 0, 0, -1, 1);
    Player::INSTANCE.stopNowReachesIdle = false;
    RunTo(Local(2024, 5, 15, 20, 0, 3)); // returns instead of spinning
    EXPECT_TRUE(Starts().empty());
    EXPECT_EQ(std::count(Player::INSTANCE.calls.begin(), Player::INSTANCE.calls.end(), "StopNow(1)"),
              10);
    Player::INSTANCE.FinishStopping();
    Player::INSTANCE.startSucceeds = false;
    RunTo(Now() + 5);
    // A failed start is logged and not retried every second.
    EXPECT_EQ(Starts().size(), 1u);
}

// The issue's acceptance run on the real clock: an entry covering now starts
// within a second, and one for two seconds later starts at its second.
TEST_F(SchedulerTest, RealClock) {
    SetScheduleTimeSource(nullptr);
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    // Keep both windows away from local midnight.
    schedtest::SetTZ(utc.tm_hour == 0 || utc.tm_hour == 23 ? "Etc/GMT+6" : "UTC");
    AddPlaylist("now");
    AddPlaylist("later");
    auto hms = [](time_t t) {
        struct tm tm;
        localtime_r(&t, &tm);
        char buf[16];
        strftime(buf, sizeof(buf), "%H:%M:%S", &tm);
        return std::string(buf);
    };
    const time_t later = now + 2;
    const std::string laterStart = hms(later);
    const std::string nowStart = hms(now - 60);
    const std::string end = hms(now + 600);
    Make({Entry("later", laterStart.c_str(), end.c_str()),
          Entry("now", nowStart.c_str(), end.c_str(), 7, R"("stopType":1)")});
    sched_->CheckIfShouldBePlayingNow(0, -1);
    ASSERT_EQ(Starts().size(), 1u);
    EXPECT_NE(Starts()[0].find("StartScheduledPlaylist(now,"), std::string::npos);
    EXPECT_LE(time(nullptr) - now, 1);

    time_t seenAt = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline && Starts().size() < 2) {
        Step();
        seenAt = time(nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(Starts().size(), 2u);
    EXPECT_NE(Starts()[1].find("StartScheduledPlaylist(later,"), std::string::npos);
    // Not before its second (the item logic), and seen within it.
    EXPECT_GE(seenAt, later);
    EXPECT_LE(seenAt, later + 1);
}

} // namespace
