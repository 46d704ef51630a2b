// MultiSync over real sockets: three namespaces on a bridge (A 192.0.2.1,
// B .2, C .3). What a master sends is received by plain UDP sockets and
// compared with bytes written here from the wire layout; what a remote
// receives is queued first, so that real batches form, and then read by one
// ProcessControlPacket call. The followers act on the real running sequence
// (sequence files in a temporary media directory) and on a recording media
// fake.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MultiSync.h"
#include "Player.h"
#include "common.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "NetNamespace.h"
#include "NetworkMonitor.h"
#include "PipelineFixture.h"
#include "RecordingSyncPlugin.h"
#include "Sequence.h"
#include "UdpTestNet.h"
#include "channeloutput/channeloutputthread.h"
#include "command.h"
#include "log.h"
#include "settings.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint16_t kPort = 32320;
constexpr const char* kGroup = "239.82.73.88";
constexpr int kStepMS = 25;

// ---- packets as the wire layout has them, written independently ------------

Bytes header(uint8_t type, size_t extra) {
    return {'R', 'I', 'X', 'D', type, (uint8_t)(extra & 0xFF), (uint8_t)(extra >> 8)};
}

Bytes syncBytes(uint8_t action, uint8_t fileType, int32_t frame, float seconds,
                const std::string& name) {
    Bytes b = header(1, 11 + name.size());
    b.push_back(action);
    b.push_back(fileType);
    uint32_t f = (uint32_t)frame, s;
    memcpy(&s, &seconds, 4);
    for (uint32_t v : {f, s}) {
        for (int i = 0; i < 4; ++i) {
            b.push_back((uint8_t)(v >> (8 * i)));
        }
    }
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    return b;
}

