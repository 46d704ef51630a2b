// Branch, dynamic and URL entries from end to end: the real rixd runs in
// namespace A with an E1.31 output to namespace B, where a web peer serves
// the dynamic data, the plug-in queue and the web hooks. The schedule lists
// the show, the scheduler's commands start and extend it, and a receiver
// in B sees the sequences in the order the entries decide.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../commands/tiny_http_server.h"
#include "NetNamespace.h"
#include "RixdInNamespace.h"
#include "TestShow.h"
#include "UdpTestNet.h"
#include "common.h"

namespace {

// Bytes of an E1.31 data packet ahead of the first channel value, so channel 1 sits at index 126
// and a packet with a full universe is 126 + 512 = 638 bytes long.
constexpr size_t kHeader = 126;
constexpr size_t kUniverse = 512;

// Local time of day without the date. A time past midnight wraps: 7200 s after 23:30:00 gives
// 01:30:00.
std::string clockText(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[16];
    strftime(buf, sizeof(buf), "%H:%M:%S", &tm);
    return buf;
}

// SetUp builds the network, the media directory and the web peer but not the daemon: the tests
// first write playlists that contain the peer's port, then call startDaemon(). The peer's replies
// steer the dynamic entries, and the outcome is read from two sides, the packets at fd and the
// requests the peer recorded.
class EntriesOverNetworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        pair = std::make_unique<NetNamespacePair>("en");
        if (!pair->ok()) {
            // TearDown runs after a skip or a failed ASSERT too, so it has to cope with members
            // that were never set.
            GTEST_SKIP() << pair->error();
        }
        dir = MakeMediaDir(::testing::TempDir() + "/rixenXXXXXX",
                           {"/config", "/sequences", "/playlists"});
        ASSERT_FALSE(dir.empty());
        ASSERT_TRUE(PutFileContents(dir + "/settings", "HTTPPort = \"32322\"\n"));
        ASSERT_TRUE(PutFileContents(dir + "/config/co-universes.json",
                                    E131UniverseOutputs(NetNamespacePair::kInterfaceA, 1,
                                                        NetNamespacePair::kAddressB)));
        for (uint8_t id = 1; id <= 4; ++id) {
            writeSequence("s" + std::to_string(id) + ".mseq", id);
        }
        // The web peer listens in B.
        ASSERT_TRUE(pair->b.enter());
        peer = std::make_unique<TinyHttpServer>(NetNamespacePair::kAddressB);
        ASSERT_TRUE(pair->b.leave());
        ASSERT_TRUE(peer->ok());
        peer->setResponder([this](const TinyHttpServer::Request& r) { return answer(r); });
        fd = udpReceiver(pair->b, 5568, NetNamespacePair::kAddressB);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        // The daemon goes first, while the peer and the namespaces it talks through still exist.
        if (pid > 0) {
            NetNamespace::stop(pid);
        }
        peer.reset();
        if (fd >= 0) {
            close(fd);
        }
        pair.reset();
        if (!dir.empty()) {
            ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
        }
    }

    // Every frame of sequence `id` holds `id` on channel 1.
    void writeSequence(const std::string& name, uint8_t id) {
        // Twelve frames of 25 ms make 300 ms per sequence. The id must not be 0, because
        // channelOneUntil() drops zeros.
        ASSERT_TRUE(WriteTestSequence(dir + "/sequences/" + name, 12, kUniverse, 25,
                                      [id](uint32_t, uint32_t c) { return c == 0 ? id : 0; }));
    }

    static std::string sequenceData(int id) {
        return R"({"mainPlaylist": [{"type": "sequence", "sequenceName": "s)" +
               std::to_string(id) + R"(.mseq"}]})";
    }
    // Picks the reply by a piece of the request line. The space after /dyn and /slow pins the end
    // of the path, since HTTP puts a space before the version. Requests that match nothing, such
    // as /hook and prepNextItem, get the default Reply.
    TinyHttpServer::Reply answer(const TinyHttpServer::Request& r) {
        TinyHttpServer::Reply reply;
        if (r.requestLine.find("/dyn ") != std::string::npos) {
            reply.body = sequenceData(3);
        } else if (r.requestLine.find("command=loadNextItem") != std::string::npos) {
            std::lock_guard<std::mutex> l(lock);
            // The first loadNextItem hands out s1, later ones an empty playlist, which marks the
            // queue as drained.
            reply.body = loads++ == 0 ? sequenceData(1) : R"({"mainPlaylist": []})";
        } else if (r.requestLine.find("/slow ") != std::string::npos) {
            reply.delayMs = 30000;
        }
        return reply;
    }

    void startDaemon() {
        pid = SpawnWithEnvironment(pair->a, {RIXD_BINARY, "-f"}, {{"MEDIADIR", dir}},
                                   dir + "/rixd.log");
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(WaitForHttp(pair->a, 32322, "/rixd/status"))
            << GetFileContents(dir + "/rixd.log");
    }
    // curl inside A, at most `seconds`; the body.
    std::string curl(const std::string& method, const std::string& path,
                     const std::string& body = "", int seconds = 5) {
        // The body goes through a file, so the quotes in JSON need no escaping in the shell
        // command. The check is an EXPECT because an ASSERT cannot stand in a function that
        // returns a value.
        const std::string file = dir + "/body.json";
        EXPECT_TRUE(PutFileContents(file, body));
        return pair->a.output("curl -s -m " + std::to_string(seconds) + " -X " + method +
                              " --data-binary @" + file + " http://127.0.0.1:32322" + path);
    }
    std::string command(const std::string& name, const std::string& args) {
        std::string path = "/command/" + name;
        for (size_t at; (at = path.find(' ')) != std::string::npos;) {
            path.replace(at, 1, "%20");
        }
        return curl("POST", path, args);
    }
    // The values of channel 1 in the order they arrive, repeats and zeros
    // left out, until `enough` or 20 s.
    std::vector<int> channelOneUntil(const std::function<bool()>& enough) {
        std::vector<int> seen;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline && !enough()) {
            for (const auto& d : receiveDatagrams(fd, 64, 50, 0)) {
                if (d.bytes.size() != kHeader + kUniverse || d.bytes[kHeader] == 0) {
                    continue;
                }
                int v = d.bytes[kHeader];
                // Compares with the last value only: packets 2, 2, 0, 2, 3 give {2, 3}, and a 2
                // after the 3 would be listed again.
                if (seen.empty() || seen.back() != v) {
                    seen.push_back(v);
                }
            }
        }
        return seen;
    }

    std::unique_ptr<NetNamespacePair> pair;
    std::unique_ptr<TinyHttpServer> peer;
    std::mutex lock;
    int loads = 0;
    std::string dir;
    int fd = -1;
    pid_t pid = -1;
};

