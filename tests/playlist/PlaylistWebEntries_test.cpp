// URL and dynamic entries against a loopback HTTP server the test starts,
// driven pass by pass through the player as the main loop drives it.
#include <chrono>
#include <deque>

#include "../commands/tiny_http_server.h"
#include "PlaylistTestUtil.h"

namespace rixtest {
namespace {

using Clock = std::chrono::steady_clock;

// Each test plays one playlist built by playThenMark. The trailing mark proves that the player got
// past the entry under test, and the marks before it show what that entry itself played.
class WebEntryTest : public MediaDirTest {
protected:
    void SetUp() override {
        MediaDirTest::SetUp();
        // The pointer is kept because `mark->runs` is the tests' evidence: tests that loop over
        // cases clear it before each one, so marks() never mixes two playlists.
        mark = addCommand("Mark");
    }
    // Passes of the player, a little apart so the loopback exchange can
    // move, until it is idle or `limitMs` has gone by.
    int driveUntilIdle(int limitMs = 5000) {
        int passes = 0;
        auto end = Clock::now() + std::chrono::milliseconds(limitMs);
        // Both conditions are checked before each pass, so an idle player gets no pass and 0 comes
        // back. Running into the limit is not reported here; the caller notices it because the
        // marks it expects are missing.
        while (Player::INSTANCE.IsPlaying() && Clock::now() < end) {
            Player::INSTANCE.Process();
            passes++;
            usleep(2000);
        }
        return passes;
    }
    // Gives the first argument of each run, in the order of the runs. A run without arguments
    // becomes "" instead of being dropped, so the number of entries still equals the number of
    // runs.
    std::vector<std::string> marks() {
        std::vector<std::string> out;
        for (const auto& r : mark->runs) {
            out.push_back(r.empty() ? "" : r[0]);
        }
        return out;
    }
    // A playlist of `entry` followed by the mark "after".
    void playThenMark(const std::string& entry) {
        // `entry` is pasted in as raw JSON, so it must be one complete object; the comma that
        // follows it is part of the template.
        writePlaylist("web", R"({"name": "web", "mainPlaylist": [)" + entry + R"(,
            {"type": "command", "command": "Mark", "args": ["after"]}]})");
        // A failed assertion leaves only this helper, not the calling test, which then goes on to
        // its own checks.
        ASSERT_TRUE(Player::INSTANCE.StartPlaylist("web", 0));
    }
    TestCommand* mark = nullptr;
    TinyHttpServer server;
};

// Builds the inside of a JSON array, without the brackets. An empty list gives "", so the caller's
// brackets still form a valid empty array. The names are not escaped and must not contain quotes.
std::string markItems(std::initializer_list<const char*> names) {
    std::string out;
    for (const char* n : names) {
        // The comma goes in front of every item but the first: {"d1", "d2"} gives the d1 object, a
        // comma and the d2 object, with nothing trailing.
        out += std::string(out.empty() ? "" : ",") +
               R"({"type": "command", "command": "Mark", "args": [")" + n + R"("]})";
    }
    return out;
}

TEST_F(WebEntryTest, UrlEntryRequestsInPlace) {
    ASSERT_TRUE(server.ok());
    struct Case {
        const char* what;
        std::string entry;
        const char* requestLine; // null: no request reaches the server
        const char* body;
    } cases[] = {
        {"POST sends the data",
         R"({"type": "url", "method": "POST", "data": "on=1", "url": ")" + server.url("/hook") +
             "\"}",
         "POST /hook HTTP/1.1", "on=1"},
        {"\"post\" is a GET",
         R"({"type": "url", "method": "post", "data": "x", "url": ")" + server.url("/g") + "\"}",
         "GET /g HTTP/1.1", ""},
        {"POST without data sends an empty body",
         R"({"type": "url", "method": "POST", "url": ")" + server.url("/empty") + "\"}",
         "POST /empty HTTP/1.1", ""},
        {"a closed port fails and the playlist goes on",
         R"({"type": "url", "url": "http://127.0.0.1:1/closed"})", nullptr, nullptr},
        {"file: is refused",
         R"({"type": "url", "url": "file:///etc/hostname"})", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        mark->runs.clear();
        // The server lives for the whole test and its count keeps growing, so each case looks only
        // at the increase.
        size_t before = server.count();
        playThenMark(c.entry);
        driveUntilIdle();
        // The same result is expected for every case, because a failed or refused request must not
        // stop the playlist from reaching its next entry.
        EXPECT_EQ(marks(), std::vector<std::string>{"after"}) << c.what;
        if (c.requestLine) {
            ASSERT_EQ(server.count(), before + 1) << c.what;
            // Requests are numbered from 1, so with two requests already made the one of this case
            // is number 3, which is `before + 1`.
            auto r = server.waitForRequest(before + 1);
            EXPECT_EQ(r.requestLine, c.requestLine) << c.what;
            EXPECT_EQ(r.body, c.body) << c.what;
        } else {
            EXPECT_EQ(server.count(), before) << c.what;
        }
    }
}

