// The "/command", "/commands" and "/commandPresets" resource, reached over
// loopback through the daemon's own API server with curl as the client.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "Player.h"
#include "command.h"
#include "common.h"
#include "http_test_client.h"
#include "httpAPI.h"
#include "settings.h"
#include "test_util.h"

namespace {

using Strings = std::vector<std::string>;

// Answers with a result of its own kind: an error, or a JSON text.
class TypedResult : public Command::Result {
public:
    // One flag sets both the text and the error state: true gives "it failed" with isError() true,
    // false gives {"ok":1} with isError() false. The content type is stored separately, so an
    // error can carry application/json as well.
    TypedResult(bool e, const std::string& type) : Result(e ? "it failed" : "{\"ok\":1}"), error(e) {
        m_contentType = type;
    }
    bool isError() override { return error; }

private:
    bool error;
};

// Ignores its arguments and writes nothing to the run log. The tables below therefore mark its
// rows as not running, although the command does execute and its text is the answer.
class FixedResultCommand : public Command {
public:
    // The name goes to the registry's base class. The flag and the type are kept, because each run
    // builds a fresh result from them.
    FixedResultCommand(const std::string& n, bool e, const std::string& type)
        : Command(n), error(e), resultType(type) {}
    std::unique_ptr<Result> run(const std::vector<std::string>&) override {
        return std::make_unique<TypedResult>(error, resultType);
    }

private:
    bool error;
    std::string resultType;
};

// Records its runs like its base class and differs only in hidden(). The cases below expect it to
// be missing from the list, yet still described and run when asked for by name.
class HiddenCommand : public RecordingCommand {
public:
    using RecordingCommand::RecordingCommand;
    bool hidden() const override { return true; }
};

// One server, one registry and one port serve the whole suite, so the state is static and the
// tests share it. A test that changes slow, the presets file or the player has to set up what it
// needs itself and not count on a fresh start.
class CommandHTTPTest : public ::testing::Test {
protected:
    // The order matters. The media directory comes first because the playlists live below it, and
    // the port setting must be stored before Init() opens the server. The commands are registered
    // before the server starts, so no request can meet a half-filled registry.
    static void SetUpTestSuite() {
        media = new TempMediaDir();
        mkdir(media->path("/playlists").c_str(), 0775);
        port = httptest::FreePort();
        SetSetting(APIServer::kPortSetting, port);
        // The real registry: the general and playlist commands, then ours.
        CommandManager::INSTANCE.Init();
        Player::INSTANCE.Init();
        auto& cm = CommandManager::INSTANCE;
        // The fixture keeps no pointer to these commands and does not delete them itself. They
        // report into log and slow, which are static members and so stay valid however long a
        // command or a late result lives.
        cm.addCommand(new RecordingCommand("Record", log));
        cm.addCommand(new RecordingCommand("Spaced Name", log));
        cm.addCommand(new HiddenCommand("Hidden", log));
        cm.addCommand(new FixedResultCommand("Fails", true, "application/json"));
        cm.addCommand(new FixedResultCommand("Typed", false, "application/json"));
        cm.addCommand(new SlowCommand("Slow", slow));
        api = new APIServer();
        ASSERT_TRUE(api->Init());
    }
    // Takes things down in reverse. The server goes first, so that no request can reach the player
    // or the registry while they are being stopped. The media directory goes last, after its
    // users.
    static void TearDownTestSuite() {
        delete api;
        // StopNow() is followed by one Process() pass, since no main loop runs in this test to
        // give the player its turn.
        Player::INSTANCE.StopNow(0);
        Player::INSTANCE.Process();
        CommandManager::INSTANCE.Cleanup();
        delete media;
    }
    // Empties the run log before each test. The lock is needed because commands run on the
    // server's threads while the test reads from its own. The test of the argument limits also
    // calls this by hand between its rows.
    void SetUp() override {
        std::lock_guard<std::mutex> l(log.lock);
        log.calls.clear();
        log.args.clear();
    }

