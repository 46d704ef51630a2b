// Network input over real sockets: the input runs in namespace A (the test's
// thread enters it before anything is set up), senders are UDP sockets in
// namespace B. Every datagram is built here from the protocols' layouts; what
// the input stored is read from the running sequence's bridge buffer and the
// statistics answer.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "InputPackets.h"
#include "NetNamespace.h"
#include "Sequence.h"
#include "UdpTestNet.h"
#include "WarningHolder.h"
#include "channeloutput/channeloutputthread.h"
#include "common.h"
#include "e131bridge.h"
#include "log.h"
#include "settings.h"

using namespace inputpackets;

namespace {

const char* kA = NetNamespacePair::kAddressA;
const char* kB = NetNamespacePair::kAddressB;

// E1.31 unicast universes 1-2 on channels 1-1024, multicast universe 10 on
// 2001-2100, Art-Net universe 5 on 3001-3512.
const char* kConfig = R"({"channelInputs": [
  {"type": "universes", "enabled": 1, "timeout": 5000, "universes": [
    {"active": 1, "id": 1, "universeCount": 2, "startChannel": 1, "channelCount": 512,
     "type": 1, "address": "192.0.2.2", "priority": 100},
    {"active": 1, "id": 10, "universeCount": 1, "startChannel": 2001, "channelCount": 100,
     "type": 0, "priority": 100},
    {"active": 1, "id": 5, "universeCount": 1, "startChannel": 3001, "channelCount": 512,
     "type": 2, "priority": 0}]}]})";

// The kernel is asked for the port a socket is bound to, because the callbacks map knows only
// descriptors. A failed query gives 0, which matches none of the ports the tests look up (5568,
// 6454, 4048).
uint16_t localPort(int fd) {
    struct sockaddr_in a;
    socklen_t len = sizeof(a);
    memset(&a, 0, sizeof(a));
    if (getsockname(fd, (struct sockaddr*)&a, &len) != 0) {
        return 0;
    }
    return ntohs(a.sin_port);
}

