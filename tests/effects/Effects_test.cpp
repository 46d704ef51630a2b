// Effects over real effect files in a temporary media directory: what each
// frame of the overlay writes into a channel buffer of full size.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "EffectFiles.h"
#include "Events.h"
#include "Sequence.h"
#include "channeloutput/channeloutputthread.h"
#include "common.h"
#include "effects.h"
#include "log.h"
#include "mseq/MSEQFile.h"
#include "settings.h"

namespace {

// Frame f of an effect: value f * 16 + i + 1 on its i-th channel.
std::vector<std::vector<uint8_t>> frames(int count, size_t channels) {
    // The value names both frame and channel: frame 2, channel 3 holds 2 * 16 + 3 + 1 = 36. The
    // cast to a byte wraps, so frame 16 starts at 257 - 256 = 1 again, just like frame 0.
    std::vector<std::vector<uint8_t>> out;
    for (int f = 0; f < count; ++f) {
        std::vector<uint8_t> v(channels);
        for (size_t i = 0; i < channels; ++i) {
            v[i] = (uint8_t)(f * 16 + (int)i + 1);
        }
        out.push_back(v);
    }
    return out;
}

// Gives each test its own media directory, log and channel buffer. The running effects, the
// settings and the sequence are process-wide, so TearDown has to return them to an idle state or
// the next test would not get id 0 for its first effect.
class EffectsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = ::testing::TempDir() + "/rixfxXXXXXX";
        // mkdtemp replaces the trailing X characters inside tmpl itself, so it needs a writable
        // string; dir then takes a copy of the finished path.
        dir = mkdtemp(&tmpl[0]);
        for (const char* d : {"/effects", "/sequences", "/config"}) {
            mkdir((dir + d).c_str(), 0775);
        }
        // Must be set before LoadSettings, which reads the settings file from this directory.
        setenv("MEDIADIR", dir.c_str(), 1);
        logPath = dir + "/test.log";
        SetLogFile(logPath, false);
        // The general level comes first because it covers every logger; set afterwards it would
        // undo the debug level for "Effect", whose messages the tests search for.
        RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_WARN);
        RixLogger::INSTANCE.SetLevel("Effect", LOG_LEVEL_DEBUG);
        LoadSettings(nullptr);
        buffer.assign(RIX_SEQ_DATA_SIZE, 0);
    }
    void TearDown() override {
        // Stopping only queues the clearing of the channels. The overlay that follows carries it
        // out, so nothing stays pending for the next test.
        StopAllEffects();
        OverlayEffects(buffer.data());
        // The output thread has to be gone before the sequence is deleted, since it may still be
        // using it.
        StopChannelOutputThread();
        if (sequence) {
            delete sequence;
            sequence = nullptr;
        }
        SetLogFile("", false);
        // The log lives in the directory removed below, so a failed test prints it now.
        if (HasFailure()) {
            printf("%s\n", GetFileContents(logPath).c_str());
        }
        ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
        unsetenv("MEDIADIR");
    }
    // Here first is 1-based, as in the file, while at() counts from 0.
    void effect(const std::string& name, uint32_t first, int count, size_t channels) {
        ASSERT_TRUE(writeESEQ(dir + "/effects/" + name + ".eseq", first, frames(count, channels)));
    }
    // Copies into unsigned bytes, so values above 127 compare correctly although the buffer holds
    // plain char.
    std::vector<uint8_t> at(size_t first, size_t count) {
        return std::vector<uint8_t>(buffer.begin() + (std::ptrdiff_t)first,
                                    buffer.begin() + (std::ptrdiff_t)(first + count));
    }
    // One composed frame: the overlay paints over what the buffer holds.
    void overlay() { OverlayEffects(buffer.data()); }
    // Searches everything logged since SetUp, not just the output of the latest call.
    bool logged(const std::string& text) {
        return GetFileContents(logPath).find(text) != std::string::npos;
    }

    std::string dir;
    std::string logPath;
    // Larger than the RIX_CHANNEL_COUNT channels: there are spare bytes behind them, which one
    // test uses to detect writes past the end.
    std::vector<char> buffer;
};