    // The path is used exactly as given, so callers escape it themselves, as in
    // "/command/Spaced%20Name". The port is known only once SetUpTestSuite() has run.
    static std::string url(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    // An empty text clears hasBody, so the rows with "" stand for a POST without a body. The JSON
    // content type is sent regardless, even with a body such as "not json".
    static httptest::Reply post(const std::string& path, const std::string& body) {
        httptest::Request r;
        r.url = url(path);
        r.method = "POST";
        r.hasBody = !body.empty();
        r.body = body;
        r.headers = {"Content-Type: application/json"};
        return httptest::Fetch(r);
    }
    // Whether the text parsed is not reported here. A bad body shows only in what the caller then
    // compares, so callers check a name, a size or the whole text.
    static Json::Value json(const httptest::Reply& r) {
        Json::Value v;
        LoadJsonFromString(r.body, v);
        return v;
    }

    // Created in SetUpTestSuite() and deleted in TearDownTestSuite(), hence plain pointers that
    // are null outside the suite's run.
    static TempMediaDir* media;
    static int port;
    static APIServer* api;
    static RunLog log;
    static SlowState slow;
};
TempMediaDir* CommandHTTPTest::media = nullptr;
int CommandHTTPTest::port = 0;
APIServer* CommandHTTPTest::api = nullptr;
RunLog CommandHTTPTest::log;
SlowState CommandHTTPTest::slow;

TEST_F(CommandHTTPTest, CommandListAndDescriptions) {
    httptest::Reply list = httptest::Get(url("/commands"));
    ASSERT_EQ(list.error, CURLE_OK);
    EXPECT_EQ(list.code, 200);
    EXPECT_EQ(list.headers["content-type"], "application/json");
    // Every registered command but the hidden one, with its arguments, as
    // the registry describes them, indented by two spaces.
    EXPECT_EQ(list.body, SaveJsonToString(CommandManager::INSTANCE.getDescriptions(), "  "));
    // The comparison above takes its expected text from the registry itself, so it would also hold
    // if the registry listed too much or too little. The names are therefore checked on their own:
    // a built-in command, one of ours, and the hidden one, which must be absent.
    Strings names;
    for (const auto& d : json(list)) {
        names.push_back(d["name"].asString());
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "Start Playlist"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "Record"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "Hidden"), names.end());