// Each test gets its own namespace pair, temporary media folder and Sequence. Nothing listens
// until the test calls start, so a test can first occupy a port, change a kernel limit or leave
// the configuration out. No main loop runs: the test sends, then calls deliver, which stands for
// one turn of the loop.
class BridgeInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        // When the namespaces can't be made the test is skipped, but TearDown still runs. It
        // therefore has to cope with a pair that isn't ok, an empty dir and a null sequence.
        pair = std::make_unique<NetNamespacePair>("bi");
        if (!pair->ok()) {
            GTEST_SKIP() << pair->error();
        }
        std::string tmpl = ::testing::TempDir() + "/rixbridgeXXXXXX";
        // mkdtemp replaces the X's in the buffer it is given, so it needs a writable string and
        // not a literal.
        dir = mkdtemp(&tmpl[0]);
        mkdir((dir + "/config").c_str(), 0775);
        logPath = dir + "/test.log";
        SetLogFile(logPath, false);
        RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_WARN);
        // Some tests count lines in the log file, so the E131Bridge messages are let through down
        // to debug level while the other loggers stay at warnings.
        RixLogger::INSTANCE.SetLevel("E131Bridge", LOG_LEVEL_DEBUG);
        setenv("MEDIADIR", dir.c_str(), 1);
        LoadSettings(nullptr);
        // A socket belongs to the network namespace its thread is in when it is created. Entering
        // A here puts the sockets that Bridge_Initialize opens later on this thread into A, while
        // `sender` is opened through pair->b and stays in B.
        ASSERT_TRUE(pair->a.enter());
        sequence = new Sequence();
        sender = pair->b.openSocket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(sender, 0);
    }
    // The order matters. The output thread stops and the bridge shuts down before the Sequence
    // they work on is deleted, and the thread leaves namespace A before the pair is destroyed. A
    // pair that isn't ok was never entered, so all of that is skipped for it.
    void TearDown() override {
        if (pair && pair->ok()) {
            StopChannelOutputThread();
            Bridge_Shutdown();
            // The counters are global and would otherwise carry over into the next test of the
            // same process.
            ResetBytesReceived();
            delete sequence;
            sequence = nullptr;
            for (int fd : fds) {
                close(fd);
            }
            if (sender >= 0) {
                close(sender);
            }
            pair->a.leave();
        }
        pair.reset();
        SetLogFile("", false);
        // The log lies in the temporary folder, so it has to be printed before the folder is
        // removed below.
        if (HasFailure()) {
            printf("%s\n", GetFileContents(logPath).c_str());
        }
        if (!dir.empty()) {
            ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
        }
        unsetenv("MEDIADIR");
        for (const auto& w : WarningHolder::GetWarnings()) {
            WarningHolder::RemoveWarning(w);
        }
    }

    // Sets the input up with `config` as "ci-universes.json" (none when empty).
    // Unless `fresh`, some bridge data is live already, far from the
    // channels the tests use, so a handler's result is the protocol's push.
    void start(const std::string& config, bool fresh = false) {
        // An empty `config` writes no file at all, which is how a test gets a bridge without
        // configured inputs. If writing fails, the ASSERT leaves start before the bridge is
        // initialized.
        if (!config.empty()) {
            ASSERT_TRUE(PutFileContents(dir + "/config/ci-universes.json", config));
        }
        // The first data to arrive while nothing is live makes a handler return true even without
        // a sync or push. One live byte at channel index 8000000, valid for 600000 ms (ten
        // minutes), keeps that case out of the tests that expect false. It lies far above the
        // highest channel they check.
        if (!fresh) {
            const uint8_t live = 1;
            sequence->SetBridgeData(&live, 8000000, 1, (uint64_t)GetTimeMS() + 600000);
        }
        // This fills `callbacks` with one handler per opened socket, keyed by descriptor.
        // socketFor and deliver find nothing before this call.
        Bridge_Initialize(callbacks);
    }
    // Gives -1 when no handler's socket is bound to the port. Tests use that result to show that
    // an input is not running.
    int socketFor(uint16_t port) {
        for (const auto& c : callbacks) {
            if (localPort(c.first) == port) {
                return c.first;
            }
        }
        return -1;
    }
    void send(uint16_t port, const std::vector<uint8_t>& d, const char* to = nullptr) {
        ASSERT_TRUE(sendDatagram(sender, to ? to : kA, port, d));
    }
    // Waits until the input socket of `port` is readable and runs its handler
    // as the main loop would; its result.
    bool deliver(uint16_t port) {
        // poll waits up to two seconds for the first datagram only, and the handler then reads
        // what is queued, up to a batch. One call can thus consume several datagrams, and a test
        // that needs them handled together must let them all arrive first. The checks are EXPECTs
        // because ASSERT can't be used in a function that returns a value.
        int fd = socketFor(port);
        EXPECT_GE(fd, 0) << "no handler for port " << port;
        if (fd < 0) {
            return false;
        }
        struct pollfd p = {fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 2000), 1) << "nothing arrived on port " << port;
        return callbacks[fd](fd);
    }
    // `first` is a 0-based index, so configured start channel 3001 is read at 3000. The lock is
    // held while the bytes are copied, so no other holder can change them halfway. A buffer that
    // doesn't exist yet reads as zeros.
    std::vector<uint8_t> channels(size_t first, size_t count) {
        std::lock_guard<std::mutex> lock(sequence->bridgeRangesLock);
        if (!sequence->bridgeData) {
            return std::vector<uint8_t>(count, 0);
        }
        const uint8_t* p = (const uint8_t*)sequence->bridgeData.get() + first;
        return std::vector<uint8_t>(p, p + count);
    }
    // A statistics field as a number; 0 when the row is not shown.
    static long long stat(const std::string& id, const std::string& field) {
        // Counters may come as JSON strings or as numbers, and both are accepted. Since a missing
        // row reads as 0, a difference taken before and after a datagram is right even if that
        // datagram makes the row appear. It also means that an expected 0 doesn't prove the row
        // exists.
        const Json::Value stats = GetE131UniverseBytesReceived();
        for (const auto& r : stats["universes"]) {
            if (r["id"].asString() == id) {
                const Json::Value& v = r[field];
                return v.isString() ? atoll(v.asCString()) : v.asInt64();
            }
        }
        return 0;
    }
    int countInLog(const std::string& text) {
        std::string log = GetFileContents(logPath);
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++n;
        }
        return n;
    }

    std::unique_ptr<NetNamespacePair> pair;
    std::string dir;
    std::string logPath;
    std::map<int, std::function<bool(int)>> callbacks;
    // Extra sockets a test opens. Putting them here closes them in TearDown even when an ASSERT
    // ends the test early.
    std::vector<int> fds;
    int sender = -1;
};

// One datagram and what it must cause: the handler's result, the channel values afterwards and the
// growth of one statistics field. A `grows` of 0 states that the datagram is left out of that
// counter.
struct DatagramCase {
    const char* what;
    uint16_t port;
    std::vector<uint8_t> datagram;
    bool push;
    size_t first;                  // 0-based channel checked afterwards
    std::vector<uint8_t> expected; // its values (empty: none checked)
    const char* row;               // statistics row that must grow by `grows`
    const char* field;
    int grows;
};

