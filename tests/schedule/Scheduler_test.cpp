// The scheduler against the real player, command manager and main-loop pass:
// playlists are real files whose entries a test command holds until the test
// lets them finish, what the scheduler asks of the player is recorded by
// commands that the playlist presets run, and time is the fake clock.
#include <gtest/gtest.h>

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "MultiSync.h"
#include "Player.h"
#include "RecordingSyncPlugin.h"
#include "ScheduleTestUtil.h"
#include "Scheduler.h"
#include "WarningHolder.h"
#include "command.h"
#include "httpAPI.h"
#include "http_test_client.h"
#include "log.h"
#include "mainloop.h"
#include "playlist/Playlist.h"

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's own count (its allocator is not malloc's).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using schedtest::Local;
using schedtest::LocalText;

// Bytes the program holds from the heap now.
static size_t AllocatedBytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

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
    size_t RanRecords() const {
        size_t n = 0;
        for (auto& slot : s_.ranItems) {
            n += slot.second.size();
        }
        return n;
    }

private:
    Scheduler& s_;
};

// The presets table (a friend of CommandManager): emptied between tests,
// since loading a presets file adds to it.
class CommandManagerTestAccess {
public:
    static Json::Value& presets() { return CommandManager::INSTANCE.presets; }
};

namespace {

const char* const kPlayerEventCommand = "Test Player Event";
const char* const kScheduledCommand = "Test Scheduled Command";
const char* const kCountdownCommand = "Test Countdown";
const char* const kHoldCommand = "Test Hold";
// The countdown presets written to the presets file: every second up to
// this, so that one fired too early or too far out shows.
constexpr int kCountdownPresetsUpTo = 1200;

// What the test's commands saw, by kind and in order. Scheduled commands run
// on threads of their own, presets on the loop's.
class Recorder {
public:
    void Add(const std::string& kind, const std::string& text) {
        {
            std::lock_guard<std::mutex> l(lock_);
            seen_.emplace_back(kind, text);
        }
        changed_.notify_all();
    }
    std::vector<std::string> Of(const std::string& kind) {
        std::lock_guard<std::mutex> l(lock_);
        return OfLocked(kind);
    }
    // Waits up to `timeout` for `count` records of `kind`; returns all of them.
    std::vector<std::string> WaitFor(const std::string& kind, size_t count,
                                     std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> l(lock_);
        changed_.wait_for(l, timeout, [&] { return OfLocked(kind).size() >= count; });
        return OfLocked(kind);
    }
    void Clear() {
        std::lock_guard<std::mutex> l(lock_);
        seen_.clear();
    }

private:
    std::vector<std::string> OfLocked(const std::string& kind) const {
        std::vector<std::string> out;
        for (const auto& s : seen_) {
            if (s.first == kind) {
                out.push_back(s.second);
            }
        }
        return out;
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, std::string>> seen_;
};

// Never destroyed: a scheduled command's thread may still be on its way out
// when the program ends.
Recorder& Records() {
    static Recorder* recorder = new Recorder();
    return *recorder;
}

// Records its arguments, joined by ",", under its kind.
class RecordingCommand : public Command {
public:
    RecordingCommand(const std::string& name, std::string kind)
        : Command(name), kind_(std::move(kind)) {}
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override {
        std::string text;
        for (size_t i = 0; i < args.size(); ++i) {
            text += (i ? "," : "") + args[i];
        }
        Records().Add(kind_, text);
        return std::make_unique<Result>("recorded");
    }

private:
    std::string kind_;
};

// Run by the playlist presets ("started", "stopNow", "graceful", "afterLoop"
// and the playlist's name): records what the player was asked, written as
// the call, with the player's state at that moment.
class PlayerEventCommand : public Command {
public:
    PlayerEventCommand() : Command(kPlayerEventCommand) {}
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override {
        const std::string event = args.empty() ? "" : args[0];
        Player& p = Player::INSTANCE;
        char buf[256];
        if (event == "started" && p.WasScheduled()) {
            snprintf(buf, sizeof(buf), "StartScheduledPlaylist(%s,%d,%d,%d,%d,%lld,%lld,%d)",
                     p.GetPlaylistName().c_str(), p.GetPosition() - 1, p.GetRepeat(),
                     p.GetScheduleEntry(), p.priority, (long long)p.origStartTime,
                     (long long)p.origStopTime, p.GetStopMethod());
        } else if (event == "started") {
            snprintf(buf, sizeof(buf), "StartPlaylist(%s)", p.GetPlaylistName().c_str());
        } else if (event == "stopNow") {
            snprintf(buf, sizeof(buf), "StopNow(%d)", p.forceStopped);
        } else {
            snprintf(buf, sizeof(buf), "StopGracefully(%d,%d)", p.forceStopped,
                     event == "afterLoop" ? 1 : 0);
        }
        Records().Add("player", buf);
        return std::make_unique<Result>("recorded");
    }
};

// Hold entries: a playlist command entry that runs kHoldCommand plays until
// the test releases every hold given so far, so a playlist lasts, and a
// graceful stop completes, exactly when the test says.
std::atomic<int>& HoldGeneration() {
    static std::atomic<int> generation{0};
    return generation;
}
void ReleaseHeldEntries() {
    ++HoldGeneration();
}
class HoldCommand : public Command {
public:
    HoldCommand() : Command(kHoldCommand) {}
    class Held : public Result {
    public:
        Held() : Result("held"), generation_(HoldGeneration().load()) {}
        bool isDone() override { return HoldGeneration().load() > generation_; }

