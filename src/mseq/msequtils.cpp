/*
 * msequtils: describes, converts and merges sequence files.
 *
 * One input file is streamed frame by frame: each frame is read, the merge
 * files are laid over it, and it is handed to the output before the next is
 * read, so memory use does not grow with the length of the show.
 */

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <malloc.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "log.h"
#include "mseq/MSEQFile.h"
#include "mseq/MSEQFrameReadAhead.h"
#include "settings.h"

namespace {

// Work buffers hold at least this many channels; wider inputs get wider buffers.
constexpr uint32_t kWorkBufferChannels = 8216576;
// Allocations up to this size stay in the heap (glibc's largest such setting).
constexpr int kHeapFrameBytes = 32 << 20;
// Input frames decoded ahead of the conversion, at most.
constexpr uint64_t kReadAheadBytes = 16ull << 20;
// "Every channel" when no output range is given; the input clips it.
constexpr uint32_t kAllChannels = 999999999;
const char* const kMemoryPath = "-memory-";

// A zero-filled work buffer (calloc'ed); data() is none when allocation failed.
class ZeroedBuffer {
public:
    explicit ZeroedBuffer(size_t size) : m_data((uint8_t*)calloc(size ? size : 1, 1)) {}
    ~ZeroedBuffer() { reset(); }
    ZeroedBuffer(const ZeroedBuffer&) = delete;
    ZeroedBuffer& operator=(const ZeroedBuffer&) = delete;
    uint8_t* data() const { return m_data; }
    void reset() {
        free(m_data);
        m_data = nullptr;
    }

private:
    uint8_t* m_data;
};

struct MergeMSEQ {
    std::string filename;
    std::vector<MSEQFile::ChannelRange> ranges;
    bool copyZero = false;
    std::unique_ptr<MSEQFile> file; // none until opened, or when opening failed
};

struct Options {
    MSEQFile::CompressionType compressionType = MSEQFile::CompressionType::zstd;
    int compressionLevel = -99;
    int mseqMajVersion = 2;
    uint8_t mseqMinVersion = 0;
    bool sparse = true;
    bool json = false;
    bool verbose = false;
    std::string outputFilename;
    std::vector<MSEQFile::ChannelRange> ranges;
    std::vector<MergeMSEQ> mergeMseqs;
};

void usage(const char* program) {
    printf("Usage: %s [OPTIONS] FileName.mseq\n", program);
    printf("\n");
    printf("  Options:\n");
    printf("   -V                - Print version information\n");
    printf("   -v                - verbose\n");
    printf("   -o OUTPUTFILE     - Filename for Output MSEQ\n");
    printf("   -m MSEQFILE       - MSEQ to merge onto the input, ignoring 0\n");
    printf("   -M[ MSEQFILE      - MSEQ to merge onto the input, copy 0\n");
    printf("   -f #              - MSEQ Version\n");
    printf("   -c (none|zstd|zlib) - Compession type\n");
    printf("   -l #              - Compression level (-99 for default)\n");
    printf("   -r (#-# | #+#)    - Channel Range.  Use - to separate start/end channel\n");
    printf("                            Use + to separate start channel + num channels\n");
    printf("                       If used before first -m/-M argument, sets a sparse range of output\n");
    printf("                       If used after -m/-M argument, sets a range to read from last merged sequence.\n");
    printf("   -n                - No Sparse. -r will only read the range, but the resulting mseq is not sparse.\n");
    printf("   -j                - Output the mseq file metadata to json\n");
    printf("   -h                - This help output\n");
}

// A run of decimal digits at `p` as a number below 2^32; advances `p`.
bool parseNumber(const char*& p, uint64_t& value) {
    if (*p < '0' || *p > '9') {
        return false;
    }
    value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + (*p - '0');
        if (value > UINT32_MAX) {
            return false;
        }
        ++p;
    }
    return true;
}

// "A-B": channels A to B (1-based, inclusive); "A+B": B channels from A.
// Anything that would not name at least one channel is refused rather than
// wrapped around.
bool parseRange(const char* text, MSEQFile::ChannelRange& range) {
    const char* p = text;
    uint64_t a, b;
    if (!parseNumber(p, a) || *p == '\0') {
        return false;
    }
    char separator = *p++;
    if (!parseNumber(p, b) || *p != '\0' || a == 0) {
        return false;
    }
    uint64_t count;
    if (separator == '-') {
        if (b < a) {
            return false;
        }
        count = b - a + 1;
    } else {
        count = b;
    }
    if (count == 0 || a - 1 + count > UINT32_MAX) {
        return false;
    }
    range = {(uint32_t)(a - 1), (uint32_t)count};
    return true;
}

bool parseVersion(const char* text, Options& o) {
    const char* p = text;
    uint64_t major, minor;
    if (!parseNumber(p, major)) {
        return false;
    }
    if (*p == '.') {
        ++p;
        if (!parseNumber(p, minor) || minor > 255) {
            return false;
        }
        o.mseqMinVersion = (uint8_t)minor;
    }
    if (*p != '\0' || major > 255) {
        return false;
    }
    o.mseqMajVersion = (int)major;
    return true;
}

