// Bridge-mode cost against a bare forwarder, sender -> bridge -> receiver.
//
// For 512 and 4,096 universes of 512 channels at 40 frames per second, a
// sender in namespace B sends each frame as E1.31 unicast data packets to
// namespace A followed by one sync packet; in A runs either the real rixd in
// bridge mode (inputs and E1.31 outputs of the same universes, back to B) or
// a bare loop that forwards every datagram it receives with recvmmsg and
// sendmmsg (48 at a time) to B unchanged. A receiver in B checks every data
// packet against the values its universe had in its frame (a packet that
// matches none is torn; blank ones, sent before an input arrived, are
// not), counts the frames that arrived complete (every
// universe with that frame's values), and takes each frame's latency from
// the start of its sending to the arrival of its last universe. The CPU time
// of the process in A (all its threads, from /proc) over the measured frames
// is divided by the datagrams it received.
//
// Goal: 4,096 universes with no frame lost, at most 1.5 times the bare CPU
// per datagram, p99 latency within 2 ms of the bare loop's.
//
// Needs root (network namespaces). Usage: bench_bridge [measured frames,
// default 400 [universes, default both sizes]]. "--forward" is the bare
// loop itself (run inside A).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NetNamespace.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFps = 40;
constexpr int kWarmUpFrames = 40;
constexpr size_t kSlots = 512;
constexpr size_t kPacket = 126 + kSlots;
constexpr int kBatch = 48;
constexpr int kPort = 5568;
constexpr int kBuffer = 128 * 1024 * 1024;

const char* kA = NetNamespacePair::kAddressA;
const char* kB = NetNamespacePair::kAddressB;

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

void put16(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

// Channel values of universe u in frame f: the frame and universe numbers
// first, so that a packet names what it should hold.
void fill(uint8_t* data, int f, int u) {
    put16(data, (uint32_t)f);
    put16(data + 2, (uint32_t)u);
    for (size_t i = 4; i < kSlots; ++i) {
        data[i] = (uint8_t)(f * 31 + u * 7 + (int)i);
    }
}

void e131Header(uint8_t* d, size_t size, uint32_t vector) {
    static const uint8_t kId[12] = {'A', 'S', 'C', '-', 'E', '1', '.', '1', '7', 0, 0, 0};
    memset(d, 0, size);
    put16(d, 0x0010);
    memcpy(d + 4, kId, sizeof(kId));
    put16(d + 16, 0x7000 | (uint32_t)(size - 16));
    put16(d + 18, 0);
    put16(d + 20, vector);
    put16(d + 38, 0x7000 | (uint32_t)(size - 38));
}

void dataPacket(uint8_t* d, int u, int f) {
    e131Header(d, kPacket, 4);
    put16(d + 42, 2);
    d[108] = 100;
    d[111] = (uint8_t)f;
    put16(d + 113, (uint32_t)u);
    put16(d + 115, 0x7000 | (uint32_t)(kPacket - 115));
    d[117] = 2;
    d[118] = 0xA1;
    put16(d + 121, 1);
    put16(d + 123, kSlots + 1);
    fill(d + 126, f, u);
}

void syncPacket(uint8_t* d, int f) {
    e131Header(d, 49, 8);
    put16(d + 42, 1);
    d[44] = (uint8_t)f;
}

struct sockaddr_in address(const char* ip, int port) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

int boundSocket(int fd, int port) {
    int size = kBuffer;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size));
    struct sockaddr_in a = address("0.0.0.0", port);
    return bind(fd, (struct sockaddr*)&a, sizeof(a));
}

// ---- the bare forwarder ---------------------------------------------------------

std::atomic<bool> forwarding{true};

int forward(const char* to) {
    signal(SIGTERM, [](int) { forwarding = false; });
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0 || boundSocket(fd, kPort) != 0) {
        perror("forwarder socket");
        return 1;
    }
    static uint8_t buffers[kBatch][1500];
    struct mmsghdr in[kBatch], out[kBatch];
    struct iovec iov[kBatch];
    struct sockaddr_in dest = address(to, kPort);
    while (forwarding) {
        memset(in, 0, sizeof(in));
        for (int i = 0; i < kBatch; ++i) {
            iov[i] = {buffers[i], sizeof(buffers[i])};
            in[i].msg_hdr.msg_iov = &iov[i];
            in[i].msg_hdr.msg_iovlen = 1;
        }
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        int n = recvmmsg(fd, in, kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) {
            continue;
        }
        memset(out, 0, sizeof(out));
        for (int i = 0; i < n; ++i) {
            iov[i].iov_len = in[i].msg_len;
            out[i].msg_hdr.msg_iov = &iov[i];
            out[i].msg_hdr.msg_iovlen = 1;
            out[i].msg_hdr.msg_name = &dest;
            out[i].msg_hdr.msg_namelen = sizeof(dest);
        }
        for (int sent = 0; sent < n;) {
            int r = sendmmsg(fd, out + sent, (unsigned)(n - sent), 0);
            if (r <= 0) {
                break;
            }
            sent += r;
        }
    }
    close(fd);
    return 0;
}

