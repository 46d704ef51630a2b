// The real rixd playing a show to serial devices at the far ends of socat
// pseudo-terminal pairs: a generic serial device, an ICStation relay board
// (a test thread answering its start-up exchange) and a third port nobody
// reads, which must disturb neither. The daemon ends on SIGTERM with 0.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "SerialTestPort.h"
#include "TestShow.h"
#include "common.h"
#include "raw_http_client.h"

namespace {

using namespace rawhttp;

constexpr int kApiPort = 32322;
constexpr int kFrames = 80;
constexpr int kStepMs = 25;
constexpr size_t kChannels = 24;
// Zero-based these are channels 10 to 17, clear of the generic device's 0 to 2 and within
// kChannels.
constexpr int kRelayStart = 11; // 1-based, eight relays

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// "socat pty pty": the daemon opens one end by its name below /dev, the
// test the other.
class SocatPair {
public:
    // Starts socat and learns the two terminal names from its messages on stderr, which arrive
    // through a pipe. On failure or after three seconds without both names, `far` stays -1 and
    // ok() is false.
    SocatPair() {
        int err[2];
        if (pipe(err) != 0) {
            return;
        }
        pid = fork();
        if (pid == 0) {
            dup2(err[1], 2);
            close(err[0]);
            execlp("socat", "socat", "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0",
                   (char *)nullptr);
            // _exit and not exit, so that the forked copy of the test does not run exit handlers
            // or flush the parent's buffered output.
            _exit(127);
        }
        // With the parent's copy of the write end closed, read returns 0 once socat ends, which
        // stops the loop below early.
        close(err[1]);
        std::string text;
        int64_t deadline = nowMs() + 3000;
        std::vector<std::string> ptys;
        while (ptys.size() < 2 && nowMs() < deadline) {
            pollfd p{err[0], POLLIN, 0};
            if (poll(&p, 1, 100) != 1) {
                continue;
            }
            char buf[512];
            ssize_t n = read(err[0], buf, sizeof(buf));
            if (n <= 0) {
                break;
            }
            text.append(buf, (size_t)n);
            // All text so far is searched again after each read, so the earlier finds must be
            // dropped or they would count twice. A line still lacking its newline is left for the
            // next read.
            ptys.clear();
            for (size_t at = text.find("PTY is /dev/"); at != std::string::npos;
                 at = text.find("PTY is /dev/", at + 1)) {
                size_t end = text.find('\n', at);
                if (end == std::string::npos) {
                    break;
                }
                // 12 is the length of "PTY is /dev/", so "PTY is /dev/pts/7" gives "pts/7".
                ptys.push_back(text.substr(at + 12, end - at - 12));
            }
        }
        // Kept open until the destructor, since socat could be killed by SIGPIPE when writing to a
        // pipe without a reader.
        errFd = err[0];
        if (ptys.size() == 2) {
            daemonEnd = ptys[0];
            // O_NOCTTY keeps the terminal from becoming the test's controlling one, and O_CLOEXEC
            // keeps the descriptor out of programs started later.
            far = open(("/dev/" + ptys[1]).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        }
    }
    ~SocatPair() {
        if (far >= 0) {
            close(far);
        }
        // The check matters beyond tidiness: after a failed fork pid is -1, and kill(-1) would
        // signal every process the user may signal.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (errFd >= 0) {
            close(errFd);
        }
    }
    bool ok() const { return far >= 0; }