TEST_F(EntriesOverNetworkTest, ScheduledShowOfEveryEntryKind) {
    const std::string web = std::string("http://") + NetNamespacePair::kAddressB + ":" +
                            std::to_string(peer->port());
    const std::string host = std::string(NetNamespacePair::kAddressB) + ":" +
                             std::to_string(peer->port());
    ASSERT_TRUE(PutFileContents(dir + "/config/two.json", sequenceData(2)));
    // Counting from 0, the time branch at 2 jumps by its offset of 2 to the loop branch at 4, past
    // s4 at 3. The dynamic entries behind it fetch s3 and s1 from the peer, and the closing hook
    // marks the end of the list.
    ASSERT_TRUE(PutFileContents(dir + "/playlists/show.json", R"({"name": "show",
        "mainPlaylist": [
        {"type": "url", "method": "POST", "data": "start", "url": ")" + web + R"(/hook"},
        {"type": "dynamic", "subType": "file", "dataFile": ")" + dir + R"(/config/two.json"},
        {"type": "branch", "branchType": "Time", "startTime": "00:00:00",
         "compInfo": {"endHour": -1}, "trueNextBranchType": "Offset", "trueNextItem": 2},
        {"type": "sequence", "sequenceName": "s4.mseq"},
        {"type": "branch", "branchType": "Loop", "iterationStart": 2,
         "trueNextBranchType": "Index", "trueNextItem": 1, "falseNextBranchType": "None"},
        {"type": "dynamic", "subType": "url", "url": ")" + web + R"(/dyn"},
        {"type": "dynamic", "subType": "plugin", "pluginName": "queue", "drainQueue": 1,
         "pluginHost": ")" + host + R"("},
        {"type": "url", "method": "POST", "data": "end", "url": ")" + web + R"(/hook"}]})"));
    // A window later today (or tonight): listed, not started by itself.
    const time_t now = time(nullptr);
    ASSERT_TRUE(PutFileContents(dir + "/config/schedule.json",
                                R"([{"enabled": 1, "playlist": "show", "day": 7, "startTime": ")" +
                                    clockText(now + 7200) + R"(", "endTime": ")" +
                                    clockText(now + 10800) + R"("}])"));
    ASSERT_NO_FATAL_FAILURE(startDaemon());

    Json::Value schedule;
    ASSERT_TRUE(LoadJsonFromString(curl("GET", "/rixd/schedule"), schedule));
    EXPECT_EQ(schedule["Status"].asString(), "OK");
    ASSERT_EQ(schedule["schedule"]["entries"].size(), 1u);
    EXPECT_EQ(schedule["schedule"]["entries"][0]["type"].asString(), "playlist");
    ASSERT_GE(schedule["schedule"]["items"].size(), 1u);
    EXPECT_EQ(schedule["schedule"]["items"][0]["args"][0].asString(), "show");

    EXPECT_EQ(command("Start Next Scheduled Item", "[]"), "Next scheduled item started");
    EXPECT_EQ(command("Extend Schedule", R"(["600"])"), "Schedule Updated");
    // The whole list makes eight requests: two hooks, one /dyn and five for the plug-in queue. The
    // closing hook is the last, so waiting for eight also waits for the end.
    std::vector<int> seen = channelOneUntil([&] { return peer->count() >= 8; });
    // Two from the file; four skipped by the time branch; three from the
    // URL; one from the plug-in queue, which then runs dry.
    EXPECT_EQ(seen, (std::vector<int>{2, 3, 1})) << GetFileContents(dir + "/rixd.log");
    std::vector<std::string> calls;
    // Requests are numbered from 1. count() is read anew in each round, so a ninth request that
    // has arrived by then lands in calls and fails the comparison.
    for (size_t i = 1; i <= peer->count(); ++i) {
        TinyHttpServer::Request r = peer->waitForRequest(i);
        std::string line = r.requestLine.substr(0, r.requestLine.find(" HTTP/"));
        size_t at = line.find("command=");
        // A queue request shrinks to what follows the 8 characters of "command=", such as
        // prepNextItem; the others keep method, path and body, as in "POST /hook start".
        calls.push_back(at == std::string::npos ? line + (r.body.empty() ? "" : " " + r.body)
                                                : line.substr(at + 8));
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"POST /hook start", "GET /dyn", "prepNextItem",
                                               "loadNextItem", "startedNextItem", "prepNextItem",
                                               "loadNextItem", "POST /hook end"}));
}

