// Bridge-mode cost against a bare forwarder, sender -> bridge -> receiver.
//
// For 512 and 4,096 universes of 512 channels at 40 frames per second, a
// sender in namespace B sends each frame as E1.31 unicast data packets to
// namespace A followed by one sync packet; in A runs either the real rixd in
// bridge mode (inputs and E1.31 outputs of the same universes, back to B) or
// a bare loop (two threads on one socket) that forwards every datagram it
// receives with recvmmsg and sendmmsg (48 at a time) to B unchanged. A receiver in B checks every data
// packet against the values its universe had in its frame (a packet that
// matches none is torn; blank ones, sent before an input arrived, are
// not), counts the frames that arrived complete (every
// universe with that frame's values), and takes each frame's latency from
// the start of its sending to the arrival of its last universe (the kernel's
// receive time stamp, so the receiver's own checking is not counted). The CPU time
// of the process in A (all its threads, from /proc) over the measured frames
// is divided by the datagrams it received.
//
// Both targets get the same conditions: two cores of their own, the sender's
// four threads and the receiver one core each (the last seven cores this
// process may use, or --cpus=S1,S2,S3,S4,R,T1,T2), and
// the receive buffer the daemon asks for (two frames at 2 KB a datagram),
// asked for the same way; all of them run at nice -20 (this machine is
// shared with other work). On a veth link the sender of a datagram pays for
// its whole delivery on the other side, so the receiver drains its socket and
// naps when it is empty instead of sleeping on it: a waiting reader makes
// every datagram wake it, and the target would be measured for that wake-up.
// Datagrams the kernel dropped for a full receive buffer are shown per side
// (A: the target's input, B: the bench's receiver); "send ms" is how long the
// sender took to put out a frame and its sync (p99); "partial" counts the
// incomplete frames of which some universes did arrive (the rest came with a
// later frame's values, or not at all).
//
// Goal: 4,096 universes with no frame lost, at most 1.5 times the bare CPU
// per datagram, p99 latency within 2 ms of the bare loop's.
//
// Needs root (network namespaces). Usage: bench_bridge [--runs=N]
// [--only=bare|bridge] [--cpus=S1,S2,S3,S4,R,T1,T2] [--keep] [measured frames, default 400
// [universes, default both sizes]]. With several runs each line is one run
// and the medians follow. "--forward" is the bare loop itself (run inside A).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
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
// Sender threads: one thread's sendmmsg, which pays the delivery on the
// target's side as well, needs most of a frame period for 4,097 datagrams
// here, and any hiccup then runs one frame's burst into the next.
constexpr int kSenders = 4;
// The priority of the whole rig, targets included (see main).
constexpr int kNice = -20;
// The bench's own sender and receiver stand for other hosts: room enough
// that they never drop anything themselves.
constexpr int kRigBuffer = 128 * 1024 * 1024;
// What the daemon asks for on its input: two frames, each datagram counted
// as 2 KB (the kernel charges a datagram its whole buffer).
constexpr int kDatagramCost = 2048;
// How long a sender thread waits for the previous frame's sync (20 us a
// spin): one second, so that a lost thread cannot hang the bench.
constexpr int kSyncWaitSpins = 50000;
// The receiver's nap when its socket is empty: short against the 2 ms the
// latencies are judged by.
constexpr long kReceiverNapNs = 100 * 1000;

const char* kA = NetNamespacePair::kAddressA;
const char* kB = NetNamespacePair::kAddressB;

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

int64_t wallNs() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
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

int bindPort(int fd, int port) {
    struct sockaddr_in a = address("0.0.0.0", port);
    return bind(fd, (struct sockaddr*)&a, sizeof(a));
}

void forceBuffer(int fd, int option, int size) {
    if (setsockopt(fd, SOL_SOCKET, option, &size, sizeof(size)) != 0) {
        perror("socket buffer");
    }
}

bool pinThread(pthread_t thread, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(thread, sizeof(set), &set) == 0;
}

// ---- the bare forwarder ---------------------------------------------------------

