// The libvlc output: the rate servo against a recording player behind the
// adapter, and "Play Media" through real libvlc writing its audio to a file.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "MediaTestUtil.h"
#include "command.h"
#include "commands/MediaCommands.h"
#include "mediaoutput/VLCOut.h"
#include "mediaoutput/mediaoutput.h"
#include "settings.h"

using namespace rixtest;

namespace {

struct PlayerLog {
    std::vector<float> rates;
    std::vector<int64_t> seeks;
    float preamp = 0;
    std::vector<float> preamps;
};

class RecordingPlayer : public VLCPlayer {
public:
    explicit RecordingPlayer(PlayerLog& l) : log(l) {}
    void play(int) override {}
    void restart() override {}
    void stop() override { alive = false; }
    bool hasPlayer() const override { return alive; }
    int64_t getTime() override { return 0; }
    int64_t getLength() override { return 0; }
    float getPosition() override { return 0; }
    bool isPlaying() override { return alive; }
    void setTime(int64_t ms) override { log.seeks.push_back(ms); }
    void setRate(float r) override { log.rates.push_back(r); }
    float getPreamp() override { return log.preamp; }
    void setPreamp(float dB) override {
        log.preamp = dB;
        log.preamps.push_back(dB);
    }
    void setVolume(int) override {}
    PlayerLog& log;
    bool alive = true;
};

float times(float r, double f, int n) {
    for (int i = 0; i < n; i++) {
        r = (float)((double)r * f);
    }
    return r;
}

class VLCServoTest : public ::testing::Test {
protected:
    void SetUp() override {
        MediaDir& m = MediaDir::get();
        ASSERT_TRUE(RunQuiet("touch '" + m.music() + "/fake.mp3'"));
        VLCOutput::playerFactory = [this](const std::string&, const VLCPlayerEvents&) {
            return std::unique_ptr<VLCPlayer>(new RecordingPlayer(log));
        };
    }
    void TearDown() override {
        VLCOutput::playerFactory = CreateVLC3Player;
        SetSetting("remoteIgnoreSync", 0);
    }
    PlayerLog log;
};

TEST_F(VLCServoTest, AdjustSpeedFollowsTheMaster) {
    struct Step {
        float master;
        float local;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<float> rates;
        std::vector<int64_t> seeks;
    };
    const Case cases[] = {
        {"20 ms ahead: nothing", {{5.0f, 5.02f}}, {}, {}},
        {"not playing yet", {{5.0f, 0.005f}}, {}, {}},
        {"first call 40 ms ahead is a flip at normal rate that goes on",
         {{5.0f, 5.04f}},
         {times(1.0f, 0.98, 1)},
         {}},
        {"400 ms ahead early on: step 8", {{5.0f, 5.4f}}, {times(1.0f, 0.98, 8)}, {}},
        {"stored step 3, now 4.5 rounds to 5: two more slow-downs",
         {{60.0f, 60.3f}, {60.0f, 60.45f}},
         {times(1.0f, 0.98, 3), times(times(1.0f, 0.98, 3), 0.98, 2)},
         {}},
        {"15 s behind: jump to the master at normal rate", {{30.0f, 15.0f}}, {1.0f}, {30000}},
        {"flip back to behind resets the rate",
         {{60.0f, 60.3f}, {60.0f, 59.9f}},
         {times(1.0f, 0.98, 3), 1.0f},
         {}},
        {"same step twice: no change", {{60.0f, 60.3f}, {60.0f, 60.31f}}, {times(1.0f, 0.98, 3)}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log = PlayerLog();
        MediaOutputStatus st;
        VLCOutput o("fake.mp3", &st, "");
        for (const Step& s : c.steps) {
            st.mediaSeconds = s.local;
            EXPECT_EQ(o.AdjustSpeed(s.master), 1);
        }
        ASSERT_EQ(log.rates.size(), c.rates.size());
        for (size_t i = 0; i < c.rates.size(); i++) {
            EXPECT_FLOAT_EQ(log.rates[i], c.rates[i]) << i;
        }
        EXPECT_EQ(log.seeks, c.seeks);
    }
}

TEST_F(VLCServoTest, RemoteIgnoringSyncNeverAdjusts) {
    SetSetting("remoteIgnoreSync", 1);
    MediaOutputStatus st;
    VLCOutput o("fake.mp3", &st, "");
    st.mediaSeconds = 15.0f;
    o.AdjustSpeed(30.0f);
    EXPECT_TRUE(log.rates.empty());
    EXPECT_TRUE(log.seeks.empty());
}

TEST_F(VLCServoTest, VolumeAdjustmentMovesThePreAmpTowardItsLimits) {
    struct Case {
        float preamp;
        int adjust;
        std::vector<float> set;
    };
    const Case cases[] = {
        {12.0f, 50, {16.0f}}, {12.0f, -50, {-4.0f}}, {0.0f, 100, {20.0f}},
        {0.0f, -100, {-20.0f}}, {5.0f, 0, {}},
    };
    for (const Case& c : cases) {
        log = PlayerLog();
        log.preamp = c.preamp;
        MediaOutputStatus st;
        VLCOutput o("fake.mp3", &st, "");
        o.SetVolumeAdjustment(c.adjust);
        EXPECT_EQ(log.preamps, c.set) << c.preamp << " " << c.adjust;
    }
}

TEST_F(VLCServoTest, RemoteFollowsTheMastersMediaThroughTheModule) {
    const rixMode was = settings.mode;
    settings.mode = REMOTE_MODE;
    ASSERT_TRUE(OpenMediaOutput("fake.mp3"));
    ASSERT_NE(dynamic_cast<VLCOutput*>(mediaOutput), nullptr) << "only libvlc follows a master";
    ASSERT_TRUE(StartMediaOutput("fake.mp3"));
    EXPECT_TRUE(MatchesRunningMediaFilename("fake.mp3"));
    EXPECT_FALSE(MatchesRunningMediaFilename("fake.mp4"));
    EXPECT_FALSE(MatchesRunningMediaFilename("other.mp3"));
    mediaOutputStatus.mediaSeconds = 15.0f;
    UpdateMasterMediaPosition("other.mp3", 30.0f);
    EXPECT_TRUE(log.seeks.empty()) << "another file's position is not ours";
    UpdateMasterMediaPosition("fake.mp3", 30.0f);
    EXPECT_EQ(log.seeks, std::vector<int64_t>{30000});
    CloseMediaOutput();
    EXPECT_EQ(mediaOutput, nullptr);
    EXPECT_FALSE(OpenMediaOutput("../fake.mp3"));
    settings.mode = was;
}

// Real libvlc: its audio goes to a WAV file.
class PlayMediaTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        MediaDir& m = MediaDir::get();
        ASSERT_TRUE(m.make("music", "beep.wav", "sine=frequency=440:sample_rate=44100:duration=0.3"));
        ASSERT_TRUE(m.make("music", "long.wav", "sine=frequency=440:sample_rate=44100:duration=5"));
        afile = m.root + "/tmp/vlc.wav";
        // Software decoding changes the instance's arguments; libvlc must
        // still take them.
        SetSetting("HardwareDecoding", 0);
        SetSetting("VLCOptions", "--aout=afile --audiofile-file=" + afile +
                                     " --audiofile-format=s16 --vout=vdummy --no-video");
    }
    void SetUp() override { VLCOutput::playerFactory = CreateVLC3Player; }

