// The UDP output sending for real: the output runs in namespace A (the
// test's thread enters it, so the output's threads and sockets live there),
// receivers are UDP sockets in namespace B, joined by a veth pair. The
// expected bytes are written out from the protocol tables, not produced by
// the senders.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "NetNamespace.h"
#include "NetOutputTest.h"
#include "NetworkMonitor.h"
#include "UdpTestNet.h"
#include "WarningHolder.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/DDP.h"
#include "channeloutput/UDPOutput.h"
#include "channeloutput/ping.h"
#include "common.h"
#include "log.h"
#include "settings.h"

namespace {

const char* kA = NetNamespacePair::kAddressA;
const char* kB = NetNamespacePair::kAddressB;

std::string dotted(uint32_t networkOrder) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &networkOrder, text, sizeof(text));
    return text;
}

// How many threads of this process carry `name`.
int threadsNamed(const std::string& name) {
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) {
        return -1;
    }
    while (struct dirent* e = readdir(tasks)) {
        if (e->d_name[0] != '.') {
            std::string comm =
                GetFileContents(std::string("/proc/self/task/") + e->d_name + "/comm");
            comm.erase(std::remove(comm.begin(), comm.end(), '\n'), comm.end());
            count += comm == name;
        }
    }
    closedir(tasks);
    return count;
}

