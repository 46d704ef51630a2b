// The general commands, run through CommandManager::INSTANCE as the daemon
// runs them.

#include "test_util.h"

#include <sys/stat.h>

#include "../effects/EffectFiles.h"
#include "Sequence.h"
#include "channeloutput/channeloutputthread.h"

#include "Timers.h"
#include "commands/Commands.h"
#include "commands/MediaCommands.h"
#include "common.h"
#include "effects.h"
#include "mediaoutput/mediaoutput.h"

namespace {

using Strings = std::vector<std::string>;

// Each test fills the process-wide manager with new commands and empties it afterwards. The names
// "Rec" and "URL" belong to recorders: the first shows which presets ran, the second what would
// have gone to another device.
class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both presets run the same recorder with different arguments, so an entry such as Rec(p1)
        // tells which of them fired. The file has to be written before LoadPresets reads it.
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
        // A preset finds its command by name when it is triggered. That is why a table loaded
        // during an earlier test still reaches this test's recorder.
        cm.addCommand(new RecordingCommand("Rec", log));
        // The remote commands' requests are recorded, not sent.
        cm.addCommand(new RecordingCommand("URL", urlLog));
        // The list type is spelled out because the pointers have different types, from which no
        // common element type can be deduced. Each object belongs to the manager from addCommand
        // until Cleanup.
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
    // The manager outlives the fixture, but its recorders write to the logs below. They have to be
    // gone before those members are destroyed.
    void TearDown() override { cm.Cleanup(); }

    // The fixed parameter type lets tests pass a braced list without having to choose between the
    // string and JSON overloads.
    std::unique_ptr<Command::Result> run(const std::string& name, const Strings& args) {
        return cm.run(name, args);
    }

    // The shared instance, not a manager of the fixture's own: commands that run other commands
    // through it, as the presets do, find the recorders there.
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
        // The exact recorder calls in order; an empty list means that nothing may run.
        Strings ran;
    };
    // Too few or too many arguments give "Not found", with no preset run. Slots are read
    // leniently: " 3xyz" is slot 3. A slot without a preset, 99, still reports success and runs
    // nothing. The multiple forms skip empty and unknown entries, keep the given order and do not
    // merge duplicates: slots 3, "", 4, 3 run p1, p2, p1.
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
        {"Run Script", {}, true, "Not found", {}},
        {"Run Script", {"missing.sh"}, true, "Script Not Started", {}},
        {"Effect Start", {}, true, "Not found", {}},
        {"Effect Stop", {}, true, "Not found", {}},
        {"Effect Stop", {"e*", "extra"}, false, "Effect Stopped", {}},
        {"Effects Stop", {"ignored"}, false, "Effects Stopped", {}},
        {"MSEQ Effect Start", {}, true, "Not found", {}},
        {"MSEQ Effect Stop", {}, true, "Not found", {}},
        {"MSEQ Effect Stop", {"m.mseq"}, false, "Effect Stopped", {}},
        // No channel buffer exists in this test process.
        {"All Lights Off", {"ignored"}, true, "No channel output", {}},
        {"Volume Set", {}, true, "Not found", {}},
        {"Volume Adjust", {"1", "2"}, true, "Not found", {}},
        {"Volume Increase", {}, true, "Not found", {}},
        {"Volume Decrease", {"10"}, false, "Volume Set", {}},
        {"Remote Trigger Command Preset Slot", {"h", "1", "2"}, true, "Not found", {}},
        {"Remote Trigger Command Preset", {"h"}, true, "Not found", {}},
        {"Remote Playlist Start", {}, true, "Not found", {}},
    };
    for (const auto& c : cases) {
        // The rows share one log, so the calls of the previous row have to go first.
        log.calls.clear();
        auto r = run(c.name, c.args);
        // Several rows use the same command name; the argument count helps to tell them apart in a
        // failure message.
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

// The first argument picks the host and the rest go out unread. Numbers and booleans therefore
// stay quoted texts in the body, and it is the receiver that interprets them.
TEST_F(CommandsTest, RemoteCommandsForwardEverythingAfterTheHost) {
    struct Case {
        const char* name;
        Strings args;
        const char* target;
        const char* body;
    };
    // The target is the name under which the other side knows the command. Mostly that is the name
    // without "Remote", but "Remote Playlist Start" calls "Start Playlist". With nothing after the
    // host the body is an empty array, not an empty text.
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
        // Ends the test if nothing was recorded, because back() on an empty vector is undefined.
        ASSERT_FALSE(urlLog.args.empty());
        EXPECT_EQ(urlLog.args.back(),
                  (Strings{std::string("http://h1:32322/command/") + c.target, "POST", c.body}))
            << c.name;
    }
}