Bytes commandBytes(const std::string& hosts, const std::string& command,
                   const std::vector<std::string>& args) {
    Bytes body = {(uint8_t)args.size()};
    for (const std::string* t : {&hosts, &command}) {
        body.insert(body.end(), t->begin(), t->end());
        body.push_back(0);
    }
    for (const auto& a : args) {
        body.insert(body.end(), a.begin(), a.end());
        body.push_back(0);
    }
    Bytes b = header(6, body.size());
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

std::string dottedAddress(uint32_t a) {
    in_addr in;
    in.s_addr = a;
    return inet_ntoa(in);
}

// A UDP socket in `ns` bound to `address` (any port) for sending raw
// datagrams to a receiver.
int senderSocket(const NetNamespace& ns, const char* address) {
    int fd = ns.openSocket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    if (fd >= 0 && bind(fd, (sockaddr*)&a, sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void sendTo(int fd, const char* address, const Bytes& b) {
    sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    inet_pton(AF_INET, address, &to.sin_addr);
    ASSERT_EQ(sendto(fd, b.data(), b.size(), 0, (sockaddr*)&to, sizeof(to)), (ssize_t)b.size());
}

// The command a remote command packet runs, recording its arguments.
std::mutex gRanLock;
std::vector<std::string> gRan;
class RecordCommand : public Command {
public:
    RecordCommand() : Command("MultiSync Test Record") {}
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override {
        std::lock_guard<std::mutex> l(gRanLock);
        gRan.push_back(args.empty() ? "" : args[0]);
        return std::make_unique<Result>("ok");
    }
};

std::vector<std::string> ran() {
    std::lock_guard<std::mutex> l(gRanLock);
    return gRan;
}

// The follower's media calls, recorded; "open" makes a file the playing one.
class RecordingMedia : public MultiSyncMedia {
public:
    bool IsOpen() override { return !playing.empty(); }
    std::string PlayingName() override { return playing; }
    void Close() override {
        calls.push_back("close " + playing);
        playing.clear();
    }
    bool Open(const std::string& f) override {
        calls.push_back("open " + f);
        playing = f;
        return true;
    }
    bool Start(const std::string& f) override {
        calls.push_back("start " + f);
        return true;
    }
    bool Matches(const std::string& f) override { return f == playing; }
    void UpdatePosition(const std::string& f, float s) override {
        char text[64];
        snprintf(text, sizeof(text), "position %s %.2f", f.c_str(), (double)s);
        calls.push_back(text);
    }
    std::string playing;
    std::vector<std::string> calls;
};

class MultiSyncNet : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        net_ = new NetNamespaceBridge("ms");
        CommandManager::INSTANCE.addCommand(new RecordCommand()); // the registry owns it
    }
    static void TearDownTestSuite() {
        delete net_;
        net_ = nullptr;
    }

    void SetUp() override {
        if (!net_->ok()) {
            GTEST_SKIP() << net_->error();
        }
        std::string tmpl = ::testing::TempDir() + "/rixmsXXXXXX";
        dir_ = mkdtemp(&tmpl[0]);
        setenv("MEDIADIR", dir_.c_str(), 1);
        mkdir((dir_ + "/sequences").c_str(), 0775);
        SetLogFile("", true);
        RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_WARN);
        LoadSettings(nullptr);
        settings.mode = PLAYER_MODE;
        {
            std::lock_guard<std::mutex> l(gRanLock);
            gRan.clear();
        }
    }

    void TearDown() override {
        ms_.reset();
        if (home_) {
            home_->leave();
            home_ = nullptr;
        }
        if (sequence) {
            EXPECT_EQ(StopChannelOutputThread(), 0);
            delete sequence;
            sequence = nullptr;
        }
        for (int fd : fds_) {
            close(fd);
        }
        settings.mode = PLAYER_MODE;
        LoadSettings(nullptr);
        if (!dir_.empty()) {
            std::string cmd = "rm -rf '" + dir_ + "'";
            EXPECT_EQ(system(cmd.c_str()), 0);
            unsetenv("MEDIADIR");
        }
    }

    // The test's thread stays inside `ns` until the test ends, so every
    // socket MultiSync makes (some are made on first use) lives there.
    void live(NetNamespace& ns) {
        ASSERT_TRUE(ns.enter());
        home_ = &ns;
    }

    int keep(int fd) {
        EXPECT_GE(fd, 0);
        fds_.push_back(fd);
        return fd;
    }

    std::vector<Datagram> take(int fd, size_t n) { return receiveDatagrams(fd, n, 2000, 30); }

    // Lets queued datagrams reach the receive socket, then reads them in one go.
    void process() {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        ms_->ProcessControlPacket(false);
    }

    const MultiSyncStats* record(const std::vector<MultiSyncStats>& all, const std::string& ip) {
        for (const auto& s : all) {
            if (s.sourceIP == ip) {
                return &s;
            }
        }
        return nullptr;
    }

    static NetNamespaceBridge* net_;
    NetNamespace* home_ = nullptr;
    std::string dir_;
    RecordingSyncPlugin hooks_; // outlives ms_, which calls it at shut-down
    std::unique_ptr<MultiSync> ms_;
    std::vector<int> fds_;
};

NetNamespaceBridge* MultiSyncNet::net_ = nullptr;

} // namespace

TEST(MultiSyncInterfaces, NameRules) {
    struct Case {
        const char* address;
        const char* name;
        bool ok;
    } cases[] = {
        {"", "eth0", true},      {"", "usb0", false},      {"", "tether", false},
        {"", "SoftAp0", false},  {"", "lo", false},        {"", "lo0", true},
        {"127.0.0.1", "eth0", false}, {"127", "eth0", true}, {"192.0.2.1", "wlan0", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MultiSync::isSupportedForMultisync(c.address, c.name), c.ok)
            << c.address << " " << c.name;
    }
}