bool parseLevel(const char* text, int& level) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || v < -1000000 || v > 1000000) {
        return false;
    }
    level = (int)v;
    return true;
}

std::string escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

bool printable(const MSEQFile::VariableHeader& h) {
    for (char c : h.code) {
        unsigned char u = (unsigned char)c;
        if (u < 0x21 || u > 0x7F) {
            return false;
        }
    }
    for (uint8_t b : h.data) {
        if (b != 0 && (b < 0x20 || b > 0x7F)) {
            return false;
        }
    }
    return true;
}

void dumpJson(MSEQFile& file) {
    std::string name = file.seqFilename;
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) {
        name = name.substr(slash + 1);
    }
    printf("{\"Name\": \"%s\", \"Version\": \"%d.%d\", \"ID\": \"%llu\", \"StepTime\": %d, "
           "\"NumFrames\": %u, \"MaxChannel\": %u, \"ChannelCount\": %u",
           escape(name).c_str(), file.seqVersionMajor, file.seqVersionMinor,
           (unsigned long long)file.uniqueId, file.seqStepTime, file.seqNumPeriods,
           file.getMaxChannel(), file.seqChannelCount);
    if (!file.variableHeaders.empty()) {
        printf(", \"variableHeaders\": {");
        bool first = true;
        for (const auto& h : file.variableHeaders) {
            if (!printable(h)) {
                continue;
            }
            auto end = std::find(h.data.begin(), h.data.end(), 0);
            std::string text(h.data.begin(), end);
            std::string code = escape(std::string(h.code, 2));
            printf("%s\"%s\": \"%s\"", first ? "" : ", ", code.c_str(), escape(text).c_str());
            first = false;
        }
        printf("}");
    }
    if (file.seqVersionMajor > 1) {
        if (const V2MSEQFile* v2 = dynamic_cast<const V2MSEQFile*>(&file)) {
            if (!v2->m_sparseRanges.empty()) {
                printf(", \"Ranges\": [");
                for (size_t i = 0; i < v2->m_sparseRanges.size(); ++i) {
                    printf("%s{\"Start\": %u, \"Length\": %u}", i ? "," : "",
                           v2->m_sparseRanges[i].first, v2->m_sparseRanges[i].second);
                }
                printf("]");
            }
            printf(", \"CompressionType\": %d", (int)v2->m_compressionType);
        }
    }
    printf("}\n");
}

// Lays the channels of each merge file's frame over `frame`. A merge file
// contributes only to frames it has.
void mergeFrame(uint32_t f, std::vector<MergeMSEQ>& merges, uint8_t* frame, uint8_t* merge,
                uint32_t channels) {
    for (auto& m : merges) {
        if (!m.file || f >= m.file->seqNumPeriods) {
            continue;
        }
        std::unique_ptr<MSEQFile::FrameData> data(m.file->getFrame(f));
        if (data) {
            data->readFrame(merge, channels);
        }
        for (const auto& r : m.ranges) {
            uint64_t end = std::min<uint64_t>((uint64_t)r.first + r.second, channels);
            for (uint64_t k = r.first; k < end; ++k) {
                if (merge[k] || m.copyZero) {
                    frame[k] = merge[k];
                }
            }
        }
        // Clear everything this file may have written, inside its ranges or
        // not, so that none of it reaches the next merge file's ranges.
        memset(merge, 0, std::min(m.file->getMaxChannel(), channels));
    }
}

