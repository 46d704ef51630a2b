/*
 * PRU panel benchmark: BBBMatrix::PrepData for four chained 64 × 64 panels
 * (scan 32, colour depth 8, gamma 2.2) on one output, over a PRU memory
 * image file and a stub build script in a temporary directory, beside a
 * bare memcpy of the 1 MiB work buffer in the same run. Reports p50 and p99
 * of both in microseconds and the ratio of the p50s.
 *
 *   bench_panels_bbbmatrix [--frames N]
 *
 * Goals: within 15x of the copy, p99 under 1.5 ms. Exit status 1 when a
 * goal is missed.
 */

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../support/percentiles.h"
#include "FakePins.h"
#include "PinCapabilities.h"
#include "common.h"
#include "channeloutput/BBBMatrix.h"
#include "log.h"

namespace {

constexpr int kPanel = 64;
constexpr int kChain = 4;
constexpr size_t kChannels = (size_t)kPanel * kChain * kPanel * 3;
constexpr size_t kWorkBytes = 1u << 20;  // 64 × 4 × 8 planes × 32 rows × 16 bytes
constexpr double kRatioGoal = 15.0;
constexpr double kP99GoalUs = 1500.0;
constexpr size_t kDdrSize = 8u << 20;

using Clock = std::chrono::steady_clock;

using benchstats::Stats;
using benchstats::stats;

}  // namespace

int main(int argc, char** argv) {
    int frames = 400;
    for (int i = 1; i + 1 < argc; i++) {
        if (!strcmp(argv[i], "--frames")) frames = std::max(10, atoi(argv[i + 1]));
    }
    RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_WARN);
    char tmpl[] = "/tmp/rix-bench-bbbmatrix-XXXXXX";
    if (!mkdtemp(tmpl)) return 2;
    const std::string dir = tmpl;
    if (system(("mkdir -p " + dir + "/src/pru " + dir + "/gen " + dir + "/media/tmp/panels " +
                dir + "/root")
                   .c_str()) != 0) {
        return 2;
    }
    std::ofstream(dir + "/src/pru/compileMatrix.sh")
        << "touch \"$RIX_PRU_TMPDIR\"/MorvekMatrix.out \"$RIX_PRU_TMPDIR\"/MorvekMatrixPRUCpy.out\n";
    setenv("RIXDIR", dir.c_str(), 1);
    setenv("MEDIADIR", (dir + "/media").c_str(), 1);
    setenv("RIX_PRU_TMPDIR", (dir + "/gen").c_str(), 1);
    setenv("RIX_SYSROOT", (dir + "/root").c_str(), 1);
    // The DDR area is memory on a board: keep its stand-in off the disk, so
    // flushing a frame costs what it costs there, not a disk write.
    const std::string image = DirectoryExists("/dev/shm") ? "/dev/shm/" + dir.substr(5) + ".img"
                                                          : dir + "/pru.img";
    int fd = open(image.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ftruncate(fd, 0x8000 + kDdrSize) != 0) return 2;
    close(fd);
    setenv("RIX_PRU_IMAGE", image.c_str(), 1);
    setenv("RIX_PRU_DDR_SIZE", std::to_string(kDdrSize).c_str(), 1);

    // Control pins on bank 1, the six data pins spread over banks 0 and 2.
    auto provider = std::make_unique<FakePinProvider>();
    Json::Value pinout;
    pinout["pru"] = 1;
    const char* controls[] = {"latch", "oe", "clock", "sel0", "sel1", "sel2", "sel3", "sel4"};
    for (int i = 0; i < 8; i++) {
        std::string name = std::string("C_") + controls[i];
        provider->add(name, 1, 12 + i);
        pinout["controls"][controls[i]]["type"] = "gpio";
        pinout["controls"][controls[i]]["pin"] = name;
    }
    pinout["controls"]["gpio"] = 1;
    const char* keys[] = {"r1", "g1", "b1", "r2", "g2", "b2"};
    for (int s = 0; s < 6; s++) {
        std::string name = std::string("D_") + keys[s];
        provider->add(name, s < 3 ? 0 : 2, 2 + 3 * s);
        pinout["outputs"][0]["pins"][keys[s]] = name;
    }
    PinCapabilities::InitGPIO("bench", std::move(provider));
    std::ofstream(dir + "/media/tmp/panels/BBBPanels.json")
        << Json::writeString(Json::StreamWriterBuilder(), pinout);

    Json::Value config;
    config["type"] = "LEDPanelMatrix";
    config["subType"] = "BBBMatrix";
    config["panelWidth"] = kPanel;
    config["panelHeight"] = kPanel;
    config["panelScan"] = kPanel / 2;
    config["panelColorDepth"] = 8;
    for (int c = 0; c < kChain; c++) {
        Json::Value p;
        p["outputNumber"] = 0;
        p["panelNumber"] = c;
        p["orientation"] = "N";
        p["xOffset"] = c * kPanel;
        p["yOffset"] = 0;
        config["panels"].append(p);
    }
    BBBMatrix out(0, 0);
    if (!out.Init(config)) {
        fprintf(stderr, "bench_panels_bbbmatrix: the output did not initialise\n");
        return 2;
    }
    std::vector<uint8_t> channels(kChannels + 16);
    std::mt19937 rng(7);
    for (auto& c : channels) c = (uint8_t)rng();
    std::vector<uint8_t> work(kWorkBytes, 1), copy(kWorkBytes);
    std::vector<double> prep, bare;
    volatile unsigned sink = 0;
    for (int f = -20; f < frames; f++) {  // the first frames fault the buffers in
        for (size_t i = (size_t)(f + 20) % 97; i < kChannels; i += 97) channels[i] = (uint8_t)rng();
        auto t0 = Clock::now();
        out.PrepData(channels.data());
        auto t1 = Clock::now();
        out.SendData(channels.data());
        auto t2 = Clock::now();
        memcpy(copy.data(), work.data(), kWorkBytes);
        sink = sink + copy[(size_t)(f + 20) * 4099 % kWorkBytes];  // keeps the copy
        auto t3 = Clock::now();
        if (f >= 0) {
            prep.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            bare.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
        }
    }
    out.Close();
    unlink(image.c_str());
    if (system(("rm -rf " + dir).c_str()) != 0) return 2;
    const Stats a = stats(prep), b = stats(bare);
    const double ratio = a.p50 / std::max(b.p50, 1e-3);
    printf("BBBMatrix::PrepData, 4 x 64x64 (scan 32, depth 8): p50 %.1f us, p99 %.1f us\n"
           "memcpy of the 1 MiB work buffer:                  p50 %.1f us, p99 %.1f us\n"
           "ratio: %.1fx (goal %.0fx), p99 goal %.0f us\n",
           a.p50, a.p99, b.p50, b.p99, ratio, kRatioGoal, kP99GoalUs);
    return ratio <= kRatioGoal && a.p99 < kP99GoalUs ? 0 : 1;
}
