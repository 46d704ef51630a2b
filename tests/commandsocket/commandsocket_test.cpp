// The command socket of the running daemon, driven by socat.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <thread>
#include <string>
#include <vector>

#include <json/json.h>

#include "PrivateMounts.h"
#include "SocketDaemon.h"
#include "common.h"

namespace {

using rixtest::Ask;
using rixtest::AskAll;
using rixtest::AskUntil;
using rixtest::Matches;

// The two volumes differ from each other and from the 70 set first, so the status shows which
// preset ran.
constexpr const char* kPresets = R"({"commands": [
    {"name": "Mine", "command": "Volume Set", "args": ["40"]},
    {"name": "Slot3", "command": "Volume Set", "args": ["30"], "presetSlot": 3}]})";

struct Case {
    const char* request;
    const char* reply; // '#' stands for a number
};

// The requests go out together and may be handled in any order, so a list must not hold one whose
// reply depends on another. Replies come back in request order, which lets index i pair them with
// their cases.
void expectReplies(const std::vector<Case>& cases) {
    std::vector<std::string> requests;
    for (const auto& c : cases) {
        requests.push_back(c.request);
    }
    std::vector<std::string> replies = AskAll(requests);
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(Matches(cases[i].reply, replies[i]))
            << "request \"" << cases[i].request << "\"\n  expected \"" << cases[i].reply
            << "\"\n  got      \"" << replies[i] << "\"";
    }
}

// Prepares the files but leaves start() to each test, so that a test can first add its own
// configuration, plant files under /run or choose other arguments.
class CommandSocket : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp() before a daemon object exists, so without the private
        // mounts nothing is written to the real /tmp.
        REQUIRE_PRIVATE_MOUNTS();
        daemon = std::make_unique<rixtest::SocketDaemon>();
        if (!daemon->ok()) {
            GTEST_SKIP() << daemon->error();
        }
        daemon->write("config/commandPresets.json", kPresets);
        daemon->writeSequence("show.mseq", 1200); // a minute
        daemon->write("playlists/show.json", R"({"name": "show", "mainPlaylist": [
            {"type": "sequence", "sequenceName": "show.mseq"},
            {"type": "sequence", "sequenceName": "show.mseq"}]})");
    }
    void TearDown() override {
        // This also runs after a skipped SetUp(), when the pointer may still be null. The log has
        // to be read here because destroying the daemon object deletes its directory.
        if (HasFailure() && daemon) {
            std::cerr << daemon->log().substr(0, 20000);
        }
    }
    std::unique_ptr<rixtest::SocketDaemon> daemon;
};

