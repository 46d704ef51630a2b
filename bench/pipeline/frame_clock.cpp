/*
 * Frame-clock benchmark: plays a sequence (default 40 fps, 170,000 channels,
 * 30 s) through the running sequence and the channel-output thread into a
 * recording output, and reports how far each frame period strays from the
 * step time, the drift of the last frame against its ideal time, and the
 * frames skipped or shown twice.
 *
 *   bench_frame_clock [--seconds N] [--fps F] [--channels C] [--load] [--baseline]
 *
 * --load keeps every core busy with a spinning thread for the whole run.
 * --baseline first measures a bare loop that sleeps to the same absolute
 * due times, which shows how much of the jitter is the machine's own.
 * Exit status 1 when a goal is missed: p99 under 1 ms and no drift (idle
 * only), no skipped frame (always).
 */

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../support/frame_recorder.h"
#include "Sequence.h"
#include "channeloutput/ChannelOutput.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/channeloutputthread.h"
#include "log.h"
#include "mseq/MSEQFile.h"
#include "settings.h"

namespace {

using benchframes::ClockRecorder;
using benchframes::steadyNanos;

// Deviations from the step of a bare loop sleeping to absolute due times.
std::vector<double> baselineDeviations(int frames, int stepMS) {
    std::vector<int64_t> woke;
    woke.reserve((size_t)frames);
    auto due = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        due += std::chrono::milliseconds(stepMS);
        std::this_thread::sleep_until(due);
        woke.push_back(steadyNanos());
    }
    std::vector<double> out;
    for (size_t i = 1; i < woke.size(); ++i) {
        out.push_back(std::fabs((double)(woke[i] - woke[i - 1]) - stepMS * 1e6) / 1e6);
    }
    return out;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    size_t i = (size_t)std::min<double>(v.size() - 1, std::ceil(p * v.size()) - 1);
    return v[i];
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 30;
    double fps = 40;
    int channels = 170000;
    bool load = false;
    bool baseline = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = atof(argv[++i]);
        } else if (a == "--fps" && i + 1 < argc) {
            fps = atof(argv[++i]);
        } else if (a == "--channels" && i + 1 < argc) {
            channels = atoi(argv[++i]);
        } else if (a == "--load") {
            load = true;
        } else if (a == "--baseline") {
            baseline = true;
        } else {
            fprintf(stderr,
                    "usage: %s [--seconds N] [--fps F] [--channels C] [--load] [--baseline]\n",
                    argv[0]);
            return 2;
        }
    }
    const int stepMS = (int)std::lround(1000.0 / fps);
    if (stepMS < 1 || stepMS > 255 || channels < 3 || (uint32_t)channels > RIX_CHANNEL_COUNT ||
        seconds <= 0) {
        fprintf(stderr, "fps, channels or seconds out of range\n");
        return 2;
    }
    const int frames = (int)std::lround(seconds * 1000.0 / stepMS);

    char tmpl[] = "/tmp/rixbenchXXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 2;
    }
    const std::string dir = tmpl;
    setenv("MEDIADIR", dir.c_str(), 1);
    mkdir((dir + "/sequences").c_str(), 0775);
    SetLogFile("", true);
    RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_WARN);
    LoadSettings(argv[0]);

    if (!benchframes::WriteNumberedSequence(dir + "/sequences/bench.mseq", frames, channels, stepMS)) {
        return 2;
    }

    ClockRecorder* rec = benchframes::InstallRecorder(channels, frames);

    std::atomic<bool> spinning{load};
    std::vector<std::thread> spinners;
    if (load) {
        unsigned n = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) {
            spinners.emplace_back([&spinning] {
                volatile uint64_t x = 0;
                while (spinning.load(std::memory_order_relaxed)) {
                    x = x + 1;
                }
            });
        }
    }

    std::vector<double> machine;
    if (baseline) {
        machine = baselineDeviations(frames, stepMS);
    }

    sequence = new Sequence();
    if (!sequence->OpenSequenceFile("bench.mseq", 0, -1)) {
        fprintf(stderr, "could not open the benchmark sequence\n");
        return 2;
    }
    sequence->StartSequence();
    while (sequence->seqFile.load() != nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    spinning = false;
    for (auto& t : spinners) {
        t.join();
    }
    StopChannelOutputThread();

    // The first send of each frame; frame 0 repeats until the start.
    const size_t used = rec->used.load(std::memory_order_acquire);
    std::vector<int64_t> firstSent((size_t)frames, -1);
    int repeated = 0;
    int last = -1;
    for (size_t i = 0; i < used; ++i) {
        const auto& s = rec->sent[i];
        if (s.frame < 0 || s.frame >= frames) {
            continue;
        }
        if (firstSent[(size_t)s.frame] < 0) {
            firstSent[(size_t)s.frame] = s.ns;
        } else if (s.frame == last && s.frame > 0) {
            ++repeated;
        }
        last = s.frame;
    }
    int skipped = 0;
    for (int fr = 1; fr < frames; ++fr) {
        skipped += firstSent[(size_t)fr] < 0;
    }
    const double stepNs = stepMS * 1e6;
    std::vector<double> deviationsMs;
    for (int fr = 2; fr < frames; ++fr) {
        if (firstSent[(size_t)fr] >= 0 && firstSent[(size_t)fr - 1] >= 0) {
            double period = (double)(firstSent[(size_t)fr] - firstSent[(size_t)fr - 1]);
            deviationsMs.push_back(std::fabs(period - stepNs) / 1e6);
        }
    }
    double driftMs = 0;
    if (firstSent[1] >= 0 && firstSent[(size_t)frames - 1] >= 0) {
        double ideal = (double)firstSent[1] + (frames - 2) * stepNs;
        driftMs = ((double)firstSent[(size_t)frames - 1] - ideal) / 1e6;
    }
    const double median = percentile(deviationsMs, 0.5);
    const double p99 = percentile(deviationsMs, 0.99);
    const double worst = percentile(deviationsMs, 1.0);

    printf("frame clock: %d frames of %d channels at %d ms%s\n", frames, channels, stepMS,
           load ? ", every core loaded" : ", idle");
    printf("  period deviation: median %.3f ms, p99 %.3f ms, max %.3f ms\n", median, p99, worst);
    if (baseline) {
        printf("  machine baseline (bare sleep loop): median %.3f ms, p99 %.3f ms, max %.3f ms\n",
               percentile(machine, 0.5), percentile(machine, 0.99), percentile(machine, 1.0));
    }
    printf("  drift of the last frame: %+.3f ms\n", driftMs);
    printf("  frames skipped: %d, frames shown twice: %d\n", skipped, repeated);

    delete sequence;
    sequence = nullptr;
    CloseChannelOutputs();
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
        fprintf(stderr, "could not remove %s\n", dir.c_str());
    }

    bool ok = skipped == 0;
    if (!load) {
        ok = ok && p99 < 1.0 && std::fabs(driftMs) < 1.0;
    }
    printf("  goals %s\n", ok ? "met" : "MISSED");
    return ok ? 0 : 1;
}