// Links named usb0 and SoftAp0 never enter the table; lo0 does. Removing an
// unknown interface changes nothing; an address event adds one back.
TEST(MultiSyncInterfaces, TableFromTheKernelsInterfaces) {
    NetNamespace ns("msif");
    if (!ns.ok()) {
        GTEST_SKIP() << ns.error();
    }
    int i = 0;
    for (const char* name : {"usb0", "SoftAp0", "lo0"}) {
        ++i;
        const std::string address = "192.0.2." + std::to_string(10 + i);
        ASSERT_EQ(ns.run(std::string("ip link add ") + name + " type veth peer name peer" +
                         std::to_string(i) + " && ip addr add " + address + "/24 brd + dev " +
                         name + " && ip link set " + name + " up"),
                  0);
    }
    MultiSync ms;
    ASSERT_TRUE(ns.enter());
    EXPECT_TRUE(ms.FillInInterfaces());
    EXPECT_FALSE(ms.FillInInterfaces()) << "nothing new the second time";
    EXPECT_EQ(ms.InterfaceNames(), std::vector<std::string>{"lo0"});
    EXPECT_FALSE(ms.RemoveInterface("eth9"));
    EXPECT_EQ(ms.InterfaceNames(), std::vector<std::string>{"lo0"});
    EXPECT_TRUE(ms.RemoveInterface("lo0"));
    EXPECT_TRUE(ms.InterfaceNames().empty());
    ms.NetworkChanged((int)NetEventType::NEW_ADDR, 1, "lo0");
    EXPECT_EQ(ms.InterfaceNames(), std::vector<std::string>{"lo0"});
    ms.NetworkChanged((int)NetEventType::DEL_ADDR, 0, "lo0");
    EXPECT_TRUE(ms.InterfaceNames().empty());
    ns.leave();
}

// A master's sequence positions go out for frames 0, 4, ... 32, then every
// 10; nothing follows a stop until the next start, which sends frame 0
// again; media positions go out when their half-second count changes. The
// hooks see every call, and every packet matches the wire layout.
TEST_F(MultiSyncNet, MasterCadenceAndMediaLimiter) {
    SetSetting("MultiSyncEnabled", 1);
    SetSetting("MultiSyncRemotes", NetNamespaceBridge::kAddressB);
    ms_.reset(new MultiSync());
    live(net_->a);
    ASSERT_TRUE(ms_->Init());
    EXPECT_TRUE(ms_->isSendingEnabled());
    ms_->addMultiSyncPlugin(&hooks_);
    int atB = keep(udpReceiver(net_->b, kPort, NetNamespaceBridge::kAddressB));
    int atC = keep(udpReceiver(net_->c, kPort, NetNamespaceBridge::kAddressC, {kGroup}));

    const std::string seq = "show.mseq";
    std::vector<Bytes> expected;
    ms_->SendSeqOpenPacket(seq);
    expected.push_back(syncBytes(3, 0, 0, 0.0f, seq));
    ms_->SendSeqSyncStartPacket(seq);
    expected.push_back(syncBytes(0, 0, 0, 0.0f, seq));
    for (int f = 0; f <= 60; ++f) {
        const float s = (float)f * 0.025f;
        ms_->SendSeqSyncPacket(seq, f, s);
        if ((f <= 32 && f % 4 == 0) || f == 42 || f == 52) {
            expected.push_back(syncBytes(2, 0, f, s, seq));
        }
    }
    ms_->SendSeqSyncStopPacket(seq);
    expected.push_back(syncBytes(1, 0, 0, 0.0f, seq));
    // The output thread may still report the sequence after its stop.
    ms_->SendSeqSyncPacket(seq, 61, 1.525f);
    ms_->SendSeqSyncPacket(seq, 80, 2.0f);
    ms_->SendSeqSyncStartPacket("next.mseq");
    expected.push_back(syncBytes(0, 0, 0, 0.0f, "next.mseq"));
    ms_->SendSeqSyncPacket("next.mseq", 0, 0.0f);
    expected.push_back(syncBytes(2, 0, 0, 0.0f, "next.mseq"));
    ms_->SendSeqSyncPacket("", 1, 0.0f); // an empty name sends nothing

    for (float s : {0.2f, 0.4f, 0.6f, 1.1f, 0.9f}) {
        ms_->SendMediaSyncPacket("song.mp3", s);
    }
    for (float s : {0.6f, 1.1f, 0.9f}) {
        expected.push_back(syncBytes(2, 1, 0, s, "song.mp3"));
    }
    ms_->SendMediaOpenPacket("song.mp3");
    expected.push_back(syncBytes(3, 1, 0, 0.0f, "song.mp3"));
    ms_->SendBlankingDataPacket();
    expected.push_back(header(3, 0));

    auto got = take(atB, expected.size());
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].bytes, expected[i]) << "packet " << i;
        EXPECT_EQ(dottedAddress(got[i].source), NetNamespaceBridge::kAddressA);
    }
    EXPECT_TRUE(receiveDatagrams(atC, 1, 100, 0).empty())
        << "a listed remote and no multicast flag: unicast only";

    int syncHooks = 0;
    for (const auto& e : hooks_.events()) {
        syncHooks += e.what == "sync" && !e.media && e.file == seq;
    }
    EXPECT_EQ(syncHooks, 63) << "the hooks see every frame, also after the stop";
    EXPECT_EQ(hooks_.events().back().what, "blank");
}