TEST_F(EffectsTest, OwnAndMovedChannelsAndTheClearAfterTheEnd) {
    effect("a", 11, 3, 4); // channels 11-14, 0-based 10-13
    std::vector<std::vector<uint8_t>> f = frames(3, 4);
    memset(buffer.data() + 100, 0x77, 8);

    // Start channel 0 keeps the position stored in the file; any other value is the new 1-based
    // first channel, so 101 lands at index 100. Both runs use the same file but advance
    // independently.
    const int own = StartEffect("a", 0, 0, false);
    const int moved = StartEffect("a", 101, 0, false);
    ASSERT_EQ(own, 0);
    ASSERT_EQ(moved, 1);
    // The effect file stores no step time, so the rate comes from the 50 ms default: 1000 / 50 =
    // 20.
    EXPECT_EQ(GetChannelOutputRefreshRate(), 20.0f) << "50 ms steps";
    for (int frame = 0; frame < 3; ++frame) {
        overlay();
        EXPECT_EQ(at(10, 4), f[(size_t)frame]);
        EXPECT_EQ(at(100, 4), f[(size_t)frame]) << "moved to channel 101";
        EXPECT_EQ(at(104, 4), std::vector<uint8_t>(4, 0x77)) << "channels beside it untouched";
    }
    // Drawing the last frame does not end an effect; that happens in the next overlay, when no
    // frame is left.
    EXPECT_EQ(IsEffectRunning(), 2);
    // The frame after the last: both are stopped and their channels cleared.
    overlay();
    EXPECT_EQ(at(10, 4), std::vector<uint8_t>(4, 0));
    EXPECT_EQ(at(100, 4), std::vector<uint8_t>(4, 0));
    EXPECT_EQ(at(104, 4), std::vector<uint8_t>(4, 0x77));
    EXPECT_EQ(IsEffectRunning(), 0);
}

TEST_F(EffectsTest, ALoopShowsFrameZeroRightAfterTheLast) {
    effect("loop", 1, 10, 2);
    std::vector<std::vector<uint8_t>> f = frames(10, 2);
    ASSERT_GE(StartEffect("loop", 0, 1, false), 0);
    // 23 overlays make two full passes and three frames of a third. Overlay 10 must show 1, 2
    // directly after the 145, 146 of frame 9, with no cleared frame between.
    for (int i = 0; i < 23; ++i) {
        overlay();
        EXPECT_EQ(at(0, 2), f[(size_t)(i % 10)]) << "overlay " << i;
    }
    EXPECT_EQ(IsEffectRunning(), 1);
}

TEST_F(EffectsTest, SlotsIdsAndRunningLists) {
    effect("a", 1, 1, 1);
    // Ids are slot numbers, handed out from the lowest free one.
    for (int i = 0; i < kMaxEffects; ++i) {
        ASSERT_EQ(StartEffect("a", 0, 1, false), i);
    }
    EXPECT_EQ(GetNextEffectID(), -1);
    EXPECT_EQ(StartEffect("a", 0, 1, false), -1);
    EXPECT_TRUE(logged("Unable to start effect a, maximum number of effects already running"));
    // The first call finds the effect and returns 1, the second finds an empty slot and returns 0.
    // The freed slot can be reused at once, without an overlay between.
    EXPECT_EQ(StopEffect(3), 1);
    EXPECT_EQ(StopEffect(3), 0);
    EXPECT_EQ(GetNextEffectID(), 3);
    EXPECT_EQ(StartEffect("a", 0, 1, false), 3);
    StopAllEffects();
    // Not zero although no effect is left: ranges waiting to be cleared count as activity until an
    // overlay has written them.
    EXPECT_EQ(IsEffectRunning(), 1) << "cleared ranges pending";
    overlay();
    EXPECT_EQ(IsEffectRunning(), 0);

    effect("b", 1, 1, 1);
    ASSERT_EQ(StartEffect("a", 0, 1, false), 0);
    ASSERT_EQ(StartEffect("b", 0, 1, false), 1);
    ASSERT_EQ(StartEffect("b", 0, 1, false), 2);
    // Leaves a gap in the middle, so the lists below must report the ids 0 and 2 rather than
    // positions.
    StopEffect(1);
    char* text = nullptr;
    const int length = GetRunningEffects("x", &text);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), "x;0,a;2,b\n");
    // Nine visible characters plus the newline; the terminating null is not counted. The caller
    // owns the text and frees it.
    EXPECT_EQ(length, 10);
    free(text);
    Json::Value list = GetRunningEffectsJson();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]["id"].asInt(), 2);
    EXPECT_EQ(list[1]["name"].asString(), "b");
}

TEST_F(EffectsTest, StopByPatternList) {
    for (const char* name : {"snowfall", "snow", "rain", "rainbow"}) {
        effect(name, 1, 1, 1);
        ASSERT_GE(StartEffect(name, 0, 1, false), 0);
    }
    // The star also matches nothing, so "snow*" takes both snowfall and snow, while "rain" without
    // a star leaves rainbow running. The result is 1 for success, not the three effects stopped.
    EXPECT_EQ(StopEffect(std::string("snow*,rain")), 1);
    Json::Value list = GetRunningEffectsJson();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["name"].asString(), "rainbow");
}

