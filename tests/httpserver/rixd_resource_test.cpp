// The "/rixd" resource and the daemon status document, over real HTTP
// against the daemon's API server in this process.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "Player.h"
#include "RixdStatus.h"
#include "Scheduler.h"
#include "Sequence.h"
#include "WarningHolder.h"
#include "channeloutput/channeloutputthread.h"
#include "channeltester/ChannelTester.h"
#include "common.h"
#include "httpAPI.h"
#include "http_test_client.h"
#include "log.h"
#include "mediaoutput/mediaoutput.h"
#include "settings.h"

namespace {

// Takes the place of mediaOutput in the remote mode tests. Only the file name passed to the
// constructor matters: it goes into the base class and comes back as "current_song" and
// "media_filename". IsPlaying() answers 1 without any process or file behind it, so the tests set
// the elapsed and remaining seconds in mediaOutputStatus by hand.
class FakeMedia : public MediaOutputBase {
public:
    explicit FakeMedia(const std::string& file) { m_mediaFilename = file; }
    int Start(int) override { return 1; }
    int Stop() override { return 1; }
    int Process() override { return 1; }
    int IsPlaying() override { return 1; }
};

// One API server, player and scheduler serve all tests of the suite, so whatever a test changes in
// them is still there for the next. TearDown() resets the mode and the playlist; a test that
// touches volume, warnings, log level or formats puts them back itself.
class RixdResourceTest : public ::testing::Test {
protected:
    // The order matters. MEDIADIR and the playlist file are in place before the player starts, and
    // the port setting is stored before the server is built and started, so that the server
    // listens where url() sends the requests.
    static void SetUpTestSuite() {
        RixLogger::INSTANCE.Init();
        // mkdtemp() writes the generated name into this array, so it has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/rixd-resource-XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("MEDIADIR", dir.c_str(), 1);
        mkdir((dir + "/playlists").c_str(), 0775);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the player can look for it. The single entry pauses for an hour, so
        // the playlist cannot run out while a test looks at it.
        std::ofstream(dir + "/playlists/evening.json")
            << R"({"name": "evening", "desc": "Every night", "repeat": 1,
                  "mainPlaylist": [{"type": "pause", "duration": 3600}]})";
        Player::INSTANCE.Init();
        scheduler = new Scheduler(); // no schedule file: nothing scheduled
        port = httptest::FreePort();
        SetSetting(APIServer::kPortSetting, port);
        api = new APIServer();
        ASSERT_TRUE(api->Init());
    }
    // Takes things down in the reverse order: the server goes first, so that no request can reach
    // the scheduler or the player while they are being removed.
    static void TearDownTestSuite() {
        delete api;
        api = nullptr;
        delete scheduler;
        scheduler = nullptr;
        Player::INSTANCE.Cleanup();
        ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
        unsetenv("MEDIADIR");
    }
    // gtest runs this after a failed assertion too, so a test may switch the mode or start a
    // playlist and return early without upsetting the next one.
    void TearDown() override {
        settings.mode = PLAYER_MODE;
        stopPlaylist();
    }

    // No main loop runs in this process, so the stop only completes when Process() is called from
    // here. The loop ends as soon as the player reports 0 (idle), and after 100 rounds at the
    // latest, so a player that does not stop cannot hang the run.
    static void stopPlaylist() {
        Player::INSTANCE.StopNow(1);
        for (int i = 0; i < 100 && Player::INSTANCE.GetStatus() != 0; ++i) {
            Player::INSTANCE.Process();
        }
    }

    // The path is appended as it is: it needs its leading slash, and any query string or percent
    // escape must already be in it.
    static std::string url(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    // A null body sends none, while "" counts as a body of length zero. A body goes out through
    // libcurl's POST fields without a Content-Type of its own, so the server receives the JSON
    // labelled as form content and has to parse it all the same.
    static httptest::Reply fetch(const std::string& method, const std::string& path,
                                 const char* body = nullptr) {
        httptest::Request r;
        r.url = url(path);
        r.method = method;
        if (body) {
            r.hasBody = true;
            r.body = body;
        }
        return httptest::Fetch(r);
    }
    // Uses EXPECT and not ASSERT because ASSERT needs a function that returns void. After a
    // failure the caller still gets a value, and its own checks then fail on the missing members.
    static Json::Value status() {
        httptest::Reply r = fetch("GET", "/rixd/status");
        EXPECT_EQ(r.code, 200);
        // Indexing the map creates an empty entry for a header that was not sent, so a missing
        // header shows up as a mismatch and not as an exception.
        EXPECT_EQ(r.headers["content-type"], "application/json");
        Json::Value v;
        EXPECT_TRUE(LoadJsonFromString(r.body, v)) << r.body;
        return v;
    }

    static std::string dir;
    static int port;
    static APIServer* api;
};

