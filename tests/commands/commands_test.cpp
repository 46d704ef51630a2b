// The general commands, run through CommandManager::INSTANCE as the daemon
// runs them.

#include "test_util.h"

#include "Timers.h"
#include "commands/Commands.h"
#include "commands/MediaCommands.h"
#include "common.h"

namespace {

using Strings = std::vector<std::string>;

class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        media.writePresets(R"([
            {"name": "P1", "command": "Rec", "args": ["p1"], "presetSlot": 3},
            {"name": "P2", "command": "Rec", "args": ["p2"], "presetSlot": 4}
        ])");
        // The table only grows; when all tests share one process it is
        // loaded once.
        static bool loaded = false;
        if (!loaded) {
            cm.LoadPresets();
            loaded = true;
        }
        cm.addCommand(new RecordingCommand("Rec", log));
        cm.addCommand(new RecordingCommand("URL", urlLog));
        for (Command* c : std::initializer_list<Command*>{
                 new PlayMediaCommand(), new TriggerPresetCommand(),
                 new TriggerPresetInFutureCommand(), new TriggerPresetSlotCommand(),
                 new TriggerMultiplePresetsCommand(), new TriggerMultiplePresetSlotsCommand(),
                 new RunScriptEvent(), new StartEffectCommand(), new StartMSEQAsEffectCommand(),
                 new StopMSEQAsEffectCommand(), new StopEffectCommand(), new StopAllEffectsCommand(),
                 new SetVolumeCommand(), new AdjustVolumeCommand(), new IncreaseVolumeCommand(),
                 new DecreaseVolumeCommand(), new AllLightsOffCommand(),
                 new TriggerRemotePresetCommand(), new TriggerRemotePresetSlotCommand(),
                 new StartRemoteEffectCommand(), new StopRemoteEffectCommand(),
                 new RunRemoteScriptEvent(), new StartRemoteMSEQEffectCommand(),
                 new StartRemotePlaylistCommand()}) {
            cm.addCommand(c);
        }
    }
    void TearDown() override { cm.Cleanup(); }

    std::unique_ptr<Command::Result> run(const std::string& name, const Strings& args) {
        return cm.run(name, args);
    }

    CommandManager& cm = CommandManager::INSTANCE;
    TempMediaDir media;
    RunLog log, urlLog;
};

TEST_F(CommandsTest, ResultsAndArgumentCounts) {
    struct Case {
        const char* name;
        Strings args;
        bool error;
        const char* text; // null: any text
        Strings ran;
    };
    const Case cases[] = {
        {"Trigger Command Preset", {"P1"}, false, "Preset Triggered", {"Rec(p1)"}},
        {"Trigger Command Preset", {"nope"}, true, "Not found", {}},
        {"Trigger Command Preset", {"P1", "P2"}, true, "Not found", {}},
        {"Trigger Command Preset", {}, true, "Not found", {}},
        {"Trigger Command Preset Slot", {"4"}, false, "Preset Triggered", {"Rec(p2)"}},
        {"Trigger Command Preset Slot", {" 3xyz"}, false, "Preset Triggered", {"Rec(p1)"}},
        {"Trigger Command Preset Slot", {"99"}, false, "Preset Triggered", {}},
        {"Trigger Command Preset Slot", {"3", "4"}, true, "Not found", {}},
        {"Trigger Multiple Command Presets", {"P2", "", "nope", "P1"}, false, "Presets Triggered",
         {"Rec(p2)", "Rec(p1)"}},
        {"Trigger Multiple Command Presets", {}, true, "Not found", {}},
        {"Trigger Multiple Command Preset Slots", {"3", "", "4", "3"}, false, "Presets Triggered",
         {"Rec(p1)", "Rec(p2)", "Rec(p1)"}},
        {"Trigger Command Preset In Future", {"id", "10"}, true, "Not found", {}},
        {"Play Media", {"song.mp3"}, true, "Not found", {}},
        {"Play Media", {"song.mp3", "1"}, true, "Could not play media song.mp3", {}},
        // Subsystems that are not part of this build: an error, never a
        // success the caller would trust.
        {"Run Script", {}, true, "Not found", {}},
        {"Run Script", {"x.sh"}, true, nullptr, {}},
        {"Effect Start", {}, true, "Not found", {}},
        {"Effect Start", {"e"}, true, nullptr, {}},
        {"Effect Stop", {"e*"}, true, nullptr, {}},
        {"Effects Stop", {"ignored"}, true, nullptr, {}},
        {"MSEQ Effect Start", {}, true, "Not found", {}},
        {"MSEQ Effect Stop", {}, true, "Not found", {}},
        {"All Lights Off", {}, true, nullptr, {}},
        {"Volume Set", {}, true, "Not found", {}},
        {"Volume Adjust", {"1", "2"}, true, "Not found", {}},
        {"Volume Decrease", {"10"}, true, nullptr, {}},
        {"Remote Trigger Command Preset Slot", {"h", "1", "2"}, true, "Not found", {}},
        {"Remote Trigger Command Preset", {"h"}, true, "Not found", {}},
        {"Remote Playlist Start", {}, true, "Not found", {}},
    };
    for (const auto& c : cases) {
        log.calls.clear();
        auto r = run(c.name, c.args);
        std::string what = std::string(c.name) + " with " + std::to_string(c.args.size()) + " args";
        EXPECT_EQ(r->isError(), c.error) << what;
        EXPECT_TRUE(r->isDone()) << what;
        EXPECT_EQ(r->contentType(), "text/plain") << what;
        if (c.text) {
            EXPECT_EQ(r->get(), c.text) << what;
        } else {
            EXPECT_NE(r->get().find("not available"), std::string::npos) << what << ": " << r->get();
        }
        EXPECT_EQ(log.snapshot(), c.ran) << what;
    }
    EXPECT_TRUE(urlLog.calls.empty()); // nothing went out for a wrong count
}