TEST_F(CommandsTest, PresetInFutureArmsAMovableTimer) {
    Timers& timers = Timers::INSTANCE;
    // The command reads the clock itself, at a moment the test cannot know. The readings before
    // and after enclose it, so the due time can be checked without a tolerance.
    int64_t before = GetTimeMS();
    EXPECT_EQ(run("Trigger Command Preset In Future", {"later", "5000", "P1"})->get(), "Timer Started");
    // Same id before it fires: moved, not doubled, and now fires P2.
    EXPECT_EQ(run("Trigger Command Preset In Future", {"later", "10000", "P2"})->get(), "Timer Started");
    int64_t after = GetTimeMS();
    ASSERT_TRUE(timers.hasTimers());
    // The lower bound also shows the move: had the first delay been kept, the next due time would
    // be about 5000 ms away, not 10000.
    EXPECT_GE(timers.nextFireTime(), before + 10000);
    EXPECT_LE(timers.nextFireTime(), after + 10000);

    // The time is passed in, so nobody has to wait. At 9000 ms a leftover timer from the first
    // call, due at 5000, would fire P1, while the moved one is not yet due.
    timers.fireTimersInternal(before + 9000);
    EXPECT_TRUE(log.snapshot().empty());
    // One millisecond past the latest possible due time. The log then holds a single P2, so the
    // timer fired once and with the newer preset.
    timers.fireTimersInternal(after + 10001);
    EXPECT_EQ(log.snapshot(), (Strings{"Rec(p2)"}));
    // A timer that has fired is gone; it does not repeat.
    EXPECT_FALSE(timers.hasTimers());

    // An empty preset name answers the same but arms nothing.
    EXPECT_EQ(run("Trigger Command Preset In Future", {"x", "0", ""})->get(), "Timer Started");
    EXPECT_FALSE(timers.hasTimers());
    // A delay of 0 is due at once.
    run("Trigger Command Preset In Future", {"", "0", "P1"});
    // The extra millisecond puts the time strictly past the due time. The log was not cleared, so
    // the expected list still starts with the earlier P2.
    timers.fireTimersInternal(GetTimeMS() + 1);
    EXPECT_EQ(log.snapshot(), (Strings{"Rec(p2)", "Rec(p1)"}));
}

// The delay is read more strictly than other numbers: the whole text has to be a whole number of
// zero or more. "12abc", which CommandArgs::toInt reads as 12, is refused here, and so is a number
// too large to hold.
TEST_F(CommandsTest, PresetInFutureDelays) {
    Timers& timers = Timers::INSTANCE;
    const struct {
        const char* delay;
        bool error;
        const char* answer;
    } cases[] = {
        {"0", false, "Timer Started"},
        {"250", false, "Timer Started"},
        {"86400000", false, "Timer Started"},
        {"-1", true, "Invalid delay: -1"},
        {"-100", true, "Invalid delay: -100"},
        {"", true, "Invalid delay: "},
        {"abc", true, "Invalid delay: abc"},
        {"12abc", true, "Invalid delay: 12abc"},
        {"1.5", true, "Invalid delay: 1.5"},
        {"99999999999999999999", true, "Invalid delay: 99999999999999999999"},
    };
    for (const auto& c : cases) {
        auto r = run("Trigger Command Preset In Future", {"d", c.delay, "P1"});
        EXPECT_EQ(r->isError(), c.error) << '"' << c.delay << '"';
        EXPECT_EQ(r->get(), c.answer) << '"' << c.delay << '"';
        // A refused delay must leave no timer behind, and an accepted one must leave one.
        EXPECT_EQ(timers.hasTimers(), !c.error) << '"' << c.delay << '"';
        // Takes the row's timer away so that the next row starts from an empty table. After a
        // refused delay there is none, and the call does nothing.
        timers.stopPeriodicTimer("d");
    }
    EXPECT_FALSE(timers.hasTimers());

    // Past the cap a new timer is refused with an error; moving one that
    // exists still works.
    for (size_t i = 0; i < Timers::kMaxTimers; ++i) {
        ASSERT_TRUE(timers.addTimer("cap" + std::to_string(i), GetTimeMS() + 60000, "P1"));
    }
    auto refused = run("Trigger Command Preset In Future", {"one-more", "1000", "P1"});
    EXPECT_TRUE(refused->isError());
    EXPECT_EQ(refused->get(), "Too many timers");
    // This id is already in the full table, so no new place is needed. The test relies on the cap
    // being at least 8.
    EXPECT_FALSE(run("Trigger Command Preset In Future", {"cap7", "1000", "P1"})->isError());
    // The timers live in a process-wide object, and any left over would show up in later tests.
    for (size_t i = 0; i < Timers::kMaxTimers; ++i) {
        timers.stopPeriodicTimer("cap" + std::to_string(i));
    }
    EXPECT_FALSE(timers.hasTimers());
}

