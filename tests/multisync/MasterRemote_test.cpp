// Two real daemons on a bridge: a master in namespace A plays a playlist
// ("Start Playlist", "Pause Playlist", "Resume Playlist", then to its end), a
// remote in B follows its sync packets, and both send the same sequence by
// E1.31 (the master as universe 1, the remote as universe 2) to plain
// sockets in C. C also joins the sync multicast group and checks every sync
// packet the master sends against the wire layout.
//
// A frame's channels 0 and 1 hold its number, so each E1.31 datagram tells
// which frame a daemon sent and the kernel's receive time tells when.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "NetNamespace.h"
#include "PipelineFixture.h"
#include "RixdInNamespace.h"
#include "UdpTestNet.h"

namespace {

constexpr int kFrames = 200; // 5 s at 25 ms
constexpr int kStepMS = 25;
constexpr int kChannels = 16;
constexpr uint16_t kE131Port = 5568;
constexpr uint16_t kSyncPort = 32320;
constexpr size_t kE131Header = 126;
// The servo's window: 4 frames behind to 2 ahead.
constexpr int kBehind = -4;
constexpr int kAhead = 2;

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Sent {
    int universe;
    int frame;   // -1: a blank frame
    int64_t ns;  // receive time
};

// Reads every datagram `fd` holds, with its kernel receive time.
std::vector<std::pair<std::vector<uint8_t>, int64_t>> drainTimed(int fd) {
    std::vector<std::pair<std::vector<uint8_t>, int64_t>> out;
    std::vector<uint8_t> buffer(2048);
    int64_t ns = 0;
    ssize_t n;
    while ((n = ReceiveWithTime(fd, buffer.data(), buffer.size(), ns, 0)) >= 0) {
        out.emplace_back(std::vector<uint8_t>(buffer.begin(), buffer.begin() + n), ns);
    }
    return out;
}

// E1.31 data packets: the universe at 113, the channels from 126.
std::vector<Sent> decodeE131(const std::vector<std::pair<std::vector<uint8_t>, int64_t>>& all) {
    std::vector<Sent> out;
    for (const auto& d : all) {
        const auto& b = d.first;
        if (b.size() < kE131Header + 2 || memcmp(&b[4], "ASC-E1.17", 9) != 0) {
            ADD_FAILURE() << "not an E1.31 packet: " << b.size() << " bytes";
            continue;
        }
        const int universe = b[113] << 8 | b[114];
        const uint8_t* ch = &b[kE131Header];
        const bool blank = std::all_of(ch, b.data() + b.size(), [](uint8_t v) { return v == 0; });
        const int frame = ch[0] | ch[1] << 8;
        // channelValue() of the pipeline helpers: channel 2 of frame f is f + 2.
        if (!blank && ch[2] != (uint8_t)(frame + 2)) {
            ADD_FAILURE() << "universe " << universe << " sent a frame that is no frame";
        }
        out.push_back({universe, blank ? -1 : frame, d.second});
    }
    return out;
}

// Where each of the master's frames was sent: the last master datagram at
// or before `ns`.
int masterFrameAt(const std::vector<Sent>& master, int64_t ns) {
    int frame = -2;
    for (const auto& m : master) {
        if (m.ns > ns) {
            break;
        }
        frame = m.frame;
    }
    return frame;
}

} // namespace

