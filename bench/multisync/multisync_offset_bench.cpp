// How closely a remote daemon follows a master: both play the same
// sequence at 40 frames per second and send it by E1.31 (master universe 1,
// remote universe 2) to one receiver; a frame's offset is its receive time
// from the remote minus its receive time from the master. Beside it, in the
// same run, a bare datagram's one-way time between the master's and the
// remote's namespaces (send time to kernel receive time), the floor any
// sync packet meets. Each run is made idle and again with every core kept
// busy by spinning threads.
//
// Three namespaces on a bridge (needs root): master in A (192.0.2.1),
// remote in B (.2), receiver in C (.3); TEST-NET-1 addresses used only
// inside them. Usage: bench_multisync_offset [seconds per run, default 60]
//
// Goal: remote offset p99 within 2 ms of the baseline's p99 idle, within one
// frame (25 ms) under load.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NetNamespace.h"
#include "RixdInNamespace.h"
#include "mseq/MSEQFile.h"

#ifndef RIXD_BINARY
#error "RIXD_BINARY must name the daemon"
#endif

namespace {

constexpr int kStepMS = 25;
constexpr int kChannels = 16;
constexpr uint16_t kE131Port = 5568;
constexpr uint16_t kProbePort = 40000;
constexpr int kFrameUs = kStepMS * 1000;

int64_t realNs() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

bool writeSequence(const std::string& path, int frames) {
    std::unique_ptr<MSEQFile> f(
        MSEQFile::createMSEQFile(path, 2, MSEQFile::CompressionType::none, 0));
    if (!f) {
        return false;
    }
    f->seqNumPeriods = (uint32_t)frames;
    f->seqChannelCount = kChannels;
    f->seqStepTime = kStepMS;
    f->writeHeader();
    std::vector<uint8_t> data(kChannels, 0);
    for (int fr = 0; fr < frames; ++fr) {
        data[0] = (uint8_t)(fr & 0xFF);
        data[1] = (uint8_t)(fr >> 8);
        data[2] = 1; // never a blank frame
        f->addFrame((uint32_t)fr, data.data());
    }
    return f->finalize();
}

// A UDP socket in `ns` bound to port on any address, with kernel receive
// times.
int receiver(const NetNamespace& ns, uint16_t port) {
    int fd = ns.openSocket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    int size = 64 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (bind(fd, (sockaddr*)&a, sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct Percentiles {
    double p50 = 0, p99 = 0;
    size_t n = 0;
};

Percentiles percentiles(std::vector<double> v) {
    Percentiles p;
    p.n = v.size();
    if (v.empty()) {
        return p;
    }
    std::sort(v.begin(), v.end());
    p.p50 = v[v.size() / 2];
    p.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    return p;
}

bool run(NetNamespaceBridge& net, int seconds, bool loaded) {
    const int frames = seconds * 1000 / kStepMS;
    RixdInNamespace master(net.a, RIXD_BINARY);
    RixdInNamespace remote(net.b, RIXD_BINARY);
    for (RixdInNamespace* d : {&master, &remote}) {
        if (!writeSequence(d->dir() + "/sequences/show.mseq", frames)) {
            fprintf(stderr, "cannot write the sequence\n");
            return false;
        }
    }
    const std::string C = NetNamespaceBridge::kAddressC;
    WriteTextFile(master.dir() + "/config/co-universes.json", E131UniverseOutputs("rixa0", 1, C));
    WriteTextFile(remote.dir() + "/config/co-universes.json", E131UniverseOutputs("rixb0", 2, C));
    WriteTextFile(master.dir() + "/playlists/show.json",
              R"({"name": "show", "mainPlaylist": [
                  {"type": "sequence", "sequenceName": "show.mseq"}]})");
    WriteTextFile(master.dir() + "/settings", "MultiSyncRemotes = \"192.0.2.2\"\n");

    int e131 = receiver(net.c, kE131Port);
    int probeIn = receiver(net.b, kProbePort);
    int probeOut = net.a.openSocket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (e131 < 0 || probeIn < 0 || probeOut < 0) {
        fprintf(stderr, "cannot open the receivers\n");
        return false;
    }
    if (!remote.start("remote") || !master.start("master")) {
        fprintf(stderr, "a daemon did not start\n");
        return false;
    }

    std::atomic<bool> done{false};
    std::vector<std::thread> spinners;
    if (loaded) {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < cores; ++i) {
            spinners.emplace_back([&] {
                volatile uint64_t x = 0;
                while (!done) {
                    x = x + 1;
                }
            });
        }
    }

    // The baseline: a bare datagram A -> B at the frame rate, its send time
    // inside, its kernel receive time at B.
    std::vector<double> baseline;
    std::thread prober([&] {
        sockaddr_in to;
        memset(&to, 0, sizeof(to));
        to.sin_family = AF_INET;
        to.sin_port = htons(kProbePort);
        inet_pton(AF_INET, NetNamespaceBridge::kAddressB, &to.sin_addr);
        uint8_t buffer[64];
        while (!done) {
            int64_t sent = realNs();
            sendto(probeOut, &sent, sizeof(sent), 0, (sockaddr*)&to, sizeof(to));
            int64_t got = 0;
            if (ReceiveWithTime(probeIn, buffer, sizeof(buffer), got, 100) == sizeof(sent)) {
                memcpy(&sent, buffer, sizeof(sent));
                baseline.push_back((double)(got - sent) / 1e6);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(kFrameUs));
        }
    });

    // First arrival of each frame from each daemon.
    std::map<int, int64_t> fromMaster, fromRemote;
    std::thread collector([&] {
        std::vector<uint8_t> buffer(2048);
        while (!done) {
            int64_t ns = 0;
            ssize_t n = ReceiveWithTime(e131, buffer.data(), buffer.size(), ns, 100);
            if (n < 128 + 2) {
                continue;
            }
            if (buffer[126 + 2] != 1) {
                continue; // blank
            }
            const int universe = buffer[113] << 8 | buffer[114];
            const int frame = buffer[126] | buffer[127] << 8;
            auto& target = universe == 1 ? fromMaster : fromRemote;
            target.emplace(frame, ns);
        }
    });

    master.get("command/Start%20Playlist/show");
    std::this_thread::sleep_for(std::chrono::seconds(seconds + 1));
    done = true;
    collector.join();
    prober.join();
    for (auto& t : spinners) {
        t.join();
    }
    close(e131);
    close(probeIn);
    close(probeOut);

    std::vector<double> offsets;
    int inWindow = 0;
    for (const auto& kv : fromRemote) {
        auto m = fromMaster.find(kv.first);
        // Half a second to lock on first.
        if (m == fromMaster.end() || kv.first < 1000 / (2 * kStepMS)) {
            continue;
        }
        const double ms = (double)(kv.second - m->second) / 1e6;
        offsets.push_back(ms);
        // 4 frames behind to 2 ahead.
        inWindow += ms <= 4.0 * kStepMS && ms >= -2.0 * kStepMS;
    }
    Percentiles o = percentiles(offsets);
    Percentiles b = percentiles(baseline);
    printf("%-6s  frames %5zu (of %d)  remote offset p50 %7.3f ms  p99 %7.3f ms  "
           "in window %5.1f %%   one-way baseline p50 %6.3f ms  p99 %6.3f ms\n",
           loaded ? "loaded" : "idle", o.n, frames, o.p50, o.p99,
           o.n ? 100.0 * inWindow / (double)o.n : 0.0, b.p50, b.p99);
    const double goal = loaded ? (double)kStepMS : 2.0;
    printf("        goal: p99 |offset| within %.0f ms of the baseline p99: %s\n", goal,
           std::fabs(o.p99) - b.p99 <= goal ? "met" : "NOT met");
    return o.n > 0;
}

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(2, atoi(argv[1])) : 60;
    NetNamespaceBridge net("msb");
    if (!net.ok()) {
        fprintf(stderr, "no namespaces: %s\n", net.error().c_str());
        return 1;
    }
    bool ok = run(net, seconds, false);
    ok = run(net, seconds, true) && ok;
    return ok ? 0 : 1;
}
