// Command presets: the presets file, legacy conversion, triggering by name
// and slot, keywords, and results that finish later.

#include "test_util.h"

#include "common.h"

namespace {

using Strings = std::vector<std::string>;

class PresetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        cm.addCommand(new RecordingCommand("Rec", log));
        cm.addCommand(new RecordingCommand("Other", log));
    }
    TempMediaDir media;
    RunLog log;
    CommandManager cm;
};

TEST_F(PresetsTest, FirstStartWritesAnEmptyPresetsFile) {
    cm.LoadPresets();
    Json::Value doc;
    ASSERT_TRUE(LoadJsonFromFile(media.path("/config/commandPresets.json"), doc));
    ASSERT_TRUE(doc["commands"].isArray());
    EXPECT_EQ(doc["commands"].size(), 0u);
    EXPECT_FALSE(cm.TriggerPreset("anything"));
    EXPECT_TRUE(cm.TriggerPreset(0));
    EXPECT_TRUE(log.calls.empty());
}

TEST_F(PresetsTest, LegacyEventsAreConvertedOnce) {
    media.write("/events/01_01.fevt",
                R"({"name": "Old", "command": "Rec", "args": ["first"], "majorId": 1, "minorId": 1})");
    media.write("/events/25_25.fevt",
                R"({"name": "Old", "command": "Rec", "args": ["last"], "majorId": 25, "minorId": 25, "presetSlot": 9})");
    media.write("/events/26_01.fevt", R"({"name": "Old", "command": "Rec", "args": ["never"]})");
    media.write("/events/02_02.fevt", "{ not json");
    cm.LoadPresets();

    Json::Value doc;
    ASSERT_TRUE(LoadJsonFromFile(media.path("/config/commandPresets.json"), doc));
    ASSERT_EQ(doc["commands"].size(), 2u);
    for (const auto& e : doc["commands"]) {
        EXPECT_FALSE(e.isMember("majorId"));
        EXPECT_FALSE(e.isMember("minorId"));
        EXPECT_EQ(e["presetSlot"].asInt(), 0);
    }
    // Written with a tab per level.
    EXPECT_NE(media.read("/config/commandPresets.json").find("\n\t\"commands\""), std::string::npos);

    EXPECT_TRUE(cm.TriggerPreset("Old"));
    EXPECT_EQ(log.snapshot(), (Strings{"Rec(first)", "Rec(last)"}));

    // Once the presets file exists, event files are no longer looked at.
    media.write("/events/03_03.fevt", R"({"name": "New", "command": "Rec"})");
    CommandManager again;
    again.LoadPresets();
    EXPECT_FALSE(again.TriggerPreset("New"));
}

TEST_F(PresetsTest, EntriesRunInFileOrderAndNamesAreCaseSensitive) {
    media.writePresets(R"([
        {"name": "A", "command": "Rec", "args": ["1"]},
        {"name": "B", "command": "Other", "args": []},
        {"name": "A", "command": "Other", "args": ["2", 3]},
        {"name": "A", "command": "Missing"}
    ])");
    cm.LoadPresets();
    EXPECT_TRUE(cm.TriggerPreset("A"));
    EXPECT_EQ(log.snapshot(), (Strings{"Rec(1)", "Other(2,3)"}));
    EXPECT_FALSE(cm.TriggerPreset("a"));
    EXPECT_EQ(log.snapshot().size(), 2u);
}

TEST_F(PresetsTest, SlotsWalkPresetsInNameOrder) {
    media.writePresets(R"([
        {"name": "Gamma", "command": "Rec", "args": ["g"], "presetSlot": 2},
        {"name": "Beta", "command": "Rec", "args": ["b"], "presetSlot": 2},
        {"name": "Beta", "command": "Rec", "args": ["b0"], "presetSlot": 0},
        {"name": "Alpha", "command": "Rec", "args": ["a-none"]},
        {"name": "Alpha", "command": "Rec", "args": ["a-text"], "presetSlot": "2"},
        {"name": "Alpha", "command": "Rec", "args": ["a-bad"], "presetSlot": {"x": 1}},
        {"name": "Delta", "command": "Rec", "args": ["d-big"], "presetSlot": 4294967298}
    ])");
    cm.LoadPresets();
    EXPECT_TRUE(cm.TriggerPreset(2));
    EXPECT_EQ(log.snapshot(), (Strings{"Rec(a-text)", "Rec(b)", "Rec(g)"}));

    log.calls.clear();
    EXPECT_TRUE(cm.TriggerPreset(0)); // missing slot counts as 0
    EXPECT_EQ(log.snapshot(), (Strings{"Rec(a-none)", "Rec(b0)"}));

    log.calls.clear();
    EXPECT_TRUE(cm.TriggerPreset(77));
    EXPECT_TRUE(log.calls.empty());
}