// Remotes: a host name is sent to what it resolves to, a dotted address as
// written, a name that does not resolve is skipped; duplicates are one.
TEST_F(MultiSyncNet, ListedRemotesBesideAnUnresolvableOne) {
    SetSetting("MultiSyncEnabled", 1);
    SetSetting("MultiSyncRemotes", " localhost, 192.0.2.2 ,");
    SetSetting("MultiSyncExtraRemotes", "no-such-host.invalid,192.0.2.2");
    ms_.reset(new MultiSync());
    ms_->sendingEnabled = true;
    live(net_->a);
    ASSERT_TRUE(ms_->OpenControlSockets());
    EXPECT_EQ(ms_->RemoteAddresses(), (std::vector<std::string>{"192.0.2.2", "127.0.0.1"}));
    int atB = keep(udpReceiver(net_->b, kPort, NetNamespaceBridge::kAddressB));
    int atLoopback = keep(udpReceiver(net_->a, kPort, "127.0.0.1"));
    ms_->SendBlankingDataPacket();
    for (int fd : {atB, atLoopback}) {
        auto got = take(fd, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].bytes, header(3, 0));
    }
}

// Without a listed remote a master sends by multicast even when
// "MultiSyncMulticast" is off; "MultiSyncBroadcast" adds the interface's
// broadcast address. B and C each get both.
TEST_F(MultiSyncNet, ImpliedMulticastAndBroadcast) {
    SetSetting("MultiSyncEnabled", 1);
    SetSetting("MultiSyncBroadcast", 1);
    ms_.reset(new MultiSync());
    ms_->sendingEnabled = true;
    live(net_->a);
    ASSERT_TRUE(ms_->OpenBroadcastSocket());
    ASSERT_TRUE(ms_->OpenControlSockets());
    EXPECT_TRUE(ms_->RemoteAddresses().empty());
    int atB = keep(udpReceiver(net_->b, kPort, NetNamespaceBridge::kAddressB, {kGroup}));
    int atC = keep(udpReceiver(net_->c, kPort, NetNamespaceBridge::kAddressC, {kGroup}));
    ms_->SendSeqSyncStartPacket("show.mseq");
    for (int fd : {atB, atC}) {
        auto got = take(fd, 2);
        ASSERT_EQ(got.size(), 2u);
        std::vector<std::string> destinations;
        for (const auto& d : got) {
            EXPECT_EQ(d.bytes, syncBytes(0, 0, 0, 0.0f, "show.mseq"));
            destinations.push_back(dottedAddress(d.destination));
        }
        std::sort(destinations.begin(), destinations.end());
        EXPECT_EQ(destinations,
                  (std::vector<std::string>{NetNamespaceBridge::kBroadcast, kGroup}));
    }
}

// A remote command for the one host that is this player runs here and sends
// nothing; for another host it goes to that host alone; a list with a comma
// goes to everybody.
TEST_F(MultiSyncNet, RemoteCommandRouting) {
    SetSetting("HostName", "alpha");
    SetSetting("MultiSyncRemotes", NetNamespaceBridge::kAddressC);
    ms_.reset(new MultiSync());
    live(net_->a);
    ASSERT_TRUE(ms_->Init()); // player without sync: the control socket opens on demand
    int atB = keep(udpReceiver(net_->b, kPort, NetNamespaceBridge::kAddressB));
    int atC = keep(udpReceiver(net_->c, kPort, NetNamespaceBridge::kAddressC));
    const std::string name = "MultiSync Test Record";

    ms_->SendRixCommandPacket("192.0.2.1", name, {"here"});
    ms_->SendRixCommandPacket("alpha", name, {"here too"});
    EXPECT_EQ(ran(), (std::vector<std::string>{"here", "here too"}));
    EXPECT_TRUE(receiveDatagrams(atC, 1, 100, 0).empty());

    ms_->SendRixCommandPacket("192.0.2.2", name, {"at B"});
    auto got = take(atB, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, commandBytes("192.0.2.2", name, {"at B"}));
    EXPECT_TRUE(receiveDatagrams(atC, 1, 100, 0).empty()) << "one host only";

    ms_->SendRixCommandPacket("192.0.2.3,alpha", name, {"both"});
    got = take(atC, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, commandBytes("192.0.2.3,alpha", name, {"both"}));
    ms_->SendRixCommandPacket("192.0.2.3,beta", name, {"not here"});
    EXPECT_EQ(take(atC, 1).size(), 1u);
    EXPECT_EQ(ran(), (std::vector<std::string>{"here", "here too", "both"}));
}