// The cases share one bridge buffer and run in order, so many expected values are what earlier
// cases left behind. For example, the rejected start code case expects u1 from the first case to
// be still there. Moving or removing a case can change what later ones must see.
TEST_F(BridgeInputTest, DatagramTable) {
    start(kConfig);
    const std::vector<uint8_t> u1 = pattern(512, 1);
    const std::vector<uint8_t> u2 = pattern(512, 2);
    const std::vector<uint8_t> u2short = pattern(100, 3);
    const std::vector<uint8_t> art100 = pattern(100, 4);
    const std::vector<uint8_t> art530 = pattern(530, 5);
    const std::vector<uint8_t> art50 = pattern(50, 6);
    const std::vector<uint8_t> ddpPlain = pattern(300, 7);
    const std::vector<uint8_t> ddpTc = pattern(200, 8);
    const std::vector<uint8_t> big = pattern(1500, 9);
    // A short packet overwrites only the slots it carries: slots 0-99 come from u2short and
    // 100-511 stay from u2.
    std::vector<uint8_t> u2merged = u2short;
    u2merged.insert(u2merged.end(), u2.begin() + 100, u2.end());
    std::vector<uint8_t> artMerged = art50;
    // The same for Art-Net: 50 new bytes followed by 462 from the packet before, of which only the
    // first 512 of its 530 bytes were stored.
    artMerged.insert(artMerged.end(), art530.begin() + 50, art530.begin() + 512);

    // Truncated packets are built whole and then cut, so their length fields still claim the full
    // size. 100 bytes end inside the 126-byte E1.31 data header, 40 are fewer than the 49 of a
    // sync, and 17 are one short of the Art-Net data header.
    std::vector<uint8_t> cutData = e131Data(2, 40, pattern(400, 10));
    cutData.resize(100);
    std::vector<uint8_t> shortSync = e131Extended(0, 1);
    shortSync.resize(40);
    std::vector<uint8_t> artShort = artDmx(5, 1, pattern(10, 11));
    artShort.resize(17);
    // The time code flag lengthens the DDP header from 10 to 14 bytes. With 12 bytes this packet
    // would pass a check for the plain header and must fail the one for the longer form.
    std::vector<uint8_t> ddpTcShort = ddp(kDdpTimeCode, 0, 0, {});
    ddpTcShort.resize(12);

    const std::vector<DatagramCase> cases = {
        {"E1.31 data, universe 1", 5568, e131Data(1, 0, u1), false, 0, u1, "1", "packetsReceived", 1},
        {"E1.31 data, universe 2", 5568, e131Data(2, 0, u2), false, 512, u2, "2", "bytesReceived", 512},
        {"E1.31 with 100 of 512 slots keeps the rest", 5568, e131Data(2, 1, u2short), false, 512,
         u2merged, "2", "bytesReceived", 100},
        {"E1.31 sync pushes", 5568, e131Extended(1, 1), true, 0, u1, "E1.31 Sync", "packetsReceived", 1},
        {"E1.31 extended, not sync", 5568, e131Extended(1, 1, 2), false, 0, {}, "E1.31 Errors", "errors", 1},
        {"E1.31 data shorter than its header", 5568, cutData, false, 512, u2merged, "E1.31 Errors",
         "errors", 1},
        {"E1.31 sync shorter than 49 bytes", 5568, shortSync, false, 0, {}, "E1.31 Errors", "errors", 1},
        {"E1.31 start code not 0", 5568, e131Data(1, 1, pattern(512, 12), 0xDD), false, 0, u1,
         "E1.31 Errors", "errors", 1},
        {"E1.31 universe not configured", 5568, e131Data(99, 0, pattern(512, 13)), false, 0, {},
         "Ignored", "packetsReceived", 1},
        {"E1.31 datagram beyond the slot", 5568, e131Data(1, 2, big), false, 0, u1, "E1.31 Errors",
         "errors", 1},
        {"Art-Net OpDmx of 100 of 512", 6454, artDmx(5, 1, art100), false, 3000, art100, "5",
         "bytesReceived", 100},
        {"Art-Net OpDmx of 530 copies 512", 6454, artDmx(5, 2, art530), false, 3000,
         std::vector<uint8_t>(art530.begin(), art530.begin() + 512), "5", "bytesReceived", 512},
        {"Art-Net OpDmx claiming 512 carrying 50", 6454, artDmx(5, 3, art50, 512), false, 3000,
         artMerged, "5", "bytesReceived", 50},
        {"Art-Net OpDmx shorter than its header", 6454, artShort, false, 3000, artMerged,
         "Art-Net Errors", "errors", 1},
        {"Art-Net wrong version", 6454, artDmx(5, 4, pattern(512, 14), -1, 13), false, 3000,
         artMerged, "5", "packetsReceived", 0},
        {"Art-Net OpSync pushes", 6454, artSync(), true, 0, {}, "5", "packetsReceived", 0},
        {"DDP plain", 4048, ddp(0, 1, 4000, ddpPlain), false, 4000, ddpPlain, "DDP", "bytesReceived",
         300},
        {"DDP time code, push", 4048, ddp(kDdpTimeCode | kDdpPush, 2, 5000, ddpTc), true, 5000,
         ddpTc, "DDP", "bytesReceived", 200},
        {"DDP query", 4048, ddp(kDdpQuery, 0, 0, {}, 250), false, 0, {}, "DDP", "packetsReceived", 0},
        {"DDP shorter than its header", 4048, std::vector<uint8_t>(8, 0x41), false, 0, {}, "DDP",
         "errors", 1},
        {"DDP time code shorter than 14", 4048, ddpTcShort, false, 0, {}, "DDP", "errors", 1},
    };
    // The counters add up over the whole table, so each case compares its row with the value read
    // just before sending.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const long long before = stat(c.row, c.field);
        send(c.port, c.datagram);
        EXPECT_EQ(deliver(c.port), c.push);
        if (!c.expected.empty()) {
            EXPECT_EQ(channels(c.first, c.expected.size()), c.expected);
        }
        EXPECT_EQ(stat(c.row, c.field) - before, c.grows);
    }
    EXPECT_TRUE(HasBridgeData());
    // Rows in their order: DDP, the universes in file order, then the
    // protocol rows.
    std::vector<std::string> ids;
    const Json::Value stats = GetE131UniverseBytesReceived();
    for (const auto& r : stats["universes"]) {
        ids.push_back(r["id"].asString());
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"DDP", "1", "2", "10", "5", "E1.31 Errors",
                                             "Art-Net Errors", "Ignored", "E1.31 Sync"}));
    Json::Value ddpRow = GetE131UniverseBytesReceived()["universes"][0];
    // DDP has no configured range, so its row shows the span written so far. The two data cases
    // stored at 4000-4299 and 5000-5199, which gives 4001 to 5200 counted from 1, with the gap
    // between them included.
    EXPECT_EQ(ddpRow["startChannel"].asString(), "4001-5200");

    ResetBytesReceived();
    EXPECT_EQ(stat("1", "packetsReceived"), 0);
    EXPECT_EQ(stat("E1.31 Errors", "errors"), 0);
    EXPECT_GT(stat("E1.31 Sync", "packetsReceived"), 0) << "sync packets are not reset";
}