std::string RixdResourceTest::dir;
int RixdResourceTest::port = 0;
APIServer* RixdResourceTest::api = nullptr;

// One row: request, then the answer's status, content type and the JSON
// members it must carry (all three result keys when "Status" is given).
struct Row {
    const char* method;
    const char* path;
    const char* body; // null: no body
    int code;
    // Compared with the whole header value, so an added parameter such as a charset would fail the
    // row.
    const char* type;
    const char* status;  // "OK", "ERROR" or null (not a result object)
    // The code inside the JSON, kept apart from the HTTP status because the two can differ: GET
    // /rixd/sequence is answered with HTTP 200 and a respCode of 400.
    int respCode;
    // An empty string is checked, as an empty message; only null skips the comparison.
    const char* message; // null: not checked
    // Only the presence of this member is checked, not its value or type.
    const char* key;     // a further member that must be present, or null
};

// The rows run in order against the one server and some have lasting effects: output is disabled
// and then enabled again, the volume ends at 30 and the HTTP log level changes. PUT and DELETE
// answers carry the same JSON result object as the others but are labelled text/plain.
TEST_F(RixdResourceTest, RequestTable) {
    const char* json = "application/json";
    const char* text = "text/plain";
    const Row rows[] = {
        {"GET", "/rixd/version", nullptr, 200, json, "OK", 200, "", "rixdAPI"},
        {"GET", "/rixd/log", nullptr, 200, json, "OK", 200, "", "log"},
        {"GET", "/rixd/effects", nullptr, 200, json, "OK", 200, "", "runningEffects"},
        {"GET", "/rixd/playlists", nullptr, 200, json, "OK", 200, "", "playlists"},
        {"GET", "/rixd/playlist/filetime", nullptr, 200, json, "OK", 200, "", "fileTime"},
        {"GET", "/rixd/playlist/config", nullptr, 200, json, "OK", 200, "", nullptr},
        {"GET", "/rixd/schedule", nullptr, 200, json, "OK", 200, "", "schedule"},
        {"GET", "/rixd/multiSyncSystems?localOnly=1", nullptr, 200, json, "OK", 200, "", "systems"},
        {"GET", "/rixd/multiSyncStats?reset=1", nullptr, 200, json, "OK", 200, "", "masterIP"},
        // The input statistics: no rows while nothing arrived.
        {"GET", "/rixd/e131stats", nullptr, 200, json, "OK", 200, "", "universes"},
        // Log only: the empty result is the endpoint's fault, answered 200.
        {"GET", "/rixd/sequence", nullptr, 200, json, "ERROR", 400,
         "GET endpoint helper did not set result JSON", nullptr},
        {"GET", "/rixd/Status", nullptr, 404, json, "ERROR", 404,
         "endpoint rixd/Status does not exist", nullptr},
        {"GET", "/rixd", nullptr, 404, json, "ERROR", 404, nullptr, nullptr},

        {"POST", "/rixd/volume/30", nullptr, 200, json, "OK", 200, "Volume set", "volume"},
        {"POST", "/rixd/outputs", R"({"command": "disable"})", 200, json, "OK", 200,
         "channel output disabled", nullptr},
        {"POST", "/rixd/outputs", R"({"command": "enable"})", 200, json, "OK", 200,
         "channel output enabled", nullptr},
        {"POST", "/rixd/outputs", R"({"command": "other"})", 400, json, "ERROR", 400,
         "POST endpoint helper did not set result JSON", nullptr},
        {"POST", "/rixd/outputs", "{}", 400, json, "ERROR", 400, "'command' field not specified",
         nullptr},
        // A body of another JSON type is no object with members.
        {"POST", "/rixd/outputs", "[1, 2]", 400, json, "ERROR", 400,
         "'command' field not specified", nullptr},
        {"POST", "/rixd/outputs/remap", R"({"command": "reload"})", 200, json, "OK", 200,
         "channel remaps reloaded", nullptr},
        {"POST", "/rixd/schedule", R"({"command": "reload"})", 200, json, "OK", 200,
         "Schedule reload triggered", nullptr},
        {"POST", "/rixd/schedule", R"({"cmd": "reload"})", 400, json, "ERROR", 400,
         "'command' field not specified", nullptr},
        {"POST", "/rixd/effects/snow", R"({"command": {"odd": 1}})", 200, json, "OK", 200,
         "PostEffect result would go here", nullptr},
        {"POST", "/rixd/effects/snow", nullptr, 400, json, "ERROR", 400,
         "'command' field not specified", nullptr},
        {"POST", "/rixd/gpio/ext", R"({"config": 1})", 400, json, "ERROR", 400,
         "POST endpoint helper did not set result JSON", nullptr},
        {"POST", "/rixd/gpio/ext", "{}", 400, json, "ERROR", 400, "'config' field not specified",
         nullptr},
        {"POST", "/rixd/morvek/hardware", nullptr, 200, json, "OK", 200,
         "PostMorvekHardware result would go here", nullptr},
        {"POST", "/rixd/log/level/warn:HTTP", nullptr, 200, json, "OK", 200, "Log Level Updated",
         nullptr},
        {"POST", "/rixd/log/level/loud:Nothing", nullptr, 400, json, "ERROR", 400, nullptr, nullptr},
        {"POST", "/rixd/playlists/evening/start", nullptr, 400, json, "ERROR", 400,
         "POST endpoint helper did not set result JSON", nullptr},
        {"POST", "/rixd/playlists/evening/section/main", nullptr, 400, json, "ERROR", 400, nullptr,
         nullptr},
        {"POST", "/rixd/sequences/x.mseq/step/3", nullptr, 400, json, "ERROR", 400, nullptr, nullptr},
        {"POST", "/rixd/settings/reload/Volume", nullptr, 400, json, "ERROR", 400, nullptr, nullptr},
        {"POST", "/rixd/restart", nullptr, 400, json, "ERROR", 400, nullptr, nullptr},
        {"POST", "/rixd/nothing", nullptr, 404, json, "ERROR", 404,
         "endpoint rixd/nothing does not exist", nullptr},
        {"POST", "/rixd", nullptr, 404, json, "ERROR", 404, nullptr, nullptr},

        {"PUT", "/rixd/playlists/evening/settings", "{}", 400, text, "ERROR", 400,
         "PUT endpoint helper did not set result JSON", nullptr},
        {"PUT", "/rixd/playlists/evening", nullptr, 400, text, "ERROR", 400, nullptr, nullptr},
        {"PUT", "/rixd/volume", nullptr, 404, text, "ERROR", 404,
         "endpoint rixd/volume does not exist", nullptr},
        {"DELETE", "/rixd/e131stats", nullptr, 200, text, "OK", 200, "Stats Cleared", nullptr},
        {"DELETE", "/rixd/status", nullptr, 404, text, "ERROR", 404, nullptr, nullptr},
        {"DELETE", "/rixd", nullptr, 404, text, "ERROR", 404, nullptr, nullptr},
    };
    // The "warn:HTTP" row really changes this level in the running process, so it is kept here and
    // put back after the loop.
    const int savedHttpLevel = VB_HTTP.level;
    for (const auto& row : rows) {
        const std::string what = std::string(row.method) + " " + row.path;
        httptest::Reply r = fetch(row.method, row.path, row.body);
        // Covers the transfer alone: a 404 or 400 is still CURLE_OK, since Fetch() does not ask
        // libcurl to fail on HTTP errors. Without an answer the remaining checks would mean
        // nothing, hence ASSERT.
        ASSERT_EQ(r.error, CURLE_OK) << what;
        EXPECT_EQ(r.code, row.code) << what << ": " << r.body;
        EXPECT_EQ(r.headers["content-type"], row.type) << what;
        Json::Value v;
        ASSERT_TRUE(LoadJsonFromString(r.body, v)) << what << ": " << r.body;
        EXPECT_EQ(v["Status"].asString(), row.status) << what;
        EXPECT_EQ(v["respCode"].asInt(), row.respCode) << what;
        // Each answer must carry a text here, even in rows whose wording is not compared.
        ASSERT_TRUE(v["Message"].isString()) << what;
        if (row.message) {
            EXPECT_EQ(v["Message"].asString(), row.message) << what;
        }
        if (row.key) {
            EXPECT_TRUE(v.isMember(row.key)) << what << ": " << r.body;
        }
    }
    VB_HTTP.level = savedHttpLevel;
    // Shows that the "enable" row undid the "disable" row before it; otherwise channel output
    // would stay off for the tests that follow.
    EXPECT_TRUE(ChannelOutputThreadIsEnabled());
}