TEST(CommandArgsTest, IntegerAndBooleanTexts) {
    // Reading skips leading blanks, takes a sign and stops at the first character that is no
    // digit; without digits the value is 0. Numbers beyond the int range end at its nearest limit
    // instead of wrapping round.
    const std::pair<const char*, int> ints[] = {
        {"42", 42}, {" -7", -7}, {"+3", 3}, {"12abc", 12}, {"abc", 0}, {"", 0},
        {"99999999999999999999", INT32_MAX}, {"-99999999999999999999", INT32_MIN},
    };
    for (const auto& c : ints) {
        EXPECT_EQ(CommandArgs::toInt(c.first), c.second) << c.first;
    }
    // The match is exact: "true" in lower case or "1". Everything else here, "True" and "yes"
    // included, is false.
    const std::pair<const char*, bool> bools[] = {
        {"true", true}, {"1", true}, {"True", false}, {"0", false}, {"", false}, {"yes", false},
    };
    for (const auto& c : bools) {
        EXPECT_EQ(CommandArgs::toBool(c.first), c.second) << c.first;
    }
}

// What "Effect Start" hands the effects module: absent arguments fall back
// to off (not to the descriptor's "default"), booleans are "true" or "1".
// Seen on a real effect: where its one frame lands, and whether it shows
// again on the next frame (a loop) or is stopped.
TEST_F(CommandsTest, EffectStartReadsItsArguments) {
    mkdir(media.path("/effects").c_str(), 0775);
    ASSERT_TRUE(writeESEQ(media.path("/effects/e.eseq"), 1, {{1, 2, 3, 4}}));
    // OverlayEffects gets a bare pointer and no length, so the buffer has the full size of the
    // sequence data.
    std::vector<char> buffer(RIX_SEQ_DATA_SIZE, 0);
    // The second argument is the start channel and the third switches the loop on. "12ch" is read
    // as 12; "x" is read as 0, which shows on channel 1. "True" does not switch the loop on but
    // "1" does, and the "yes" after it changes nothing about that.
    struct Case {
        Strings args;
        int channel; // 1-based first channel it shows on
        bool loop;
    } cases[] = {
        {{"e"}, 1, false},
        {{"e", "5", "true", "1"}, 5, true},
        {{"e", "12ch", "True", "0"}, 12, false},
        {{"e", "x", "1", "yes", "false"}, 1, true},
        // An unknown model is logged; the effect still starts where asked.
        {{"e", "3", "false", "false", "false", "NoSuchModel"}, 3, false},
    };
    const std::vector<char> frame = {1, 2, 3, 4};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size());
        // Ends what the previous row left running; the count of one effect below depends on it.
        StopAllEffects();
        OverlayEffects(buffer.data());
        auto r = run("Effect Start", c.args);
        EXPECT_FALSE(r->isError());
        EXPECT_EQ(r->get(), "Effect Started");
        ASSERT_EQ(GetRunningEffectsJson().size(), 1u);
        for (int pass = 0; pass < 2; ++pass) {
            // Wipes the frame of the previous pass, which would otherwise look like a loop. The
            // effect covers four channels starting at 12 at most, so 32 bytes are enough.
            std::fill(buffer.begin(), buffer.begin() + 32, 0);
            OverlayEffects(buffer.data());
            // Channels count from 1 and the buffer from 0: channel 5 is compared at indexes 4 to
            // 7.
            const bool shows = std::equal(frame.begin(), frame.end(), buffer.begin() + c.channel - 1);
            // The file has a single frame, so the first pass shows it in each row. On the second
            // pass it is there again just for a looping effect.
            EXPECT_EQ(shows, pass == 0 || c.loop) << "pass " << pass;
        }
    }
    StopAllEffects();
    OverlayEffects(buffer.data());
    // Starting an effect started the output thread.
    EXPECT_EQ(StopChannelOutputThread(), 0);

    // An effect that does not start is an error, not "Effect Started".
    auto r = run("Effect Start", {"missing"});
    EXPECT_TRUE(r->isError());
    EXPECT_EQ(r->get(), "Effect could not be started");
    r = run("MSEQ Effect Start", {"m.mseq", "true"});
    EXPECT_TRUE(r->isError());

    // On a model, 0 and 1 both mean the model's first channel.
    EXPECT_EQ(CommandArgs::modelStartChannel(0, 100), 101);
    EXPECT_EQ(CommandArgs::modelStartChannel(1, 100), 101);
    // The second parameter is the model's offset counted from 0, the result a channel counted from
    // 1: 100 + 10 gives 110. A start of 0 is raised to 1 first, so even offset 0 gives channel 1
    // and not 0.
    EXPECT_EQ(CommandArgs::modelStartChannel(10, 100), 110);
    EXPECT_EQ(CommandArgs::modelStartChannel(0, 0), 1);
}

