// Commands run on another player: a second, real rixd in its own network
// namespace receives them over HTTP; a recording server in this test's
// namespace shows the exact request.

#include "test_util.h"

#include "NetNamespace.h"
#include "commands/Commands.h"
#include "common.h"
#include "tiny_http_server.h"
#include "../httpserver/http_test_client.h"

namespace {

using Strings = std::vector<std::string>;

// The peer binds it in namespace B and TinyHttpServer on namespace A's loopback, so the two never
// clash.
constexpr int kApiPort = 32322; // the port every player's API listens on

// Polls as the command resource does, 1 ms apart, for at most `ms`.
bool waitDone(Command::Result& r, int ms = 5000) {
    // The limit counts sleeps, so slow polls stretch the real wait beyond it. The isDone() in the
    // return catches a result that finished during the last sleep.
    for (int i = 0; i < ms && !r.isDone(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return r.isDone();
}

class RemoteCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!net.ok()) {
            GTEST_SKIP() << net.error();
        }
        for (Command* c : std::initializer_list<Command*>{
                 new URLCommand(), new TriggerRemotePresetCommand(),
                 new TriggerRemotePresetSlotCommand(), new StartRemoteEffectCommand(),
                 new StopRemoteEffectCommand(), new RunRemoteScriptEvent(),
                 new StartRemoteMSEQEffectCommand(), new StartRemotePlaylistCommand()}) {
            cm.addCommand(c);
        }
        // Everything of this test that talks runs in namespace A.
        ASSERT_TRUE(net.a.enter());
        // Set only once enter() has succeeded: a failed ASSERT above returns from SetUp(), and
        // TearDown() must not leave a namespace that was never entered.
        entered = true;
    }
    void TearDown() override {
        // A skip or failure in SetUp() still leads here, so both steps check whether there is
        // anything to undo.
        if (entered) {
            net.a.leave();
        }
        if (peer > 0) {
            NetNamespace::stop(peer);
        }
        cm.Cleanup();
    }

    // The other player: rixd in namespace B with its own media directory.
    void startPeer() {
        // Written before the spawn so the peer finds it when it starts. The volumes differ, 33 and
        // 44, so reading the volume back tells which preset ran.
        media.writePresets(R"([
            {"name": "Quiet", "command": "Volume Set", "args": ["33"]},
            {"name": "Slot 9", "command": "Volume Set", "args": ["44"], "presetSlot": 9}
        ])");
        std::filesystem::create_directories(media.path("/playlists"));
        media.write("/playlists/evening.json",
                    R"({"name": "evening", "repeat": 0,
                        "mainPlaylist": [{"type": "pause", "duration": 3600}]})");
        peer = net.b.spawn({RIXD_BINARY, "-f"}, media.path("/peer.log"));
        ASSERT_GT(peer, 0);
        for (int i = 0; i < 200; ++i) { // up to 10 s for the start-up
            if (get("/rixd/version").code == 200) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "the peer did not answer: " << media.read("/peer.log");
    }

    httptest::Reply get(const std::string& path) {
        return httptest::Get(std::string("http://") + NetNamespacePair::kAddressB + ":" +
                             std::to_string(kApiPort) + path);
    }
    Json::Value peerStatus() {
        Json::Value v;
        // ASSERT cannot be used in a function that returns a value, so a body that does not parse
        // only records a failure and the test goes on.
        EXPECT_TRUE(LoadJsonFromString(get("/rixd/status").body, v));
        return v;
    }

    // Polls the result to its end. One still unfinished after waitDone()'s limit fails the test
    // under the command's name but is returned all the same.
    std::unique_ptr<Command::Result> run(const std::string& name, const Strings& args) {
        auto r = cm.run(name, args);
        EXPECT_TRUE(waitDone(*r)) << name;
        return r;
    }

    NetNamespacePair net{"remotecmd"};
    CommandManager& cm = CommandManager::INSTANCE;
    TempMediaDir media;
    pid_t peer = -1;
    bool entered = false;
};

