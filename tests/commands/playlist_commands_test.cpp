// The playlist commands against the real player, with real playlist files in
// a temporary media directory and the main loop's passes driven by hand.

#include "PlaylistTestUtil.h"

#include <atomic>
#include <functional>
#include <thread>

#include "commands/PlaylistCommands.h"
#include "mainloop.h"
#include "settings.h"

namespace {

using Strings = std::vector<std::string>;
using rixtest::pauses;

// What a command answered: error flag and text.
struct Answer {
    bool error;
    std::string text;
    bool operator==(const Answer& o) const { return error == o.error && text == o.text; }
};
std::ostream& operator<<(std::ostream& os, const Answer& a) {
    return os << (a.error ? "error " : "ok ") << '"' << a.text << '"';
}
const bool OK = false;
const bool ERR = true;

template <class C>
Answer RunCmd(const Strings& args = {}) {
    C command;
    std::unique_ptr<Command::Result> r = command.run(args);
    EXPECT_TRUE(r->isDone());
    return {r->isError(), r->get()};
}

using Runner = std::function<Answer(const Strings&)>;

class PlaylistCommandsTest : public rixtest::MediaDirTest {
protected:
    void SetUp() override {
        MediaDirTest::SetUp();
        // 1 lead-in, 4 main and 1 lead-out entries that last long enough
        // not to end during a test, so positions stay put.
        writePlaylist("long", R"({"name": "long", "leadIn": )" + pauses(1, 100) +
                                  R"(, "mainPlaylist": )" + pauses(4, 100) +
                                  R"(, "leadOut": )" + pauses(1, 100) + "}");
        writePlaylist("other", R"({"name": "other", "mainPlaylist": )" + pauses(2, 100) + "}");
        // Entries that end after a few passes.
        writePlaylist("a", R"({"name": "a", "mainPlaylist": )" + pauses(3, kShort) + "}");
        writePlaylist("b", R"({"name": "b", "leadIn": )" + pauses(1, kShort) +
                               R"(, "mainPlaylist": )" + pauses(3, kShort) + "}");
        writePlaylist("intro", R"({"name": "intro", "leadIn": )" + pauses(2) + "}");
    }

