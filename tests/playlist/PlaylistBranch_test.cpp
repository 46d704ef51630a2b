// Branch and sub-playlist entries and the bounds on self-inclusion, through
// real playlist files and the player, with the schedule clock stepped.
#include <chrono>

#include "PlaylistTestUtil.h"
#include "ScheduleClock.h"
#include "mqtt.h"
#include "playlist/PlaylistEntryBase.h"

namespace rixtest {
namespace {

// Plays small generated playlists in which a branch or a nested playlist decides what comes next,
// and compares the positions visited or the commands run with a table. Time tests store a moment
// here; the schedule code reads it through the function that SetUp installs, with the zone fixed
// to UTC so that hours match. The value is static and outlives a test, so a test that depends on
// the time sets it before starting its playlist. The sub-playlist tests at the end bypass the
// player and step a single entry themselves.
time_t& fakeNow() {
    static time_t now = 0;
    return now;
}
// The time source is installed as a plain function pointer, so it can't carry state and reads the
// shared value instead.
time_t fakeClock() {
    return fakeNow();
}

// Seconds since the epoch of a time of day on 2026-03-10, in UTC.
time_t at(int h, int m, int s) {
    // The arguments are added as plain seconds to midnight of that day: at(10, 0, 0) is 1773100800
    // + 36000 = 1773136800.
    return 1773100800 + h * 3600 + m * 60 + s;
}

// Replaces two process-wide settings, the time zone and the schedule clock, for the length of one
// test. TearDown has to put both back, or later tests in the same process would run on a stopped
// clock.
class BranchTest : public MediaDirTest {
protected:
    void SetUp() override {
        MediaDirTest::SetUp();
        const char* tz = getenv("TZ");
        // The text is copied because setenv may invalidate the pointer that getenv returned. The
        // flag beside it tells an unset variable from an empty one.
        savedTZ = tz ? tz : "";
        hadTZ = tz != nullptr;
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the changed TZ; not every conversion function rereads it by
        // itself.
        tzset();
        SetScheduleTimeSource(&fakeClock);
    }
    void TearDown() override {
        SetScheduleTimeSource(nullptr);
        if (hadTZ) {
            setenv("TZ", savedTZ.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // Needed again after the restore, since changing the variable alone does not update the
        // library's zone data.
        tzset();
        MediaDirTest::TearDown();
    }
    std::string savedTZ;
    bool hadTZ = false;
};

// A branch first, then three pauses; true jumps to the 4th entry.
std::string branchFirst(const std::string& branch) {
    // The branch is position 1 and the pauses are 2, 3 and 4. With a duration of 0 they pass at
    // once, so the visited positions show the branch's choice without real waiting.
    return R"({"name": "b", "mainPlaylist": [)" + branch + R"(,
        {"type": "pause", "duration": 0}, {"type": "pause", "duration": 0},
        {"type": "pause", "duration": 0}]})";
}

std::string timeBranch(const std::string& times) {
    // The argument is a piece of JSON without braces, spliced between other members, so it must be
    // non-empty and have no comma at its end. A false result has target "None", which just goes on
    // to the next entry.
    return R"({"type": "branch", "branchType": "Time", )" + times +
           R"(, "trueNextBranchType": "Index", "trueNextItem": 4,
              "falseNextBranchType": "None"})";
}

// Positions visited when the branch jumps to entry 4, skipping 2 and 3.
const std::vector<int> kTrue = {1, 4};
// Positions visited when the branch falls through. A true branch whose target is the next entry
// gives the same list, as the "Index 0" case shows.
const std::vector<int> kFalse = {1, 2, 3, 4};