TEST_F(WebEntryTest, SilentPeerHoldsOnlyItsEntryAndStopEndsAtOnce) {
    TinyHttpServer::Reply reply;
    // Twenty seconds is far above the bounds of one second and half a second below, so a pass or a
    // stop that waited for the answer would break them.
    reply.delayMs = 20000;
    server.setReply(reply);
    for (const char* entry : {R"({"type": "url", "url": "%s"})",
                              R"({"type": "dynamic", "subType": "url", "url": "%s"})"}) {
        mark->runs.clear();
        std::string e = entry;
        // The address is known only once the server runs, so it replaces the two characters of the
        // "%s" placeholder here.
        e.replace(e.find("%s"), 2, server.url("/slow"));
        playThenMark(e);
        // Every pass returns at once while the answer is awaited, and the
        // entry stays the current one.
        auto start = Clock::now();
        for (int i = 0; i < 20; i++) {
            Player::INSTANCE.Process();
            EXPECT_EQ(Player::INSTANCE.GetPosition(), 1);
        }
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(1)) << entry;
        EXPECT_TRUE(mark->runs.empty());
        // The clock is restarted so that the stop is timed by itself, without the twenty passes
        // before it.
        start = Clock::now();
        Player::INSTANCE.StopNow(1);
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500)) << entry;
        EXPECT_FALSE(Player::INSTANCE.IsPlaying());
        // The stop gives up the rest of the playlist as well: the mark behind the waiting entry
        // must not run.
        EXPECT_TRUE(mark->runs.empty());
    }
}

TEST_F(WebEntryTest, DynamicDataFromAUrl) {
    ASSERT_TRUE(server.ok());
    // Spaces after a JSON document are legal, so size is the only reason to refuse this body. If
    // the read were merely cut at the limit, the text would still parse and "x" would play.
    const std::string twoMiB(2 * 1024 * 1024, ' ');
    struct Case {
        const char* what;
        std::string status;
        std::string body;
        // Each list ends in "after", since the playlist goes on whatever the data was. In the
        // cases that reject the read, a good "x" item comes before the bad part, so data accepted
        // up to the fault would show as an extra mark.
        std::vector<std::string> played;
    } cases[] = {
        {"an error status with JSON is still parsed", "500 Internal Server Error",
         R"({"mainPlaylist": [)" + markItems({"d1", "d2"}) + "]}", {"d1", "d2", "after"}},
        {"main beats lead-in", "200 OK",
         R"({"leadIn": [)" + markItems({"in"}) + R"(], "mainPlaylist": [)" + markItems({"m"}) +
             "]}",
         {"m", "after"}},
        {"only a lead-out", "200 OK", R"({"leadOut": [)" + markItems({"out"}) + "]}",
         {"out", "after"}},
        {"garbage", "200 OK", "<html>nope", {"after"}},
        {"an empty body", "200 OK", "", {"after"}},
        {"an empty array", "200 OK", R"({"mainPlaylist": []})", {"after"}},
        {"a playlist element rejects the read", "200 OK",
         R"({"mainPlaylist": [)" + markItems({"x"}) + R"(, {"type": "playlist", "name": "p"}]})",
         {"after"}},
        {"a name outside the media folders rejects the read", "200 OK",
         R"({"mainPlaylist": [)" + markItems({"x"}) +
             R"(, {"type": "sequence", "sequenceName": "../../etc/x.mseq"}]})",
         {"after"}},
        {"more than 1 MiB fails the read", "200 OK",
         R"({"mainPlaylist": [)" + markItems({"x"}) + "]}" + twoMiB, {"after"}},
    };
    for (const auto& c : cases) {
        TinyHttpServer::Reply reply;
        reply.status = c.status;
        reply.contentType = "application/json";
        reply.body = c.body;
        // The reply has to be in place before playThenMark starts the player, and it is built anew
        // for each case so that no field carries over.
        server.setReply(reply);
        mark->runs.clear();
        playThenMark(R"({"type": "dynamic", "subType": "url", "url": ")" + server.url("/d") +
                     "\"}");
        driveUntilIdle();
        EXPECT_EQ(marks(), c.played) << c.what;
    }
}

