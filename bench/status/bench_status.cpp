/*
 * The status document under load: GET "/rixd/status" from the daemon's API
 * server while a playlist plays a sequence through the channel-output
 * thread, next to the same HTTP layer answering a constant body of the same
 * size, with the same clients, in one run (the two take turns for five
 * rounds each after an unmeasured warm-up; the median round of each is
 * reported).
 *
 *   bench_status [seconds per round, default 1.5] [client connections, default 32]
 *
 * Goals: the status rate at least 0.7 of the constant body's, and no slow
 * frame meanwhile (a frame period more than kSlowFrameMs off its step, or a
 * skipped frame). Exit status 1 when a goal is missed. Loopback only.
 *
 * Also printed: the process's CPU time per answered request on each side
 * (clients and server together), whose difference is what one status
 * document costs; on a shared machine, pin the run with taskset and take
 * the median of several.
 */

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/frame_recorder.h"
#include "../support/http_load.h"
#include "Player.h"
#include "RixdStatus.h"
#include "Scheduler.h"
#include "Sequence.h"
#include "channeloutput/ChannelOutput.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/channeloutputthread.h"
#include "common.h"
#include "httpAPI.h"
#include "log.h"
#include "mseq/MSEQFile.h"
#include "settings.h"

namespace {

constexpr int kRounds = 5;
// Each server answers this long before the rounds, unmeasured: connections,
// caches and the allocator's arenas warm on both sides alike.
constexpr double kWarmUpSeconds = 0.5;
constexpr int kStepMS = 25; // 40 fps
constexpr int kChannels = 10000;
constexpr double kSlowFrameMs = 5.0;
constexpr double kGoalRatio = 0.7;

using benchframes::ClockRecorder;
using benchframes::steadyNanos;

class ConstantResource : public httpserver::http_resource {
public:
    explicit ConstantResource(std::string body) : body_(std::move(body)) {}
    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request&) override {
        return std::make_shared<httpserver::string_response>(body_, 200, "application/json");
    }

private:
    std::string body_;
};

// A loopback port nobody uses right now.
int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = 0;
    if (bind(fd, (sockaddr*)&a, sizeof(a)) == 0 && getsockname(fd, (sockaddr*)&a, &len) == 0) {
        port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}

struct FrameReport {
    int frames = 0;
    int slow = 0;
    int skipped = 0;
    double worstMs = 0;
};

// Periods between the first sends of consecutive frames sent between the
// two times.
FrameReport judgeFrames(const ClockRecorder& rec, int64_t from, int64_t to) {
    FrameReport r;
    const size_t used = rec.used.load(std::memory_order_acquire);
    int lastFrame = -1;
    int64_t lastNs = 0;
    for (size_t i = 0; i < used; ++i) {
        const auto& s = rec.sent[i];
        if (s.ns < from || s.ns > to || s.frame <= lastFrame) {
            continue;
        }
        if (lastFrame >= 0) {
            r.skipped += s.frame - lastFrame - 1;
            double off = std::fabs((double)(s.ns - lastNs) / 1e6 - kStepMS);
            r.worstMs = std::max(r.worstMs, off);
            r.slow += off > kSlowFrameMs;
        }
        ++r.frames;
        lastFrame = s.frame;
        lastNs = s.ns;
    }
    return r;
}

// CPU time of the whole process (server, clients, playback), in seconds.
double processCpuSeconds() {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One side's rounds: the results and what they cost the process.
struct Side {
    std::vector<benchload::Result> rounds;
    double cpuSeconds = 0;
    double requests = 0;

    void measure(int port, int connections, double seconds) {
        const double before = processCpuSeconds();
        rounds.push_back(benchload::Measure(port, connections, seconds));
        cpuSeconds += processCpuSeconds() - before;
        requests += rounds.back().requestsPerSecond * seconds;
    }
    // Microseconds of process CPU per answered request, both ends of the
    // connection together.
    double cpuPerRequestUs() const { return requests > 0 ? cpuSeconds * 1e6 / requests : 0; }
};

} // namespace

