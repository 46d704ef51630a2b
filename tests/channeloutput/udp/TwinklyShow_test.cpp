// A show to a Twinkly light set and a generic UDP controller, set up the way
// the daemon does it: a Twinkly entry in "co-universes.json", a "GenericUDP"
// entry in "co-other.json", both loaded by name through the output set-up, a
// playlist started through the player and driven by the daemon's main-loop
// pass. The device (HTTP on port 80, UDP 7777, and the generic controller's
// port) is in namespace B; what it receives is decoded here from the
// protocols' byte layouts.

#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>

#include "NetOutputTest.h"
#include "Player.h"
#include "Plugins.h"
#include "Sequence.h"
#include "TestShow.h"
#include "TwinklyDevice.h"
#include "channeloutput/channeloutputthread.h"
#include "mainloop.h"
#include "mseq/MSEQFile.h"
#include "settings.h"

namespace {

const char* kB = NetNamespacePair::kAddressB;

// 30 frames of 25 ms make a show of 750 ms.
constexpr int kFrames = 30;
constexpr int kStepMS = 25;
constexpr size_t kTwinklyCount = 1000; // channels 1-1000: fragments of 900 and 100
constexpr size_t kGenericFirst = 1000; // channels 1001-1300
constexpr size_t kGenericCount = 300;
// More than the highest channel in use, 1300, so both outputs take their data from the sequence.
constexpr size_t kSequenceChannels = 1400;
constexpr uint16_t kGenericPort = 7000;
constexpr uint16_t kTwinklyUdpPort = 7777;
constexpr size_t kTwinklyHeader = 12;
// The frame header has room for eight token bytes, so these are the first eight of the twelve that
// the log-in token decodes to.
const std::vector<uint8_t> kTokenBytes = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// Frame f's value of 0-based channel c: every frame differs from every
// other in every channel, and none is blank.
uint8_t level(int f, size_t c) {
    // The sum wraps at 256: frame 2, channel 1000 is 14 + 3000 + 3 + 1 = 3018, sent as 202. Frames
    // are 7 apart and 29 * 7 = 203 stays below 256, so no two agree in a channel. The c >> 8 term
    // keeps one block of 256 channels from looking like the next, which would hide a wrong offset.
    return (uint8_t)(f * 7 + c * 3 + (c >> 8) + 1);
}

std::vector<uint8_t> expectedFrame(int f, size_t first, size_t count) {
    std::vector<uint8_t> out(count);
    for (size_t i = 0; i < count; ++i) {
        out[i] = level(f, first + i);
    }
    return out;
}

// An empty vector counts as blank too.
bool blank(const std::vector<uint8_t>& d) {
    return std::all_of(d.begin(), d.end(), [](uint8_t v) { return v == 0; });
}

// The received frames must be the show's, in order, each once (a frame kept
// alive while the next is not due yet is folded), then at most the blank
// frame of the end.
void expectShow(const std::vector<std::vector<uint8_t>>& received, size_t first, size_t count,
                const std::string& what) {
    std::vector<std::vector<uint8_t>> folded;
    for (const auto& f : received) {
        // Blank frames are dropped only until the first lit one; after that only a repeat of the
        // frame before is. Blank, A, A, B, blank, blank becomes A, B, blank.
        if (folded.empty() ? blank(f) : f == folded.back()) {
            continue;
        }
        folded.push_back(f);
    }
    // Must come before the loop, which indexes the first 30 entries. A failed ASSERT leaves only
    // this helper, so the caller goes on with its other checks.
    ASSERT_GE(folded.size(), (size_t)kFrames) << what;
    for (int f = 0; f < kFrames; ++f) {
        ASSERT_EQ(folded[(size_t)f], expectedFrame(f, first, count)) << what << ": frame " << f;
    }
    EXPECT_LE(folded.size(), (size_t)kFrames + 1) << what << ": frames after the show";
    if (folded.size() > (size_t)kFrames) {
        EXPECT_TRUE(blank(folded[(size_t)kFrames])) << what << ": not blanked at the end";
    }
}

// The main loop calls these for scheduling, pings and statistics. Empty bodies leave the playlist
// as the only thing that drives the outputs.
class ShowLoopServices : public DaemonLoopServices {
public:
    void checkSchedule(int, int) override {}
    void scheduleProc() override {}
    void periodicPing() override {}
    void publishStats(const std::string&) override {}
};

class TwinklyShowTest : public NetOutputTest {
protected:
    void SetUp() override {
        NetOutputTest::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be asked for here
        // before more is set up.
        if (IsSkipped()) {
            return;
        }
        dir = MakeMediaDir(::testing::TempDir() + "/rixtwshowXXXXXX",
                           {"/config", "/sequences", "/playlists"});
        ASSERT_FALSE(dir.empty());
        // MEDIADIR has to name the new directory before the settings are loaded.
        setenv("MEDIADIR", dir.c_str(), 1);
        LoadSettings(nullptr);
        settings.mode = PLAYER_MODE;
        // Logging goes to a file at debug level because the test searches it at the end for the
        // log-in line and for the token.
        logFile = dir + "/rixd.log";
        SetLogFile(logFile, false);
        RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_DEBUG);
    }
    void TearDown() override {
        // TearDown also runs for a skipped test, where none of this was started. The player is
        // stopped before the output thread, and the thread before the sequence is deleted and the
        // outputs are closed. All of it comes before the base TearDown, which leaves namespace A.
        if (pair && pair->ok()) {
            Player::INSTANCE.StopNow(0);
            Player::INSTANCE.Process();
            StopChannelOutputThread();
            delete sequence;
            sequence = nullptr;
            CloseChannelOutputs();
            channelOutputs.clear();
            PluginManager::INSTANCE.Cleanup();
        }
        // Logging is moved off the file before the directory that holds it is removed.
        SetLogFile("", true);
        NetOutputTest::TearDown();
        if (!dir.empty()) {
            ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
        }
        unsetenv("MEDIADIR");
    }
    // Writes the frames that expectShow() later compares with. The ASSERTs return only from here,
    // so callers need ASSERT_NO_FATAL_FAILURE to stop as well.
    void writeSequence(const std::string& name) {
        MSEQFile* f = MSEQFile::createMSEQFile(dir + "/sequences/" + name, 2,
                                               MSEQFile::CompressionType::zstd, 1);
        ASSERT_NE(f, nullptr);
        // Takes ownership at once, so that a failing ASSERT further down still frees the file.
        std::unique_ptr<MSEQFile> file(f);
        // The counts and the step time have to be set before writeHeader(), and finalize() comes
        // after the last frame.
        file->seqNumPeriods = kFrames;
        file->seqChannelCount = kSequenceChannels;
        file->seqStepTime = kStepMS;
        ASSERT_TRUE(file->writeHeader());
        for (int fr = 0; fr < kFrames; ++fr) {
            std::vector<uint8_t> data = expectedFrame(fr, 0, kSequenceChannels);
            file->addFrame((uint32_t)fr, data.data());
        }
        ASSERT_TRUE(file->finalize());
    }
    // Every datagram waiting on `fd`, until none came for `quietMs`.
    static std::vector<std::vector<uint8_t>> drain(int fd, int quietMs) {
        std::vector<std::vector<uint8_t>> out;
        // Large enough for the biggest UDP datagram, so none is cut short.
        std::vector<uint8_t> buffer(65536);
        // Limits the whole drain to about 5 s, in case a sender never falls silent.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            struct pollfd pfd = {fd, POLLIN, 0};
            if (poll(&pfd, 1, quietMs) <= 0) {
                break;
            }
            // Linux can report a socket readable and then have no datagram to give; MSG_DONTWAIT
            // keeps recv from blocking then. A length of 0 is an empty datagram and is kept.
            ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n >= 0) {
                out.emplace_back(buffer.begin(), buffer.begin() + n);
            }
        }
        return out;
    }

    std::string dir;
    std::string logFile;
};