TEST_F(BranchTest, TimeAndTargetTable) {
    // The window includes its start and excludes its end: 10:00:00 is true, 09:59:59 and 12:00:00
    // are false.
    const std::string window = R"("startTime": "10:00:00", "endTime": "12:00:00")";
    // A start hour of -1 applies the minutes to whichever hour it is: 13:15:00 is inside, while
    // 13:45:00 and 7:14:59 are outside.
    const std::string hourly =
        R"("compInfo": {"startHour": -1, "startMinute": 15, "endMinute": 45})";
    // A window from 22:00 to 02:00 holds no time at all, because nothing is both at or after 22:00
    // and before 02:00. A missing end reads as 0 and empties the window in the same way, while an
    // end hour of -1 leaves it open. Missing parts count as 0, so "10" is 10:00:00 and "11:30" is
    // 11:30:00.
    struct Case {
        const char* what;
        std::string branch;
        time_t now;
        // Offsets count from the branch itself: from position 1, Offset 2 leads to 3, and Offset
        // 10 points past the four entries and ends the section. Test names are case-sensitive, so
        // "time" is unknown and takes the false target.
        std::vector<int> visited;
    } cases[] = {
        {"inside the window", timeBranch(window), at(11, 0, 0), kTrue},
        {"at the start", timeBranch(window), at(10, 0, 0), kTrue},
        {"one second before the start", timeBranch(window), at(9, 59, 59), kFalse},
        {"at the end", timeBranch(window), at(12, 0, 0), kFalse},
        {"no wrap past midnight, late",
         timeBranch(R"("startTime": "22:00:00", "endTime": "02:00:00")"), at(23, 0, 0), kFalse},
        {"no wrap past midnight, early",
         timeBranch(R"("startTime": "22:00:00", "endTime": "02:00:00")"), at(1, 0, 0), kFalse},
        {"a window from midnight", timeBranch(R"("startTime": "00:00:00", "endTime": "01:00:00")"),
         at(0, 0, 0), kTrue},
        {"hourly, inside", timeBranch(hourly), at(13, 15, 0), kTrue},
        {"hourly, at the end minute", timeBranch(hourly), at(13, 45, 0), kFalse},
        {"hourly, before", timeBranch(hourly), at(7, 14, 59), kFalse},
        {"start and no end is never true", timeBranch(R"("startTime": "10:00:00")"),
         at(23, 0, 0), kFalse},
        {"a negative end hour leaves it open",
         timeBranch(R"("startTime": "10:00:00", "compInfo": {"endHour": -1})"), at(23, 59, 59),
         kTrue},
        {"missing time parts read 0", timeBranch(R"("startTime": "10", "endTime": "11:30")"),
         at(11, 29, 59), kTrue},
        {"\"branchTest\" when \"branchType\" is absent",
         R"({"type": "branch", "branchTest": "Time", "startTime": "10:00:00",
             "endTime": "12:00:00", "trueNextBranchType": "Index", "trueNextItem": "4"})",
         at(11, 0, 0), kTrue},
        {"Index 0 is the entry after the branch",
         timeBranch(window).replace(timeBranch(window).find("\"trueNextItem\": 4"), 17,
                                    "\"trueNextItem\": 0"),
         at(11, 0, 0), kFalse},
        {"Offset 2", R"({"type": "branch", "branchType": "Time", "startTime": "00:00:00",
                        "compInfo": {"endHour": -1},
                        "trueNextBranchType": "Offset", "trueNextItem": 2})",
         at(11, 0, 0), (std::vector<int>{1, 3, 4})},
        {"Offset past the end ends the section",
         R"({"type": "branch", "branchType": "Time", "startTime": "00:00:00",
             "compInfo": {"endHour": -1}, "trueNextBranchType": "Offset", "trueNextItem": 10})",
         at(11, 0, 0), (std::vector<int>{1})},
        {"an unknown test takes the false target",
         R"({"type": "branch", "branchType": "time", "falseNextBranchType": "Index",
             "falseNextItem": 3})",
         at(11, 0, 0), (std::vector<int>{1, 3, 4})},
        {"MQTT without a client is false",
         R"({"type": "branch", "branchType": "MQTT", "mqttTopic": "t", "mqttMessage": "m",
             "trueNextBranchType": "Index", "trueNextItem": 4, "falseNextBranchType": "None"})",
         at(11, 0, 0), kFalse},
    };
    for (const auto& c : cases) {
        // Set before the start, because the branch is evaluated while the playlist is being
        // driven.
        fakeNow() = c.now;
        // The cases reuse one file name, so each start has to load the file as it was just
        // written.
        writePlaylist("b", branchFirst(c.branch));
        ASSERT_TRUE(Player::INSTANCE.StartPlaylist("b", 0)) << c.what;
        EXPECT_EQ(drive(20), c.visited) << c.what;
        // Shows that the playlist came to its end within the passes allowed, rather than being cut
        // off by the limit.
        EXPECT_FALSE(Player::INSTANCE.IsPlaying()) << c.what;
    }
}

