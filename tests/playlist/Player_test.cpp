// The player front: starts by hand and by schedule, scheduled stops, the
// "/set/playlist/#" topics and the status it answers.
#include "PlaylistTestUtil.h"

namespace rixtest {
namespace {

// These tests drive the one shared player by hand: they start a playlist from disk, call Process
// for each pass, and read back status, position and stop data. Because Player::INSTANCE outlives a
// case, the table loops end with StopNow(0) and a further Process so that the next case begins
// idle. Rather than wait for the clock, some tests write stopTime and lastProcessTime directly.
// "long" repeats and has a lead-out, so it is still busy whenever a test stops it, while "short"
// runs out by itself.
class PlayerTest : public MediaDirTest {
protected:
    void SetUp() override {
        MediaDirTest::SetUp();
        // Two 60 s pauses keep the main section from moving on during a test, and the lead-out
        // leaves something to play after a graceful stop. Together they make the size of 3 that
        // the status test expects.
        writePlaylist("long", R"({"name": "long", "repeat": 1, "mainPlaylist": )" +
                                  pauses(2, 60) + ", \"leadOut\": " + pauses(1) + "}");
        // There is no "repeat" here, so this playlist reaches idle without being stopped.
        writePlaylist("short", R"({"name": "short", "mainPlaylist": )" + pauses(2) + "}");
    }
    // Starts a playlist as the scheduler would, with the start time set to now and schedule entry
    // 7, the number GetScheduleEntry has to give back. The caller picks the stop time and stop
    // method; a lower prio is what the interrupting starts below use.
    int scheduled(const std::string& name, int method, time_t stop, int prio = 3, int repeat = 1) {
        time_t now = time(nullptr);
        return Player::INSTANCE.StartScheduledPlaylist(name, 0, repeat, 7, prio, now, stop, method);
    }
};

TEST_F(PlayerTest, AdjustingTheStopTimeOfAScheduledPlaylist) {
    EXPECT_FALSE(Player::INSTANCE.AdjustPlaylistStopTime(60)); // nothing plays
    ASSERT_TRUE(Player::INSTANCE.StartPlaylist("long"));
    EXPECT_FALSE(Player::INSTANCE.AdjustPlaylistStopTime(60)); // started by hand
    // The run started by hand has to end first, so that the start below is the one that sets the
    // schedule data.
    Player::INSTANCE.StopNow(0);
    time_t stop = time(nullptr) + 3600;
    ASSERT_TRUE(scheduled("long", 0, stop));
    EXPECT_TRUE(Player::INSTANCE.WasScheduled());
    EXPECT_EQ(Player::INSTANCE.GetScheduleEntry(), 7);
    // One call may move the stop by -10800 to 43200 seconds, both ends included; one second beyond
    // either end is refused. The order matters: the stop lies 3600 s ahead, so taking off 10800
    // first would put it 7200 s in the past, while after the 43200 it still ends up 36000 s ahead.
    struct Case {
        int seconds;
        bool ok;
    } cases[] = {{43201, false}, {-10801, false}, {43200, true}, {-10800, true}};
    time_t expected = stop;
    for (const auto& c : cases) {
        EXPECT_EQ(Player::INSTANCE.AdjustPlaylistStopTime(c.seconds), c.ok) << c.seconds;
        // Accepted moves add up, and a refused one must leave stopTime as it was: stop, stop, stop
        // + 43200, then stop + 32400.
        expected += c.ok ? c.seconds : 0;
        EXPECT_EQ(Player::INSTANCE.stopTime, expected) << c.seconds;
    }
}

TEST_F(PlayerTest, ScheduledStopsByMethodAndWhetherTheyCountAsForced) {
    struct Case {
        const char* what;
        int method;
        int shortenBy; // seconds taken off a stop 5 s ahead; 0 = a stop already due
        // The values follow the stop method: 2 while stopping gracefully, 3 while stopping after
        // the loop, and 0 once idle.
        int statusAfter;
        int forced;
    } cases[] = {
        {"graceful at the scheduled time", 0, 0, 2, 0},
        {"graceful after loop, shortened", 2, 10, 3, 1},
        {"hard stop at the scheduled time", 1, 0, 0, 0},
        {"hard stop, shortened", 1, 10, 0, 1},
    };
    for (const auto& c : cases) {
        time_t now = time(nullptr);
        // Both forms are due at the pass below. With shortenBy 0 the stop is now - 1; with 10 it
        // starts at now + 5 and the adjustment brings it to now - 5. What differs is the cause,
        // and just the shortened stop counts as forced.
        ASSERT_TRUE(scheduled("long", c.method, c.shortenBy ? now + 5 : now - 1)) << c.what;
        if (c.shortenBy) {
            ASSERT_TRUE(Player::INSTANCE.AdjustPlaylistStopTime(-c.shortenBy));
        }
        // Set back to 0 so that the single pass below acts on the stop time, however recently an
        // earlier pass ran.
        Player::INSTANCE.lastProcessTime = 0;
        Player::INSTANCE.Process();
        EXPECT_EQ(Player::INSTANCE.GetStatus(), c.statusAfter) << c.what;
        EXPECT_EQ(Player::INSTANCE.forceStopped, c.forced) << c.what;
        EXPECT_EQ(Player::INSTANCE.forceStoppedPlaylist, c.forced ? "long" : "") << c.what;
        // The graceful cases are still playing their way out here, so they are cut off before the
        // next scheduled start.
        Player::INSTANCE.StopNow(0);
        Player::INSTANCE.Process();
    }
}

TEST_F(PlayerTest, HardStopUnwindsInsertedPlaylists) {
    ASSERT_TRUE(scheduled("long", 1, time(nullptr) + 100));
    ASSERT_TRUE(Player::INSTANCE.InsertPlaylistImmediate("long"));
    // The insertion shows after this pass: the inserted playlist becomes the current one and the
    // interrupted playlist is its parent.
    Player::INSTANCE.Process();
    ASSERT_NE(playlist->parent, nullptr);
    // Moves the stop into the past instead of waiting 100 seconds for it.
    Player::INSTANCE.stopTime = time(nullptr) - 1;
    Player::INSTANCE.lastProcessTime = 0;
    Player::INSTANCE.Process();
    EXPECT_EQ(Player::INSTANCE.GetStatus(), 0);
    // A null parent shows that the whole stack was unwound, not just the inserted playlist.
    EXPECT_EQ(playlist->parent, nullptr);
}

// A scheduled playlist that interrupts one that stops gracefully waits for
// that stop instead of turning it into a hard one.
TEST_F(PlayerTest, ScheduledStartWaitsForAGracefulStop) {
    // The 0.05 s pause lets the graceful stop finish quickly, and the lead-out gives the waiting
    // start a second stage to wait through.
    writePlaylist("brief", R"({"name": "brief", "repeat": 1, "mainPlaylist": )" +
                               pauses(1, 0.05) + ", \"leadOut\": " + pauses(1) + "}");
    ASSERT_TRUE(scheduled("brief", 0, time(nullptr) + 100));
    Player::INSTANCE.StopGracefully(1, 0);
    // Priority 2 against the 3 of "brief" makes this the interrupting start, and repeat 0 lets
    // "short" end so that the loop below can finish.
    ASSERT_TRUE(scheduled("short", 0, time(nullptr) + 100, 2, 0));
    EXPECT_EQ(Player::INSTANCE.GetPlaylistName(), "brief");
    EXPECT_EQ(Player::INSTANCE.GetStatus(), 2);
    // The priority is already that of the waiting start, although the name and status still belong
    // to "brief".
    EXPECT_EQ(Player::INSTANCE.priority, 2);
    std::vector<std::pair<std::string, int>> seen;
    // The position is sampled before each pass and stored when it differs from the last one, so
    // many passes within one pause give a single pair. The cap of 400 turns a playlist that hangs
    // into a failed comparison.
    for (int i = 0; i < 400 && Player::INSTANCE.IsPlaying(); i++) {
        auto now = std::make_pair(Player::INSTANCE.GetPlaylistName(), Player::INSTANCE.GetPosition());
        if (seen.empty() || seen.back() != now) {
            seen.push_back(now);
        }
        Player::INSTANCE.Process();
        usleep(2000);
    }
    // "brief" ends its entry and plays its lead-out; "short" starts in the
    // pass that ends it.
    std::vector<std::pair<std::string, int>> expected = {
        {"brief", 1}, {"brief", 2}, {"short", 1}, {"short", 2}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(Player::INSTANCE.GetStatus(), 0);
}

TEST_F(PlayerTest, StopRequestCancelsAWaitingScheduledStart) {
    ASSERT_TRUE(scheduled("long", 0, time(nullptr) + 100));
    Player::INSTANCE.StopGracefully(1, 0);
    ASSERT_TRUE(scheduled("short", 0, time(nullptr) + 100, 2));
    // The stop has to drop the waiting start as well as the running playlist; otherwise the next
    // pass would start "short" and the status would not be 0.
    Player::INSTANCE.StopNow(1);
    Player::INSTANCE.Process();
    EXPECT_EQ(Player::INSTANCE.GetStatus(), 0);
}

TEST_F(PlayerTest, PlaylistTopics) {
    // The start payload counts from 0 while positions count from 1, so "1" begins at position 2.
    // Next and stop act on whatever is playing: the name in the topic need not match it.
    struct Case {
        const char* topic;
        const char* payload;
        bool startFirst; // "long" plays before the message
        int status;
        int position;
    } cases[] = {
        {"/set/playlist/long/start", "", false, 1, 1},
        {"/set/playlist/long/start", "1", false, 1, 2},
        {"/set/playlist/whatever/next", "", true, 1, 2},
        {"/set/playlist/ALLPLAYLISTS/stop/graceful", "", true, 2, 1},
        {"/set/playlist/other/stop/graceful", "", true, 2, 1},
        {"/set/playlist/long/stop/now", "", true, 0, 0},
        {"/set/playlist/long", "", true, 1, 1},       // no tail: ignored
        {"/set/playlist/long/bogus", "", true, 1, 1}, // unknown tail: ignored
        {"/set/playlist/../start", "", false, 0, 0},  // refused name
    };
    for (const auto& c : cases) {
        if (c.startFirst) {
            ASSERT_TRUE(Player::INSTANCE.StartPlaylist("long"));
        }
        // Hands the topic straight to the callback registered for this pattern, so no broker is
        // needed.
        Events::InvokeCallback("/set/playlist/#", c.topic, c.payload);
        EXPECT_EQ(Player::INSTANCE.GetStatus(), c.status) << c.topic;
        EXPECT_EQ(Player::INSTANCE.GetPosition(), c.position) << c.topic;
        Player::INSTANCE.StopNow(0);
        Player::INSTANCE.Process();
    }
}

TEST_F(PlayerTest, StatusJSON) {
    Json::Value idle = Player::INSTANCE.GetStatusJSON();
    // The idle status still lists one playlist, with size 0 and a null entry, whereas the list of
    // active playlists in the MQTT status is empty.
    ASSERT_EQ(idle["playlists"].size(), 1u);
    EXPECT_EQ(idle["playlists"][0]["currentState"].asString(), "idle");
    EXPECT_EQ(idle["playlists"][0]["size"].asInt(), 0);
    EXPECT_TRUE(idle["playlists"][0]["currentEntry"].isNull());
    Json::Value mqtt = Player::INSTANCE.GetMqttStatusJSON();
    EXPECT_EQ(mqtt["activePlaylists"].size(), 0u);

    time_t stop = time(nullptr) + 600;
    ASSERT_TRUE(scheduled("long", 2, stop, 4));
    Json::Value s = Player::INSTANCE.GetStatusJSON()["playlists"][0];
    EXPECT_EQ(s["name"].asString(), "long");
    EXPECT_EQ(s["currentState"].asString(), "playing");
    EXPECT_EQ(s["status"].asInt(), 1);
    EXPECT_TRUE(s["scheduled"].asBool());
    EXPECT_EQ(s["position"].asInt(), 1);
    // The size covers all sections, two main entries and one lead-out, while the details below
    // list the main section by itself.
    EXPECT_EQ(s["size"].asInt(), 3);
    EXPECT_EQ(s["stopTime"].asInt64(), (int64_t)stop);
    EXPECT_EQ(s["stopMethod"].asInt(), 2);
    EXPECT_EQ(s["priority"].asInt(), 4);
    EXPECT_EQ(s["currentEntry"]["type"].asString(), "pause");
    EXPECT_EQ(s["details"]["mainPlaylist"].size(), 2u);
    EXPECT_GT(s["lastModified"].asInt64(), 0);
    mqtt = Player::INSTANCE.GetMqttStatusJSON();
    ASSERT_EQ(mqtt["activePlaylists"].size(), 1u);
    EXPECT_EQ(mqtt["activePlaylists"][0]["name"].asString(), "long");
}

TEST_F(PlayerTest, StatusPaths) {
    // The leading slash and a trailing one are both optional, but a further path component is
    // refused.
    for (const char* p : {"/player", "/player/", "/player/status", "player/status/"}) {
        EXPECT_TRUE(Player::IsStatusPath(p)) << p;
    }
    for (const char* p : {"/player/other", "/player/status/more", "/", ""}) {
        EXPECT_FALSE(Player::IsStatusPath(p)) << p;
    }
}

TEST_F(PlayerTest, PlaylistStateIsPublished) {
    ASSERT_TRUE(Player::INSTANCE.StartPlaylist("short"));
    drive(5);
    std::vector<std::string> states = bus.valuesOf("status");
    // Guards the size() - 2 below, which would wrap around on a shorter list. Just the last two
    // values are compared, so earlier messages do not matter.
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[states.size() - 2], "playing");
    EXPECT_EQ(states.back(), "idle");
    std::vector<std::string> names = bus.valuesOf("playlist/name/status");
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], "short");
    EXPECT_EQ(names.back(), "");
    // Going idle still announces the pass: section "New" after the idle topics.
    EXPECT_EQ(bus.valuesOf("playlist/section/status").back(), "New");
}

} // namespace
} // namespace rixtest