std::atomic<bool> forwarding{true};
// A blocked receive returns this often so that the loop sees the stop flag.
constexpr int kForwardTimeoutMs = 100;

// Takes what is waiting (at least one datagram, at most a batch) and sends
// it on unchanged.
void forwardLoop(int fd, const struct sockaddr_in* dest) {
    pthread_setname_np(pthread_self(), "bare forward");
    std::vector<uint8_t> storage((size_t)kBatch * 1500);
    struct mmsghdr in[kBatch], out[kBatch];
    struct iovec iov[kBatch];
    while (forwarding) {
        memset(in, 0, sizeof(in));
        for (int i = 0; i < kBatch; ++i) {
            iov[i] = {storage.data() + (size_t)i * 1500, 1500};
            in[i].msg_hdr.msg_iov = &iov[i];
            in[i].msg_hdr.msg_iovlen = 1;
        }
        int n = recvmmsg(fd, in, kBatch, MSG_WAITFORONE, nullptr);
        if (n <= 0) {
            continue;
        }
        memset(out, 0, sizeof(out));
        for (int i = 0; i < n; ++i) {
            iov[i].iov_len = in[i].msg_len;
            out[i].msg_hdr.msg_iov = &iov[i];
            out[i].msg_hdr.msg_iovlen = 1;
            out[i].msg_hdr.msg_name = const_cast<struct sockaddr_in*>(dest);
            out[i].msg_hdr.msg_namelen = sizeof(*dest);
        }
        for (int sent = 0; sent < n;) {
            int r = sendmmsg(fd, out + sent, (unsigned)(n - sent), 0);
            if (r <= 0) {
                break;
            }
            sent += r;
        }
    }
}