    struct Case {
        const char* path;
        long code;
        const char* name; // described command, or nullptr for "Not Found"
    } cases[] = {
        {"/commands/Record", 200, "Record"},
        {"/commands/Hidden", 200, "Hidden"}, // described although not listed
        {"/commands/Spaced%20Name", 200, "Spaced Name"},
        {"/commands/Start%20Playlist", 200, "Start Playlist"},
        {"/commands/record", 404, nullptr}, // names are case-sensitive
        {"/commands/Nope", 404, nullptr},
        {"/commands/Record/extra", 404, nullptr},
    };
    for (const auto& c : cases) {
        httptest::Reply r = httptest::Get(url(c.path));
        ASSERT_EQ(r.error, CURLE_OK) << c.path;
        EXPECT_EQ(r.code, c.code) << c.path;
        // A row without a name expects the plain text "Not Found" instead of a JSON description.
        if (c.name) {
            EXPECT_EQ(r.headers["content-type"], "application/json") << c.path;
            EXPECT_EQ(json(r)["name"].asString(), c.name) << c.path;
        } else {
            EXPECT_EQ(r.body, "Not Found") << c.path;
            EXPECT_EQ(r.headers["content-type"], "text/plain") << c.path;
        }
    }
}

// The first path piece after "/command" names the command and the others are its arguments. Empty
// pieces are dropped, so "/command/Record/a//b/" gives just "a" and "b", and a path without a name
// is a 404.
TEST_F(CommandHTTPTest, GetRunsCommandsWithThePathPiecesAsArguments) {
    struct Case {
        const char* path;
        long code;
        const char* body;
        bool runs;
        Strings args;
    } cases[] = {
        {"/command/Record/50", 200, "ran Record", true, {"50"}},
        {"/command/Record", 200, "ran Record", true, {}},
        {"/command/Record/a//b/", 200, "ran Record", true, {"a", "b"}},
        // Escapes are decoded before the split, so an escaped "/" splits too.
        {"/command/Spaced%20Name/x%2Fy/%22q%22", 200, "ran Spaced Name", true, {"x", "y", "\"q\""}},
        {"/command/Hidden", 200, "ran Hidden", true, {}},
        // GET answers text/plain even when the result names another type.
        {"/command/Fails", 500, "it failed", false, {}},
        {"/command/Typed", 200, "{\"ok\":1}", false, {}},
        {"/command/Nope/1", 404, "Not Found", false, {}},
        {"/command", 404, "Not Found", false, {}},
        {"/command/", 404, "Not Found", false, {}},
    };
    for (const auto& c : cases) {
        // Counting before and after each request shows that a row added exactly one run or none,
        // without clearing the log between rows.
        size_t before = log.snapshot().size();
        httptest::Reply r = httptest::Get(url(c.path));
        ASSERT_EQ(r.error, CURLE_OK) << c.path;
        EXPECT_EQ(r.code, c.code) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
        EXPECT_EQ(r.headers["content-type"], "text/plain") << c.path;
        auto calls = log.snapshot();
        // This flag means that a run was recorded, not that a command was executed: "Fails" and
        // "Typed" do answer, but keep no log.
        if (c.runs) {
            ASSERT_EQ(calls.size(), before + 1) << c.path;
            EXPECT_EQ(log.args.back(), c.args) << c.path;
        } else {
            EXPECT_EQ(calls.size(), before) << c.path;
        }
    }
}

// Two forms are covered. "/command" takes an object that names the command and its arguments, and
// an unknown or missing name gives 500 with "No Command: ". "/command/Record" has the name in the
// path and takes the body as the argument array, and there an unknown name gives 404. Arguments
// become text: [1, "a", true, null] arrives as "1", "a", "true" and "", and nested values arrive
// as compact JSON. An "args" value that is no array counts as no arguments.
TEST_F(CommandHTTPTest, PostRunsCommandObjectsAndArgumentArrays) {
    struct Case {
        const char* path;
        const char* body;
        long code;
        const char* answer;
        const char* type;
        bool runs;
        Strings args;
    } cases[] = {
        {"/command", R"({"command": "Record", "args": [1, "a", true, null]})", 200, "ran Record",
         "text/plain", true, {"1", "a", "true", ""}},
        {"/command", R"({"command": "Record", "args": [{"k": 1}, [2]]})", 200, "ran Record",
         "text/plain", true, {"{\"k\":1}", "[2]"}},
        {"/command", R"({"command": "Record", "args": "x"})", 200, "ran Record", "text/plain",
         true, {}},
        {"/command", R"({"command": "Typed"})", 200, "{\"ok\":1}", "application/json", false, {}},
        {"/command", R"({"command": "Fails"})", 500, "it failed", "application/json", false, {}},
        {"/command", R"({"command": "Nope"})", 500, "No Command: Nope", "text/plain", false, {}},
        {"/command", R"({"args": [1]})", 500, "No Command: ", "text/plain", false, {}},
        {"/command", "[1, 2]", 500, "No Command: ", "text/plain", false, {}},
        {"/command", "not json", 500, "No Command: ", "text/plain", false, {}},
        {"/command", "", 500, "No Command: ", "text/plain", false, {}},
        {"/command/Record", R"([1, "a", true])", 200, "ran Record", "text/plain", true,
         {"1", "a", "true"}},
        {"/command/Spaced%20Name", "[]", 200, "ran Spaced Name", "text/plain", true, {}},
        // Bodies that are no array give no arguments, objects included.
        {"/command/Record", R"({"a": 1})", 200, "ran Record", "text/plain", true, {}},
        {"/command/Record", "5", 200, "ran Record", "text/plain", true, {}},
        {"/command/Record", "", 200, "ran Record", "text/plain", true, {}},
        {"/command/Typed", "[]", 200, "{\"ok\":1}", "application/json", false, {}},
        {"/command/Nope", "[1]", 404, "Not Found", "text/plain", false, {}},
        {"/command/Record/extra", "[1]", 404, "Not Found", "text/plain", false, {}},
        {"/commands", "[]", 404, "Not Found", "text/plain", false, {}},
        {"/commands/Record", "[]", 404, "Not Found", "text/plain", false, {}},
        {"/commandPresets", "{}", 404, "Not Found", "text/plain", false, {}},
    };
    for (const auto& c : cases) {
        // Many rows share a path, so the body is needed as well to tell which row failed.
        std::string what = std::string(c.path) + " " + c.body;
        size_t before = log.snapshot().size();
        httptest::Reply r = post(c.path, c.body);
        ASSERT_EQ(r.error, CURLE_OK) << what;
        EXPECT_EQ(r.code, c.code) << what;
        EXPECT_EQ(r.body, c.answer) << what;
        // Unlike GET, a POST passes on the content type of the result, so "Typed" answers
        // application/json here and text/plain in the GET table.
        EXPECT_EQ(r.headers["content-type"], c.type) << what;
        auto calls = log.snapshot();
        if (c.runs) {
            ASSERT_EQ(calls.size(), before + 1) << what;
            EXPECT_EQ(log.args.back(), c.args) << what;
        } else {
            EXPECT_EQ(calls.size(), before) << what;
        }
    }
    // Other methods keep the server's default answer and run nothing.
    httptest::Request put;
    // Only the transport and the unchanged log are checked. The status code is left open on
    // purpose of the comparison, which is that no command ran.
    put.url = url("/command/Record");
    put.method = "PUT";
    size_t before = log.snapshot().size();
    EXPECT_EQ(httptest::Fetch(put).error, CURLE_OK);
    EXPECT_EQ(log.snapshot().size(), before);
}

// Arguments are counted before any of their texts is built; bodies are
// bounded by the API server before the resource sees them.
TEST_F(CommandHTTPTest, ArgumentCountsAndBodiesAreBounded) {
    // Builds a JSON array of equal strings: array(2) is ["a","a"] and array(0) is []. The comma
    // goes before every element but the first.
    auto array = [](size_t count) {
        std::string body = "[";
        for (size_t i = 0; i < count; ++i) {
            body += std::string(i ? "," : "") + "\"a\"";
        }
        return body + "]";
    };
    // The loop puts 64 pieces into path64 and only the last one, at i = 64, into path65. Prefixing
    // path64 afterwards brings path65 to 65 pieces.
    std::string path64, path65;
    for (int i = 0; i < 65; ++i) {
        (i < 64 ? path64 : path65) += "/a";
    }
    path65 = path64 + path65;
    // The limits are tested from both sides: 64 arguments pass and 65 do not, in the path, in an
    // array and in a command object. The body at the limit is ["a"], 5 bytes, padded with
    // kMaxRequestBody - 5 spaces. Trailing blanks leave the JSON valid, so this row still runs the
    // command.
    struct Case {
        const char* what;
        std::string method, path, body;
        long code;
        bool runs;
    } cases[] = {
        {"64 arguments in the path", "GET", "/command/Record" + path64, "", 200, true},
        {"65 arguments in the path", "GET", "/command/Record" + path65, "", 400, false},
        {"64 arguments in an array", "POST", "/command/Record", array(64), 200, true},
        {"65 arguments in an array", "POST", "/command/Record", array(65), 400, false},
        {"65 arguments in a command object", "POST", "/command",
         "{\"command\":\"Record\",\"args\":" + array(65) + "}", 400, false},
        {"a body one byte over the limit", "POST", "/command/Record",
         std::string(APIServer::kMaxRequestBody + 1, ' '), 413, false},
        {"a body at the limit", "POST", "/command/Record",
         array(1) + std::string(APIServer::kMaxRequestBody - array(1).size(), ' '), 200, true},
    };
    for (const auto& c : cases) {
        // Clears the log for each row, so that the count below is simply 1 or 0.
        SetUp();
        httptest::Reply r = c.method == "GET" ? httptest::Get(url(c.path)) : post(c.path, c.body);
        EXPECT_EQ(r.code, c.code) << c.what << ": " << r.body.substr(0, 200);
        EXPECT_EQ(log.snapshot().size(), c.runs ? 1u : 0u) << c.what;
        if (c.code == 400) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. The answer may go on after "at most 64".
            EXPECT_EQ(r.body.rfind("Too many arguments for Record: 65, at most 64", 0), 0u) << r.body;
        }
    }
}