// Runs `body` with every descriptor this process may open in use, as when
// clients have taken them all; the limit is restored afterwards.
void withoutDescriptors(const std::function<void()>& body) {
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int probe = dup(0);
    ASSERT_GE(probe, 0);
    close(probe);
    struct rlimit tight = saved;
    tight.rlim_cur = (rlim_t)probe; // no descriptor above the ones in use
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    body();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// The network-output fixture with threaded outputs by default, and the fake
// bridges setting put back after each test.
class UDPNetworkTest : public NetOutputTest {
protected:
    void TearDown() override {
        NetOutputTest::TearDown();
        SetSetting("DisableFakeNetworkBridges", 0);
    }
    UDPOutput& start(const std::string& universes, bool threaded = true) {
        return NetOutputTest::start(universes, threaded);
    }
};

// Bytes 0-43 of every E1.31 data packet before the source name, with the
// root and framing flags-and-length fields given.
std::vector<uint8_t> e131Prefix(uint8_t root0, uint8_t root1, uint8_t framing0, uint8_t framing1) {
    return {0x00, 0x10, 0x00, 0x00, 'A', 'S', 'C', '-', 'E', '1', '.', '1', '7', 0x00, 0x00, 0x00,
            root0, root1, 0x00, 0x00, 0x00, 0x04,
            'U', 'J', 'O', 'E', 'B', 'M', ' ', 'Y', 'U', 'Q', 0, 0, 0, 0, 0, 0,
            framing0, framing1, 0x00, 0x00, 0x00, 0x02};
}

// Bytes 108-125: priority, synchronisation address, sequence, options,
// universe, DMP layer up to the start code.
std::vector<uint8_t> e131Suffix(uint8_t priority, uint8_t sequence, int universe, uint8_t dmp0,
                                uint8_t dmp1, uint8_t count0, uint8_t count1) {
    return {priority, 0x00, 0x00, sequence, 0x00, (uint8_t)(universe >> 8), (uint8_t)(universe & 0xFF),
            dmp0, dmp1, 0x02, 0xA1, 0x00, 0x00, 0x00, 0x01, count0, count1, 0x00};
}

void expectE131(const Datagram& d, size_t size, const std::vector<uint8_t>& prefix,
                const std::vector<uint8_t>& suffix, const uint8_t* data, const std::string& what) {
    ASSERT_EQ(d.bytes.size(), size) << what;
    EXPECT_EQ(std::vector<uint8_t>(d.bytes.begin(), d.bytes.begin() + 44), prefix) << what;
    EXPECT_EQ(std::vector<uint8_t>(d.bytes.begin() + 108, d.bytes.begin() + 126), suffix) << what;
    // Source name: a text of at most 63 characters, the rest zero.
    const char* name = (const char*)d.bytes.data() + 44;
    size_t length = strnlen(name, 64);
    EXPECT_GT(length, 0u) << what;
    EXPECT_LT(length, 64u) << what;
    for (size_t i = 44 + length; i < 108; ++i) {
        EXPECT_EQ(d.bytes[i], 0) << what << " source name byte " << i;
    }
    EXPECT_EQ(memcmp(d.bytes.data() + 126, data, size - 126), 0) << what << ": channel data";
}

TEST_F(UDPNetworkTest, E131MulticastPacketsMatchTheProtocolTable) {
    int fd = receiver(5568, {"239.255.0.1", "239.255.0.2", "239.255.0.3"});
    start(R"({"type": 0, "id": 1, "universeCount": 3, "startChannel": 1, "channelCount": 512})");
    for (int seq = 1; seq <= 2; ++seq) {
        frame();
        auto got = receiveDatagrams(fd, 3);
        ASSERT_EQ(got.size(), 3u);
        std::sort(got.begin(), got.end(),
                  [](const Datagram& x, const Datagram& y) { return ntohl(x.destination) < ntohl(y.destination); });
        for (int u = 1; u <= 3; ++u) {
            const Datagram& d = got[(size_t)u - 1];
            EXPECT_EQ(dotted(d.destination), "239.255.0." + std::to_string(u));
            EXPECT_EQ(dotted(d.source), kA);
            // n = 512: lengths 0x726E, 0x7258, 0x720B; 513 property values.
            expectE131(d, 638, e131Prefix(0x72, 0x6E, 0x72, 0x58),
                       e131Suffix(0, (uint8_t)seq, u, 0x72, 0x0B, 0x02, 0x01),
                       channels.data() + (u - 1) * 512, "universe " + std::to_string(u));
        }
    }
}

TEST_F(UDPNetworkTest, E131UnicastCarriesUniverseNumbersAndPriority) {
    int fd = receiver(5568);
    start(std::string(R"({"type": 1, "id": 300, "universeCount": 2, "priority": 200,
        "startChannel": 1001, "channelCount": 100, "address": ")") + kB + "\"}");
    frame();
    auto got = receiveDatagrams(fd, 2);
    ASSERT_EQ(got.size(), 2u);
    std::sort(got.begin(), got.end(),
              [](const Datagram& x, const Datagram& y) { return x.bytes[114] < y.bytes[114]; });
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(dotted(got[(size_t)i].destination), kB);
        // n = 100: lengths 0x70D2, 0x70BC, 0x706F; 101 property values.
        expectE131(got[(size_t)i], 226, e131Prefix(0x70, 0xD2, 0x70, 0xBC),
                   e131Suffix(200, 1, 300 + i, 0x70, 0x6F, 0x00, 0x65),
                   channels.data() + 1000 + i * 100, "universe " + std::to_string(300 + i));
    }
    EXPECT_EQ(got[0].bytes[113], 0x01);
    EXPECT_EQ(got[0].bytes[114], 0x2C);
}