// The cases build on each other and cannot be reordered. The first sets 50 and the second reads it
// back; "7x" is taken as 7; 300 is cut to 100, which the last case reads. That last case also
// shows that "simple" must be exactly "true": "TRUE" still gets the JSON form. Bodies are compared
// byte for byte, so key order and the lack of spaces count.
TEST_F(RixdResourceTest, VolumeEndpoints) {
    struct Case {
        const char* method;
        const char* path;
        const char* body; // the exact answer
        const char* type;
    } cases[] = {
        {"GET", "/rixd/volume?set=50&simple=true", "50", "text/plain"},
        {"GET", "/rixd/volume?set=&simple=true", "50", "text/plain"}, // empty: unchanged
        {"GET", "/rixd/volume?set=7x", R"({"Message":"","Status":"OK","respCode":200,"volume":7})",
         "application/json"},
        // The answer is the volume in effect, after setVolume's limit.
        {"POST", "/rixd/volume/300",
         R"({"Message":"Volume set","Status":"OK","respCode":200,"volume":100})",
         "application/json"},
        {"GET", "/rixd/volume?simple=TRUE",
         R"({"Message":"","Status":"OK","respCode":200,"volume":100})", "application/json"},
    };
    for (const auto& c : cases) {
        httptest::Reply r = fetch(c.method, c.path);
        EXPECT_EQ(r.code, 200) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
        EXPECT_EQ(r.headers["content-type"], c.type) << c.path;
    }
    // The last cases leave the volume at 100; this sets a fixed value again, directly and without
    // a request.
    setVolume(70);
}