// Presets with the same name are allowed: the list of names keeps both, and a lookup by name gives
// the first, here the one with argument "1". The text entry has no name, so four entries give
// three names, while the whole file still shows all four.
TEST_F(CommandHTTPTest, PresetsAreReadFromTheFileOnEveryRequest) {
    const std::string file = "/config/commandPresets.json";
    media->write(file, R"({"commands": [
        {"name": "A", "command": "Record", "args": ["1"]},
        {"name": "B", "command": "Record"},
        {"name": "A", "command": "Record", "args": ["2"]},
        "not an entry"
    ]})");
    Json::Value names = json(httptest::Get(url("/commandPresets?names=true")));
    EXPECT_EQ(SaveJsonToString(names, ""), R"(["A","B","A"])");

    // Only the exact value "true" asks for the names. "True" gets the whole file, as does a
    // request without the parameter.
    httptest::Reply whole = httptest::Get(url("/commandPresets?names=True"));
    EXPECT_EQ(whole.code, 200);
    EXPECT_EQ(whole.headers["content-type"], "application/json");
    EXPECT_EQ(json(whole)["commands"].size(), 4u);
    EXPECT_EQ(json(httptest::Get(url("/commandPresets")))["commands"].size(), 4u);

    httptest::Reply first = httptest::Get(url("/commandPresets/A"));
    EXPECT_EQ(first.code, 200);
    EXPECT_EQ(json(first)["args"][0].asString(), "1");
    EXPECT_EQ(httptest::Get(url("/commandPresets/a")).code, 404);
    EXPECT_EQ(httptest::Get(url("/commandPresets/A/B")).code, 404);

    // An edit shows at once.
    media->write(file, R"({"commands": [{"name": "C", "command": "Record"}]})");
    // Nothing may be kept from the earlier requests: the old names must be gone, and "A", found a
    // moment ago, must now be a 404.
    EXPECT_EQ(SaveJsonToString(json(httptest::Get(url("/commandPresets?names=true"))), ""),
              R"(["C"])");
    EXPECT_EQ(httptest::Get(url("/commandPresets/A")).code, 404);

    // A file without "commands", one that is not JSON, and no file at all.
    struct Case {
        // In these rows the list of names is the JSON text null with status 200, and a lookup is a
        // 404. A null in the second field skips the check of the whole file, as in the row where
        // "commands" is an object instead of an array.
        const char* text; // nullptr: no file
        const char* whole;
    } cases[] = {{R"({"other": 1})", R"({"other":1})"},
                 {R"({"commands": {"name": "A"}})", nullptr},
                 {"{ broken", "null"},
                 {nullptr, "null"}};
    for (const auto& c : cases) {
        if (c.text) {
            media->write(file, c.text);
        } else {
            // The rows before this one have left a file behind, so the case without a file has to
            // remove it first.
            unlink(media->path(file).c_str());
        }
        const char* what = c.text ? c.text : "(no file)";
        httptest::Reply n = httptest::Get(url("/commandPresets?names=true"));
        EXPECT_EQ(n.code, 200) << what;
        EXPECT_EQ(n.body, "null") << what;
        if (c.whole) {
            EXPECT_EQ(SaveJsonToString(json(httptest::Get(url("/commandPresets"))), ""), c.whole)
                << what;
        }
        EXPECT_EQ(httptest::Get(url("/commandPresets/A")).code, 404) << what;
    }
}

