// Discovery over real sockets: MultiSync lives in namespace A (192.0.2.1),
// a peer in B (192.0.2.2, and more addresses for web stubs) sends pings
// written here from the wire layout and captures the answers with
// IP_PKTINFO, so broadcast and unicast answers are told apart. Ageing runs
// on a clock the test steps.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MorvekFake.h"
#include "MultiSync.h"
#include "Sequence.h"
#include "channeloutput/channeloutputthread.h"
#include "NetNamespace.h"
#include "PipelineFixture.h"
#include "UdpTestNet.h"
#include "WebStub.h"
#include "command.h"
#include "log.h"
#include "settings.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint16_t kPort = 32320;
constexpr const char* A = NetNamespacePair::kAddressA;
constexpr const char* B = NetNamespacePair::kAddressB;

struct PingSpec {
    uint8_t version = 3;
    uint8_t discover = 0;
    uint8_t type = 13;
    uint16_t major = 9, minor = 2;
    uint8_t mode = 2;
    uint8_t address[4] = {192, 0, 2, 2};
    std::string host = "peer";
    std::string ranges;
    size_t extra = 294; // bytes after the header
};

Bytes pingBytes(const PingSpec& p) {
    Bytes b = {'R', 'I', 'X', 'D', 4, (uint8_t)(p.extra & 0xFF), (uint8_t)(p.extra >> 8)};
    b.resize(7 + std::max<size_t>(p.extra, 12), 0);
    b[7] = p.version;
    b[8] = p.discover;
    b[9] = p.type;
    b[10] = (uint8_t)(p.major >> 8);
    b[11] = (uint8_t)p.major;
    b[12] = (uint8_t)(p.minor >> 8);
    b[13] = (uint8_t)p.minor;
    b[14] = p.mode;
    memcpy(&b[15], p.address, 4);
    auto put = [&](size_t at, const std::string& t) {
        for (size_t i = 0; i < t.size() && at + i < b.size(); ++i) {
            b[at + i] = (uint8_t)t[i];
        }
    };
    put(19, p.host);
    put(84, "9.2-test");
    put(125, "Raspberry Pi 4");
    put(166, p.ranges);
    b.resize(7 + p.extra);
    return b;
}

std::string dotted(uint32_t a) {
    in_addr in;
    in.s_addr = a;
    return inet_ntoa(in);
}

std::string text(const Bytes& b, size_t at, size_t width) {
    std::string s;
    for (size_t i = at; i < at + width && i < b.size() && b[i]; ++i) {
        s += (char)b[i];
    }
    return s;
}

class DiscoveryNet : public ::testing::Test {
protected:
    static void SetUpTestSuite() { net_ = new NetNamespacePair("disc"); }
    static void TearDownTestSuite() {
        delete net_;
        net_ = nullptr;
    }

