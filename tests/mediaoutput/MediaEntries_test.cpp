// The media and sequence-with-media entries over real files: random draws,
// the master's open-to-start delay, pause and resume on the written audio,
// and the entry's length rule.

#include <chrono>
#include <set>
#include <thread>

#include "../playlist/PlaylistTestUtil.h"
#include "MediaTestUtil.h"
#include "MultiSync.h"
#include "mediaoutput/mediaoutput.h"
#include "playlist/PlaylistEntryBoth.h"
#include "playlist/PlaylistEntryMedia.h"
#include "playlist/PlaylistEntrySequence.h"
#include "settings.h"

namespace rixtest {
namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time can't distort the waits; fractions of a
// millisecond are dropped.
int64_t msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Makes the media files once for the suite and links them into the folder of each test. SDL's disk
// driver writes the played audio to a file there, so a test can measure what was heard instead of
// trusting the reported status.
class MediaEntryTest : public MediaDirTest {
protected:
    static void SetUpTestSuite() {
        MediaDir& m = MediaDir::get();
        for (const char* n : {"pre_a.wav", "pre_b.wav", "pre_c.wav", "other.wav"}) {
            ASSERT_TRUE(m.make("music", n, "sine=duration=0.1"));
        }
        ASSERT_TRUE(m.make("music", "tone.wav", "sine=frequency=440:duration=1"));
        ASSERT_TRUE(m.make("music", "song14.ogg", SongExpr() + ":s=44100:d=14", "-ac 2 -c:a libvorbis"));
        // The low bit rate and sample rate keep minutes of audio small and quick to make. Together
        // with the next file it brackets a sequence of 185 s: 180 s is shorter, 190 s longer.
        ASSERT_TRUE(m.make("music", "three.mp3", "sine=sample_rate=8000:duration=180", "-ac 1 -b:a 8k"));
        ASSERT_TRUE(m.make("music", "threeten.mp3", "sine=sample_rate=8000:duration=190", "-ac 1 -b:a 8k"));
        // A file with a valid extension but no bytes, for media whose length can't be told.
        ASSERT_TRUE(RunQuiet(": > '" + m.music() + "/empty.mp3'"));
    }

    void SetUp() override {
        MediaDirTest::SetUp();
        // Hard links: regular files in this test's own music folder.
        ASSERT_TRUE(RunQuiet("cp -l '" + MediaDir::get().music() + "/'* '" + dir + "/music/'"));
        // Has to be set before an entry opens its audio output, as SDL reads these variables then.
        setenv("SDL_AUDIODRIVER", "disk", 1);
        // The pause in milliseconds after each written buffer, in place of the time the buffer
        // would take to play.
        setenv("SDL_DISKAUDIODELAY", "5", 1);
        written = dir + "/written.raw";
        setenv("SDL_DISKAUDIOFILE", written.c_str(), 1);
        SetSetting("AudioFormat", 0);
        SetSetting("AudioLayout", 0);
        // Full volume, so the written samples stay well above the threshold that separates sound
        // from silence.
        setVolume(100);
    }
    // The sending flag, the start delay and the volume outlast the test, so they are put back even
    // after a failed ASSERT; a leftover delay would hold up later entries.
    void TearDown() override {
        multiSync->sendingEnabled = false;
        PlaylistEntryMedia::m_openStartDelay = 0;
        setVolume(70);
        MediaDirTest::TearDown();
    }

    static Json::Value element(const std::string& text) {
        Json::Value v;
        EXPECT_TRUE(LoadJsonFromString(text, v));
        return v;
    }

