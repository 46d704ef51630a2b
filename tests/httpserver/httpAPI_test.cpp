// APIServer: the daemon's server on the configured port, its failure path and
// the request log lines.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "Player.h"
#include "WarningHolder.h"
#include "common.h"
#include "httpAPI.h"
#include "http_test_client.h"
#include "log.h"
#include "settings.h"

using httptest::Get;

namespace {

// An IPv6 host must come with its brackets, as in "[::1]", because the port follows after a colon.
std::string Url(int port, const std::string& host, const std::string& path) {
    return "http://" + host + ":" + std::to_string(port) + path;
}

// Compares the whole text, so a change of wording makes this return false. The busy port test
// would notice that, while the test that expects no warning would pass regardless.
bool HasWarningFor(int port) {
    const std::string text =
        "HTTP API unavailable: port " + std::to_string(port) + " could not be opened";
    for (const auto& w : WarningHolder::GetWarnings()) {
        if (w == text) {
            return true;
        }
    }
    return false;
}

} // namespace

TEST(APIServer, PortComesFromTheSetting) {
    // Values outside the range of ports, such as "0", "70000" and "-1", and text that is no number
    // all give the default, 32322. The row with "8080" is the one that shows the setting is used
    // at all.
    struct Case {
        const char* value; // nullptr: not set
        int port;
    } cases[] = {
        {"8080", 8080}, {"32322", 32322}, {"0", 32322}, {"70000", 32322}, {"-1", 32322},
        {"abc", 32322},
    };
    for (const auto& c : cases) {
        SetSetting(APIServer::kPortSetting, c.value);
        EXPECT_EQ(APIServer::ConfiguredPort(), c.port) << c.value;
    }
}

TEST(APIServer, ServesOnBothStacksAndReleasesThePort) {
    // The setting has to be stored before Init(), which opens the configured port.
    const int port = httptest::FreePort();
    SetSetting(APIServer::kPortSetting, port);
    {
        // The inner block makes the destructor run before the last check, so the warnings are
        // looked at after the full life of the server.
        APIServer api;
        ASSERT_TRUE(api.Init());
        EXPECT_FALSE(api.Init()) << "a second Init must not build a second server";
        for (const char* host : {"127.0.0.1", "[::1]"}) {
            httptest::Reply r = Get(Url(port, host, "/nothing"));
            ASSERT_EQ(r.error, CURLE_OK) << host;
            EXPECT_EQ(r.code, 404) << host;
            EXPECT_EQ(r.body, "Not Found") << host;
        }
        // The body limit holds before any resource is looked up.
        httptest::Request big;
        big.url = Url(port, "127.0.0.1", "/rixd");
        big.method = "POST";
        big.hasBody = true;
        big.body.assign(httpserver::create_webserver::kDefaultContentSizeLimit + 1, 'x');
        EXPECT_EQ(httptest::Fetch(big).code, 413);

        api.Stop();
        // Two views of a released port: a client can no longer connect, and the port counts as
        // free again.
        EXPECT_EQ(Get(Url(port, "127.0.0.1", "/nothing")).error, CURLE_COULDNT_CONNECT);
        EXPECT_TRUE(httptest::PortIsFree(port));
        api.Stop(); // idempotent; the destructor calls it once more
    }
    EXPECT_FALSE(HasWarningFor(port));
}

TEST(APIServer, BusyPortGivesFalseAndAUserWarning) {
    // Port 0 lets the system choose, and Port() then tells which one it was. Only the IPv4 side is
    // taken, which must be enough to make Init() fail.
    httptest::PortHolder holder(httptest::PortHolder::IPv4, 0);
    ASSERT_TRUE(holder.bound);
    SetSetting(APIServer::kPortSetting, holder.Port());
    APIServer api;
    EXPECT_FALSE(api.Init());
    EXPECT_TRUE(HasWarningFor(holder.Port()));
    // Stop() must also cope with a server that never started.
    api.Stop();
}

TEST(APIServer, LogsRequestsAndResponses) {
    char path[] = "/tmp/rixd-httpapi-log-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // mkstemp() is used only to create a file with a unique name; the log opens it again by its
    // path.
    close(fd);
    SetLogFile(path, false);
    // The level belongs to the whole process, so it is kept here and put back before the checks.
    const int savedLevel = VB_HTTP.level;

    httpserver::http_request req("GET", "/rixd/volume", {{"set", "5", true}, {"simple", "true", true}});
    // At debug level the request is logged but the response is not. The response with its body
    // appears only at the excess level, so the first LogResponse() must leave no trace.
    VB_HTTP.level = LOG_LEVEL_DEBUG;
    LogRequest(req);
    LogResponse(req, 200, "not at debug level");
    VB_HTTP.level = LOG_LEVEL_EXCESS;
    LogResponse(req, 200, "{\"volume\":5}");
    // Without query arguments the logged path must end without a "?".
    httpserver::http_request bare("GET", "/rixd");
    LogRequest(bare);

    VB_HTTP.level = savedLevel;
    SetLogFile("", true);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path);
    const std::string log = text.str();
    EXPECT_NE(log.find("API Req: /rixd/volume?set=5&simple=true\n"), std::string::npos) << log;
    EXPECT_NE(log.find("API Res: /rixd/volume?set=5&simple=true 200 {\"volume\":5}\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("API Req: /rixd\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("not at debug level"), std::string::npos) << log;
}

// "/player" answers the player's status while a playlist plays.
TEST(APIServer, PlayerStatusWhilePlaying) {
    // A writable array, because mkdtemp() replaces the X characters in place.
    char tmpl[] = "/tmp/rixplayerapiXXXXXX";
    std::string dir = mkdtemp(tmpl);
    // Set before the player is initialised and the playlist is started, so that "evening" is found
    // below this directory.
    setenv("MEDIADIR", dir.c_str(), 1);
    ASSERT_EQ(system(("mkdir -p '" + dir + "/playlists'").c_str()), 0);
    std::ofstream(dir + "/playlists/evening.json")
        << R"({"name": "evening", "repeat": 1,
              "mainPlaylist": [{"type": "pause", "duration": 3600}]})";
    Player::INSTANCE.Init();
    ASSERT_TRUE(Player::INSTANCE.StartPlaylist("evening"));
    // One pass by hand, as no main loop runs here. The pause of 3600 seconds keeps the playlist
    // playing during the requests.
    Player::INSTANCE.Process();

    const int port = httptest::FreePort();
    SetSetting(APIServer::kPortSetting, port);
    {
        APIServer api;
        ASSERT_TRUE(api.Init());
        for (const char* path : {"/player", "/player/status"}) {
            httptest::Reply r = Get(Url(port, "127.0.0.1", path));
            EXPECT_EQ(r.code, 200) << path;
            EXPECT_EQ(r.headers["content-type"], "application/json") << path;
            Json::Value status;
            EXPECT_TRUE(LoadJsonFromString(r.body, status)) << r.body;
            EXPECT_NE(r.body.find("evening"), std::string::npos) << r.body;
        }
        EXPECT_EQ(Get(Url(port, "127.0.0.1", "/player/other")).code, 404);
    }
    Player::INSTANCE.StopNow(1);
    // Stopping may take more than one pass, so the player is driven until its status is 0, with
    // 100 passes as the limit.
    for (int i = 0; i < 100 && Player::INSTANCE.GetStatus() != 0; ++i) {
        Player::INSTANCE.Process();
    }
    EXPECT_EQ(Player::INSTANCE.GetStatus(), 0);
    Player::INSTANCE.Cleanup();
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    // The directory is gone by now, so later tests in this process must not be pointed at it.
    unsetenv("MEDIADIR");
}