TEST_F(EntriesOverNetworkTest, SelfInclusionAndAHangingHookLeaveTheDaemonAnswering) {
    // Followed without a limit, the 20 self-inclusions would grow to 400 and then 8,000 at the
    // next two levels. The pause after them is the one entry that is not an inclusion.
    std::string twenty;
    for (int i = 0; i < 20; ++i) {
        twenty += R"({"type": "playlist", "name": "selfinc"},)";
    }
    ASSERT_TRUE(PutFileContents(dir + "/playlists/selfinc.json",
                                R"({"name": "selfinc", "mainPlaylist": [)" + twenty +
                                    R"({"type": "pause", "duration": 30}]})"));
    // /slow is answered after 30 s, ten times what a status request may take, so the hook is still
    // pending while the daemon is questioned.
    ASSERT_TRUE(PutFileContents(
        dir + "/playlists/hang.json",
        R"({"name": "hang", "mainPlaylist": [{"type": "url", "url": "http://)" +
            std::string(NetNamespacePair::kAddressB) + ":" + std::to_string(peer->port()) +
            R"(/slow"}]})"));
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    for (const char* name : {"selfinc", "hang"}) {
        command("Start Playlist", std::string(R"([")") + name + R"(", "false"])");
        Json::Value status;
        // If the playlist blocked the daemon's web server, curl would give up after 3 s without a
        // body and the JSON would not load.
        ASSERT_TRUE(LoadJsonFromString(curl("GET", "/rixd/status", "", 3), status)) << name;
        EXPECT_EQ(status["current_playlist"]["playlist"].asString(), name);
        Json::Value schedule;
        EXPECT_TRUE(LoadJsonFromString(curl("GET", "/rixd/schedule", "", 3), schedule)) << name;
        command("Stop Playlist", "[]");
    }
    // By the limits given to curl, the requests from the start of "hang" up to this one take at
    // most 5 + 3 + 3 + 5 + 3 = 19 s. Idle here therefore means that the stop did not wait for the
    // 30 s reply.
    Json::Value status;
    ASSERT_TRUE(LoadJsonFromString(curl("GET", "/rixd/status", "", 3), status));
    EXPECT_EQ(status["status_name"].asString(), "idle");
}

} // namespace
