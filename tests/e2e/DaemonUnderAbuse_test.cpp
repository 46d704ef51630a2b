// The real rixd program under an open-file limit of 1,024 in namespace A,
// playing a show by E1.31 to a receiver in namespace B, while a client in B
// opens 1,100 idle connections from one address and then sends two bodies
// of 15 MiB. The lights must not miss a frame, another client must get its
// answer within a second, and the daemon's peak memory and log may grow by
// a few MiB and a few KiB at most.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetNamespace.h"
#include "RixdInNamespace.h"
#include "TestShow.h"
#include "UdpTestNet.h"
#include "common.h"
#include "raw_http_client.h"

namespace {

using namespace rawhttp;

constexpr int kApiPort = 32322; // the daemon's default, free in a fresh namespace
constexpr int kIdleConnections = 1100;
constexpr rlim_t kDaemonFileLimit = 1024;
constexpr size_t kHugeBody = 15 * 1024 * 1024;

// A show long enough to outlast the abuse: 25 ms frames of one universe.
constexpr int kFrames = 600;
constexpr int kStepMs = 25;
constexpr size_t kChannels = 512;
// More than this between two E1.31 packets while playing is a gap the
// audience sees (ten frames: room for a loaded test machine, far below the
// seconds an output that drops out is away).
constexpr int64_t kMaxPacketGapMs = 10 * kStepMs;

constexpr long kMaxPeakGrowthKiB = 4 * 1024;
constexpr long kMaxLogGrowth = 4 * 1024;

const char* const kReceiver = NetNamespacePair::kAddressB;
const char* const kBystander = "192.0.2.3";
const char* const kBodySenders[] = {"192.0.2.4", "192.0.2.5"};

int64_t nowMs() {
    return std::chrono::duration_cast<milliseconds>(Clock::now().time_since_epoch()).count();
}

long statusKiB(pid_t pid, const char* key) {
    std::string status = GetFileContents("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find(key);
    return at == std::string::npos ? -1 : atol(status.c_str() + at + strlen(key));
}

long fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

// Times (ms) at which E1.31 packets with channel data arrived, and whether
// their sequence numbers ran on without a gap; collected on a thread.
class Lights {
public:
    explicit Lights(int fd) : fd(fd), thread([this] { run(); }) {}
    ~Lights() {
        stop = true;
        thread.join();
    }
    std::vector<int64_t> arrivals() {
        std::lock_guard<std::mutex> l(lock);
        return times;
    }
    int lostPackets() {
        std::lock_guard<std::mutex> l(lock);
        return lost;
    }

private:
    void run() {
        std::vector<uint8_t> buf(2048);
        int last = -1;
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) {
                continue;
            }
            ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n != (ssize_t)(126 + kChannels)) {
                continue;
            }
            bool lit = std::any_of(buf.begin() + 126, buf.begin() + n, [](uint8_t v) { return v; });
            std::lock_guard<std::mutex> l(lock);
            const int sequence = buf[111];
            if (lit) {
                if (last >= 0 && sequence != ((last + 1) & 0xFF)) {
                    ++lost;
                }
                times.push_back(nowMs());
            }
            last = sequence;
        }
    }

    int fd;
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::vector<int64_t> times;
    int lost = 0;
    std::thread thread;
};

class DaemonUnderAbuse : public ::testing::Test {
protected:
    void SetUp() override {
        pair = std::make_unique<NetNamespacePair>("abuse");
        if (!pair->ok()) {
            GTEST_SKIP() << pair->error();
        }
        // The test holds the 1,100 client sockets itself.
        struct rlimit files;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
        savedFiles = files;
        if (files.rlim_max < kIdleConnections + 256) {
            GTEST_SKIP() << "open-file limit " << files.rlim_max << " too low for the clients";
        }
        files.rlim_cur = files.rlim_max;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);

        std::string add;
        for (const char* a : {kBystander, kBodySenders[0], kBodySenders[1]}) {
            add += std::string(add.empty() ? "" : " && ") + "ip addr add " + a + "/24 dev " +
                   NetNamespacePair::kInterfaceB;
        }
        ASSERT_EQ(pair->b.run(add), 0);

