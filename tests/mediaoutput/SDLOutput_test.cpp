// The SDL output over SDL's disk audio driver: what it writes is what a sound
// card would have played, so length, pitch, start offsets and volume are
// checked on the written audio.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "MediaTestUtil.h"
#include "channeloutput/channeloutputthread.h"
#include "mediaoutput/MediaDetails.h"
#include "mediaoutput/SDLOut.h"
#include "mediaoutput/mediaoutput.h"
#include "overlays/PixelOverlay.h"
#include "overlays/PixelOverlayModel.h"
#include "settings.h"

using namespace rixtest;

namespace {

struct Played {
    bool started = false;
    bool ended = false;
    float lastSeconds = 0;
    MediaOutputStatus status;
};

class SDLOutputTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        MediaDir& m = MediaDir::get();
        ASSERT_TRUE(RunQuiet("sox -n -r 44100 -c 2 '" + m.music() + "/tone440.wav' synth 2 sine 440 vol 0.5"));
        ASSERT_TRUE(m.make("music", "song.ogg", SongExpr() + ":s=44100:d=8", "-ac 2 -c:a libvorbis"));
        ASSERT_TRUE(m.make("music", "song20.ogg", SongExpr() + ":s=48000:d=20", "-ac 2 -c:a libvorbis"));
        ASSERT_TRUE(m.make("music", "tone.mp3", "sine=frequency=440:sample_rate=44100:duration=2", "-ac 2"));
        ASSERT_TRUE(m.make("music", "tone.m4a", "sine=frequency=440:sample_rate=48000:duration=2", "-ac 2 -c:a aac"));
        ASSERT_TRUE(m.make("music", "long.mp3", "sine=frequency=300:sample_rate=8000:duration=60", "-ac 1 -b:a 16k"));
        ASSERT_TRUE(RunQuiet(": > '" + m.music() + "/empty.mp3'"));
        ASSERT_TRUE(RunQuiet("head -c 16000 '" + m.music() + "/tone.mp3' > '" + m.music() + "/cut.mp3'"));
        ASSERT_TRUE(m.make("videos", "clip.mp4",
                           "testsrc=size=32x16:rate=10:duration=1 -f lavfi -i sine=frequency=440:duration=1",
                           "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest"));
        ASSERT_TRUE(m.make("videos", "silent.mkv", "testsrc=size=32x16:rate=10:duration=0.5",
                           "-c:v libx264 -pix_fmt yuv420p"));
    }

    void SetUp() override {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIODELAY", "5", 1);
        out = MediaDir::get().root + "/tmp/written.raw";
        setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
        SetSetting("AudioFormat", 0);
        SetSetting("AudioLayout", 0);
        setVolume(100);
    }
    void TearDown() override { setVolume(70); }

    // Plays `name` to its end (bounded) and closes the output.
    Played play(const std::string& name, int startMs, const std::string& videoOut = "--Disabled--",
                const std::function<void(SDLOutput&)>& each = nullptr) {
        Played p;
        SDLOutput o(name, &p.status, videoOut);
        p.started = o.Start(startMs) == 1;
        if (p.started) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < until) {
                if (!o.Process()) {
                    p.ended = true;
                    break;
                }
                if (each) {
                    each(o);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            p.lastSeconds = p.status.mediaSeconds;
        }
        o.Close();
        return p;
    }

    std::string out;
};

TEST_F(SDLOutputTest, PlaysEachFormatAndLayoutAtItsPitchAndLength) {
    struct Case {
        int format;
        int layout;
        const char* sample;
        int rate;
        int channels;
        const char* file;
    };
    const Case cases[] = {
        {0, 0, "s16", 44100, 2, "tone440.wav"}, {3, 0, "f32", 44100, 2, "tone440.wav"},
        {5, 0, "s32", 48000, 2, "tone.mp3"},    {6, 11, "f32", 48000, 6, "tone.m4a"},
        {4, 7, "s16", 48000, 4, "tone440.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " format " + std::to_string(c.format) + " layout " +
                     std::to_string(c.layout));
        SetSetting("AudioFormat", c.format);
        SetSetting("AudioLayout", c.layout);
        Played p = play(c.file, 0);
        ASSERT_TRUE(p.started);
        EXPECT_TRUE(p.ended);
        WrittenAudio w;
        ASSERT_TRUE(w.read(out, c.sample, c.rate, c.channels));
        const size_t a = w.firstSound(), b = w.lastSound();
        ASSERT_LT(a, b);
        EXPECT_NEAR((b - a) / (double)c.rate, 2.0, 0.06);
        EXPECT_NEAR(w.frequency(a + c.rate / 10, c.rate), 440.0, 4.0);
        EXPECT_NEAR(p.lastSeconds, 2.0, 0.15) << "the position follows the played bytes";
    }
}