TEST_F(UDPNetworkTest, DDPPacketsMatchTheProtocolTable) {
    struct Case {
        const char* entry;
        std::vector<std::vector<uint8_t>> headers; // first frame; sequence grows by packet count
        std::vector<size_t> dataStart;
        bool threaded;
    } cases[] = {
        {R"({"type": 4, "startChannel": 101, "channelCount": 3000, "address": "192.0.2.2"})",
         {{0x40, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x64, 0x05, 0xA0},
          {0x40, 0x02, 0x00, 0x01, 0x00, 0x00, 0x06, 0x04, 0x05, 0xA0},
          {0x41, 0x03, 0x00, 0x01, 0x00, 0x00, 0x0B, 0xA4, 0x00, 0x78}},
         {100, 1540, 2980},
         false},
        {R"({"type": 5, "startChannel": 101, "channelCount": 3000, "address": "192.0.2.2"})",
         {{0x40, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x05, 0xA0},
          {0x40, 0x02, 0x00, 0x01, 0x00, 0x00, 0x05, 0xA0, 0x05, 0xA0},
          {0x41, 0x03, 0x00, 0x01, 0x00, 0x00, 0x0B, 0x40, 0x00, 0x78}},
         {100, 1540, 2980},
         true},
        {R"({"type": 4, "startChannel": 1, "channelCount": 1440, "address": "192.0.2.2"})",
         {{0x41, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x05, 0xA0}},
         {0},
         true},
    };
    int fd = receiver(4048);
    for (const auto& c : cases) {
        start(c.entry, c.threaded);
        const size_t packets = c.headers.size();
        for (size_t f = 0; f < 2; ++f) {
            frame();
            auto got = receiveDatagrams(fd, packets);
            ASSERT_EQ(got.size(), packets) << c.entry;
            for (size_t p = 0; p < packets; ++p) {
                auto header = c.headers[p];
                header[1] = (uint8_t)(header[1] + f * packets);
                const auto& d = got[p].bytes;
                size_t length = (size_t)(header[8] << 8 | header[9]);
                ASSERT_EQ(d.size(), 10 + length) << c.entry;
                EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.begin() + 10), header)
                    << c.entry << " packet " << p << " frame " << f;
                EXPECT_EQ(memcmp(d.data() + 10, channels.data() + c.dataStart[p], length), 0)
                    << c.entry << " packet " << p;
            }
        }
    }
}

TEST_F(UDPNetworkTest, ArtDmxPacketsMatchTheProtocolTable) {
    // ArtDmx: "Art-Net\0", OpCode 0x5000 low byte first, protocol 14,
    // sequence, physical, SubUni, Net, length (even, high byte first).
    int fd = receiver(6454);
    start(std::string(R"({"type": 3, "id": 291, "universeCount": 2, "startChannel": 21,
                          "channelCount": 3, "address": ")") + kB + R"("},
                       {"type": 2, "id": 0, "startChannel": 1, "channelCount": 512})");
    for (uint8_t seq = 1; seq <= 2; ++seq) {
        frame();
        auto got = receiveDatagrams(fd, 3);
        ASSERT_EQ(got.size(), 3u);
        std::map<int, Datagram> byPort;
        for (auto& d : got) {
            ASSERT_GE(d.bytes.size(), 18u);
            byPort[d.bytes[15] << 8 | d.bytes[14]] = d;
        }
        ASSERT_EQ(byPort.size(), 3u);
        for (int port : {291, 292}) {
            const auto& d = byPort[port].bytes;
            std::vector<uint8_t> expected = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x50,
                                             0x00, 0x0E, seq, 0x00, (uint8_t)(port & 0xFF),
                                             0x01, 0x00, 0x04};
            const uint8_t* data = channels.data() + 20 + (port - 291) * 3;
            expected.insert(expected.end(), data, data + 3);
            expected.push_back(0x00); // odd count padded to an even length
            EXPECT_EQ(d, expected) << "port address " << port;
            EXPECT_EQ(dotted(byPort[port].destination), kB);
        }
        const auto& b = byPort[0];
        EXPECT_EQ(dotted(b.destination), "255.255.255.255");
        ASSERT_EQ(b.bytes.size(), 530u);
        EXPECT_EQ(std::vector<uint8_t>(b.bytes.begin(), b.bytes.begin() + 18),
                  (std::vector<uint8_t>{'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x50, 0x00,
                                        0x0E, seq, 0x00, 0x00, 0x00, 0x02, 0x00}));
        EXPECT_EQ(memcmp(b.bytes.data() + 18, channels.data(), 512), 0);
    }
}

