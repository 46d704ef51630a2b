// Sequence-file speed next to the zstd library's own, as ratios in one run.
//
// Reading: frames per second of getFrame on a zstd file of 170,000 channels x
// 2,000 frames, against decompressing the same blocks with the library's
// one-shot call. Writing: "msequtils -c zstd" of that file, against the
// library compressing the same frames in the same blocks at the same levels
// (also next to the library doing the same work, decompression included, and
// from an uncompressed copy of the file). A ratio of 1.0 is the library's
// speed (single-threaded, in this process); the aim is at least 0.8 for
// reading and 1.0 for writing, which may use several cores.
//
//   bench_mseq [DIR]     work files go to DIR (default /tmp); about 1 GB

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <zstd.h>

#include "log.h"
#include "mseq/MSEQFile.h"
#include "mseq/MSEQHandlers.h"

extern char** environ;

namespace {

constexpr uint32_t kChannels = 170000;
constexpr uint32_t kFrames = 2000;
constexpr int kRuns = 3;
constexpr int kDefaultZstdLevel = 2;
constexpr int kFirstBlockLevel = -10;

typedef std::chrono::steady_clock Clock;

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Light-show-like frames: RGB ramps that drift, dark regions, sparse twinkles.
void makeFrame(uint32_t f, std::vector<uint8_t>& out) {
    uint32_t seed = f * 2654435761u + 12345;
    for (uint32_t c = 0; c < kChannels; ++c) {
        uint32_t pixel = c / 3;
        uint8_t v;
        if ((pixel / 500 + f / 100) % 4 == 0) {
            v = 0;
        } else {
            v = (uint8_t)((pixel + f * 3) * (c % 3 + 1));
        }
        seed = seed * 1103515245u + 12345u;
        if ((seed >> 16) % 100 == 0) {
            v = (uint8_t)(seed >> 24);
        }
        out[c] = v;
    }
}

// Runs a command and returns its wall-clock time, or a negative time. Spawned
// (not forked): copying this process's page tables, a few hundred MB of
// frames, would be counted against the command.
double timeCommand(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    auto start = Clock::now();
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return seconds(start, Clock::now());
}

} // namespace

