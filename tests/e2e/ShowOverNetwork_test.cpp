// A show from end to end: a playlist of two sequence entries, started
// through the player and driven by the daemon's own main-loop pass, goes out
// through the outputs configured in "co-universes.json" (E1.31 unicast or
// multicast, and DDP), threaded and not, and is received in another network
// namespace, frame for frame and datagram for datagram.
//
// The output side runs in namespace A: the test's thread enters it before
// anything is set up, so the output plug-in, the channel-output thread, the
// read-ahead and every socket live there. The receivers are plain UDP
// sockets in namespace B; what they get is decoded here from the protocols'
// byte layouts, not by the senders' code.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "NetNamespace.h"
#include "Player.h"
#include "Plugins.h"
#include "RixdInNamespace.h"
#include "Sequence.h"
#include "TestShow.h"
#include "UdpTestNet.h"
#include "WarningHolder.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/channeloutputthread.h"
#include "common.h"
#include "log.h"
#include "mainloop.h"
#include "mseq/MSEQFile.h"
#include "settings.h"

namespace {

const char* kB = NetNamespacePair::kAddressB;

constexpr int kFrames = 20; // per sequence
constexpr int kSequences = 2;
constexpr int kStepMS = 25;
// E1.31: universes 1 and 2 on channels 1-1024. DDP: channels 1025-2524,
// two packets a frame (1,440 + 60). The sequence has a few channels more
// that no output sends.
constexpr size_t kUniverseSize = 512;
constexpr size_t kDdpFirst = 1024;
constexpr size_t kDdpCount = 1500;
constexpr size_t kSequenceChannels = 2600;

// Frame f's value of 0-based channel c, f counting through both sequences:
// for every channel, each of the 40 frames differs from every other (31 is
// odd), and no frame is blank.
uint8_t level(int f, size_t c) {
    return (uint8_t)(f * 31 + c * 7 + (c >> 8) + 1);
}

std::vector<uint8_t> expectedFrame(int f, size_t first, size_t count) {
    std::vector<uint8_t> out(count);
    for (size_t i = 0; i < count; ++i) {
        out[i] = level(f, first + i);
    }
    return out;
}

struct Arrival {
    std::vector<uint8_t> bytes;
    int64_t ns = 0; // the kernel's receive time
};

// Reads `fd` until nothing arrived for `quietMs` (at most `limitMs` in all).
std::vector<Arrival> drain(int fd, int quietMs, int limitMs) {
    std::vector<Arrival> out;
    std::vector<uint8_t> buffer(65536);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < end) {
        Arrival a;
        ssize_t n = ReceiveWithTime(fd, buffer.data(), buffer.size(), a.ns, quietMs);
        if (n < 0) {
            break;
        }
        a.bytes.assign(buffer.begin(), buffer.begin() + n);
        out.push_back(std::move(a));
    }
    return out;
}

uint32_t be16(const std::vector<uint8_t>& d, size_t at) {
    return (uint32_t)(d[at] << 8 | d[at + 1]);
}

uint32_t be32(const std::vector<uint8_t>& d, size_t at) {
    return be16(d, at) << 16 | be16(d, at + 2);
}

bool blank(const std::vector<uint8_t>& d, size_t from = 0) {
    return std::all_of(d.begin() + (std::ptrdiff_t)from, d.end(), [](uint8_t v) { return v == 0; });
}

// A frame as one receiver put it together.
struct Frame {
    std::vector<uint8_t> channels;
    int64_t ns = 0;
};

// DDP: 10-byte header (flags with version 1 and push, sequence 1-15 in the
// low nibble, data type, destination, 32-bit offset, 16-bit length, both
// high byte first), then the data. A frame is the packets up to the one
// with the push flag; they must tile the run from its first channel.
//
// The entry's packets form one stream numbered 1, 2, ... 15, 1, ...: a
// number that does not follow its predecessor is a packet lost (or sent out
// of order), wherever it happens, blank frames and sequence changes
// included. The same holds per universe for E1.31 below.
std::vector<Frame> ddpFrames(const std::vector<Arrival>& arrivals) {
    std::vector<Frame> frames;
    Frame current;
    current.channels.assign(kDdpCount, 0);
    size_t filled = 0;
    int lastSequence = 0;
    int gaps = 0;
    for (const auto& a : arrivals) {
        const auto& d = a.bytes;
        if (d.size() < 10) {
            ADD_FAILURE() << "DDP datagram of " << d.size() << " bytes";
            continue;
        }
        EXPECT_EQ(d[0] & 0xC0, 0x40) << "DDP version";
        int sequence = d[1] & 0x0F;
        int due = lastSequence == 15 ? 1 : lastSequence + 1;
        if (sequence != due && ++gaps <= 5) {
            ADD_FAILURE() << "DDP packet " << sequence << " where " << due << " was due, after "
                          << frames.size() << " frames";
        }
        lastSequence = sequence;
        EXPECT_EQ(d[3], 1) << "DDP destination";
        uint32_t offset = be32(d, 4);
        uint32_t length = be16(d, 8);
        if (d.size() != 10 + length || offset != kDdpFirst + filled ||
            filled + length > kDdpCount) {
            ADD_FAILURE() << "DDP packet at " << offset << " of " << length << " bytes ("
                          << d.size() << " in the datagram) where channel " << kDdpFirst + filled
                          << " was due";
            return frames;
        }
        memcpy(current.channels.data() + filled, d.data() + 10, length);
        filled += length;
        if (!current.ns) {
            current.ns = a.ns;
        }
        if (d[0] & 0x01) {
            EXPECT_EQ(filled, kDdpCount) << "DDP push before the end of the run";
            frames.push_back(current);
            current.ns = 0;
            filled = 0;
        }
    }
    EXPECT_EQ(filled, 0u) << "DDP packets without a push at the end";
    return frames;
}

