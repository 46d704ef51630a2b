/*
 * Drives a sequence through opening, playing, seeking, pausing, triggers, blanking and bridge
 * data, and checks what reaches the channel buffer, the outputs, the presets and the sync packets.
 * Test frames carry their number in their channel values, so the buffer or a recorded send tells
 * which frame it is. Some tests let the output thread play and wait for presets or recorded
 * frames; others stop that thread and take frames one by one, which makes the order exact. Bridge
 * tests store ranges straight into the sequence and compose them with ProcessSequenceData.
 */
#include <climits>
#include <cstring>

#include "PipelineFixture.h"
#include "WarningHolder.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/channeloutputthread.h"
#include "common.h"
#include "effects.h"
#include "log.h"
#include "settings.h"

namespace pipeline_test {
namespace {

// A frame without channels counts as blank too. Frame 0 of a test file must have a non-zero
// channel, or it would be taken for a blank one.
bool isBlank(const RecordingOutput::Frame& f) {
    for (uint8_t b : f.channels) {
        if (b) {
            return false;
        }
    }
    return true;
}

// A predicate for out_->waitFor; it stays false while nothing has been recorded.
bool lastIsBlank(const std::vector<RecordingOutput::Frame>& frames) {
    return !frames.empty() && isBlank(frames.back());
}

// Distinct frame numbers in the order they were sent, blank frames left out.
std::vector<int> distinctFrames(const std::vector<RecordingOutput::Frame>& frames) {
    std::vector<int> out;
    for (const auto& f : frames) {
        if (isBlank(f)) {
            continue;
        }
        int n = frameOf(f.channels.data());
        // Compares with the last number kept, so repeats fold together even across a blank: 3, 3,
        // blank, 3, 4 gives 3, 4. A number that returns after another one is listed again, which
        // lets a jump back show.
        if (out.empty() || out.back() != n) {
            out.push_back(n);
        }
    }
    return out;
}

class SequenceTest : public PipelineTest {
protected:
    // Opens and starts a file, then stops the output thread so that the
    // test takes the frames itself, from frame 0 on display.
    void openStarted(const std::string& name) {
        // These ASSERTs end the helper, not the calling test, which then goes on with a sequence
        // that is not set up.
        ASSERT_EQ(sequence->OpenSequenceFile(name, 0, -1), 1);
        sequence->StartSequence();
        ASSERT_EQ(StopChannelOutputThread(), 0);
        ASSERT_EQ(sequence->IsSequenceRunning(), 1);
        // The thread may have taken a frame before it stopped.
        sequence->SeekSequenceFile(0);
        // The seek leaves the reading to the read-ahead, so frame 0 has to be queued before it can
        // be taken.
        ASSERT_TRUE(waitQueued(1));
        ASSERT_EQ(take(), 0);
    }
    // Does the output thread's part by hand: moves the sequence on by one take and reads the frame
    // number back from the buffer. While paused, the same number comes back.
    int take() {
        sequence->ReadSequenceData(false);
        return frameInBuffer();
    }
    // The lock is held just for the look at the size and released between polls, so the reader can
    // add frames meanwhile.
    bool waitQueued(size_t n) {
        return waitUntil([&] {
            std::lock_guard<std::mutex> l(sequence->frameCacheLock);
            return sequence->frameCache.size() >= n;
        });
    }
    // Two bytes of seqData have fixed values, 0 and 255. Blanking and bridge writes must leave
    // them alone, even when a range runs past the last channel.
    void expectSpareBytes() {
        EXPECT_EQ((uint8_t)sequence->seqData[RIX_SEQ_ZERO_INDEX], 0);
        EXPECT_EQ((uint8_t)sequence->seqData[RIX_SEQ_FULL_INDEX], 255);
    }
};

TEST_F(SequenceTest, PlaysFrameForFrameToTheEndThenStopsAndBlanks) {
    // 30 frames of 10 ms make a show of 300 ms.
    const int kFrames = 30, kStep = 10;
    writeSeq("show.mseq", kFrames, kStep);
    ASSERT_EQ(sequence->OpenSequenceFile("show.mseq", 0, -1), 1);
    EXPECT_EQ(sequence->seqMSDuration, kFrames * kStep);
    EXPECT_EQ(sequence->seqMSRemaining, kFrames * kStep);
    EXPECT_EQ(sequence->IsSequenceRunning(), 0);
    // Opening already puts the first frame in the buffer, although the sequence does not count as
    // running until it is started.
    EXPECT_EQ(frameInBuffer(), 0);
    // A 10 ms step is 1000 / 10 = 100 frames a second, or a delay of 10000 microseconds.
    EXPECT_FLOAT_EQ(GetChannelOutputRefreshRate(), 100.0f);
    EXPECT_EQ(SequenceLightDelay, 10000);
    EXPECT_EQ(ChannelOutputThreadIsRunning(), 1);

    sequence->StartSequence();
    // Plays at the file's own period, whatever the idle thread left.
    ASSERT_TRUE(out_->waitFor(
        [](const auto& f) { return !f.empty() && frameOf(f.back().channels.data()) >= 3; }));
    // Checked after frame 3 has gone out, when the running thread has taken over the file's delay.
    EXPECT_EQ(LightDelay, 10000);
    ASSERT_TRUE(waitForPreset("SEQUENCE_STOPPED"));
    // The blank frame follows the last one once the close is done.
    ASSERT_TRUE(out_->waitFor(lastIsBlank));
    // The clock must land exactly on the duration, with 300 ms elapsed and 0 remaining.
    EXPECT_EQ(sequence->seqMSElapsed, sequence->seqMSDuration);
    EXPECT_EQ(sequence->seqMSRemaining, 0);
    EXPECT_EQ(sequence->seqFilename, "");
    EXPECT_EQ(sequence->IsSequenceRunning(), 0);

    auto fired = presets();
    // One start and one stop; a second stop from the close would show here.
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0].name, "SEQUENCE_STARTED");
    EXPECT_EQ(fired[1].name, "SEQUENCE_STOPPED");
    for (const auto& p : fired) {
        EXPECT_EQ(p.keywords, (std::map<std::string, std::string>{{"SEQUENCE_NAME", "show.mseq"}}));
    }