TEST_F(UDPNetworkTest, MoreThan1024UniversesToOneDestinationAllArrive) {
    constexpr int kUniverses = 1100;
    int fd = receiver(5568);
    for (bool threaded : {true, false}) {
        start(std::string(R"({"type": 1, "id": 1, "universeCount": 1100, "startChannel": 1,
                              "channelCount": 512, "address": ")") + kB + "\"}",
              threaded);
        for (int f = 0; f < 2; ++f) {
            channels[0] = (uint8_t)(f + 40 * threaded); // a fresh frame each time
            frame();
            auto got = receiveDatagrams(fd, kUniverses);
            ASSERT_EQ(got.size(), (size_t)kUniverses) << "threaded " << threaded;
            std::set<int> universes;
            for (const auto& d : got) {
                ASSERT_EQ(d.bytes.size(), 638u);
                int u = d.bytes[113] << 8 | d.bytes[114];
                universes.insert(u);
                ASSERT_EQ(memcmp(d.bytes.data() + 126, channels.data() + (u - 1) * 512, 512), 0)
                    << "universe " << u;
            }
            EXPECT_EQ(universes.size(), (size_t)kUniverses);
            EXPECT_EQ(*universes.begin(), 1);
            EXPECT_EQ(*universes.rbegin(), kUniverses);
        }
        // More than the kernel takes in one call is progress, not a failure.
        uint32_t key;
        inet_pton(AF_INET, kB, &key);
        EXPECT_EQ(output->messages.sockets[key]->failedBatches, 0u);
    }
}

