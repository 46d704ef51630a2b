// The daemon in bridge mode, end to end: the real rixd program runs in
// namespace A with network inputs and E1.31 outputs configured; a sender in
// namespace B sends frames by E1.31 unicast and multicast, Art-Net and DDP,
// mixed with malformed datagrams, each frame closed by an E1.31 sync; the
// daemon's E1.31 output comes back to a receiver in B. Every output
// universe must show every frame of its input, exact and in order. Then an
// effect and a channel test are started over the daemon's HTTP API and their
// values must arrive too.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../effects/EffectFiles.h"
#include "InputPackets.h"
#include "NetNamespace.h"
#include "RixdInNamespace.h"
#include "UdpTestNet.h"
#include "common.h"

using namespace inputpackets;

namespace {

const char* kA = NetNamespacePair::kAddressA;
const char* kB = NetNamespacePair::kAddressB;

constexpr int kFrames = 20;
constexpr size_t kUniverse = 512;
// Output universes 101-106 carry channels 1-3072; inputs fill 1-2560:
// E1.31 unicast 1 and 2, E1.31 multicast 3, Art-Net 4, DDP at 2049-2560.
constexpr int kOutputs = 6;

const char* kInputs = R"({"channelInputs": [{"type": "universes", "enabled": 1, "universes": [
  {"active": 1, "id": 1, "universeCount": 2, "startChannel": 1, "channelCount": 512, "type": 1,
   "address": "192.0.2.2"},
  {"active": 1, "id": 3, "startChannel": 1025, "channelCount": 512, "type": 0},
  {"active": 1, "id": 4, "startChannel": 1537, "channelCount": 512, "type": 2}]}]})";

std::string outputsConfig() {
    return std::string(R"({"channelOutputs": [{"type": "universes", "enabled": 1,
        "startChannel": 1, "channelCount": -1, "interface": ")") +
           NetNamespacePair::kInterfaceA + R"(", "universes": [
        {"description": "all", "id": 101, "universeCount": 6, "startChannel": 1,
         "channelCount": 512, "type": 1, "priority": 100, "address": ")" +
           kB + R"("}]}]})";
}

// The values of input slot `i` of frame f for input stream `s`.
std::vector<uint8_t> frameValues(int s, int f) {
    return pattern(kUniverse, s * 40 + f + 1);
}

bool blank(const std::vector<uint8_t>& v) {
    for (uint8_t b : v) {
        if (b) {
            return false;
        }
    }
    return true;
}

// Output universe -> its data fields in arrival order.
std::map<int, std::vector<std::vector<uint8_t>>> decode(const std::vector<Datagram>& got) {
    std::map<int, std::vector<std::vector<uint8_t>>> out;
    for (const auto& d : got) {
        const auto& b = d.bytes;
        if (b.size() != 126 + kUniverse || b[21] != 4 || b[43] != 2 || b[125] != 0 ||
            (b[123] << 8 | b[124]) != (int)kUniverse + 1) {
            ADD_FAILURE() << "not an E1.31 data packet of 512 slots: " << b.size() << " bytes";
            continue;
        }
        out[b[113] << 8 | b[114]].emplace_back(b.begin() + 126, b.end());
    }
    return out;
}

// Consecutive repeats and leading blanks folded away.
std::vector<std::vector<uint8_t>> folded(const std::vector<std::vector<uint8_t>>& stream) {
    std::vector<std::vector<uint8_t>> f;
    for (const auto& v : stream) {
        if (f.empty() ? blank(v) : v == f.back()) {
            continue;
        }
        f.push_back(v);
    }
    return f;
}