TEST_F(EffectsTest, RefusedNamesFilesAndStartChannels) {
    effect("a", 1, 2, 4);
    struct Case {
        const char* what;
        std::string name;
        int startChannel;
        const char* logLine;
    };
    // A version-1 file and a version-2 file without sparse ranges, both
    // in the effects folder.
    for (int version : {1, 2}) {
        std::unique_ptr<MSEQFile> f(MSEQFile::createMSEQFile(
            dir + "/effects/v" + std::to_string(version) + ".eseq", version,
            MSEQFile::CompressionType::none, 0));
        ASSERT_TRUE(f);
        f->seqNumPeriods = 1;
        f->seqChannelCount = 4;
        f->seqStepTime = 50;
        ASSERT_TRUE(f->writeHeader());
        std::vector<uint8_t> data(4, 9);
        f->addFrame(0, data.data());
        ASSERT_TRUE(f->finalize());
    }
    // With 8388608 channels, four channels starting at 8388606 would end at 8388609, one too far.
    // Starting at 8388605 they end exactly on the last channel, which is tried after the loop.
    const std::vector<Case> cases = {
        {"leaves the folder", "../sequences/a", 0, "Refusing effect name '../sequences/a'"},
        {"absolute", dir + "/effects/a", 0, "Refusing effect name"},
        {"missing", "none", 0, "Unable to open effect:"},
        {"version 1", "v1", 0, "Effect file not a correct eseq file:"},
        {"no sparse range", "v2", 0, "eseq file must have at least one model range."},
        {"negative start", "a", -5, "cannot start at channel -5"},
        {"past the buffer", "a", 8388606, "cannot start at channel 8388606"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(StartEffect(c.name, c.startChannel, 0, false), -1);
        EXPECT_TRUE(logged(c.logLine)) << GetFileContents(logPath);
    }
    EXPECT_EQ(StartMSEQAsEffect("../effects/a", 0, false), -1);
    // A refused start must not keep a slot; the next start therefore gets id 0.
    EXPECT_EQ(IsEffectRunning(), 0);

    // The last four channels of the buffer are a valid place.
    ASSERT_EQ(StartEffect("a", 8388605, 0, false), 0);
    overlay();
    EXPECT_EQ(at(RIX_CHANNEL_COUNT - 4, 4), frames(1, 4)[0]);
}

TEST_F(EffectsTest, ARangeReachingPastTheBufferIsCutWhenDrawnAndCleared) {
    // 16 channels from 0-based 8,388,600: the last 8 lie outside.
    effect("edge", RIX_CHANNEL_COUNT - 7, 1, 16);
    // With start channel 0 the range from the file is accepted and cut, unlike a requested start
    // channel that does not fit, which is refused.
    ASSERT_EQ(StartEffect("edge", 0, 0, false), 0);
    // An uncut draw would put 9 here and an uncut clear 0, so 0x55 reveals either one.
    buffer[RIX_CHANNEL_COUNT] = 0x55; // the spare bytes past the channels
    overlay();
    const std::vector<uint8_t> values = frames(1, 16)[0];
    EXPECT_EQ(at(RIX_CHANNEL_COUNT - 8, 8), std::vector<uint8_t>(values.begin(), values.begin() + 8));
    overlay(); // ends: cleared
    EXPECT_EQ(at(RIX_CHANNEL_COUNT - 8, 8), std::vector<uint8_t>(8, 0));
    EXPECT_EQ((uint8_t)buffer[RIX_CHANNEL_COUNT], 0x55);
}

TEST_F(EffectsTest, SequenceFilesAsEffectsAndTheEventTopic) {
    std::unique_ptr<MSEQFile> f(MSEQFile::createMSEQFile(dir + "/sequences/s.mseq", 2,
                                                         MSEQFile::CompressionType::none, 0));
    ASSERT_TRUE(f);
    f->seqNumPeriods = 2;
    f->seqChannelCount = 6;
    f->seqStepTime = 25;
    ASSERT_TRUE(f->writeHeader());
    for (uint32_t fr = 0; fr < 2; ++fr) {
        std::vector<uint8_t> data(6, (uint8_t)(0x40 + fr));
        f->addFrame(fr, data.data());
    }
    ASSERT_TRUE(f->finalize());
    // Releases the writer before the same file is opened for reading.
    f.reset();
    // A sequence file needs no range of its own here: all six channels are drawn from the first
    // channel on.
    ASSERT_EQ(StartMSEQAsEffect("s", 0, false), 0);
    EXPECT_EQ(GetChannelOutputRefreshRate(), 40.0f) << "25 ms steps";
    overlay();
    EXPECT_EQ(at(0, 6), std::vector<uint8_t>(6, 0x40));
    overlay();
    EXPECT_EQ(at(0, 6), std::vector<uint8_t>(6, 0x41));
    StopAllEffects();
    overlay();
    EXPECT_EQ(at(0, 6), std::vector<uint8_t>(6, 0));

    // "/set/effect/#" as the event bus delivers it.
    effect("e", 1, 1, 1);
    // Registers the handler that the calls below reach through the topic pattern.
    InitEffects();
    Events::InvokeCallback("/set/effect/#", "/set/effect/start", "e");
    Events::InvokeCallback("/set/effect/#", "/set/effect/startbg", "e");
    Events::InvokeCallback("/set/effect/#", "/set/effect/start", "../sequences/s");
    // start and startbg each add a run of "e"; the name leading out of the folder adds none.
    EXPECT_EQ(GetRunningEffectsJson().size(), 2u);
    // Stopping by name ends every run of that effect, here both.
    Events::InvokeCallback("/set/effect/#", "/set/effect/stop", "e");
    EXPECT_EQ(GetRunningEffectsJson().size(), 0u);
    Events::InvokeCallback("/set/effect/#", "/set/effect/start", "e");
    Events::InvokeCallback("/set/effect/#", "/set/effect/stop", "");
    EXPECT_EQ(GetRunningEffectsJson().size(), 0u);
    Events::RemoveCallback("/set/effect/#");
}

TEST_F(EffectsTest, ABackgroundEffectPausesWhileASequencePlays) {
    ASSERT_TRUE(PutFileContents(dir + "/settings", "pauseBackgroundEffects = 1\n"));
    // Loaded again because SetUp read the settings before this file existed.
    LoadSettings(nullptr);
    effect("background", 1, 20, 1);
    std::vector<std::vector<uint8_t>> f = frames(20, 1);
    InitEffects(); // starts "background" looping in the background
    Events::RemoveCallback("/set/effect/#");
    ASSERT_EQ(GetRunningEffectsJson().size(), 1u);

    // A sequence that plays, driven by hand once started.
    std::unique_ptr<MSEQFile> s(MSEQFile::createMSEQFile(dir + "/sequences/q.mseq", 2,
                                                         MSEQFile::CompressionType::none, 0));
    s->seqNumPeriods = 100;
    s->seqChannelCount = 8;
    s->seqStepTime = 50;
    ASSERT_TRUE(s->writeHeader());
    std::vector<uint8_t> zero(8, 0);
    for (uint32_t fr = 0; fr < 100; ++fr) {
        s->addFrame(fr, zero.data());
    }
    ASSERT_TRUE(s->finalize());
    s.reset();
    sequence = new Sequence();
    ASSERT_EQ(sequence->OpenSequenceFile("q.mseq", 0, -1), 1);
    sequence->StartSequence();
    // Starting the sequence also brings up the output thread. It is stopped so that only the
    // overlay calls below advance the effect; the sequence still counts as running.
    ASSERT_EQ(StopChannelOutputThread(), 0);
    ASSERT_EQ(sequence->IsSequenceRunning(), 1);

    // With one channel, frame values are 1, 17, 33 and so on, always 1 above a multiple of 16.
    // 0x7E is 126, which no frame can produce, so any drawing would show.
    buffer[0] = 0x7E;
    for (int i = 0; i < 3; ++i) {
        overlay();
        EXPECT_EQ((uint8_t)buffer[0], 0x7E) << "paused: not drawn";
    }
    sequence->CloseSequenceFile();
    ASSERT_EQ(StopChannelOutputThread(), 0);
    ASSERT_EQ(sequence->IsSequenceRunning(), 0);
    overlay();
    // The thread may have drawn some frames before it was stopped, so the position is worked out
    // from the value: 33 gives (33 - 1) / 16 = 2, and the next overlay must show frame 3, value
    // 49.
    const int resumedAt = ((uint8_t)buffer[0] - 1) / 16;
    overlay();
    EXPECT_EQ(at(0, 1), f[(size_t)(resumedAt + 1) % 20]) << "goes on from where it was";
}

} // namespace