// Unlike the 400 answers in the request table, this one is no JSON result object, so a client
// cannot count on parsing the body of each error.
TEST_F(RixdResourceTest, UnparsablePostBodyIsPlainText) {
    httptest::Reply r = fetch("POST", "/rixd/outputs", "{not json");
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(r.body, "Error parsing POST content");
    EXPECT_EQ(r.headers["content-type"], "text/plain");
}

TEST_F(RixdResourceTest, ShutdownAnswersThenAsksTheMainLoopToStop) {
    int asked = 0;
    // Starts as true so that the final check proves the handler was called with false, and not
    // merely that nothing touched the variable.
    bool restart = true;
    RegisterShutdownHandler([&](bool r) {
        ++asked;
        restart = r;
    });
    httptest::Reply r = fetch("POST", "/rixd/shutdown");
    // The handler holds references to this test's locals, so it is replaced by an empty one before
    // they go out of scope, and before the checks. The count is read without waiting: the handler
    // must have run by the time the answer has arrived.
    RegisterShutdownHandler({});
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, R"({"Message":"Shutting down rixd","Status":"OK","respCode":200})");
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(restart);
}

// ---- the status document -----------------------------------------------------

enum Kind { Text, Int, Real, Bool, Object, Array };

// Tells JSON types apart strictly, so that a number whose type changes between documents is
// noticed.
bool hasKind(const Json::Value& v, Kind k) {
    switch (k) {
    case Text:
        return v.isString();
    case Int:
        // JsonCpp's isIntegral() also accepts a real with a whole value, such as 3.0, so reals are
        // ruled out by type: 0 counts as Int, 0.0 as Real.
        return v.isIntegral() && !v.isBool() && v.type() != Json::realValue;
    case Real:
        return v.type() == Json::realValue;
    case Bool:
        return v.isBool();
    case Object:
        return v.isObject();
    case Array:
        return v.isArray();
    }
    return false;
}

// Keys that player, bridge and remote documents all carry. The day, hour and minute counts must be
// reals even when they are whole, while "uptimeSeconds" and "uptimeTotalSeconds" are integers.
const std::pair<const char*, Kind> kCommonKeys[] = {
    {"rixd", Text},         {"uuid", Text},          {"mode", Int},
    {"mode_name", Text},    {"status", Int},         {"bridging", Bool},
    {"multisync", Bool},    {"status_name", Text},   {"volume", Int},
    {"time", Text},         {"timeStrFull", Text},   {"timeStr", Text},
    {"dateStr", Text},      {"uptime", Text},        {"uptimeTotalSeconds", Int},
    {"uptimeSeconds", Int}, {"uptimeDays", Real},    {"uptimeMinutes", Real},
    {"uptimeHours", Real},  {"uptimeStr", Text},
};
// Present in player and remote mode, also when idle. The second counts are texts here ("75", not
// 75), and a client has to convert them.
const std::pair<const char*, Kind> kPlaybackKeys[] = {
    {"current_sequence", Text},  {"current_song", Text},   {"seconds_played", Text},
    {"seconds_remaining", Text}, {"time_elapsed", Text},   {"time_remaining", Text},
};

// Reads through a const reference, so looking up a missing key gives a null value and adds nothing
// to the document. A missing key therefore fails twice, once as absent and once as the wrong kind.
void expectKinds(const Json::Value& v, const std::pair<const char*, Kind>* keys, size_t n,
                 const std::string& what) {
    for (size_t i = 0; i < n; ++i) {
        EXPECT_TRUE(v.isMember(keys[i].first)) << what << ": no " << keys[i].first;
        EXPECT_TRUE(hasKind(v[keys[i].first], keys[i].second))
            << what << ": " << keys[i].first << " = " << SaveJsonToString(v[keys[i].first], "");
    }
}

