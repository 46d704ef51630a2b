/*
 * Overlay benchmark: doOverlays with 1, 8 and 32 active models of 1,536 and
 * 49,152 channels each, Enabled and Transparent (with another layer running,
 * so the transparent rule applies), against a bare memcpy of the same bytes
 * in the same run. Reports p50 and p99 per frame and their ratio, and the
 * cost of a frame with nothing active.
 *
 *   bench_overlays [--frames N]
 *
 * Goals: Enabled within 1.3x of the copy, Transparent within 3x (p50).
 * Exit status 1 when a goal is missed.
 */

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../support/percentiles.h"
#include "channeloutput/channeloutputthread.h"
#include "effects.h"
#include "log.h"
#include "mseq/MSEQFile.h"
#include "overlays/PixelOverlay.h"

namespace {

constexpr size_t kBuffer = 0x800000 + 4;
constexpr double kEnabledGoal = 1.3;
constexpr double kTransparentGoal = 3.0;

using Clock = std::chrono::steady_clock;

using benchstats::Stats;
using benchstats::stats;

template <typename F>
std::vector<double> timeFrames(int frames, F f) {
    std::vector<double> us;
    us.reserve((size_t)frames);
    for (int i = 0; i < frames; ++i) {
        auto t0 = Clock::now();
        f();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return us;
}

} // namespace

int main(int argc, char** argv) {
    int frames = 2000;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--frames" && i + 1 < argc) {
            frames = std::max(10, atoi(argv[++i]));
        }
    }
    RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_WARN);
    std::vector<uint8_t> channels(kBuffer, 0);
    bool ok = true;
    int run = 0;

    {
        PixelOverlayManager idle;
        idle.startOutput = nullptr;
        Stats s = stats(timeFrames(frames * 10, [&] { idle.doOverlays(channels.data()); }));
        printf("nothing active: p50 %.3f us, p99 %.3f us\n", s.p50, s.p99);
    }

    printf("%-6s %-7s %-12s %10s %10s %10s %10s %7s\n", "models", "size", "state", "p50 us",
           "p99 us", "copy p50", "copy p99", "ratio");
    for (size_t size : {(size_t)1536, (size_t)49152}) {
        for (int count : {1, 8, 32}) {
            for (auto st : {PixelOverlayState::Enabled, PixelOverlayState::Transparent}) {
                PixelOverlayManager mgr;
                mgr.startOutput = nullptr;
                std::vector<PixelOverlayModel*> models;
                for (int m = 0; m < count; ++m) {
                    Json::Value r;
                    r["Name"] = "bench-" + std::to_string(getpid()) + "-" + std::to_string(run) +
                                "-" + std::to_string(m);
                    r["Type"] = "Channel";
                    r["StartChannel"] = (int)(1 + m * size);
                    r["ChannelCount"] = (int)size;
                    r["StringCount"] = 1;
                    r["StrandsPerString"] = 1;
                    mgr.addModel(r);
                    PixelOverlayModel* model = mgr.getModel(r["Name"].asString());
                    // Half the bytes zero, so the transparent rule has work.
                    for (size_t c = 0; c < size; ++c) {
                        model->getChannelData()[c] = (uint8_t)((c & 1) ? 0 : c | 1);
                    }
                    model->setState(PixelOverlayState(st));
                    models.push_back(model);
                }
                ++run;
                // Transparency applies while something else runs: a real
                // effect over one channel, from a file in memory.
                int underlay = -1;
                if (st == PixelOverlayState::Transparent) {
                    MSEQFile* f = MSEQFile::createMSEQFile("-memory-", 2,
                                                           MSEQFile::CompressionType::none, 0);
                    f->seqNumPeriods = 1;
                    f->seqChannelCount = 1;
                    f->seqStepTime = 50;
                    f->writeHeader();
                    underlay = StartEffect(f, "underlay", 1, false);
                }
                auto copy = [&] {
                    for (auto* m : models) {
                        memcpy(channels.data() + m->getStartChannel(), m->getChannelData(),
                               (size_t)m->getChannelCount());
                    }
                };
                // Interleaved rounds, so both see the same machine.
                std::vector<double> over, bare;
                for (int round = 0; round < 10; ++round) {
                    auto a = timeFrames(frames / 10, [&] { mgr.doOverlays(channels.data()); });
                    auto b = timeFrames(frames / 10, copy);
                    over.insert(over.end(), a.begin(), a.end());
                    bare.insert(bare.end(), b.begin(), b.end());
                }
                if (underlay >= 0) {
                    StopEffect(underlay);
                    char cleared[8] = {0};
                    OverlayEffects(cleared);
                    StopChannelOutputThread();
                }
                Stats so = stats(over), sb = stats(bare);
                const double ratio = so.p50 / std::max(sb.p50, 1e-3);
                const double goal =
                    st == PixelOverlayState::Enabled ? kEnabledGoal : kTransparentGoal;
                const bool met = ratio <= goal;
                ok &= met;
                printf("%-6d %-7zu %-12s %10.3f %10.3f %10.3f %10.3f %6.2fx%s\n", count, size,
                       st == PixelOverlayState::Enabled ? "Enabled" : "Transparent", so.p50, so.p99,
                       sb.p50, sb.p99, ratio, met ? "" : " (goal missed)");
                for (auto* m : models) {
                    m->setBufferIsDirty(false);
                    m->setState(PixelOverlayState(PixelOverlayState::Disabled));
                }
            }
        }
    }
    printf("goals %s\n", ok ? "met" : "MISSED");
    return ok ? 0 : 1;
}
