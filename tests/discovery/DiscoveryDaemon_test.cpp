// A real rixd in namespace A and fake systems in B: a player that pings
// with the discover flag, an older player, a WLED controller, plain pages
// and a 404. The daemon's HTTP round runs at start-up; its lists and
// counters are read with curl from "/rixd/multiSyncSystems" and
// "/rixd/multiSyncStats".

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "NetNamespace.h"
#include "RixdInNamespace.h"
#include "UdpTestNet.h"
#include "WebStub.h"
#include "common.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr const char* A = NetNamespacePair::kAddressA;

// Builds a ping from the wire layout: a 7-byte header whose bytes 5 and 6 hold the body length,
// low byte first, then the body. With extra at 294 they are 38 and 1 and the datagram is 301
// bytes. extra must be at least 80, because the version text ends at byte 86, and host at most 64
// bytes, so that a zero still ends it before byte 84.
Bytes ping(uint8_t version, uint8_t discover, uint8_t lastOctet, const std::string& host,
           size_t extra) {
    Bytes b = {'R', 'I', 'X', 'D', 4, (uint8_t)(extra & 0xFF), (uint8_t)(extra >> 8)};
    b.resize(7 + extra, 0);
    b[7] = version;
    b[8] = discover;
    b[9] = 13;
    b[11] = 9;
    b[13] = 1;
    b[14] = 2;
    // Bytes 15 to 18 are the address the ping claims, 192.0.2.x, whatever address the socket sends
    // from; byte 16 keeps its zero from the resize.
    b[15] = 192;
    b[17] = 2;
    b[18] = lastOctet;
    memcpy(&b[19], host.data(), host.size());
    memcpy(&b[84], "9.1", 3);
    return b;
}

// A failed ASSERT returns from this helper only; the calling test records the failure and carries
// on.
void sendTo(int fd, const Bytes& b) {
    sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(32320);
    inet_pton(AF_INET, A, &to.sin_addr);
    ASSERT_EQ(sendto(fd, b.data(), b.size(), 0, (sockaddr*)&to, sizeof(to)), (ssize_t)b.size());
}

} // namespace