// An MQTT branch asks the broker client's cache for the last payload of its
// topic: the exact payload takes the true target, any other the false one.
TEST_F(BranchTest, MqttBranchReadsTheClientsCache) {
    // The test never connects this client. The branch needs its message cache and nothing else, so
    // filling that by hand is enough.
    MosquittoClient client("127.0.0.1", 1, "");
    MosquittoClient* saved = mqtt;
    mqtt = &client;
    const std::string branch =
        R"({"type": "branch", "branchType": "MQTT", "mqttTopic": "show/door", "mqttMessage": "open",
            "trueNextBranchType": "Index", "trueNextItem": 4, "falseNextBranchType": "None"})";
    // "opened" proves that a payload which merely begins with the expected text does not match,
    // and the empty payload counts as a mismatch too.
    struct Case {
        const char* payload;
        std::vector<int> visited;
    } cases[] = {{"open", kTrue}, {"opened", kFalse}, {"", kFalse}};
    for (const auto& c : cases) {
        client.CacheSetMessage("show/door", c.payload);
        writePlaylist("b", branchFirst(branch));
        ASSERT_TRUE(Player::INSTANCE.StartPlaylist("b", 0)) << c.payload;
        EXPECT_EQ(drive(20), c.visited) << c.payload;
    }
    mqtt = saved;
}

// Splits positions into passes of the main section (each begins at 1).
std::vector<std::vector<int>> passes(const std::vector<int>& seen) {
    // Turns {1, 3, 1, 2, 3} into {1, 3} and {1, 2, 3}. This works because the branch at position 1
    // is visited once in every pass.
    std::vector<std::vector<int>> out;
    for (int p : seen) {
        // The check for an empty list gives a sequence that doesn't begin at 1 a row of its own,
        // so back() below is valid.
        if (p == 1 || out.empty()) {
            out.emplace_back();
        }
        out.back().push_back(p);
    }
    return out;
}

TEST_F(BranchTest, LoopTestCountsPassesOfTheMainSection) {
    struct Case {
        const char* what;
        const char* numbers;
        // Pass numbers counted from 1. Start 2 with count 3 gives 2, 5 and 8; the next would be
        // 11, beyond the nine loops. A missing count means every pass from the start on, and a
        // count of 0 or less means the starting pass alone.
        std::vector<int> truePasses;
    } cases[] = {
        {"from pass 2 every 3rd", R"("iterationStart": 2, "iterationCount": 3)", {2, 5, 8}},
        {"every pass by default", "\"iterationStart\": 1", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"a count of 0 is only the starting pass", R"("iterationStart": 4, "iterationCount": 0)",
         {4}},
        {"a negative count likewise", R"("iterationStart": 3, "iterationCount": -2)", {3}},
    };
    for (const auto& c : cases) {
        // True skips the middle pause.
        writePlaylist("loop", std::string(R"({"name": "loop", "repeat": 1, "loopCount": 9,
            "mainPlaylist": [{"type": "branch", "branchType": "Loop", )") +
                                  c.numbers + R"(, "trueNextBranchType": "Index",
                "trueNextItem": 3, "falseNextBranchType": "None"},
              {"type": "pause", "duration": 0}, {"type": "pause", "duration": 0}]})");
        ASSERT_TRUE(Player::INSTANCE.StartPlaylist("loop")) << c.what;
        auto all = passes(drive(100));
        // Checked before the contents, so that a pass number below stands for the same loop of the
        // playlist.
        ASSERT_EQ(all.size(), 9u) << c.what;
        std::vector<int> skipped;
        for (size_t i = 0; i < all.size(); i++) {
            // Position 2 is missing exactly when the branch was true. Any pass that is neither
            // this nor the full {1, 2, 3} fails in the other arm.
            if (all[i] == std::vector<int>{1, 3}) {
                skipped.push_back((int)i + 1);
            } else {
                EXPECT_EQ(all[i], (std::vector<int>{1, 2, 3})) << c.what << " pass " << i + 1;
            }
        }
        EXPECT_EQ(skipped, c.truePasses) << c.what;
    }
}