// The receive path: batches, header errors, the sender's records, the rules
// on who may send commands, and the follower's late join.
TEST_F(MultiSyncNet, ReceiveBatchesChecksAndRecords) {
    settings.mode = REMOTE_MODE;
    SetSetting("MultiSyncRemotes", NetNamespaceBridge::kAddressA); // A is a known player
    pipeline_test::writeSequence(dir_, "s.mseq", 800, 8, kStepMS);
    sequence = new Sequence();
    RecordingMedia media;
    ms_.reset(new MultiSync());
    ms_->setMediaControl(&media);
    live(net_->b);
    ASSERT_TRUE(ms_->Init());
    ASSERT_TRUE(ms_->OpenControlSockets());
    EXPECT_FALSE(ms_->isSendingEnabled()) << "remote mode never sends sync";
    int fromA = keep(senderSocket(net_->a, NetNamespaceBridge::kAddressA));
    int fromC = keep(senderSocket(net_->c, NetNamespaceBridge::kAddressC));
    int fromB = keep(senderSocket(net_->b, NetNamespaceBridge::kAddressB)); // our own address
    const char* B = NetNamespaceBridge::kAddressB;

    // A burst of positions is reduced to its newest; a media sync of the
    // same batch is kept. A late joiner starts at the packet's frame.
    for (int f : {100, 110, 120}) {
        sendTo(fromA, B, syncBytes(2, 0, f, 0.0f, "s.mseq"));
    }
    sendTo(fromA, B, syncBytes(2, 1, 0, 1.0f, "m.mp3"));
    process();
    EXPECT_TRUE(sequence->IsSequenceRunning("s.mseq"));
    EXPECT_EQ(MasterFramesPlayed, 120);
    EXPECT_EQ(media.calls, std::vector<std::string>{"position m.mp3 1.00"});
    auto stats = ms_->SyncStatsSnapshot();
    ASSERT_NE(record(stats, "192.0.2.1"), nullptr);
    EXPECT_EQ(record(stats, "192.0.2.1")->pktSyncSeqSync, 1u);
    EXPECT_EQ(record(stats, "192.0.2.1")->pktSyncMedSync, 1u);
    EXPECT_EQ(ms_->MasterAddress(), "192.0.2.1");

    // A valid sync is hidden neither by a later broken one nor by another
    // sender's sync of the same file.
    Bytes broken = syncBytes(2, 0, 900, 0.0f, "s.mseq");
    broken[5] += 1; // promises one byte more than it holds
    sendTo(fromA, B, syncBytes(2, 0, 130, 0.0f, "s.mseq"));
    sendTo(fromA, B, broken);
    sendTo(fromC, B, syncBytes(2, 0, 140, 0.0f, "s.mseq"));
    // Header errors count nothing.
    sendTo(fromA, B, Bytes{'R', 'I', 'X', 'D', 3, 0});
    sendTo(fromA, B, Bytes{'R', 'I', 'X', 'E', 3, 0, 0});
    process();
    stats = ms_->SyncStatsSnapshot();
    EXPECT_EQ(record(stats, "192.0.2.1")->pktSyncSeqSync, 2u);
    EXPECT_EQ(record(stats, "192.0.2.1")->pktError, 0u);
    ASSERT_NE(record(stats, "192.0.2.3"), nullptr);
    EXPECT_EQ(record(stats, "192.0.2.3")->pktSyncSeqSync, 1u);
    EXPECT_EQ(MasterFramesPlayed, 140);

    // Our own datagrams are processed but leave no record and no master.
    sendTo(fromB, B, syncBytes(2, 0, 150, 0.0f, "s.mseq"));
    process();
    EXPECT_EQ(MasterFramesPlayed, 150);
    EXPECT_EQ(ms_->MasterAddress(), "");
    EXPECT_EQ(record(ms_->SyncStatsSnapshot(), B), nullptr);

    // Commands: a known player's run; an unknown sender's are refused and
    // counted; our own come back from a broadcast and are ignored.
    sendTo(fromA, B, commandBytes("", "MultiSync Test Record", {"from A"}));
    sendTo(fromC, B, commandBytes("", "MultiSync Test Record", {"from C"}));
    sendTo(fromB, B, commandBytes("", "MultiSync Test Record", {"from B"}));
    sendTo(fromA, B, commandBytes("192.0.2.9", "MultiSync Test Record", {"elsewhere"}));
    sendTo(fromA, B, commandBytes("192.0.2.9,192.0.2.2", "MultiSync Test Record", {"listed"}));
    Bytes promises = commandBytes("", "MultiSync Test Record", {"x"});
    promises[7] = 3;
    sendTo(fromA, B, promises);
    Bytes legacy = header(0, 4);
    legacy.insert(legacy.end(), {'v', '5', '0', 0});
    sendTo(fromC, B, legacy);
    Bytes pluginNoNul = header(5, 3);
    pluginNoNul.insert(pluginNoNul.end(), {'a', 'b', 'c'});
    sendTo(fromA, B, pluginNoNul);
    process();
    EXPECT_EQ(ran(), (std::vector<std::string>{"from A", "listed"}));
    stats = ms_->SyncStatsSnapshot();
    EXPECT_EQ(record(stats, "192.0.2.1")->pktRixCommand, 2u);
    EXPECT_EQ(record(stats, "192.0.2.1")->pktError, 2u) << "the short command and the plug-in";
    EXPECT_EQ(record(stats, "192.0.2.3")->pktError, 2u) << "a command and a legacy command";
    EXPECT_EQ(record(stats, "192.0.2.3")->pktRixCommand, 0u);

    // A blank packet in remote mode is counted; a reset drops every record.
    sendTo(fromA, B, header(3, 0));
    process();
    EXPECT_EQ(record(ms_->SyncStatsSnapshot(), "192.0.2.1")->pktBlank, 1u);
    ms_->ResetSyncStats();
    EXPECT_TRUE(ms_->SyncStatsSnapshot().empty());

    // In player mode a sync packet is ignored, its sender still listed.
    settings.mode = PLAYER_MODE;
    sendTo(fromC, B, syncBytes(2, 0, 300, 0.0f, "s.mseq"));
    process();
    EXPECT_EQ(MasterFramesPlayed, 150);
    ASSERT_NE(record(ms_->SyncStatsSnapshot(), "192.0.2.3"), nullptr);
    EXPECT_EQ(record(ms_->SyncStatsSnapshot(), "192.0.2.3")->pktSyncSeqSync, 0u);
}