        dir = MakeMediaDir(::testing::TempDir() + "/rixabuseXXXXXX",
                           {"/config", "/sequences", "/playlists", "/logs"});
        ASSERT_FALSE(dir.empty());
        ASSERT_TRUE(PutFileContents(
            dir + "/config/co-universes.json",
            std::string(R"({"channelOutputs": [{"type": "universes", "enabled": 1,
                "startChannel": 1, "channelCount": -1, "interface": ")") +
                NetNamespacePair::kInterfaceA + R"(", "universes": [
                {"description": "porch", "id": 1, "universeCount": 1, "startChannel": 1,
                 "channelCount": 512, "type": 1, "priority": 100, "address": ")" + kReceiver +
                R"("}]}]})"));
        ASSERT_TRUE(WriteOneSequencePlaylist(dir, "show", "show.mseq"));
        ASSERT_TRUE(WriteTestSequence(dir + "/sequences/show.mseq", kFrames, kChannels, kStepMs,
                                      [](uint32_t f, uint32_t c) {
                                          // never blank
                                          return (uint8_t)((uint8_t)(f * 7 + c + 1) | 1);
                                      }));

        receiverFd = udpReceiver(pair->b, 5568, kReceiver);
        ASSERT_GE(receiverFd, 0);

        daemon = SpawnWithEnvironment(pair->a,
                                      {"prlimit",
                                       "--nofile=" + std::to_string(kDaemonFileLimit) + ":" +
                                           std::to_string(kDaemonFileLimit),
                                       RIXD_BINARY, "-f"},
                                      {{"MEDIADIR", dir}}, dir + "/stdout.log");
        ASSERT_GT(daemon, 0);
        // "ip netns exec" and prlimit each exec the next program: the child
        // becomes rixd.
        const int64_t deadline = nowMs() + 15000;
        while (exchange(pair->b, kBystander, kApiPort, get("/commands"), 500) != 200) {
            ASSERT_LT(nowMs(), deadline) << GetFileContents(dir + "/stdout.log");
            std::this_thread::sleep_for(milliseconds(50));
        }
    }

    void TearDown() override {
        for (int fd : held) {
            close(fd);
        }
        if (daemon > 0) {
            NetNamespace::stop(daemon);
        }
        if (receiverFd >= 0) {
            close(receiverFd);
        }
        if (!dir.empty() && !HasFailure()) {
            EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
        }
        if (savedFiles.rlim_max != 0) {
            setrlimit(RLIMIT_NOFILE, &savedFiles);
        }
    }

    // The bystander's request, timed.
    void expectAnsweredWithinASecond(const std::string& path, const std::string& what) {
        const int64_t begin = nowMs();
        EXPECT_EQ(exchange(pair->b, kBystander, kApiPort, get(path), 1000), 200) << what;
        EXPECT_LT(nowMs() - begin, 1000) << what;
    }

    std::unique_ptr<NetNamespacePair> pair;
    struct rlimit savedFiles {};
    std::string dir;
    int receiverFd = -1;
    pid_t daemon = -1;
    std::vector<int> held;
};

} // namespace

TEST_F(DaemonUnderAbuse, LightsKeepRunningAndTheApiAnswers) {
    std::string limits = GetFileContents("/proc/" + std::to_string(daemon) + "/limits");
    ASSERT_NE(limits.find("Max open files            1024                 1024"),
              std::string::npos)
        << limits;

    Lights lights(receiverFd);
    ASSERT_EQ(exchange(pair->b, kBystander, kApiPort, get("/command/Start%20Playlist/show"), 2000),
              200);
    int64_t deadline = nowMs() + 5000;
    while (lights.arrivals().size() < 10 && nowMs() < deadline) {
        std::this_thread::sleep_for(milliseconds(20));
    }
    ASSERT_GE(lights.arrivals().size(), 10u) << "the show does not play";
    const int64_t showStarted = lights.arrivals().front();

    // 1,100 idle connections from one address, held open.
    int refused = 0;
    for (int i = 0; i < kIdleConnections; ++i) {
        int fd = connectFrom(pair->b, kReceiver, kApiPort);
        if (fd < 0) {
            ++refused;
            continue;
        }
        held.push_back(fd);
    }
    expectAnsweredWithinASecond("/player/status", "while 1,100 connections are held");
    std::this_thread::sleep_for(milliseconds(500)); // the lights go on meanwhile
    expectAnsweredWithinASecond("/commands", "still");
    for (int fd : held) {
        close(fd);
    }
    held.clear();
    printf("%d of %d connections could not connect at all\n", refused, kIdleConnections);

    // Two bodies of 15 MiB at once, each declared by its length.
    const pid_t pid = daemon;
    const std::string log = dir + "/logs/rixd.log";
    const long peakBefore = statusKiB(pid, "VmHWM:");
    const long logBefore = fileSize(log);
    HugeBodies bodies(pair->b, {kBodySenders[0], kBodySenders[1]}, kApiPort, kHugeBody, true);
    for (const auto& o : bodies.join()) {
        EXPECT_EQ(o.status, 413);
        EXPECT_LT(o.sent, kHugeBody);
    }
    expectAnsweredWithinASecond("/player/status", "after the bodies");
    const long peakGrowth = statusKiB(pid, "VmHWM:") - peakBefore;
    const long logGrowth = fileSize(log) - logBefore;
    EXPECT_LE(peakGrowth, kMaxPeakGrowthKiB);
    EXPECT_LE(logGrowth, kMaxLogGrowth) << GetFileContents(log);
    printf("bodies: daemon peak memory +%ld KiB, log +%ld bytes\n", peakGrowth, logGrowth);

    // The lights from the show's first frame to now: no lost packet, no gap.
    std::vector<int64_t> times = lights.arrivals();
    int64_t worst = 0;
    for (size_t i = 1; i < times.size(); ++i) {
        worst = std::max(worst, times[i] - times[i - 1]);
    }
    EXPECT_EQ(lights.lostPackets(), 0);
    EXPECT_LE(worst, kMaxPacketGapMs) << "longest pause between frames";
    EXPECT_LT(nowMs() - times.back(), kMaxPacketGapMs) << "the lights went out";
    printf("%zu frames in %lld ms, longest gap %lld ms\n", times.size(),
           (long long)(times.back() - showStarted), (long long)worst);
}