TEST_F(WebEntryTest, DynamicDataFromAFileAndCommandKind) {
    std::string file = dir + "/config/dyn.json";
    // The file keeps its list under `playlistEntries`, while the bodies served over HTTP use
    // `mainPlaylist`, `leadIn` or `leadOut`.
    ASSERT_TRUE(PutFileContents(file, R"({"playlistEntries": [)" + markItems({"f1", "f2"}) + "]}"));
    ASSERT_TRUE(PutFileContents(dir + "/config/empty.json", ""));
    struct Case {
        const char* what;
        std::string entry;
        std::vector<std::string> played;
    } cases[] = {
        {"a file, as given", R"({"type": "dynamic", "subType": "file", "dataFile": ")" + file +
                                 "\"}",
         {"f1", "f2", "after"}},
        {"an empty file", R"({"type": "dynamic", "subType": "file", "dataFile": ")" + dir +
                              "/config/empty.json\"}",
         {"after"}},
        {"a missing file", R"({"type": "dynamic", "subType": "file", "dataFile": "/nope.json"})",
         {"after"}},
        {"command reads nothing", R"({"type": "dynamic", "subType": "command"})", {"after"}},
        {"an unknown kind", R"({"type": "dynamic", "subType": "File"})", {"after"}},
    };
    for (const auto& c : cases) {
        mark->runs.clear();
        playThenMark(c.entry);
        driveUntilIdle();
        EXPECT_EQ(marks(), c.played) << c.what;
    }
}

TEST_F(WebEntryTest, PluginQueueIsDrainedCallByCall) {
    ASSERT_TRUE(server.ok());
    std::mutex lock;
    std::deque<std::string> items = {"q1", "q2", "q3"};
    server.setResponder([&](const TinyHttpServer::Request& r) {
        TinyHttpServer::Reply reply;
        // Only loadNextItem takes an item from the queue. The calls before and after it get a
        // default reply, so they cannot use up an item.
        if (r.requestLine.find("command=loadNextItem") != std::string::npos) {
            std::lock_guard<std::mutex> l(lock);
            std::string list;
            if (!items.empty()) {
                list = markItems({items.front().c_str()});
                items.pop_front();
            }
            reply.body = R"({"mainPlaylist": [)" + list + "]}";
        }
        return reply;
    });
    std::string host = "127.0.0.1:" + std::to_string(server.port());
    // With `drainQueue` set the entry asks again after each item, so three queued items take three
    // full rounds and a fourth that comes back empty.
    playThenMark(R"({"type": "dynamic", "subType": "plugin", "pluginName": "queue",
                     "drainQueue": 1, "pluginHost": ")" + host + "\"}");
    driveUntilIdle();
    EXPECT_EQ(marks(), (std::vector<std::string>{"q1", "q2", "q3", "after"}));
    std::vector<std::string> calls;
    for (size_t i = 1; i <= server.count(); i++) {
        std::string line = server.waitForRequest(i).requestLine;
        size_t at = line.find("command=");
        // "command=" has 8 characters and the value runs to the next space, so
        // "...&command=prepNextItem HTTP/1.1" yields "prepNextItem". A line without a command is
        // kept whole, which makes it visible in the comparison below.
        calls.push_back(at == std::string::npos ? line : line.substr(at + 8, line.find(' ', at) - at - 8));
        EXPECT_EQ(line.find("GET /plugin.php?plugin=queue&page=playlistCallback.php&nopage=1&"), 0u)
            << line;
    }
    // Three rounds of three calls and the two calls of the empty round make 11. There is no
    // startedNextItem in the last round because nothing was started.
    std::vector<std::string> expected;
    for (int i = 0; i < 3; i++) {
        for (const char* c : {"prepNextItem", "loadNextItem", "startedNextItem"}) {
            expected.push_back(c);
        }
    }
    // The last load answers an empty list, which ends the queue.
    expected.push_back("prepNextItem");
    expected.push_back("loadNextItem");
    EXPECT_EQ(calls, expected);
}

TEST_F(WebEntryTest, FailedPrepareEndsBeforeAnyLoad) {
    ASSERT_TRUE(server.ok());
    server.setResponder([](const TinyHttpServer::Request& r) {
        TinyHttpServer::Reply reply;
        // Only the prepare call is cut off. A load would get a valid item, so if one were made
        // after the failure, "loaded" would appear among the marks.
        reply.hangUp = r.requestLine.find("command=prepNextItem") != std::string::npos;
        reply.body = R"({"mainPlaylist": [{"type": "command", "command": "Mark",
                                           "args": ["loaded"]}]})";
        return reply;
    });
    std::string host = "127.0.0.1:" + std::to_string(server.port());
    // The same failure in two ways: a server that takes the request and hangs up, and a port that
    // is expected to be closed, where no request arrives at all.
    for (const std::string& h : {host, std::string("127.0.0.1:1")}) {
        mark->runs.clear();
        size_t before = server.count();
        playThenMark(R"({"type": "dynamic", "subType": "plugin", "pluginName": "queue",
                         "pluginHost": ")" + h + "\"}");
        driveUntilIdle();
        EXPECT_EQ(marks(), std::vector<std::string>{"after"}) << h;
        EXPECT_EQ(server.count(), before + (h == host ? 1 : 0)) << h; // the prepare call only
    }
}