TEST(DiscoveryDaemon, ListsAnswersCountsAndResets) {
    NetNamespacePair net("discd");
    if (!net.ok()) {
        GTEST_SKIP() << net.error();
    }
    std::vector<std::string> web = {"192.0.2.30", "192.0.2.31", "192.0.2.32", "192.0.2.33"};
    for (const auto& a : web) {
        ASSERT_EQ(net.b.run("ip addr add " + a + "/24 dev rixb0"), 0);
    }
    WebStub stub(net.b, web);
    stub.page("192.0.2.30", "/", 200, "<title>WLED UI</title>");
    stub.page("192.0.2.30", "/json/info", 200, R"({"ver":"0.14.2","arch":"esp32"})");
    stub.page("192.0.2.31", "/", 200, "<html>a plain page</html>");
    stub.page("192.0.2.33", "/", 200, "<html>a plain page in a subnet</html>");
    ASSERT_TRUE(stub.start());
    // Opened before the daemon starts, so that its first broadcast is captured.
    int peer = udpReceiver(net.b, 32320, NetNamespacePair::kAddressB);
    ASSERT_GE(peer, 0);

    RixdInNamespace rixd(net.a, RIXD_BINARY);
    WriteTextFile(rixd.dir() + "/settings",
                  "HostName = \"e2ehost\"\n"
                  "MultiSyncHTTPSubnets = \"192.0.2.30,192.0.2.31,192.0.2.32,192.0.2.33/32\"\n");
    ASSERT_TRUE(rixd.start("player")) << rixd.log();

    // The daemon's own discovery ping at start-up, by broadcast.
    auto got = receiveDatagrams(peer, 1, 2000, 50);
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got[0].bytes.size(), 301u);
    EXPECT_EQ(got[0].bytes[8], 1) << "the discover flag";

    // A player pings with the discover flag: answered by broadcast and unicast.
    sendTo(peer, ping(3, 1, 2, "peer", 294));
    got = receiveDatagrams(peer, 2, 3000, 100);
    ASSERT_EQ(got.size(), 2u) << rixd.log();
    // The two answers may arrive in either order, so their destinations are sorted before the
    // comparison.
    std::vector<std::string> to;
    for (const auto& d : got) {
        EXPECT_EQ(d.bytes.size(), 301u);
        EXPECT_EQ(d.bytes[7], 3);
        EXPECT_EQ(d.bytes[8], 0);
        EXPECT_EQ(std::string((const char*)&d.bytes[19]), "e2ehost");
        in_addr a;
        a.s_addr = d.destination;
        to.push_back(inet_ntoa(a));
    }
    std::sort(to.begin(), to.end());
    EXPECT_EQ(to, (std::vector<std::string>{"192.0.2.2", "192.0.2.255"}));
    // An older player, and a ping too short to read.
    sendTo(peer, ping(1, 0, 5, "older", 169));
    // This one is 7 + 100 = 107 bytes long, against 176 for the older player's.
    sendTo(peer, ping(3, 0, 2, "peer", 100));

    Json::Value list;
    // Polls up to 50 times, 20 ms apart, because the HTTP round and the pings finish in their own
    // time; the exact count is asserted after the loop.
    for (int i = 0; i < 50; ++i) {
        list = LoadJsonFromString(rixd.get("rixd/multiSyncSystems"));
        if (list["systems"].size() >= 5) {
            break;
        }
        usleep(20000);
    }
    std::map<std::string, Json::Value> byAddress;
    for (const auto& s : list["systems"]) {
        byAddress[s["address"].asString() + "/" + s["hostname"].asString()] = s;
    }
    ASSERT_EQ(list["systems"].size(), 5u) << SaveJsonToString(list, "  ");
    EXPECT_EQ(list["systems"][0]["address"].asString(), A);
    EXPECT_EQ(list["systems"][0]["local"].asInt(), 1);
    EXPECT_EQ(list["systems"][0]["hostname"].asString(), "e2ehost");
    const Json::Value& player = byAddress["192.0.2.2/peer"];
    EXPECT_EQ(player["typeId"].asInt(), 13);
    EXPECT_EQ(player["multiSyncCapable"].asInt(), 1);
    EXPECT_EQ(player["majorVersion"].asUInt(), 9u);
    EXPECT_EQ(player["version"].asString(), "9.1");
    EXPECT_EQ(byAddress["192.0.2.5/older"]["rixModeString"].asString(), "player");
    const Json::Value& wled = byAddress["192.0.2.30/192.0.2.30"];
    EXPECT_EQ(wled["typeId"].asInt(), 251);
    EXPECT_EQ(wled["type"].asString(), "WLED");
    EXPECT_EQ(wled["minorVersion"].asUInt(), 14u);
    EXPECT_EQ(wled["model"].asString(), "esp32");
    const Json::Value& plain = byAddress["192.0.2.31/192.0.2.31"];
    EXPECT_EQ(plain["typeId"].asInt(), 0);
    EXPECT_EQ(plain["type"].asString(), "Unknown System Type");
    EXPECT_EQ(plain["channelRanges"].asString(), "0-0");
    EXPECT_EQ(stub.requests("192.0.2.32", "/"), 1) << "the 404 was probed, not listed";
    EXPECT_EQ(stub.requests("192.0.2.33", "/"), 1) << "the subnet page was probed, not listed";
    EXPECT_EQ(LoadJsonFromString(rixd.get("rixd/multiSyncSystems?localOnly=1"))["systems"].size(),
              1u);

    // Counted per sender; a reset clears them.
    Json::Value stats = LoadJsonFromString(rixd.get("rixd/multiSyncStats"));
    ASSERT_EQ(stats["systems"].size(), 1u) << SaveJsonToString(stats, "  ");
    EXPECT_EQ(stats["systems"][0]["sourceIP"].asString(), "192.0.2.2");
    EXPECT_EQ(stats["systems"][0]["hostname"].asString(), "peer");
    EXPECT_EQ(stats["systems"][0]["pktPing"].asUInt(), 2u);
    EXPECT_EQ(stats["systems"][0]["pktError"].asUInt(), 1u);
    EXPECT_EQ(stats["masterIP"].asString(), "");
    // The reply to the reset request itself already shows the emptied list.
    stats = LoadJsonFromString(rixd.get("rixd/multiSyncStats?reset=1"));
    EXPECT_EQ(stats["systems"].size(), 0u);
    rixd.stop();
    close(peer);
}