// Equal datagrams to one address go to the kernel as segmented sends where
// the route takes them. Where it can't (no checksum offload, an MTU below the
// datagram) the same datagrams go one by one from that send on. Either way the
// receiver gets every universe's exact bytes, each sequence one up per frame.
// Without checksum offload older kernels refuse segmented sends, newer ones
// checksum the segments in software: either way nothing may be lost.
TEST_F(UDPNetworkTest, SegmentedSendsFallBackToSingleDatagramsWhereTheRouteRefusesThem) {
    if (system("command -v ethtool >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "ethtool is not installed";
    }
    constexpr int kUniverses = 300;
    using Segmenting = SendSocketInfo::Segmenting;
    const std::string dev = NetNamespacePair::kInterfaceA;
    struct Case {
        const char* what;
        std::string command;
        std::set<Segmenting> allowed;
    };
    const std::vector<Case> cases = {
        {"segmented by the device", "true", {Segmenting::Yes}},
        {"segmented in software", "ethtool -K " + dev + " tx-udp-segmentation off", {Segmenting::Yes}},
        {"no checksum offload", "ethtool -K " + dev + " tx off", {Segmenting::Yes, Segmenting::No}},
        {"MTU below the datagram", "ip link set dev " + dev + " mtu 600", {Segmenting::No}},
    };
    int fd = receiver(5568);
    uint32_t key;
    inet_pton(AF_INET, kB, &key);
    for (const auto& c : cases) {
        ASSERT_EQ(pair->a.run(c.command + " >/dev/null"), 0) << c.what;
        start(std::string(R"({"type": 1, "id": 1, "universeCount": 300, "startChannel": 1,
                              "channelCount": 512, "address": ")") + kB + "\"}");
        std::map<int, uint8_t> sequences;
        for (int f = 0; f < 2; ++f) {
            for (size_t i = 0; i < (size_t)kUniverses * 512; ++i) {
                channels[i] = (uint8_t)(i * 7 + f * 3 + 1);
            }
            frame();
            auto got = receiveDatagrams(fd, kUniverses);
            ASSERT_EQ(got.size(), (size_t)kUniverses) << c.what << " frame " << f;
            for (const auto& d : got) {
                ASSERT_EQ(d.bytes.size(), 638u) << c.what;
                int u = d.bytes[113] << 8 | d.bytes[114];
                ASSERT_TRUE(u >= 1 && u <= kUniverses) << c.what;
                EXPECT_EQ(memcmp(d.bytes.data() + 126, channels.data() + (u - 1) * 512, 512), 0)
                    << c.what << " universe " << u;
                if (f == 0) {
                    sequences[u] = d.bytes[111];
                } else {
                    EXPECT_EQ(d.bytes[111], (uint8_t)(sequences[u] + 1)) << c.what << " universe " << u;
                }
            }
            EXPECT_EQ(sequences.size(), (size_t)kUniverses) << c.what;
        }
        EXPECT_TRUE(c.allowed.count(output->messages.sockets[key]->segmenting)) << c.what;
        EXPECT_EQ(output->messages.sockets[key]->failedBatches, 0u) << c.what;
        EXPECT_EQ(output->messages.sockets[key]->skippedMessages, 0u) << c.what;
        ASSERT_EQ(pair->a.run("ethtool -K " + dev + " tx on tx-udp-segmentation on >/dev/null; "
                              "ip link set dev " + dev + " mtu 1500"),
                  0);
    }
}

TEST_F(UDPNetworkTest, MessagesTheKernelRefusesAreSkippedAndTheBatchGoesOn) {
    int fd = receiver(7000);
    start("");
    // 1,500 messages, more than one sendmmsg call takes; two are refused:
    // an oversized datagram and one to port 0.
    std::vector<uint8_t> big(70000, 0x55);
    struct sockaddr_in good, portZero;
    memset(&good, 0, sizeof(good));
    good.sin_family = AF_INET;
    good.sin_port = htons(7000);
    inet_pton(AF_INET, kB, &good.sin_addr);
    portZero = good;
    portZero.sin_port = 0;
    std::vector<uint32_t> numbers(1500);
    std::vector<iovec> iov(1500);
    std::vector<mmsghdr> msgs(1500);
    for (size_t i = 0; i < msgs.size(); ++i) {
        numbers[i] = (uint32_t)i;
        iov[i] = {&numbers[i], sizeof(uint32_t)};
        memset(&msgs[i], 0, sizeof(mmsghdr));
        msgs[i].msg_hdr.msg_name = &good;
        msgs[i].msg_hdr.msg_namelen = sizeof(good);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    iov[3] = {big.data(), big.size()};
    msgs[1200].msg_hdr.msg_name = &portZero;

    uint32_t key = good.sin_addr.s_addr;
    SendSocketInfo* info = output->findOrCreateSocket(key);
    ASSERT_EQ(info->sockets.size(), 5u);
    EXPECT_EQ(output->SendMessages(key, info, msgs), 1498);
    EXPECT_EQ(info->skippedMessages, 2u);

    auto got = receiveDatagrams(fd, 1498);
    ASSERT_EQ(got.size(), 1498u);
    std::set<uint32_t> seen;
    for (const auto& d : got) {
        ASSERT_EQ(d.bytes.size(), 4u);
        uint32_t n;
        memcpy(&n, d.bytes.data(), 4);
        seen.insert(n);
    }
    EXPECT_EQ(seen.size(), 1498u);
    EXPECT_FALSE(seen.count(3));
    EXPECT_FALSE(seen.count(1200));
    EXPECT_TRUE(seen.count(1499));
}

TEST_F(UDPNetworkTest, EntriesAddressedToThisMachineAreDisabledUnlessAllowed) {
    const std::string entries = std::string(R"({"type": 4, "startChannel": 1, "channelCount": 10,
        "address": ")") + kA + R"("},
        {"type": 1, "id": 1, "startChannel": 1, "channelCount": 10, "address": "127.0.0.1"},
        {"type": 1, "id": 1, "startChannel": 1, "channelCount": 10, "address": ")" + kB + R"("},
        {"type": 0, "id": 1, "startChannel": 1, "channelCount": 10})";
    struct Case {
        int setting;
        std::vector<bool> active;
    } cases[] = {
        {0, {false, false, true, true}},
        {1, {true, true, true, true}},
    };
    for (const auto& c : cases) {
        SetSetting("DisableFakeNetworkBridges", c.setting);
        start(entries);
        std::vector<bool> active;
        for (auto& e : output->outputs) {
            active.push_back(e->active);
        }
        EXPECT_EQ(active, c.active) << "DisableFakeNetworkBridges " << c.setting;
        EXPECT_EQ(hasWarning(std::string("UDP Output set to send data to myself.  Disabling ") + kA),
                  c.setting == 0);
        for (const auto& w : WarningHolder::GetWarnings()) {
            WarningHolder::RemoveWarning(w);
        }
    }
}