// E1.31 data packets of 512 channels (638 bytes): root layer with the
// "ASC-E1.17" identifier and vector 4, framing layer with vector 2, the
// priority, the sequence number and the universe, DMP layer with vector 2,
// address and data type 0xA1, 513 property values with start code 0, then
// the channels. One stream of frames per universe.
std::map<int, std::vector<Frame>> e131Frames(const std::vector<Arrival>& arrivals) {
    static const uint8_t kIdentifier[12] = {'A', 'S', 'C', '-', 'E', '1', '.', '1', '7', 0, 0, 0};
    std::map<int, std::vector<Frame>> byUniverse;
    std::map<int, int> lastSequence;
    std::map<int, int> gaps;
    for (const auto& a : arrivals) {
        const auto& d = a.bytes;
        if (d.size() != 126 + kUniverseSize) {
            ADD_FAILURE() << "E1.31 datagram of " << d.size() << " bytes";
            continue;
        }
        EXPECT_EQ(be16(d, 0), 0x0010u) << "preamble size";
        EXPECT_EQ(memcmp(d.data() + 4, kIdentifier, sizeof(kIdentifier)), 0) << "packet identifier";
        EXPECT_EQ(be32(d, 18), 4u) << "root vector";
        EXPECT_EQ(be32(d, 40), 2u) << "framing vector";
        EXPECT_EQ(d[108], 100) << "priority";
        EXPECT_EQ(d[117], 0x02) << "DMP vector";
        EXPECT_EQ(d[118], 0xA1) << "address and data type";
        EXPECT_EQ(be16(d, 123), 513u) << "property value count";
        EXPECT_EQ(d[125], 0) << "start code";
        int universe = (int)be16(d, 113);
        int sequence = d[111];
        // A universe's first packet carries 1.
        auto last = lastSequence.emplace(universe, 0).first;
        int due = (last->second + 1) & 0xFF;
        if (sequence != due && ++gaps[universe] <= 5) {
            ADD_FAILURE() << "E1.31 universe " << universe << ": packet " << sequence << " where "
                          << due << " was due, after " << byUniverse[universe].size()
                          << " packets";
        }
        last->second = sequence;
        byUniverse[universe].push_back(
            {std::vector<uint8_t>(d.begin() + 126, d.end()), a.ns});
    }
    return byUniverse;
}

// What one stream must show: every frame of both sequences in order with
// its exact values, then the blank frame of the playlist's end and nothing
// else. A blank frame before the show is allowed, and so is a frame sent
// again while the next one is not due yet (between the sequences, the last
// frame is kept alive until the next sequence starts); but each sequence's
// first frame goes out when the sequence starts, not also at its open.
// Returns the receive time of each of the show's frames.
std::vector<int64_t> expectShow(const std::vector<Frame>& received, size_t first, size_t count,
                                const std::string& what) {
    const int total = kFrames * kSequences;
    std::vector<Frame> folded;
    for (const auto& f : received) {
        if (folded.empty() ? blank(f.channels) : f.channels == folded.back().channels) {
            continue;
        }
        folded.push_back(f);
    }
    for (int s = 0; s < kSequences; ++s) {
        // A read-ahead that is late under load repeats a frame one period
        // later; the first frame sent at the open and again at the start
        // came a few milliseconds apart.
        std::vector<uint8_t> start = expectedFrame(s * kFrames, first, count);
        int64_t previous = 0;
        for (const auto& f : received) {
            if (f.channels != start) {
                continue;
            }
            if (previous) {
                EXPECT_GE(f.ns - previous, kStepMS * 1000000LL / 2)
                    << what << ": first frame of sequence " << s + 1 << " sent twice";
            }
            previous = f.ns;
        }
    }
    std::vector<int64_t> times;
    for (int f = 0; f < total; ++f) {
        std::vector<uint8_t> expected = expectedFrame(f, first, count);
        if ((size_t)f >= folded.size()) {
            ADD_FAILURE() << what << ": " << folded.size() << " distinct frames arrived, " << total
                          << " were sent";
            return times;
        }
        if (folded[(size_t)f].channels != expected) {
            int matches = -1;
            for (int g = 0; g < total; ++g) {
                if (folded[(size_t)f].channels == expectedFrame(g, first, count)) {
                    matches = g;
                }
            }
            ADD_FAILURE() << what << ": frame " << f << " was due, "
                          << (matches >= 0 ? "frame " + std::to_string(matches)
                                           : std::string("other values"))
                          << " arrived";
            return times;
        }
        times.push_back(folded[(size_t)f].ns);
    }
    EXPECT_EQ(folded.size(), (size_t)total + 1) << what << ": frames after the show";
    if (folded.size() > (size_t)total) {
        EXPECT_TRUE(blank(folded[(size_t)total].channels)) << what << ": not blanked at the end";
    }
    return times;
}

