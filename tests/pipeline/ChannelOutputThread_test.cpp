#include <cmath>
#include <limits>
#include <thread>

#include "MultiSync.h"
#include "PipelineFixture.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/channeloutputthread.h"
#include "settings.h"

namespace pipeline_test {
namespace {

using std::chrono::milliseconds;

int64_t steadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class OutputThreadTest : public PipelineTest {};

TEST_F(OutputThreadTest, FrameServo) {
    // No sequence runs, so the nominal period is the bridge period.
    struct Case {
        bool master;
        int expected; // this system is at frame 100
        int current;  // period before, µs
        int period;   // period after
        int skip;     // FrameSkip after
    };
    const Case cases[] = {
        // remote: skips and period
        {false, 112, 48000, 50000, 12}, // half a second or more behind: jump, nominal period
        {false, 109, 50000, 47500, 4},  // behind by 9: skip 4, then 5 frames faster
        {false, 106, 50000, 49000, 4},  // behind by 6: skip 4, then 2 % faster
        {false, 106, 51000, 50000, 4},  // ... but a longer period first returns to nominal
        {false, 104, 50000, 48000, 0},
        {false, 103, 50000, 48500, 0},
        {false, 101, 52000, 50000, 0}, // one behind: only a longer period is undone
        {false, 101, 49000, 49000, 0},
        {false, 100, 47000, 50000, 0},
        {false, 99, 48000, 50000, 0}, // one ahead: only a shorter period is undone
        {false, 99, 51000, 51000, 0},
        {false, 98, 50000, 51000, 0},
        {false, 97, 50000, 51000, -1}, // three ahead: repeat one, then 2 % slower
        {false, 97, 49000, 50000, -1},
        {false, 90, 50000, 54500, -1},
        // master: the period only
        {true, 112, 50000, 44000, 0},
        {true, 140, 50000, 35000, 0}, // never below nominal - 15 ms
        {true, 106, 51000, 50000, 0},
        {true, 97, 50000, 51500, 0},
        {true, 99, 48000, 50000, 0},
    };
    SetChannelOutputRefreshRate(20.0f);
    BridgeLightDelay = 50000;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.master ? "master" : "remote") << " expected "
                                          << c.expected << " period " << c.current);
        setSyncMaster(c.master);
        SetChannelOutputFrameNumber(100);
        LightDelay = c.current;
        FrameSkip = 0;
        CalculateNewChannelOutputDelayForFrame(c.expected);
        EXPECT_EQ(LightDelay, c.period);
        EXPECT_EQ(FrameSkip, c.skip);
    }

    // The master position from sync packets drives the same servo.
    setSyncMaster(false);
    LightDelay = 50000;
    FrameSkip = 0;
    UpdateMasterPosition(130);
    EXPECT_EQ(MasterFramesPlayed, 130);
    EXPECT_EQ(FrameSkip, 30);
    ResetMasterPosition();
    EXPECT_EQ(MasterFramesPlayed, -1);
}

TEST_F(OutputThreadTest, MediaClockServo) {
    writeSeq("media.mseq", 400, 50);
    ASSERT_EQ(sequence->OpenSequenceFile("media.mseq", 0, -1), 1);
    sequence->StartSequence();
    ASSERT_EQ(StopChannelOutputThread(), 0);

    // Checked at once, then every 20 frames, and at once after a jump back.
    // A servo run sets the period back to nominal (all cases are at most
    // one frame off after skipping).
    struct Step {
        float media;
        int frame;
        bool servoed;
        int skip;
    };
    const Step steps[] = {
        {1.0f, 10, true, 10},
        {1.5f, 10, false, 0},
        {5.0f, 100, true, 0},
        {3.5f, 70, true, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.media);
        SetChannelOutputFrameNumber(s.frame);
        FrameSkip = 0;
        LightDelay = 12345;
        CalculateNewChannelOutputDelay(s.media);
        EXPECT_FLOAT_EQ(mediaElapsedSeconds, s.media);
        EXPECT_EQ(LightDelay, s.servoed ? 50000 : 12345);
        EXPECT_EQ(FrameSkip, s.skip);
    }

    settings.mode = REMOTE_MODE;
    LightDelay = 12345;
    CalculateNewChannelOutputDelay(30.0f);
    EXPECT_FLOAT_EQ(mediaElapsedSeconds, 30.0f);
    EXPECT_EQ(LightDelay, 12345);
}

TEST_F(OutputThreadTest, RefreshRatesThatGiveNoPeriodAreRefused) {
    SetChannelOutputRefreshRate(40.0f);
    EXPECT_FLOAT_EQ(GetChannelOutputRefreshRate(), 40.0f);
    EXPECT_EQ(LightDelay, 25000);
    EXPECT_EQ(SequenceLightDelay, 25000);
    for (float fps : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(),
                      std::numeric_limits<float>::infinity(), 1e-9f}) {
        SCOPED_TRACE(fps);
        SetChannelOutputRefreshRate(fps);
        EXPECT_FLOAT_EQ(GetChannelOutputRefreshRate(), 40.0f);
        EXPECT_EQ(LightDelay, 25000);
    }
}