    auto frames = out_->frames();
    std::vector<int> expected;
    for (int i = 0; i < kFrames; ++i) {
        expected.push_back(i);
    }
    // Repeated sends of one frame are allowed, but a skipped frame or one out of order makes the
    // lists differ.
    EXPECT_EQ(distinctFrames(frames), expected);
    for (const auto& f : frames) {
        if (!isBlank(f)) {
            for (int c = 0; c < (int)f.channels.size(); ++c) {
                // Compares the whole frame with the pattern of the number it carries, so a mix of
                // two frames fails even if its number reads well.
                ASSERT_EQ(f.channels[c], channelValue(frameOf(f.channels.data()), c));
            }
        }
    }

    // The clock does not run fast (frame 1 itself may have left late).
    int64_t first = -1, last = -1;
    for (const auto& f : frames) {
        int n = frameOf(f.channels.data());
        // The first sending of frame 1 and of the last frame set the two stamps; later repeats do
        // not move them.
        if (n == 1 && first < 0) {
            first = f.us;
        }
        if (n == kFrames - 1 && last < 0) {
            last = f.us;
        }
    }
    ASSERT_GT(first, 0);
    // From frame 1 to frame 29 are 28 steps of 10 ms, 280000 microseconds; less a tenth for
    // jitter, 252000. There is no upper bound, so a slow machine does not fail the test.
    EXPECT_GE(last - first, (kFrames - 2) * kStep * 1000 * 9 / 10);
    expectSpareBytes();
}

TEST_F(SequenceTest, SyncMasterSendsOpenStartSyncStopAndBlanking) {
    setSyncMaster(true);
    writeSeq("m.mseq", 10, 10);
    ASSERT_EQ(sequence->OpenSequenceFile("m.mseq", 0, -1), 1);
    sequence->StartSequence();
    ASSERT_TRUE(waitForPreset("SEQUENCE_STOPPED"));
    // The blank packet follows the stop preset, so waiting for the preset alone could read the
    // list too early.
    ASSERT_TRUE(waitUntil([&] { return !packets().empty() && packets().back().what == "blank"; }));

    std::vector<std::string> kinds;
    int lastSync = -1;
    for (const auto& p : packets()) {
        if (p.what == "sync") {
            // Sync packets may repeat a frame number but must not go back.
            EXPECT_GE(p.frame, lastSync);
            EXPECT_LT(p.frame, 10);
            lastSync = p.frame;
        }
        if (p.what != "blank") {
            EXPECT_EQ(p.file, "m.mseq");
        }
        // Runs of one kind are folded into one entry, which makes the order comparable however
        // many sync packets were sent.
        if (kinds.empty() || kinds.back() != p.what) {
            kinds.push_back(p.what);
        }
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"open", "start", "sync", "stop", "blank"}));
    // Ten frames are numbered 0 to 9, so the final sync must name 9.
    EXPECT_EQ(lastSync, 9);
}