// A sender whose next frame follows its sync at once: the handler returns
// (and the loop pushes) with the batch that held the sync, before the next
// frame's data are stored, and the synced frame is set aside: an output
// thread that composes only after the next frame's data came in still sends
// the synced frame. 48 datagrams make one receive batch.
TEST_F(BridgeInputTest, ASyncIsPushedBeforeTheNextFrameIsStored) {
    start(kConfig);
    // The test composes by hand: no output thread may take the frame first.
    ASSERT_EQ(StopChannelOutputThread(), 0);
    const std::vector<uint8_t> frame1 = pattern(512, 21);
    const std::vector<uint8_t> frame2 = pattern(512, 22);
    // 47 data packets and the sync make exactly 48, a full batch, so the packet of frame2 is left
    // in the socket for the second deliver. Changing the count would move frame2 into the sync's
    // batch or the sync out of it.
    for (uint8_t i = 0; i < 47; ++i) {
        send(5568, e131Data(1, i, frame1));
    }
    send(5568, e131Extended(47, 1));
    send(5568, e131Data(1, 48, frame2));
    EXPECT_TRUE(deliver(5568));
    EXPECT_EQ(channels(0, 512), frame1);
    EXPECT_FALSE(deliver(5568)) << "the next frame is read by the next call";
    EXPECT_EQ(channels(0, 512), frame2);
    // Composes one output frame and copies its first 512 channels at once, since the next
    // composition writes to the same seqData.
    auto composed = [] {
        sequence->ProcessSequenceData(0);
        const uint8_t* p = (const uint8_t*)sequence->seqData;
        return std::vector<uint8_t>(p, p + 512);
    };
    // The bridge buffer already holds frame2 at this point, so frame1 can only come from the copy
    // set aside at the sync. That copy serves one composition, and the next one reads the live
    // data.
    EXPECT_EQ(composed(), frame1) << "the synced frame";
    EXPECT_EQ(composed(), frame2) << "then the live data again";
}

// The next frame's first datagrams in the same receive batch as the sync:
// they are stored, and the synced frame still goes out as it was.
TEST_F(BridgeInputTest, TheNextFramesDataInTheSyncsBatchStaysOutOfTheSyncedFrame) {
    start(kConfig);
    ASSERT_EQ(StopChannelOutputThread(), 0);
    const std::vector<uint8_t> frame1 = pattern(512, 31);
    const std::vector<uint8_t> frame2 = pattern(512, 32);
    send(5568, e131Data(1, 0, frame1));
    send(5568, e131Extended(1, 1));
    send(5568, e131Data(1, 1, frame2));
    // All three must be queued before the handler's one read of them.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(deliver(5568));
    // The live buffer has moved on to frame2 within the same handler call, while the composition
    // below still has to give frame1.
    EXPECT_EQ(channels(0, 512), frame2);
    sequence->ProcessSequenceData(0);
    const uint8_t* p = (const uint8_t*)sequence->seqData;
    EXPECT_EQ(std::vector<uint8_t>(p, p + 512), frame1);
}

