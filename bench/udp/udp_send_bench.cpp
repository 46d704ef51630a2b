// Send cost per frame of the UDP output (PrepData + SendData) for 16, 512
// and 4,096 E1.31 universes of 512 channels to one loopback unicast
// destination, next to a bare sendmmsg loop sending the same number of
// datagrams of the same size, frame for frame in the same run, paced at
// 40 frames per second.
//
// The process moves into a network namespace of its own (needs root):
// a veth end there carries 198.18.0.1 (the benchmarking range, used only
// inside it) so that the output has a usable interface, and every datagram
// goes to that same address, i.e. through loopback, to a socket drained by
// a thread. The output's datagrams and the bare loop's go to two ports and
// are counted apart: "received/sent/prepared" compares what arrived with
// what the kernel took (the output's own statistics) and with what the
// output's entries prepared, for the paired run only; the run of the output
// alone reports its own counts.
// Usage: bench_udp_send [frames per run, default 400]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/E131.h"
#include "channeloutput/UDPOutput.h"
#include "common.h"
#include "log.h"
#include "settings.h"

namespace {

constexpr const char* kAddress = "198.18.0.1";
constexpr int kFrameMicros = 25000;  // 40 frames per second
constexpr int kSlowLoopMicros = 50000; // the output thread's slow-loop threshold
constexpr int kChannels = 512;

using Clock = std::chrono::steady_clock;

int64_t micros(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::microseconds>(b - a).count();
}

struct Stats {
    int64_t p50, p99, max;
};

Stats stats(std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, (size_t)(q * (double)v.size()))]; };
    return {at(0.50), at(0.99), v.back()};
}

bool setUpNamespace() {
    if (unshare(CLONE_NEWNET) != 0) {
        perror("unshare(CLONE_NEWNET)");
        return false;
    }
    std::string cmd = std::string("ip link set lo up && ip link add bench0 type veth peer name bench1") +
                      " && ip addr add " + kAddress + "/24 dev bench0 && ip link set bench0 up" +
                      " && ip link set bench1 up";
    return system(cmd.c_str()) == 0;
}

// Drains both destinations so that their queues never overflow, counting
// what arrives at each: the output's datagrams go to one port, the bare
// loop's to another, so neither count includes the other's.
std::atomic<bool> draining{true};
std::atomic<uint64_t> receivedOurs{0};
std::atomic<uint64_t> receivedBare{0};