    pid_t pid = -1;
    int errFd = -1;
    int far = -1;
    std::string daemonEnd; // "pts/N"
};

// Everything the far end of a pair receives, with arrival times; the relay
// board's thread also answers the identify request.
class FarEnd {
public:
    FarEnd(int fd, bool relayBoard) : fd(fd), board(relayBoard), thread([this] { run(); }) {}
    ~FarEnd() {
        stop = true;
        thread.join();
    }
    std::vector<std::pair<uint8_t, int64_t>> bytes() {
        std::lock_guard<std::mutex> l(lock);
        return got;
    }

private:
    void run() {
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) {
                continue;
            }
            uint8_t buf[256];
            ssize_t n = read(fd, buf, sizeof(buf));
            std::lock_guard<std::mutex> l(lock);
            // When read fails or finds the end, n is -1 or 0 and nothing is added.
            for (ssize_t i = 0; i < n; ++i) {
                got.push_back({buf[i], nowMs()});
                // Only the very first byte counts as the identify request. 0x50 is also a valid
                // relay mask, the one for frame 79 (79 + 1 = 80), and must not be answered.
                if (board && buf[i] == 0x50 && got.size() == 1) {
                    uint8_t answer = 0xAC; // eight relays
                    EXPECT_EQ(write(fd, &answer, 1), 1);
                }
            }
        }
    }

    int fd;
    bool board;
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::vector<std::pair<uint8_t, int64_t>> got;
    // Declared last because members are initialised in this order: run() starts at once and uses
    // all those above.
    std::thread thread;
};

// The test sequence, with values that give away their frame. Frame 4 puts 5, 6, 7 on the generic
// device and the bits of 5 on the relays, so relays 1 and 3 are at 255. Counting from frame + 1
// keeps frame 0 apart from a blank frame, and with 80 frames no value passes 255.
uint8_t Channel(int frame, size_t c) {
    if (c < 3) {
        return (uint8_t)(frame + 1 + c); // the generic device's three channels
    }
    if ((int)c >= kRelayStart - 1 && (int)c < kRelayStart - 1 + 8) {
        return ((frame + 1) >> (c - (kRelayStart - 1))) & 1 ? 255 : 0;
    }
    return 0;
}