// Each case counts the errors from its second number on. E1.31 numbers wrap from 255 to 0 and DDP
// numbers from 15 to 1, so neither wrap is an error. A gap counts once (255 then 2, 5 then 7), and
// so does a repeat (3 then 3). In 3, 0, 4 the 0 leaves 3 as the last number, so 4 follows on
// correctly.
TEST_F(BridgeInputTest, SequenceNumbers) {
    start(kConfig);
    struct Case {
        const char* what;
        uint16_t port;
        std::vector<int> numbers;
        long long errors;
    };
    const std::vector<Case> cases = {
        {"E1.31 254, 255, 0", 5568, {254, 255, 0}, 0},
        {"E1.31 255 then 2", 5568, {255, 2}, 1},
        {"E1.31 3 then 3", 5568, {3, 3}, 1},
        {"DDP 14, 15, 1", 4048, {14, 15, 1}, 0},
        {"DDP 0 is neither compared nor stored", 4048, {3, 0, 4}, 0},
        {"DDP 5 then 7", 4048, {5, 7}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ResetBytesReceived();
        // DDP's last number outlives a reset, so what the first packet of a
        // case counts against the case before is left out.
        const char* row = c.port == 5568 ? "1" : "DDP";
        long long before = 0;
        for (size_t i = 0; i < c.numbers.size(); ++i) {
            const int n = c.numbers[i];
            send(c.port, c.port == 5568 ? e131Data(1, (uint8_t)n, pattern(512, n))
                                        : ddp(0, (uint8_t)n, 0, pattern(20, n)));
            deliver(c.port);
            // The baseline is taken after the first packet, which removes whatever that packet
            // counted against an earlier case.
            if (i == 0) {
                before = stat(row, "errors");
            }
        }
        EXPECT_EQ(stat(row, "errors") - before, c.errors);
    }
}

// Only the loader is tested here: start isn't called, so no sockets are opened. The result is read
// from the global InputUniverses and InputUniverseCount, which each load has to replace and not
// extend.
TEST_F(BridgeInputTest, UniverseConfigurationTable) {
    struct Case {
        const char* what;
        const char* groups;
        std::vector<std::vector<int>> universes; // universe, start, size, type
    };
    // An entry with a count expands into consecutive universes, each starting where the one before
    // ended: 1, 1 + 510 = 511, then 1021. From 65534 with count 4 only 65534 and 65535 remain.
    // Start 8388608 is still accepted with its size unchanged, while the next universe would start
    // at 8389120 and is dropped. Without universeCount an entry gives one universe.
    const std::vector<Case> cases = {
        {"count 3 of 510 channels",
         R"([{"active": 1, "id": 1, "universeCount": 3, "startChannel": 1, "channelCount": 510, "type": 0}])",
         {{1, 1, 510, 0}, {2, 511, 510, 0}, {3, 1021, 510, 0}}},
        {"count 0, inactive and type 5 add nothing",
         R"([{"active": 1, "id": 1, "universeCount": 0, "startChannel": 1, "channelCount": 512, "type": 0},
             {"active": 0, "id": 2, "startChannel": 1, "channelCount": 512, "type": 0},
             {"active": 1, "id": 3, "startChannel": 1, "channelCount": 512, "type": 5},
             {"active": 1, "id": 4, "startChannel": 7, "channelCount": 8, "type": 3}])",
         {{4, 7, 8, 3}}},
        {"universe numbers past 65535 and starts outside the buffer are skipped",
         R"([{"active": 1, "id": 65534, "universeCount": 4, "startChannel": 1, "channelCount": 1, "type": 1},
             {"active": 1, "id": 9, "universeCount": 2, "startChannel": 8388608, "channelCount": 512, "type": 1}])",
         {{65534, 1, 1, 1}, {65535, 2, 1, 1}, {9, 8388608, 512, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(PutFileContents(dir + "/config/ci-universes.json",
                                    std::string(R"({"channelInputs": [{"type": "universes",
                                    "enabled": 1, "universes": )") + c.groups + "}]}"));
        EXPECT_TRUE(LoadInputUniversesFromFile());
        // This is an ASSERT so that the loop below indexes only entries that were loaded.
        ASSERT_EQ(InputUniverseCount, (int)c.universes.size());
        for (size_t i = 0; i < c.universes.size(); ++i) {
            const UniverseEntry& u = InputUniverses[i];
            EXPECT_EQ((std::vector<int>{u.universe, u.startAddress, u.size, u.type}), c.universes[i]);
        }
    }
    ASSERT_TRUE(PutFileContents(dir + "/config/ci-universes.json",
                                R"({"channelInputs": [{"type": "universes", "enabled": 0,
                                "universes": [{"active": 1, "id": 1, "type": 0}]}]})"));
    // A disabled input must report false and also clear the universes the last case loaded.
    EXPECT_FALSE(LoadInputUniversesFromFile());
    EXPECT_EQ(InputUniverseCount, 0);
    ASSERT_TRUE(PutFileContents(dir + "/config/ci-universes.json", "{ not json"));
    EXPECT_FALSE(LoadInputUniversesFromFile());
}