TEST_F(BranchTest, PlaylistTargetInsertsAnotherPlaylist) {
    // Eleven o'clock lies inside the branch's window, so the playlist target is taken.
    fakeNow() = at(11, 0, 0);
    // The command records the arguments of its runs, which gives the order across both playlists;
    // positions alone could not tell them apart.
    TestCommand* mark = addCommand("Mark");
    writePlaylist("other", R"({"name": "other", "mainPlaylist": [
        {"type": "command", "command": "Mark", "args": ["o1"]},
        {"type": "command", "command": "Mark", "args": ["o2"]}]})");
    writePlaylist("main", R"({"name": "main", "mainPlaylist": [
        {"type": "branch", "branchType": "Time", "startTime": "10:00:00", "endTime": "12:00:00",
         "trueNextBranchType": "Playlist", "trueBranchPlaylist": "other"},
        {"type": "command", "command": "Mark", "args": ["m1"]},
        {"type": "command", "command": "Mark", "args": ["m2"]}]})");
    ASSERT_TRUE(Player::INSTANCE.StartPlaylist("main", 0));
    drive(40);
    std::vector<std::string> ran;
    for (const auto& r : mark->runs) {
        ran.push_back(r.at(0));
    }
    // Inserted after the entry that follows the branch, once.
    EXPECT_EQ(ran, (std::vector<std::string>{"m1", "o1", "o2", "m2"}));
    EXPECT_FALSE(Player::INSTANCE.IsPlaying());
}

// The branch is true in the first pass of each nested copy, so each copy asks for another one. The
// depth limit is what ends this.
TEST_F(BranchTest, PlaylistThatInsertsItselfNestsOnlySoDeep) {
    writePlaylist("self", R"({"name": "self", "mainPlaylist": [
        {"type": "branch", "branchType": "Loop", "trueNextBranchType": "Playlist",
         "trueBranchPlaylist": "self"},
        {"type": "pause", "duration": 0}]})");
    ASSERT_TRUE(Player::INSTANCE.StartPlaylist("self", 0));
    int depth = 0, maxDepth = 0;
    for (int i = 0; i < 200 && Player::INSTANCE.IsPlaying(); i++) {
        depth = 0;
        // Counts from the innermost playlist outwards along the parents; the top level by itself
        // counts as 1.
        for (Playlist* p = playlist; p; p = p->parent) {
            depth++;
        }
        // The depth falls again as nested copies finish, so the peak is kept. It is 5: the top
        // level and four nested ones.
        maxDepth = std::max(maxDepth, depth);
        Player::INSTANCE.Process();
    }
    EXPECT_FALSE(Player::INSTANCE.IsPlaying());
    EXPECT_EQ(maxDepth, 5);
}

TEST_F(BranchTest, SelfInclusionIsBoundedForEveryLoad) {
    std::string twenty;
    for (int i = 0; i < 20; i++) {
        // Each element brings its own comma, which is valid because a pause follows the last of
        // them in the array.
        twenty += R"({"type": "playlist", "name": "many"},)";
    }
    struct Case {
        const char* what;
        const char* name;
        // Bounds on the entry count after loading. "a" and "b" alternate as a, b, a, b, a over
        // five levels, and just "a" has a pause, hence 3. For "many", the depth limit alone would
        // allow 1 + 20 + 400 + 8000 + 160000 = 168421 pauses, so the upper bound of 1001 checks a
        // limit on the total as well.
        int minSize, maxSize;
    } cases[] = {
        // One pause on each of the top level and four nested levels.
        {"direct", "self", 5, 5},
        {"through another (a pause in every other level)", "a", 3, 3},
        {"twenty times", "many", 100, 1001},
    };
    writePlaylist("self", R"({"name": "self", "mainPlaylist": [
        {"type": "playlist", "name": "self"}, {"type": "pause", "duration": 60}]})");
    writePlaylist("a", R"({"name": "a", "mainPlaylist": [
        {"type": "playlist", "name": "b"}, {"type": "pause", "duration": 60}]})");
    writePlaylist("b", R"({"name": "b", "mainPlaylist": [{"type": "playlist", "name": "a"}]})");
    writePlaylist("many", R"({"name": "many", "mainPlaylist": [)" + twenty +
                              R"({"type": "pause", "duration": 60}]})");
    for (const auto& c : cases) {
        ASSERT_TRUE(Player::INSTANCE.StartPlaylist(c.name, 0)) << c.what;
        // Read before any pass has run, so it measures what loading alone pulled in.
        int size = Player::INSTANCE.GetInfo()["size"].asInt();
        EXPECT_GE(size, c.minSize) << c.what;
        EXPECT_LE(size, c.maxSize) << c.what;
        Player::INSTANCE.StopNow(1);
        Player::INSTANCE.Process();
    }
}