TEST_F(RemoteCommandsTest, AnotherPlayerRunsThem) {
    startPeer();
    const std::string host = NetNamespacePair::kAddressB;

    auto r = run("Remote Trigger Command Preset", {host, "Quiet"});
    EXPECT_FALSE(r->isError()) << r->get();
    EXPECT_EQ(r->get(), "Preset Triggered");
    // The reply only says that a preset was triggered; the volume read back from the peer shows
    // that it ran there.
    EXPECT_EQ(get("/rixd/volume?simple=true").body, "33");

    r = run("Remote Trigger Command Preset Slot", {host, "9"});
    EXPECT_EQ(r->get(), "Preset Triggered");
    EXPECT_EQ(get("/rixd/volume?simple=true").body, "44");

    // The peer's "Not found" is its answer, not a local error.
    r = run("Remote Trigger Command Preset", {host, "No Such Preset"});
    EXPECT_FALSE(r->isError());
    EXPECT_EQ(r->get(), "Not found");
    r = run("Remote Effect Stop", {host});
    EXPECT_FALSE(r->isError());
    EXPECT_EQ(r->get(), "Not found");

    r = run("Remote Playlist Start", {host, "evening", "false"});
    EXPECT_FALSE(r->isError()) << r->get();
    Json::Value status;
    // The command's answer can come before the playlist runs, hence up to 100 polls, 20 ms apart.
    // The checks below use the last status read, playing or not.
    for (int i = 0; i < 100; ++i) { // the peer's main loop starts it
        status = peerStatus();
        if (status["status_name"].asString() == "playing") {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(status["status_name"].asString(), "playing");
    EXPECT_EQ(status["current_playlist"]["playlist"].asString(), "evening");
    EXPECT_EQ(status["current_playlist"]["type"].asString(), "pause");
    EXPECT_TRUE(status["seconds_played"].isString());
    // 44 is left over from the Slot 9 preset, so this check depends on the steps above.
    EXPECT_EQ(status["volume"].asInt(), 44);
    EXPECT_EQ(status["mode_name"].asString(), "player");
    EXPECT_TRUE(status["uptimeDays"].isDouble());

    // No player listening (namespace A's own loopback): an error with the
    // reason.
    r = run("Remote Effect Stop", {"127.0.0.1", "e"});
    EXPECT_TRUE(r->isError());
    // Without its first letter the word matches both Connect and connect.
    EXPECT_NE(r->get().find("onnect"), std::string::npos) << r->get();
}

TEST_F(RemoteCommandsTest, TheRequestOnTheWire) {
    TinyHttpServer server("127.0.0.1", kApiPort); // namespace A's own loopback
    ASSERT_TRUE(server.ok());
    // The first argument is the host and is not sent; the rest become a JSON array of strings. The
    // MSEQ case therefore posts "m.mseq","true","false", with the flags still quoted, and a host
    // alone posts an empty array. Spaces in the command name become %20 in the path.
    struct Case {
        const char* name;
        Strings args;
        const char* requestLine;
        const char* body;
    } cases[] = {
        {"Remote Run Script", {"127.0.0.1", "my script.sh", "a \"b\" c\\d", "X=1"},
         "POST /command/Run%20Script HTTP/1.1", R"(["my script.sh","a \"b\" c\\d","X=1"])"},
        {"Remote Effect Stop", {"127.0.0.1"}, "POST /command/Effect%20Stop HTTP/1.1", "[]"},
        {"Remote MSEQ Effect Start", {"127.0.0.1", "m.mseq", "true", "false"},
         "POST /command/MSEQ%20Effect%20Start HTTP/1.1", R"(["m.mseq","true","false"])"},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        auto r = run(c.name, c.args);
        EXPECT_EQ(r->get(), "ok");
        // waitForRequest() counts from 1, hence the increment first. The server stores a request
        // before answering it, so this one is already there when run() returns.
        TinyHttpServer::Request req = server.waitForRequest(++n);
        EXPECT_EQ(req.requestLine, c.requestLine);
        EXPECT_EQ(req.body, c.body) << c.name;
    }
    // A wrong count sends nothing.
    EXPECT_EQ(cm.run("Remote Trigger Command Preset Slot", {"127.0.0.1", "1", "2"})->get(),
              "Not found");
    // Gives a stray request time to arrive; the count must still be the three from the loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(server.count(), n);
}

} // namespace