int convert(Options& o, std::unique_ptr<MSEQFile> src) {
    // Outputs take the input's channel count, so the buffers must hold it.
    const uint32_t channels = std::max(kWorkBufferChannels, src->getMaxChannel());
    for (auto& m : o.mergeMseqs) {
        m.file.reset(MSEQFile::openMSEQFile(m.filename));
        if (m.file && m.ranges.empty()) {
            m.ranges.emplace_back(0, channels);
        }
    }
    if (o.outputFilename.empty()) {
        if (!o.verbose) {
            printf("No output file defined!\n");
            printf("Use -v to enable verbose output printing for file information.\n");
        }
        return 0;
    }
    std::unique_ptr<MSEQFile> dest(MSEQFile::createMSEQFile(
        o.outputFilename, o.mseqMajVersion, o.compressionType, o.compressionLevel));
    if (!dest) {
        printf("Failed to create MSEQ file (returned nullptr)!\n");
        return 1;
    }
    dest->enableMinorVersionFeatures(o.mseqMinVersion);
    if (o.ranges.empty()) {
        o.ranges.emplace_back(0, kAllChannels);
    } else if (o.mseqMajVersion == 2 && o.sparse) {
        if (V2MSEQFile* v2 = dynamic_cast<V2MSEQFile*>(dest.get())) {
            v2->m_sparseRanges = o.ranges;
        }
    }
    src->prepareRead(o.ranges, 0);
    dest->initializeFromMSEQ(*src);
    // A file that failed half way is no show: leave nothing that looks like one.
    auto discard = [&]() {
        dest.reset();
        if (o.outputFilename != kMemoryPath) {
            unlink(o.outputFilename.c_str());
        }
        return 1;
    };
    if (!dest->writeHeader()) {
        return discard();
    }

    // Zeroed by the kernel as pages are first touched: a frame of a few
    // channels does not pay for clearing 8 MiB twice.
    ZeroedBuffer frame(channels), merge(channels);
    if (!frame.data() || !merge.data()) {
        LogErr(VB_SEQUENCE, "Could not allocate the %u-channel work buffers\n", channels);
        return discard();
    }
    // The input is decoded on a thread of its own meanwhile; only that
    // thread uses it until the loop ends.
    std::unique_ptr<MSEQFrameReadAhead> input(new MSEQFrameReadAhead(*src, kReadAheadBytes));
    for (uint32_t f = 0; f < src->seqNumPeriods; ++f) {
        // The output's header already counts every frame; writing one that
        // was not read would make up show data.
        std::unique_ptr<MSEQFile::FrameData> data = input->next();
        if (!data || !data->readFrame(frame.data(), channels)) {
            LogErr(VB_SEQUENCE, "Frame %u of %u of %s could not be read; %s is not written\n", f,
                   src->seqNumPeriods, src->seqFilename.c_str(), o.outputFilename.c_str());
            return discard();
        }
        mergeFrame(f, o.mergeMseqs, frame.data(), merge.data(), channels);
        dest->addFrame(f, frame.data());
    }
    input.reset();
    frame.reset();
    merge.reset();
    if (!dest->finalize()) {
        return discard();
    }
    if (o.outputFilename == kMemoryPath) {
        printf("size: %d\n", (int)dest->memoryBuffer.size());
    }
    dest.reset();
    for (auto& m : o.mergeMseqs) {
        m.file.reset();
    }
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    // Every frame is allocated, filled and freed in turn, up to 8 MiB each:
    // kept in the heap they are reused, where by default each would be
    // mapped, faulted in and unmapped anew.
    mallopt(M_MMAP_THRESHOLD, kHeapFrameBytes);
    mallopt(M_TRIM_THRESHOLD, 2 * kHeapFrameBytes);
    Options o;
    static const struct option longOptions[] = {
        {"help", no_argument, nullptr, 'h'},
        {"output", required_argument, nullptr, 'o'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "c:l:o:f:r:m:M:hjVvn", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'c':
            if (!strcmp(optarg, "none")) {
                o.compressionType = MSEQFile::CompressionType::none;
            } else if (!strcmp(optarg, "zstd")) {
                o.compressionType = MSEQFile::CompressionType::zstd;
            } else if (!strcmp(optarg, "zlib")) {
                o.compressionType = MSEQFile::CompressionType::zlib;
            } else {
                printf("Unknown compression type: %s\n", optarg);
                return 1;
            }
            break;
        case 'l':
            if (!parseLevel(optarg, o.compressionLevel)) {
                printf("Invalid compression level: %s\n", optarg);
                return 1;
            }
            break;
        case 'o':
            o.outputFilename = optarg;
            break;
        case 'f':
            if (!parseVersion(optarg, o)) {
                printf("Invalid MSEQ version: %s\n", optarg);
                return 1;
            }
            break;
        case 'r': {
            MSEQFile::ChannelRange range;
            if (!parseRange(optarg, range)) {
                printf("Invalid channel range: %s\n", optarg);
                return 1;
            }
            if (o.mergeMseqs.empty()) {
                o.ranges.push_back(range);
            } else {
                o.mergeMseqs.back().ranges.push_back(range);
            }
            break;
        }
        case 'm':
        case 'M': {
            MergeMSEQ m;
            m.filename = optarg;
            m.copyZero = c == 'M';
            o.mergeMseqs.push_back(std::move(m));
            break;
        }
        case 'n':
            o.sparse = false;
            break;
        case 'j':
            o.json = true;
            break;
        case 'v':
            o.verbose = true;
            break;
        case 'V':
            printVersionInfo();
            return 0;
        case 'h':
            usage(argv[0]);
            return 0;
        default:
            usage(argv[0]);
            return 1;
        }
    }
    if (optind >= argc) {
        usage(argv[0]);
        return 1;
    }

    if (o.verbose) {
        SetLogLevel("debug");
    } else {
        SetLogFile("stderr", false);
    }

    std::unique_ptr<MSEQFile> src(MSEQFile::openMSEQFile(argv[optind]));
    if (!src) {
        return 1; // the reason is logged
    }
    if (o.json) {
        dumpJson(*src);
        return 0;
    }
    return convert(o, std::move(src));
}