TEST_F(SequenceTest, StartPositions) {
    struct Case {
        // A startSecond of -1 means none was given. From 0 up it takes precedence over startFrame:
        // second 3 at 50 ms a frame is frame 60, whether startFrame is 0 or 10. A negative
        // startFrame becomes 0.
        int startFrame, startSecond, expected;
    };
    const Case cases[] = {
        {0, -1, 0}, {10, -1, 10}, {0, 3, 60}, {10, 3, 60}, {0, 0, 0}, {-5, -1, 0}, {0, 1000, 99},
    };
    // A version 1 file of 50 ms frames.
    writeSeq("pos.mseq", 100, 50, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.startFrame << ", " << c.startSecond);
        int expected = c.expected;
        // Second 1000 would be frame 20000 of a file with 100 frames, so this case is followed to
        // its stop and not compared with a position.
        if (c.startSecond == 1000) {
            // Past the end: the open succeeds, and its own first take finds
            // the end and closes the file again.
            ASSERT_EQ(sequence->OpenSequenceFile("pos.mseq", c.startFrame, c.startSecond), 1);
            sequence->StartSequence();
            ASSERT_TRUE(waitForPreset("SEQUENCE_STOPPED"));
            continue;
        }
        ASSERT_EQ(sequence->OpenSequenceFile("pos.mseq", c.startFrame, c.startSecond), 1);
        EXPECT_EQ(frameInBuffer(), expected);
        EXPECT_EQ(channelOutputFrame, expected);
        EXPECT_EQ(sequence->seqMSElapsed, expected * 50);
        // Needed between the cases: the same name opened but not started is not opened again, so
        // the next position would have no effect.
        sequence->CloseSequenceFile();
    }
}

TEST_F(SequenceTest, ReopeningAndRestarting) {
    writeSeq("a.mseq", 50, 50);
    ASSERT_EQ(sequence->OpenSequenceFile("a.mseq", 0, -1), 1);
    // The pointer is kept to show that the second open leaves the very same file object in place.
    MSEQFile* opened = sequence->seqFile;
    // Opened but not started: the same name is not reopened.
    ASSERT_EQ(sequence->OpenSequenceFile("a.mseq", 0, -1), 1);
    EXPECT_EQ(sequence->seqFile.load(), opened);
    EXPECT_TRUE(presetNames().empty());

    sequence->StartSequence();
    EXPECT_EQ(sequence->IsSequenceRunning("a.mseq"), 1);
    EXPECT_EQ(sequence->IsSequenceRunning("b.mseq"), 0);
    // Starting a running sequence starts nothing but fires the preset again.
    sequence->StartSequence();
    EXPECT_EQ(presetNames(), (std::vector<std::string>{"SEQUENCE_STARTED", "SEQUENCE_STARTED"}));

    // Running: opening the same name closes and reopens it.
    ASSERT_EQ(sequence->OpenSequenceFile("a.mseq", 0, -1), 1);
    // Closing the running file fires the stop preset. The reopened one waits for its own start,
    // hence not running but with a file.
    EXPECT_EQ(presetNames().back(), "SEQUENCE_STOPPED");
    EXPECT_EQ(sequence->IsSequenceRunning(), 0);
    EXPECT_NE(sequence->seqFile.load(), nullptr);

    // A name other than the open one must leave the file as it is.
    sequence->CloseIfOpen("other.mseq");
    EXPECT_NE(sequence->seqFile.load(), nullptr);
    sequence->CloseIfOpen("a.mseq");
    EXPECT_EQ(sequence->seqFile.load(), nullptr);
}

TEST_F(SequenceTest, StartByNameOpensStartsAndSeeks) {
    writeSeq("n.mseq", 100, 10);
    sequence->StartSequence("n.mseq", 30);
    EXPECT_EQ(sequence->IsSequenceRunning("n.mseq"), 1);
    // Seeing frame 32 or later means that playing has gone on long enough for the first frames to
    // be compared.
    ASSERT_TRUE(out_->waitFor(
        [](const auto& f) { return !f.empty() && frameOf(f.back().channels.data()) >= 32; }));
    auto played = distinctFrames(out_->frames());
    ASSERT_GE(played.size(), 3u);
    // Nothing before the requested frame may be sent, not even frame 0, which opening puts in the
    // buffer.
    EXPECT_EQ(played[0], 30);
    EXPECT_EQ(played[1], 31);
    // A name that does not open leaves nothing running.
    sequence->StartSequence("none.mseq", 0);
    // The sequence started above is gone as well: a start by name gives up the running file even
    // when the new one fails.
    EXPECT_EQ(sequence->IsSequenceRunning(), 0);
    EXPECT_EQ(sequence->seqFilename, "");
}