TEST_F(BridgeInputTest, MulticastOnTheVeth) {
    start(kConfig);
    struct in_addr local;
    inet_pton(AF_INET, kB, &local);
    ASSERT_EQ(setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof(local)), 0);
    const std::vector<uint8_t> values = pattern(100, 20);
    send(5568, e131Data(10, 0, values), "239.255.0.10");
    EXPECT_FALSE(deliver(5568));
    EXPECT_EQ(channels(2000, 100), values);
    EXPECT_EQ(stat("10", "packetsReceived"), 1);
}

TEST_F(BridgeInputTest, OpPollReplyLeavesByItsInterface) {
    start(kConfig);
    int listener = udpReceiver(pair->b, 6454, kB);
    ASSERT_GE(listener, 0);
    fds.push_back(listener);
    send(6454, artPoll());
    EXPECT_FALSE(deliver(6454));
    std::vector<Datagram> got = receiveDatagrams(listener, 1, 2000, 30);
    ASSERT_EQ(got.size(), 1u);
    const std::vector<uint8_t>& r = got[0].bytes;
    ASSERT_EQ(r.size(), 240u);
    // The expected reply starts as zeros and only the fields with a value are filled in. Comparing
    // all 240 bytes therefore also checks that the rest is zero.
    std::vector<uint8_t> expected(240, 0);
    memcpy(expected.data(), "Art-Net", 8);
    // Art-Net sends the opcode and the port low byte first: 0x2100 becomes 00 21, and port 6454,
    // which is 0x1936, becomes 36 19 further down.
    expected[8] = 0x00;
    expected[9] = 0x21;
    inet_pton(AF_INET, kA, expected.data() + 10);
    expected[14] = 0x36;
    expected[15] = 0x19;
    expected[16] = (uint8_t)atoi(getRixMajorVersion());
    expected[17] = (uint8_t)atoi(getRixMinorVersion());
    memcpy(expected.data() + 26, "RIX", 3);
    memcpy(expected.data() + 44, "RIX", 3);
    expected[173] = 4;
    for (int i = 0; i < 4; ++i) {
        expected[174 + (size_t)i] = 0xC0;
    }
    EXPECT_EQ(r, expected);
    uint32_t source;
    inet_pton(AF_INET, kA, &source);
    EXPECT_EQ(got[0].source, source);
    // The reply goes to the limited broadcast address, which names no network. The source check
    // above shows that it still left with the address of A's veth. Both sides of each comparison
    // are in network byte order.
    EXPECT_EQ(got[0].destination, htonl(INADDR_BROADCAST));
}

TEST_F(BridgeInputTest, AHeldPortIsReportedAndTheRestRuns) {
    // The holder has to be opened in A, because ports are separate in each namespace, and bound
    // before start, so that the bridge finds 4048 taken.
    int holder = pair->a.openSocket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    fds.push_back(holder);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(4048);
    ASSERT_EQ(bind(holder, (struct sockaddr*)&addr, sizeof(addr)), 0);

    start(kConfig);
    EXPECT_LT(socketFor(4048), 0);
    EXPECT_EQ(countInLog("DDP input on UDP port 4048 unavailable: bind failed"), 1);
    bool warned = false;
    for (const auto& w : WarningHolder::GetWarnings()) {
        warned |= w.find("DDP input unavailable: UDP port 4048") != std::string::npos;
    }
    EXPECT_TRUE(warned);
    const std::vector<uint8_t> values = pattern(512, 30);
    send(5568, e131Data(1, 0, values));
    deliver(5568);
    EXPECT_EQ(channels(0, 512), values);
}

TEST_F(BridgeInputTest, WithoutInputsSendersAreWarnedAboutOncePerBurst) {
    // With no inputs configured, the E1.31 and DDP ports are opened all the same to notice
    // senders, but the Art-Net port is not. `fresh` keeps the extra live byte out, which the last
    // check of this test needs.
    start("", true);
    ASSERT_GE(socketFor(5568), 0);
    ASSERT_GE(socketFor(4048), 0);
    EXPECT_LT(socketFor(6454), 0);
    for (int i = 0; i < 5; ++i) {
        send(5568, e131Data(1, (uint8_t)i, pattern(512, i)));
    }
    send(4048, ddp(kDdpQuery, 0, 0, {}, 251));
    // The pause lets all five E1.31 packets queue up, so that a single handler call reads the
    // whole burst.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(deliver(5568));
    EXPECT_FALSE(deliver(4048));
    const std::string e131 = std::string("Received E1.31 data from ") + kB;
    EXPECT_EQ(countInLog(e131), 1);
    EXPECT_EQ(countInLog("Received DDP data from"), 0) << "queries are not data";
    send(4048, ddp(0, 1, 0, pattern(10, 1)));
    deliver(4048);
    EXPECT_EQ(countInLog(std::string("Received DDP data from ") + kB), 1);
    bool warned = false;
    for (const auto& w : WarningHolder::GetWarnings()) {
        warned |= w == e131;
    }
    EXPECT_TRUE(warned);
    EXPECT_EQ(sequence->hasBridgeData(), 0) << "nothing is stored";
}