TEST(MultiSyncMasterRemote, RemoteFollowsStartPauseResumeAndEnd) {
    NetNamespaceBridge net("mse");
    if (!net.ok()) {
        GTEST_SKIP() << net.error();
    }
    RixdInNamespace master(net.a, RIXD_BINARY);
    RixdInNamespace remote(net.b, RIXD_BINARY);
    for (RixdInNamespace* d : {&master, &remote}) {
        pipeline_test::writeSequence(d->dir(), "show.mseq", kFrames, kChannels, kStepMS);
    }
    const std::string C = NetNamespaceBridge::kAddressC;
    WriteTextFile(master.dir() + "/config/co-universes.json", E131UniverseOutputs("rixa0", 1, C));
    WriteTextFile(remote.dir() + "/config/co-universes.json", E131UniverseOutputs("rixb0", 2, C));
    WriteTextFile(master.dir() + "/playlists/show.json",
              R"({"name": "show", "mainPlaylist": [
                  {"type": "sequence", "sequenceName": "show.mseq"}]})");
    WriteTextFile(master.dir() + "/settings",
              "MultiSyncRemotes = \"192.0.2.2\"\nMultiSyncMulticast = \"1\"\n");

    int e131 = udpReceiver(net.c, kE131Port, NetNamespaceBridge::kAddressC);
    int sync = udpReceiver(net.c, kSyncPort, NetNamespaceBridge::kAddressC, {"239.82.73.88"});
    ASSERT_GE(e131, 0);
    ASSERT_GE(sync, 0);
    int on = 1;
    ASSERT_EQ(setsockopt(e131, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)), 0);

    ASSERT_TRUE(remote.start("remote")) << remote.log();
    ASSERT_TRUE(master.start("master")) << master.log();

    EXPECT_NE(master.get("command/Start%20Playlist/show").find("Playlist Started"), std::string::npos)
        << master.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const int64_t pausedAt = nowNs();
    master.get("command/Pause%20Playlist");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const int64_t resumedAt = nowNs();
    master.get("command/Resume%20Playlist");
    // The rest of the sequence and a little more.
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (master.get("player/status").find("\"status\" : 0") != std::string::npos) {
            break;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int64_t endedAt = nowNs();

    std::vector<Sent> all = decodeE131(drainTimed(e131));
    std::vector<Sent> m, r;
    for (const auto& s : all) {
        (s.universe == 1 ? m : r).push_back(s);
    }
    ASSERT_GT(m.size(), (size_t)kFrames / 2) << master.log();
    ASSERT_GT(r.size(), (size_t)kFrames / 2) << remote.log();

    // While both play, after half a second to lock on, the remote stays in
    // the servo's window of the master.
    auto window = [&](int64_t from, int64_t to, const char* what) {
        std::vector<int> diffs;
        for (const auto& s : r) {
            if (s.ns < from || s.ns > to || s.frame < 0) {
                continue;
            }
            const int mf = masterFrameAt(m, s.ns);
            if (mf >= 0) {
                diffs.push_back(s.frame - mf);
            }
        }
        SCOPED_TRACE(what);
        ASSERT_GT(diffs.size(), 10u);
        size_t inside = (size_t)std::count_if(diffs.begin(), diffs.end(),
                                              [](int d) { return d >= kBehind && d <= kAhead; });
        // Scheduling on a shared machine may push a frame out now and then.
        EXPECT_GE(inside * 10, diffs.size() * 9)
            << inside << " of " << diffs.size() << " frames in the window";
        std::sort(diffs.begin(), diffs.end());
        EXPECT_LE(std::abs(diffs[diffs.size() / 2]), 1) << "median difference";
    };
    const int64_t lock = 500LL * 1000000;
    window(m.front().ns + lock, pausedAt, "before the pause");
    window(resumedAt + lock, endedAt - lock, "after the resume");

    // The pause blanks the remote and nothing else plays there until the
    // resume, which goes straight to the master's frame: not one frame from
    // the start of the file goes out.
    int lastBeforeResume = -2;
    std::vector<int> afterResume;
    for (const auto& s : r) {
        if (s.ns > pausedAt + 200LL * 1000000 && s.ns < resumedAt) {
            EXPECT_EQ(s.frame, -1) << "the remote played on during the pause";
        }
        if (s.ns < resumedAt) {
            lastBeforeResume = s.frame;
        } else if (s.frame >= 0 && afterResume.size() < 4) {
            afterResume.push_back(s.frame);
        }
    }
    EXPECT_EQ(lastBeforeResume, -1);
    const int pausedFrame = masterFrameAt(m, pausedAt);
    ASSERT_EQ(afterResume.size(), 4u);
    EXPECT_EQ(std::count_if(afterResume.begin(), afterResume.end(),
                            [&](int f) { return f < pausedFrame - 10; }),
              0)
        << "the remote played from the top after the resume";

    // Both reach the last frame and end blank.
    EXPECT_EQ(m.back().frame, -1);
    EXPECT_EQ(r.back().frame, -1) << remote.log();
    int remoteLast = -1;
    for (const auto& s : r) {
        remoteLast = std::max(remoteLast, s.frame);
    }
    EXPECT_GE(remoteLast, kFrames - 1 - 4);

    // The group got the master's sync packets, each in the wire layout.
    std::vector<std::string> kinds;
    for (const auto& d : drainTimed(sync)) {
        const auto& b = d.first;
        ASSERT_GE(b.size(), 7u);
        ASSERT_EQ(memcmp(b.data(), "RIXD", 4), 0);
        ASSERT_EQ(b.size(), 7u + (b[5] | b[6] << 8));
        if (b[4] == 4) {
            continue; // every daemon announces itself with pings
        }
        if (b[4] == 3) {
            // The end of a sequence and the end of the playlist may each blank.
            if (kinds.empty() || kinds.back() != "blank") {
                kinds.push_back("blank");
            }
            continue;
        }
        ASSERT_EQ(b[4], 1) << "only sync, blank and ping packets";
        ASSERT_EQ(b.size(), 18u + 9);
        EXPECT_EQ(std::string((const char*)&b[17]), "show.mseq");
        EXPECT_EQ(b[8], 0) << "file type sequence";
        const char* names[] = {"start", "stop", "sync", "open"};
        ASSERT_LT(b[7], 4);
        if (kinds.empty() || kinds.back() != names[b[7]]) {
            kinds.push_back(names[b[7]]);
        }
    }
    // The master blanks its outputs when it starts up, then plays, pauses
    // (stop and blank), resumes and ends.
    std::vector<std::string> expected = {"blank", "open", "start", "sync", "stop", "blank",
                                         "open",  "start", "sync", "stop", "blank"};
    EXPECT_EQ(kinds, expected);
    close(e131);
    close(sync);
}