TEST_F(CommandsTest, RemoteCommandsForwardEverythingAfterTheHost) {
    struct Case {
        const char* name;
        Strings args;
        const char* target;
        const char* body;
    };
    const Case cases[] = {
        {"Remote Trigger Command Preset", {"h1", "Show"}, "Trigger%20Command%20Preset", R"(["Show"])"},
        {"Remote Trigger Command Preset Slot", {"h1", "5"}, "Trigger%20Command%20Preset%20Slot",
         R"(["5"])"},
        {"Remote Effect Start", {"h1", "e", "1", "true", "false"}, "Effect%20Start",
         R"(["e","1","true","false"])"},
        {"Remote Effect Stop", {"h1"}, "Effect%20Stop", "[]"},
        {"Remote Run Script", {"h1", "s.sh", "a b", "X=1"}, "Run%20Script", R"(["s.sh","a b","X=1"])"},
        {"Remote MSEQ Effect Start", {"h1", "m"}, "MSEQ%20Effect%20Start", R"(["m"])"},
        {"Remote Playlist Start", {"h1", "Main", "false", "false"}, "Start%20Playlist",
         R"(["Main","false","false"])"},
    };
    for (const auto& c : cases) {
        auto r = run(c.name, c.args);
        EXPECT_EQ(r->get(), "ran URL") << c.name; // the "URL" command's result, unchanged
        ASSERT_FALSE(urlLog.args.empty());
        EXPECT_EQ(urlLog.args.back(),
                  (Strings{std::string("http://h1:32322/command/") + c.target, "POST", c.body}))
            << c.name;
    }
}

TEST_F(CommandsTest, PresetInFutureArmsAMovableTimer) {
    Timers& timers = Timers::INSTANCE;
    int64_t before = GetTimeMS();
    EXPECT_EQ(run("Trigger Command Preset In Future", {"later", "5000", "P1"})->get(), "Timer Started");
    // Same id before it fires: moved, not doubled, and now fires P2.
    EXPECT_EQ(run("Trigger Command Preset In Future", {"later", "10000", "P2"})->get(), "Timer Started");
    int64_t after = GetTimeMS();
    ASSERT_TRUE(timers.hasTimers());
    EXPECT_GE(timers.nextFireTime(), before + 10000);
    EXPECT_LE(timers.nextFireTime(), after + 10000);

    timers.fireTimersInternal(before + 9000);
    EXPECT_TRUE(log.snapshot().empty());
    timers.fireTimersInternal(after + 10001);
    EXPECT_EQ(log.snapshot(), (Strings{"Rec(p2)"}));
    EXPECT_FALSE(timers.hasTimers());

    // An empty preset name answers the same but arms nothing.
    EXPECT_EQ(run("Trigger Command Preset In Future", {"x", "0", ""})->get(), "Timer Started");
    EXPECT_FALSE(timers.hasTimers());
    // A negative delay is due at once.
    run("Trigger Command Preset In Future", {"", "-100", "P1"});
    timers.fireTimersInternal(GetTimeMS() + 1);
    EXPECT_EQ(log.snapshot(), (Strings{"Rec(p2)", "Rec(p1)"}));
}

TEST(CommandArgsTest, IntegerAndBooleanTexts) {
    const std::pair<const char*, int> ints[] = {
        {"42", 42}, {" -7", -7}, {"+3", 3}, {"12abc", 12}, {"abc", 0}, {"", 0},
        {"99999999999999999999", INT32_MAX}, {"-99999999999999999999", INT32_MIN},
    };
    for (const auto& c : ints) {
        EXPECT_EQ(CommandArgs::toInt(c.first), c.second) << c.first;
    }
    const std::pair<const char*, bool> bools[] = {
        {"true", true}, {"1", true}, {"True", false}, {"0", false}, {"", false}, {"yes", false},
    };
    for (const auto& c : bools) {
        EXPECT_EQ(CommandArgs::toBool(c.first), c.second) << c.first;
    }
}

} // namespace