void drain(int oursFd, int bareFd) {
    constexpr int kBatch = 256;
    static uint8_t buffers[kBatch][700];
    struct iovec iov[kBatch];
    struct mmsghdr msgs[kBatch];
    for (int i = 0; i < kBatch; ++i) {
        iov[i] = {buffers[i], sizeof(buffers[i])};
        memset(&msgs[i], 0, sizeof(msgs[i]));
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    struct pollfd pfds[2] = {{oursFd, POLLIN, 0}, {bareFd, POLLIN, 0}};
    std::atomic<uint64_t>* counters[2] = {&receivedOurs, &receivedBare};
    while (draining) {
        // poll first: recvmmsg's own time-out is only checked between datagrams.
        if (poll(pfds, 2, 50) <= 0) {
            continue;
        }
        for (int k = 0; k < 2; ++k) {
            if (pfds[k].revents & POLLIN) {
                int n = recvmmsg(pfds[k].fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
                if (n > 0) {
                    *counters[k] += (uint64_t)n;
                }
            }
        }
    }
}

// Waits until nothing more arrives (at most a second), so that a count
// taken afterwards holds every datagram still in flight.
void settle() {
    uint64_t last = receivedOurs + receivedBare;
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        uint64_t now = receivedOurs + receivedBare;
        if (now == last) {
            return;
        }
        last = now;
    }
}

int sink(struct sockaddr_in& address) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 64 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
    if (bind(fd, (struct sockaddr*)&address, sizeof(address)) != 0) {
        perror("bind");
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int main(int argc, char** argv) {
    int frames = argc > 1 ? atoi(argv[1]) : 400;
    if (frames < 10) {
        frames = 10;
    }
    if (geteuid() != 0) {
        fprintf(stderr, "bench_udp_send needs root: it runs in a network namespace of its own\n");
        return 2;
    }
    if (!setUpNamespace()) {
        fprintf(stderr, "cannot set up the benchmark's network namespace\n");
        return 1;
    }
    SetLogFile("", true);
    RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_WARN);
    SetSetting("DisableFakeNetworkBridges", 1); // the destination is this machine on purpose

    struct sockaddr_in oursDest;
    memset(&oursDest, 0, sizeof(oursDest));
    oursDest.sin_family = AF_INET;
    oursDest.sin_port = htons(kE131Port);
    inet_pton(AF_INET, kAddress, &oursDest.sin_addr);
    struct sockaddr_in dest = oursDest; // the bare loop's, one port up
    dest.sin_port = htons(kE131Port + 1);

    int oursSink = sink(oursDest);
    int bareSink = sink(dest);
    if (oursSink < 0 || bareSink < 0) {
        return 1;
    }
    std::thread drainer(drain, oursSink, bareSink);

    std::vector<uint8_t> channels(RIX_CHANNEL_COUNT, 0);
    std::vector<std::string> sustained;
    // received/sent: datagrams that arrived against those the kernel took
    // (the output's own count); prepared: those the output's entries made.
    printf("%-9s %-8s %7s | %9s %9s %9s | %9s %9s %9s | %6s %6s | %5s %5s | %-25s | %s\n",
           "universes", "mode", "frames", "out p50", "out p99", "out max", "bare p50", "bare p99",
           "bare max", "r p50", "r p99", ">25ms", ">50ms", "out received/sent/prepared",
           "bare received/sent");

    for (int universes : {16, 512, 4096}) {
        for (bool threaded : {true, false}) {
            UDPOutput output(0, 0);
            std::string config = std::string(R"({"enabled": 1, "interface": "bench0", "threaded": )") +
                                 (threaded ? "1" : "0") +
                                 R"(, "universes": [{"type": 1, "id": 1, "universeCount": )" +
                                 std::to_string(universes) +
                                 R"(, "startChannel": 1, "channelCount": 512, "address": ")" +
                                 kAddress + "\"}]}";
            Json::Value json;
            LoadJsonFromString(config, json);
            output.Init(json);

            // The bare loop: the same datagrams (header + 512 channels) on one socket.
            int bare = socket(AF_INET, SOCK_DGRAM, 0);
            std::vector<std::array<uint8_t, kE131HeaderSize>> headers((size_t)universes);
            std::vector<struct iovec> iov(2 * (size_t)universes);
            std::vector<struct mmsghdr> msgs((size_t)universes);
            for (int u = 0; u < universes; ++u) {
                E131OutputData::BuildHeader(headers[(size_t)u].data(), u + 1, kChannels, 0);
                iov[2 * (size_t)u] = {headers[(size_t)u].data(), kE131HeaderSize};
                iov[2 * (size_t)u + 1] = {channels.data() + (size_t)u * kChannels, kChannels};
                memset(&msgs[(size_t)u], 0, sizeof(mmsghdr));
                msgs[(size_t)u].msg_hdr.msg_name = &dest;
                msgs[(size_t)u].msg_hdr.msg_namelen = sizeof(dest);
                msgs[(size_t)u].msg_hdr.msg_iov = &iov[2 * (size_t)u];
                msgs[(size_t)u].msg_hdr.msg_iovlen = 2;
            }

            std::vector<int64_t> ours, theirs;
            int over25 = 0, over50 = 0;
            uint64_t prepared = 0, bareSent = 0;
            settle();
            const uint64_t oursBefore = receivedOurs, bareBefore = receivedBare;
            const uint64_t sentBefore = output.GetStats().sent;
            auto due = Clock::now();
            auto runOurs = [&](int f) {
                channels[(size_t)f % 4096] = (uint8_t)f;
                auto t0 = Clock::now();
                output.PrepData(channels.data());
                output.SendData(channels.data());
                int64_t us = micros(t0, Clock::now());
                ours.push_back(us);
                over25 += us > kFrameMicros;
                over50 += us > kSlowLoopMicros;
                prepared += (uint64_t)universes;
            };
            auto runBare = [&]() {
                auto b0 = Clock::now();
                for (size_t next = 0; next < msgs.size();) {
                    unsigned chunk = (unsigned)std::min<size_t>(msgs.size() - next, 1024);
                    int n = sendmmsg(bare, &msgs[next], chunk, 0);
                    if (n <= 0) {
                        break;
                    }
                    next += (size_t)n;
                    bareSent += (uint64_t)n;
                }
                theirs.push_back(micros(b0, Clock::now()));
            };
            for (int f = 0; f < frames; ++f) {
                // Each 25 ms slot holds one frame of each, in alternating
                // order, so that neither always runs first.
                if (f & 1) {
                    runBare();
                    std::this_thread::sleep_until(due + std::chrono::microseconds(kFrameMicros / 2));
                    runOurs(f);
                } else {
                    runOurs(f);
                    std::this_thread::sleep_until(due + std::chrono::microseconds(kFrameMicros / 2));
                    runBare();
                }
                due += std::chrono::microseconds(kFrameMicros);
                std::this_thread::sleep_until(due);
            }
            settle();
            const uint64_t oursReceived = receivedOurs - oursBefore;
            const uint64_t bareReceived = receivedBare - bareBefore;
            const uint64_t oursSent = output.GetStats().sent - sentBefore;
            close(bare);
            if (universes == 4096) {
                // The output alone at the frame rate, as the output thread
                // would run it: loops past 25 ms miss the frame clock, loops
                // past 50 ms count towards the slow-loop warning.
                std::vector<int64_t> alone;
                int late = 0, slow = 0;
                const uint64_t aloneBefore = receivedOurs;
                const UDPOutputStats statsBefore = output.GetStats();
                auto begin = Clock::now();
                auto slot = begin;
                for (int f = 0; f < frames; ++f) {
                    channels[(size_t)f % 4096] = (uint8_t)f;
                    auto t0 = Clock::now();
                    output.PrepData(channels.data());
                    output.SendData(channels.data());
                    int64_t us = micros(t0, Clock::now());
                    alone.push_back(us);
                    late += us > kFrameMicros;
                    slow += us > kSlowLoopMicros;
                    slot += std::chrono::microseconds(kFrameMicros);
                    std::this_thread::sleep_until(slot);
                }
                double seconds = (double)micros(begin, Clock::now()) / 1e6;
                settle();
                const UDPOutputStats statsAfter = output.GetStats();
                Stats a = stats(alone);
                sustained.push_back(std::to_string(universes) + " " + (threaded ? "threaded" : "inline") +
                                    ": p50 " + std::to_string(a.p50) + "us p99 " +
                                    std::to_string(a.p99) + "us max " + std::to_string(a.max) +
                                    "us, " + std::to_string(late) + " frames over 25 ms, " +
                                    std::to_string(slow) + " over 50 ms, " +
                                    std::to_string((double)frames / seconds).substr(0, 5) +
                                    " frames/s (" +
                                    std::to_string((int)((double)frames * universes / seconds)) +
                                    " packets/s), received/sent/prepared " +
                                    std::to_string(receivedOurs - aloneBefore) + "/" +
                                    std::to_string(statsAfter.sent - statsBefore.sent) + "/" +
                                    std::to_string((uint64_t)frames * (uint64_t)universes) +
                                    ", " +
                                    std::to_string(statsAfter.heldFrames - statsBefore.heldFrames) +
                                    " destination frames held, " +
                                    std::to_string(statsAfter.unsent - statsBefore.unsent) +
                                    " datagrams not sent");
            }
            Stats o = stats(ours), b = stats(theirs);
            std::string oursCounts = std::to_string(oursReceived) + "/" + std::to_string(oursSent) +
                                     "/" + std::to_string(prepared);
            printf("%-9d %-8s %7d | %7lldus %7lldus %7lldus | %7lldus %7lldus %7lldus | %6.2f %6.2f | "
                   "%5d %5d | %-25s | %llu/%llu\n",
                   universes, threaded ? "threaded" : "inline", frames, (long long)o.p50,
                   (long long)o.p99, (long long)o.max, (long long)b.p50, (long long)b.p99,
                   (long long)b.max, (double)o.p50 / (double)std::max<int64_t>(b.p50, 1),
                   (double)o.p99 / (double)std::max<int64_t>(b.p99, 1), over25, over50,
                   oursCounts.c_str(), (unsigned long long)bareReceived,
                   (unsigned long long)bareSent);
            fflush(stdout);
            output.Close();
        }
    }
    printf("\nThe output alone at 40 frames per second:\n");
    for (const auto& line : sustained) {
        printf("  %s\n", line.c_str());
    }
    draining = false;
    drainer.join();
    close(oursSink);
    close(bareSink);
    return 0;
}