// The follower, one packet at a time, against the real sequence and the
// recording media. "remoteOffset" -500 moves every position back 0.5 s.
TEST_F(MultiSyncNet, FollowerTable) {
    settings.mode = REMOTE_MODE;
    SetSetting("remoteOffset", -500);
    for (const char* name : {"a.mseq", "b.mseq", "fallback.mseq"}) {
        pipeline_test::writeSequence(dir_, name, 800, 8, kStepMS);
    }
    sequence = new Sequence();
    RecordingMedia media;
    ms_.reset(new MultiSync());
    ms_->setMediaControl(&media);
    live(net_->b);
    ASSERT_TRUE(ms_->Init());
    EXPECT_FLOAT_EQ(ms_->RemoteOffset(), 0.5f);
    int fromA = keep(senderSocket(net_->a, NetNamespaceBridge::kAddressA));

    struct Step {
        Bytes packet;
        const char* running; // the running sequence's name afterwards, "" for none
        int master;          // MasterFramesPlayed afterwards
        std::vector<std::string> media;
        const char* what;
    } steps[] = {
        {syncBytes(2, 0, 40, 0.3f, "a.mseq"), "a.mseq", 40, {},
         "0.3 s less the offset is 0: a late join at the packet's frame"},
        {syncBytes(2, 0, 0, 2.0f, "a.mseq"), "a.mseq", 60, {}, "1.5 s at 25 ms a frame"},
        {syncBytes(1, 0, 0, 0.0f, "b.mseq"), "a.mseq", 60, {}, "another file's stop"},
        {syncBytes(0, 0, 0, 0.0f, "a.mseq"), "a.mseq", -1, {}, "a start of the running file"},
        {syncBytes(1, 0, 0, 0.0f, "a.mseq"), "", -1, {}, "its own stop"},
        {syncBytes(0, 0, 0, 0.0f, "missing.mseq"), "fallback.mseq", -1, {},
         "a missing file plays the fallback"},
        {syncBytes(2, 0, 70, 0.0f, "b.mseq"), "fallback.mseq", -1, {},
         "positions of others change nothing while it plays"},
        {syncBytes(0, 0, 0, 0.0f, "b.mseq"), "fallback.mseq", -1, {}, "nor do starts"},
        {syncBytes(3, 0, 0, 0.0f, "../b.mseq"), "fallback.mseq", -1, {},
         "a name with a directory part is refused"},
        {syncBytes(3, 1, 0, 0.0f, "one.mp3"), "fallback.mseq", -1, {"open one.mp3"},
         "media open"},
        {syncBytes(3, 1, 0, 0.0f, "two.mp3"), "fallback.mseq", -1,
         {"open one.mp3", "close one.mp3", "open two.mp3"}, "media open while other media plays"},
        {syncBytes(1, 1, 0, 0.0f, "one.mp3"), "fallback.mseq", -1,
         {"open one.mp3", "close one.mp3", "open two.mp3"}, "another media file's stop"},
        {syncBytes(2, 1, 0, 1.25f, "two.mp3"), "fallback.mseq", -1,
         {"open one.mp3", "close one.mp3", "open two.mp3", "position two.mp3 0.75"},
         "media position less the offset"},
        {syncBytes(1, 1, 0, 0.0f, "two.mp3"), "fallback.mseq", -1,
         {"open one.mp3", "close one.mp3", "open two.mp3", "position two.mp3 0.75",
          "close two.mp3"},
         "its own stop"},
        {syncBytes(3, 0, 0, 0.0f, "b.mseq"), "", -1, {}, "an open still opens the named file"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        sendTo(fromA, NetNamespaceBridge::kAddressB, s.packet);
        process();
        EXPECT_EQ(std::string(sequence->IsSequenceRunning() ? sequence->seqFilename : ""),
                  s.running);
        if (s.master >= 0) {
            EXPECT_EQ(MasterFramesPlayed, s.master);
        }
        if (!s.media.empty()) {
            EXPECT_EQ(media.calls, s.media);
        }
    }
    EXPECT_EQ(sequence->seqFilename, "b.mseq") << "opened, not started";
    auto stats = ms_->SyncStatsSnapshot();
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].pktError, 1u);
    EXPECT_EQ(stats[0].pktSyncSeqSync, 3u);
    EXPECT_EQ(stats[0].pktSyncMedOpen, 2u);
}

