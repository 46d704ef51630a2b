// CommandManager::Init on the process-wide manager: what it registers and
// the "/set/command" topics it answers.

#include "test_util.h"

#include "Events.h"
#include "common.h"

namespace {

using Strings = std::vector<std::string>;

// Fixture that runs CommandManager::Init once for the suite, so the tests share one catalogue and
// one temporary media directory. The recording command writes its runs to the shared log, which
// SetUp empties before each test.
class InitTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The directory has to exist before Init, because the first test expects Init to have left
        // config/commandPresets.json in it.
        media = new TempMediaDir();
        CommandManager::INSTANCE.Init();
        // Registered like the built-in commands, so "Record" also turns up in the list of names
        // the first test compares.
        CommandManager::INSTANCE.addCommand(new RecordingCommand("Record", log));
    }
    static void TearDownTestSuite() {
        // Reverse order of the set-up: the manager is cleaned up while its media directory still
        // exists.
        CommandManager::INSTANCE.Cleanup();
        delete media;
    }
    void SetUp() override {
        // The lock is held until SetUp returns, so calls and args are emptied as one step and stay
        // in line with each other.
        std::lock_guard<std::mutex> l(log.lock);
        log.calls.clear();
        log.args.clear();
    }
    // A pointer, so that the directory is created and removed with the suite and not during static
    // initialisation of the program.
    static TempMediaDir* media;
    static RunLog log;
};
TempMediaDir* InitTest::media = nullptr;
RunLog InitTest::log;

TEST_F(InitTest, RegistersTheGeneralCommands) {
    // Compared as an ordered list: a missing, extra, duplicate or misplaced name fails. The order
    // is by byte value, so a space sorts before a letter and "Effect Stop" comes before "Effects
    // Stop".
    const Strings expected = {
        "All Lights Off", "Effect Start", "Effect Stop", "Effects Stop",
        "Insert Playlist After Current", "Insert Playlist Immediate",
        "Insert Random Item From Playlist", "MSEQ Effect Start", "MSEQ Effect Stop",
        "Next Playlist Item", "Pause Playlist", "Play Media", "Previous Playlist Item", "Record",
        "Remote Effect Start", "Remote Effect Stop", "Remote MSEQ Effect Start",
        "Remote Playlist Start", "Remote Run Script", "Remote Trigger Command Preset",
        "Remote Trigger Command Preset Slot", "Restart Playlist Item", "Resume Playlist",
        "Run Script", "Start Playlist", "Start Playlist At Item", "Start Playlist At Random Item",
        "Stop Playlist", "Stop Playlist Gracefully", "Toggle Playlist", "Trigger Command Preset",
        "Trigger Command Preset In Future", "Trigger Command Preset Slot",
        "Trigger Multiple Command Preset Slots", "Trigger Multiple Command Presets", "URL",
        "Volume Adjust", "Volume Decrease", "Volume Increase", "Volume Set",
    };
    Strings names;
    for (const auto& d : CommandManager::INSTANCE.getDescriptions()) {
        names.push_back(d["name"].asString());
    }
    EXPECT_EQ(names, expected);
    // The presets file exists after the first start.
    EXPECT_TRUE(FileExists(media->path("/config/commandPresets.json")));
}