TEST_F(WebEntryTest, GracefulStopSkipsTheRestOfTheDynamicList) {
    ASSERT_TRUE(server.ok());
    TinyHttpServer::Reply reply;
    // The pause is short, so the player can become idle well within the limit of driveUntilIdle,
    // yet long enough to be caught by polling every 2 ms.
    reply.body = R"({"mainPlaylist": [{"type": "pause", "duration": 0.05},)" +
                 markItems({"skipped"}) + "]}";
    server.setReply(reply);
    playThenMark(R"({"type": "dynamic", "subType": "url", "url": ")" + server.url("/d") + "\"}");
    // Until the pause from the data plays.
    auto end = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < end &&
           Player::INSTANCE.GetConfig()["currentEntry"]["dynamic"]["type"].asString() != "pause") {
        Player::INSTANCE.Process();
        usleep(2000);
    }
    // The loop above also ends on its time limit, so this makes sure that the stop really falls
    // into the pause.
    ASSERT_EQ(Player::INSTANCE.GetConfig()["currentEntry"]["dynamic"]["type"].asString(), "pause");
    Player::INSTANCE.StopGracefully(1, 0);
    driveUntilIdle();
    // Neither "skipped" from the data nor the "after" of the outer playlist may run.
    EXPECT_TRUE(mark->runs.empty());
}

// Real sequences to the recording output, in the order the entries decide:
// a dynamic entry's data, a web hook between, a branch that skips one.
class ShowTest : public RecorderTest {};

TEST_F(ShowTest, SequencesPlayInTheOrderTheEntriesDecide) {
    TinyHttpServer hook;
    ASSERT_TRUE(hook.ok());
    // The second argument comes back as the first number of each recorded pair and the third is
    // the number of frames. A frame of three.mseq would therefore show up as a pair starting with
    // 3.
    writeSequence("one.mseq", 1, 6, 10);
    writeSequence("two.mseq", 2, 5, 10);
    writeSequence("three.mseq", 3, 4, 10);
    std::string data = dir + "/config/next.json";
    ASSERT_TRUE(PutFileContents(
        data, R"({"mainPlaylist": [{"type": "sequence", "sequenceName": "two.mseq"}]})"));
    // The offset counts from the branch itself: +1 would be three.mseq, so 2 leads to one.mseq.
    writePlaylist("show", R"({"name": "show", "mainPlaylist": [
        {"type": "dynamic", "subType": "file", "dataFile": ")" + data + R"("},
        {"type": "url", "method": "POST", "data": "after two", "url": ")" + hook.url("/between") +
                              R"("},
        {"type": "branch", "branchType": "Time", "startTime": "00:00:00",
         "compInfo": {"endHour": -1}, "trueNextBranchType": "Offset", "trueNextItem": 2},
        {"type": "sequence", "sequenceName": "three.mseq"},
        {"type": "sequence", "sequenceName": "one.mseq"}]})");
    // useRecorder can fail inside its own body; without this wrapper the test would go on with no
    // recorder in place.
    ASSERT_NO_FATAL_FAILURE(useRecorder());
    ASSERT_TRUE(Player::INSTANCE.StartPlaylist("show", 0));
    // The count bounds the loop: 2000 sleeps of 2 ms allow at least four seconds of playing.
    for (int i = 0; i < 2000 && Player::INSTANCE.IsPlaying(); i++) {
        Player::INSTANCE.Process();
        usleep(2000);
    }
    EXPECT_EQ(Player::INSTANCE.GetStatus(), 0);
    // Eleven pairs in all, (2,0) to (2,4) and then (1,0) to (1,5). A repeated, lost or reordered
    // frame breaks the comparison.
    std::vector<std::pair<int, int>> expected;
    for (int f = 0; f < 5; f++) {
        expected.emplace_back(2, f);
    }
    for (int f = 0; f < 6; f++) {
        expected.emplace_back(1, f);
    }
    EXPECT_EQ(framesSent(), expected);
    // Each sequence publishes its name when it starts and an empty value when it ends, so two.mseq
    // is seen to finish before one.mseq begins.
    EXPECT_EQ(bus.valuesOf("playlist/sequence/status"),
              (std::vector<std::string>{"two.mseq", "", "one.mseq", ""}));
    ASSERT_EQ(hook.count(), 1u);
    EXPECT_EQ(hook.waitForRequest(1).body, "after two");
}

} // namespace
} // namespace rixtest