TEST_F(SequenceTest, OpeningFailures) {
    // A valid file one level above the sequences directory. The three names that lead to it must
    // therefore be refused for their path, not for their content.
    writeSequence(dir_, "../outside.mseq", 10, kChannels, 50);
    // A version 1 header with a step time of 0; the reader refuses it.
    const unsigned char zeroStep[28] = {'P', 'S', 'E', 'Q', 28, 0, 0, 1, 28, 0, 8, 0, 0, 0,
                                        10,  0,   0,   0,   0,  0, 0, 0, 0,  0, 1, 2, 0, 0};
    // The 80 bytes are the full data of 10 frames with 8 channels, so the file is not short and
    // the step time is what gets it refused.
    PutFileContents(dir_ + "/sequences/zero.mseq",
                    std::string((const char*)zeroStep, sizeof(zeroStep)) + std::string(80, '\1'));
    PutFileContents(dir_ + "/sequences/junk.mseq", "this is not a sequence file");
    PutFileContents(dir_ + "/sequences/short.mseq", "PSEQ");
    const std::string missing = dir_ + "/sequences/missing.mseq";
    struct Case {
        std::string name;
        // An empty string means that no warning is looked for.
        std::string warning;
    };
    const Case cases[] = {
        {"", ""},
        {"../outside.mseq", ""},
        {"sub/../../outside.mseq", ""},
        {dir_ + "/outside.mseq", ""},
        {"missing.mseq", "Sequence file " + missing + " does not exist\n"},
        {"zero.mseq", ""},
        {"junk.mseq", ""},
        {"short.mseq", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sequence->OpenSequenceFile(c.name, 0, -1), 0);
        // A failed open must leave no trace: no file, no name and no start under way that would
        // block the next open.
        EXPECT_EQ(sequence->seqFile.load(), nullptr);
        EXPECT_EQ(sequence->seqFilename, "");
        EXPECT_EQ(sequence->seqStarting, 0);
        EXPECT_EQ(sequence->IsSequenceRunning(), 0);
        if (!c.warning.empty()) {
            auto w = WarningHolder::GetWarnings();
            // The comparison covers the whole text, including the path and the closing line break.
            EXPECT_NE(std::find(w.begin(), w.end(), c.warning), w.end());
        }
    }
    // Nothing was started and the step time of 0 changed no rate.
    EXPECT_EQ(ChannelOutputThreadIsRunning(), 0);
    EXPECT_FLOAT_EQ(GetChannelOutputRefreshRate(), 20.0f);
}

TEST_F(SequenceTest, RemotePlaysTheFallbackForAMissingFile) {
    settings.mode = REMOTE_MODE;
    // Without a fallback file present, remote mode fails like the others. The same call succeeds
    // once fallback.mseq exists.
    EXPECT_EQ(sequence->OpenSequenceFile("gone.mseq", 0, -1), 0);
    writeSeq("fallback.mseq", 10, 50);
    ASSERT_EQ(sequence->OpenSequenceFile("gone.mseq", 0, -1), 1);
    // The sequence goes by the name of the file really opened, not by the one asked for.
    EXPECT_EQ(sequence->seqFilename, "fallback.mseq");
    // Starting by the missing name goes on with the fallback.
    sequence->CloseSequenceFile();
    sequence->StartSequence("gone.mseq", 0);
    EXPECT_EQ(sequence->IsSequenceRunning("fallback.mseq"), 1);
}

TEST_F(SequenceTest, SeeksInsideAndOutsideTheReadAhead) {
    writeSeq("seek.mseq", 200, 200);
    openStarted("seek.mseq");
    for (int i = 1; i <= 10; ++i) {
        ASSERT_EQ(take(), i);
    }
    // Frames 0 to 10 are taken, so 40 queued frames reach to frame 50 at least. That leaves room
    // for the later seek to 20 to fall inside the queue.
    ASSERT_TRUE(waitQueued(40));
    const int readAhead = sequence->lastFrameRead;

    // Back into the history: the taken frames are queued again, the
    // read-ahead goes on where it was.
    sequence->SeekSequenceFile(5);
    // The reader may have moved on meanwhile, hence at least; a restart at 5 would make the number
    // fall.
    EXPECT_GE(sequence->lastFrameRead, readAhead);
    EXPECT_EQ(take(), 5);
    EXPECT_EQ(take(), 6);

    // Inside the queue.
    sequence->SeekSequenceFile(20);
    EXPECT_GE(sequence->lastFrameRead, readAhead);
    EXPECT_EQ(take(), 20);

    // Taken frames that no longer join the queue are not reused, so the
    // frames after the target are not skipped.
    sequence->SeekSequenceFile(8);
    // Frame 8 lies between 6, the last one taken before the jump, and 20, where the queue went on.
    // It has to be read anew, which shows as lastFrameRead falling back.
    EXPECT_LT(sequence->lastFrameRead, readAhead);
    ASSERT_TRUE(waitQueued(2));
    EXPECT_EQ(take(), 8);
    EXPECT_EQ(take(), 9);

    // Outside both: the read-ahead restarts at the target.
    sequence->SeekSequenceFile(150);
    // A restart sets the read position just before the target, at 149, and the reader may already
    // have passed it.
    EXPECT_GE(sequence->lastFrameRead, 149);
    ASSERT_TRUE(waitQueued(1));
    EXPECT_EQ(take(), 150);
    EXPECT_EQ(channelOutputFrame, 150);
    // 150 * 200 = 30000 ms are over and 50 * 200 = 10000 ms are left, together the 40000 ms of the
    // file.
    EXPECT_EQ(sequence->seqMSElapsed, 150 * 200);
    EXPECT_EQ(sequence->seqMSRemaining, 50 * 200);
}