// Counts the elements with sizeof, which works for the arrays themselves only; given a pointer,
// the count would be wrong. Failures are reported from inside expectKinds(), so `what` has to tell
// which document was meant.
#define EXPECT_KINDS(v, keys, what) expectKinds(v, keys, sizeof(keys) / sizeof(keys[0]), what)

// Takes one document before and one after a playlist starts. Some keys change type between the
// two: "repeat_mode" is a text while idle and an integer while playing.
TEST_F(RixdResourceTest, PlayerStatusIdleAndPlaying) {
    Json::Value idle = status();
    EXPECT_KINDS(idle, kCommonKeys, "idle");
    EXPECT_KINDS(idle, kPlaybackKeys, "idle");
    EXPECT_FALSE(idle.isMember("Status")) << "the bare document, no result keys";
    EXPECT_EQ(idle["rixd"].asString(), "running");
    // Plain numbers, not the mode constants, because clients see these values: 2 for player here,
    // 1 for bridge below.
    EXPECT_EQ(idle["mode"].asInt(), 2);
    EXPECT_EQ(idle["mode_name"].asString(), "player");
    EXPECT_EQ(idle["status"].asInt(), 0);
    EXPECT_EQ(idle["status_name"].asString(), "idle");
    EXPECT_EQ(idle["volume"].asInt(), getVolume());
    EXPECT_EQ(SaveJsonToString(idle["MQTT"], ""), R"({"configured":false,"connected":false})");
    EXPECT_EQ(SaveJsonToString(idle["next_playlist"], ""),
              R"({"playlist":"No playlist scheduled.","start_time":""})");
    EXPECT_EQ(idle["scheduler"]["status"].asString(), "idle");
    EXPECT_EQ(idle["scheduler"]["enabled"].asInt(), 1);
    EXPECT_EQ(idle["repeat_mode"].asString(), "0"); // text while idle
    EXPECT_EQ(idle["current_playlist"]["count"].asString(), "0");
    EXPECT_EQ(idle["seconds_played"].asString(), "0");
    EXPECT_EQ(idle["time_elapsed"].asString(), "00:00");
    EXPECT_FALSE(idle.isMember("seconds_elapsed"));
    EXPECT_FALSE(idle.isMember("sensors"));
    EXPECT_FALSE(idle.isMember("warnings")) << "absent, never []";

    ASSERT_TRUE(Player::INSTANCE.StartPlaylist("evening"));
    // One step by hand, in place of the main loop, before the status is read.
    Player::INSTANCE.Process();
    Json::Value playing = status();
    EXPECT_KINDS(playing, kCommonKeys, "playing");
    EXPECT_KINDS(playing, kPlaybackKeys, "playing");
    EXPECT_EQ(playing["status"].asInt(), 1);
    EXPECT_EQ(playing["status_name"].asString(), "playing");
    EXPECT_TRUE(playing["repeat_mode"].isInt());
    const Json::Value& cp = playing["current_playlist"];
    EXPECT_EQ(cp["playlist"].asString(), "evening");
    EXPECT_EQ(cp["description"].asString(), "Every night");
    EXPECT_EQ(cp["type"].asString(), "pause");
    EXPECT_EQ(cp["count"].asString(), "1");
    EXPECT_EQ(cp["index"].asString(), "1");
    EXPECT_TRUE(playing["seconds_elapsed"].isString());
    // The pause lasts 3600 seconds and the clock runs on between the start and the request, so up
    // to two seconds may have gone: 3598 to 3600 pass.
    const int remaining = atoi(playing["seconds_remaining"].asCString());
    EXPECT_GE(remaining, 3598);
    EXPECT_LE(remaining, 3600);
    // The playlist was started by a direct call and not by a schedule entry, which the scheduler
    // part reports as "manual".
    EXPECT_EQ(playing["scheduler"]["status"].asString(), "manual");
    EXPECT_EQ(playing["scheduler"]["currentPlaylist"]["playlistName"].asString(), "evening");

    // The other playlist endpoints see the same playlist.
    Json::Value pl;
    ASSERT_TRUE(LoadJsonFromString(fetch("GET", "/rixd/playlists").body, pl));
    // The whole list is compared, which works because the suite's own media directory holds just
    // this one playlist.
    EXPECT_EQ(SaveJsonToString(pl["playlists"], ""), R"(["evening"])");
    ASSERT_TRUE(LoadJsonFromString(fetch("GET", "/rixd/playlist/config").body, pl));
    EXPECT_EQ(pl["name"].asString(), "evening");
    EXPECT_EQ(pl["Status"].asString(), "OK");
}