int main(int argc, char** argv) {
    std::string dir = argc > 1 ? argv[1] : "/tmp";
    std::string zstdPath = dir + "/bench_mseq_in.mseq";
    std::string outPath = dir + "/bench_mseq_out.mseq";
    SetLogFile("stderr", false);
    RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_WARN);

    // The input, written by our writer at the default level.
    {
        std::unique_ptr<MSEQFile> w(
            MSEQFile::createMSEQFile(zstdPath, 2, MSEQFile::CompressionType::zstd, -99));
        w->seqChannelCount = kChannels;
        w->seqNumPeriods = kFrames;
        if (!w->writeHeader()) {
            return 1;
        }
        std::vector<uint8_t> frame(kChannels);
        for (uint32_t f = 0; f < kFrames; ++f) {
            makeFrame(f, frame);
            w->addFrame(f, frame.data());
        }
        if (!w->finalize()) {
            return 1;
        }
    }

    // Its blocks, for the library: compressed bytes in memory, first frames.
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<uint32_t> firsts;
    {
        std::unique_ptr<MSEQFile> r(MSEQFile::openMSEQFile(zstdPath));
        auto* v2 = dynamic_cast<V2MSEQFile*>(r.get());
        const auto& index = v2->m_frameOffsets;
        for (size_t i = 0; i + 1 < index.size(); ++i) {
            std::vector<uint8_t> b(index[i + 1].second - index[i].second);
            r->readAt(index[i].second, b.data(), b.size());
            blocks.push_back(std::move(b));
            firsts.push_back(index[i].first);
        }
        firsts.push_back(kFrames);
    }
    uint64_t compressed = 0;
    for (const auto& b : blocks) {
        compressed += b.size();
    }
    printf("File: %u channels x %u frames, %zu blocks, %.1f MB raw, %.1f MB compressed\n",
           kChannels, kFrames, blocks.size(), (double)kChannels * kFrames / 1e6,
           compressed / 1e6);

    // ---- reading ----
    double ours = 1e9, library = 1e9;
    for (int run = 0; run < kRuns; ++run) {
        std::unique_ptr<MSEQFile> r(MSEQFile::openMSEQFile(zstdPath));
        r->prepareRead({{0, kChannels}}, 0);
        auto start = Clock::now();
        for (uint32_t f = 0; f < kFrames; ++f) {
            std::unique_ptr<MSEQFile::FrameData> fd(r->getFrame(f));
            if (!fd) {
                fprintf(stderr, "frame %u missing\n", f);
                return 1;
            }
        }
        ours = std::min(ours, seconds(start, Clock::now()));

        ZSTD_DCtx* dctx = ZSTD_createDCtx();
        std::vector<uint8_t> out;
        start = Clock::now();
        for (size_t i = 0; i < blocks.size(); ++i) {
            out.resize((size_t)(firsts[i + 1] - firsts[i]) * kChannels);
            size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), blocks[i].data(),
                                           blocks[i].size());
            if (ZSTD_isError(n)) {
                fprintf(stderr, "library: %s\n", ZSTD_getErrorName(n));
                return 1;
            }
        }
        library = std::min(library, seconds(start, Clock::now()));
        ZSTD_freeDCtx(dctx);
    }
    printf("Reading: getFrame %.0f frames/s, library %.0f frames/s, ratio %.2f\n", kFrames / ours,
           kFrames / library, library / ours);

    // ---- writing ----
    std::vector<uint8_t> raw((size_t)kChannels * kFrames);
    {
        std::vector<uint8_t> frame(kChannels);
        for (uint32_t f = 0; f < kFrames; ++f) {
            makeFrame(f, frame);
            std::copy(frame.begin(), frame.end(), raw.begin() + (size_t)f * kChannels);
        }
    }
    // The same frames uncompressed, to tell reading the input from writing.
    std::string nonePath = dir + "/bench_mseq_none.mseq";
    if (timeCommand({MSEQUTILS_PATH, "-c", "none", "-o", nonePath, zstdPath}) < 0) {
        fprintf(stderr, "msequtils failed\n");
        return 1;
    }
    double tool = 1e9, toolNone = 1e9, libWrite = 1e9;
    for (int run = 0; run < kRuns; ++run) {
        double t = timeCommand({MSEQUTILS_PATH, "-c", "zstd", "-o", outPath, zstdPath});
        double tn = timeCommand({MSEQUTILS_PATH, "-c", "zstd", "-o", outPath, nonePath});
        if (t < 0 || tn < 0) {
            fprintf(stderr, "msequtils failed\n");
            return 1;
        }
        tool = std::min(tool, t);
        toolNone = std::min(toolNone, tn);

        ZSTD_CCtx* cctx = ZSTD_createCCtx();
        std::vector<uint8_t> out;
        auto start = Clock::now();
        for (size_t i = 0; i < blocks.size(); ++i) {
            size_t size = (size_t)(firsts[i + 1] - firsts[i]) * kChannels;
            out.resize(ZSTD_compressBound(size));
            int level = firsts[i] == 0 ? kFirstBlockLevel : kDefaultZstdLevel;
            size_t n = ZSTD_compressCCtx(cctx, out.data(), out.size(),
                                         raw.data() + (size_t)firsts[i] * kChannels, size, level);
            if (ZSTD_isError(n)) {
                fprintf(stderr, "library: %s\n", ZSTD_getErrorName(n));
                return 1;
            }
        }
        libWrite = std::min(libWrite, seconds(start, Clock::now()));
        ZSTD_freeCCtx(cctx);
    }
    printf("Writing: msequtils -c zstd %.2f s, library compression %.2f s, ratio %.2f\n", tool,
           libWrite, libWrite / tool);
    // msequtils also decompresses its zstd input, which the line above leaves
    // to it alone; these two lines compare like with like.
    printf("         same work (library decompression + compression %.2f s), ratio %.2f\n",
           library + libWrite, (library + libWrite) / tool);
    printf("         from the uncompressed copy: msequtils %.2f s, ratio %.2f\n", toolNone,
           libWrite / toolNone);
    unlink(nonePath.c_str());
    unlink(zstdPath.c_str());
    unlink(outPath.c_str());
    return 0;
}