// ---- the sub-playlist entry -------------------------------------------------

class SubPlaylistTest : public MediaDirTest {
protected:
    // Builds an entry through the same loader a playlist uses and takes ownership of the result.
    // The loader's pointer can be null, so callers check it before use.
    std::unique_ptr<PlaylistEntryBase> make(const std::string& element) {
        Json::Value json;
        EXPECT_TRUE(LoadJsonFromString(element, json));
        return std::unique_ptr<PlaylistEntryBase>(outer.LoadPlaylistEntry(json));
    }
    // Runs the entry as a playlist would until it finishes.
    int run(PlaylistEntryBase& e) {
        int passes = 0;
        if (!e.StartPlaying()) {
            return 0;
        }
        while (!e.IsFinished() && passes < 50) {
            e.Process();
            passes++;
        }
        return passes;
    }
    // Creates the entries but is never started. As a fixture member it outlives the entries that
    // the tests hold in local variables.
    Playlist outer;
};

const char* const kMarks = R"({"mainPlaylist": [
    {"type": "command", "command": "Mark", "args": ["%s-1"]},
    {"type": "command", "command": "Mark", "args": ["%s-2"]}]})";

std::string marks(const std::string& who) {
    std::string out = kMarks;
    // The search begins at the front each time and stops when no marker is left, so the inserted
    // text must not contain "%s" itself, or the loop would not end.
    for (size_t at; (at = out.find("%s")) != std::string::npos;) {
        out.replace(at, 2, who);
    }
    return out;
}

TEST_F(SubPlaylistTest, NameBeatsTheEmbeddedPlaylistAndEmptyEndsAtOnce) {
    TestCommand* mark = addCommand("Mark");
    writePlaylist("inner", marks("file"));
    writePlaylist("empty", R"({"mainPlaylist": []})");
    struct Case {
        const char* what;
        std::string element;
        std::vector<std::string> ran;
        // What StartPlaying returns. An empty playlist refuses to start, yet it must count as
        // finished, so that a playlist holding it can move on.
        bool starts;
    } cases[] = {
        {"name and embedded", R"({"type": "playlist", "name": "inner", "playlist": )" +
                                  marks("embedded") + "}",
         {"file-1", "file-2"}, true},
        {"empty name, embedded",
         R"({"type": "playlist", "name": "", "playlist": )" + marks("embedded") + "}",
         {"embedded-1", "embedded-2"}, true},
        {"an empty playlist", R"({"type": "playlist", "name": "empty"})", {}, false},
    };
    for (const auto& c : cases) {
        // The cases share one command object, so the runs of the previous case are dropped first.
        mark->runs.clear();
        auto e = make(c.element);
        ASSERT_NE(e, nullptr) << c.what;
        EXPECT_EQ(e->StartPlaying(), c.starts) << c.what;
        for (int i = 0; i < 50 && !e->IsFinished(); i++) {
            e->Process();
        }
        EXPECT_TRUE(e->IsFinished()) << c.what;
        std::vector<std::string> ran;
        for (const auto& r : mark->runs) {
            ran.push_back(r.empty() ? "" : r[0]);
        }
        EXPECT_EQ(ran, c.ran) << c.what;
    }
    // The file has no "name" member, so the message may show a blank name or the file's name;
    // either is accepted.
    EXPECT_TRUE(hasWarning("Playlist  is empty. Nothing to play.") ||
                hasWarning("Playlist empty is empty. Nothing to play."));
}

TEST_F(SubPlaylistTest, StoppingTheEntryStopsItsPlaylistAtOnce) {
    writePlaylist("long", R"({"name": "long", "mainPlaylist": [{"type": "pause", "duration": 60},
                              {"type": "pause", "duration": 60}]})");
    auto e = make(R"({"type": "playlist", "name": "long"})");
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(e->StartPlaying());
    // One pass leaves the inner playlist in its first 60 s pause, so the stop below interrupts it
    // in the middle of an entry.
    e->Process();
    EXPECT_FALSE(e->IsFinished());
    EXPECT_EQ(e->GetConfig()["currentState"].asString(), "playing");
    e->Stop();
    // No pass runs between Stop and this check: the entry has to be finished as soon as Stop
    // returns.
    EXPECT_TRUE(e->IsFinished());
    EXPECT_EQ(e->GetConfig()["currentState"].asString(), "idle");
}

} // namespace
} // namespace rixtest