// Two threads run the loop on one socket: one thread pays the whole kernel
// path of every datagram (about 6 us here) and cannot keep up with 164,000
// a second, and the bridge has two cores as well.
int forward(const char* to, int universes) {
    signal(SIGTERM, [](int) { forwarding = false; });
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0 || bindPort(fd, kPort) != 0) {
        perror("forwarder socket");
        return 1;
    }
    // The daemon's receive buffer, asked for as the daemon asks for it.
    forceBuffer(fd, SO_RCVBUFFORCE, 2 * (universes + 1) * kDatagramCost);
    struct timeval timeout = {0, kForwardTimeoutMs * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    const struct sockaddr_in dest = address(to, kPort);
    std::thread second(forwardLoop, fd, &dest);
    forwardLoop(fd, &dest);
    second.join();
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

// UDP datagrams a namespace's kernel dropped for a full receive buffer.
long long receiveBufferDrops(const NetNamespace& ns) {
    std::istringstream in(ns.output("cat /proc/net/snmp"));
    std::string names, values;
    while (std::getline(in, names)) {
        if (names.rfind("Udp: ", 0) == 0 && std::getline(in, values)) {
            std::istringstream n(names), v(values);
            std::string name, value;
            while (n >> name && v >> value) {
                if (name == "RcvbufErrors") {
                    return atoll(value.c_str());
                }
            }
        }
    }
    return -1;
}

// --keep: the target's directory (settings, configuration, log) is copied to
// the working directory (this process's /tmp is private and goes with it).
bool keepFiles = false;

struct Cpus {
    int sender[kSenders] = {};
    int receiver = 0;
    int target[2] = {0, 0};
};

struct Result {
    int frames = 0;
    int complete = 0;
    int partial = 0; // incomplete frames of which some universes arrived
    long long torn = 0;
    long long dropsA = 0, dropsB = 0;
    double cpuPerDatagramUs = 0;
    double cpuLoad = 0; // share of one core
    double p50Ms = 0, p99Ms = 0;
    double sendP99Ms = 0; // time the sender took to put out one frame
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

Result run(const std::string& self, bool bridge, int universes, int measured, const Cpus& cpus) {
    Result result;
    NetNamespacePair pair("bb");
    if (!pair.ok()) {
        fprintf(stderr, "namespaces: %s\n", pair.error().c_str());
        exit(1);
    }
    char tmpl[] = "/tmp/rixbridgebenchXXXXXX";
    const std::string dir = mkdtemp(tmpl);
    mkdir((dir + "/config").c_str(), 0775);
    const std::string targetCpus =
        std::to_string(cpus.target[0]) + "," + std::to_string(cpus.target[1]);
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
        target = pair.a.spawn(
            {"taskset", "-c", targetCpus, "env", "MEDIADIR=" + dir, RIXD_BINARY, "-f"},
            dir + "/target.log");
    } else {
        target = pair.a.spawn(
            {"taskset", "-c", targetCpus, self, "--forward", kB, std::to_string(universes)},
            dir + "/target.log");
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
    int tx[kSenders];
    for (int& fd : tx) {
        fd = pair.b.openSocket(AF_INET, SOCK_DGRAM, 0);
    }
    if (rx < 0 || std::any_of(tx, tx + kSenders, [](int fd) { return fd < 0; }) ||
        bindPort(rx, kPort) != 0) {
        fprintf(stderr, "sockets in B failed\n");
        exit(1);
    }
    forceBuffer(rx, SO_RCVBUFFORCE, kRigBuffer);
    // A datagram counts as arrived when the kernel queued it for the
    // receiver, not when the receiver got round to it: a frame sent in one
    // burst would otherwise be charged the receiver's own checking time.
    const int on = 1;
    if (setsockopt(rx, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) != 0) {
        perror("SO_TIMESTAMPNS");
        exit(1);
    }
    for (int fd : tx) {
        forceBuffer(fd, SO_SNDBUFFORCE, kRigBuffer);
    }

    std::vector<int64_t> frameDone((size_t)total, 0);
    std::vector<int> seenCount((size_t)total, 0);
    std::vector<uint8_t> seen((size_t)total * (size_t)universes, 0);
    std::atomic<bool> receiving{true};
    std::atomic<long long> torn{0};

    std::thread receiver([&] {
        pthread_setname_np(pthread_self(), "bench receiver");
        static uint8_t buffers[kBatch][2048];
        static char controls[kBatch][CMSG_SPACE(sizeof(struct timespec))];
        struct mmsghdr msgs[kBatch];
        struct iovec iov[kBatch];
        // The kernel stamps with the wall clock; frames are timed on the
        // steady one.
        const int64_t wallToSteady = nowNs() - wallNs();
        uint8_t expected[kSlots];
        const struct timespec nap = {0, kReceiverNapNs};
        while (receiving) {
            memset(msgs, 0, sizeof(msgs));
            for (int i = 0; i < kBatch; ++i) {
                iov[i] = {buffers[i], sizeof(buffers[i])};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
                msgs[i].msg_hdr.msg_control = controls[i];
                msgs[i].msg_hdr.msg_controllen = sizeof(controls[i]);
            }
            int n = recvmmsg(rx, msgs, kBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0) {
                clock_nanosleep(CLOCK_MONOTONIC, 0, &nap, nullptr);
                continue;
            }
            const int64_t processed = nowNs();
            for (int i = 0; i < n; ++i) {
                const uint8_t* d = buffers[i];
                int64_t t = processed;
                for (struct cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c;
                     c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                        struct timespec ts;
                        memcpy(&ts, CMSG_DATA(c), sizeof(ts));
                        t = (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec + wallToSteady;
                    }
                }
                if (msgs[i].msg_len != kPacket || d[21] != 4) {
                    continue; // sync packets from the bare loop
                }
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
    pinThread(receiver.native_handle(), cpus.receiver);

    // The sender: kSenders threads, each putting out its share of every
    // frame through a socket of its own, paced against the same absolute due
    // times. The thread that finishes a frame last sends its
    // sync, so the sync follows every data packet of its frame; and no
    // thread starts a frame before the last one's sync went out, as one
    // sender would not: a frame sent late must not have the next frame's
    // first data ahead of its sync.
    std::vector<std::vector<uint8_t>> packets((size_t)universes, std::vector<uint8_t>(kPacket));
    std::vector<int64_t> started[kSenders];
    for (auto& v : started) {
        v.assign((size_t)total, 0);
    }
    std::vector<int64_t> synced((size_t)total, 0);
    std::unique_ptr<std::atomic<int>[]> finished(new std::atomic<int>[(size_t)total]);
    for (int f = 0; f < total; ++f) {
        finished[(size_t)f] = 0;
    }
    std::atomic<int> lastSynced{-1};
    std::atomic<double> cpuStart{0};
    const Clock::time_point first = Clock::now() + std::chrono::milliseconds(20);
    auto send = [&](int k) {
        pthread_setname_np(pthread_self(), "bench sender");
        pinThread(pthread_self(), cpus.sender[k]);
        const int from = 1 + k * universes / kSenders, to = (k + 1) * universes / kSenders;
        const struct sockaddr_in dest = address(kA, kPort);
        std::vector<struct mmsghdr> msgs((size_t)(to - from + 1));
        std::vector<struct iovec> iov(msgs.size());
        std::vector<uint8_t> sync(49);
        for (int f = 0; f < total; ++f) {
            std::this_thread::sleep_until(first + f * std::chrono::microseconds(1000000 / kFps));
            for (int spins = 0; lastSynced.load() < f - 1 && spins < kSyncWaitSpins; ++spins) {
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
            if (k == 0 && f == kWarmUpFrames) {
                cpuStart = cpuSeconds(target);
            }
            started[k][(size_t)f] = nowNs();
            memset(msgs.data(), 0, msgs.size() * sizeof(msgs[0]));
            for (int u = from; u <= to; ++u) {
                dataPacket(packets[(size_t)u - 1].data(), u, f);
                iov[(size_t)(u - from)] = {packets[(size_t)u - 1].data(), kPacket};
            }
            for (size_t i = 0; i < msgs.size(); ++i) {
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
                msgs[i].msg_hdr.msg_name = const_cast<struct sockaddr_in*>(&dest);
                msgs[i].msg_hdr.msg_namelen = sizeof(dest);
            }
            const size_t count = (size_t)(to - from + 1);
            for (size_t sent = 0; sent < count;) {
                int r = sendmmsg(tx[k], msgs.data() + sent,
                                 (unsigned)std::min<size_t>(count - sent, 1024), 0);
                if (r <= 0) {
                    break;
                }
                sent += (size_t)r;
            }
            if (finished[(size_t)f].fetch_add(1) == kSenders - 1) {
                syncPacket(sync.data(), f);
                if (sendto(tx[k], sync.data(), sync.size(), 0, (const struct sockaddr*)&dest,
                           sizeof(dest)) < 0) {
                    perror("sync");
                }
                synced[(size_t)f] = nowNs();
                lastSynced = f;
            }
        }
    };
    std::vector<std::thread> others;
    for (int k = 1; k < kSenders; ++k) {
        others.emplace_back(send, k);
    }
    send(0);
    for (auto& t : others) {
        t.join();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double cpu = cpuSeconds(target) - cpuStart;
    const double seconds = (double)measured / kFps + 0.2;
    receiving = false;
    receiver.join();
    result.dropsA = receiveBufferDrops(pair.a);
    result.dropsB = receiveBufferDrops(pair.b);
    NetNamespace::stop(target);
    close(rx);
    for (int fd : tx) {
        close(fd);
    }
    std::string rm = "rm -rf '" + dir + "'";
    if (keepFiles) {
        const std::string kept = "rixbridgebench-" + std::to_string(universes) + "-" +
                                 std::to_string(nowNs());
        if (system(("cp -r '" + dir + "' '" + kept + "'").c_str()) == 0) {
            fprintf(stderr, "target's files kept in ./%s\n", kept.c_str());
        } else {
            fprintf(stderr, "could not copy %s to ./%s\n", dir.c_str(), kept.c_str());
        }
    }
    if (system(rm.c_str()) != 0) {
        fprintf(stderr, "could not remove %s\n", dir.c_str());
    }

    std::vector<double> latencies, sendMs;
    for (int f = kWarmUpFrames; f < total; ++f) {
        int64_t start = started[0][(size_t)f];
        for (int k = 1; k < kSenders; ++k) {
            start = std::min(start, started[k][(size_t)f]);
        }
        sendMs.push_back((double)(synced[(size_t)f] - start) / 1e6);
        ++result.frames;
        if (frameDone[(size_t)f]) {
            ++result.complete;
            latencies.push_back((double)(frameDone[(size_t)f] - start) / 1e6);
        } else if (seenCount[(size_t)f] > 0) {
            ++result.partial;
        }
    }
    result.torn = torn;
    // Input datagrams of the measured frames: the target was sent as many
    // data packets as there are universes, plus the sync.
    const double inDatagrams = (double)measured * (universes + 1);
    result.cpuPerDatagramUs = cpu * 1e6 / inDatagrams;
    result.cpuLoad = cpu / seconds;
    result.p50Ms = percentile(latencies, 0.50);
    result.p99Ms = percentile(latencies, 0.99);
    result.sendP99Ms = percentile(sendMs, 0.99);
    return result;
}

void printRow(int universes, const char* target, const Result& r) {
    printf("%9d %8s %4d/%-5d %7d %6lld %12.3f %5.0f%% %9.2f %9.2f %8.2f %7lld %7lld\n",
           universes, target, r.complete, r.frames, r.partial, r.torn, r.cpuPerDatagramUs,
           r.cpuLoad * 100, r.p50Ms, r.p99Ms, r.sendP99Ms, r.dropsA, r.dropsB);
}

// The median of each figure over the runs (each on its own).
Result median(const std::vector<Result>& runs) {
    auto of = [&](auto field) {
        std::vector<double> v;
        for (const auto& r : runs) {
            v.push_back((double)(r.*field));
        }
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    Result m;
    m.frames = runs.front().frames;
    m.complete = (int)of(&Result::complete);
    m.partial = (int)of(&Result::partial);
    m.torn = (long long)of(&Result::torn);
    m.dropsA = (long long)of(&Result::dropsA);
    m.dropsB = (long long)of(&Result::dropsB);
    m.cpuPerDatagramUs = of(&Result::cpuPerDatagramUs);
    m.cpuLoad = of(&Result::cpuLoad);
    m.p50Ms = of(&Result::p50Ms);
    m.p99Ms = of(&Result::p99Ms);
    m.sendP99Ms = of(&Result::sendP99Ms);
    return m;
}

// Cores for the sender's threads, the receiver and the target's two:
// --cpus (a comma-separated list in that order), else the last ones this
// process may run on.
constexpr int kCores = kSenders + 3;

bool chooseCpus(const char* list, Cpus& cpus) {
    std::vector<int> v;
    if (list) {
        for (const char* p = list; *p;) {
            char* end = nullptr;
            long c = strtol(p, &end, 10);
            if (end == p || c < 0 || c >= CPU_SETSIZE) {
                return false;
            }
            v.push_back((int)c);
            p = *end == ',' ? end + 1 : end;
        }
    } else {
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof(set), &set) != 0) {
            return false;
        }
        for (int c = CPU_SETSIZE - 1; c >= 0 && (int)v.size() < kCores; --c) {
            if (CPU_ISSET(c, &set)) {
                v.push_back(c);
            }
        }
    }
    if ((int)v.size() != kCores) {
        return false;
    }
    std::copy(v.begin(), v.begin() + kSenders, cpus.sender);
    cpus.receiver = v[kSenders];
    cpus.target[0] = v[kSenders + 1];
    cpus.target[1] = v[kSenders + 2];
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && strcmp(argv[1], "--forward") == 0) {
        return forward(argv[2], std::max(atoi(argv[3]), 1));
    }
    int runs = 1;
    bool doBare = true, doBridge = true;
    const char* cpuList = nullptr;
    std::vector<const char*> positional;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--runs=", 7) == 0) {
            runs = std::max(atoi(argv[i] + 7), 1);
        } else if (strcmp(argv[i], "--only=bare") == 0) {
            doBridge = false;
        } else if (strcmp(argv[i], "--only=bridge") == 0) {
            doBare = false;
        } else if (strcmp(argv[i], "--keep") == 0) {
            keepFiles = true;
        } else if (strncmp(argv[i], "--cpus=", 7) == 0) {
            cpuList = argv[i] + 7;
        } else {
            positional.push_back(argv[i]);
        }
    }
    const int measured = positional.size() > 0 ? std::max(atoi(positional[0]), 10) : 400;
    std::vector<int> sizes = {512, 4096};
    if (positional.size() > 1) {
        sizes = {std::max(atoi(positional[1]), 1)};
    }
    Cpus cpus;
    if (!chooseCpus(cpuList, cpus)) {
        fprintf(stderr, "need %d cores (--cpus=%d senders,receiver,target1,target2)\n", kCores,
                kSenders);
        return 1;
    }
    // Inherited by both targets: other work on their cores (this machine is
    // shared) should not decide the figures; a board has its cores to itself.
    if (setpriority(PRIO_PROCESS, 0, kNice) != 0) {
        perror("setpriority");
    }
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        return 1;
    }
    self[n] = 0;
    std::string senders;
    for (int c : cpus.sender) {
        senders += (senders.empty() ? "" : ",") + std::to_string(c);
    }
    printf("bridge mode vs bare recvmmsg/sendmmsg forwarder, %d fps, %d measured frames, %d "
           "run(s); cores: sender %s, receiver %d, target %d,%d\n",
           kFps, measured, runs, senders.c_str(), cpus.receiver, cpus.target[0], cpus.target[1]);
    printf("%9s %8s %10s %7s %6s %12s %6s %9s %9s %8s %7s %7s\n", "universes", "target",
           "complete", "partial", "torn", "cpu/dgram us", "load", "p50 ms", "p99 ms", "send ms",
           "drops A", "drops B");
    // Judged only when the bare loop itself brought every frame through.
    const char* goal = "not judged (no 4,096-universe run of both)";
    for (int universes : sizes) {
        std::vector<Result> bare, bridge;
        for (int r = 0; r < runs; ++r) {
            if (doBare) {
                bare.push_back(run(self, false, universes, measured, cpus));
                printRow(universes, "bare", bare.back());
            }
            if (doBridge) {
                bridge.push_back(run(self, true, universes, measured, cpus));
                printRow(universes, "bridge", bridge.back());
            }
            fflush(stdout);
        }
        if (bare.empty() || bridge.empty()) {
            continue;
        }
        const Result b = median(bare), m = median(bridge);
        if (runs > 1) {
            printRow(universes, "bare med", b);
            printRow(universes, "brdg med", m);
        }
        const double cpuRatio = b.cpuPerDatagramUs > 0 ? m.cpuPerDatagramUs / b.cpuPerDatagramUs : 0;
        const double p50Ratio = b.p50Ms > 0 ? m.p50Ms / b.p50Ms : 0;
        const double p99Ratio = b.p99Ms > 0 ? m.p99Ms / b.p99Ms : 0;
        printf("%9d ratios: cpu %.2fx, p50 %.2fx, p99 %.2fx (p99 %+.2f ms)\n", universes, cpuRatio,
               p50Ratio, p99Ratio, m.p99Ms - b.p99Ms);
        if (universes == 4096) {
            const bool met = m.complete == m.frames && m.torn == 0 && cpuRatio <= 1.5 &&
                             m.p99Ms - b.p99Ms <= 2.0;
            goal = b.complete != b.frames ? "not judged (the bare loop lost frames)"
                                          : met ? "met" : "NOT met";
        }
    }
    printf("goal (4096: no frame lost, none torn, cpu <= 1.5x, p99 within 2 ms): %s\n",
           goal);
    return 0;
}