class BridgeModeTest : public ::testing::Test {
protected:
    void SetUp() override {
        pair = std::make_unique<NetNamespacePair>("bm");
        if (!pair->ok()) {
            GTEST_SKIP() << pair->error();
        }
        std::string tmpl = ::testing::TempDir() + "/rixbridgemodeXXXXXX";
        dir = mkdtemp(&tmpl[0]);
        for (const char* d : {"/config", "/effects", "/logs"}) {
            mkdir((dir + d).c_str(), 0775);
        }
        ASSERT_TRUE(PutFileContents(dir + "/settings", "rixMode = bridge\n"));
        ASSERT_TRUE(PutFileContents(dir + "/config/ci-universes.json", kInputs));
        ASSERT_TRUE(PutFileContents(dir + "/config/co-universes.json", outputsConfig()));
        sender = pair->b.openSocket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(sender, 0);
        struct in_addr local;
        inet_pton(AF_INET, kB, &local);
        ASSERT_EQ(setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof(local)), 0);
        receiver = udpReceiver(pair->b, 5568, kB);
        ASSERT_GE(receiver, 0);
    }
    void TearDown() override {
        stopDaemon();
        for (int fd : {sender, receiver, holder}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        pair.reset();
        if (!dir.empty()) {
            ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
        }
    }
    void startDaemon() {
        logPath = dir + "/rixd.out";
        rixd = pair->a.spawn({"env", "MEDIADIR=" + dir, RIXD_BINARY, "-f"}, logPath);
        ASSERT_GT(rixd, 0);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (GetFileContents(logPath).find("Starting main processing loop") == std::string::npos) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << GetFileContents(logPath);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    void stopDaemon() {
        if (HasFailure() && !logPath.empty()) {
            std::string log = GetFileContents(logPath);
            std::cout << "rixd's output, last part:\n"
                      << log.substr(log.size() > 4000 ? log.size() - 4000 : 0) << "\n";
        }
        if (rixd > 0) {
            NetNamespace::stop(rixd);
            rixd = -1;
        }
    }
    void send(uint16_t port, const std::vector<uint8_t>& d, const char* to = nullptr) {
        ASSERT_TRUE(sendDatagram(sender, to ? to : kA, port, d));
    }
    // One frame of every input, with junk in between, closed by a sync.
    void sendFrame(int f, bool artNet) {
        const uint8_t seq = (uint8_t)f;
        std::vector<uint8_t> shortData = e131Data(1, seq, frameValues(9, f));
        shortData.resize(100);
        send(4048, ddp(0, (uint8_t)(f % 15 + 1), 2048, frameValues(4, f)));
        send(4048, std::vector<uint8_t>(6, 0x41));
        if (artNet) {
            send(6454, artDmx(4, seq, frameValues(3, f)));
            send(6454, artDmx(4, seq, frameValues(9, f), -1, 13)); // wrong version
        }
        send(5568, e131Data(1, seq, frameValues(0, f)));
        send(5568, shortData);
        send(5568, e131Data(2, seq, frameValues(1, f)));
        send(5568, e131Data(1, seq, frameValues(9, f), 0xDD)); // start code not 0
        send(5568, e131Data(3, seq, frameValues(2, f)), "239.255.0.3");
        send(5568, e131Extended(seq, 0));
    }
    // A few frames that the daemon's start may run together, then a pause:
    // the frames that count come from a running bridge.
    void warmUp(bool artNet) {
        for (int f = kFrames; f < kFrames + 3; ++f) {
            sendFrame(f, artNet);
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // Every universe that has an input shows all frames of it, in order.
    void expectFrames(const std::map<int, std::vector<std::vector<uint8_t>>>& byUniverse,
                      bool artNet) {
        for (int s = 0; s < 5; ++s) {
            if (s == 3 && !artNet) {
                continue;
            }
            const int universe = 101 + s;
            SCOPED_TRACE("output universe " + std::to_string(universe));
            auto it = byUniverse.find(universe);
            ASSERT_NE(it, byUniverse.end());
            std::vector<std::vector<uint8_t>> got = folded(it->second);
            // The warm-up frames come first.
            auto first = std::find(got.begin(), got.end(), frameValues(s, 0));
            got.erase(got.begin(), first);
            std::string seen;
            for (const auto& v : it->second) {
                int which = -1;
                for (int f = 0; f < kFrames; ++f) {
                    which = v == frameValues(s, f) ? f : which;
                }
                seen += std::to_string(which) + " ";
            }
            ASSERT_GE(got.size(), (size_t)kFrames) << "frames lost; arrived: " << seen;
            for (int f = 0; f < kFrames; ++f) {
                ASSERT_EQ(got[(size_t)f], frameValues(s, f)) << "frame " << f << "; arrived: " << seen;
            }
            for (size_t i = kFrames; i < got.size(); ++i) {
                EXPECT_TRUE(blank(got[i])) << "only a blank frame may follow";
            }
        }
    }
    // The body goes by file: the command runs inside single quotes.
    std::string http(const std::string& path, const std::string& body) {
        const std::string file = dir + "/body.json";
        EXPECT_TRUE(PutFileContents(file, body));
        return CurlInNamespace(pair->a, 32322, "POST", path, file);
    }

    std::unique_ptr<NetNamespacePair> pair;
    std::string dir;
    std::string logPath;
    pid_t rixd = -1;
    int sender = -1;
    int receiver = -1;
    int holder = -1;
};

TEST_F(BridgeModeTest, EveryInputFrameIsForwardedExactly) {
    ASSERT_TRUE(writeESEQ(dir + "/effects/mark.eseq", 2561, {{11, 22, 33, 44}}));
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    warmUp(true);
    for (int f = 0; f < kFrames; ++f) {
        sendFrame(f, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    std::vector<Datagram> got = receiveDatagrams(receiver, 100000, 1000, 200);
    expectFrames(decode(got), true);

    // Without a sync or push, data still goes out at the bridging interval.
    const std::vector<uint8_t> quiet = pattern(kUniverse, 99);
    send(4048, ddp(0, 0, 2048, quiet));
    bool arrived = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
         !arrived && std::chrono::steady_clock::now() < until;) {
        auto more = decode(receiveDatagrams(receiver, 6, 200, 10));
        arrived = !more[105].empty() && more[105].back() == quiet;
    }
    EXPECT_TRUE(arrived) << "DDP data without push never went out";

    // An effect by the "Effect Start" command and a fill test by the testing
    // resource, on channels no input touches (universe 106).
    std::string effect = http("/command/Effect%20Start", R"(["mark", "0", "true", "false"])");
    EXPECT_NE(effect.find("Effect Started"), std::string::npos) << effect;
    std::string test = http("/rixd/testing",
                            R"({"enabled": 1, "mode": "RGBFill", "cycleMS": 1000,
                                "channelSet": "2601-2603", "color1": 7, "color2": 8, "color3": 9})");
    EXPECT_NE(test.find("Test Mode Activated"), std::string::npos) << test;
    std::vector<uint8_t> last;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto shows = [&](const std::vector<uint8_t>& v) {
        return v.size() == kUniverse && v[0] == 11 && v[1] == 22 && v[2] == 33 && v[3] == 44 &&
               v[40] == 7 && v[41] == 8 && v[42] == 9;
    };
    while (!shows(last) && std::chrono::steady_clock::now() < deadline) {
        auto more = decode(receiveDatagrams(receiver, 6, 500, 10));
        if (!more[106].empty()) {
            last = more[106].back();
        }
    }
    EXPECT_TRUE(shows(last)) << "the effect's and the test's values never arrived";
    http("/rixd/testing", R"({"enabled": 0})");
}

TEST_F(BridgeModeTest, AHeldPortLeavesTheOtherInputsRunning) {
    holder = pair->a.openSocket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(6454);
    ASSERT_EQ(bind(holder, (struct sockaddr*)&addr, sizeof(addr)), 0);
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    EXPECT_NE(GetFileContents(logPath).find("Art-Net input on UDP port 6454 unavailable"),
              std::string::npos);
    warmUp(false);
    for (int f = 0; f < kFrames; ++f) {
        sendFrame(f, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    expectFrames(decode(receiveDatagrams(receiver, 100000, 1000, 200)), false);
    int status = 0;
    EXPECT_EQ(waitpid(rixd, &status, WNOHANG), 0) << "the daemon is still running";
}

} // namespace