// The daemon's own pass, less the schedule and the MultiSync steps: nothing
// is scheduled and no other player is about, so only the show goes out.
class ShowLoopServices : public DaemonLoopServices {
public:
    void checkSchedule(int, int) override {}
    void scheduleProc() override {}
    void periodicPing() override {}
    void publishStats(const std::string&) override {}
};

struct ShowCase {
    const char* name;
    bool multicast; // E1.31 universes by multicast, else unicast to the receiver
    bool threaded;  // the output's "threaded"
};

void PrintTo(const ShowCase& c, std::ostream* os) {
    *os << c.name;
}

class ShowOverNetworkTest : public ::testing::TestWithParam<ShowCase> {
protected:
    void SetUp() override {
        SetLogFile("", true);
        RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_WARN);
        pair = std::make_unique<NetNamespacePair>("e");
        if (!pair->ok()) {
            GTEST_SKIP() << pair->error();
        }
        dir = MakeMediaDir(::testing::TempDir() + "/rixshowXXXXXX",
                           {"/config", "/sequences", "/playlists"});
        ASSERT_FALSE(dir.empty());
        setenv("MEDIADIR", dir.c_str(), 1);
        LoadSettings(nullptr);
        settings.mode = PLAYER_MODE;
        ASSERT_TRUE(pair->a.enter());
    }
    void TearDown() override {
        if (pair && pair->ok()) {
            // Everything that has threads or sockets in namespace A ends
            // there, before the namespace goes.
            Player::INSTANCE.StopNow(0);
            Player::INSTANCE.Process();
            EXPECT_EQ(StopChannelOutputThread(), 0);
            delete sequence;
            sequence = nullptr;
            CloseChannelOutputs();
            channelOutputs.clear();
            PluginManager::INSTANCE.Cleanup();
            for (int fd : fds) {
                close(fd);
            }
            pair->a.leave();
        }
        pair.reset();
        if (!dir.empty()) {
            ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
        }
        unsetenv("MEDIADIR");
        for (const auto& w : WarningHolder::GetWarnings()) {
            WarningHolder::RemoveWarning(w);
        }
    }
    int receiver(uint16_t port, const std::vector<std::string>& groups = {}) {
        int fd = udpReceiver(pair->b, port, kB, groups);
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
            fds.push_back(fd);
            int on = 1;
            EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)), 0);
        }
        return fd;
    }
    // Sequence `s` holds the show's frames s * kFrames to s * kFrames + kFrames - 1.
    void writeSequence(const std::string& name, int s) {
        MSEQFile* f = MSEQFile::createMSEQFile(dir + "/sequences/" + name, 2,
                                               MSEQFile::CompressionType::zstd, 1);
        ASSERT_NE(f, nullptr);
        std::unique_ptr<MSEQFile> file(f);
        file->seqNumPeriods = kFrames;
        file->seqChannelCount = kSequenceChannels;
        file->seqStepTime = kStepMS;
        ASSERT_TRUE(file->writeHeader());
        for (int fr = 0; fr < kFrames; ++fr) {
            std::vector<uint8_t> data = expectedFrame(s * kFrames + fr, 0, kSequenceChannels);
            file->addFrame((uint32_t)fr, data.data());
        }
        ASSERT_TRUE(file->finalize());
    }

    std::unique_ptr<NetNamespacePair> pair;
    std::string dir;
    std::vector<int> fds;
};