TEST_F(SDLOutputTest, StartAtAnOffsetPlaysFromThatMarker) {
    Played p = play("song.ogg", 5000);
    ASSERT_TRUE(p.started);
    EXPECT_TRUE(p.ended);
    WrittenAudio w;
    ASSERT_TRUE(w.read(out, "s16", 44100, 2));
    const size_t a = w.firstSound();
    // Second 5 is 700 Hz; its marker comes first, then markers 6 and 7.
    EXPECT_NEAR(w.frequency(a + 2000, 22050), 700.0, 6.0);
    const auto marks = w.silences(a, w.lastSound(), 60);
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_NEAR((marks[0] - a) / 44100.0, 0.92, 0.02);
    EXPECT_NEAR((marks[1] - marks[0]) / 44100.0, 1.0, 0.01);
    EXPECT_NEAR(p.lastSeconds, 8.0, 0.15) << "the position counts the skipped part";
}

TEST_F(SDLOutputTest, StartBeyondTheEndStartsAndEndsAtOnce) {
    Played p = play("long.mp3", 90000);
    EXPECT_TRUE(p.started);
    EXPECT_TRUE(p.ended);
    EXPECT_NEAR(p.lastSeconds, 60.0, 0.5);
    Played q = play("tone440.wav", -20);
    EXPECT_TRUE(q.started);
    EXPECT_NEAR(q.lastSeconds, 2.0, 0.15) << "a negative start plays from the start";
}

TEST_F(SDLOutputTest, UnusableFilesNeverStart) {
    for (const char* name : {"nosuch.mp3", "empty.mp3", "../music/tone.mp3", "/etc/passwd"}) {
        SCOPED_TRACE(name);
        MediaOutputStatus st;
        SDLOutput o(name, &st, "--Disabled--");
        EXPECT_EQ(o.Start(0), 0);
        EXPECT_EQ(st.status, MEDIAOUTPUTSTATUS_IDLE);
        EXPECT_EQ(o.Process(), 0);
    }
    // A truncated file plays what it has and ends.
    Played p = play("cut.mp3", 0);
    EXPECT_TRUE(p.started);
    EXPECT_TRUE(p.ended);
    EXPECT_LT(p.lastSeconds, 1.9);
}

TEST_F(SDLOutputTest, VolumeScalesWhatIsQueued) {
    play("tone440.wav", 0);
    WrittenAudio a;
    ASSERT_TRUE(a.read(out, "s16", 44100, 2));
    const double peakFull = a.peak(a.firstSound() + 4410, 44100);
    setVolume(50);
    play("tone440.wav", 0);
    WrittenAudio b;
    ASSERT_TRUE(b.read(out, "s16", 44100, 2));
    EXPECT_NEAR(peakFull, 0.5, 0.02);
    EXPECT_NEAR(b.peak(b.firstSound() + 4410, 44100), peakFull / 2, 0.02);
}

