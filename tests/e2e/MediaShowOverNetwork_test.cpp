// A sequence with its song from end to end: the real rixd plays a "both"
// entry in namespace A, its audio through SDL's disk driver (a sound card
// that runs a few percent slow or fast) and its frames over E1.31 to a
// socket in namespace B. Each frame due at a whole second of the song must
// arrive within 0.2 s of the moment that second was played.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../mediaoutput/MediaTestUtil.h"
#include "NetNamespace.h"
#include "RixdInNamespace.h"
#include "TestShow.h"
#include "UdpTestNet.h"
#include "common.h"

namespace {

// Runs the daemon on a six-second song and a sequence whose frames carry their own number, and
// judges frame timing by the audio written so far rather than by the wall clock. The fixture
// builds the files, opens the receiving socket and then spawns the daemon, so early packets are
// not lost. The first test notes the size of the raw audio file as a frame number first arrives,
// and after the show turns those sizes into seconds of song. The second starts another sound
// beside the show and ends the daemon with SIGTERM. The speed of the sound device comes from the
// test parameter.
constexpr size_t kHeader = 126;
constexpr size_t kUniverse = 512;
constexpr int kStepMS = 25;
constexpr int kSongSeconds = 6;
// 6 * 1000 / 25 = 240 frames, numbered 0 to 239, so second s of the song belongs to frame s * 40.
constexpr uint32_t kFrames = kSongSeconds * 1000 / kStepMS;

struct DeviceCase {
    const char* name;
    const char* delayMS; // the disk driver's pause per 2048 samples; 46 is real time
};

class MediaShowTest : public ::testing::TestWithParam<DeviceCase> {
protected:
    void SetUp() override {
        pair = std::make_unique<NetNamespacePair>("md");
        // GTEST_SKIP leaves SetUp at once but TearDown still runs, which is why pid, fd and dir
        // are tested there before use.
        if (!pair->ok()) {
            GTEST_SKIP() << pair->error();
        }
        dir = MakeMediaDir(::testing::TempDir() + "/rixmdXXXXXX",
                           {"/config", "/sequences", "/playlists", "/music"});
        ASSERT_FALSE(dir.empty());
        ASSERT_TRUE(rixtest::RunQuiet("ffmpeg -nostdin -y -f lavfi -i " + rixtest::SongExpr() +
                                      ":s=44100:d=" + std::to_string(kSongSeconds) +
                                      " -ac 2 -c:a libvorbis '" + dir + "/music/song.ogg'"));
        // Channels 1 and 2 carry the frame number, 3 a constant, the rest 0.
        ASSERT_TRUE(WriteTestSequence(dir + "/sequences/show.mseq", kFrames, kUniverse, kStepMS,
                                      [](uint32_t fr, uint32_t c) -> uint8_t {
                                          return c == 0   ? (uint8_t)(fr & 0xFF)
                                                 : c == 1 ? (uint8_t)(fr >> 8)
                                                 : c == 2 ? 0x5A
                                                          : 0;
                                      }));
        ASSERT_TRUE(PutFileContents(dir + "/playlists/song.json",
                                    R"({"name": "song", "mainPlaylist": [{"type": "both",
                                        "sequenceName": "show.mseq", "mediaName": "song.ogg"}]})"));
        ASSERT_TRUE(rixtest::RunQuiet("ffmpeg -nostdin -y -f lavfi -i sine=duration=3 '" + dir +
                                      "/music/beep.wav'"));
        // VLC writes to a file and shows no video, so the test needs neither a sound card nor a
        // display. The port must stay equal to the one in WaitForHttp and in the curl URLs.
        ASSERT_TRUE(PutFileContents(dir + "/settings",
                                    "HTTPPort = \"32324\"\nVLCOptions = \"--aout=afile "
                                    "--audiofile-file=" + dir + "/vlc.wav --vout=vdummy --no-video\"\n"));
        ASSERT_TRUE(PutFileContents(dir + "/config/co-universes.json",
                                    E131UniverseOutputs(NetNamespacePair::kInterfaceA, 1,
                                                        NetNamespacePair::kAddressB)));
        fd = udpReceiver(pair->b, 5568, NetNamespacePair::kAddressB);
        ASSERT_GE(fd, 0);
        audio = dir + "/played.raw";
        pid = SpawnWithEnvironment(pair->a, {RIXD_BINARY, "-f"},
                                   {{"MEDIADIR", dir},
                                    {"SDL_AUDIODRIVER", "disk"},
                                    {"SDL_DISKAUDIOFILE", audio},
                                    {"SDL_DISKAUDIODELAY", GetParam().delayMS}},
                                   dir + "/rixd.log");
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(WaitForHttp(pair->a, 32324, "/commands")) << GetFileContents(dir + "/rixd.log");
    }
    void TearDown() override {
        // The daemon is stopped first because it still uses the namespace and the directory
        // removed below. A test that has already reaped it sets pid to -1, so a number the system
        // may have reused is not signalled.
        if (pid > 0) {
            NetNamespace::stop(pid);
        }
        if (fd >= 0) {
            close(fd);
        }
        pair.reset();
        if (!dir.empty()) {
            ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
        }
    }

    static long fileSize(const std::string& path) {
        // A file that does not exist yet counts as 0 bytes, so a frame that comes before any audio
        // is still recorded.
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? (long)st.st_size : 0;
    }

    std::unique_ptr<NetNamespacePair> pair;
    std::string dir, audio;
    int fd = -1;
    pid_t pid = -1;
};