// One daemon goes through idle, presets, a playlist, a lone sequence, a restart and the final
// quit. The order matters: each stage relies on the volume and idle state the one before it left.
TEST_F(CommandSocket, EachCommandGetsItsReplyIdleAndPlaying) {
    ASSERT_TRUE(daemon->start());
    // Waiting for this reply first lets the "s" in the batch below count on volume 70.
    ASSERT_EQ(Ask("v,70"), "2,1,Setting Volume,,,,,,,,,,\n");

    // Idle: these change nothing another of them reads, so they go at once.
    expectReplies({
        {"s", "2,0,70,No playlist scheduled.,\n"},
        {"v", "2,0,Invalid Volume,,,,,,,,,,\n"},
        {"S", "0,Not playing,,,,,,,,,,,\n"},
        {"L", "0,Not playing,,,,,,,,,,,\n"},
        {"d", "2,0,Not playing,,,,,,,,,,\n"},
        {"t,Nope", "2,0,Command Preset Failed,,,,,,,,,,\n"},
        {"t", "2,0,Command Preset Failed,,,,,,,,,,\n"},
        {"LogLevel,Sync,debug", "2,1,Log Level Updated,Sync,debug,,,,,,,,,\n"},
        {"LogLevel,Sync", "2,0,Error Updating Log Level,Sync,,,,,,,,,,\n"},
        {"LogLevel,NoSuchCategory,debug",
         "2,0,Error Updating Log Level,NoSuchCategory,debug,,,,,,,,,\n"},
        {"GetRIXDUptime", "2,1,RIXD Uptime,#,,,,,,,,,\n"},
        {"bogus,1,2", "Invalid command: 'bogus'\n"},
        {"ss", "Invalid command: 'ss'\n"},
        {"e,NoEffect,1", "2,0,Invalid Effect,,,,,,,,,,\n"},
        {"e", "2,0,Invalid Effect,,,,,,,,,,\n"},
        {"p", "2,0,Unknown Playlist,,,,,,,,,,\n"},
        {"P,NoSuchPlaylist", "2,0,Error Starting Playlist,,,,,,,,,,\n"},
        {"NextPlaylistItem", "2,0,No playlist running\n"},
        {"PrevPlaylistItem", "2,0,No playlist running\n"},
        {"GetTestMode", "{ \"enabled\": 0 }\n"},
        {"StopAllEffects", "2,1,All Effects Stopped,,,,,,,,,,\n"},
        {"GetRunningEffects", "2,1,Running Effects\n"},
        {"R", "2,1,Reloading Schedule,,,,,,,,,,\n"},
        {"SetSetting,onlyKey", ""},
        {"StopSequence", ""},
    });

    // Presets by slot and by name: each sets the volume the status shows.
    EXPECT_EQ(Ask("t,3"), "2,1,Command Preset Triggered,1,,,,,,,,,\n");
    // Polled rather than asked once, so a volume that changes shortly after the trigger's reply
    // still passes.
    EXPECT_EQ(AskUntil("s", "2,0,30,No playlist scheduled.,\n"), "2,0,30,No playlist scheduled.,\n");
    // Leaves the volume at 40, which the later status lines of this test expect.
    EXPECT_EQ(Ask("t,Mine"), "2,1,Command Preset Triggered,1,,,,,,,,,\n");
    EXPECT_EQ(AskUntil("s", "2,0,40,No playlist scheduled.,\n"), "2,0,40,No playlist scheduled.,\n");

    // "P" with a position: once, from the second entry (shown 1-based).
    EXPECT_EQ(Ask("P,show,1"), "2,1,Playlist Started,,,,,,,,,,\n");
    // Position 1 counts from zero, so the status shows entry 2 of 2. The '#' fields take numbers
    // that change while the sequence plays.
    const char* playing = "2,1,40,show,sequence,show.mseq,,2,2,#,#,No playlist scheduled.,,0\n";
    EXPECT_TRUE(Matches(playing, AskUntil("s", playing))) << Ask("s");
    // From entry 2 this goes back to entry 1, so the next pattern differs from the last in "1,2"
    // instead of "2,2".
    EXPECT_EQ(Ask("PrevPlaylistItem"), "2,1,Skipping to previous playlist item\n");
    const char* first = "2,1,40,show,sequence,show.mseq,,1,2,#,#,No playlist scheduled.,,0\n";
    EXPECT_TRUE(Matches(first, AskUntil("s", first))) << Ask("s");
    // The minute-long sequence keeps the playlist running through these requests. "S" has to come
    // before NextPlaylistItem, whose refusal depends on the graceful stop; "d" then ends it
    // without waiting for the entry to finish.
    EXPECT_EQ(Ask("L"), "2,1,Playlist Stopping Gracefully After Loop,,,,,,,,,,\n");
    EXPECT_EQ(Ask("S"), "2,1,Playlist Stopping Gracefully,,,,,,,,,,\n");
    EXPECT_EQ(Ask("NextPlaylistItem"), "2,0,Playlist is stopping gracefully\n");
    EXPECT_EQ(Ask("d"), "2,1,Playlist Stopping Now,,,,,,,,,,\n");
    EXPECT_EQ(AskUntil("s", "2,0,40,No playlist scheduled.,\n"), "2,0,40,No playlist scheduled.,\n");

    // A sequence on its own.
    EXPECT_EQ(Ask("StartSequence,show.mseq,2"), "");
    // Without a playlist the name and type fields are empty and the position is 0,0, which tells
    // this state from the playlist's status above.
    const char* alone = "2,1,40,,,show.mseq,,0,0,#,#,No playlist scheduled.,,0\n";
    std::string reply = AskUntil("s", alone);
    EXPECT_TRUE(Matches(alone, reply)) << reply;
    // The same "d" that stopped the playlist now names a sequence in its reply, as no playlist is
    // running.
    EXPECT_EQ(Ask("d"), "2,1,Sequence Stopping Now,,,,,,,,,,\n");
    EXPECT_EQ(AskUntil("s", "2,0,40,No playlist scheduled.,\n"), "2,0,40,No playlist scheduled.,\n");

    // "restart" answers nothing and the daemon comes back, a new start of
    // the same process; "q" answers nothing and the daemon ends normally.
    EXPECT_EQ(Ask("restart"), "");
    EXPECT_TRUE(Matches("2,1,RIXD Uptime,#,,,,,,,,,\n",
                        AskUntil("GetRIXDUptime", "2,1,RIXD Uptime,#,,,,,,,,,\n", 10000)));
    // A reply alone could still come from before the restart, so the log has to show the restart
    // message and a second set-up.
    std::string log = GetFileContents(daemon->media() + "/logs/rixd.log");
    EXPECT_NE(log.find("Performing Restart."), std::string::npos);
    size_t firstSetUp = log.find("Initializing Command Module");
    ASSERT_NE(firstSetUp, std::string::npos);
    // Searching from one past the first hit finds a second occurrence instead of the same one
    // again.
    EXPECT_NE(log.find("Initializing Command Module", firstSetUp + 1), std::string::npos)
        << "the socket is set up again";
    EXPECT_EQ(Ask("q"), "");
    // A time-out gives -1, whose low seven bits are all set, so WIFEXITED is false and the
    // assertion below fails instead of taking it for an exit code.
    int status = daemon->wait(10000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat st;
    EXPECT_NE(stat("/run/rixd/RIXD", &st), 0) << "the socket file is removed at the end";
}

TEST_F(CommandSocket, OnlyOwnerAndGroupMayUseItAndAPlantedLinkIsReplaced) {
    // What another user could have left: an open directory, a link elsewhere.
    ASSERT_EQ(system("rm -rf /run/rixd /tmp/RIXD"), 0);
    ASSERT_EQ(mkdir("/run/rixd", 0777), 0);
    // The umask can take bits from mkdir's mode, for example 0777 to 0755 with 022; chmod makes
    // the directory really open to all.
    ASSERT_EQ(chmod("/run/rixd", 0777), 0);
    // The target need not exist: a dangling link still occupies the path the daemon wants for its
    // own link.
    ASSERT_EQ(symlink("/tmp/elsewhere", "/tmp/RIXD"), 0);
    ASSERT_TRUE(daemon->start());

    struct stat st;
    ASSERT_EQ(stat("/run/rixd", &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so an unexpected one of
    // those fails the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0770u);
    ASSERT_EQ(stat("/run/rixd/RIXD", &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    // readlink does not terminate its result. The zeroed array and the one byte held back keep it
    // a valid string.
    char target[PATH_MAX] = {};
    ASSERT_GT(readlink("/tmp/RIXD", target, sizeof(target) - 1), 0);
    EXPECT_STREQ(target, "/run/rixd/RIXD");

    // A client through the link reaches the daemon.
    rixtest::SocatClient viaLink("bogus", "/tmp/link-client.sock", "/tmp/RIXD");
    EXPECT_EQ(viaLink.finish().reply, "Invalid command: 'bogus'\n");
}

TEST_F(CommandSocket, DatagramsWaitingTogetherEachGetTheirOwnAnswer) {
    ASSERT_TRUE(daemon->start());
    // Stopped, the daemon cannot read: every datagram waits for one
    // readable event.
    ASSERT_EQ(kill(daemon->pid(), SIGSTOP), 0);
    std::vector<std::unique_ptr<rixtest::SocatClient>> clients;
    // The four expected replies all differ, so an answer sent to the wrong client would show.
    const char* requests[] = {"v", "GetTestMode", "bogus", "d"};
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<rixtest::SocatClient>(
            requests[i], "/tmp/together-" + std::to_string(i) + ".sock"));
    }
    // Gives the four socat processes time to start and send while the daemon is stopped, so their
    // datagrams are queued together when it continues.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(kill(daemon->pid(), SIGCONT), 0);
    EXPECT_EQ(clients[0]->finish().reply, "2,0,Invalid Volume,,,,,,,,,,\n");
    EXPECT_EQ(clients[1]->finish().reply, "{ \"enabled\": 0 }\n");
    EXPECT_EQ(clients[2]->finish().reply, "Invalid command: 'bogus'\n");
    EXPECT_EQ(clients[3]->finish().reply, "2,0,Not playing,,,,,,,,,,\n");
}

std::string warnings(rixtest::SocketDaemon& daemon) {
    Json::Value json;
    LoadJsonFromString(
        daemon.ns().output("curl -s --max-time 5 http://127.0.0.1:32322/rixd/status"), json);
    return SaveJsonToString(json["warnings"]);
}

// Goes from no warning through debug and excess back to info, each step building on the level the
// last one set.
TEST_F(CommandSocket, LogLevelRaisesTheWarningOfTheLowestLevel) {
    ASSERT_TRUE(daemon->start());
    EXPECT_EQ(warnings(*daemon).find("A Log Level is set to"), std::string::npos);
    ASSERT_EQ(Ask("LogLevel,Sync,debug"), "2,1,Log Level Updated,Sync,debug,,,,,,,,,\n");
    EXPECT_NE(warnings(*daemon).find("A Log Level is set to Debug"), std::string::npos);
    ASSERT_EQ(Ask("LogLevel,Sync,excess"), "2,1,Log Level Updated,Sync,excess,,,,,,,,,\n");
    std::string raised = warnings(*daemon);
    EXPECT_NE(raised.find("A Log Level is set to Excessive"), std::string::npos) << raised;
    // The Excessive text has to replace the Debug one, not join it.
    EXPECT_EQ(raised.find("A Log Level is set to Debug"), std::string::npos) << raised;
    ASSERT_EQ(Ask("LogLevel,Sync,info"), "2,1,Log Level Updated,Sync,info,,,,,,,,,\n");
    EXPECT_EQ(warnings(*daemon).find("A Log Level is set to"), std::string::npos);
}

// Replies here begin with 8 where the other tests see 2, and the idle status has a shorter form.
// The batch is complete before "s" is asked, so 55 is already set.
TEST_F(CommandSocket, RemoteModeStatus) {
    ASSERT_TRUE(daemon->start({"-m", "remote"}));
    expectReplies({{"d", "8,0,Not playing,,,,,,,,,,\n"}, {"v,55", "8,1,Setting Volume,,,,,,,,,,\n"}});
    EXPECT_EQ(Ask("s"), "8,0,55,,,0,0\n");
}

TEST_F(CommandSocket, LowerPlayStartsThePlaylistTheScheduleWants) {
    // Both files have to exist before start(), since the playlist is expected to run without any
    // request. It has a single entry, hence "1,1" in the status.
    daemon->write("playlists/sched.json", R"({"name": "sched", "repeat": 1, "mainPlaylist": [
        {"type": "sequence", "sequenceName": "show.mseq"}]})");
    daemon->write("config/schedule.json",
                  R"([{"enabled": 1, "playlist": "sched", "day": 7, "startTime": "00:00:00",
                       "endTime": "23:59:59", "repeat": 1}])");
    ASSERT_TRUE(daemon->start());
    // The schedule starts it at once; stopped by hand it stays stopped.
    const char* scheduled = "2,1,#,sched,sequence,show.mseq,,1,1,#,#,*,*,1\n";
    std::string first = AskUntil("s", scheduled);
    ASSERT_TRUE(Matches(scheduled, first)) << first;
    ASSERT_EQ(Ask("d"), "2,1,Playlist Stopping Now,,,,,,,,,,\n");
    // The playlist has to be seen idle first; otherwise the status after "p" could still be that
    // of the first run.
    std::string idle = AskUntil("s", "2,0,#,*,*\n");
    ASSERT_TRUE(Matches("2,0,#,*,*\n", idle)) << idle;

    // "p" asks for exactly what the schedule wants now: the scheduler
    // starts it as scheduled.
    EXPECT_EQ(Ask("p,sched"), "2,1,Playlist Started,,,,,,,,,,\n");
    std::string playing = AskUntil("s", scheduled);
    EXPECT_TRUE(Matches(scheduled, playing)) << playing;
    std::string status = daemon->ns().output("curl -s --max-time 5 http://127.0.0.1:32322/rixd/status");
    Json::Value json;
    ASSERT_TRUE(LoadJsonFromString(status, json)) << status;
    // Checks the scheduler's own view over HTTP, in addition to the playlist state the socket
    // reports.
    EXPECT_EQ(json["scheduler"]["status"].asString(), "playing") << status;
}

} // namespace