// Each part sets something global, takes one status and undoes the setting before checking, so
// that a failed check leaves nothing behind for later tests.
TEST_F(RixdResourceTest, StatusNamesWarningsAndClockTexts) {
    // A real test that lights nothing any output sends.
    ASSERT_EQ(ChannelTester::INSTANCE.SetupTest(std::string(
                  R"({"enabled": 1, "mode": "RGBFill", "cycleMS": 1000, "channelSet": "8388608"})")),
              1);
    Json::Value v = status();
    ChannelTester::INSTANCE.StopTest();
    EXPECT_EQ(v["status"].asInt(), 0);
    // While a channel test runs, only the name changes: the number stays 0, as for idle. A client
    // that looks at "status" alone cannot tell the two apart.
    EXPECT_EQ(v["status_name"].asString(), "testing");

    WarningHolder::AddWarning("Disk nearly full");
    v = status();
    WarningHolder::RemoveWarning("Disk nearly full");
    ASSERT_TRUE(v["warnings"].isArray());
    EXPECT_EQ(SaveJsonToString(v["warnings"], ""), R"(["Disk nearly full"])");

    // With this format "timeStr" has the form 19:05 and "timeStrFull" 19:05:42: the full text has
    // seconds although the format asks for none. "%Y" leaves just the four digits of the year.
    SetSetting("TimeFormat", "%H:%M");
    SetSetting("DateFormat", "%Y");
    v = status();
    SetSetting("TimeFormat", "");
    SetSetting("DateFormat", "");
    EXPECT_TRUE(std::regex_match(v["timeStr"].asString(), std::regex("\\d\\d:\\d\\d"))) << v["timeStr"];
    EXPECT_TRUE(std::regex_match(v["timeStrFull"].asString(), std::regex("\\d\\d:\\d\\d:\\d\\d")))
        << v["timeStrFull"];
    EXPECT_TRUE(std::regex_match(v["dateStr"].asString(), std::regex("\\d{4}")));
}

// Bridge mode has the common keys but none of the player's or remote's. They must be absent, not
// empty, so clients have to test for them before reading.
TEST_F(RixdResourceTest, BridgeStatusEndsAfterTheWarnings) {
    settings.mode = BRIDGE_MODE;
    Json::Value v = status();
    EXPECT_KINDS(v, kCommonKeys, "bridge");
    EXPECT_EQ(v["mode"].asInt(), 1);
    EXPECT_EQ(v["mode_name"].asString(), "bridge");
    for (const char* key : {"MQTT", "next_playlist", "scheduler", "current_playlist",
                            "seconds_played", "playlist"}) {
        EXPECT_FALSE(v.isMember(key)) << key;
    }
}

// In remote mode no playlist drives the status. First nothing plays; then a media output alone,
// with no sequence, is enough to turn the status to playing.
TEST_F(RixdResourceTest, RemoteStatusComesFromSequenceAndMedia) {
    settings.mode = REMOTE_MODE;
    Json::Value v = status();
    EXPECT_KINDS(v, kCommonKeys, "remote idle");
    EXPECT_KINDS(v, kPlaybackKeys, "remote idle");
    EXPECT_EQ(v["status"].asInt(), 0);
    EXPECT_EQ(v["playlist"].asString(), "");
    EXPECT_EQ(v["sequence_filename"].asString(), "");
    EXPECT_EQ(v["media_filename"].asString(), "");
    EXPECT_EQ(v["seconds_played"].asString(), "0");
    EXPECT_FALSE(v.isMember("next_playlist"));
    EXPECT_TRUE(v["MQTT"].isObject());

    {
        // The lock is held only while the globals change and is released before the request. The
        // answer is made on another thread while this one waits for it, so holding the lock across
        // status() could block both until the transfer times out.
        std::lock_guard<std::recursive_mutex> lock(mediaOutputLock);
        mediaOutput = new FakeMedia("song.mp3");
        mediaOutputStatus.secondsElapsed = 75;
        mediaOutputStatus.secondsRemaining = 30;
    }
    v = status();
    {
        // Pointer and counters are cleared together, and before the checks, so that no later
        // document sees the fake media or its times.
        std::lock_guard<std::recursive_mutex> lock(mediaOutputLock);
        delete mediaOutput;
        mediaOutput = nullptr;
        mediaOutputStatus = MediaOutputStatus();
    }
    EXPECT_KINDS(v, kPlaybackKeys, "remote media");
    EXPECT_EQ(v["status"].asInt(), 1);
    EXPECT_EQ(v["status_name"].asString(), "playing");
    EXPECT_EQ(v["current_song"].asString(), "song.mp3");
    EXPECT_EQ(v["media_filename"].asString(), "song.mp3");
    EXPECT_EQ(v["current_sequence"].asString(), "");
    EXPECT_EQ(v["seconds_played"].asString(), "75");
    EXPECT_EQ(v["seconds_elapsed"].asString(), "75");
    EXPECT_EQ(v["seconds_remaining"].asString(), "30");
    // 75 seconds are one minute and 15 seconds, hence 01:15; the 30 remaining become 00:30.
    EXPECT_EQ(v["time_elapsed"].asString(), "01:15");
    EXPECT_EQ(v["time_remaining"].asString(), "00:30");
}

