// A configured Debug output logs its channels for every frame of a playing
// sequence: the configuration, the plug-in library, the running sequence
// and the channel-output thread together.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

#include "PipelineFixture.h"
#include "Plugins.h"
#include "Sequence.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/channeloutputthread.h"
#include "common.h"
#include "log.h"
#include "settings.h"

namespace {

TEST(DebugOutputPlayback, LogsEveryFrameOfAPlayingSequence) {
    std::string tmpl = ::testing::TempDir() + "/rixdebugplayXXXXXX";
    std::string dir = mkdtemp(&tmpl[0]);
    setenv("MEDIADIR", dir.c_str(), 1);
    mkdir((dir + "/config").c_str(), 0775);
    mkdir((dir + "/sequences").c_str(), 0775);
    PutFileContents(dir + "/config/co-other.json",
                    R"({"channelOutputs": [{"type": "Debug", "enabled": 1,
                        "startChannel": 1, "channelCount": 16}]})");
    const int frames = 12;
    pipeline_test::writeSequence(dir, "show.mseq", frames, 16, 10);
    SetLogFile("", true);
    RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_INFO);

    // Nothing may return between capturing and releasing standard output.
    ::testing::internal::CaptureStdout();
    InitializeChannelOutputs();
    size_t outputs = channelOutputs.size();
    sequence = new Sequence();
    int opened = sequence->OpenSequenceFile("show.mseq", 0, -1);
    if (opened) {
        sequence->StartSequence();
        for (int i = 0; i < 500 && sequence->IsSequenceRunning(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    int stopped = StopChannelOutputThread();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(outputs, 1u) << out;
    EXPECT_NE(opened, 0) << out;
    EXPECT_EQ(stopped, 0);
    delete sequence;
    sequence = nullptr;
    CloseChannelOutputs();
    channelOutputs.clear();
    PluginManager::INSTANCE.Cleanup();

    // Each frame's first row: channels 0 and 1 hold the frame number.
    for (int f = 0; f < frames; ++f) {
        char row[32];
        snprintf(row, sizeof(row), "000000: %02x %02x ", f & 0xff, (f >> 8) & 0xff);
        EXPECT_NE(out.find(row), std::string::npos) << "frame " << f << " not logged";
    }
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    unsetenv("MEDIADIR");
}

} // namespace
