/*
 * Event-stream benchmark: HTTPVirtualDisplay PrepData + SendData for 10k and
 * 50k lights with 0, 10 and 100 % of them changing each frame, one client
 * reading on loopback, beside a bare send() of the same bytes on another
 * loopback connection. Reports p50/p99 per frame, ns and bytes per changed
 * light. Runs inside a network namespace of its own (needs root), so the
 * display's port is not taken on the host.
 *
 *   bench_panels_sse [--frames N]
 *
 * Goals: 50k lights at 100 % under 10 ms, at 0 % under 0.5 ms (p50).
 * Exit status 1 when a goal is missed.
 */

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/percentiles.h"
#include "NetNamespace.h"
#include "channeloutput/HTTPVirtualDisplay.h"
#include "log.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kFullGoalUs = 10000;
constexpr double kIdleGoalUs = 500;

using benchstats::Stats;
using benchstats::stats;

int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr*)&a, sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads and drops everything until told to stop.
class Drain {
public:
    explicit Drain(int fd) : fd(fd), t([this] { run(); }) {}
    ~Drain() {
        stop = true;
        t.join();
        close(fd);
    }

private:
    void run() {
        char buf[1 << 16];
        while (!stop) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0 && recv(fd, buf, sizeof(buf), 0) <= 0) break;
        }
    }
    int fd;
    std::atomic<bool> stop{false};
    std::thread t;
};

} // namespace

int main(int argc, char** argv) {
    int frames = 300;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--frames" && i + 1 < argc) {
            frames = std::max(10, atoi(argv[++i]));
        }
    }
    RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_ERROR);
    NetNamespace ns("ssebench");
    if (!ns.ok() || !ns.enter()) {
        fprintf(stderr, "no network namespace: %s\n", ns.error().c_str());
        return 2;
    }
    char tmpl[] = "/tmp/rix-ssebench-XXXXXX";
    std::string media = mkdtemp(tmpl);
    std::string config = media + "/config";
    mkdir(config.c_str(), 0755);
    setenv("MEDIADIR", media.c_str(), 1);

    // A plain loopback pair for the bare send.
    int lsock = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(40000);
    bind(lsock, (struct sockaddr*)&a, sizeof(a));
    listen(lsock, 1);
    int bareOut = connectTo(40000);
    int bareIn = accept(lsock, nullptr, nullptr);
    Drain bareDrain(bareIn);

    bool ok = true;
    printf("%-7s %-8s %10s %10s %12s %12s %12s %10s\n", "lights", "changed", "p50 us", "p99 us",
           "ns/changed", "bytes/chg", "bare p50 us", "ratio");
    for (int lights : {10000, 50000}) {
        {
            std::ofstream map(config + "/virtualdisplaymap");
            map << "1000,1000\n";
            for (int i = 0; i < lights; i++) {
                map << i % 1000 << "," << i / 1000 << "," << 3 * i << ",3,RGB\n";
            }
        }
        for (int percent : {0, 10, 100}) {
            HTTPVirtualDisplayOutput out(0, 0);
            if (!out.Init(Json::Value(Json::objectValue))) {
                fprintf(stderr, "Init failed\n");
                return 2;
            }
            int fd = connectTo(HTTPVirtualDisplayOutput::kDefaultPort);
            Drain drain(fd);
            for (int i = 0; i < 200 && out.ClientCount() == 0; i++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            std::vector<unsigned char> ch((size_t)lights * 3 + 16, 40);
            // Settle the full picture the new client asked for.
            out.PrepData(ch.data());
            out.SendData(ch.data());
            int step = percent ? 100 / percent : 0;
            std::vector<double> us, bare;
            double bytes = 0, changed = 0;
            for (int f = 0; f < frames; f++) {
                unsigned char v = (f % 2) ? 200 : 40;
                if (step) {
                    for (int i = 0; i < lights; i += step) ch[3 * (size_t)i] = v;
                    changed += (lights + step - 1) / step;
                }
                auto t0 = Clock::now();
                out.PrepData(ch.data());
                out.SendData(ch.data());
                us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                const std::string& ev = out.EventText();
                bytes += ev.size();
                if (!ev.empty()) {
                    auto t1 = Clock::now();
                    send(bareOut, ev.data(), ev.size(), MSG_NOSIGNAL);
                    bare.push_back(
                        std::chrono::duration<double, std::micro>(Clock::now() - t1).count());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1)); // let the reader keep up
            }
            Stats s = stats(us);
            Stats b = bare.empty() ? Stats{0, 0} : stats(bare);
            double perChanged = changed ? s.p50 * 1000.0 * frames / changed : 0;
            printf("%-7d %-7d%% %10.1f %10.1f %12.1f %12.2f %12.1f %10.2f\n", lights, percent,
                   s.p50, s.p99, perChanged, changed ? bytes / changed : 0.0, b.p50,
                   b.p50 > 0 ? s.p50 / b.p50 : 0.0);
            if (lights == 50000 && percent == 100 && s.p50 > kFullGoalUs) ok = false;
            if (lights == 50000 && percent == 0 && s.p50 > kIdleGoalUs) ok = false;
        }
    }
    close(bareOut);
    close(lsock);
    unlink((config + "/virtualdisplaymap").c_str());
    rmdir(config.c_str());
    rmdir(media.c_str());
    ns.leave();
    printf("%s\n", ok ? "goals met" : "GOAL MISSED");
    return ok ? 0 : 1;
}