TEST_P(ShowOverNetworkTest, EveryFrameAndEveryDatagramOfAPlaylistArrives) {
    const ShowCase& c = GetParam();
    int ddp = receiver(4048);
    int e131 = c.multicast ? receiver(5568, {"239.255.0.1", "239.255.0.2"}) : receiver(5568);
    ASSERT_GE(ddp, 0);
    ASSERT_GE(e131, 0);

    // Universes 1 and 2 by E1.31 and the rest of the run by DDP (type 4:
    // offsets are channel numbers) to the receiver's address. Unicast, both
    // go to one destination; multicast, to two, which the threaded output
    // sends on two workers at once.
    const std::string address = kB;
    ASSERT_TRUE(PutFileContents(
        dir + "/config/co-universes.json",
        std::string(R"({"channelOutputs": [{"type": "universes", "enabled": 1, "startChannel": 1,
            "channelCount": -1, "interface": "rixa0", "threaded": )") +
            (c.threaded ? "1" : "0") + R"(, "universes": [
              {"description": "porch", "id": 1, "universeCount": 2, "startChannel": 1,
               "channelCount": 512, "priority": 100, "type": )" +
            (c.multicast ? "0" : "1") + R"(, "address": ")" + address + R"("},
              {"description": "tree", "startChannel": 1025, "channelCount": 1500, "type": 4,
               "address": ")" + address + R"("}]}]})"));
    ASSERT_NO_FATAL_FAILURE(writeSequence("first.mseq", 0));
    ASSERT_NO_FATAL_FAILURE(writeSequence("second.mseq", 1));
    ASSERT_TRUE(PutFileContents(dir + "/playlists/show.json",
                                R"({"name": "show", "mainPlaylist": [
                                    {"type": "sequence", "sequenceName": "first.mseq"},
                                    {"type": "sequence", "sequenceName": "second.mseq"}]})"));

    ASSERT_EQ(InitializeChannelOutputs(), 1);
    ASSERT_EQ(channelOutputs.size(), 1u);
    sequence = new Sequence();
    Player::INSTANCE.Init();
    ASSERT_TRUE(Player::INSTANCE.StartPlaylist("show"));

    // Passes as the main loop runs them (10 ms each while a playlist plays)
    // until the playlist has ended; 40 frames take one second.
    ShowLoopServices services;
    std::atomic<int> run{1};
    MainLoopRunner loop(services, run);
    ASSERT_TRUE(loop.Register({}));
    std::vector<int> statuses{Player::INSTANCE.GetStatus()};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (run && std::chrono::steady_clock::now() < deadline &&
           !(statuses.back() == RIX_STATUS_IDLE && statuses.size() > 1)) {
        loop.RunPass();
        int status = Player::INSTANCE.GetStatus();
        if (status != statuses.back()) {
            statuses.push_back(status);
        }
    }
    EXPECT_EQ(statuses, (std::vector<int>{RIX_STATUS_PLAYING, RIX_STATUS_IDLE}));
    Json::Value state = Player::INSTANCE.GetStatusJSON()["playlists"][0];
    EXPECT_EQ(state["currentState"].asString(), "idle");
    EXPECT_FALSE(sequence->IsSequenceRunning());

    // Everything has been sent by now but the final blank frame; the kernel
    // kept the datagrams with their arrival times.
    std::vector<Frame> ddpReceived = ddpFrames(drain(ddp, 300, 5000));
    std::map<int, std::vector<Frame>> universes = e131Frames(drain(e131, 300, 5000));

    std::vector<int64_t> times = expectShow(ddpReceived, kDdpFirst, kDdpCount, "DDP");
    ASSERT_EQ(universes.size(), 2u);
    for (int u = 1; u <= 2; ++u) {
        expectShow(universes[u], (size_t)(u - 1) * kUniverseSize, kUniverseSize,
                   "E1.31 universe " + std::to_string(u));
    }

    // Frames go out at the sequence's step time, not the idle refresh rate.
    ASSERT_EQ(times.size(), (size_t)(kFrames * kSequences));
    std::vector<int64_t> gaps;
    for (size_t i = 1; i < times.size(); ++i) {
        gaps.push_back(times[i] - times[i - 1]);
    }
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    int64_t median = gaps[gaps.size() / 2];
    EXPECT_GT(median, 18 * 1000000LL) << "median frame gap " << median << " ns";
    EXPECT_LT(median, 32 * 1000000LL) << "median frame gap " << median << " ns";
}

INSTANTIATE_TEST_SUITE_P(Outputs, ShowOverNetworkTest,
                         ::testing::Values(ShowCase{"UnicastThreaded", false, true},
                                           ShowCase{"UnicastInline", false, false},
                                           ShowCase{"MulticastThreaded", true, true},
                                           ShowCase{"MulticastInline", true, false}),
                         [](const ::testing::TestParamInfo<ShowCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