    private:
        int generation_;
    };
    std::unique_ptr<Result> run(const std::vector<std::string>&) override {
        return std::make_unique<Held>();
    }
};

void RegisterTestCommands() {
    static bool registered = false;
    if (registered) {
        return;
    }
    registered = true;
    // The registry owns them from here on.
    CommandManager::INSTANCE.addCommand(new PlayerEventCommand());
    CommandManager::INSTANCE.addCommand(new RecordingCommand(kScheduledCommand, "command"));
    CommandManager::INSTANCE.addCommand(new RecordingCommand(kCountdownCommand, "countdown"));
    CommandManager::INSTANCE.addCommand(new HoldCommand());
}

std::string PresetsFile() {
    Json::Value doc;
    doc["commands"] = Json::Value(Json::arrayValue);
    auto add = [&](const std::string& name, const char* command,
                   const std::vector<std::string>& args) {
        Json::Value entry;
        entry["name"] = name;
        entry["command"] = command;
        entry["args"] = Json::Value(Json::arrayValue);
        for (const auto& a : args) {
            entry["args"].append(a);
        }
        doc["commands"].append(entry);
    };
    add("PLAYLIST_STARTED", kPlayerEventCommand, {"started", "%PLAYLIST_NAME%"});
    add("PLAYLIST_STOPPING_NOW", kPlayerEventCommand, {"stopNow", "%PLAYLIST_NAME%"});
    add("PLAYLIST_STOPPING_GRACEFULLY", kPlayerEventCommand, {"graceful", "%PLAYLIST_NAME%"});
    add("PLAYLIST_STOPPING_AFTER_LOOP", kPlayerEventCommand, {"afterLoop", "%PLAYLIST_NAME%"});
    for (int d = 1; d <= kCountdownPresetsUpTo; ++d) {
        char name[48];
        snprintf(name, sizeof(name), "PLAYLIST_START_TMINUS_%03d", d);
        add(name, kCountdownCommand, {"%PLAYLIST_NAME%", std::to_string(d)});
    }
    return SaveJsonToString(doc);
}

// The daemon's own services for the player and scheduler part of a pass;
// outputs, MultiSync, timers, GPIO and signals stay out of the test.
class SchedulePassServices : public DaemonLoopServices {
public:
    int mode() override { return PLAYER_MODE; }
    bool outputThreadRunning() override { return true; }
    void forceOutputNow() override {}
    void periodicPing() override {}
    void publishStats(const std::string&) override {}
    void drainEventQueue() override {}
    void fireTimers() override {}
    void checkGPIOInputs() override {}
    void afterWait() override {}
};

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

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

class SchedulerTest : public schedtest::ClockFixture {
protected:
    void SetUp() override {
        ClockFixture::SetUp();
        logPath_ = dir_ + "/rixd.log";
        SetLogFile(logPath_, false);
        RegisterTestCommands();
        ASSERT_TRUE(PutFileContents(dir_ + "/config/commandPresets.json", PresetsFile()));
        CommandManagerTestAccess::presets() = Json::Value(Json::objectValue);
        CommandManager::INSTANCE.LoadPresets();
        Player::INSTANCE.Init();
        ResetPlayer();
        SetNow(Local(2024, 5, 15, 10, 0, 0)); // a Wednesday
    }
    void TearDown() override {
        ResetPlayer();
        runner_.reset();
        scheduler = nullptr;
        sched_.reset();
        CommandManagerTestAccess::presets() = Json::Value(Json::objectValue);
        SetLogFile("", true);
        ClockFixture::TearDown();
    }

    // Stops whatever plays, a chain of inserted playlists included, deletes
    // the playlists that ended and forgets what was recorded.
    void ResetPlayer() {
        for (int i = 0; i < 64 && Player::INSTANCE.GetStatus() != RIX_STATUS_IDLE; ++i) {
            Player::INSTANCE.StopNow(0);
        }
        Player::INSTANCE.Process();
        Records().Clear();
    }

    // A playlist of `entries` hold entries, named as its file.
    void AddPlaylist(const std::string& name, int entries = 1) {
        std::string main = "[";
        for (int i = 0; i < entries; ++i) {
            main += std::string(i ? "," : "") + R"({"type":"command","command":")" + kHoldCommand +
                    "\"}";
        }
        WritePlaylist(name, R"({"name":")" + name + R"(","mainPlaylist":)" + main + "]}");
    }

    void Make(const std::vector<std::string>& elements) {
        std::string json = "[";
        for (size_t i = 0; i < elements.size(); ++i) {
            json += (i ? "," : "") + elements[i];
        }
        WriteSchedule(json + "]");
        runner_.reset();
        scheduler = nullptr;
        sched_ = std::make_unique<Scheduler>();
        scheduler = sched_.get();
        runner_ = std::make_unique<MainLoopRunner>(services_, runFlag_, 0, 0);
        ASSERT_TRUE(runner_->Register({}));
    }

