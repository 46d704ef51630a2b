// The sequence entry against real sequence files, the running sequence and
// the channel-output thread, with a recording output configured.
#include "PlaylistTestUtil.h"
#include "playlist/PlaylistEntrySequence.h"

namespace rixtest {
namespace {

// Plays generated sequence files and checks which frames reach a recording output, as pairs of
// sequence id and frame number. The first test goes through the player; the others call the entry
// directly and watch the global sequence it opens and closes. Frames are sent from another thread
// in real time, so the tests poll with short sleeps and a cap on the number of tries.
class SequenceEntryTest : public RecorderTest {};

// Builds the pairs expected from a complete run: framesOf(2, 3) is (2, 0), (2, 1), (2, 2).
std::vector<std::pair<int, int>> framesOf(int id, int count) {
    std::vector<std::pair<int, int>> out;
    for (int f = 0; f < count; f++) {
        out.emplace_back(id, f);
    }
    return out;
}

TEST_F(SequenceEntryTest, PlaylistOfTwoSequencesPlaysEveryFrameInOrder) {
    writeSequence("one.mseq", 1, 12, 10);
    writeSequence("two.mseq", 2, 9, 10);
    writePlaylist("show", R"({"name": "show", "mainPlaylist": [
        {"type": "sequence", "sequenceName": "one.mseq"},
        {"type": "sequence", "sequenceName": "two.mseq"}]})");
    // A fatal failure inside a helper returns from that helper alone; this wrapper ends the test
    // too.
    ASSERT_NO_FATAL_FAILURE(useRecorder());
    ASSERT_TRUE(Player::INSTANCE.StartPlaylist("show"));
    bool sawStatus = false;
    for (int i = 0; i < 2000 && Player::INSTANCE.IsPlaying(); i++) {
        Json::Value s = Player::INSTANCE.GetStatusJSON()["playlists"][0];
        // Collected over all passes, since it is enough for one of them to catch the sequence
        // playing.
        sawStatus |= s["name"].asString() == "show" && s["status"].asInt() == 1 &&
                     s["currentEntry"]["type"].asString() == "sequence";
        Player::INSTANCE.Process();
        usleep(2000);
    }
    EXPECT_EQ(Player::INSTANCE.GetStatus(), 0);
    EXPECT_TRUE(sawStatus);
    std::vector<std::pair<int, int>> expected = framesOf(1, 12);
    for (const auto& f : framesOf(2, 9)) {
        expected.push_back(f);
    }
    // Comparing all 21 pairs rules out lost, repeated and reordered frames, also across the change
    // of sequence.
    EXPECT_EQ(framesSent(), expected);
    std::vector<std::string> names = bus.valuesOf("playlist/sequence/status");
    EXPECT_EQ(names, (std::vector<std::string>{"one.mseq", "", "two.mseq", ""}));
}

TEST_F(SequenceEntryTest, LengthComesFromTheFileBeforePlayingAndIsPublishedAtStart) {
    writeSequence("long.mseq", 1, 1000, 25);
    Json::Value cfg;
    cfg["sequenceName"] = "long.mseq";
    PlaylistEntrySequence entry(nullptr);
    ASSERT_TRUE(entry.Init(cfg));
    // The length is known before playback: 1000 frames of 25 ms make 25000 ms, published below as
    // 25 seconds.
    EXPECT_EQ(entry.GetLengthInMS(), 25000u);
    EXPECT_EQ(entry.GetElapsedMS(), 0u);

    PlaylistEntrySequence missing(nullptr);
    cfg["sequenceName"] = "none.mseq";
    // Init wants a name but does not insist that the file exists; the length is then 0.
    ASSERT_TRUE(missing.Init(cfg));
    EXPECT_EQ(missing.GetLengthInMS(), 0u);
    // Started without a file, it ends at its first pass.
    missing.StartPlaying();
    missing.Process();
    EXPECT_TRUE(missing.IsFinished());

    Json::Value none;
    PlaylistEntrySequence unnamed(nullptr);
    EXPECT_FALSE(unnamed.Init(none));

    // Drops earlier messages so that the lists below hold just what this start publishes.
    bus.clear();
    ASSERT_TRUE(entry.StartPlaying());
    EXPECT_EQ(bus.valuesOf("playlist/sequence/secondsTotal"), std::vector<std::string>{"25"});
    EXPECT_EQ(bus.valuesOf("playlist/sequence/status"), std::vector<std::string>{"long.mseq"});
    EXPECT_TRUE(sequence->IsSequenceRunning());
    entry.Stop();
    EXPECT_FALSE(sequence->IsSequenceRunning());
    EXPECT_EQ(bus.valuesOf("playlist/sequence/secondsTotal").back(), "");
}

TEST_F(SequenceEntryTest, PauseClosesAndResumeReopensAtTheFrame) {
    writeSequence("p.mseq", 7, 200, 10);
    ASSERT_NO_FATAL_FAILURE(useRecorder());
    Json::Value cfg;
    cfg["sequenceName"] = "p.mseq";
    PlaylistEntrySequence entry(nullptr);
    ASSERT_TRUE(entry.Init(cfg));
    entry.Resume(); // not paused: nothing happens
    EXPECT_FALSE(sequence->IsSequenceRunning());
    EXPECT_EQ(sequence->seqFilename, "");

    ASSERT_TRUE(entry.StartPlaying());
    // Waits for 150 ms of playback, which is 15 frames of 10 ms, so that the pause falls well
    // inside the file.
    for (int i = 0; i < 500 && sequence->seqMSElapsed < 150; i++) {
        usleep(2000);
    }
    entry.Pause();
    ASSERT_TRUE(entry.IsPaused());
    int frame = entry.pausedFrame;
    EXPECT_GE(frame, 15);
    EXPECT_FALSE(sequence->IsSequenceRunning());
    Json::Value paused = entry.GetConfig();
    // Whole seconds, rounded down: a pause at frame 15 gives 150 / 1000 = 0 elapsed and 1850 /
    // 1000 = 1 remaining.
    EXPECT_EQ(paused["secondsElapsed"].asInt(), frame * 10 / 1000);
    EXPECT_EQ(paused["secondsRemaining"].asInt(), (2000 - frame * 10) / 1000);
    EXPECT_EQ(entry.GetElapsedMS(), 0u);
    // Takes the frames recorded so far out of the recorder; the list fetched after the resume
    // therefore begins with the first frame sent since.
    std::vector<std::pair<int, int>> before = framesSent();
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.front(), std::make_pair(7, 0));

    int64_t resumedAt = GetTimeMS();
    entry.Resume();
    EXPECT_FALSE(entry.IsPaused());
    EXPECT_TRUE(sequence->IsSequenceRunning());
    // The start time is moved back by the part already played, so elapsed time carries on:
    // resuming at frame 15 sets it 150 ms before the resume. The 50 ms allow for the time the
    // reopening takes.
    EXPECT_NEAR((double)entry.startTime, (double)(resumedAt - frame * 10), 50.0);
    // Lets about five more frames play, so that the recorder has something to show.
    for (int i = 0; i < 500 && sequence->seqMSElapsed < (frame + 5) * 10; i++) {
        usleep(2000);
    }
    std::vector<std::pair<int, int>> after = framesSent();
    ASSERT_FALSE(after.empty());
    // Playback resumes at the paused frame; at 10 ms a frame, a busy machine
    // may let the read-ahead skip that one frame to catch up.
    EXPECT_EQ(after.front().first, 7);
    EXPECT_GE(after.front().second, frame);
    EXPECT_LE(after.front().second, frame + 1);
    entry.Stop();
}

} // namespace
} // namespace rixtest