TEST_F(TwinklyShowTest, APlaylistReachesTheTwinklyAndTheGenericController) {
    // The device and both receivers must be listening before playback starts, or the log-in and
    // the first frames would be lost.
    TwinklyDevice device(pair->b, kB);
    ASSERT_TRUE(device.ok());
    int twinkly = receiver(kTwinklyUdpPort);
    int generic = receiver(kGenericPort);

    ASSERT_TRUE(PutFileContents(dir + "/config/co-universes.json",
                                std::string(R"({"channelOutputs": [{"type": "universes",
        "enabled": 1, "startChannel": 1, "channelCount": -1, "interface": "rixa0",
        "universes": [{"type": 8, "description": "window", "startChannel": 1,
                       "channelCount": )") + std::to_string(kTwinklyCount) +
                                    R"(, "address": ")" + kB + R"("}]}]})"));
    ASSERT_TRUE(PutFileContents(dir + "/config/co-other.json",
                                std::string(R"({"channelOutputs": [{"type": "GenericUDP",
        "enabled": 1, "startChannel": 1001, "channelCount": 300, "address": ")") + kB +
                                    R"(", "port": 7000, "tokens": "0x52 {S2} {data} #EE"}]})"));
    ASSERT_NO_FATAL_FAILURE(writeSequence("show.mseq"));
    ASSERT_TRUE(PutFileContents(dir + "/playlists/show.json",
                                R"({"name": "show", "mainPlaylist": [
                                    {"type": "sequence", "sequenceName": "show.mseq"}]})"));

    ASSERT_EQ(InitializeChannelOutputs(), 1);
    ASSERT_EQ(channelOutputs.size(), 2u);
    ASSERT_NE(UDPOutput::INSTANCE, nullptr);
    // Both entries end up in the one UDPOutput, although they come from two files and the second
    // is no "universes" output.
    EXPECT_EQ(UDPOutput::INSTANCE->outputs.size(), 2u);
    // Loading the configuration must not contact the device; the log-in belongs to the start of
    // the output.
    EXPECT_TRUE(device.requests().empty());
    // The player works with this global; TearDown deletes it.
    sequence = new Sequence();
    Player::INSTANCE.Init();
    ASSERT_TRUE(Player::INSTANCE.StartPlaylist("show"));

    ShowLoopServices services;
    std::atomic<int> run{1};
    MainLoopRunner loop(services, run);
    ASSERT_TRUE(loop.Register({}));
    // Idle is also the status before playback begins, so it counts as the end only once playing
    // has been seen. The 20 s deadline stops a show that never starts or never ends.
    bool played = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (run && std::chrono::steady_clock::now() < deadline) {
        loop.RunPass();
        int status = Player::INSTANCE.GetStatus();
        played = played || status == RIX_STATUS_PLAYING;
        if (played && status == RIX_STATUS_IDLE) {
            break;
        }
    }
    EXPECT_TRUE(played);
    EXPECT_FALSE(sequence->IsSequenceRunning());

    // The log-in came first, once.
    auto requests = device.requests();
    // Guards the three indexed accesses below.
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, "/xled/v1/login");
    EXPECT_FALSE(requests[0].has("x-auth-token"));
    EXPECT_EQ(requests[1].path, "/xled/v1/verify");
    EXPECT_EQ(requests[1].header("x-auth-token"), TwinklyDevice::kToken);
    EXPECT_EQ(requests[2].path, "/xled/v1/led/mode");
    EXPECT_EQ(requests[2].body, "{\"mode\": \"rt\"}");

    // Twinkly: two fragments a frame, 900 and 100 channels, each with the
    // token in its header and its number.
    std::vector<std::vector<uint8_t>> twinklyFrames;
    // Collects the fragments of one frame. The datagrams waited in the socket's buffer during the
    // show and are read here in one go.
    std::vector<uint8_t> current;
    for (const auto& d : drain(twinkly, 300)) {
        ASSERT_GE(d.size(), kTwinklyHeader);
        EXPECT_EQ(d[0], 3);
        EXPECT_EQ(std::vector<uint8_t>(d.begin() + 1, d.begin() + 9), kTokenBytes);
        EXPECT_EQ(d[9], 0);
        EXPECT_EQ(d[10], 0);
        const size_t fragment = d[11];
        // With nothing collected yet the next fragment must be 0, otherwise 1. A lost or swapped
        // datagram fails here instead of giving a mixed frame.
        ASSERT_EQ(fragment, current.empty() ? 0u : 1u) << "fragments out of order";
        ASSERT_EQ(d.size(), kTwinklyHeader + (fragment == 0 ? 900u : 100u));
        current.insert(current.end(), d.begin() + kTwinklyHeader, d.end());
        // 900 + 100 channels complete a frame, and clearing makes fragment 0 the next one
        // expected.
        if (current.size() == kTwinklyCount) {
            twinklyFrames.push_back(current);
            current.clear();
        }
    }
    EXPECT_TRUE(current.empty()) << "a frame's last fragment is missing";
    expectShow(twinklyFrames, 0, kTwinklyCount, "Twinkly");

    // Generic: 0x52, the count low byte first, the channels, 0xEE.
    std::vector<std::vector<uint8_t>> genericFrames;
    for (const auto& d : drain(generic, 100)) {
        // Three bytes in front, 300 channels and one behind make 304. The count 300 is 0x012C, so
        // 2C comes before 01.
        ASSERT_EQ(d.size(), 3 + kGenericCount + 1);
        EXPECT_EQ(d[0], 0x52);
        EXPECT_EQ(d[1], 0x2C);
        EXPECT_EQ(d[2], 0x01);
        EXPECT_EQ(d.back(), 0xEE);
        genericFrames.emplace_back(d.begin() + 3, d.end() - 1);
    }
    expectShow(genericFrames, kGenericFirst, kGenericCount, "GenericUDP");

    // Stopping the output switches the device off.
    EXPECT_EQ(StopChannelOutputThread(), 0);
    // The earlier list was a copy, so it is fetched again. Exactly four means one request for the
    // stop and no second log-in during the show.
    requests = device.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[3].path, "/xled/v1/led/mode");
    EXPECT_EQ(requests[3].body, "{\"mode\": \"off\"}");
    EXPECT_EQ(requests[3].header("x-auth-token"), TwinklyDevice::kToken);

    std::string log = GetFileContents(logFile);
    // Shows that the log-in answer was logged at all; without it, the missing token in the next
    // check would prove nothing.
    EXPECT_NE(log.find("xled/v1/login resp: "), std::string::npos);
    EXPECT_EQ(log.find(TwinklyDevice::kToken), std::string::npos) << "the token is in the log";
}

} // namespace
