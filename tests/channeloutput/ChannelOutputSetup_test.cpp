/*
 * Runs the channel output setup from configuration files to closing. Fixture tests write JSON into
 * a temporary media directory, call InitializeChannelOutputs and then check the global output
 * list, the channel ranges, the warnings and the text captured from standard output. Outputs,
 * ranges and warnings are shared by the whole process, so the fixture closes and clears what a
 * test leaves, and the range test empties the range lists before each case. The last two tests
 * need no files and call the range and CSV functions directly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include "Plugins.h"
#include "WarningHolder.h"
#include "channeloutput/ChannelOutput.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "common.h"
#include "log.h"

namespace {

class OutputSetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = ::testing::TempDir() + "/rixsetupXXXXXX";
        dir_ = mkdtemp(&tmpl[0]);
        // Has to be set before InitializeChannelOutputs, which finds the configuration files
        // through this directory.
        setenv("MEDIADIR", dir_.c_str(), 1);
        mkdir((dir_ + "/config").c_str(), 0775);
        SetLogFile("", true);
        // Several tests look for logged text in the captured output, so the level must let
        // informational messages through.
        RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_INFO);
    }
    void TearDown() override {
        // Outputs come from plugin libraries and are closed before the plugin manager is cleaned
        // up, while their code is still loaded. A test may have closed them already, so a second
        // call must do no harm.
        CloseChannelOutputs();
        PluginManager::INSTANCE.Cleanup();
        // A warning left over here could satisfy the check of a later test.
        for (const auto& w : WarningHolder::GetWarnings()) {
            WarningHolder::RemoveWarning(w);
        }
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        unsetenv("MEDIADIR");
    }
    // `outputs` is the inside of the JSON array, so several entries go in as one comma-separated
    // string. Writing the same file again replaces the earlier entries.
    void config(const std::string& file, const std::string& outputs) {
        PutFileContents(dir_ + "/config/" + file, "{\"channelOutputs\": [" + outputs + "]}");
    }
    std::string dir_;
};

TEST_F(OutputSetupTest, NoConfigurationGivesTheDefaultRange) {
    EXPECT_EQ(InitializeChannelOutputs(), 1);
    EXPECT_TRUE(channelOutputs.empty());
    // Ranges are {start, length} counted from 0. The second flag of GetOutputRangesAsString
    // switches the text to counting from 1, hence 1-8 and 0-7 for the same range.
    EXPECT_EQ(GetOutputRanges(true), (std::vector<ChannelRange>{{0, 8}}));
    EXPECT_EQ(GetOutputRanges(false), (std::vector<ChannelRange>{{0, 8}}));
    EXPECT_EQ(GetOutputRangesAsString(true, true), "1-8");
    EXPECT_EQ(GetOutputRangesAsString(true, false), "0-7");
}

TEST_F(OutputSetupTest, LibraryNamesFromTypes) {
    struct Case {
        std::string entry;
        std::string library;
    };
    // None of these libraries can be loaded here, so the failure message reveals the name built
    // from the type. DMX-Pro maps to another name, a panel matrix uses its subType, and an unknown
    // type is used as it is.
    const Case cases[] = {
        {R"({"type": "DMX-Pro", "enabled": 1, "startChannel": 1, "channelCount": 512})",
         "librix-co-USBDMX.so"},
        {R"({"type": "LEDPanelMatrix", "subType": "VirtualMatrix", "enabled": true,
             "startChannel": 1, "channelCount": 10})",
         "librix-co-matrix-VirtualMatrix.so"},
        {R"({"type": "Nothing", "enabled": 1, "startChannel": 1, "channelCount": 1})",
         "librix-co-Nothing.so"},
    };
    for (const auto& c : cases) {
        config("co-other.json", c.entry);
        ::testing::internal::CaptureStdout();
        InitializeChannelOutputs();
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Failed to load plugin: " + c.library), std::string::npos) << out;
        EXPECT_TRUE(channelOutputs.empty());
    }
    bool warned = false;
    for (const auto& w : WarningHolder::GetWarnings()) {
        // Accumulates over all warnings, since the earlier cases have left theirs in the list as
        // well.
        warned |= w == "Could not create output type Nothing. Check logs for details.";
    }
    EXPECT_TRUE(warned);

    // "universes" is found under the type "UDPOutput", whose library exists.
    config("co-other.json",
           R"({"type": "universes", "enabled": 1, "startChannel": 1, "channelCount": -1})");
    InitializeChannelOutputs();
    ASSERT_EQ(channelOutputs.size(), 1u);
    EXPECT_EQ(channelOutputs[0].output->GetOutputType(), "UDPOutput");
}

TEST_F(OutputSetupTest, DisabledBadAndOutOfRangeEntriesAreSkipped) {
    // In order: enabled missing, 0 and false; start channel missing and 0; two channels from the
    // last one, which runs past the end; a path as type; and a plain string. Only the last entry
    // is valid, using exactly the final channel.
    config("co-other.json",
           R"({"type": "Debug", "startChannel": 1, "channelCount": 4},
              {"type": "Debug", "enabled": 0, "startChannel": 1, "channelCount": 4},
              {"type": "Debug", "enabled": false, "startChannel": 1, "channelCount": 4},
              {"type": "Debug", "enabled": 1, "channelCount": 4},
              {"type": "Debug", "enabled": 1, "startChannel": 0, "channelCount": 4},
              {"type": "Debug", "enabled": 1, "startChannel": 8388608, "channelCount": 2},
              {"type": "../../tmp/x", "enabled": 1, "startChannel": 1, "channelCount": 2},
              "not an object",
              {"type": "Debug", "enabled": 1, "startChannel": 8388608, "channelCount": 1})");
    ::testing::internal::CaptureStdout();
    InitializeChannelOutputs();
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(channelOutputs.size(), 1u);
    EXPECT_EQ(channelOutputs[0].startChannel, 8388607u);
    EXPECT_EQ(GetOutputRangesAsString(true, true), "8388608-8388608");
    // Aligned ranges are widened to multiples of eight: index 8388607 falls in the block from
    // 8388600 to 8388607, printed from 1 as 8388601-8388608.
    EXPECT_EQ(GetOutputRangesAsString(false, true), "8388601-8388608");
}

TEST_F(OutputSetupTest, UnparsableFileWarnsAndOthersStillLoad) {
    // One broken file must cost only its own outputs; the entry in the other file still has to
    // load.
    PutFileContents(dir_ + "/config/co-universes.json", "{ not json");
    config("channeloutputs.json",
           R"({"type": "Debug", "enabled": 1, "startChannel": 1, "channelCount": 16})");
    ::testing::internal::CaptureStdout();
    InitializeChannelOutputs();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(channelOutputs.size(), 1u);
    std::string want = "Could not parse " + dir_ + "/config/co-universes.json. Some outputs may not work.";
    bool warned = false;
    for (const auto& w : WarningHolder::GetWarnings()) {
        warned |= w == want;
    }
    EXPECT_TRUE(warned);
}

TEST_F(OutputSetupTest, DebugOutputDumpsItsChannelsEveryFrame) {
    config("co-other.json",
           R"({"type": "Debug", "enabled": 1, "startChannel": 1, "channelCount": 20})");
    ::testing::internal::CaptureStdout();
    InitializeChannelOutputs();
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(channelOutputs.size(), 1u);
    EXPECT_EQ(channelOutputs[0].output->outputType, "Debug");
    // Covers all 8388608 channels plus eight bytes, since the calls below take a bare pointer and
    // are given no size.
    std::vector<char> buffer(8388616, 0);
    for (int i = 0; i < 20; ++i) {
        buffer[i] = (char)(0x41 + i);
    }
    ::testing::internal::CaptureStdout();
    PrepareChannelData(buffer.data());
    SendChannelData(buffer.data());
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("DebugOutput::RawSendData: (20 bytes)"), std::string::npos) << out;
    EXPECT_NE(out.find("000000: 41 42 43 44"), std::string::npos);
    // Rows hold 16 bytes, so the second starts at offset 0x10 with 0x41 + 16 = 0x51.
    EXPECT_NE(out.find("000010: 51 52 53 54"), std::string::npos);
    EXPECT_EQ(GetOutputRangesAsString(true, true), "1-20");
    // The 20 channels are rounded up to three blocks of eight, 24 in all.
    EXPECT_EQ(GetOutputRangesAsString(false, true), "1-24");
}

TEST_F(OutputSetupTest, TwoEntriesOneLibraryCloseInReverse) {
    config("co-other.json",
           R"({"type": "TestOut", "enabled": 1, "startChannel": 1, "channelCount": 3},
              {"type": "TestOut", "enabled": 1, "startChannel": 101, "channelCount": 3})");
    ::testing::internal::CaptureStdout();
    InitializeChannelOutputs();
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(channelOutputs.size(), 2u);
    EXPECT_NE(channelOutputs[0].output, channelOutputs[1].output);
    ::testing::internal::CaptureStdout();
    CloseChannelOutputs();
    std::string out = ::testing::internal::GetCapturedStdout();
    // Start channels 101 and 1 are reported counted from 0. The search for "close 0" cannot match
    // "close 100", because the digit after the space differs.
    size_t second = out.find("TestOut close 100");
    size_t first = out.find("TestOut close 0");
    ASSERT_NE(first, std::string::npos) << out;
    ASSERT_NE(second, std::string::npos) << out;
    EXPECT_LT(second, first);
}

TEST(OutputRanges, RecordingAndMerging) {
    struct Case {
        // Channels 10 to 20 give the precise range {10, 11} and, widened to whole blocks, channels
        // 8 to 23 or {8, 16}. The last case is added out of order and must come out sorted.
        std::vector<std::pair<uint32_t, uint32_t>> needed; // first, last
        std::vector<ChannelRange> precise, aligned;
    };
    const Case cases[] = {
        {{{10, 20}}, {{10, 11}}, {{8, 16}}},
        {{{10, 20}, {12, 15}}, {{10, 11}}, {{8, 16}}},
        // a gap of exactly 1,025 unneeded channels joins, 1,026 does not
        {{{0, 511}, {1537, 1546}}, {{0, 1547}}, {{0, 512}, {1536, 16}}},
        {{{0, 511}, {1538, 1547}}, {{0, 512}, {1538, 10}}, {{0, 512}, {1536, 16}}},
        // aligned ranges join only when they touch
        {{{0, 511}, {512, 519}}, {{0, 520}}, {{0, 520}}},
        {{{0, 511}, {520, 527}}, {{0, 528}}, {{0, 512}, {520, 8}}},
        {{{100, 100}, {0, 0}}, {{0, 101}}, {{0, 8}, {96, 8}}},
    };
    for (const auto& c : cases) {
        // These are references to the lists that addRange fills, so clearing them resets the state
        // between cases.
        std::vector<ChannelRange>& precise = GetOutputRanges(true);
        std::vector<ChannelRange>& aligned = GetOutputRanges(false);
        precise.clear();
        aligned.clear();
        for (const auto& n : c.needed) {
            addRange(n.first, n.second);
        }
        // The flag decides about gaps: true also joins ranges separated by up to 1,025 channels,
        // false only those that overlap or touch.
        sortRanges(aligned, false);
        sortRanges(precise, true);
        EXPECT_EQ(precise, c.precise);
        EXPECT_EQ(aligned, c.aligned);
    }
    // Of two ranges with the same start the longer one survives, whichever comes first.
    std::vector<ChannelRange> dup = {{5, 2}, {5, 10}, {0, 1}};
    sortRanges(dup, false);
    EXPECT_EQ(dup, (std::vector<ChannelRange>{{0, 1}, {5, 10}}));
}

TEST(OutputSetup, JsonToCsvMatchesTheBase) {
    char out[256];
    // A missing enabled becomes 0 and a missing channelCount 1; the keys that are present follow
    // as a list sorted by name.
    ChannelOutputJSON2CSV(LoadJsonFromString("{\"type\": \"X\", \"startChannel\": 5}"), out);
    EXPECT_STREQ(out, "0,X,5,1,startChannel=5;type=X");
    // Without type and startChannel the result is an empty string, which also replaces the text of
    // the first call in the reused buffer.
    ChannelOutputJSON2CSV(LoadJsonFromString("{\"enabled\": 1}"), out);
    EXPECT_STREQ(out, "");
}

} // namespace