TEST_P(MediaShowTest, FramesFollowTheSongsClock) {
    const std::string body = dir + "/body.json";
    ASSERT_TRUE(PutFileContents(body, R"(["song", "false"])"));
    pair->a.output("curl -s -X POST --data-binary @" + body +
                   " http://127.0.0.1:32324/command/Start%20Playlist");
    // Frame number -> bytes of audio played when it first arrived.
    std::map<int, long> arrivals;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSongSeconds * 2 + 5);
    int last = -1;
    // Frame 238 is enough to end the wait, so losing the very last frame, 239, does not cost the
    // full 17 s.
    while (std::chrono::steady_clock::now() < deadline && last < (int)kFrames - 2) {
        for (const auto& d : receiveDatagrams(fd, 1, 200, 0)) {
            // A show packet has 126 + 512 = 638 bytes and 0x5A in its third channel. A blank
            // packet has 0 there and would otherwise be taken for frame 0.
            if (d.bytes.size() != kHeader + kUniverse || d.bytes[kHeader + 2] != 0x5A) {
                continue;
            }
            const int frame = d.bytes[kHeader] | (d.bytes[kHeader + 1] << 8);
            // A later packet with the same number must not replace the first, or a repeated frame
            // would seem to arrive late.
            if (!arrivals.count(frame)) {
                arrivals[frame] = fileSize(audio);
            }
            last = std::max(last, frame);
        }
    }
    ASSERT_GT(last, (int)kFrames - 10) << GetFileContents(dir + "/rixd.log");

    rixtest::WrittenAudio w;
    ASSERT_TRUE(w.read(audio, "s16", 44100, 2));
    const long start = (long)w.firstSound() * 4; // bytes of silence before the song
    for (int second = 1; second < kSongSeconds; second++) {
        SCOPED_TRACE(second);
        const int frame = second * 1000 / kStepMS;
        // Without this check the map's operator[] would insert 0 for a lost frame and report it as
        // a timing error.
        ASSERT_TRUE(arrivals.count(frame));
        // One second is 44100 * 4 = 176400 bytes. Frame 80 belongs to second 2, so the file should
        // have held start + 352800 bytes when it came, give or take 35280.
        const double played = (arrivals[frame] - start) / (44100.0 * 4);
        EXPECT_NEAR(played, (double)second, 0.2) << "frame " << frame;
    }
}

// "Play Media" beside the show, looped; rixd stopping while it plays exits 0.
class MediaShowPlayMediaTest : public MediaShowTest {};

TEST_P(MediaShowPlayMediaTest, PlayMediaBesideTheShowAndAStopWhileItPlays) {
    const std::string body = dir + "/body.json";
    ASSERT_TRUE(PutFileContents(body, R"(["song", "false"])"));
    pair->a.output("curl -s -X POST --data-binary @" + body +
                   " http://127.0.0.1:32324/command/Start%20Playlist");
    ASSERT_TRUE(PutFileContents(body, R"(["beep.wav", "3", "-50"])"));
    EXPECT_EQ(pair->a.output("curl -s -X POST --data-binary @" + body +
                             " http://127.0.0.1:32324/command/Play%20Media"),
              "Playing");
    // The show goes on beside it.
    std::vector<Datagram> got = receiveDatagrams(fd, 5, 2000, 0);
    EXPECT_EQ(got.size(), 5u);
    // One pass of the beep lasts 3 s, so the signal arrives while it is still playing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = -1;
    ASSERT_TRUE(ReapWithin(pid, 10000, status)) << "rixd did not stop within 10 s";
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status)) << GetFileContents(dir + "/rixd.log");
    EXPECT_EQ(WEXITSTATUS(status), 0) << GetFileContents(dir + "/rixd.log");
}

// 2048 samples at 44100 Hz last 46.4 ms, so 49 plays about 5.5 % slow and 44 about 5.5 % fast.
// Frames paced by the wall clock would be over 0.25 s off at second 5, beyond the 0.2 s allowed.
INSTANTIATE_TEST_SUITE_P(Device, MediaShowTest,
                         ::testing::Values(DeviceCase{"Slow", "49"}, DeviceCase{"Fast", "44"}),
                         [](const auto& info) { return std::string(info.param.name); });
// One device is enough beside the show.
INSTANTIATE_TEST_SUITE_P(Device, MediaShowPlayMediaTest,
                         ::testing::Values(DeviceCase{"Slow", "49"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