TEST_F(SequenceTest, SeekBackAfterTheReadAheadReachedTheEnd) {
    writeSeq("end.mseq", 60, 200);
    openStarted("end.mseq");
    for (int i = 1; i <= 30; ++i) {
        ASSERT_EQ(take(), i);
    }
    // The seek has to come after the reader has read the last frame, since this test is about
    // getting going again from there.
    ASSERT_TRUE(waitUntil([&] { return sequence->doneRead.load(); }));
    sequence->SeekSequenceFile(2);
    ASSERT_TRUE(waitQueued(2));
    EXPECT_EQ(take(), 2);
    EXPECT_EQ(take(), 3);
    // The end of reading must not be taken for the end of playing.
    EXPECT_EQ(sequence->IsSequenceRunning(), 1);
}

TEST_F(SequenceTest, PauseAndSingleSteps) {
    writeSeq("step.mseq", 200, 200);
    openStarted("step.mseq");
    for (int i = 1; i <= 5; ++i) {
        ASSERT_EQ(take(), i);
    }
    sequence->ToggleSequencePause();
    EXPECT_EQ(sequence->SequenceIsPaused(), 1);
    // A paused sequence gives its current frame again with each take.
    EXPECT_EQ(take(), 5);
    EXPECT_EQ(take(), 5);
    // A step lets one new frame through and the pause holds again, so the second take still gives
    // 6.
    sequence->SingleStepSequence();
    EXPECT_EQ(take(), 6);
    EXPECT_EQ(take(), 6);
    sequence->SingleStepSequenceBack();
    EXPECT_EQ(take(), 5);
    sequence->SingleStepSequenceBack();
    EXPECT_EQ(take(), 4);
    sequence->ToggleSequencePause();
    EXPECT_EQ(sequence->SequenceIsPaused(), 0);
    // Playing goes on from the frame reached by stepping back, 4, and not from where the pause
    // began.
    EXPECT_EQ(take(), 5);
    EXPECT_EQ(take(), 6);

    // With an empty history the read-ahead goes one frame before the
    // queue's front and both lists are emptied.
    sequence->SeekSequenceFile(100);
    ASSERT_TRUE(waitQueued(1));
    {
        // Both lists are shared with the reader, so they are looked at under the lock, in a scope
        // that ends before the sequence is called again.
        std::lock_guard<std::mutex> l(sequence->frameCacheLock);
        ASSERT_TRUE(sequence->frameHistory.empty());
        ASSERT_EQ(sequence->frameCache.front()->frame, 100u);
    }
    sequence->ToggleSequencePause();
    sequence->SingleStepSequenceBack();
    EXPECT_EQ(take(), 99);
    {
        std::lock_guard<std::mutex> l(sequence->frameCacheLock);
        // Frame 99 is the single entry: taking it put it into the history that the step back had
        // emptied.
        ASSERT_EQ(sequence->frameHistory.size(), 1u);
        EXPECT_EQ(sequence->frameHistory.back()->frame, 99u);
    }
}

TEST_F(SequenceTest, TakesWithoutASequenceBlankByMode) {
    struct Case {
        rixMode mode;
        int blankBetween;
        int playerStatus;
        // The index of the take that blanks, which equals the number of takes before it that left
        // the buffer alone. With 6, takes 0 to 5 change nothing and the seventh blanks.
        int takesLeftAlone; // -1: never blanked
    };
    const Case cases[] = {
        {REMOTE_MODE, 0, 0, 6},  {PLAYER_MODE, 0, 0, 0}, {PLAYER_MODE, 0, 1, -1},
        {BRIDGE_MODE, 0, 0, -1}, {BRIDGE_MODE, 1, 0, 0}, {REMOTE_MODE, 1, 0, 0},
        {PLAYER_MODE, 1, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.mode << " blank " << c.blankBetween << " status " << c.playerStatus);
        settings.mode = c.mode;
        SetSetting("blankBetweenSequences", c.blankBetween);
        setPlayerStatus(c.playerStatus);
        // A new sequence for each case, so that idle takes counted in the case before do not bring
        // the blanking forward.
        newSequence();
        // One byte more than the outputs use is filled; it is the guard that shows whether
        // blanking goes too far.
        memset(sequence->seqData, 0x55, kChannels + 1);
        int blankedAt = -1;
        for (int take = 0; take < 10 && blankedAt < 0; ++take) {
            sequence->ReadSequenceData(false);
            if (sequence->seqData[0] == 0) {
                blankedAt = take;
            }
        }
        EXPECT_EQ(blankedAt, c.takesLeftAlone);
        // Only the channels the outputs use are blanked.
        EXPECT_EQ(sequence->seqData[kChannels], 0x55);
        expectSpareBytes();
    }
}