// A plug-in moves the local player to a time in a playlist: the entry the
// time falls in plays from the offset inside it, the first entry included;
// a time past the end changes nothing.
TEST_F(MultiSyncNet, SyncPlaylistToATime) {
    for (const char* name : {"a.mseq", "b.mseq"}) {
        pipeline_test::writeSequence(dir_, name, 400, 8, kStepMS); // 10 s each
    }
    mkdir((dir_ + "/playlists").c_str(), 0775);
    PutFileContents(dir_ + "/playlists/pl.json",
                    R"({"name": "pl", "mainPlaylist": [
                        {"type": "sequence", "sequenceName": "a.mseq"},
                        {"type": "sequence", "sequenceName": "b.mseq"}]})");
    sequence = new Sequence();
    Player::INSTANCE.Init();
    ms_.reset(new MultiSync());

    uint64_t ms = 25000;
    EXPECT_EQ(Player::INSTANCE.FindPosForMS(ms), -1) << "nothing loaded yet";
    ms_->SyncPlaylistToMS(12500, "pl", false);
    EXPECT_EQ(Player::INSTANCE.GetPlaylistName(), "pl");
    EXPECT_TRUE(sequence->IsSequenceRunning("b.mseq"));
    ASSERT_TRUE(pipeline_test::waitUntil([] { return channelOutputFrame >= 100; }));
    EXPECT_LT(channelOutputFrame, 150) << "2.5 s into the second entry";

    ms_->SyncPlaylistToMS(5000, "pl", false);
    EXPECT_TRUE(sequence->IsSequenceRunning("a.mseq")) << "the first entry is position 0";
    ms_->SyncPlaylistToMS(60000, "pl", false);
    EXPECT_TRUE(sequence->IsSequenceRunning("a.mseq")) << "past the end: nothing changes";

    ms = 25000;
    EXPECT_EQ(Player::INSTANCE.FindPosForMS(ms), -1);
    EXPECT_EQ(ms, 0u);
    ms = 15000;
    EXPECT_EQ(Player::INSTANCE.FindPosForMS(ms), 1);
    EXPECT_EQ(ms, 5000u);
    std::string seq, media = "kept";
    Player::INSTANCE.GetFilenamesForPos(0, seq, media);
    EXPECT_EQ(seq, "a.mseq");
    EXPECT_EQ(media, "kept") << "a sequence entry has no media";
    ms_->SyncStopAll();
    EXPECT_FALSE(sequence->IsSequenceRunning());
}