    // Processes the entry until it finishes (bounded).
    static bool runToEnd(PlaylistEntryBase& e, int seconds = 10) {
        // An entry that never finishes makes this return false at the bound instead of blocking
        // the whole run.
        const auto start = Clock::now();
        while (!e.IsFinished() && msSince(start) < seconds * 1000) {
            e.Process();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return e.IsFinished();
    }

    std::string written;
};

TEST_F(MediaEntryTest, RandomAudioDrawsEachMatchingFileOnceARound) {
    // The folder and the link below match the prefix as well, yet neither may be drawn. The file
    // inside the folder is called x.wav, so it doesn't match.
    mkdir((dir + "/music/pre_dir").c_str(), 0775);
    ASSERT_TRUE(RunQuiet("cp '" + dir + "/music/other.wav' '" + dir + "/music/pre_dir/x.wav'"));
    symlink((dir + "/music/pre_a.wav").c_str(), (dir + "/music/pre_link.wav").c_str());

    PlaylistEntryMedia e(nullptr);
    Json::Value el = element(R"({"type": "media", "fileMode": "randomAudio", "mediaPrefix": "pre_"})");
    ASSERT_TRUE(e.Init(el));
    const std::string first = e.mediaFilename;
    std::vector<std::string> drawn;
    // Six draws are two rounds of the three matching files.
    for (int i = 0; i < 6; i++) {
        ASSERT_TRUE(e.PreparePlay());
        drawn.push_back(e.mediaFilename);
        // Closes the output again so that the next PreparePlay can open its own.
        e.CloseMediaOutput();
    }
    EXPECT_EQ(drawn[0], first) << "the first play is Init's draw";
    const std::set<std::string> all = {dir + "/music/pre_a.wav", dir + "/music/pre_b.wav",
                                       dir + "/music/pre_c.wav"};
    // Three draws that form a set of three are all different. The order within a round is left
    // open.
    EXPECT_EQ(std::set<std::string>(drawn.begin(), drawn.begin() + 3), all);
    EXPECT_EQ(std::set<std::string>(drawn.begin() + 3, drawn.end()), all);

    // Without a prefix every regular file of the tree counts, never a folder
    // or a link.
    e.mediaPrefix = "";
    EXPECT_EQ(e.GetFileList(), 10); // 9 copied, pre_dir/x.wav

    // An empty folder fails Init.
    PlaylistEntryMedia v(nullptr);
    // This test's videos folder holds no file, so there is nothing to draw.
    Json::Value ve = element(R"({"type": "media", "fileMode": "randomVideo"})");
    EXPECT_FALSE(v.Init(ve));
}

TEST_F(MediaEntryTest, MasterWaitsTheOpenStartDelayRemoteDoesNot) {
    PlaylistEntryMedia::m_openStartDelay = 500;
    // Sending sync makes this instance the master, the only role that waits the delay.
    multiSync->sendingEnabled = true;
    {
        PlaylistEntryMedia e(nullptr);
        Json::Value el = element(R"({"type": "media", "mediaName": "tone.wav"})");
        ASSERT_TRUE(e.Init(el));
        ASSERT_TRUE(e.PreparePlay());
        // The delay counts from the opening, not from the start. After these 100 ms about 400 of
        // the 500 remain, which is why the lower bound is 375.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto t = Clock::now();
        ASSERT_TRUE(e.StartPlaying());
        EXPECT_GE(msSince(t), 375);
        EXPECT_LE(msSince(t), 650);
        e.Stop();
    }
    {
        // 40 frames of 25 ms, a sequence of one second.
        writeSequence("show.mseq", 1, 40, 25);
        PlaylistEntryBoth b(nullptr);
        Json::Value el = element(
            R"({"type": "both", "sequenceName": "show.mseq", "mediaName": "tone.wav"})");
        ASSERT_TRUE(b.Init(el));
        ASSERT_TRUE(b.StartPlaying());
        // Here the opening and the start both happen inside StartPlaying, so the wait is taken
        // from the two recorded times. The lower bound leaves 2 ms for rounding.
        const int64_t wait = b.getSequence()->startTime - (int64_t)b.getMedia()->GetOpenTime();
        EXPECT_GE(wait, 498);
        // The upper bound only tells a wait of the delay from a much longer
        // one; a machine busy with other tests can add tens of milliseconds.
        EXPECT_LE(wait, 750);
        b.Stop();
    }
    // The delay stays at 500, so the quick start below comes from the role alone.
    multiSync->sendingEnabled = false;
    PlaylistEntryMedia r(nullptr);
    Json::Value el = element(R"({"type": "media", "mediaName": "tone.wav"})");
    ASSERT_TRUE(r.Init(el));
    ASSERT_TRUE(r.PreparePlay());
    const auto t = Clock::now();
    ASSERT_TRUE(r.StartPlaying());
    EXPECT_LT(msSince(t), 100);
    r.Stop();
}

TEST_F(MediaEntryTest, ResumeReopensThePausedFileAtThePausedPosition) {
    PlaylistEntryMedia e(nullptr);
    Json::Value el = element(R"({"type": "media", "mediaName": "song14.ogg"})");
    ASSERT_TRUE(e.Init(el));
    ASSERT_TRUE(e.StartPlaying());
    e.Process();
    // Paused at 12.34 s of the song.
    mediaOutputStatus.secondsElapsed = 12;
    // Counts hundredths of a second, so 12 and 34 make 12340 ms. Setting the position by hand
    // makes it independent of how fast the disk driver runs.
    mediaOutputStatus.subSecondsElapsed = 34;
    e.Pause();
    EXPECT_TRUE(e.IsPaused());
    EXPECT_EQ(e.GetElapsedMS(), 12340u) << "the paused position, not 0";
    EXPECT_EQ(e.GetConfig()["secondsElapsed"].asInt(), 12);
    EXPECT_EQ(bus.valuesOf("playlist/media/status").back(), "");
    e.Resume();
    EXPECT_FALSE(e.IsPaused());
    ASSERT_TRUE(runToEnd(e));

    WrittenAudio w;
    ASSERT_TRUE(w.read(written, "s16", 44100, 2));
    const size_t a = w.firstSound();
    // Second 12 of the song sounds at 200 + 100 * 12 = 1400 Hz. The 11025 samples are a quarter of
    // a second and end near 12.59 s, before the silence at 13.
    EXPECT_NEAR(w.frequency(a, 11025), 1400.0, 10.0) << "second 12";
    // Markers last 80 ms, so a minimum of 60 finds them. Only the one at 13 s lies between 12.34
    // and the end at 14, and 13 - 12.34 gives the 0.66 s expected below.
    const auto marks = w.silences(a, w.lastSound(), 60);
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_NEAR((marks[0] - a) / 44100.0, 0.66, 0.02) << "marker 13";
    EXPECT_EQ(bus.valuesOf("playlist/media/status"),
              (std::vector<std::string>{"song14.ogg", "", "song14.ogg"}));
}

TEST_F(MediaEntryTest, RandomResumeKeepsThePausedFile) {
    PlaylistEntryMedia e(nullptr);
    Json::Value el = element(R"({"type": "media", "fileMode": "randomAudio", "mediaPrefix": "pre_"})");
    ASSERT_TRUE(e.Init(el));
    ASSERT_TRUE(e.StartPlaying());
    const std::string file = e.mediaFilename;
    e.Pause();
    e.Resume();
    // A new draw couldn't pass by luck: within a round each file comes once, so it would give a
    // different one.
    EXPECT_EQ(e.mediaFilename, file);
    e.Stop();
}

TEST_F(MediaEntryTest, BothTakesTheShorterOfMediaAndSequence) {
    writeSequence("185.mseq", 1, 3700, 50); // 3:05
    struct Case {
        const char* media;
        uint64_t length;
    };
    // The shorter length wins, so 180 s beats 185 and 185 beats 190. The empty file has no length
    // to compare, and its zero must not win; the sequence decides.
    for (const Case& c : {Case{"three.mp3", 180000}, Case{"threeten.mp3", 185000},
                          Case{"empty.mp3", 185000}}) {
        SCOPED_TRACE(c.media);
        PlaylistEntryBoth b(nullptr);
        Json::Value el = element(std::string(R"({"type": "both", "sequenceName": "185.mseq", "mediaName": ")") +
                                 c.media + "\"}");
        ASSERT_TRUE(b.Init(el));
        const uint64_t len = b.GetLengthInMS();
        // The tolerance is needed because an MP3 holds whole frames and encoder padding, so its
        // length isn't exactly the one asked for.
        EXPECT_NEAR((double)len, (double)c.length, 150.0);
    }
}

TEST_F(MediaEntryTest, BothWithoutMediaTimesTheSequenceByItsOwnClock) {
    writeSequence("show.mseq", 1, 20, 25);
    PlaylistEntryBoth none(nullptr);
    Json::Value el = element(R"({"type": "both", "sequenceName": "show.mseq"})");
    ASSERT_TRUE(none.Init(el));
    EXPECT_EQ(none.getMedia(), nullptr);
    EXPECT_TRUE(none.getSequence()->adjustTiming);

    PlaylistEntryBoth dropped(nullptr);
    Json::Value de = element(R"({"type": "both", "sequenceName": "show.mseq", "mediaName": "gone.mp3"})");
    // Init accepts a media file that doesn't exist. It is found missing only at the start, where
    // the entry drops it and lets the sequence keep its own time.
    ASSERT_TRUE(dropped.Init(de));
    ASSERT_NE(dropped.getMedia(), nullptr);
    EXPECT_FALSE(dropped.getSequence()->adjustTiming);
    ASSERT_TRUE(dropped.StartPlaying());
    EXPECT_EQ(dropped.getMedia(), nullptr) << "media that can't open is dropped";
    EXPECT_TRUE(dropped.getSequence()->adjustTiming);
    EXPECT_TRUE(runToEnd(dropped));

    PlaylistEntryBoth noSeq(nullptr);
    Json::Value ne = element(R"({"type": "both", "mediaName": "tone.wav"})");
    // The sequence is the required half: media alone fails Init.
    EXPECT_FALSE(noSeq.Init(ne));
}

TEST_F(MediaEntryTest, MusicEndingFirstEndsTheEntryAndStopsTheSequence) {
    writeSequence("long.mseq", 1, 400, 50); // 20 s
    PlaylistEntryBoth b(nullptr);
    Json::Value el = element(R"({"type": "both", "sequenceName": "long.mseq", "mediaName": "tone.wav"})");
    ASSERT_TRUE(b.Init(el));
    ASSERT_TRUE(b.StartPlaying());
    // The tone lasts 1 s and the bound of 5 s is far below the sequence's 20, so finishing in time
    // shows that the music ended the entry.
    ASSERT_TRUE(runToEnd(b, 5));
    EXPECT_FALSE(sequence->IsSequenceRunning());
    EXPECT_EQ(mediaOutputStatus.status, MEDIAOUTPUTSTATUS_IDLE);
}

TEST_F(MediaEntryTest, FilesWithoutExtensionOrOutsideTheFoldersDoNotPlay) {
    // A name without extension, a path that leaves the folder and comes back to an existing file,
    // and an absolute path.
    for (const char* name : {"tone", "../music/tone.wav", "/etc/passwd.mp3"}) {
        SCOPED_TRACE(name);
        PlaylistEntryMedia e(nullptr);
        Json::Value el = element(std::string(R"({"type": "media", "mediaName": ")") + name + "\"}");
        // Init takes all three names; they are refused when the file is to be opened.
        ASSERT_TRUE(e.Init(el));
        EXPECT_FALSE(e.StartPlaying());
        // A refused entry counts as finished, so a caller that waits for its end isn't held up.
        EXPECT_TRUE(e.IsFinished());
        // The lock is free for the next attempt.
        EXPECT_FALSE(e.OpenMediaOutput());
    }
    PlaylistEntryMedia missing(nullptr);
    Json::Value el = element(R"({"type": "media"})");
    // Without any media name, Init itself already fails.
    EXPECT_FALSE(missing.Init(el));
}

} // namespace
} // namespace rixtest