    void SetUp() override {
        if (!net_->ok()) {
            GTEST_SKIP() << net_->error();
        }
        std::string tmpl = ::testing::TempDir() + "/rixdiscXXXXXX";
        dir_ = mkdtemp(&tmpl[0]);
        setenv("MEDIADIR", dir_.c_str(), 1);
        mkdir((dir_ + "/config").c_str(), 0775);
        SetLogFile("", true);
        RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_WARN);
        LoadSettings(nullptr);
        settings.mode = PLAYER_MODE;
        SetSetting("HostName", "rixtest");
        ASSERT_TRUE(net_->a.enter());
        entered_ = true;
        ms_.reset(new MultiSync());
        ms_->setClock([this] { return clock_; });
        ASSERT_TRUE(ms_->Init());
        peer_ = udpReceiver(net_->b, kPort, B);
        ASSERT_GE(peer_, 0);
    }

    void TearDown() override {
        CloseMorvekSPI();
        SetMorvekSPIFactory(nullptr);
        if (sequence) {
            EXPECT_EQ(StopChannelOutputThread(), 0);
            delete sequence;
            sequence = nullptr;
        }
        ms_.reset();
        if (entered_) {
            net_->a.leave();
        }
        if (peer_ >= 0) {
            close(peer_);
        }
        LoadSettings(nullptr);
        if (!dir_.empty()) {
            EXPECT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
            unsetenv("MEDIADIR");
        }
    }

    void send(const Bytes& b) {
        sockaddr_in to;
        memset(&to, 0, sizeof(to));
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        inet_pton(AF_INET, A, &to.sin_addr);
        ASSERT_EQ(sendto(peer_, b.data(), b.size(), 0, (sockaddr*)&to, sizeof(to)),
                  (ssize_t)b.size());
    }

    void process() {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ms_->ProcessControlPacket(false);
    }

    // Every answer that reaches the peer within a short while.
    std::vector<Datagram> answers(size_t expected) {
        return receiveDatagrams(peer_, expected, expected ? 2000 : 150, 60);
    }

    // Checks one answer is a well-formed version-3 ping of ours.
    void expectOurPing(const Datagram& d, uint8_t discover) {
        ASSERT_EQ(d.bytes.size(), 301u);
        EXPECT_EQ(std::string(d.bytes.begin(), d.bytes.begin() + 4), "RIXD");
        EXPECT_EQ(d.bytes[4], 4);
        EXPECT_EQ(d.bytes[5] | d.bytes[6] << 8, 294);
        EXPECT_EQ(d.bytes[7], 3);
        EXPECT_EQ(d.bytes[8], discover);
        EXPECT_EQ(d.bytes[14], PLAYER_MODE);
        EXPECT_EQ(dotted(d.source), A);
        EXPECT_EQ((int)d.bytes[15], 192);
        EXPECT_EQ((int)d.bytes[18], 1);
        EXPECT_EQ(text(d.bytes, 19, 65), "rixtest");
        EXPECT_EQ(d.bytes[83], 0);
    }

    std::vector<std::string> destinations(const std::vector<Datagram>& all) {
        std::vector<std::string> out;
        for (const auto& d : all) {
            out.push_back(dotted(d.destination));
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    const MultiSyncSystem* remote(const std::vector<MultiSyncSystem>& all, const std::string& host) {
        for (const auto& s : all) {
            if (s.hostname == host) {
                return &s;
            }
        }
        return nullptr;
    }

    static NetNamespacePair* net_;
    bool entered_ = false;
    std::string dir_;
    std::unique_ptr<MultiSync> ms_;
    int peer_ = -1;
    time_t clock_ = 2000000000;
};

NetNamespacePair* DiscoveryNet::net_ = nullptr;

// Remote commands run here, recorded.
std::vector<std::string> gRan;
class RecordCommand : public Command {
public:
    RecordCommand() : Command("Discovery Test Record") {}
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override {
        gRan.push_back(args.empty() ? "" : args[0]);
        return std::make_unique<Result>("ok");
    }
};

Bytes commandBytes(const std::string& command, const std::string& arg) {
    Bytes body = {1, 0};
    body.insert(body.end(), command.begin(), command.end());
    body.push_back(0);
    body.insert(body.end(), arg.begin(), arg.end());
    body.push_back(0);
    Bytes b = {'R', 'I', 'X', 'D', 6, (uint8_t)body.size(), 0};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

} // namespace

// Pings of every kind from the peer: which are recorded, which answered
// (by broadcast and unicast), which counted as errors.
TEST_F(DiscoveryNet, PingsRecordedAnsweredAndCounted) {
    // A discovery ping of a master in player mode (6).
    PingSpec master;
    master.discover = 1;
    master.mode = 6;
    master.ranges = "0-511";
    send(pingBytes(master));
    process();
    auto got = answers(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(destinations(got), (std::vector<std::string>{"192.0.2.2", "192.0.2.255"}));
    for (const auto& d : got) {
        expectOurPing(d, 0);
    }
    auto systems = ms_->RemoteSystems();
    ASSERT_EQ(systems.size(), 1u);
    EXPECT_EQ(systems[0].address, B);
    EXPECT_EQ(systems[0].mode, 2);
    EXPECT_TRUE(systems[0].sending);
    EXPECT_TRUE(systems[0].multiSyncCapable);
    EXPECT_EQ(systems[0].ranges, "0-511");
    EXPECT_EQ(systems[0].uuid, "") << "\"Unknown\" is never taken as a uuid";
    ms_->ProcessControlPacket(false); // our own broadcast, back from the link: no record

    // An older player (version 1, 176 bytes) is recorded without ranges and
    // not answered.
    PingSpec old;
    old.version = 1;
    old.extra = 169;
    old.host = "older";
    old.address[3] = 5;
    old.ranges = "ignored";
    send(pingBytes(old));
    // Too short; a version 1 of 177 bytes; a version 2 over 214.
    PingSpec shortPing;
    shortPing.extra = 168;
    send(pingBytes(shortPing));
    PingSpec longV1 = old;
    longV1.extra = 170;
    send(pingBytes(longV1));
    PingSpec longV2 = old;
    longV2.version = 2;
    longV2.extra = 215;
    send(pingBytes(longV2));
    // A discovery ping under our own host name is recorded, never answered.
    PingSpec twin;
    twin.discover = 1;
    twin.host = "rixtest";
    twin.address[3] = 6;
    send(pingBytes(twin));
    process();
    EXPECT_TRUE(answers(0).empty());
    systems = ms_->RemoteSystems();
    ASSERT_NE(remote(systems, "older"), nullptr);
    EXPECT_EQ(remote(systems, "older")->ranges, "");
    EXPECT_EQ(remote(systems, "older")->address, "192.0.2.5");
    ASSERT_NE(remote(systems, "rixtest"), nullptr);
    EXPECT_EQ(systems.size(), 3u);

    // A request only (0.0.0.0 with the flag): answered at its source, no record.
    PingSpec request;
    request.discover = 1;
    request.host = "asker";
    memset(request.address, 0, 4);
    send(pingBytes(request));
    process();
    got = answers(2);
    EXPECT_EQ(destinations(got), (std::vector<std::string>{"192.0.2.2", "192.0.2.255"}));
    EXPECT_EQ(remote(ms_->RemoteSystems(), "asker"), nullptr);
    ms_->ProcessControlPacket(false);

    // Counted per sender: four pings and three errors from B, nothing from ourselves.
    Json::Value stats = ms_->GetSyncStats();
    ASSERT_EQ(stats["systems"].size(), 1u);
    const Json::Value& s = stats["systems"][0];
    EXPECT_EQ(s["sourceIP"].asString(), B);
    EXPECT_EQ(s["hostname"].asString(), "peer");
    EXPECT_EQ(s["pktPing"].asUInt(), 4u);
    EXPECT_EQ(s["pktError"].asUInt(), 3u);
    EXPECT_EQ(stats["masterIP"].asString(), "");
    ms_->ResetSyncStats();
    EXPECT_EQ(ms_->GetSyncStats()["systems"].size(), 0u);

    // The system list: our local address, then the three remote systems.
    Json::Value list = ms_->GetSystems(false, true);
    ASSERT_EQ(list["systems"].size(), 4u);
    EXPECT_EQ(list["systems"][0]["address"].asString(), A);
    EXPECT_EQ(list["systems"][0]["hostname"].asString(), "rixtest");
    EXPECT_EQ(list["systems"][1]["hostname"].asString(), "peer");
    EXPECT_TRUE(list["systems"][1]["multisync"].asBool());
    EXPECT_EQ(list["systems"][1]["typeId"].asInt(), 13);
    EXPECT_EQ(list["systems"][1]["majorVersion"].asUInt(), 9u);
    EXPECT_EQ(list["systems"][1]["version"].asString(), "9.2-test");
}

// Quiet systems are pinged again after 4,800 s (players by ping with the
// discover flag, others over HTTP), dropped after 7,200 s, and one gone for
// 36,000 s brings a discovery ping; the hourly ping goes out meanwhile.
TEST_F(DiscoveryNet, AgeingOnASteppedClock) {
    ASSERT_EQ(net_->b.run("ip addr replace 192.0.2.10/24 dev rixb0"), 0);
    WebStub web(net_->b, {"192.0.2.10"});
    web.page("192.0.2.10", "/", 200, "<html>a plain page</html>");
    ASSERT_TRUE(web.start());

    const time_t t0 = clock_;
    ms_->UpdateSystem(13, 9, 2, 2, B, "peer", "9.2", "Pi 4", "", "Unknown", true, false);
    ms_->UpdateSystem(0, 0, 0, 0, "192.0.2.10", "192.0.2.10", "Unknown", "Unknown", "0-0",
                      "Unknown", false, false);
    ms_->PeriodicPing(); // the first hourly ping; the minute starts
    auto got = answers(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(dotted(got[0].destination), "192.0.2.255");
    expectOurPing(got[0], 0);

    clock_ = t0 + 30;
    ms_->PeriodicPing();
    EXPECT_TRUE(answers(0).empty()) << "nothing within the minute";

    clock_ = t0 + 4801;
    ms_->PeriodicPing();
    got = answers(2);
    ASSERT_EQ(got.size(), 2u) << "the hourly ping and the re-ping";
    for (const auto& d : got) {
        const bool unicast = dotted(d.destination) == B;
        expectOurPing(d, unicast ? 1 : 0);
    }
    EXPECT_EQ(destinations(got), (std::vector<std::string>{"192.0.2.2", "192.0.2.255"}));
    EXPECT_EQ(web.requests("192.0.2.10", "/"), 1) << "the web-only system is probed again";
    ASSERT_EQ(ms_->RemoteSystems().size(), 2u);

    clock_ = t0 + 7201;
    ms_->PeriodicPing();
    auto systems = ms_->RemoteSystems();
    ASSERT_EQ(systems.size(), 1u) << "the player is gone, the probed page was seen at 4,801 s";
    EXPECT_EQ(systems[0].address, "192.0.2.10");
    answers(0);

    // Gone for more than ten hours: removed, and a discovery ping follows.
    clock_ = t0 + 4801 + 36001;
    ms_->PeriodicPing();
    EXPECT_TRUE(ms_->RemoteSystems().empty());
    got = answers(2);
    int discovering = 0;
    for (const auto& d : got) {
        discovering += d.bytes.size() > 8 && d.bytes[8] == 1;
    }
    EXPECT_EQ(discovering, 1);
}

// The HTTP round against web stubs in B: each page and its follow-up give a
// type code, versions and texts; pages no detector knows are listed only
// for items named one by one; a 404 is not evaluated.
TEST_F(DiscoveryNet, HttpRoundIdentifiesControllers) {
    std::vector<std::string> addresses;
    for (int i = 10; i <= 21; ++i) {
        addresses.push_back("192.0.2." + std::to_string(i));
        ASSERT_EQ(net_->b.run("ip addr replace " + addresses.back() + "/24 dev rixb0"), 0);
    }
    WebStub web(net_->b, addresses);
    const std::string playerPage = "<title>Morvek Player - RIX</title> and a WLED UI text";
    // .10 a player (its page also names WLED: the player's detector comes first).
    web.page("192.0.2.10", "/", 200, playerPage);
    web.page("192.0.2.10", "/api/system/info?simple=1", 200,
             R"({"HostName":"stage","Version":"9.1","Variant":"Pi 4","Mode":"master",)"
             R"("majorVersion":9,"minorVersion":1,"uuid":"U-10","channelRanges":"0-1023"})");
    // .11 a player page whose info request fails: the WLED detector takes it.
    web.page("192.0.2.11", "/", 200, playerPage);
    web.page("192.0.2.11", "/json/info", 200, R"({"ver":"0.14.2","arch":"esp32"})");
    // .12-.14 brand controllers, .15 WLED 0.14.
    const std::string brand = "<link href=\"css/morvek.css\">";
    web.page("192.0.2.12", "/", 200,
             brand + "<tr><td>Name:</td><td class=\"v\">porch</td></tr>"
                     "<tr><td>SW Version:</td><td class=\"v\">porch - 2.5</td></tr>");
    web.page("192.0.2.12", "/status.xml", 200, "<r><p>3</p><fv>x</fv><n>ignored</n></r>");
    web.page("192.0.2.13", "/", 200, brand);
    web.page("192.0.2.13", "/status.xml", 200, "<r><p>128</p><np>32</np><n>big</n><fv>v 4.1</fv></r>");
    web.page("192.0.2.14", "/", 200, brand);
    web.page("192.0.2.14", "/status.xml", 200, "<r><p>128</p><np>24</np><n>mid</n><fv>3.7</fv></r>");
    web.page("192.0.2.15", "/", 200, "WLED UI");
    web.page("192.0.2.15", "/json/info", 200, R"({"ver":"0.14","arch":7})");
    // .16 a plain page named alone; .17 a 404 named alone; .18 a plain page
    // from a universe address; .19 a plain page inside a subnet item; .20 a
    // brand page whose document has no "<p>"; .21 an ESPixelStick with an
    // empty host name.
    web.page("192.0.2.16", "/", 200, "<html>plain</html>");
    web.page("192.0.2.18", "/", 200, "<html>plain</html>");
    web.page("192.0.2.19", "/", 200, "<html>plain</html>");
    web.page("192.0.2.20", "/", 200, brand);
    web.page("192.0.2.20", "/status.xml", 200, "<r><q>1</q></r>");
    web.page("192.0.2.21", "/", 200, "<script src=\"esps.js\"></script>");
    web.page("192.0.2.21", "/conf", 200, R"({"network":{"hostname":""}})");
    ASSERT_TRUE(web.start());

    SetSetting("MultiSyncHTTPSubnets",
               "192.0.2.10, 192.0.2.11,192.0.2.[12-15],192.0.2.16,192.0.2.17,192.0.2.19/32,"
               "192.0.2.20,192.0.2.21,127.0.0.1");
    std::ofstream(dir_ + "/config/co-universes.json")
        << R"({"channelOutputs":[{"type":"universes","universes":[{"address":"192.0.2.18"},)"
        << R"({"address":5},{"id":2}]},{"type":"other"}]})";
    ms_->PerformHTTPDiscovery();

    std::map<std::string, MultiSyncSystem> found;
    for (const auto& s : ms_->RemoteSystems()) {
        found[s.address] = s;
    }
    struct Want {
        const char* address;
        int type;
        unsigned major, minor;
        const char* host;
        const char* version;
        int mode;
        bool sending;
    } wants[] = {
        {"192.0.2.10", 13, 9, 1, "stage", "9.1", 2, true},
        {"192.0.2.11", 251, 0, 14, "192.0.2.11", "0.14.2", 1, false},
        {"192.0.2.12", 131, 0, 0, "porch", "2.5", 1, false},
        {"192.0.2.13", 137, 4, 0, "big", "v 4.1", 1, false},
        {"192.0.2.14", 128, 3, 7, "mid", "3.7", 1, false},
        {"192.0.2.15", 251, 0, 0, "192.0.2.15", "0.14", 1, false},
        {"192.0.2.16", 0, 0, 0, "192.0.2.16", "Unknown", 0, false},
        {"192.0.2.18", 0, 0, 0, "192.0.2.18", "Unknown", 0, false},
        {"192.0.2.20", 0, 0, 0, "192.0.2.20", "Unknown", 0, false},
        {"192.0.2.21", 0, 0, 0, "192.0.2.21", "Unknown", 0, false},
    };
    for (const auto& w : wants) {
        auto it = found.find(w.address);
        ASSERT_NE(it, found.end()) << w.address;
        const MultiSyncSystem& s = it->second;
        EXPECT_EQ((int)s.type, w.type) << w.address;
        EXPECT_EQ(s.majorVersion, w.major) << w.address;
        EXPECT_EQ(s.minorVersion, w.minor) << w.address;
        EXPECT_EQ(s.hostname, w.host) << w.address;
        EXPECT_EQ(s.version, w.version) << w.address;
        EXPECT_EQ(s.mode, w.mode) << w.address;
        EXPECT_EQ(s.sending, w.sending) << w.address;
        EXPECT_FALSE(s.multiSyncCapable) << w.address;
    }
    EXPECT_EQ(found.size(), sizeof(wants) / sizeof(wants[0])) << "no .17 (404), no .19 (subnet)";
    EXPECT_EQ(found["192.0.2.10"].uuid, "U-10");
    EXPECT_EQ(found["192.0.2.10"].ranges, "0-1023");
    EXPECT_EQ(found["192.0.2.10"].model, "Raspberry Pi 4");
    EXPECT_EQ(found["192.0.2.11"].model, "esp32");
    EXPECT_EQ(found["192.0.2.15"].model, "") << "an \"arch\" of the wrong type reads as empty";
    EXPECT_EQ(found["192.0.2.16"].model, "Unknown");
    EXPECT_EQ(found["192.0.2.16"].ranges, "0-0");
    EXPECT_EQ(web.requests("192.0.2.17", "/"), 1);
    EXPECT_EQ(web.requests("192.0.2.19", "/"), 1);

    // The list shows them with their type texts.
    Json::Value list = ms_->GetSystems(false, false);
    bool sawBrand = false;
    for (const auto& s : list["systems"]) {
        if (s["address"].asString() == "192.0.2.13") {
            sawBrand = true;
            EXPECT_EQ(s["type"].asString(), MultiSync::GetTypeString(137, false));
            EXPECT_EQ(s["multiSyncCapable"].asInt(), 0);
        }
    }
    EXPECT_TRUE(sawBrand);
}

// The configuration protocol over the MultiSync port: a tool in B queries,
// stores and reads back a block and passes pixel data through; the
// daemon's receiver in A answers. First without an SPI handle (the running
// daemon), then with the scripted board the probe found.
TEST_F(DiscoveryNet, MorvekDatagrams) {
    auto script = std::make_shared<SpiScript>();
    UseScriptedSPI(script);
    auto command = [](uint8_t board, uint8_t cmd, size_t size) {
        Bytes b(size, 0);
        for (size_t i = 0; i < size; ++i) {
            b[i] = (uint8_t)(i * 3 + 1);
        }
        for (int i = 0; i < 5; ++i) {
            b[(size_t)i] = 0x55;
        }
        b[5] = board;
        b[6] = cmd;
        if (size > 7) {
            b[7] = 0;
        }
        return b;
    };
    auto be32 = [](const Bytes& b, size_t at) {
        return dotted((uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 |
                      (uint32_t)b[at + 3] << 24);
    };
    char host[64] = {0};
    gethostname(host, sizeof(host));
    host[31] = 0;

    // Query: 60 bytes, the player's host name, address, gateway and mask.
    send(command(0xCC, 0, 7));
    process();
    auto got = answers(1);
    ASSERT_EQ(got.size(), 1u);
    Bytes q = got[0].bytes;
    ASSERT_EQ(q.size(), 60u);
    EXPECT_EQ(Bytes(q.begin(), q.begin() + 7), command(0xCC, 0, 7));
    EXPECT_EQ(text(q, 7, 33), host);
    EXPECT_EQ(q[39], 0);
    EXPECT_EQ(be32(q, 40), A);
    EXPECT_EQ(be32(q, 44), "255.255.255.255") << "no default route";
    EXPECT_EQ(be32(q, 48), "255.255.255.0");
    EXPECT_EQ(Bytes(q.begin() + 52, q.end()), Bytes(8, 0)) << "no SPI: no hardware bytes";

    // Configure player: 53 bytes, command byte 3.
    send(command(0xCD, 3, 7));
    process();
    got = answers(1);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].bytes.size(), 53u);
    EXPECT_EQ(got[0].bytes[6], 3);
    EXPECT_EQ(be32(got[0].bytes, 40), A);

    // Set data: the file is written; without SPI the status is 254.
    const Bytes block = command(0xCC, 1, 1024);
    send(block);
    process();
    got = answers(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, (Bytes{0x55, 0x55, 0x55, 0x55, 0x55, 0xCC, 1, 254}));
    std::ifstream file(dir_ + "/config/MorvekDefault.cfg", std::ios::binary);
    const Bytes stored((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, block);

    // Get data: the stored block with byte 6 set to 2.
    send(command(0xCC, 2, 7));
    process();
    got = answers(1);
    ASSERT_EQ(got.size(), 1u);
    Bytes expected = block;
    expected[6] = 2;
    EXPECT_EQ(got[0].bytes, expected);

    // A set data one byte short is dropped: no answer, the file unchanged.
    // A get data of a board without a file answers nothing; unknown
    // identifiers and commands are ignored.
    send(command(0xCC, 1, 1023));
    send(command(0xCD, 2, 7));
    send(command(0xCE, 0, 7));
    send(command(0xCC, 9, 7));
    send(Bytes{0x55, 0x55});
    process();
    EXPECT_TRUE(answers(0).empty());
    std::ifstream again(dir_ + "/config/MorvekDefault.cfg", std::ios::binary);
    EXPECT_EQ(Bytes((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()),
              block);

    // With the board the probe found: the query carries its 8 bytes and a
    // set data configures it (two frames, status 0).
    script->answer = {2, 1, 0, 4, 5, 6, 7, 8};
    ASSERT_EQ(DetectMorvekHardware(0), 1);
    send(command(0xCC, 0, 7));
    process();
    got = answers(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Bytes(got[0].bytes.begin() + 52, got[0].bytes.end()),
              (Bytes{2, 1, 0, 4, 5, 6, 7, 8}));
    script->frames.clear();
    send(block);
    process();
    got = answers(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes[7], 0);
    ASSERT_EQ(script->frames.size(), 2u);
    EXPECT_EQ(Bytes(script->frames[1].sent.begin(), script->frames[1].sent.begin() + 1024), block);

    // While a sequence plays, a set data without byte 7 set is stored but
    // leaves the board alone: status 255.
    mkdir((dir_ + "/sequences").c_str(), 0775);
    pipeline_test::writeSequence(dir_, "s.mseq", 800, 8, 25);
    sequence = new Sequence();
    sequence->StartSequence("s.mseq", 0);
    ASSERT_TRUE(sequence->IsSequenceRunning());
    script->frames.clear();
    Bytes playing = block;
    playing[20] ^= 0xFF;
    send(playing);
    process();
    got = answers(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes[7], 255);
    EXPECT_TRUE(script->frames.empty());
    std::ifstream written(dir_ + "/config/MorvekDefault.cfg", std::ios::binary);
    EXPECT_EQ(Bytes((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>()),
              playing);
    sequence->CloseSequenceFile();

    // Pass-through with "ZebEnabled": offset 31,752 fits the frame exactly,
    // 31,753 does not (no frame); a short datagram is dropped.
    SetSetting("ZebEnabled", 1);
    auto passThrough = [](int offset, size_t size) {
        Bytes b(size, 0x42);
        for (int i = 0; i < 5; ++i) {
            b[(size_t)i] = 0xCC;
        }
        b[5] = 0x55;
        b[6] = (uint8_t)(offset & 0xFF);
        b[7] = (uint8_t)(offset >> 8);
        return b;
    };
    script->frames.clear();
    send(passThrough(31752, 1024));
    process();
    ASSERT_EQ(script->frames.size(), 1u);
    const auto& f = script->frames[0];
    EXPECT_FALSE(f.received) << "transmit only";
    EXPECT_EQ(Bytes(f.sent.begin(), f.sent.begin() + 6), (Bytes{0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0x55}));
    EXPECT_EQ(std::count(f.sent.begin() + 6 + 31752, f.sent.end(), 0x42), 1016);
    EXPECT_EQ(std::count(f.sent.begin() + 6, f.sent.begin() + 6 + 31752, 0), 31752);
    send(passThrough(31753, 1024));
    send(passThrough(0, 1023));
    process();
    EXPECT_EQ(script->frames.size(), 1u);
    EXPECT_TRUE(answers(0).empty()) << "pass-through is never answered";
    EXPECT_EQ(ChannelOutputThreadIsEnabled(), 1) << "the output is started again";
    DisableChannelOutput();
    send(passThrough(0, 1024));
    process();
    EXPECT_EQ(script->frames.size(), 2u);
    EXPECT_EQ(ChannelOutputThreadIsEnabled(), 0) << "an output that was off stays off";
    EnableChannelOutput();
}

// Statistics records are bounded: datagrams from 1,030 spoofed sources
// (raw IP from B, a route in A so they are accepted) leave at most 1,024
// records, and junk that fails the header checks leaves none.
TEST_F(DiscoveryNet, StatisticsRecordsAreBounded) {
    ASSERT_EQ(net_->a.run("ip route replace 198.18.0.0/15 dev rixa0"), 0);
    int raw = net_->b.openSocket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    ASSERT_GE(raw, 0);
    auto spoof = [&](uint32_t source, const Bytes& payload) {
        Bytes p(28 + payload.size(), 0);
        p[0] = 0x45;
        p[2] = (uint8_t)(p.size() >> 8);
        p[3] = (uint8_t)p.size();
        p[8] = 64;
        p[9] = 17; // UDP
        const uint32_t src = htonl(source);
        memcpy(&p[12], &src, 4);
        inet_pton(AF_INET, A, &p[16]);
        p[20] = 0x9c; // source port 40000
        p[21] = 0x40;
        p[22] = (uint8_t)(kPort >> 8);
        p[23] = (uint8_t)kPort;
        p[24] = (uint8_t)((8 + payload.size()) >> 8);
        p[25] = (uint8_t)(8 + payload.size());
        memcpy(&p[28], payload.data(), payload.size());
        sockaddr_in to;
        memset(&to, 0, sizeof(to));
        to.sin_family = AF_INET;
        inet_pton(AF_INET, A, &to.sin_addr);
        ASSERT_EQ(sendto(raw, p.data(), p.size(), 0, (sockaddr*)&to, sizeof(to)), (ssize_t)p.size());
    };
    const Bytes blank = {'R', 'I', 'X', 'D', 3, 0, 0};
    const Bytes junk = {'R', 'I', 'X', 'E', 3, 0, 0};
    const uint32_t base = 0xC6120001; // 198.18.0.1
    for (uint32_t i = 0; i < 1030; ++i) {
        spoof(base + i, blank);
        spoof(base + 0x10000 + i, junk); // 198.19.x.y
        if (i % 100 == 99) {
            process(); // the receive buffer holds a few hundred at a time
        }
    }
    process();
    close(raw);
    const auto stats = ms_->SyncStatsSnapshot();
    EXPECT_EQ(stats.size(), MultiSync::kMaxStatsRecords);
    size_t junkRecords = 0;
    for (const auto& s : stats) {
        junkRecords += s.sourceIP.compare(0, 7, "198.19.") == 0;
    }
    EXPECT_EQ(junkRecords, 0u);
    EXPECT_EQ(net_->a.run("ip route del 198.18.0.0/15 dev rixa0"), 0);
}

// A player known from its pings is a known sender: its remote commands
// run, and its sync packets name it as the master in the statistics.
TEST_F(DiscoveryNet, PingedPlayersAreKnownSendersAndMasters) {
    static bool registered = false;
    if (!registered) {
        CommandManager::INSTANCE.addCommand(new RecordCommand()); // the registry owns it
        registered = true;
    }
    gRan.clear();
    send(commandBytes("Discovery Test Record", "before"));
    process();
    EXPECT_TRUE(gRan.empty()) << "an unknown sender's command is refused";
    PingSpec p;
    send(pingBytes(p));
    process();
    send(commandBytes("Discovery Test Record", "after"));
    process();
    EXPECT_EQ(gRan, std::vector<std::string>{"after"});

    settings.mode = REMOTE_MODE;
    Bytes sync = {'R', 'I', 'X', 'D', 1, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}; // sequence open
    const std::string name = "song.mseq";
    sync.insert(sync.end(), name.begin(), name.end());
    sync.push_back(0);
    sync[5] = (uint8_t)(sync.size() - 7);
    send(sync);
    process();
    Json::Value stats = ms_->GetSyncStats();
    EXPECT_EQ(stats["masterIP"].asString(), B);
    EXPECT_EQ(stats["masterHostname"].asString(), "peer");
    settings.mode = PLAYER_MODE;
}