TEST_F(CommandHTTPTest, UnfinishedResultsAreWaitedForAboutASecond) {
    // Finished while the request waits: the answer is the result.
    slow.finish = false;
    // The request blocks this thread, so another one has to finish the result. 100 ms is well
    // inside the wait of about a second, yet long enough for the request to find the result
    // unfinished.
    std::thread finisher([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        slow.finish = true;
    });
    httptest::Reply done = httptest::Get(url("/command/Slow"));
    // Joined before finish is set to false again below. Otherwise a late write from this thread
    // could end the second wait early.
    finisher.join();
    EXPECT_EQ(done.code, 200);
    EXPECT_EQ(done.body, "slow");

    // Never finished: a time-out after about a second, the result deleted
    // before the answer goes out.
    slow.finish = false;
    // The result of the first request may already have set this flag, so it is cleared to make the
    // check below speak of the second result only.
    slow.destroyed = false;
    auto start = std::chrono::steady_clock::now();
    httptest::Reply late = post("/command", R"({"command": "Slow"})");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(late.code, 500);
    EXPECT_EQ(late.body, "Timeout running command");
    EXPECT_EQ(late.headers["content-type"], "text/plain");
    EXPECT_TRUE(slow.destroyed);
    // The lower bound shows that the server really waited. The upper one is generous, so that a
    // busy machine does not fail the test while an endless wait still does.
    EXPECT_GE(took, std::chrono::milliseconds(1000));
    EXPECT_LT(took, std::chrono::milliseconds(4000));
}