// A real peer: olad in namespace B, run as an unprivileged user with only its
// E1.31 plug-in, an output port patched to universe 1, fed by its
// DMX-setting client. It sends multicast, and only the slots it was given.
TEST_F(BridgeInputTest, DataFromOladLandsExactly) {
    if (system("command -v olad >/dev/null && command -v ola_set_dmx >/dev/null") != 0) {
        GTEST_SKIP() << "olad is not installed";
    }
    start(R"({"channelInputs": [{"type": "universes", "enabled": 1, "universes": [
        {"active": 1, "id": 1, "startChannel": 1, "channelCount": 512, "type": 0}]}]})");
    const std::string cfg = dir + "/ola";
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0); // olad's user must reach its folder
    ASSERT_EQ(mkdir(cfg.c_str(), 0777), 0);
    // mkdir's mode is reduced by the umask, so the full rights for olad's user are set separately.
    ASSERT_EQ(chmod(cfg.c_str(), 0777), 0);
    for (const char* plugin : {"artnet", "dummy", "espnet", "ftdidmx", "gpio", "karate", "kinet",
                               "milinst", "opendmx", "openpixelcontrol", "osc", "pathport",
                               "renard", "sandnet", "shownet", "spi", "stageprofi", "uartdmx",
                               "usbdmx", "usbserial"}) {
        ASSERT_TRUE(PutFileContents(cfg + "/ola-" + plugin + ".conf", "enabled = false\n"));
    }
    ASSERT_TRUE(PutFileContents(cfg + "/ola-e131.conf",
                                std::string("enabled = true\nip = ") + kB +
                                    "\ninput_ports = 0\noutput_ports = 1\n"
                                    "draft_discovery = false\nignore_preview = true\n"
                                    "dscp = 0\nprepend_hostname = true\nrevision = 0.46\n"
                                    "cid = 6b1e0c52-3bd9-4f4b-9a56-1f6f0e1d2c3b\n"));
    // The files were written by the test's user, and olad runs under another one that must be able
    // to read and rewrite them.
    ASSERT_EQ(system(("chmod -R a+rw '" + cfg + "'").c_str()), 0);
    pid_t olad = pair->b.spawn({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                "olad", "-c", cfg, "--no-http", "--no-register-with-dns-sd"},
                               dir + "/olad.log");
    ASSERT_GT(olad, 0);
    // Stops the daemon on any way out of the test, including a failed ASSERT. As a local object it
    // is destroyed before TearDown removes the folder and the namespaces.
    struct Stop {
        pid_t pid;
        ~Stop() { NetNamespace::stop(pid); }
    } stopOlad{olad};

    // The daemon takes a moment before it answers its RPC port.
    bool patched = false;
    for (int i = 0; i < 100 && !patched; ++i) {
        patched = pair->b.run("ola_patch -d 1 -p 0 -u 1 >/dev/null 2>&1") == 0;
        if (!patched) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ASSERT_TRUE(patched) << GetFileContents(dir + "/olad.log");
    // olad leaves the choice of interface for its groups to the routes.
    ASSERT_EQ(pair->b.run(std::string("ip route add 239.0.0.0/8 dev ") +
                          NetNamespacePair::kInterfaceB),
              0);

    // Sets the values with the client, then runs the E1.31 handler whenever data is waiting until
    // the channels match or five seconds pass. Waiting for the content and not for one packet
    // allows for packets that still carry older values. An ASSERT in here leaves only the lambda.
    auto sendAndWait = [&](const std::vector<uint8_t>& values, const std::vector<uint8_t>& expected) {
        std::string list;
        for (size_t i = 0; i < values.size(); ++i) {
            list += (i ? "," : "") + std::to_string(values[i]);
        }
        ASSERT_EQ(pair->b.run("ola_set_dmx -u 1 -d " + list + " >/dev/null 2>&1"), 0);
        int fd = socketFor(5568);
        ASSERT_GE(fd, 0);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (channels(0, 512) != expected && std::chrono::steady_clock::now() < deadline) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 100) == 1) {
                callbacks[fd](fd);
            }
        }
        EXPECT_EQ(channels(0, 512), expected)
            << SaveJsonToString(GetE131UniverseBytesReceived());
    };
    const std::vector<uint8_t> full = pattern(512, 40);
    sendAndWait(full, full);
    // A short universe: olad sends 100 slots; the other 412 keep their values.
    const std::vector<uint8_t> part = pattern(100, 41);
    std::vector<uint8_t> merged = part;
    merged.insert(merged.end(), full.begin() + 100, full.end());
    sendAndWait(part, merged);
    // The real sender's packets must also pass the sequence check and the format checks, not just
    // end up with the right values.
    EXPECT_EQ(stat("1", "errors"), 0);
    EXPECT_EQ(stat("E1.31 Errors", "errors"), 0);
}