TEST_F(UDPNetworkTest, InterfaceWithoutAddressRecoversWhenItGetsOne) {
    ASSERT_EQ(pair->a.run(std::string("ip addr flush dev ") + NetNamespacePair::kInterfaceA), 0);
    int fd = receiver(4048);
    start(std::string(R"({"type": 4, "monitor": 0, "startChannel": 1, "channelCount": 100,
                          "address": ")") + kB + "\"}");
    EXPECT_FALSE(output->networkUp);
    frame(0);
    frame(0);

    ASSERT_EQ(pair->a.run(std::string("ip addr add ") + kA + "/24 dev " +
                          NetNamespacePair::kInterfaceA),
              0);
    NetworkMonitor::INSTANCE.callCallbacks(NetEventType::NEW_ADDR, 1, "some-other-if");
    frame(0);
    NetworkMonitor::INSTANCE.callCallbacks(NetEventType::NEW_ADDR, 1,
                                           NetNamespacePair::kInterfaceA);
    EXPECT_TRUE(output->networkUp);
    frame();
    auto got = receiveDatagrams(fd, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(dotted(got[0].source), kA);
    EXPECT_EQ(memcmp(got[0].bytes.data() + 10, channels.data(), 100), 0);

    NetworkMonitor::INSTANCE.callCallbacks(NetEventType::DEL_ADDR, 0,
                                           NetNamespacePair::kInterfaceA);
    EXPECT_FALSE(output->networkUp);
    frame(0);
    EXPECT_TRUE(receiveDatagrams(fd, 1, 100).empty());
}

TEST_F(UDPNetworkTest, UnreachableControllerLeavesTheOutputAndReturns) {
    ASSERT_EQ(pair->b.run("sysctl -qw net.ipv4.icmp_echo_ignore_all=1"), 0);
    int fd = receiver(4048);
    // Init pings three times (250, 500, 1,000 ms) and probes HTTP once.
    start(std::string(R"({"type": 4, "startChannel": 1, "channelCount": 100,
                          "description": "porch", "address": ")") + kB + "\"}");
    UDPOutputData& entry = *output->outputs[0];
    const std::string warning = std::string("Cannot Ping DDP Channel Data Target ") + kB + " porch";
    EXPECT_FALSE(entry.valid);
    EXPECT_EQ(entry.failCount, 3);
    EXPECT_TRUE(hasWarning(warning));
    frame();
    EXPECT_TRUE(receiveDatagrams(fd, 1, 100).empty());

    // It answers pings again.
    ASSERT_EQ(pair->b.run("sysctl -qw net.ipv4.icmp_echo_ignore_all=0"), 0);
    EXPECT_TRUE(output->PingControllers(false));
    EXPECT_TRUE(entry.valid);
    EXPECT_EQ(entry.failCount, 0);
    EXPECT_FALSE(hasWarning(warning));
    frame();
    EXPECT_EQ(receiveDatagrams(fd, 1).size(), 1u);

    // Out again, and back through its web server alone: a second failed
    // ping starts the HTTP probe, whose answer re-admits it.
    ASSERT_EQ(pair->b.run("sysctl -qw net.ipv4.icmp_echo_ignore_all=1"), 0);
    int http = pair->b.openSocket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(http, 0);
    fds.push_back(http);
    int on = 1;
    setsockopt(http, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(80);
    inet_pton(AF_INET, kB, &addr.sin_addr);
    ASSERT_EQ(bind(http, (struct sockaddr*)&addr, sizeof(addr)), 0);
    ASSERT_EQ(listen(http, 4), 0);
    std::thread server([http]() {
        int c = accept(http, nullptr, nullptr);
        if (c >= 0) {
            char request[1024];
            (void)!recv(c, request, sizeof(request), 0);
            const char answer[] = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
            (void)!send(c, answer, sizeof(answer) - 1, MSG_NOSIGNAL);
            close(c);
        }
    });
    entry.valid = false;
    entry.failCount = 1;
    EXPECT_TRUE(output->PingControllers(false));
    server.join();
    EXPECT_TRUE(entry.valid);
    EXPECT_EQ(entry.failCount, 0);
}

TEST_F(UDPNetworkTest, RunningOutOfDescriptorsSkipsTheDestinationForTheFrame) {
    int fd = receiver(4048);
    start(std::string(R"({"type": 4, "startChannel": 1, "channelCount": 100, "address": ")") + kB +
              "\"}",
          false);
    int result = 0;
    withoutDescriptors([&] {
        output->PrepData(channels.data());
        result = output->SendData(channels.data());
    });
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(receiveDatagrams(fd, 1, 100).empty());

    frame();
    EXPECT_EQ(receiveDatagrams(fd, 1).size(), 1u);
}

// Only a controller that does not answer counts against it. When this
// machine cannot test it (every descriptor in use, as under a flood of
// clients), the controller keeps its place, even one failure short of
// leaving the output.
TEST_F(UDPNetworkTest, PingOutcomesReplyNoReplyAndCouldNotTest) {
    int fd = receiver(4048);
    start(std::string(R"({"type": 4, "startChannel": 1, "channelCount": 100, "address": ")") + kB +
              "\"}",
          false);
    UDPOutputData& entry = *output->outputs[0];
    ASSERT_TRUE(entry.valid);
    struct Case {
        const char* name;
        std::function<void(const std::function<void()>&)> around; // the condition
        int ping;          // what ping() answers under it
        int failsBefore;   // the controller's failed pings so far
        int failsAfter;
        bool validAfter;
    };
    auto asIs = [](const std::function<void()>& body) { body(); };
    auto silent = [this](const std::function<void()>& body) {
        ASSERT_EQ(pair->b.run("sysctl -qw net.ipv4.icmp_echo_ignore_all=1"), 0);
        body();
        ASSERT_EQ(pair->b.run("sysctl -qw net.ipv4.icmp_echo_ignore_all=0"), 0);
    };
    const std::vector<Case> cases = {
        {"reply", asIs, 1, 0, 0, true},
        {"reply after failures", asIs, 1, 2, 2, true}, // a valid entry's count stays
        {"no reply", silent, 0, 0, 1, true},
        {"could not test", withoutDescriptors, kPingCouldNotTest, 2, 2, true},
    };
    for (const auto& c : cases) {
        entry.valid = true;
        entry.failCount = c.failsBefore;
        int answer = -2;
        c.around([&] {
            answer = ping(kB, 200);
            output->PingControllers(false);
        });
        EXPECT_EQ(answer > 0 ? 1 : answer, c.ping) << c.name;
        EXPECT_EQ(entry.failCount, c.failsAfter) << c.name;
        EXPECT_EQ((bool)entry.valid, c.validAfter) << c.name;
    }
    // Three passes that cannot test leave a controller at two failures in
    // the output, and its frames keep going.
    entry.failCount = 2;
    withoutDescriptors([&] {
        for (int i = 0; i < 3; ++i) {
            output->PingControllers(false);
        }
    });
    EXPECT_TRUE(entry.valid);
    EXPECT_FALSE(hasWarning(std::string("Cannot Ping DDP Channel Data Target ") + kB + " "));
    frame();
    EXPECT_EQ(receiveDatagrams(fd, 1).size(), 1u);
}

// A destination whose earlier batch is still being sent sits the frame out
// (its headers untouched, no number taken), the skip is counted, and its
// next frame carries the next number.
TEST_F(UDPNetworkTest, ABusyDestinationsSkippedFrameIsCountedAndLeavesNoGap) {
    int fd = receiver(4048);
    start(std::string(R"({"type": 4, "startChannel": 1, "channelCount": 100, "address": ")") + kB +
          "\"}");
    const uint32_t key = inet_addr(kB);
    frame();
    auto first = receiveDatagrams(fd, 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].bytes[1], 1);
    EXPECT_EQ(output->GetStats().sent, 1u);

    output->messages.sockets[key]->busy = true; // a worker still at it
    frame();
    EXPECT_TRUE(receiveDatagrams(fd, 1, 100).empty());
    UDPOutputStats stats = output->GetStats();
    EXPECT_EQ(stats.heldFrames, 1u);
    EXPECT_EQ(output->messages.sockets[key]->heldFrames, 1u);
    EXPECT_EQ(stats.sent, 1u);

    output->messages.sockets[key]->busy = false;
    channels[0] = 42;
    frame();
    auto next = receiveDatagrams(fd, 1);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].bytes[1], 2) << "a number was used up by the skipped frame";
    EXPECT_EQ(next[0].bytes[10], 42) << "the newest data";
    EXPECT_EQ(output->GetStats().sent, 2u);
    EXPECT_EQ(output->GetStats().unsent, 0u);

    // Sent once: a second send of the same prepared frame sends nothing.
    EXPECT_EQ(output->SendData(channels.data()), 1);
    EXPECT_TRUE(receiveDatagrams(fd, 1, 100).empty());
}