TEST_F(PresetsTest, KeywordsAreReplacedInArguments) {
    media.writePresets(R"([
        {"name": "PLAYLIST_STARTED", "command": "Rec", "args": ["Now %PLAYLIST_NAME%", 5, "%UNKNOWN%"]}
    ])");
    cm.LoadPresets();
    cm.TriggerPreset("PLAYLIST_STARTED", {{"PLAYLIST_NAME", "Evening"}});
    cm.TriggerPreset("PLAYLIST_STARTED");
    // A value that holds its own keyword is replaced once, not for ever.
    cm.TriggerPreset("PLAYLIST_STARTED", {{"PLAYLIST_NAME", "%PLAYLIST_NAME%!"}});
    EXPECT_EQ(log.snapshot(), (Strings{"Rec(Now Evening,5,%UNKNOWN%)",
                                        "Rec(Now %PLAYLIST_NAME%,5,%UNKNOWN%)",
                                        "Rec(Now %PLAYLIST_NAME%!,5,%UNKNOWN%)"}));

    // The time keyword is the foundation's; objects without "args" stay as they are.
    Json::Value cmd;
    cmd["command"] = "Rec";
    Json::Value same = cm.ReplaceCommandKeywords(cmd, {{"X", "y"}});
    EXPECT_EQ(same, cmd);
    EXPECT_FALSE(same.isMember("args"));
}

TEST_F(PresetsTest, BrokenPresetFilesDefineNothingAndDoNotCrash) {
    const char* files[] = {
        "{ not json",
        R"({"commands": "nope"})",
        R"([1, 2])",
        R"({"other": []})",
    };
    for (const char* text : files) {
        media.write("/config/commandPresets.json", text);
        CommandManager fresh;
        fresh.LoadPresets();
        EXPECT_FALSE(fresh.TriggerPreset("")) << text;
        EXPECT_FALSE(fresh.TriggerPreset("A")) << text;
    }
    // Entries that are not objects are skipped; the others still load.
    media.writePresets(R"([5, "x", null, {"name": "A", "command": "Rec"}, {"command": "Rec", "args": ["noname"]}])");
    cm.LoadPresets();
    EXPECT_TRUE(cm.TriggerPreset("A"));
    EXPECT_TRUE(cm.TriggerPreset("")); // an entry without a name
    EXPECT_EQ(log.snapshot(), (Strings{"Rec()", "Rec(noname)"}));
}

class PresetCallsPreset : public Command {
public:
    PresetCallsPreset(CommandManager& m, std::atomic<int>& r) : Command("Again"), cm(m), runs(r) {}
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override {
        ++runs;
        cm.TriggerPreset(args.empty() ? std::string() : args[0]);
        return std::make_unique<Result>("ok");
    }
    CommandManager& cm;
    std::atomic<int>& runs;
};

// A preset that triggers itself would recurse until the stack ran out.
TEST_F(PresetsTest, SelfTriggeringPresetIsBounded) {
    std::atomic<int> runs{0};
    cm.addCommand(new PresetCallsPreset(cm, runs));
    media.writePresets(R"([{"name": "Loop", "command": "Again", "args": ["Loop"]}])");
    cm.LoadPresets();
    EXPECT_TRUE(cm.TriggerPreset("Loop"));
    EXPECT_GT(runs.load(), 1);
    EXPECT_LE(runs.load(), 64);
    // The bound is per chain: the next trigger runs again.
    int before = runs;
    cm.TriggerPreset("Loop");
    EXPECT_EQ(runs.load(), 2 * before);
}

// A result that is not done (an HTTP exchange in flight) neither blocks the
// thread that fired the preset nor is dropped silently.
TEST_F(PresetsTest, UnfinishedResultsFinishInTheBackground) {
    SlowState slow;
    cm.addCommand(new SlowCommand("Slow", slow));
    media.writePresets(R"([{"name": "S", "command": "Slow"}, {"name": "S", "command": "Rec"}])");
    cm.LoadPresets();

    EXPECT_TRUE(cm.TriggerPreset("S"));
    EXPECT_EQ(slow.runs.load(), 1);
    EXPECT_EQ(log.snapshot(), (Strings{"Rec()"})); // the next entry ran without waiting
    EXPECT_FALSE(slow.destroyed);
    EXPECT_TRUE(waitFor([&] { return slow.polls > 3; })); // being driven
    EXPECT_FALSE(slow.destroyed);

    slow.finish = true;
    EXPECT_TRUE(waitFor([&] { return slow.destroyed.load(); }));
}

TEST_F(PresetsTest, UnfinishedResultsAreAbandonedAtCleanup) {
    SlowState slow;
    cm.addCommand(new SlowCommand("Slow", slow));
    media.writePresets(R"([{"name": "S", "command": "Slow"}])");
    cm.LoadPresets();
    cm.TriggerPreset("S");
    cm.TriggerPreset("S");
    EXPECT_FALSE(slow.destroyed);
    cm.Cleanup(); // never finishes: logged and deleted, without hanging
    EXPECT_TRUE(slow.destroyed);

    // The manager still works after its clean-up.
    cm.addCommand(new SlowCommand("Slow", slow));
    slow.destroyed = false;
    slow.finish = true;
    cm.TriggerPreset("S");
    EXPECT_TRUE(slow.destroyed); // done at once: deleted on the spot
}

} // namespace