TEST_F(SequenceTest, BlankingStaysInsideTheBuffer) {
    // The second range starts 4 channels before the end of the buffer but claims 100, so blanking
    // has to cut it to 4.
    setOutputRanges({{0, 8}, {RIX_CHANNEL_COUNT - 4, 100}});
    memset(sequence->seqData, 0x55, 16);
    memset(sequence->seqData + RIX_CHANNEL_COUNT - 8, 0x55, 8);
    std::vector<uint8_t> data(100, 0x77);
    sequence->SetBridgeData(data.data(), (int)RIX_CHANNEL_COUNT - 4, 100, GetTimeMS() + 60000);
    sequence->BlankSequenceData(true);
    EXPECT_EQ(sequence->seqData[7], 0);
    // Bytes 7 and 8 stand on either side of the first range's end, and the two checks after them
    // do the same for the cut range.
    EXPECT_EQ(sequence->seqData[8], 0x55);
    EXPECT_EQ(sequence->seqData[RIX_CHANNEL_COUNT - 5], 0x55);
    EXPECT_EQ(sequence->seqData[RIX_CHANNEL_COUNT - 1], 0);
    // The bridge data has a minute left to live, so it is the blanking that removed it, not its
    // expiry.
    EXPECT_EQ(sequence->hasBridgeData(), 0);
    expectSpareBytes();
}

TEST_F(SequenceTest, FrameTriggersFireAsTheirFramesAreSent) {
    std::vector<uint8_t> cut = triggerPayload({{"Lost", {{1, 2}}}});
    // The payload lacks its last 3 bytes. Like the one with another version and the unknown
    // header, it must add no event and must not disturb the two good ones.
    cut.resize(cut.size() - 3);
    std::vector<uint8_t> version2 = triggerPayload({{"Other", {{1, 1}}}});
    version2[0] = 2;
    writeSeq("trig.mseq", 30, 200, 2,
             {header("FC", triggerPayload({{"N", {{10, 20}, {3, 3}}}})),
              header("FE", triggerPayload({{"E", {{5, 8}}}})), header("FC", cut),
              header("FC", version2), header("xx", {1, 2, 3})});
    openStarted("trig.mseq");

    // Effect starts and stops show in the effects' log, read as each frame
    // goes out. No file "E" exists, so no effect runs (which would start the
    // output thread this test stands in for).
    const std::string log = dir_ + "/effects.log";
    SetLogFile(log, false);
    RixLogger::INSTANCE.SetLevel("Effect", LOG_LEVEL_DEBUG);
    // Counts the text in the whole log on each call; the callers compare the result with what they
    // have already turned into events.
    auto count = [&](const std::string& text) {
        std::string all = GetFileContents(log);
        int n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            ++n;
        }
        return n;
    };
    int starts = 0, stops = 0;
    // Runs as a frame is sent, after its triggers have fired. New log lines are added before the
    // send entry, so the list shows starts and stops ahead of their frame.
    out_->sendProbe = [&] {
        std::lock_guard<std::mutex> l(probeLock_);
        for (int n = count("Starting effect E at channel 0"); starts < n; ++starts) {
            events_.push_back("start:E:0");
        }
        for (int n = count("StopEffect(E)"); stops < n; ++stops) {
            events_.push_back("stop:E");
        }
        events_.push_back("send:" + std::to_string(frameInBuffer()));
    };
    {
        std::lock_guard<std::mutex> l(probeLock_);
        // Opening and starting have fired a preset of their own, which would stand in front of the
        // expected events.
        events_.clear();
    }
    // The frame in the buffer is sent before the next is taken. Going to 21 passes the last
    // trigger, at 20, by one frame.
    for (int f = 0; f <= 21; ++f) {
        ASSERT_EQ(frameInBuffer(), f);
        sequence->SendSequenceData();
        sequence->ReadSequenceData(false);
    }
    std::vector<std::string> expected;
    for (int f = 0; f <= 21; ++f) {
        // The range 3 to 3 begins and ends on one frame, so both presets come before that send.
        // The range 10 to 20 has its end preset on frame 20 itself, not on 21.
        if (f == 3) {
            expected.push_back("preset:N");
            expected.push_back("preset:N_END");
        }
        if (f == 10) {
            expected.push_back("preset:N");
        }
        if (f == 20) {
            expected.push_back("preset:N_END");
        }
        if (f == 5) {
            expected.push_back("start:E:0");
        }
        if (f == 8) {
            expected.push_back("stop:E");
        }
        expected.push_back("send:" + std::to_string(f));
    }
    {
        std::lock_guard<std::mutex> l(probeLock_);
        EXPECT_EQ(events_, expected);
    }
    for (const auto& p : presets()) {
        if (p.name == "N") {
            EXPECT_EQ(p.keywords.at("SEQUENCE_NAME"), "trig.mseq");
        }
    }

    // Without a current frame nothing fires, even on a trigger frame.
    sequence->SeekSequenceFile(10);
    sequence->ReadSequenceData(false);
    ASSERT_EQ(frameInBuffer(), 10);
    sequence->BlankSequenceData(false);
    {
        std::lock_guard<std::mutex> l(probeLock_);
        events_.clear();
    }
    sequence->SendSequenceData();
    std::lock_guard<std::mutex> l(probeLock_);
    // The blanked buffer reads as frame 0. The preset N, due at frame 10, must not show although
    // the position is still there.
    EXPECT_EQ(events_, (std::vector<std::string>{"send:0"}));
}