TEST_F(InitTest, DescriptionsOfTheCatalogue) {
    // The texts must match character for character, with object keys in alphabetical order.
    // "Volume Set" needs the R"j( delimiter because its description contains )" after "(0 - 100",
    // which would end a plain raw string.
    std::map<std::string, std::string> expected = {
        {"Trigger Command Preset Slot",
         R"({"args":[{"description":"Preset Slot","max":255,"min":1,"name":"slot","optional":false,"type":"int"}],"name":"Trigger Command Preset Slot"})"},
        {"Trigger Command Preset",
         R"({"args":[{"allowBlanks":false,"contentListUrl":"api/commandPresets?names=true","description":"Preset Name","name":"name","optional":false,"type":"datalist"}],"name":"Trigger Command Preset"})"},
        {"Effects Stop", R"({"description":"Stop all running effects.","name":"Effects Stop"})"},
        {"Volume Set",
         R"j({"args":[{"adjustable":true,"adjustableGetValueURL":"api/rixd/volume?simple=true","default":"70","description":"Volume","max":100,"min":0,"name":"volume","optional":false,"type":"int"}],"description":"Sets the volume to the specific value. (0 - 100)","name":"Volume Set"})j"},
        {"URL",
         R"({"args":[{"description":"URL","name":"name","optional":false,"type":"string"},{"contents":["GET","POST"],"default":"GET","description":"Method","name":"method","optional":false,"type":"string"},{"description":"Post Data","name":"data","optional":false,"type":"string"}],"name":"URL"})"},
    };
    size_t seen = 0;
    for (const auto& d : CommandManager::INSTANCE.getDescriptions()) {
        // find() and not operator[], which would insert the unknown names and change the size
        // checked at the end.
        auto it = expected.find(d["name"].asString());
        if (it != expected.end()) {
            EXPECT_EQ(SaveJsonToString(d, ""), it->second);
            ++seen;
        }
    }
    // Without this count a command that is no longer registered would simply be skipped by the
    // loop and go unnoticed.
    EXPECT_EQ(seen, expected.size());
    // Spot checks of argument lists that user interfaces build forms from.
    for (const auto& d : CommandManager::INSTANCE.getDescriptions()) {
        std::string n = d["name"].asString();
        if (n == "Trigger Multiple Command Presets") {
            // ASSERT ends the test on a wrong size, so the indexed checks below don't reach past
            // the list.
            ASSERT_EQ(d["args"].size(), 6u);
            EXPECT_EQ(d["args"][5]["name"].asString(), "NameF");
            EXPECT_EQ(d["args"][5]["description"].asString(), "Preset Name 6");
        } else if (n == "Trigger Multiple Command Preset Slots") {
            ASSERT_EQ(d["args"].size(), 4u);
            EXPECT_EQ(d["args"][3]["description"].asString(), "Preset Slot D");
        } else if (n == "Start Playlist") {
            // Other players and the scheduler send exactly these three.
            ASSERT_EQ(d["args"].size(), 3u);
            EXPECT_EQ(d["args"][0]["name"].asString(), "name");
            EXPECT_EQ(d["args"][1]["name"].asString(), "repeat");
            EXPECT_EQ(d["args"][2]["name"].asString(), "ifNotRunning");
        } else if (n == "Remote Playlist Start") {
            ASSERT_EQ(d["args"].size(), 4u);
            EXPECT_EQ(d["args"][0]["contentListUrl"].asString(), "api/remotes");
            EXPECT_TRUE(d["args"][3]["optional"].asBool());
        }
    }
}

TEST_F(InitTest, SetCommandTopics) {
    // The pattern picks the registered callback and the topic is what that callback receives. args
    // is compared only when runs is true.
    struct Case {
        const char* pattern;
        const char* topic;
        const char* payload;
        bool runs;
        Strings args;
    };
    // Path topics carry the command name, then one argument per segment; quotes keep a slash
    // inside a segment. A non-empty payload is appended, so Record/50 with "70" gives {"50",
    // "70"}. Where {Payload} appears it is replaced instead and nothing is appended, so an empty
    // payload gives one empty argument. The bare topic takes a JSON object, whose number 50
    // arrives as "50".
    const Case cases[] = {
        {"/set/command/#", "/set/command/Record/50", "", true, {"50"}},
        {"/set/command/#", "/set/command/Record/50", "70", true, {"50", "70"}},
        {"/set/command/#", "/set/command/Record/{Payload}", "70", true, {"70"}},
        {"/set/command/#", "/set/command/Record/{Payload}", "", true, {""}},
        {"/set/command/#", "/set/command/Record/a/{Payload}/{Payload}", "p", true, {"a", "p", "p"}},
        {"/set/command/#", "/set/command/Record/\"a/b\"/c", "", true, {"a/b", "c"}},
        {"/set/command/#", "/set/command/Record", "", true, {}},
        {"/set/command", "/set/command", R"({"command": "Record", "args": [50]})", true, {"50"}},
        {"/set/command", "/set/command/", R"({"command": "Record"})", true, {}},
        {"/set/command", "/set/command", "[1, 2]", false, {}},
        {"/set/command", "/set/command", "not json", false, {}},
        {"/set/command", "/set/command", "", false, {}},
        {"/set/command/#", "/set/command/Unknown/1", "", false, {}},
    };
    for (const auto& c : cases) {
        // The log grows from case to case within the test, so each case is judged by the
        // difference.
        size_t before = log.snapshot().size();
        Events::InvokeCallback(c.pattern, c.topic, c.payload);
        // Taken straight after the callback without waiting, so the command must have run by the
        // time InvokeCallback returns.
        auto calls = log.snapshot();
        std::string what = std::string(c.topic) + " / " + c.payload;
        if (!c.runs) {
            EXPECT_EQ(calls.size(), before) << what;
            continue;
        }
        // Exactly one new call; this also guarantees an entry for back() to read.
        ASSERT_EQ(calls.size(), before + 1) << what;
        EXPECT_EQ(log.args.back(), c.args) << what;
    }
}

} // namespace