    void stopAll() {
        for (int i = 0; i < 8 && Player::INSTANCE.GetStatus() != RIX_STATUS_IDLE; i++) {
            Player::INSTANCE.StopNow(0);
        }
        Player::INSTANCE.Process();
        ASSERT_EQ(status(), RIX_STATUS_IDLE);
    }
    // Runs main-loop passes every 2 ms until the player is idle, or back in
    // `backTo` after another playlist (at most 3 s), and returns each
    // playlist name and position it showed, in order.
    std::vector<std::pair<std::string, int>> play(const std::string& backTo = "") {
        std::vector<std::pair<std::string, int>> seen;
        for (int i = 0; i < 1500 && Player::INSTANCE.IsPlaying(); i++) {
            auto now = std::make_pair(name(), position());
            if (seen.empty() || seen.back() != now) {
                if (!seen.empty() && now.first == backTo && seen.back().first != backTo) {
                    seen.push_back(now);
                    break;
                }
                seen.push_back(now);
            }
            Player::INSTANCE.Process();
            usleep(2000);
        }
        return seen;
    }
    static constexpr double kShort = 0.03; // seconds
    int status() { return Player::INSTANCE.GetStatus(); }
    int position() { return Player::INSTANCE.GetPosition(); }
    std::string name() { return Player::INSTANCE.GetPlaylistName(); }
};

TEST_F(PlaylistCommandsTest, StartForms) {
    struct Case {
        const char* what;
        Runner run;
        Strings args;
        Answer answer;
        int firstPos; // 0: the player stays idle
        int lastPos;  // the range of positions the start may choose
        int repeat;
    } cases[] = {
        {"start", RunCmd<StartPlaylistCommand>, {"long", "false", "false"}, {OK, "Playlist Started"}, 1, 1, 0},
        {"start repeating", RunCmd<StartPlaylistCommand>, {"long", "true"}, {OK, "Playlist Started"}, 1, 1, 1},
        {"start, repeat as 1", RunCmd<StartPlaylistCommand>, {"long", "1", "0"}, {OK, "Playlist Started"}, 1, 1, 1},
        {"start, nothing given", RunCmd<StartPlaylistCommand>, {}, {ERR, "Not found"}, 0, 0, 0},
        {"start, empty name", RunCmd<StartPlaylistCommand>, {"", "false", "false"}, {ERR, "Not found"}, 0, 0, 0},
        {"start, no such file", RunCmd<StartPlaylistCommand>, {"missing"}, {ERR, "Could not start playlist missing"}, 0, 0, 0},
        {"start, outside the folder", RunCmd<StartPlaylistCommand>, {"../config/commandPresets"},
         {ERR, "Could not start playlist ../config/commandPresets"}, 0, 0, 0},
        {"at item 3", RunCmd<StartPlaylistAtCommand>, {"long", "3", "false"}, {OK, "Playlist Started"}, 3, 3, 0},
        {"at item 1", RunCmd<StartPlaylistAtCommand>, {"long", "1", "true"}, {OK, "Playlist Started"}, 1, 1, 1},
        {"at item 0", RunCmd<StartPlaylistAtCommand>, {"long", "0"}, {ERR, "Item numbers start at 1"}, 0, 0, 0},
        {"at item, none given", RunCmd<StartPlaylistAtCommand>, {"long"}, {ERR, "Not found"}, 0, 0, 0},
        // Somewhere in the main section, never in the lead-in or lead-out.
        {"at random", RunCmd<StartPlaylistAtRandomCommand>, {"long", "false"}, {OK, "Playlist Started"}, 2, 5, 0},
        {"toggle from idle", RunCmd<TogglePlaylistCommand>, {"long", "true"}, {OK, "Playlist Started"}, 1, 1, 1},
        {"toggle, no name", RunCmd<TogglePlaylistCommand>, {}, {ERR, "Not found"}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        stopAll();
        EXPECT_EQ(c.run(c.args), c.answer) << c.what;
        if (c.firstPos == 0) {
            EXPECT_EQ(status(), RIX_STATUS_IDLE) << c.what;
            continue;
        }
        EXPECT_EQ(status(), RIX_STATUS_PLAYING) << c.what;
        EXPECT_EQ(name(), "long") << c.what;
        EXPECT_GE(position(), c.firstPos) << c.what;
        EXPECT_LE(position(), c.lastPos) << c.what;
        EXPECT_EQ(Player::INSTANCE.GetRepeat(), c.repeat) << c.what;
    }
}

TEST_F(PlaylistCommandsTest, IfNotRunningLeavesWhatPlaysAlone) {
    ASSERT_EQ(RunCmd<StartPlaylistAtCommand>({"long", "3"}).error, OK);
    const Answer running{OK, "Playlist already running"};
    EXPECT_EQ(RunCmd<StartPlaylistCommand>({"other", "false", "true"}), running);
    EXPECT_EQ(RunCmd<StartPlaylistCommand>({"long", "false", "true"}), running);
    EXPECT_EQ(RunCmd<StartPlaylistAtCommand>({"long", "1", "false", "true"}), running);
    EXPECT_EQ(RunCmd<StartPlaylistAtRandomCommand>({"other", "false", "true"}), running);
    EXPECT_EQ(name(), "long");
    EXPECT_EQ(position(), 3);
    // Without the flag the start replaces it.
    EXPECT_EQ(RunCmd<StartPlaylistCommand>({"other", "false", "false"}).error, OK);
    EXPECT_EQ(name(), "other");
    EXPECT_EQ(position(), 1);
}

TEST_F(PlaylistCommandsTest, StopForms) {
    // Idle: nothing to stop is not an error, and the player stays idle (a
    // graceful stop on an idle playlist would leave it "stopping").
    EXPECT_EQ(RunCmd<StopPlaylistCommand>(), (Answer{OK, "Not playing"}));
    EXPECT_EQ(status(), RIX_STATUS_IDLE);
    EXPECT_EQ(RunCmd<StopGracefullyPlaylistCommand>(), (Answer{OK, "Not playing"}));
    EXPECT_EQ(status(), RIX_STATUS_IDLE);

    struct Case {
        Runner run;
        Strings args;
        Answer answer;
        int status;
    } cases[] = {
        {RunCmd<StopPlaylistCommand>, {}, {OK, "Playlist Stopping Now"}, RIX_STATUS_IDLE},
        {RunCmd<StopGracefullyPlaylistCommand>, {}, {OK, "Playlist Stopping Gracefully"},
         RIX_STATUS_STOPPING_GRACEFULLY},
        {RunCmd<StopGracefullyPlaylistCommand>, {"true"},
         {OK, "Playlist Stopping Gracefully After Loop"}, RIX_STATUS_STOPPING_GRACEFULLY_AFTER_LOOP},
        {RunCmd<TogglePlaylistCommand>, {"other"}, {OK, "Playlist Stopping Now"}, RIX_STATUS_IDLE},
    };
    for (const auto& c : cases) {
        stopAll();
        ASSERT_EQ(RunCmd<StartPlaylistCommand>({"long"}).error, OK);
        EXPECT_EQ(c.run(c.args), c.answer) << c.answer;
        EXPECT_EQ(status(), c.status) << c.answer;
        // Stops by command are stops by hand: the schedule leaves them be.
        EXPECT_EQ(Player::INSTANCE.forceStopped, 1) << c.answer;
        EXPECT_EQ(Player::INSTANCE.forceStoppedPlaylist, "long") << c.answer;
    }
}

TEST_F(PlaylistCommandsTest, SteppingPausingAndResuming) {
    const Answer idle{ERR, "No playlist running"};
    EXPECT_EQ(RunCmd<NextPlaylistCommand>(), idle);
    EXPECT_EQ(RunCmd<PrevPlaylistCommand>(), idle);
    EXPECT_EQ(RunCmd<RestartPlaylistCommand>(), idle);
    EXPECT_EQ(RunCmd<PlaylistPauseCommand>(), idle);
    EXPECT_EQ(RunCmd<PlaylistResumeCommand>(), idle);
    EXPECT_EQ(status(), RIX_STATUS_IDLE);

    ASSERT_EQ(RunCmd<StartPlaylistCommand>({"long"}).error, OK);
    struct Step {
        Runner run;
        Answer answer;
        int status;
        int position;
    } steps[] = {
        {RunCmd<NextPlaylistCommand>, {OK, "Skipping to next playlist item"}, RIX_STATUS_PLAYING, 2},
        {RunCmd<NextPlaylistCommand>, {OK, "Skipping to next playlist item"}, RIX_STATUS_PLAYING, 3},
        {RunCmd<PrevPlaylistCommand>, {OK, "Skipping to previous playlist item"}, RIX_STATUS_PLAYING, 2},
        {RunCmd<RestartPlaylistCommand>, {OK, "Restarting playlist item"}, RIX_STATUS_PLAYING, 2},
        {RunCmd<PlaylistResumeCommand>, {OK, "Playlist Playing"}, RIX_STATUS_PLAYING, 2},
        {RunCmd<PlaylistPauseCommand>, {OK, "Playlist Paused"}, RIX_STATUS_PAUSED, 2},
        {RunCmd<PlaylistPauseCommand>, {OK, "Playlist Paused"}, RIX_STATUS_PAUSED, 2},
        {RunCmd<NextPlaylistCommand>, {ERR, "Playlist is paused"}, RIX_STATUS_PAUSED, 2},
        {RunCmd<PlaylistResumeCommand>, {OK, "Playlist Resumed"}, RIX_STATUS_PLAYING, 2},
        {RunCmd<StopGracefullyPlaylistCommand>, {OK, "Playlist Stopping Gracefully"},
         RIX_STATUS_STOPPING_GRACEFULLY, 2},
        {RunCmd<NextPlaylistCommand>, {ERR, "Playlist is stopping"}, RIX_STATUS_STOPPING_GRACEFULLY, 2},
        {RunCmd<PlaylistResumeCommand>, {ERR, "Playlist is stopping"}, RIX_STATUS_STOPPING_GRACEFULLY, 2},
    };
    int i = 0;
    for (const auto& s : steps) {
        EXPECT_EQ(s.run({}), s.answer) << "step " << i;
        EXPECT_EQ(status(), s.status) << "step " << i;
        EXPECT_EQ(position(), s.position) << "step " << i;
        ++i;
    }
}

TEST_F(PlaylistCommandsTest, InsertedPlaylistsPlayTheirItemsAndHandBack) {
    // After the current entry: one item of "b", then "a" goes on (handed
    // back, it shows its finished entry for one pass).
    ASSERT_EQ(RunCmd<StartPlaylistCommand>({"a"}).error, OK);
    EXPECT_EQ(RunCmd<InsertPlaylistCommand>({"b", "3", "3"}), (Answer{OK, "Playlist Inserted"}));
    EXPECT_EQ(play(), (std::vector<std::pair<std::string, int>>{
                          {"a", 1}, {"b", 3}, {"a", 1}, {"a", 2}, {"a", 3}}));
    EXPECT_EQ(status(), RIX_STATUS_IDLE);

    // Inserting into an idle player plays the insertion alone, to its end.
    EXPECT_EQ(RunCmd<InsertPlaylistCommand>({"b", "2"}), (Answer{OK, "Playlist Inserted"}));
    EXPECT_EQ(play(),
              (std::vector<std::pair<std::string, int>>{{"b", 2}, {"b", 3}, {"b", 4}}));

    // At once: the current entry waits while the insertion plays.
    ASSERT_EQ(RunCmd<StartPlaylistCommand>({"long"}).error, OK);
    EXPECT_EQ(RunCmd<InsertPlaylistImmediate>({"a", "1", "2"}), (Answer{OK, "Playlist Inserted"}));
    EXPECT_EQ(play("long"),
              (std::vector<std::pair<std::string, int>>{{"long", 1}, {"a", 1}, {"a", 2}, {"long", 1}}));
    EXPECT_EQ(name(), "long");
    EXPECT_EQ(position(), 1);
    EXPECT_EQ(status(), RIX_STATUS_PLAYING);

    const struct {
        Runner run;
        Strings args;
        Answer answer;
    } refused[] = {
        {RunCmd<InsertPlaylistCommand>, {}, {ERR, "Not found"}},
        {RunCmd<InsertPlaylistCommand>, {"b", "3", "2"}, {ERR, "End item is before the start item"}},
        {RunCmd<InsertPlaylistImmediate>, {"../a"}, {ERR, "Could not insert playlist ../a"}},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(r.run(r.args), r.answer);
    }
    EXPECT_EQ(name(), "long");
}

TEST_F(PlaylistCommandsTest, RandomItemComesFromTheMainSection) {
    for (int round = 0; round < 5; round++) {
        stopAll();
        ASSERT_EQ(RunCmd<StartPlaylistCommand>({"a"}).error, OK);
        EXPECT_EQ(RunCmd<InsertRandomItemFromPlaylistCommand>({"b"}),
                  (Answer{OK, "Playlist Item Inserted"}));
        auto seen = play();
        // One entry of "b", then "a" as after any insertion.
        ASSERT_EQ(seen.size(), 5u) << "round " << round;
        EXPECT_EQ(seen[1].first, "b");
        // "b" has one lead-in entry: its main entries are positions 2 to 4.
        EXPECT_GE(seen[1].second, 2);
        EXPECT_LE(seen[1].second, 4);
        EXPECT_EQ(seen[3], (std::pair<std::string, int>{"a", 2}));
    }
    const struct {
        Strings args;
        Answer answer;
    } refused[] = {
        {{}, {ERR, "Not found"}},
        {{"missing"}, {ERR, "Could not read playlist missing"}},
        {{"../config/x"}, {ERR, "Not a playlist name: ../config/x"}},
        {{"intro"}, {ERR, "Playlist intro has no main entries"}},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(RunCmd<InsertRandomItemFromPlaylistCommand>(r.args), r.answer);
    }
}

// The daemon's own main-loop pass, driving the real player; everything that
// is not the player is left out.
class PlayerOnlyLoop : public DaemonLoopServices {
public:
    int mode() override { return PLAYER_MODE; }
    bool outputThreadRunning() override { return true; }
    void startOutputThread() override {}
    void forceOutputNow() override {}
    bool overlaysActive() override { return false; }
    bool testing() override { return false; }
    bool bridgeDataLive() override { return false; }
    bool mediaPlaying() override { return false; }
    void checkSchedule(int, int) override {}
    void scheduleProc() override {}
    void periodicPing() override {}
    void publishStats(const std::string&) override {}
    void drainEventQueue() override {}
    void fireTimers() override {}
    void checkGPIOInputs() override {}
    void afterWait() override { passes++; }
    std::atomic<int> passes{0};
};

// "Start Playlist" of one playlist and, a moment later, of another while the
// main loop runs its passes: the one asked for last plays, or its start
// answers an error. Delays vary so the second start lands in every phase of
// the first one and of the loop's pass.
TEST_F(PlaylistCommandsTest, StartWhileAnotherStartsEndsWithTheLastAsked) {
    writePlaylist("first", R"({"name": "first", "mainPlaylist": )" + pauses(2, 100) + "}");
    writePlaylist("second", R"({"name": "second", "mainPlaylist": )" + pauses(2, 100) + "}");
    auto* start = new StartPlaylistCommand();
    CommandManager::INSTANCE.addCommand(start);

    PlayerOnlyLoop services;
    std::atomic<int> run{1};
    MainLoopRunner loop(services, run, 1, 1);
    ASSERT_TRUE(loop.Register({}));
    std::thread mainLoop([&] {
        while (run) {
            loop.RunPass();
        }
    });
    auto waitPasses = [&](int n) {
        int target = services.passes + n;
        for (int i = 0; i < 2000 && services.passes < target; i++) {
            usleep(500);
        }
    };

    constexpr int kPairs = 12;
    int lastPlays = 0;
    for (int i = 0; i < kPairs; i++) {
        auto a = CommandManager::INSTANCE.run("Start Playlist", Strings{"first", "false", "false"});
        ASSERT_FALSE(a->isError()) << a->get();
        usleep(1000 * (1 + (i * 7) % 20));
        auto b = CommandManager::INSTANCE.run("Start Playlist", Strings{"second", "false", "false"});
        waitPasses(20);
        if (b->isError()) {
            continue; // refused, as it said
        }
        EXPECT_EQ(b->get(), "Playlist Started");
        bool plays = status() == RIX_STATUS_PLAYING && name() == "second";
        EXPECT_TRUE(plays) << "pair " << i << ": status " << status() << ", playing '" << name()
                           << "'";
        lastPlays += plays ? 1 : 0;
        Player::INSTANCE.StopNow(0);
        waitPasses(5);
    }
    run = 0;
    mainLoop.join();
    EXPECT_EQ(lastPlays, kPairs);
    CommandManager::INSTANCE.removeCommand(start);
    delete start;
}

} // namespace