// Records are counted into while another thread (an HTTP worker) resets
// them: nothing counted may land in a freed record.
TEST_F(MultiSyncNet, ResetWhileCounting) {
    settings.mode = REMOTE_MODE;
    ms_.reset(new MultiSync());
    live(net_->b);
    ASSERT_TRUE(ms_->Init());
    int fromA = keep(senderSocket(net_->a, NetNamespaceBridge::kAddressA));
    std::atomic<bool> done{false};
    std::thread resetter([&] {
        while (!done) {
            ms_->ResetSyncStats();
            std::this_thread::yield();
        }
    });
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 24; ++i) {
            sendTo(fromA, NetNamespaceBridge::kAddressB, header(3, 0));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ms_->ProcessControlPacket(false);
    }
    done = true;
    resetter.join();
    process();
    for (const auto& s : ms_->SyncStatsSnapshot()) {
        EXPECT_LE(s.pktBlank, 480u);
    }
}

// Plug-in data reaches every hook even while the control socket is closed
// (and nothing is sent); a hook may itself send through MultiSync.
TEST(MultiSyncHooks, PluginDataWithTheSocketClosedAndHooksThatSendThemselves) {
    MultiSync ms;
    struct Forwarding : RecordingSyncPlugin {
        MultiSync* owner = nullptr;
        void SendPluginData(const std::string& name, const uint8_t* data, int length) override {
            RecordingSyncPlugin::SendPluginData(name, data, length);
            if (name == "outer") {
                owner->SendPluginData("inner", data, length);
            }
        }
    } first;
    RecordingSyncPlugin second;
    first.owner = &ms;
    ms.addMultiSyncPlugin(&first);
    ms.addMultiSyncPlugin(&second);
    ms.addMultiSyncPlugin(&second); // duplicates are allowed
    const uint8_t data[] = {1, 2, 3};
    ms.SendPluginData("outer", data, sizeof(data));
    ms.SendPluginData("", data, sizeof(data)); // an empty name: nothing at all
    std::vector<std::string> names;
    for (const auto& e : second.events()) {
        names.push_back(e.file);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"inner", "inner", "outer", "outer"}));
    EXPECT_EQ(first.events().size(), 2u);
    ms.removeMultiSyncPlugin(&second);
    ms.removeMultiSyncPlugin(&first);
    ms.removeMultiSyncPlugin(&first); // not in the list: nothing changes
    ms.SendPluginData("outer", data, sizeof(data));
    EXPECT_EQ(second.events().size(), 5u) << "one occurrence was removed";
    ms.removeMultiSyncPlugin(&second);
}