    // One main-loop pass at the current second: the player's step, the
    // schedule check when a playlist has ended, the tick.
    void Step() { runner_->RunPass(); }
    // Steps the clock one second at a time up to and including `t`.
    void RunTo(time_t t) {
        while (Now() < t) {
            SetNow(Now() + 1);
            Step();
        }
    }
    // What the player was asked, in order.
    std::vector<std::string> Calls() { return Records().Of("player"); }
    std::vector<std::string> CallsSince(size_t n) {
        std::vector<std::string> c = Calls();
        return std::vector<std::string>(c.begin() + std::min(n, c.size()), c.end());
    }
    std::vector<std::string> Starts() {
        std::vector<std::string> out;
        for (auto& c : Calls()) {
            if (c.rfind("StartScheduledPlaylist(", 0) == 0) {
                out.push_back(c);
            }
        }
        return out;
    }
    std::vector<std::string> ItemTexts() {
        std::vector<std::string> out;
        for (auto* item : SchedulerInspector(*sched_).Items()) {
            out.push_back(LocalText(item->startTime) + " - " + LocalText(item->endTime) + " #" +
                          std::to_string(item->entryIndex) + (item->ran ? " ran" : ""));
        }
        return out;
    }
    std::string Log() { return GetFileContents(logPath_); }
    // Lines written by other threads appear a little later.
    bool WaitForLog(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (Log().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    std::unique_ptr<Scheduler> sched_;
    SchedulePassServices services_;
    std::atomic<int> runFlag_{1};
    std::unique_ptr<MainLoopRunner> runner_;
    std::string logPath_;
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
    Make({R"({"enabled":0,"playlist":"gone","day":7,)"
          R"("startTime":"20:00:00","endTime":"21:00:00"})"});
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
    EXPECT_EQ(Starts(),
              std::vector<std::string>({StartCall("a", 0, 1, 0, Now(), Now() + 3600, 1)}));

    // The presets file defines every countdown name: only these ran.
    std::vector<int> forA;
    for (const auto& record : Records().Of("countdown")) {
        const std::string name = record.substr(0, record.find(','));
        const int d = std::stoi(record.substr(record.find(',') + 1));
        if (name == "a") {
            forA.push_back(d);
        } else {
            // "b" is counted down only once "a" is no longer the next start.
            EXPECT_EQ(name, "b");
            EXPECT_LE(d, 60) << record;
        }
    }
    EXPECT_EQ(forA, std::vector<int>({900, 600, 300, 240, 180, 120, 60, 50, 40, 30, 20, 10, 9, 8,
                                      7, 6, 5, 4, 3, 2, 1}));
}

TEST_F(SchedulerTest, CommandsRunAtTheirSecondAndMissedOnesAreLogged) {
    SetNow(Local(2024, 5, 15, 19, 59, 58));
    const std::vector<std::string> commands = {
        CommandEntry(kScheduledCommand, "20:00:00", R"("args":["40"])"),
        CommandEntry(kScheduledCommand, "20:00:00",
                     R"("args":["sync"],"multisyncCommand":1,"multisyncHosts":"127.0.0.1")"),
        CommandEntry(kScheduledCommand, "20:05:00", R"("args":["60"])")};
    // The multisync flag reaches the command manager, which hands such a
    // command to MultiSync for the one host named (loopback, which is not
    // this player: it is sent, not run here).
    RecordingSyncPlugin hooks;
    MultiSync::INSTANCE.addMultiSyncPlugin(&hooks);
    Make(commands);
    RunTo(Local(2024, 5, 15, 20, 0, 1));
    EXPECT_EQ(Records().WaitFor("command", 1, std::chrono::seconds(5)),
              std::vector<std::string>({"40"}));
    bool handed = false;
    for (int i = 0; i < 500 && !handed; ++i) {
        for (const auto& e : hooks.events()) {
            handed = handed || (e.what == "command" && e.file == kScheduledCommand && e.frame == 1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    MultiSync::INSTANCE.ShutdownSync();
    EXPECT_TRUE(handed) << Log();

    // A playlist added to the file meanwhile shows the jump reloaded it.
    AddPlaylist("show");
    std::string json = "[";
    for (const auto& c : commands) {
        json += c + ",";
    }
    WriteSchedule(json + Entry("show", "20:30:00", "21:00:00") + "]");
    SetNow(Local(2024, 5, 15, 20, 10, 1)); // the clock is set forward 10 minutes
    Step();
    RunTo(Now() + 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Records().Of("command").size(), 1u);
    bool reloaded = false;
    for (auto* item : SchedulerInspector(*sched_).Items()) {
        reloaded = reloaded || (item->command == "Start Playlist" && item->args[0] == "show");
    }
    EXPECT_TRUE(reloaded);
    const std::string log = Log();
    EXPECT_NE(log.find("Missed scheduled command '" + std::string(kScheduledCommand) +
                       "' due at 2024-05-15 20:05:00"),
              std::string::npos)
        << log;
    // The ones that ran are not reported as missed after the reload.
    EXPECT_EQ(log.find("due at 2024-05-15 20:00:00"), std::string::npos);
}

TEST_F(SchedulerTest, ManualPlaylistGivesWay) {
    AddPlaylist("show");
    AddPlaylist("byhand");
    SetNow(Local(2024, 5, 15, 19, 59, 59));
    Make({Entry("show", "20:00:00", "21:00:00")});
    ASSERT_TRUE(Player::INSTANCE.StartPlaylist("byhand", 0, 0, -1, 1));
    const size_t before = Calls().size();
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
        ResetPlayer();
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

        size_t before = Calls().size();
        RunTo(Local(2024, 5, 15, 20, 0, 0));
        if (c.stopType == 0 || c.stopType == 2) {
            // The graceful stop is left to finish: "low" plays out its entry
            // and "high" starts once the player is idle.
            EXPECT_EQ(CallsSince(before), std::vector<std::string>({c.stopCall}));
            RunTo(Local(2024, 5, 15, 20, 0, 5));
            EXPECT_EQ(CallsSince(before).size(), 1u);
            EXPECT_EQ(Player::INSTANCE.GetPlaylistName(), "low");
            const int stopping = c.stopType == 0 ? RIX_STATUS_STOPPING_GRACEFULLY
                                                 : RIX_STATUS_STOPPING_GRACEFULLY_AFTER_LOOP;
            EXPECT_EQ(Player::INSTANCE.GetStatus(), stopping);
            ReleaseHeldEntries();
            RunTo(Now() + 1);
        }
        EXPECT_EQ(CallsSince(before), std::vector<std::string>({c.stopCall, highStart}));

        // A reload meanwhile keeps "low" waiting to come back.
        RunTo(Local(2024, 5, 15, 20, 15, 0));
        sched_->ReloadScheduleFile();
        // The player stops "high" gracefully at its window's end; once that
        // stop is through, "low" comes back for the rest of its own window.
        RunTo(Local(2024, 5, 15, 20, 30, 0));
        EXPECT_EQ(Calls().back(), "StopGracefully(0,0)");
        ReleaseHeldEntries();
        RunTo(Now() + 1);
        ASSERT_EQ(Starts().size(), 3u);
        EXPECT_EQ(Starts()[2], lowStart);

        // When "low" ends by itself it is not replayed.
        RunTo(Local(2024, 5, 15, 21, 0, 0));
        ReleaseHeldEntries();
        RunTo(Now() + 5);
        EXPECT_EQ(Player::INSTANCE.GetStatus(), RIX_STATUS_IDLE);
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
    RunTo(Local(2024, 5, 15, 20, 20, 0)); // high's graceful stop at its end
    ReleaseHeldEntries();
    // mid comes back, and its hard stop at 20:40 brings low back.
    RunTo(Local(2024, 5, 15, 20, 40, 0));
    RunTo(Now() + 2);
    // Each comes back in turn, a reload notwithstanding.
    std::vector<std::string> s = Starts();
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s[3], StartCall("mid", 0, 0, 1, Local(2024, 5, 15, 19, 30),
                              Local(2024, 5, 15, 20, 40), 1));
    EXPECT_EQ(s[4], StartCall("low", 0, 0, 2, Local(2024, 5, 15, 19), Local(2024, 5, 15, 22), 1));
}

TEST_F(SchedulerTest, LowerPriorityWaitsForTheHigher) {
    AddPlaylist("high");
    AddPlaylist("low");
    SetNow(Local(2024, 5, 15, 18, 59, 59));
    Make({Entry("high", "19:00:00", "20:30:00"), Entry("low", "20:00:00", "22:00:00")});
    RunTo(Local(2024, 5, 15, 20, 15, 0));
    ASSERT_EQ(Starts().size(), 1u);
    EXPECT_EQ(Calls().size(), 1u); // nothing stopped
    RunTo(Local(2024, 5, 15, 20, 30, 0));
    ReleaseHeldEntries(); // the end of high's graceful stop
    RunTo(Now() + 1);
    EXPECT_EQ(Starts(),
              std::vector<std::string>({StartCall("high", 0, 0, 0, Local(2024, 5, 15, 19),
                                                  Local(2024, 5, 15, 20, 30), 0),
                                        StartCall("low", 0, 0, 1, Local(2024, 5, 15, 20),
                                                  Local(2024, 5, 15, 22), 0)}));
}

TEST_F(SchedulerTest, BothDueAtOnceStartsOnlyTheHigher) {
    AddPlaylist("high");
    AddPlaylist("low");
    SetNow(Local(2024, 5, 15, 20, 10, 0));
    Make({Entry("high", "20:00:00", "21:00:00"), Entry("low", "19:00:00", "22:00:00")});
    sched_->CheckIfShouldBePlayingNow(0, -1);
    RunTo(Now() + 3);
    EXPECT_EQ(Calls(), std::vector<std::string>({StartCall("high", 0, 0, 0, Local(2024, 5, 15, 20),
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
    ReleaseHeldEntries();
    RunTo(Local(2024, 5, 18, 23, 40, 0));
    ASSERT_EQ(Player::INSTANCE.GetStatus(), RIX_STATUS_IDLE);
    WriteSchedule("[" + CommandEntry("Volume Set", "23:45:00") + "," + late + "]");
    sched_->ReloadScheduleFile();
    RunTo(Local(2024, 5, 19, 0, 10, 0));
    EXPECT_EQ(Starts().size(), 1u);
    std::vector<std::string> items = ItemTexts();
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items[0], "2024-05-18 23:00:00 - 2024-05-19 01:00:00 #1 ran");
}

TEST_F(SchedulerTest, ResumesAfterRestart) {
    AddPlaylist("show", 5);
    struct Case {
        const char* resumePlaylist;
        int expectedPosition;
        const char* leftPlaylist;
    } cases[] = {{"show", 3, ""}, {"other", 0, "other"}};
    for (const auto& c : cases) {
        ResetPlayer();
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
        ResetPlayer();
        SetNow(Local(c.y, c.m, c.d, 22, 0, 0));
        Make({Entry("night", "23:00:00", "04:00:00", 7, R"("stopType":1)"),
              Entry("evening", "20:00:00", "21:00:00")});
        auto items = SchedulerInspector(*sched_).Items();
        ASSERT_FALSE(items.empty());
        EXPECT_EQ(LocalText(items[0]->startTime), LocalText(Local(c.y, c.m, c.d, 23)));
        EXPECT_EQ((long long)(items[0]->endTime - items[0]->startTime), c.nightLength);

        // The clock is then set to the next evening: the player ends "night"
        // (its stop is long due) and, after the reload for the new date, the
        // evening starts at 20:00 local time.
        RunTo(Local(c.y, c.m, c.d, 23, 0, 0));
        ASSERT_EQ(Starts().size(), 1u);
        const time_t evening = Local(c.y, c.m, c.d + 1, 20, 0, 0);
        SetNow(evening - 3);
        Step();
        EXPECT_EQ(Player::INSTANCE.GetStatus(), RIX_STATUS_IDLE);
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
    EXPECT_TRUE(Calls().empty());
    // Starting the next item by command still works.
    EXPECT_TRUE(sched_->StartNextScheduledItemNow());
    EXPECT_EQ(Starts().size(), 1u);
    WarningHolder::RemoveWarning("Rix Scheduler is disabled");
}

TEST_F(SchedulerTest, StartNextScheduledItemNow) {
    AddPlaylist("show");
    AddPlaylist("byhand");
    Make({});
    EXPECT_FALSE(sched_->StartNextScheduledItemNow());

    SetNow(Local(2024, 5, 15, 19, 0, 0));
    Make({Entry("show", "20:00:00", "21:00:00", 7, R"("stopType":2)")});
    ASSERT_TRUE(Player::INSTANCE.StartPlaylist("byhand", 0, 0, -1, 1));
    const size_t before = Calls().size();
    EXPECT_TRUE(sched_->StartNextScheduledItemNow());
    const time_t end = Local(2024, 5, 15, 21, 0, 0);
    EXPECT_EQ(CallsSince(before),
              std::vector<std::string>({"StopNow(1)", StartCall("show", 0, 0, 0, Now(), end, 2)}));
    // At the item's own start it is found playing and not started again.
    RunTo(Local(2024, 5, 15, 20, 0, 5));
    EXPECT_EQ(Starts().size(), 1u);
    EXPECT_EQ(Player::INSTANCE.GetPlaylistName(), "show");
}

// A chain of playlists inserted into one another takes one hard stop per
// link: the check gives up after a bounded number and tries again the next
// second rather than spin the main loop.
TEST_F(SchedulerTest, PlayerThatTakesManyStops) {
    WritePlaylist("byhand",
                  R"({"name":"byhand","mainPlaylist":[{"type":"pause","duration":3600}]})");
    AddPlaylist("show");
    SetNow(Local(2024, 5, 15, 19, 59, 59));
    Make({Entry("show", "20:00:00", "21:00:00")});
    ASSERT_TRUE(Player::INSTANCE.StartPlaylist("byhand", 0, 0, -1, 1));
    constexpr int kInserted = 11;
    for (int i = 0; i < kInserted; ++i) {
        ASSERT_TRUE(Player::INSTANCE.InsertPlaylistImmediate("byhand"));
        Player::INSTANCE.Process(); // the pause gives way to the inserted playlist
    }
    int depth = 0;
    for (Playlist* p = playlist; p && p->parent; p = p->parent) {
        ++depth;
    }
    ASSERT_EQ(depth, kInserted);

    RunTo(Local(2024, 5, 15, 20, 0, 0));
    EXPECT_TRUE(Starts().empty());
    std::vector<std::string> calls = Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "StopNow(1)"), 10);
    EXPECT_NE(Log().find("Playlist 'byhand' did not stop after 10 attempts, trying again later"),
              std::string::npos);
    RunTo(Now() + 1);
    calls = Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "StopNow(1)"), kInserted + 1);
    EXPECT_EQ(Starts(), std::vector<std::string>({StartCall("show", 0, 0, 0, Local(2024, 5, 15, 20),
                                                            Local(2024, 5, 15, 21), 0)}));
}

// A playlist that cannot start (it has no entries) is logged once, not tried
// again every second.
TEST_F(SchedulerTest, FailedStartIsNotRetried) {
    WritePlaylist("empty", R"({"name":"empty"})");
    SetNow(Local(2024, 5, 15, 19, 59, 59));
    Make({Entry("empty", "20:00:00", "21:00:00")});
    RunTo(Local(2024, 5, 15, 20, 0, 5));
    EXPECT_TRUE(Starts().empty());
    EXPECT_EQ(Player::INSTANCE.GetStatus(), RIX_STATUS_IDLE);
    EXPECT_EQ(Count(Log(), "Could not start scheduled playlist 'empty'"), 1u) << Log();
}

// The real clock, end to end: an entry covering now starts within a second,
// and one for two seconds later starts at its second.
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

// 3,000 entries that each start a playlist every minute of every day: each
// files a bounded number of its windows, so the whole schedule takes a few
// megabytes, also after ticks in which windows are used, and after a reload.
TEST_F(SchedulerTest, BigScheduleOfMinuteRepeatsStaysSmall) {
    AddPlaylist("show");
    constexpr size_t kEntries = 3000;
    // An entry and its filed items; the whole week of minutes took ~870 KB.
    constexpr size_t kBytesPerEntry = 16 * 1024;
    std::vector<std::string> elements;
    for (size_t i = 0; i < kEntries; ++i) {
        elements.push_back(Entry("show", "00:00:00", "23:59:59", 7, R"("repeat":100,"stopType":1)"));
    }
    SetNow(Local(2024, 5, 15, 10, 0, 50));
    // Only the start announcement: 3,000 countdown presets a second would
    // measure the test's recorder, not the schedule.
    Json::Value started = CommandManagerTestAccess::presets()["PLAYLIST_STARTED"];
    CommandManagerTestAccess::presets() = Json::Value(Json::objectValue);
    CommandManagerTestAccess::presets()["PLAYLIST_STARTED"] = started;
    const size_t before = AllocatedBytes();
    Make(elements);
    auto check = [&](const char* when) {
        const size_t used = AllocatedBytes() - before;
        EXPECT_LT(used, kEntries * kBytesPerEntry) << when << ": " << used / kEntries
                                                   << " bytes per entry";
        EXPECT_LE(SchedulerInspector(*sched_).Items().size(),
                  kEntries * Scheduler::kMaxItemsPerEntry)
            << when;
        // At most one record per entry: its window that is open now.
        EXPECT_LE(SchedulerInspector(*sched_).RanRecords(), kEntries) << when;
    };
    EXPECT_EQ(SchedulerInspector(*sched_).Entries(), kEntries);
    check("loaded");

    RunTo(Local(2024, 5, 15, 10, 1, 20)); // a window ends, the next begins
    check("ticks");
    // Entry 0 takes every minute; the others wait behind it.
    EXPECT_EQ(Starts().back(), StartCall("show", 0, 0, 0, Local(2024, 5, 15, 10, 1, 0),
                                         Local(2024, 5, 15, 10, 1, 59), 1));

    SetNow(Local(2024, 5, 15, 10, 30, 0)); // a clock jump reloads
    RunTo(Now() + 5);
    check("reloaded");
}

// Windows filed a few at a time start the same items at the same seconds as
// the whole week filed at once: a playlist every minute (hard stop at each
// window's end) across several top-ups, then one every 25 minutes, and a
// command every 7 minutes throughout.
TEST_F(SchedulerTest, ToppedUpWindowsStartAtTheirSeconds) {
    AddPlaylist("minute");
    AddPlaylist("quarter");
    SetNow(Local(2024, 5, 15, 9, 59, 50));
    Make({Entry("minute", "10:00:00", "11:29:59", 7, R"("repeat":100,"stopType":1)"),
          Entry("quarter", "11:30:00", "12:30:00", 7, R"("repeat":2500,"stopType":1)"),
          R"({"enabled":1,"playlist":"","command":")" + std::string(kScheduledCommand) +
              R"(","args":["tick"],"day":7,"startTime":"10:00:00","endTime":"12:30:00","repeat":700})"});
    RunTo(Local(2024, 5, 15, 12, 35, 0));

    std::vector<std::string> expected;
    for (int m = 0; m < 90; ++m) {
        const time_t start = Local(2024, 5, 15, 10, m, 0);
        expected.push_back(StartCall("minute", 0, 0, 0, start, start + 59, 1));
    }
    for (int m : {0, 25}) {
        const time_t start = Local(2024, 5, 15, 11, 30 + m, 0);
        expected.push_back(StartCall("quarter", 0, 0, 1, start, start + 25 * 60 - 1, 1));
    }
    expected.push_back(StartCall("quarter", 0, 0, 1, Local(2024, 5, 15, 12, 20, 0),
                                 Local(2024, 5, 15, 12, 30, 0), 1));
    EXPECT_EQ(Starts(), expected);
    // 10:00, 10:07, ... 12:27.
    const size_t ticks = 150 / 7 + 1;
    EXPECT_EQ(Records().WaitFor("command", ticks, std::chrono::seconds(5)).size(), ticks);
    EXPECT_LE(SchedulerInspector(*sched_).RanRecords(), 3u);
    EXPECT_LE(SchedulerInspector(*sched_).Items().size(), 3 * Scheduler::kMaxItemsPerEntry);
}

// A command that blocks until the test opens the gate, and records the name
// of the thread it ran on.
class GateCommand : public Command {
public:
    GateCommand() : Command("Test Gate") {}
    std::unique_ptr<Result> run(const std::vector<std::string>&) override {
        char name[32] = "";
        pthread_getname_np(pthread_self(), name, sizeof(name));
        std::unique_lock<std::mutex> l(lock);
        names.push_back(name);
        changed.notify_all();
        changed.wait(l, [&] { return open; });
        return std::make_unique<Result>("passed");
    }
    void Open() {
        std::lock_guard<std::mutex> l(lock);
        open = true;
        changed.notify_all();
    }
    size_t Seen(size_t atLeast) {
        std::unique_lock<std::mutex> l(lock);
        changed.wait_for(l, std::chrono::seconds(5), [&] { return names.size() >= atLeast; });
        return names.size();
    }
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> names;
    bool open = false;
};

// Scheduled commands run on named threads the runner owns: a bounded number
// at once, a bounded queue behind them, every thread joined.
TEST(ScheduledCommandRunnerTest, BoundedNamedAndJoined) {
    auto* gate = new GateCommand();
    CommandManager::INSTANCE.addCommand(gate);
    Json::Value cmd;
    cmd["command"] = "Test Gate";
    cmd["args"] = Json::Value(Json::arrayValue);
    const size_t total = ScheduledCommandRunner::kMaxThreads + ScheduledCommandRunner::kMaxQueued;
    {
        ScheduledCommandRunner runner;
        for (size_t i = 0; i < total; ++i) {
            ASSERT_TRUE(runner.Run(cmd)) << i;
        }
        EXPECT_FALSE(runner.Run(cmd)); // the queue is full
        EXPECT_EQ(gate->Seen(ScheduledCommandRunner::kMaxThreads),
                  ScheduledCommandRunner::kMaxThreads);
        EXPECT_EQ(runner.Threads(), ScheduledCommandRunner::kMaxThreads);
        gate->Open();
        EXPECT_EQ(gate->Seen(total), total);
        for (int i = 0; i < 500 && runner.Threads() > 0; ++i) {
            runner.Reap();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(runner.Threads(), 0u);
        EXPECT_TRUE(runner.Run(cmd)); // a thread again, joined by the destructor
    }
    EXPECT_EQ(gate->Seen(total + 1), total + 1);
    for (const auto& n : gate->names) {
        EXPECT_EQ(n, "rix-sched-cmd");
    }
    // No thread of the runner is left to use the command.
    CommandManager::INSTANCE.removeCommand(gate);
    delete gate;
}

} // namespace

// ---- the scheduler's commands and status, over real HTTP ------------------

class SchedulerCommandsTest : public SchedulerTest {
protected:
    void SetUp() override {
        SchedulerTest::SetUp();
        for (const char* key : {"DateFormat", "TimeFormat"}) {
            SetSetting(key, "");
        }
        httptest::GlobalInit();
        server = std::make_unique<httpserver::webserver>(
            httpserver::create_webserver(0).max_threads(2));
        ASSERT_TRUE(server->register_resource("/command", &CommandManager::INSTANCE, true));
        ASSERT_TRUE(server->register_resource("/rixd", &rixd, true));
        ASSERT_TRUE(server->start(false));
        base = "http://127.0.0.1:" + std::to_string(server->get_bound_port());
    }
    void TearDown() override {
        server->stop();
        server.reset();
        for (const char* key : {"DateFormat", "TimeFormat"}) {
            SetSetting(key, "");
        }
        SchedulerTest::TearDown();
    }
    // POST "/command" with a command object, as curl -d does; the answer text.
    std::string command(const std::string& name, const std::vector<std::string>& args) {
        Json::Value cmd;
        cmd["command"] = name;
        cmd["args"] = Json::Value(Json::arrayValue);
        for (const auto& a : args) {
            cmd["args"].append(a);
        }
        httptest::Request r;
        r.url = base + "/command";
        r.method = "POST";
        r.hasBody = true;
        r.body = SaveJsonToString(cmd);
        httptest::Reply reply = httptest::Fetch(r);
        EXPECT_EQ(reply.error, CURLE_OK);
        return reply.body;
    }
    std::unique_ptr<httpserver::webserver> server;
    PlayerResource rixd;
    std::string base;
};

TEST_F(SchedulerCommandsTest, StartAndExtendByPostCommand) {
    AddPlaylist("show");
    AddPlaylist("byhand");
    SetNow(Local(2024, 5, 15, 19, 59, 0));
    Make({Entry("show", "20:00:00", "21:00:00"), Entry("later", "20:30:00", "20:45:00")});
    AddPlaylist("later");
    const time_t end = Local(2024, 5, 15, 21, 0, 0);

    EXPECT_EQ(command("Extend Schedule", {}), "Command needs at least 1 argument, found 0");
    EXPECT_EQ(command("Extend Schedule", {"600"}), "Error extending Schedule"); // nothing plays
    EXPECT_EQ(command("Start Next Scheduled Item", {}), "Next scheduled item started");
    ASSERT_EQ(Player::INSTANCE.GetPlaylistName(), "show");
    EXPECT_EQ(Player::INSTANCE.stopTime, end);

    struct Case {
        std::vector<std::string> args;
        const char* answer;
        time_t stop;
    } cases[] = {
        {{"600"}, "Schedule Updated", end + 600},
        {{"50000"}, "Error extending Schedule", end + 600},
        {{"-600", "0"}, "Schedule Updated", end},
        {{"abc"}, nullptr, end},
        {{"60", "x"}, nullptr, end},
    };
    for (const auto& c : cases) {
        std::string answer = command("Extend Schedule", c.args);
        if (c.answer) {
            EXPECT_EQ(answer, c.answer) << c.args[0];
        } else {
            EXPECT_NE(answer, "Schedule Updated") << c.args[0];
        }
        EXPECT_EQ(Player::INSTANCE.stopTime, c.stop) << c.args[0];
    }

    // With a limit the windows within the next hour move as well, from the
    // next tick's reload on.
    EXPECT_EQ(command("Extend Schedule", {"600", "3600"}), "Schedule Updated");
    Step();
    SetNow(Now() + 1);
    Step();
    Json::Value schedule = sched_->GetSchedule();
    ASSERT_GE(schedule["items"].size(), 2u);
    EXPECT_EQ(schedule["items"][0]["args"][0].asString(), "show"); // the playing one first
    EXPECT_EQ(schedule["items"][0]["endTime"].asInt64(), (Json::Int64)(end + 600));
    time_t laterStart = 0;
    for (const auto& item : schedule["items"]) {
        if (item["args"][0].asString() == "later" && !laterStart) {
            laterStart = (time_t)item["startTime"].asInt64();
        }
    }
    EXPECT_EQ(laterStart, Local(2024, 5, 15, 20, 40, 0));
    EXPECT_EQ(schedule["items"][0]["startTimeStr"].asString(), " @ ");

    int repeat = -1;
    SetNow(Local(2024, 5, 15, 20, 10, 0));
    EXPECT_EQ(sched_->GetPlaylistThatShouldBePlaying(repeat), "show");
    EXPECT_EQ(repeat, 0);

    // A playlist started by hand cannot be extended.
    ResetPlayer();
    ASSERT_TRUE(Player::INSTANCE.StartPlaylist("byhand", 0));
    EXPECT_EQ(command("Extend Schedule", {"600"}), "Error extending Schedule");
    EXPECT_EQ(sched_->GetInfo()["status"].asString(), "manual");
}

TEST_F(SchedulerCommandsTest, NothingScheduledAndTheScheduleResource) {
    Make({});
    EXPECT_EQ(command("Start Next Scheduled Item", {}), "Unable to start next scheduled item");
    Json::Value info = sched_->GetInfo();
    EXPECT_EQ(info["nextPlaylist"]["playlistName"].asString(), "No playlist scheduled.");
    EXPECT_EQ(info["nextPlaylist"]["scheduledStartTime"].asInt64(), 0);
    EXPECT_EQ(info["nextPlaylist"]["scheduledStartTimeStr"].asString(), "");
    int repeat = -1;
    EXPECT_EQ(sched_->GetPlaylistThatShouldBePlaying(repeat), "");
    EXPECT_EQ(repeat, 0);

    AddPlaylist("show");
    Make({Entry("show", "20:00:00", "21:00:00", 7, R"("repeat":1)")});
    // A text that does not fit 31 characters is empty, never cut.
    SetSetting("DateFormat", "%A %A %A %A %A");
    EXPECT_EQ(sched_->GetSchedule()["items"][0]["startTimeStr"].asString(), "");
    SetSetting("DateFormat", "%Y-%m-%d");
    SetSetting("TimeFormat", "%H:%M");
    EXPECT_EQ(sched_->GetNextPlaylistStartStr(), "2024-05-15 @ 20:00 - (Everyday)");

    httptest::Reply reply = httptest::Get(base + "/rixd/schedule");
    ASSERT_EQ(reply.code, 200);
    Json::Value doc;
    ASSERT_TRUE(LoadJsonFromString(reply.body, doc)) << reply.body;
    EXPECT_EQ(doc["Status"].asString(), "OK");
    EXPECT_EQ(doc["respCode"].asInt(), 200);
    EXPECT_EQ(doc["Message"].asString(), "");
    const Json::Value& s = doc["schedule"];
    EXPECT_EQ(s["enabled"].asInt(), 1);
    ASSERT_EQ(s["entries"].size(), 1u);
    EXPECT_EQ(s["entries"][0]["id"].asInt(), 0);
    EXPECT_EQ(s["entries"][0]["type"].asString(), "playlist");
    EXPECT_EQ(s["entries"][0]["dayStr"].asString(), "Everyday");
    ASSERT_GE(s["items"].size(), 1u);
    EXPECT_EQ(s["items"][0]["command"].asString(), "Start Playlist");
    EXPECT_EQ(s["items"][0]["startTimeStr"].asString(), "2024-05-15 @ 20:00");

    SetNow(Local(2024, 5, 15, 20, 30, 0));
    EXPECT_EQ(sched_->GetPlaylistThatShouldBePlaying(repeat), "show");
    EXPECT_EQ(repeat, 1);
}