// The answer is written straight as text, the event bus gets a tree: one
// builder makes both, and they must hold the same keys, types and values in
// every form of the document.
TEST_F(RixdResourceTest, StatusTextAndTreeAgree) {
    // Both forms of one moment; a second boundary between the two calls
    // changes the clock texts, so a few tries are allowed.
    auto expectAgree = [](const std::string& what) {
        // Each try builds both forms anew and ends at the first match. Json::Value compares types
        // as well as values, so a 1 in one form and a 1.0 in the other count as different.
        Json::Value tree, text;
        for (int attempt = 0; attempt < 3; ++attempt) {
            // Starts from an empty value because GetCurrentRIXDStatus() keeps keys it does not
            // write, so leftovers of the previous try could remain.
            tree = Json::Value();
            GetCurrentRIXDStatus(tree);
            ASSERT_TRUE(LoadJsonFromString(GetCurrentRIXDStatusText(), text)) << what;
            if (text == tree) {
                return;
            }
        }
        // Reached only when no try matched; comparing the indented texts makes gtest print where
        // the documents differ.
        EXPECT_EQ(SaveJsonToString(text, " "), SaveJsonToString(tree, " ")) << what;
    };
    expectAgree("player idle");
    // Texts the writer must escape, as the library's writer does.
    WarningHolder::AddWarning("Disk \"nearly\" full\t\\ ünï ✓");
    // The length is given because a string built from the literal alone would end at the NUL, as
    // "nul ". Four characters, the NUL and seven more make 12.
    WarningHolder::AddWarning(std::string("nul \0 inside", 12));
    expectAgree("warnings");
    // Warnings are removed by their text, so this must repeat the added one exactly; likewise the
    // length in the next line.
    WarningHolder::RemoveWarning("Disk \"nearly\" full\t\\ ünï ✓");
    WarningHolder::RemoveWarning(std::string("nul \0 inside", 12));
    ASSERT_TRUE(Player::INSTANCE.StartPlaylist("evening"));
    Player::INSTANCE.Process();
    expectAgree("player playing");
    // The playlist started above is still playing through the bridge and remote steps; only the
    // mode decides which form of the document is made.
    settings.mode = BRIDGE_MODE;
    expectAgree("bridge");
    settings.mode = REMOTE_MODE;
    {
        std::lock_guard<std::recursive_mutex> lock(mediaOutputLock);
        mediaOutput = new FakeMedia("song.mp3");
        mediaOutputStatus.secondsElapsed = 75;
        mediaOutputStatus.secondsRemaining = 30;
    }
    expectAgree("remote with media");
    {
        std::lock_guard<std::recursive_mutex> lock(mediaOutputLock);
        delete mediaOutput;
        mediaOutput = nullptr;
        mediaOutputStatus = MediaOutputStatus();
    }

    // Into a caller's tree: the status keys replace keys of their names
    // whole (a stale "warnings" goes, nothing stale stays in "scheduler"),
    // other keys stay.
    settings.mode = PLAYER_MODE;
    // Each stale entry tests one way of merging: a text where a number belongs, an array that the
    // new status lacks, and extra members inside objects that the new status has.
    Json::Value mixed;
    mixed["other"] = 7;
    mixed["status"] = "stale";
    mixed["warnings"].append("stale");
    mixed["scheduler"]["currentPlaylist"]["playlistName"] = "stale";
    mixed["current_playlist"]["extra"] = true;
    // Needed here because the playlist from above is still running: the checks below expect the
    // idle document, whose scheduler part has no "currentPlaylist".
    stopPlaylist();
    GetCurrentRIXDStatus(mixed);
    EXPECT_EQ(mixed["other"].asInt(), 7);
    EXPECT_EQ(mixed["status"].type(), Json::intValue);
    EXPECT_FALSE(mixed.isMember("warnings"));
    EXPECT_EQ(mixed["scheduler"]["status"].asString(), "idle");
    EXPECT_FALSE(mixed["scheduler"].isMember("currentPlaylist"));
    EXPECT_FALSE(mixed["current_playlist"].isMember("extra"));
    EXPECT_EQ(mixed["current_playlist"]["playlist"].asString(), "");
}