TEST_F(SequenceTest, TriggersOfAnOpenedButUnstartedFileDoNotCarryOver) {
    // The trigger sits on frame 0, the one frame that both files have in the buffer right after
    // opening.
    writeSeq("t1.mseq", 30, 200, 2, {header("FC", triggerPayload({{"Old", {{0, 0}}}}))});
    writeSeq("t2.mseq", 30, 200);
    ASSERT_EQ(sequence->OpenSequenceFile("t1.mseq", 0, -1), 1);
    ASSERT_EQ(sequence->OpenSequenceFile("t2.mseq", 0, -1), 1);
    // With the output thread stopped, the send below is the only one between the two counts.
    ASSERT_EQ(StopChannelOutputThread(), 0);
    ASSERT_EQ(frameInBuffer(), 0);
    size_t before = presets().size();
    sequence->SendSequenceData();
    EXPECT_EQ(presets().size(), before);
}

TEST_F(SequenceTest, BridgeRangesMergeAndExpire) {
    struct Range {
        int start, length;
        bool expired;
    };
    struct Case {
        std::vector<Range> ranges;
        std::vector<std::pair<int, int>> copied; // [first, end)
        int hasBridge;
    };
    // In order: a range inside another, two that touch, two with a gap, an expired one with the
    // same start as a live one, and an expired one alone. Touching ranges 0 to 99 and 100 to 149
    // are copied as one span of 150; the gap from 10 to 19 keeps the sequence's bytes.
    const Case cases[] = {
        {{{0, 100, false}, {10, 10, false}}, {{0, 100}}, 1},
        {{{0, 100, false}, {100, 50, false}}, {{0, 150}}, 1},
        {{{0, 10, false}, {20, 10, false}}, {{0, 10}, {20, 30}}, 1},
        {{{0, 10, false}, {0, 30, true}}, {{0, 10}}, 1},
        {{{5, 20, true}}, {}, 0},
    };
    setOutputRanges({{0, 200}});
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
        newSequence();
        memset(sequence->seqData, 0x11, 200);
        const uint64_t now = (uint64_t)GetTimeMS();
        for (const auto& r : c.ranges) {
            std::vector<uint8_t> data((size_t)r.length, 0x77);
            // An expiry 1 ms in the past is already over when the data is stored.
            sequence->SetBridgeData(data.data(), r.start, r.length,
                                    r.expired ? now - 1 : now + 60000);
        }
        // Expired data still counts at this point; it is dropped when the data is composed, so the
        // last case goes from 1 to 0.
        EXPECT_EQ(sequence->hasBridgeData(), 1);
        sequence->ProcessSequenceData(0);
        for (int ch = 0; ch < 200; ++ch) {
            bool in = false;
            for (const auto& span : c.copied) {
                in |= ch >= span.first && ch < span.second;
            }
            // 0x77 comes from the bridge and 0x11 is what the buffer held before, so a channel
            // copied too many or too few is named.
            ASSERT_EQ((uint8_t)sequence->seqData[ch], in ? 0x77 : 0x11) << "channel " << ch;
        }
        EXPECT_EQ(sequence->hasBridgeData(), c.hasBridge);
    }

    // Data running past the buffer is cut at its end; a negative start is refused.
    newSequence();
    std::vector<uint8_t> data(100, 0x77);
    sequence->SetBridgeData(data.data(), (int)RIX_CHANNEL_COUNT - 4, 100, GetTimeMS() + 60000);
    sequence->SetBridgeData(data.data(), -1, 10, GetTimeMS() + 60000);
    sequence->ProcessSequenceData(0);
    EXPECT_EQ((uint8_t)sequence->seqData[RIX_CHANNEL_COUNT - 1], 0x77);
    // The cut range is the single entry; the one with the negative start has added nothing.
    EXPECT_EQ(sequence->bridgeRanges.size(), 1u);
    expectSpareBytes();
}