// Pauses of zero length let each entry end in a single pass, so the test can step through the
// playlist without waiting.
TEST_F(CommandHTTPTest, StartPlaylistCommandPlaysThePlaylist) {
    ASSERT_TRUE(PutFileContents(media->path("/playlists/show.json"), R"({
        "name": "show",
        "mainPlaylist": [
            {"type": "pause", "duration": 0},
            {"type": "pause", "duration": 0},
            {"type": "pause", "duration": 0}
        ]})"));
    httptest::Reply r =
        post("/command", R"({"command": "Start Playlist", "args": ["show", "false", "false"]})");
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, "Playlist Started");
    // The steps below make sense only while the playlist plays, so a failure here ends the test.
    ASSERT_EQ(Player::INSTANCE.GetStatus(), RIX_STATUS_PLAYING);
    EXPECT_EQ(Player::INSTANCE.GetPlaylistName(), "show");
    EXPECT_EQ(Player::INSTANCE.GetRepeat(), 0);

    // The main loop's passes play each entry once, then the player is idle.
    std::vector<int> seen;
    // The test takes the place of the main loop. The position is read before each pass and counts
    // from 1, so three entries give 1, 2, 3. The limit of ten passes keeps a playlist that never
    // ends from hanging the test.
    for (int i = 0; i < 10 && Player::INSTANCE.IsPlaying(); i++) {
        seen.push_back(Player::INSTANCE.GetPosition());
        Player::INSTANCE.Process();
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(Player::INSTANCE.GetStatus(), RIX_STATUS_IDLE);

    // A playlist that does not exist is the command's error.
    httptest::Reply missing =
        httptest::Get(url("/command/Start%20Playlist/nothing/false/false"));
    EXPECT_EQ(missing.code, 500);
    EXPECT_EQ(missing.body, "Could not start playlist nothing");
    // The failed start must also leave the player as it was, idle.
    EXPECT_EQ(Player::INSTANCE.GetStatus(), RIX_STATUS_IDLE);
}

} // namespace
