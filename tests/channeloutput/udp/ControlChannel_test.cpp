// The control-channel output: a change of its channel runs the presets of
// the new value, through the command presets, which here run a command that
// records what it was run with.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "Plugins.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/ControlChannelOutput.h"
#include "command.h"
#include "common.h"
#include "log.h"

namespace {

// The tests feed channel values to ControlChannelOutput and check which presets run. A suite-wide
// set-up writes presets into a temporary media directory, loads them and registers a command that
// appends its first argument to a shared list. Each preset passes its own name as that argument,
// so the list reads as the names of the presets in the order they ran. The list is static and is
// cleared before each test, and the long test clears it again before each step.
Json::Value parseJsonForTest(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(LoadJsonFromString(text, v)) << text;
    return v;
}

class RecordCommand : public Command {
public:
    explicit RecordCommand(std::vector<std::string>& calls) : Command("Record Control"), calls(calls) {}
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override {
        std::lock_guard<std::mutex> guard(lock);
        // A run without arguments is kept as an empty string, so it still shows up in the
        // comparison.
        calls.push_back(args.empty() ? "" : args[0]);
        return std::make_unique<Result>("ok");
    }
    std::vector<std::string>& calls;
    std::mutex lock;
};

class ControlChannelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the final name over the X's in place, which is why it gets the string's
        // own buffer.
        std::string tmpl = ::testing::TempDir() + "/rixcontrolXXXXXX";
        dir = mkdtemp(&tmpl[0]);
        mkdir((dir + "/config").c_str(), 0775);
        // Set before the presets are loaded, so that they come from the temporary directory and
        // not from a real installation.
        setenv("MEDIADIR", dir.c_str(), 1);
        std::string presets;
        for (const char* name : {"lights on", "relay", "reset", "eleven"}) {
            // One entry reads {"name": "relay", "command": "Record Control", "args": ["relay"]};
            // the comma goes before every entry but the first.
            presets += std::string(presets.empty() ? "" : ",") + R"({"name": ")" + name +
                       R"(", "command": "Record Control", "args": [")" + name + "\"]}";
        }
        ASSERT_TRUE(PutFileContents(dir + "/config/commandPresets.json",
                                    "{\"commands\": [" + presets + "]}"));
        CommandManager::INSTANCE.LoadPresets();
        CommandManager::INSTANCE.addCommand(new RecordCommand(calls));
    }
    static void TearDownTestSuite() {
        CommandManager::INSTANCE.Cleanup();
        unsetenv("MEDIADIR");
        ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    }
    void SetUp() override {
        SetLogFile("", true);
        RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_WARN);
        calls.clear();
    }
    static std::string dir;
    // Static because the command is registered once for the suite and keeps a reference to this
    // list across its tests.
    static std::vector<std::string> calls;
};

std::string ControlChannelTest::dir;
std::vector<std::string> ControlChannelTest::calls;

using Strings = std::vector<std::string>;

TEST_F(ControlChannelTest, AChangedValueRunsItsPresetsInOrder) {
    ControlChannelOutput out(99, 1);
    // Values are cut to eight bits: 266 - 256 = 10, so "relay" joins the presets of 10. They keep
    // the order of the configuration, and the repeated "lights on" runs twice.
    ASSERT_EQ(out.Init(parseJsonForTest(R"({"type": "ControlChannelOutput", "values": [
        {"value": 10, "preset": "lights on"},
        {"value": 266, "preset": "relay"},
        {"value": 10, "preset": "lights on"},
        {"value": 0, "preset": "reset"},
        {"value": 12, "preset": ""}]})")),
              1);
    // The value, frame by frame, and what has run after it.
    struct Step {
        uint8_t value;
        Strings calls;
    };
    // The order of the steps matters, as each value is compared with the one before it: 10 after
    // 10 runs nothing, 10 after 11 runs its presets again.
    const std::vector<Step> steps = {
        {0, {}}, // equals the value at start: nothing
        {10, {"lights on", "relay", "lights on"}},
        {10, {}},
        {0, {"reset"}},
        {11, {}}, // no presets, but remembered
        {10, {"lights on", "relay", "lights on"}},
        {12, {}}, // its only preset is empty
    };
    std::vector<uint8_t> buffer(200, 0);
    for (size_t i = 0; i < steps.size(); ++i) {
        calls.clear();
        buffer[99] = steps[i].value;
        // The output gets a pointer to its own channel, not to the start of the buffer, and
        // returns 0 whether or not presets ran.
        EXPECT_EQ(out.SendData(buffer.data() + 99), 0);
        EXPECT_EQ(calls, steps[i].calls) << "step " << i << " (value " << (int)steps[i].value << ")";
    }
    std::vector<std::pair<int, int>> ranges;
    out.GetRequiredChannelRanges([&](int a, int b) { ranges.push_back({a, b}); });
    EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{{99, 99}}));
}

TEST_F(ControlChannelTest, DumpConfigListsEveryValuesPresets) {
    std::string tmpl = ::testing::TempDir() + "/rixcontrollogXXXXXX";
    std::string logDir = mkdtemp(&tmpl[0]);
    SetLogFile(logDir + "/log", false);
    // Raised before Init, which is what writes the list of values to the log.
    RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_DEBUG);
    ControlChannelOutput out(0, 1);
    out.Init(parseJsonForTest(R"({"values": [{"value": 20, "preset": "b"}, {"value": 3, "preset": "a"},
        {"value": 20, "preset": "c"}]})"));
    SetLogFile("", true);
    RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_WARN);
    std::string log = GetFileContents(logDir + "/log");
    // The values come out in ascending order although 20 is configured first, while the presets of
    // one value keep their configured order.
    size_t three = log.find("    Value 3:  \"a\"\n");
    size_t twenty = log.find("    Value 20:  \"b\" \"c\"\n");
    EXPECT_NE(three, std::string::npos) << log;
    EXPECT_NE(twenty, std::string::npos) << log;
    EXPECT_LT(three, twenty);
    ASSERT_EQ(system(("rm -rf '" + logDir + "'").c_str()), 0);
}

// Configured in "co-other.json" and loaded by name, as the daemon does it.
TEST_F(ControlChannelTest, LoadedByNameFromTheOutputConfiguration) {
    ASSERT_TRUE(PutFileContents(dir + "/config/co-other.json", R"({"channelOutputs": [
        {"type": "ControlChannelOutput", "enabled": 1, "startChannel": 501, "channelCount": 1,
         "values": [{"value": 7, "preset": "relay"}]}]})"));
    ASSERT_EQ(InitializeChannelOutputs(), 1);
    ASSERT_EQ(channelOutputs.size(), 1u);
    std::vector<uint8_t> buffer(RIX_CHANNEL_COUNT, 0);
    // Start channel 501 counts from one, so it is index 500 here.
    buffer[500] = 7;
    SendChannelData((const char*)buffer.data());
    // The same value again must run nothing, so `calls` holds a single "relay" at the end.
    SendChannelData((const char*)buffer.data());
    CloseChannelOutputs();
    // The list is global, so an entry left in it would still be there for later tests.
    channelOutputs.clear();
    PluginManager::INSTANCE.Cleanup();
    unlink((dir + "/config/co-other.json").c_str());
    EXPECT_EQ(calls, Strings{"relay"});
}

TEST_F(ControlChannelTest, AChannelOutsideTheBufferIsRefused) {
    // Counted from zero, the last channel is 8388607, so this start is the first one past the end.
    ControlChannelOutput out(8388608, 0);
    EXPECT_EQ(out.Init(parseJsonForTest(R"({"values": []})")), 0);
}

} // namespace