// A held frame is what the next composition takes, whatever was stored
// after the hold; a second hold replaces it whole; blanking drops it.
TEST_F(SequenceTest, HeldBridgeFrameIsComposedWhateverCameAfterIt) {
    setOutputRanges({{0, 200}});
    newSequence();
    // Each range lives for a minute, so nothing in this test vanishes by expiring.
    auto store = [](uint8_t value, int start, int length) {
        std::vector<uint8_t> data((size_t)length, value);
        sequence->SetBridgeData(data.data(), start, length, (uint64_t)GetTimeMS() + 60000);
    };
    // The composed channels 0-99 as runs of "value x count".
    auto composed = [] {
        sequence->ProcessSequenceData(0);
        std::string runs;
        for (int ch = 0, n = 1; ch < 100; ++ch, ++n) {
            const uint8_t v = (uint8_t)sequence->seqData[ch];
            // The test for channel 99 comes first and closes the last run there, without regard to
            // channel 100. Setting n to 0 makes the loop's step start the next run at 1.
            if (ch == 99 || (uint8_t)sequence->seqData[ch + 1] != v) {
                runs += std::to_string(v) + "x" + std::to_string(n) + " ";
                n = 0;
            }
        }
        return runs;
    };
    store(1, 0, 60);
    store(1, 60, 40);
    sequence->HoldBridgeFrame();
    store(2, 0, 50); // the next frame's first half
    // The held frame is used once. The second composition takes the live data, where the new half
    // covers channels 0 to 49 and the older 1s remain in 50 to 99.
    EXPECT_EQ(composed(), "1x100 ");
    EXPECT_EQ(composed(), "2x50 1x50 ");

    store(3, 0, 100);
    sequence->HoldBridgeFrame();
    store(4, 0, 100);
    sequence->HoldBridgeFrame();
    store(5, 0, 30);
    // Neither the 3s of the first hold nor the 5s stored afterwards may show, not even in part.
    EXPECT_EQ(composed(), "4x100 ") << "the later hold, whole";

    // More writes between two holds than are remembered one by one.
    for (int i = 0; i < (int)(RIX_CHANNEL_COUNT / 512) + 10; ++i) {
        // 100 is even, so i % 100 keeps the parity of i and a channel written again gets the same
        // value: 7 on even channels, 8 on odd ones. The result does not depend on how many rounds
        // are made.
        store((uint8_t)(7 + i % 2), i % 100, 1);
    }
    sequence->HoldBridgeFrame();
    // Stored after the hold, so no 9 may appear in the composition below.
    store(9, 0, 100);
    std::string alternating;
    for (int ch = 0; ch < 100; ++ch) {
        alternating += ch % 2 ? "8x1 " : "7x1 ";
    }
    EXPECT_EQ(composed(), alternating);

    store(6, 0, 100);
    sequence->HoldBridgeFrame();
    sequence->BlankSequenceData(true);
    // Had the blanking kept either the held frame or the live ranges, 6s would come back here.
    EXPECT_EQ(composed(), "0x100 ");
    EXPECT_EQ(sequence->hasBridgeData(), 0);
    expectSpareBytes();
}

TEST_F(SequenceTest, PrioritizedSequenceDropsBridgeDataWhileRunning) {
    const struct {
        const char* setting;
        bool dropped;
    } cases[] = {{"Prioritize Sequence", true},
                 {"prioritize sequence", false},
                 {"Prioritize Bridge", false}};
    writeSeq("p.mseq", 100, 50);
    std::vector<uint8_t> data(10, 0x77);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        SetSetting("bridgeDataPriority", c.setting);
        newSequence();
        ASSERT_EQ(sequence->OpenSequenceFile("p.mseq", 0, -1), 1);
        sequence->StartSequence();
        // Stopped before the data is stored, so that no take by the thread comes between storing
        // it and the check.
        ASSERT_EQ(StopChannelOutputThread(), 0);
        sequence->SetBridgeData(data.data(), 0, 10, GetTimeMS() + 60000);
        // Under the sequence's priority, the data is refused as it is stored while the sequence
        // runs.
        EXPECT_EQ(sequence->hasBridgeData(), c.dropped ? 0 : 1);
        sequence->CloseSequenceFile(); // blanking also clears bridge ranges
        ASSERT_EQ(StopChannelOutputThread(), 0);
        sequence->SetBridgeData(data.data(), 0, 10, GetTimeMS() + 60000);
        // With no sequence running, bridge data is accepted whatever the setting says.
        EXPECT_EQ(sequence->hasBridgeData(), 1);
    }
}

} // namespace
} // namespace pipeline_test