    static std::unique_ptr<Command::Result> play(const std::vector<std::string>& args) {
        PlayMediaCommand c;
        return c.run(args);
    }
    // Waits (bounded) until no command media plays.
    static bool waitIdle(int seconds = 8) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard<std::mutex> l(runningMediaLock);
                if (runningCommandMedia.empty()) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    static std::string afile;
};
std::string PlayMediaTest::afile;

// Counts the passes of one command-started media.
std::atomic<int> restarts{0};
class CountingPlayData : public VLCPlayData {
public:
    using VLCPlayData::VLCPlayData;
    int Restart() override {
        restarts++;
        return VLCPlayData::Restart();
    }
};

TEST_F(PlayMediaTest, LoopsPlayTheFileThatManyTimesThenFreeThePlayer) {
    restarts = 0;
    auto* p = new CountingPlayData("beep.wav", 2, 0);
    ASSERT_EQ(p->Start(0), 1);
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(restarts.load(), 2) << "three passes in all";

    struct Case {
        const char* loops;
        int remaining;
    };
    for (const Case& c : {Case{"1", 0}, Case{"0", 0}, Case{"-5", 0}, Case{"3", 2}}) {
        SCOPED_TRACE(c.loops);
        auto r = play({"beep.wav", c.loops});
        EXPECT_FALSE(r->isError());
        EXPECT_EQ(r->get(), "Playing");
        EXPECT_EQ(r->contentType(), "text/plain");
        {
            std::lock_guard<std::mutex> l(runningMediaLock);
            ASSERT_EQ(runningCommandMedia.count("beep.wav"), 1u);
            EXPECT_LE(runningCommandMedia["beep.wav"]->LoopsRemaining(), c.remaining);
        }
        ASSERT_TRUE(waitIdle()) << "the last pass frees the player and its entry";
    }
}

TEST_F(PlayMediaTest, MissingFileAnswersAnErrorAndLeavesNothingBehind) {
    for (const char* name : {"nosuch.wav", "../settings", "/etc/passwd"}) {
        auto r = play({name, "1"});
        EXPECT_TRUE(r->isError()) << name;
    }
    {
        std::lock_guard<std::mutex> l(runningMediaLock);
        EXPECT_TRUE(runningCommandMedia.empty());
    }
    // A file libvlc can't play ends through its error event.
    ASSERT_TRUE(RunQuiet("head -c 100 /dev/urandom > '" + MediaDir::get().music() + "/bad.wav'"));
    EXPECT_EQ(play({"bad.wav", "5"})->get(), "Playing");
    EXPECT_TRUE(waitIdle());
}

TEST_F(PlayMediaTest, TwoAtOnceBothPlayAndTheTableEmpties) {
    EXPECT_EQ(play({"long.wav", "1"})->get(), "Playing");
    EXPECT_EQ(play({"beep.wav", "1"})->get(), "Playing");
    EXPECT_EQ(play({"beep.wav", "2"})->get(), "Playing");
    {
        std::lock_guard<std::mutex> l(runningMediaLock);
        EXPECT_EQ(runningCommandMedia.size(), 2u);
    }
    // Shut-down stops what still plays and frees it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    CleanupMediaOutput();
    std::lock_guard<std::mutex> l(runningMediaLock);
    EXPECT_TRUE(runningCommandMedia.empty());
}

TEST_F(PlayMediaTest, NegativeAdjustmentIsPlainlyQuieter) {
    auto loudness = [](const std::string& adjust) {
        unlink(afile.c_str());
        EXPECT_EQ(play({"beep.wav", "1", adjust})->get(), "Playing");
        EXPECT_TRUE(waitIdle());
        // The file is complete once its player has gone.
        WrittenAudio w;
        EXPECT_TRUE(w.read(afile, "s16", 44100, 1));
        return w.peak(0, w.ch0.size());
    };
    const double full = loudness("0");
    const double quiet = loudness("-50");
    EXPECT_GT(full, 0.1);
    EXPECT_LT(quiet, full * 0.5);
}

} // namespace
