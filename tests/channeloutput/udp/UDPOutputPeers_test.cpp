// Independent peers read what the UDP output sends: OLA's daemon receives
// E1.31 as a lighting controller would, tshark's dissectors decode captured
// E1.31 and Art-Net packets. The output is set up the way the daemon does it,
// from "co-universes.json" through the output set-up and the plug-in loaded
// by name, and is driven frame by frame at 40 frames per second.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NetNamespace.h"
#include "Plugins.h"
#include "UdpTestNet.h"
#include "WarningHolder.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "common.h"
#include "log.h"

namespace {

const char* kB = NetNamespacePair::kAddressB;
constexpr uint16_t kOlaHttpPort = 9090;

bool haveProgram(const std::string& name) {
    return system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

class UDPPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetLogFile("", true);
        RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_WARN);
        pair = std::make_unique<NetNamespacePair>("p");
        if (!pair->ok()) {
            GTEST_SKIP() << pair->error();
        }
        std::string tmpl = ::testing::TempDir() + "/rixpeerXXXXXX";
        dir = mkdtemp(&tmpl[0]);
        chmod(dir.c_str(), 0777); // olad runs as an unprivileged user
        mkdir((dir + "/config").c_str(), 0775);
        setenv("MEDIADIR", dir.c_str(), 1);
        ASSERT_TRUE(pair->a.enter());
        channels.assign(RIX_CHANNEL_COUNT, 0);
    }
    void TearDown() override {
        CloseChannelOutputs();
        channelOutputs.clear();
        PluginManager::INSTANCE.Cleanup();
        NetNamespace::stop(olad);
        for (int fd : fds) {
            close(fd);
        }
        if (pair && pair->ok()) {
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
    void configure(const std::string& universes) {
        PutFileContents(dir + "/config/co-universes.json",
                        R"({"channelOutputs": [{"type": "universes", "enabled": 1,
                            "startChannel": 1, "channelCount": -1, "interface": "rixa0",
                            "universes": [)" + universes + "]}]}");
        ASSERT_EQ(InitializeChannelOutputs(), 1);
        ASSERT_EQ(channelOutputs.size(), 1u);
    }
    void frame() {
        PrepareChannelData((char*)channels.data());
        SendChannelData((const char*)channels.data());
    }
    // olad in namespace B with its E1.31 input ports patched to `universes`.
    bool startOlad(const std::vector<int>& universes) {
        olad = pair->b.spawn({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              "olad", "-c", dir, "-l", "2", "--no-register-with-dns-sd"},
                             dir + "/olad.log");
        if (olad <= 0) {
            return false;
        }
        std::string device;
        for (int i = 0; i < 150 && device.empty(); ++i) {
            std::string info = pair->b.output("ola_dev_info");
            size_t at = info.find("E1.31");
            if (at != std::string::npos) {
                size_t start = info.rfind("Device ", at);
                if (start != std::string::npos) {
                    device = info.substr(start + 7, info.find(':', start) - start - 7);
                }
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        if (device.empty()) {
            return false;
        }
        for (size_t p = 0; p < universes.size(); ++p) {
            if (pair->b.run("ola_patch -d " + device + " -p " + std::to_string(p) + " -i -u " +
                            std::to_string(universes[p])) != 0) {
                return false;
            }
        }
        return true;
    }
    std::vector<int> olaUniverse(int universe) {
        std::string text = pair->b.output("curl -s http://127.0.0.1:" + std::to_string(kOlaHttpPort) +
                                          "/get_dmx?u=" + std::to_string(universe));
        Json::Value v;
        std::vector<int> levels;
        if (LoadJsonFromString(text, v) && v.isObject() && v["dmx"].isArray()) {
            for (const auto& level : v["dmx"]) {
                levels.push_back(level.asInt());
            }
        }
        return levels;
    }

    std::unique_ptr<NetNamespacePair> pair;
    std::string dir;
    std::vector<uint8_t> channels;
    std::vector<int> fds;
    pid_t olad = -1;
};

// Channel values of frame f: different in every frame and every channel.
uint8_t level(int f, size_t channel) {
    return (uint8_t)(f * 31 + channel * 7 + (channel >> 8));
}

TEST_F(UDPPeerTest, OlaAndADDPReceiverGetEveryFramesExactValues) {
    if (!haveProgram("olad") || !haveProgram("ola_patch") || !haveProgram("curl")) {
        GTEST_SKIP() << "OLA is not installed";
    }
    ASSERT_TRUE(startOlad({1, 2, 3})) << GetFileContents(dir + "/olad.log");
    int ddp = udpReceiver(pair->b, 4048, kB);
    ASSERT_GE(ddp, 0);
    fds.push_back(ddp);

    // E1.31 unicast (universes 1, 2), E1.31 multicast (universe 3), DDP.
    configure(std::string(R"(
        {"description": "unicast", "id": 1, "universeCount": 2, "startChannel": 1,
         "channelCount": 512, "type": 1, "priority": 100, "address": ")") + kB + R"("},
        {"description": "multicast", "id": 3, "startChannel": 1025, "channelCount": 512,
         "type": 0, "priority": 100},
        {"description": "pixels", "startChannel": 1537, "channelCount": 3000, "type": 4,
         "address": ")" + kB + "\"}");
    StartingOutput();

    constexpr int kFrames = 40;
    constexpr auto kFrameTime = std::chrono::milliseconds(25);
    auto due = std::chrono::steady_clock::now();
    std::vector<Datagram> ddpPackets;
    for (int f = 0; f < kFrames; ++f) {
        for (size_t c = 0; c < 1536 + 3000; ++c) {
            channels[c] = level(f, c);
        }
        frame();
        auto got = receiveDatagrams(ddp, 3, 20, 0);
        ddpPackets.insert(ddpPackets.end(), got.begin(), got.end());
        due += kFrameTime;
        std::this_thread::sleep_until(due);
    }
    StoppingOutput();
    if (ddpPackets.size() < (size_t)kFrames * 3) { // late under load, never lost
        auto rest = receiveDatagrams(ddp, (size_t)kFrames * 3 - ddpPackets.size());
        ddpPackets.insert(ddpPackets.end(), rest.begin(), rest.end());
    }

    // Every frame's three DDP packets, in order, with that frame's values.
    ASSERT_EQ(ddpPackets.size(), (size_t)kFrames * 3);
    for (int f = 0; f < kFrames; ++f) {
        size_t offset = 0;
        for (int p = 0; p < 3; ++p) {
            const auto& d = ddpPackets[(size_t)(f * 3 + p)].bytes;
            size_t length = p < 2 ? 1440 : 120;
            ASSERT_EQ(d.size(), 10 + length);
            EXPECT_EQ(d[1], (uint8_t)((f * 3 + p) % 15 + 1)) << "sequence";
            for (size_t i = 0; i < length; ++i) {
                ASSERT_EQ(d[10 + i], level(f, 1536 + offset + i)) << "frame " << f << " packet " << p;
            }
            offset += length;
        }
    }

    // OLA shows the last frame's values on all three universes.
    for (int u = 1; u <= 3; ++u) {
        std::vector<int> expected;
        for (size_t c = 0; c < 512; ++c) {
            expected.push_back(level(kFrames - 1, (size_t)(u - 1) * 512 + c));
        }
        std::vector<int> seen;
        for (int tries = 0; tries < 50 && seen != expected; ++tries) {
            seen = olaUniverse(u);
            if (seen != expected) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        EXPECT_EQ(seen, expected) << "universe " << u;
    }
}

TEST_F(UDPPeerTest, TsharkDecodesE131AndArtNetWithoutErrors) {
    if (!haveProgram("tshark")) {
        GTEST_SKIP() << "tshark is not installed";
    }
    // The output hands runs of equal datagrams to the kernel as one segmented
    // send. A board's network adapter cuts it up in software before any
    // capture sees it; a veth carries it across whole, so a tap would see one
    // large datagram. Segmenting in software here shows what a wire carries.
    ASSERT_EQ(pair->a.run(std::string("ethtool -K ") + NetNamespacePair::kInterfaceA +
                          " tx-udp-segmentation off >/dev/null"),
              0)
        << "ethtool is needed to segment in software";
    FrameCapture capture(pair->b, NetNamespacePair::kInterfaceB);
    ASSERT_TRUE(capture.ok());
    // Listeners, so that B answers no datagram with a port-unreachable error.
    for (uint16_t port : {5568, 6454}) {
        fds.push_back(udpReceiver(pair->b, port, kB));
        ASSERT_GE(fds.back(), 0);
    }
    configure(std::string(R"(
        {"id": 1, "universeCount": 2, "startChannel": 1, "channelCount": 512, "type": 1,
         "priority": 100, "address": ")") + kB + R"("},
        {"id": 7, "startChannel": 2001, "channelCount": 170, "type": 0},
        {"id": 5, "startChannel": 3001, "channelCount": 511, "type": 3, "address": ")" + kB + "\"}");
    for (size_t c = 0; c < 4000; ++c) {
        channels[c] = (uint8_t)(c * 13 + 1);
    }
    frame();
    frame();
    auto frames = capture.collect(8);
    std::string pcap = dir + "/out.pcap";
    ASSERT_TRUE(FrameCapture::writePcap(pcap, frames));

    std::string tshark = "tshark -r " + pcap + " --enable-heuristic acn -o acn.dmx_enable:TRUE ";
    // The command's output lines, sorted (two destinations are sent by
    // two workers at once, so their order varies); a failing command fails.
    auto run = [](const std::string& command) {
        std::string text;
        FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
        char buffer[4096];
        size_t n;
        while (p && (n = fread(buffer, 1, sizeof(buffer), p)) > 0) {
            text.append(buffer, n);
        }
        EXPECT_TRUE(p && pclose(p) == 0) << command;
        std::vector<std::string> lines = split(text, '\n');
        std::sort(lines.begin(), lines.end());
        std::string sorted;
        for (const auto& line : lines) {
            if (!line.empty()) {
                sorted += line + "\n";
            }
        }
        return sorted;
    };
    std::string e131 = run(tshark + "-Y acn.dmx.universe -T fields -E separator=, " +
                           "-e acn.dmx.universe -e acn.dmx.seq_number -e acn.dmx.priority " +
                           "-e acn.dmx.count -e acn.dmx.start_code2");
    EXPECT_EQ(e131,
              "1,1,100,513,0\n1,2,100,513,0\n2,1,100,513,0\n"
              "2,2,100,513,0\n7,1,0,171,0\n7,2,0,171,0\n")
        << e131;
    std::string artnet = run(tshark + "-Y artnet.output -T fields -E separator=, " +
                             "-e artnet.output.sequence -e artnet.output.universe " +
                             "-e artnet.output.length");
    EXPECT_EQ(artnet, "1,5,512\n2,5,512\n") << artnet;
    std::string problems = run(tshark + "-Y \"_ws.malformed || _ws.expert.severity >= warning\"");
    EXPECT_EQ(problems, "") << problems;
}

} // namespace