TEST_F(CommandsTest, VolumeCommandsChangeTheVolume) {
    // The rows build on each other: 50, less 10 is 40, less 10 is 30, less 5 is 25, plus 15 is 40,
    // plus 7 is 47. Results are held between 0 and 100, so 150 ends at 100 and taking off 500 ends
    // at 0. A text without digits counts as 0 and mutes. Changing the order of the rows changes
    // the expected values.
    struct Case {
        const char* name;
        const char* arg;
        int volume;
    } cases[] = {
        {"Volume Set", "50", 50},       {"Volume Adjust", "-10", 40},
        {"Volume Decrease", "10", 30},  {"Volume Increase", "-5", 25},
        {"Volume Increase", "15", 40},  {"Volume Adjust", "+7x", 47},
        {"Volume Set", "150", 100},     {"Volume Decrease", "500", 0},
        {"Volume Set", "abc", 0},
    };
    for (const auto& c : cases) {
        auto r = run(c.name, {c.arg});
        EXPECT_FALSE(r->isError()) << c.name;
        EXPECT_EQ(r->get(), "Volume Set") << c.name;
        EXPECT_EQ(getVolume(), c.volume) << c.name << " " << c.arg;
    }
    // A known volume that differs from both arguments, so a refused call that still set one of
    // them would be noticed.
    setVolume(70);
    EXPECT_TRUE(run("Volume Set", {"10", "20"})->isError());
    EXPECT_EQ(getVolume(), 70);
}

TEST(CommandDescriptionsTest, PresetSlotHasARangeAndNoDescription) {
    TriggerPresetSlotCommand slot;
    Json::Value d = slot.getDescription();
    // An empty description is left out of the JSON altogether, not sent as an empty text.
    EXPECT_FALSE(d.isMember("description"));
    EXPECT_EQ(d["args"][0]["min"].asInt(), 1);
    EXPECT_EQ(d["args"][0]["max"].asInt(), 255);
    StartEffectCommand effect;
    d = effect.getDescription();
    EXPECT_FALSE(d["args"][1].isMember("min")); // "startChannel": no range
    // This default is there for whoever reads the description. The command does not apply it:
    // "Effect Start" with the argument missing runs without a loop.
    EXPECT_EQ(d["args"][2]["default"].asString(), "true");
    StopEffectCommand stop;
    EXPECT_EQ(stop.getDescription()["description"].asString(), "Stop the specified effect.");
    // Without a URL there is nothing to fetch.
    URLCommand url;
    auto r = url.run({});
    EXPECT_TRUE(r->isError());
    EXPECT_EQ(r->get(), "Not found");
}

} // namespace