TEST_F(SDLOutputTest, LongSongPlaysWithoutGapsAndItsSamplesAreThosePlaying) {
    // Second k of the song is 200 + 100·k Hz. Past 12 s of output the
    // resampler (48 to 44.1 kHz) writes round the end of the audio ring that
    // is handed over and read back; the device (about 9 times real time)
    // drains several refills of the queue.
    MediaOutputStatus st;
    SDLOutput o("song20.ogg", &st, "--Disabled--");
    ASSERT_EQ(o.Start(0), 1);
    WrittenAudio got;
    got.ch0.resize(4410);
    std::vector<int> seen;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (o.Process() && std::chrono::steady_clock::now() < until) {
        // The samples start where the device plays, one device buffer
        // (46 ms) past the reported position.
        const double in = st.mediaSeconds - std::floor(st.mediaSeconds);
        const int second = (int)st.mediaSeconds;
        if (second >= 1 && in > 0.15 && in < 0.75) {
            int rate = 0;
            ASSERT_TRUE(SDLOutput::GetAudioSamples(got.ch0.data(), (int)got.ch0.size(), rate));
            EXPECT_EQ(rate, 44100);
            const double f = got.frequency(0, got.ch0.size());
            EXPECT_NEAR(f, 200.0 + 100.0 * second, 15.0) << "at " << st.mediaSeconds << " s";
            EXPECT_GT(got.peak(0, got.ch0.size()), 0.3) << "sound, not silence";
            if (seen.empty() || seen.back() != second) {
                seen.push_back(second);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    o.Close();
    WrittenAudio w;
    ASSERT_TRUE(w.read(out, "s16", 44100, 2));
    const auto marks = w.silences(w.firstSound(), w.lastSound(), 60);
    ASSERT_EQ(marks.size(), 19u) << "one marker a second, no gap of silence between";
    for (size_t i = 1; i < marks.size(); i++) {
        EXPECT_NEAR((marks[i] - marks[i - 1]) / 44100.0, 1.0, 0.01) << "marker " << i;
    }
    EXPECT_GE(seen.size(), 16u) << "most seconds were looked at, those past the wrap too";
    ASSERT_FALSE(seen.empty());
    EXPECT_GE(seen.back(), 18);
    float sample;
    int rate;
    EXPECT_FALSE(SDLOutput::GetAudioSamples(&sample, 1, rate)) << "nothing plays";
}

class SDLVideoTest : public SDLOutputTest {
protected:
    void SetUp() override {
        SDLOutputTest::SetUp();
        PixelOverlayManager::INSTANCE.startOutput = [] {};
        if (!PixelOverlayManager::INSTANCE.getModel("Video")) {
            Json::Value r;
            r["Name"] = "Video";
            r["Type"] = "Channel";
            r["StartChannel"] = 1;
            r["ChannelCount"] = 8 * 4 * 3;
            r["StringCount"] = 4;
            r["StrandsPerString"] = 1;
            r["StartCorner"] = "TL";
            ASSERT_TRUE(PixelOverlayManager::INSTANCE.addModel(r));
        }
        model = PixelOverlayManager::INSTANCE.getModel("Video");
        ASSERT_NE(model, nullptr);
    }
    void TearDown() override {
        StopChannelOutputThread();
        SDLOutputTest::TearDown();
    }
    PixelOverlayModel* model = nullptr;
};

TEST_F(SDLVideoTest, VideoGoesToTheNamedModelWhileItPlays) {
    bool overlaid = false;
    bool enabled = false;
    Played p = play("clip.mp4", 0, "Video", [&](SDLOutput&) {
        if (SDLOutput::IsOverlayingVideo()) {
            overlaid = true;
            SDLOutput::ProcessVideoOverlay(200);
            enabled = enabled || model->getState().getState() == PixelOverlayState::Enabled;
        }
    });
    ASSERT_TRUE(p.started);
    EXPECT_TRUE(p.ended);
    EXPECT_TRUE(overlaid);
    EXPECT_TRUE(enabled);
    EXPECT_FALSE(SDLOutput::IsOverlayingVideo());
    EXPECT_EQ(model->getState().getState(), PixelOverlayState::Disabled);
}

TEST_F(SDLVideoTest, VideoWithoutAModelPlaysItsAudio) {
    for (const char* target : {"--Disabled--", "HDMI", "--HDMI--", "", "NoSuchModel"}) {
        SCOPED_TRACE(target);
        bool overlaid = false;
        Played p = play("clip.mp4", 0, target,
                        [&](SDLOutput&) { overlaid = overlaid || SDLOutput::IsOverlayingVideo(); });
        EXPECT_TRUE(p.started);
        EXPECT_FALSE(overlaid);
    }
}

TEST_F(SDLVideoTest, VideoWithoutFrameCountOrAudioTimesItselfByTheClock) {
    Played p = play("silent.mkv", 0, "Video");
    ASSERT_TRUE(p.started);
    EXPECT_TRUE(p.ended);
    EXPECT_NEAR(p.lastSeconds, 0.5, 0.2);
}

TEST(MediaDetailsTest, ReadsTagsAndLength) {
    MediaDir& m = MediaDir::get();
    ASSERT_TRUE(m.make("music", "tagged.mp3", "sine=duration=3",
                       "-metadata title=Carol -metadata artist=Choir"));
    MediaDetails d;
    ASSERT_TRUE(d.ParseMedia("tagged.mp3"));
    EXPECT_EQ(d.title, "Carol");
    EXPECT_EQ(d.artist, "Choir");
    EXPECT_NEAR((double)d.lengthMS, 3000, 60);
    EXPECT_EQ(d.length, 3);
    EXPECT_FALSE(d.ParseMedia("/etc/passwd"));
    EXPECT_TRUE(d.title.empty());
}

TEST(ResolveMediaPathTest, OnlyInsideMusicOrVideos) {
    MediaDir& m = MediaDir::get();
    ASSERT_TRUE(RunQuiet("touch '" + m.music() + "/a.mp3' '" + m.videos() + "/v.mp4' '" + m.root +
                         "/settings.mp3'"));
    mkdir((m.music() + "/sub").c_str(), 0775);
    ASSERT_TRUE(RunQuiet("touch '" + m.music() + "/sub/b.mp3'"));
    symlink("/etc/passwd", (m.music() + "/link.mp3").c_str());
    const std::pair<std::string, std::string> cases[] = {
        {"a.mp3", m.music() + "/a.mp3"},
        {"v.mp4", m.videos() + "/v.mp4"},
        {"sub/b.mp3", m.music() + "/sub/b.mp3"},
        {m.music() + "/sub/b.mp3", m.music() + "/sub/b.mp3"},
        {"../settings.mp3", ""},
        {m.root + "/settings.mp3", ""},
        {m.music() + "/../settings.mp3", ""},
        {m.music() + "/link.mp3", ""},
        {"/etc/passwd", ""},
        {"sub", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ResolveMediaPath(c.first), c.second) << c.first;
    }
}

TEST(CreateMediaOutputTest, NoOutputWithoutAMediaExtension) {
    for (const char* name : {"show", "notes.txt", "dir.mp3/file"}) {
        EXPECT_EQ(CreateMediaOutput(name, "--Disabled--"), nullptr) << name;
    }
}

} // namespace