// ---- one run ------------------------------------------------------------------

// utime + stime of a process, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) {
            utime = strtoull(f.c_str(), nullptr, 10);
        } else if (i == 15) {
            stime = strtoull(f.c_str(), nullptr, 10);
        }
    }
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

struct Result {
    int frames = 0;
    int complete = 0;
    long long torn = 0;
    long long received = 0;
    double cpuPerDatagramUs = 0;
    double p50Ms = 0, p99Ms = 0;
};

double percentile(std::vector<double> v, double q) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[(size_t)std::min<double>((double)v.size() - 1, q * (double)v.size())];
}

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return (bool)out;
}

Result run(const std::string& self, bool bridge, int universes, int measured) {
    Result result;
    NetNamespacePair pair("bb");
    if (!pair.ok()) {
        fprintf(stderr, "namespaces: %s\n", pair.error().c_str());
        exit(1);
    }
    char tmpl[] = "/tmp/rixbridgebenchXXXXXX";
    const std::string dir = mkdtemp(tmpl);
    mkdir((dir + "/config").c_str(), 0775);
    pid_t target = -1;
    if (bridge) {
        const std::string n = std::to_string(universes);
        writeFile(dir + "/settings", "rixMode = bridge\n");
        writeFile(dir + "/config/ci-universes.json",
                  R"({"channelInputs": [{"type": "universes", "enabled": 1, "universes": [
                     {"active": 1, "id": 1, "universeCount": )" + n +
                      R"(, "startChannel": 1, "channelCount": 512, "type": 1}]}]})");
        writeFile(dir + "/config/co-universes.json",
                  std::string(R"({"channelOutputs": [{"type": "universes", "enabled": 1,
                     "startChannel": 1, "channelCount": -1, "interface": ")") +
                      NetNamespacePair::kInterfaceA + R"(", "universes": [
                     {"id": 1, "universeCount": )" + n +
                      R"(, "startChannel": 1, "channelCount": 512, "type": 1, "priority": 100,
                      "address": ")" + kB + R"("}]}]})");
        target = pair.a.spawn({"env", "MEDIADIR=" + dir, RIXD_BINARY, "-f"}, dir + "/target.log");
    } else {
        target = pair.a.spawn({self, "--forward", kB}, dir + "/target.log");
    }
    // Started when its input port is taken.
    for (int i = 0; i < 500; ++i) {
        if (pair.a.run("ss -lun | grep -q ':5568 '") == 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const int total = kWarmUpFrames + measured;
    int rx = pair.b.openSocket(AF_INET, SOCK_DGRAM, 0);
    int tx = pair.b.openSocket(AF_INET, SOCK_DGRAM, 0);
    if (rx < 0 || tx < 0 || boundSocket(rx, kPort) != 0) {
        fprintf(stderr, "sockets in B failed\n");
        exit(1);
    }
    int size = kBuffer;
    setsockopt(tx, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size));

    std::vector<int64_t> frameStart((size_t)total, 0), frameDone((size_t)total, 0);
    std::vector<int> seenCount((size_t)total, 0);
    std::vector<uint8_t> seen((size_t)total * (size_t)universes, 0);
    std::atomic<bool> receiving{true};
    std::atomic<long long> received{0}, torn{0};

    std::thread receiver([&] {
        static uint8_t buffers[kBatch][2048];
        struct mmsghdr msgs[kBatch];
        struct iovec iov[kBatch];
        uint8_t expected[kSlots];
        while (receiving) {
            struct pollfd p = {rx, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            memset(msgs, 0, sizeof(msgs));
            for (int i = 0; i < kBatch; ++i) {
                iov[i] = {buffers[i], sizeof(buffers[i])};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            int n = recvmmsg(rx, msgs, kBatch, MSG_DONTWAIT, nullptr);
            const int64_t t = nowNs();
            for (int i = 0; i < n; ++i) {
                const uint8_t* d = buffers[i];
                if (msgs[i].msg_len != kPacket || d[21] != 4) {
                    continue; // sync packets from the bare loop
                }
                ++received;
                // The bridge's outputs are blank until their input arrives.
                if (std::all_of(d + 126, d + kPacket, [](uint8_t b) { return b == 0; })) {
                    continue;
                }
                const int u = d[113] << 8 | d[114];
                const int f = d[126] << 8 | d[127];
                if (u < 1 || u > universes || f >= total) {
                    ++torn;
                    continue;
                }
                fill(expected, f, u);
                if (memcmp(expected, d + 126, kSlots) != 0) {
                    ++torn;
                    continue;
                }
                uint8_t& s = seen[(size_t)f * (size_t)universes + (size_t)(u - 1)];
                if (!s) {
                    s = 1;
                    if (++seenCount[(size_t)f] == universes) {
                        frameDone[(size_t)f] = t;
                    }
                }
            }
        }
    });

    // The sender, paced against absolute due times.
    std::vector<std::vector<uint8_t>> packets((size_t)universes, std::vector<uint8_t>(kPacket));
    std::vector<uint8_t> sync(49);
    struct sockaddr_in to = address(kA, kPort);
    std::vector<struct mmsghdr> msgs((size_t)universes + 1);
    std::vector<struct iovec> iov((size_t)universes + 1);
    double cpuStart = 0;
    long long receivedStart = 0;
    Clock::time_point due = Clock::now();
    for (int f = 0; f < total; ++f) {
        std::this_thread::sleep_until(due);
        due += std::chrono::microseconds(1000000 / kFps);
        if (f == kWarmUpFrames) {
            cpuStart = cpuSeconds(target);
            receivedStart = received;
        }
        memset(msgs.data(), 0, msgs.size() * sizeof(msgs[0]));
        for (int u = 1; u <= universes; ++u) {
            dataPacket(packets[(size_t)u - 1].data(), u, f);
            iov[(size_t)u - 1] = {packets[(size_t)u - 1].data(), kPacket};
        }
        syncPacket(sync.data(), f);
        iov[(size_t)universes] = {sync.data(), sync.size()};
        for (size_t i = 0; i < msgs.size(); ++i) {
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &to;
            msgs[i].msg_hdr.msg_namelen = sizeof(to);
        }
        frameStart[(size_t)f] = nowNs();
        for (size_t sent = 0; sent < msgs.size();) {
            int r = sendmmsg(tx, msgs.data() + sent, (unsigned)std::min<size_t>(msgs.size() - sent, 1024), 0);
            if (r <= 0) {
                break;
            }
            sent += (size_t)r;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double cpu = cpuSeconds(target) - cpuStart;
    const long long datagrams = received - receivedStart;
    receiving = false;
    receiver.join();
    NetNamespace::stop(target);
    close(rx);
    close(tx);
    std::string rm = "rm -rf '" + dir + "'";
    if (system(rm.c_str()) != 0) {
        fprintf(stderr, "could not remove %s\n", dir.c_str());
    }

    std::vector<double> latencies;
    for (int f = kWarmUpFrames; f < total; ++f) {
        ++result.frames;
        if (frameDone[(size_t)f]) {
            ++result.complete;
            latencies.push_back((double)(frameDone[(size_t)f] - frameStart[(size_t)f]) / 1e6);
        }
    }
    result.torn = torn;
    result.received = datagrams;
    // Input datagrams of the measured frames: the target received as many
    // data packets as the sender sent (plus the syncs).
    const double inDatagrams = (double)measured * (universes + 1);
    result.cpuPerDatagramUs = cpu * 1e6 / inDatagrams;
    result.p50Ms = percentile(latencies, 0.50);
    result.p99Ms = percentile(latencies, 0.99);
    return result;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "--forward") == 0) {
        return forward(argv[2]);
    }
    const int measured = argc > 1 ? std::max(atoi(argv[1]), 10) : 400;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        return 1;
    }
    self[n] = 0;
    printf("bridge mode vs bare recvmmsg/sendmmsg forwarder, %d fps, %d measured frames\n", kFps,
           measured);
    printf("%9s %8s %10s %6s %12s %9s %9s\n", "universes", "target", "complete", "torn",
           "cpu/dgram us", "p50 ms", "p99 ms");
    bool goal = true;
    std::vector<int> sizes = {512, 4096};
    if (argc > 2) {
        sizes = {std::max(atoi(argv[2]), 1)};
    }
    for (int universes : sizes) {
        Result bare = run(self, false, universes, measured);
        Result bridge = run(self, true, universes, measured);
        for (const auto* r : {&bare, &bridge}) {
            printf("%9d %8s %4d/%-5d %6lld %12.3f %9.2f %9.2f\n", universes,
                   r == &bare ? "bare" : "bridge", r->complete, r->frames, r->torn,
                   r->cpuPerDatagramUs, r->p50Ms, r->p99Ms);
        }
        const double cpuRatio = bare.cpuPerDatagramUs > 0 ? bridge.cpuPerDatagramUs / bare.cpuPerDatagramUs : 0;
        const double p50Ratio = bare.p50Ms > 0 ? bridge.p50Ms / bare.p50Ms : 0;
        const double p99Ratio = bare.p99Ms > 0 ? bridge.p99Ms / bare.p99Ms : 0;
        printf("%9d ratios: cpu %.2fx, p50 %.2fx, p99 %.2fx (p99 %+.2f ms)\n", universes, cpuRatio,
               p50Ratio, p99Ratio, bridge.p99Ms - bare.p99Ms);
        if (universes == 4096) {
            goal = bridge.complete == bridge.frames && bridge.torn == 0 && cpuRatio <= 1.5 &&
                   bridge.p99Ms - bare.p99Ms <= 2.0;
        }
    }
    printf("goal (4096: no frame lost, none torn, cpu <= 1.5x, p99 within 2 ms): %s\n",
           goal ? "met" : "NOT met");
    return 0;
}