TEST_F(UDPNetworkTest, WorkerAndPingThreadsAreNamedAndJoined) {
    int e131 = receiver(5568, {"239.255.0.1"});
    int ddp = receiver(4048);
    // Two destinations: the threaded output sends them on two workers.
    start(std::string(R"({"type": 0, "id": 1, "startChannel": 1, "channelCount": 512},
                         {"type": 4, "startChannel": 1001, "channelCount": 100, "address": ")") +
          kB + "\"}");
    frame();
    EXPECT_EQ(receiveDatagrams(e131, 1).size(), 1u);
    EXPECT_EQ(receiveDatagrams(ddp, 1).size(), 1u);
    EXPECT_EQ(threadsNamed("UDP ping"), 1);
    EXPECT_EQ(threadsNamed("UDP worker"), 2);
    output.reset();
    EXPECT_EQ(threadsNamed("UDP ping"), 0);
    EXPECT_EQ(threadsNamed("UDP worker"), 0);
}

TEST_F(UDPNetworkTest, PingAnswersWithoutAShell) {
    // ping_group_range decides whether unprivileged datagram ICMP sockets may
    // be made (our group inside it) or the raw socket is used.
    for (const char* range : {"0 2147483647", "1 0"}) {
        ASSERT_EQ(pair->a.run(std::string("sysctl -qw net.ipv4.ping_group_range=\"") + range + "\""), 0);
        EXPECT_GT(ping(kB, 500), 0) << range;

        ASSERT_EQ(pair->b.run("sysctl -qw net.ipv4.icmp_echo_ignore_all=1"), 0);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(ping(kB, 200), 0) << range;
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(took, std::chrono::milliseconds(190)) << range;
        EXPECT_LT(took, std::chrono::milliseconds(1000)) << range;
        ASSERT_EQ(pair->b.run("sysctl -qw net.ipv4.icmp_echo_ignore_all=0"), 0);
    }
    // Texts that are neither a dotted address nor a host name never reach
    // a resolver or a socket.
    for (const std::string& host : {std::string(""), std::string("-c1 192.0.2.2"),
                                   std::string("192.0.2.2;reboot"), std::string("1.2.3"),
                                   std::string("$(id)"), std::string(300, 'a')}) {
        EXPECT_EQ(ping(host, 200), -1) << host;
    }
}

TEST_F(UDPNetworkTest, InterfaceIsChosenByName) {
    struct Case {
        std::vector<std::string> interfaces; // made in this order, after lo
        std::string chosen;
    } cases[] = {
        {{"wlan0", "eth0"}, "eth0"},
        {{"wlan0"}, "wlan0"},
        {{}, "eth0"},
    };
    for (const auto& c : cases) {
        NetNamespace ns("pick");
        ASSERT_TRUE(ns.ok()) << ns.error();
        int octet = 1;
        for (const auto& name : c.interfaces) {
            // A veth pair inside the namespace; only the named end has an
            // address, so only it is listed.
            ASSERT_EQ(ns.run("ip link add " + name + " type veth peer name p" + name +
                             " && ip addr add 198.51.100." + std::to_string(octet++) +
                             "/32 dev " + name),
                      0);
        }
        ASSERT_TRUE(ns.enter());
        {
            UDPOutput picker(0, 0);
            picker.Init(parseJson(R"({"enabled": 1, "universes": []})"));
            EXPECT_EQ(picker.interfaceName, c.chosen);
        }
        ns.leave();
    }
}

} // namespace
