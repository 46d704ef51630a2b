/*
 * Pixel-string benchmark: BBB48String PrepData + SendData for 48 ports of
 * 1,000 RGB pixels with brightness tables (gamma 2.2, 80 %), over a PRU
 * memory image file and stub build scripts in a temporary directory, against
 * a bare memcpy of the same 144,000 bytes in the same run, frame by frame
 * with warm caches on both sides. Reports ns per byte of both (p50 and p99
 * over the frames), the ratio of the p50s and the allocations per frame
 * (counted by this binary's operator new). Pin it to one core
 * (taskset -c N) on a quiet machine; the copy takes about a microsecond, so
 * run it a few times and take the median ratio.
 *
 *   bench_strings [--frames N]
 *
 * Goal: within 25x of the copy and no allocation per frame. Exit status 1
 * when either is missed.
 */

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "PinCapabilities.h"
#include "log.h"
#include "pru-strings/BBB48String.h"

namespace {
std::atomic<unsigned long> allocations{0};
}  // namespace

// Every allocation of the binary is counted, so one inside the frame path
// shows whatever made it.
void* operator new(size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = malloc(n ? n : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

namespace {

constexpr int kPorts = 48;
constexpr int kPixels = 1000;
constexpr size_t kBytes = (size_t)kPorts * kPixels * 3;
constexpr double kGoal = 25.0;
constexpr size_t kDdrSize = 8u << 20;
constexpr int kWarmFrames = 50;  // fault in the frame buffers and fill the caches first

using Clock = std::chrono::steady_clock;

class BenchPin : public PinCapabilities {
public:
    BenchPin(const std::string& n, int bank, int bit) : PinCapabilities(n, bank * 32 + bit) {
        gpioBank = (uint8_t)bank;
        gpioBit = (uint8_t)bit;
    }
    bool configPin(const std::string&, bool) const override { return true; }
    int getValue() const override { return 0; }
    void setValue(bool) const override {}
};

class BenchOutput : public BBB48StringOutput {
public:
    using BBB48StringOutput::BBB48StringOutput;
    Json::Value board;
    std::map<std::string, std::unique_ptr<BenchPin>> pins;

protected:
    bool GetStringConfig(const std::string&, Json::Value& out) override {
        out = board;
        return true;
    }
    const PinCapabilities* GetPin(const std::string& name) override {
        auto it = pins.find(name);
        return it == pins.end() ? nullptr : it->second.get();
    }
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (size_t)(p * (double)v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 2000;
    for (int i = 1; i + 1 < argc; i++) {
        if (!strcmp(argv[i], "--frames")) frames = std::max(10, atoi(argv[i + 1]));
    }
    RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_WARN);
    char tmpl[] = "/tmp/rix-bench-strings-XXXXXX";
    if (!mkdtemp(tmpl)) return 2;
    const std::string dir = tmpl;
    const std::string scripts = dir + "/src/pru-strings/BBB48String";
    if (system(("mkdir -p " + scripts + " " + dir + "/gen").c_str()) != 0) return 2;
    std::ofstream(scripts + "/compileWS2811x.sh") << "touch \"$RIX_PRU_TMPDIR\"/MorvekWS281x.out\n";
    setenv("RIXDIR", dir.c_str(), 1);
    setenv("RIX_PRU_TMPDIR", (dir + "/gen").c_str(), 1);
    const std::string image = dir + "/pru.img";
    int fd = open(image.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ftruncate(fd, 0x8000 + kDdrSize) != 0) return 2;
    close(fd);
    setenv("RIX_PRU_IMAGE", image.c_str(), 1);
    setenv("RIX_PRU_DDR_SIZE", std::to_string(kDdrSize).c_str(), 1);

    BenchOutput out(0, (unsigned)kBytes);
    Json::Value config;
    config["type"] = "BBB48String";
    config["subType"] = "Bench";
    config["channelCount"] = (int)kBytes;
    for (int i = 0; i < kPorts; i++) {
        std::string pin = "P" + std::to_string(i);
        out.board["outputs"][i]["pin"] = pin;
        out.pins[pin] = std::make_unique<BenchPin>(pin, 1 + i % 3, i % 32);
        Json::Value s;
        s["startChannel"] = i * kPixels * 3;
        s["pixelCount"] = kPixels;
        s["brightness"] = 80;
        s["gamma"] = "2.2";
        s["colorOrder"] = "GRB";
        config["outputs"][i]["portNumber"] = i;
        config["outputs"][i]["virtualStrings"].append(s);
    }
    if (!out.Init(config)) {
        fprintf(stderr, "bench_strings: the output did not initialise\n");
        return 2;
    }
    const unsigned long atInit = allocations.load();
    std::vector<uint8_t> channels(0x800000 + 8, 0);
    channels[0x800004] = 255;
    std::vector<uint8_t> copy(kBytes);
    std::vector<double> prep, bare;
    prep.reserve(frames);
    bare.reserve(frames);
    volatile unsigned sink = 0;
    unsigned long allocated = 0;
    for (int f = -kWarmFrames; f < frames; f++) {
        // A new frame each time, so the unchanged-frame shortcut never applies.
        for (size_t i = 0; i < kBytes; i += 61) channels[i] = (uint8_t)(f + i);
        const unsigned long before = allocations.load(std::memory_order_relaxed);
        auto t0 = Clock::now();
        out.PrepData(channels.data());
        out.SendData(channels.data());
        auto t1 = Clock::now();
        const unsigned long during = allocations.load(std::memory_order_relaxed) - before;
        memcpy(copy.data(), channels.data(), kBytes);
        sink = sink + copy[(size_t)f * 4099 % kBytes];  // keeps the copy
        auto t2 = Clock::now();
        if (f < 0) {
            continue;
        }
        allocated += during;
        prep.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / kBytes);
        bare.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count() / kBytes);
    }
    out.Close();
    if (system(("rm -rf " + dir).c_str()) != 0) return 2;
    // Each frame's two timings are taken microseconds apart, so their ratio
    // is the least disturbed by other work on the machine.
    std::vector<double> pairs;
    for (size_t i = 0; i < prep.size(); i++) pairs.push_back(prep[i] / std::max(bare[i], 1e-6));
    const double a = percentile(prep, 0.5), b = percentile(bare, 0.5);
    const double ratio = a / std::max(b, 1e-6);
    const double perFrame = (double)allocated / frames;
    printf("BBB48String PrepData+SendData: %.3f ns/byte p50, %.3f p99\n"
           "memcpy: %.3f ns/byte p50, %.3f p99\n"
           "ratio: %.1fx (goal %.0fx) over %d frames; frame by frame p50 %.1fx\n"
           "allocations per frame: %.2f (%lu while setting up)\n",
           a, percentile(prep, 0.99), b, percentile(bare, 0.99), ratio, kGoal, frames, percentile(pairs, 0.5), perFrame,
           atInit);
    return ratio <= kGoal && allocated == 0 ? 0 : 1;
}