// More groups than the namespace's kernel lets one socket join by default
// (20): the limit is raised for them, and the last group still delivers.
TEST_F(BridgeInputTest, TheMembershipLimitIsRaisedForManyGroups) {
    // Set before start, since the groups are joined there. The 30 universes 100-129 need 30
    // memberships, and the limit is expected to become exactly that.
    ASSERT_EQ(pair->a.run("echo 20 > /proc/sys/net/ipv4/igmp_max_memberships"), 0);
    start(R"({"channelInputs": [{"type": "universes", "enabled": 1, "universes": [
        {"active": 1, "id": 100, "universeCount": 30, "startChannel": 1, "channelCount": 16,
         "type": 0}]}]})");
    EXPECT_EQ(pair->a.output("cat /proc/sys/net/ipv4/igmp_max_memberships"), "30\n");
    EXPECT_EQ(countInLog("multicast groups not joined"), 0);
    struct in_addr local;
    inet_pton(AF_INET, kB, &local);
    ASSERT_EQ(setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof(local)), 0);
    const std::vector<uint8_t> values = pattern(16, 50);
    send(5568, e131Data(129, 0, values), "239.255.0.129");
    deliver(5568);
    // Universe 129 is the 30th, so with 16 channels each its data begin at index 29 * 16 = 464.
    EXPECT_EQ(channels(29 * 16, 16), values);
}

// Data that arrives while no bridge data is live asks for output at once,
// so an output thread that went idle meanwhile sends it.
TEST_F(BridgeInputTest, FirstDataAfterNoneWasLiveAsksForOutput) {
    // `fresh` leaves out the live byte that start normally adds, so the first packet finds nothing
    // live and returns true without a sync. The second returns false because the first one's data
    // are live, and the DDP packet shows that this state is shared between the protocols.
    start(kConfig, true);
    send(5568, e131Data(1, 0, pattern(512, 60)));
    EXPECT_TRUE(deliver(5568));
    send(5568, e131Data(1, 1, pattern(512, 61)));
    EXPECT_FALSE(deliver(5568));
    send(4048, ddp(0, 1, 0, pattern(30, 62)));
    EXPECT_FALSE(deliver(4048)) << "live already";
}

// Datagrams of every length with random contents, most of them dressed as
// the protocol's own headers so they get past the first checks: the input
// reads nothing past what arrived (the sanitizers watch) and stores only
// inside the channel buffer.
TEST_F(BridgeInputTest, RandomDatagramsOfEveryLength) {
    start(kConfig);
    // The fixed seed makes each run send the same bytes, so a failure can be repeated. The
    // generator returns bits 16-23 because the lowest bits of such a generator repeat after very
    // few steps.
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245 + 12345;
        return (uint8_t)(seed >> 16);
    };
    for (uint16_t port : {5568, 6454, 4048}) {
        // Length 0 is a valid UDP datagram that makes the socket readable, so it reaches the
        // handler too. Steps of 7 alternate odd and even lengths, which the code below uses to
        // switch between packet kinds.
        for (size_t length = 0; length <= 700; length += 7) {
            std::vector<uint8_t> d(length);
            for (auto& b : d) {
                b = next();
            }
            if (port == 5568 && length > 21) {
                // Byte 21 tells E1.31 data (4) from extended packets (8), so both parsing paths
                // get random contents. The length conditions keep these writes inside the vector.
                d[21] = (length & 1) ? 4 : 8;
            } else if (port == 6454 && length >= 12) {
                memcpy(d.data(), "Art-Net", 8);
                // Gives opcode 0x5000 (OpDmx) for odd lengths and 0x2000 (OpPoll) for even ones.
                // With protocol version 14 in byte 11, the packets get past the header checks.
                d[9] = (length & 1) ? 0x50 : 0x20;
                d[8] = 0;
                d[11] = 14;
            } else if (port == 4048 && length >= 4) {
                d[3] = 1;
            }
            send(port, d);
            // The result is ignored, because random bytes may happen to form a packet that asks
            // for output.
            deliver(port);
        }
    }
    EXPECT_GT(stat("E1.31 Errors", "errors"), 0);
    EXPECT_GT(stat("DDP", "errors"), 0);
}

} // namespace