// 90061 is 86400 + 3600 + 60 + 1. Each real value counts what is left below the next larger unit:
// minutes are 61 / 60, hours 3661 / 3600, days 90061 / 86400, while "uptimeSeconds" is just the
// last 1.
TEST(RixdStatusUptime, KeysOfOneDayOneHourOneMinuteOneSecond) {
    Json::Value v;
    AddRixdUptimeKeys(v, 90061);
    EXPECT_EQ(v["uptimeTotalSeconds"].asInt64(), 90061);
    EXPECT_EQ(v["uptimeSeconds"].asInt(), 1);
    EXPECT_NEAR(v["uptimeMinutes"].asDouble(), 61.0 / 60, 1e-9);
    EXPECT_NEAR(v["uptimeHours"].asDouble(), 3661.0 / 3600, 1e-9);
    EXPECT_NEAR(v["uptimeDays"].asDouble(), 90061.0 / 86400, 1e-9);
    EXPECT_EQ(v["uptimeStr"].asString(), "1 days, 1 hours, 1 minutes, 1 seconds");
    EXPECT_EQ(v["uptime"].asString(), secondsToTime(90061));
    // Written over the earlier values in the same object. Zero days must still be a real, 0.0, so
    // that the type does not depend on the value.
    AddRixdUptimeKeys(v, 0);
    EXPECT_EQ(v["uptimeDays"].type(), Json::realValue);
    EXPECT_EQ(v["uptimeStr"].asString(), "0 days, 0 hours, 0 minutes, 0 seconds");
}

// RixdUptimeSeconds() takes `start` by reference and moves it when the clock has jumped, so the
// steps share one `start` and must run in order. In the third, 87500 - 1000 gives 86500 seconds,
// more than the system's own 5200, and the count restarts at 87500. The fourth then gives 87560 -
// 87500 = 60.
TEST(RixdStatusUptime, ClockJumpsRestartTheCount) {
    struct Step {
        time_t now;
        // -1 means unknown: the last step then counts by the clock alone, 530 - 500 = 30.
        long systemUptime;
        int64_t up;
        // What `start` must hold after the call: unchanged in a normal step, equal to `now` after
        // a jump.
        time_t startAfter;
        const char* what;
    } steps[] = {
        {1000, 5000, 0, 1000, "at start"},
        {1100, 5100, 100, 1000, "counting"},
        {1100 + 86400, 5200, 0, 1100 + 86400, "clock set a day forward"},
        {1160 + 86400, 5260, 60, 1100 + 86400, "counts from the jump"},
        {500, 5300, 0, 500, "clock set back: never negative"},
        {530, -1, 30, 500, "system uptime unknown"},
    };
    time_t start = 1000;
    for (const auto& s : steps) {
        EXPECT_EQ(RixdUptimeSeconds(s.now, start, s.systemUptime), s.up) << s.what;
        EXPECT_EQ(start, s.startAfter) << s.what;
    }
}

// The answers' writer makes exactly the library writer's text.
TEST(PlayerResourceJson, CompactTextEqualsTheLibraryWriter) {
    // Collects the values where two JSON writers are likely to differ: escapes and non-ASCII text,
    // the limits of 64-bit integers, reals that are whole, tiny or huge, and empty containers.
    Json::Value v;
    v["text"] = "quote \" backslash \\ tab \t newline \n bell \x07 é ünï ✓";
    v["empty"] = "";
    v["int"] = -42;
    // The casts choose the 64-bit constructors of Json::Value; both ends of the range must come
    // out with all their digits.
    v["big"] = (Json::Int64)INT64_MIN;
    v["ubig"] = (Json::UInt64)UINT64_MAX;
    v["zero"] = 0.0;
    v["small"] = 2.3148148148148147e-05;
    v["third"] = 1.0 / 3;
    v["whole"] = 3.0;
    v["neg"] = -1.5e300;
    v["yes"] = true;
    v["no"] = false;
    v["null"] = Json::Value();
    v["array"].append(1);
    v["array"].append("two");
    v["array"].append(Json::Value(Json::objectValue));
    v["array"].append(Json::Value(Json::arrayValue));
    v["nested"]["a"]["b"]["c"] = "deep";
    v["key with \"quotes\""] = 1;
    // The real status document is compared too, so the keys and number forms that are actually
    // sent are covered along with the made-up ones.
    Json::Value status;
    GetCurrentRIXDStatus(status);
    // The last two entries point into `v`: an array and a bare number must also work as the
    // outermost value, not only inside an object.
    for (const Json::Value* value : {&v, &status, &v["array"], &v["int"]}) {
        EXPECT_EQ(PlayerResource::CompactJson(*value), SaveJsonToString(*value, ""));
    }
    // A NUL inside a text: still the library's text.
    Json::Value nul(std::string("a\0b", 3));
    // The text was built with its length, so it holds "a", NUL and "b". It is placed in an object
    // to go through the writing of members as well.
    Json::Value holder;
    holder["x"] = nul;
    EXPECT_EQ(PlayerResource::CompactJson(holder), SaveJsonToString(holder, ""));
}

} // namespace