TEST(SerialShow, DevicesGetEveryFrameAndTheDaemonStopsCleanly) {
    NetNamespacePair pair("serialshow");
    if (!pair.ok()) {
        GTEST_SKIP() << pair.error();
    }
    SocatPair generic, relay;
    ASSERT_TRUE(generic.ok() && relay.ok()) << "socat gave no pseudo-terminals";
    SerialTestPort unread; // a port whose device never reads
    ASSERT_TRUE(unread.ok());

    std::string dir = MakeMediaDir(::testing::TempDir() + "/rixserialXXXXXX",
                                   {"/config", "/sequences", "/playlists", "/logs"});
    ASSERT_FALSE(dir.empty());
    // Start channels in the config are 1-based, so 11 is index 10 in Channel(). The third output
    // asks for 2048 channels, far more than the sequence has, to fill the port that is not read.
    ASSERT_TRUE(PutFileContents(dir + "/config/co-other.json", R"({"channelOutputs": [
        {"type": "GenericSerial", "enabled": 1, "startChannel": 1, "channelCount": 3,
         "device": ")" + generic.daemonEnd + R"(", "speed": 115200, "header": "AB", "footer": "Z"},
        {"type": "USBRelay", "enabled": 1, "startChannel": 11, "channelCount": 8,
         "subType": "ICStation", "device": ")" + relay.daemonEnd + R"("},
        {"type": "GenericSerial", "enabled": 1, "startChannel": 1, "channelCount": 2048,
         "device": ")" + unread.deviceName + R"("}]})"));
    ASSERT_TRUE(WriteOneSequencePlaylist(dir, "show", "show.mseq"));
    ASSERT_TRUE(WriteTestSequence(dir + "/sequences/show.mseq", kFrames, kChannels, kStepMs,
                                  [](uint32_t f, uint32_t c) { return Channel((int)f, c); }));

    // Started before the daemon, so that the board can answer the identify request. Declared after
    // the socat pairs, so both threads are joined before their descriptors are closed.
    FarEnd device(generic.far, false), board(relay.far, true);
    pid_t daemon =
        SpawnWithEnvironment(pair.a, {RIXD_BINARY, "-f"}, {{"MEDIADIR", dir}}, dir + "/stdout.log");
    ASSERT_GT(daemon, 0);
    int64_t deadline = nowMs() + 15000;
    // An answer of 200 shows that the daemon is up; until then a failed connection is just tried
    // again, for 15 s at most.
    while (exchange(pair.b, NetNamespacePair::kAddressB, kApiPort, get("/commands"), 500) != 200) {
        ASSERT_LT(nowMs(), deadline) << GetFileContents(dir + "/stdout.log");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(exchange(pair.b, NetNamespacePair::kAddressB, kApiPort,
                       get("/command/Start%20Playlist/show"), 2000),
              200);
    // The show, and a little more.
    std::this_thread::sleep_for(std::chrono::milliseconds(kFrames * kStepMs + 1000));

    kill(daemon, SIGTERM);
    int status = -1;
    if (!ReapWithin(daemon, 5000, status)) {
        // Killed and reaped here, so that a hanging daemon does not outlive the test.
        kill(daemon, SIGKILL);
        waitpid(daemon, &status, 0);
        FAIL() << "rixd did not stop on SIGTERM\n" << GetFileContents(dir + "/logs/rixd.log");
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // The generic device: six-byte packets "AB" + channels + "Z", the show's
    // frames among them one after the other, none lost.
    auto bytes = device.bytes();
    ASSERT_EQ(bytes.size() % 6, 0u);
    std::vector<int> shown;
    std::vector<int64_t> times;
    for (size_t i = 0; i < bytes.size(); i += 6) {
        ASSERT_EQ(bytes[i].first, 'A') << i;
        ASSERT_EQ(bytes[i + 1].first, 'B') << i;
        ASSERT_EQ(bytes[i + 5].first, 'Z') << i;
        // The first channel is the frame number plus one, so a blank frame comes out as -1.
        int f = bytes[i + 2].first - 1;
        if (f < 0) {
            continue; // a blank frame before or after the show
        }
        ASSERT_EQ(bytes[i + 3].first, Channel(f, 1));
        ASSERT_EQ(bytes[i + 4].first, Channel(f, 2));
        // The same frame may arrive several times in a row; it is listed once, with the time of
        // its first arrival.
        if (shown.empty() || shown.back() != f) {
            shown.push_back(f);
            times.push_back(bytes[i].second);
        }
    }
    // Two frames may be missing at the ends of the show; a gap in between fails in the loop below.
    ASSERT_GE(shown.size(), (size_t)kFrames - 2) << "frames of the show that arrived";
    for (size_t i = 1; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i], shown[i - 1] + 1) << "frame lost after " << shown[i - 1];
    }
    // For all 80 frames expected is 79 times 25 = 1975 ms, so the span must lie between 1580 and
    // 2567 ms.
    int64_t span = times.back() - times.front();
    int64_t expected = (int64_t)(shown.size() - 1) * kStepMs;
    EXPECT_GT(span, expected * 8 / 10) << "faster than the sequence's rate";
    EXPECT_LT(span, expected * 13 / 10) << "slower than the sequence's rate";

    // The relay board: the exchange, then one mask byte per frame.
    auto relayBytes = board.bytes();
    // Two bytes of the exchange and at least one mask for each frame of the show.
    ASSERT_GE(relayBytes.size(), 2u + kFrames);
    EXPECT_EQ(relayBytes[0].first, 0x50);
    EXPECT_EQ(relayBytes[1].first, 0x51);
    std::vector<int> masks;
    for (size_t i = 2; i < relayBytes.size(); ++i) {
        int m = relayBytes[i].first;
        // Zero masks come from blank frames and are left out, as are repeats, so the masks should
        // simply count up: 1, 2, 3 and on to 80.
        if (m != 0 && (masks.empty() || masks.back() != m)) {
            masks.push_back(m);
        }
    }
    ASSERT_GE(masks.size(), (size_t)kFrames - 2);
    for (size_t i = 1; i < masks.size(); ++i) {
        EXPECT_EQ(masks[i], (masks[i - 1] + 1) & 0xFF) << "relay frame lost after " << masks[i - 1];
    }
    // After a failure the directory stays, with its logs, for a look at what went wrong.
    if (!HasFailure()) {
        EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    }
}

} // namespace