int main(int argc, char** argv) {
    double seconds = 0;
    int connections = 0;
    if (!benchload::ReadArguments(argc, argv, seconds, connections)) {
        return 2;
    }
    char tmpl[] = "/tmp/rixbenchstatusXXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 2;
    }
    const std::string dir = tmpl;
    setenv("MEDIADIR", dir.c_str(), 1);
    mkdir((dir + "/sequences").c_str(), 0775);
    mkdir((dir + "/playlists").c_str(), 0775);
    SetLogFile("", true);
    LoadSettings(argv[0]);
    RixLogger::INSTANCE.Init();
    RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_WARN);
    curl_global_init(CURL_GLOBAL_DEFAULT);

    // Long enough for every round and the warm-up, with room to spare.
    const int frames = (int)((2 * kRounds * seconds + 2 * kWarmUpSeconds + 10) * 1000 / kStepMS);
    if (!benchframes::WriteNumberedSequence(dir + "/sequences/bench.mseq", frames, kChannels,
                                            kStepMS)) {
        fprintf(stderr, "could not write the benchmark sequence\n");
        return 2;
    }
    std::ofstream(dir + "/playlists/show.json")
        << R"({"name": "show", "desc": "Benchmark", "repeat": 0,
              "mainPlaylist": [{"type": "sequence", "sequenceName": "bench.mseq"}]})";

    ClockRecorder* rec = benchframes::InstallRecorder(kChannels, frames);

    sequence = new Sequence();
    scheduler = new Scheduler();
    Player::INSTANCE.Init();
    if (!Player::INSTANCE.StartPlaylist("show")) {
        fprintf(stderr, "could not start the benchmark playlist\n");
        return 2;
    }
    // The main loop's part: the player's steps.
    std::atomic<bool> running{true};
    std::thread mainLoop([&running] {
        pthread_setname_np(pthread_self(), "bench-mainloop");
        while (running) {
            Player::INSTANCE.Process();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the sequence is under way

    SetSetting(APIServer::kPortSetting, freePort());
    APIServer api;
    if (!api.Init()) {
        fprintf(stderr, "the API server could not start\n");
        return 2;
    }
    const int apiPort = APIServer::ConfiguredPort();
    // The constant body is the answer the status endpoint gives now, byte
    // for byte the same size; the playlist must show in it.
    const std::string sample = GetCurrentRIXDStatusText();
    Json::Value parsedSample;
    const bool samplePlaying = LoadJsonFromString(sample, parsedSample) &&
                               parsedSample["status"].asInt() == RIX_STATUS_PLAYING;
    ConstantResource constant(sample);
    // The same layer with the API server's own settings (workers, connection
    // caps), on a port of its own.
    httpserver::webserver layer(APIServer::ServerSettings(0));
    layer.register_resource("/rixd", &constant, true);
    if (!layer.start(false)) {
        fprintf(stderr, "the constant server could not start\n");
        return 2;
    }

    printf("GET /rixd/status while a playlist plays (%d channels at %d ms), %d keep-alive "
           "connections, %d rounds of %.1f s each (median round); body %zu bytes\n",
           kChannels, kStepMS, connections, kRounds, seconds, sample.size());
    benchload::Measure(apiPort, connections, kWarmUpSeconds);
    benchload::Measure(layer.get_bound_port(), connections, kWarmUpSeconds);
    Side statusSide, constantSide;
    FrameReport duringStatus, duringConstant;
    auto addFrames = [](FrameReport& total, const FrameReport& r) {
        total.frames += r.frames;
        total.slow += r.slow;
        total.skipped += r.skipped;
        total.worstMs = std::max(total.worstMs, r.worstMs);
    };
    for (int round = 0; round < kRounds; ++round) {
        int64_t start = steadyNanos();
        statusSide.measure(apiPort, connections, seconds);
        int64_t middle = steadyNanos();
        constantSide.measure(layer.get_bound_port(), connections, seconds);
        int64_t end = steadyNanos();
        addFrames(duringStatus, judgeFrames(*rec, start, middle));
        addFrames(duringConstant, judgeFrames(*rec, middle, end));
    }
    const bool stillPlaying = Player::INSTANCE.GetStatus() == RIX_STATUS_PLAYING;
    const size_t endSize = GetCurrentRIXDStatusText().size();
    const benchload::Result s = benchload::Median(statusSide.rounds);
    const benchload::Result c = benchload::Median(constantSide.rounds);
    benchload::Print("status document", s);
    benchload::Print("constant body, same size", c);
    const double ratio = c.requestsPerSecond > 0 ? s.requestsPerSecond / c.requestsPerSecond : 0;
    printf("status rate / constant rate: %.2f (goal: at least %.1f)\n", ratio, kGoalRatio);
    // Where the difference goes: the extra CPU each status answer costs.
    printf("process CPU per request: status %.1f us, constant %.1f us\n",
           statusSide.cpuPerRequestUs(), constantSide.cpuPerRequestUs());
    // The constant rounds show what the machine alone does to the frames.
    for (const auto& fr : {std::make_pair("status", duringStatus),
                           std::make_pair("constant", duringConstant)}) {
        printf("frames during the %-8s rounds: %d, %d slow (more than %.0f ms off), %d skipped, "
               "worst %.3f ms off\n",
               fr.first, fr.second.frames, fr.second.slow, kSlowFrameMs, fr.second.skipped,
               fr.second.worstMs);
    }
    printf("playlist %s at the start, %s at the end; status body %zu bytes at the end\n",
           samplePlaying ? "playing" : "NOT playing", stillPlaying ? "still playing" : "NOT playing",
           endSize);
    const FrameReport& fr = duringStatus;

    layer.stop();
    api.Stop();
    running = false;
    mainLoop.join();
    Player::INSTANCE.StopNow(1);
    for (int i = 0; i < 100 && Player::INSTANCE.GetStatus() != 0; ++i) {
        Player::INSTANCE.Process();
    }
    StopChannelOutputThread();
    Player::INSTANCE.Cleanup();
    delete scheduler;
    scheduler = nullptr;
    delete sequence;
    sequence = nullptr;
    CloseChannelOutputs();
    curl_global_cleanup();
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
        fprintf(stderr, "could not remove %s\n", dir.c_str());
    }

    const bool ok = ratio >= kGoalRatio && fr.slow == 0 && fr.skipped == 0 && fr.frames > 0 &&
                    samplePlaying && stillPlaying && s.errors == 0 && c.errors == 0;
    printf("goals %s\n", ok ? "met" : "MISSED");
    return ok ? 0 : 1;
}