TEST_F(OutputThreadTest, IdleThreadWaitsToEndAndResumesWhenForcedOrStarted) {
    ASSERT_EQ(StartChannelOutputThread(), 1);
    EXPECT_EQ(ChannelOutputThreadIsRunning(), 1);
    // Nothing to send: one frame goes out, then the thread waits to end.
    ASSERT_TRUE(waitUntil([] { return ThreadIsExiting == 1; }));
    const size_t sent = out_->count();
    EXPECT_GE(sent, 1u);

    ForceChannelOutputNow();
    ASSERT_TRUE(out_->waitFor([&](const auto& f) { return f.size() > sent; }));
    ASSERT_TRUE(waitUntil([] { return ThreadIsExiting == 1; }));

    const size_t again = out_->count();
    ASSERT_EQ(StartChannelOutputThread(), 1);
    ASSERT_TRUE(out_->waitFor([&](const auto& f) { return f.size() > again; }));
    EXPECT_EQ(ChannelOutputThreadIsRunning(), 1);

    EXPECT_EQ(StopChannelOutputThread(), 0);
    EXPECT_EQ(ChannelOutputThreadIsRunning(), 0);
    EXPECT_EQ(ThreadIsExiting, 0);
}

TEST_F(OutputThreadTest, ForcedOutputCutsTheSleepShort) {
    SetSetting("alwaysTransmit", 1);
    LightDelay = 1000000;
    ASSERT_EQ(StartChannelOutputThread(), 1);
    ASSERT_TRUE(out_->waitFor([](const auto& f) { return !f.empty(); }));
    std::this_thread::sleep_for(milliseconds(50));
    const size_t before = out_->count();
    const int64_t forcedAt = steadyMicros();
    ForceChannelOutputNow();
    ASSERT_TRUE(out_->waitFor([&](const auto& f) { return f.size() > before; }));
    // Well inside the one-second period.
    EXPECT_LT(out_->frames()[before].us - forcedAt, 500000);
}

TEST_F(OutputThreadTest, ForceRightAsTheThreadGoesToSleepIsNotLost) {
    // Each request lands while the thread is between its frame and its
    // sleep; a request lost there would hold the frame for the whole
    // one-second period.
    SetSetting("alwaysTransmit", 1);
    LightDelay = 1000000;
    ASSERT_EQ(StartChannelOutputThread(), 1);
    ASSERT_TRUE(out_->waitFor([](const auto& f) { return !f.empty(); }));
    for (int i = 0; i < 300; ++i) {
        const size_t before = out_->count();
        ForceChannelOutputNow();
        const int64_t forcedAt = steadyMicros();
        while (out_->count() == before && steadyMicros() - forcedAt < 900000) {
        }
        ASSERT_GT(out_->count(), before) << "request " << i << " waited for the period";
    }
}

TEST_F(OutputThreadTest, DisabledOutputKeepsPlaybackGoing) {
    writeSeq("d.mseq", 200, 10);
    ASSERT_EQ(sequence->OpenSequenceFile("d.mseq", 0, -1), 1);
    sequence->StartSequence();
    ASSERT_TRUE(out_->waitFor(
        [](const auto& f) { return !f.empty() && frameOf(f.back().channels.data()) >= 5; }));

    DisableChannelOutput();
    EXPECT_EQ(ChannelOutputThreadIsEnabled(), 0);
    std::this_thread::sleep_for(milliseconds(20)); // a cycle under way may still send
    const size_t sent = out_->count();
    const int frame = channelOutputFrame;
    ASSERT_TRUE(waitUntil([&] { return channelOutputFrame >= frame + 5; }));
    EXPECT_EQ(out_->count(), sent);

    EnableChannelOutput();
    ASSERT_TRUE(out_->waitFor([&](const auto& f) { return f.size() > sent; }));
}

TEST_F(OutputThreadTest, FrameSkipJumpsThePlayback) {
    writeSeq("skip.mseq", 200, 20);
    ASSERT_EQ(sequence->OpenSequenceFile("skip.mseq", 0, -1), 1);
    sequence->StartSequence();
    ASSERT_TRUE(out_->waitFor(
        [](const auto& f) { return !f.empty() && frameOf(f.back().channels.data()) >= 5; }));
    FrameSkip = 10;
    ASSERT_TRUE(
        out_->waitFor([](const auto& f) { return frameOf(f.back().channels.data()) >= 30; }));
    EXPECT_EQ(FrameSkip, 0);
    int jumps = 0;
    auto frames = out_->frames();
    for (size_t i = 1; i < frames.size(); ++i) {
        int a = frameOf(frames[i - 1].channels.data());
        int b = frameOf(frames[i].channels.data());
        if (b == a + 11) {
            ++jumps;
        } else {
            EXPECT_TRUE(b == a || b == a + 1) << a << " -> " << b;
        }
    }
    EXPECT_EQ(jumps, 1);
}

TEST_F(OutputThreadTest, RemoteWaitsForTheMasterUnlessSomethingLocalPlays) {
    settings.mode = REMOTE_MODE;
    ASSERT_EQ(StartChannelOutputThread(), 1);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(out_->count(), 0u);
    EXPECT_EQ(ChannelOutputThreadIsRunning(), 1);
    UpdateMasterPosition(0);
    ASSERT_TRUE(out_->waitFor([](const auto& f) { return !f.empty(); }));
    ASSERT_EQ(StopChannelOutputThread(), 0);

    // A local source plays without a master.
    ResetMasterPosition();
    SetSetting("alwaysTransmit", 1);
    const size_t sent = out_->count();
    ASSERT_EQ(StartChannelOutputThread(), 1);
    ASSERT_TRUE(out_->waitFor([&](const auto& f) { return f.size() > sent + 3; }));
}

} // namespace
} // namespace pipeline_test
