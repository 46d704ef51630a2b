#include "MSEQFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "log.h"

namespace {

constexpr size_t kPeekSize = 8;
constexpr size_t kV1FixedHeader = 28;
constexpr size_t kV2FixedHeader = 32;
constexpr size_t kV2SlotSize = 8;
constexpr size_t kV2RangeSize = 6;
constexpr size_t kVarHeaderPrefix = 4;     // 2-byte length and 2-byte code
constexpr size_t kMaxHeaderLength = 65535; // the 16-bit offset and length fields

uint32_t le16(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8);
}
uint32_t le24(const uint8_t* p) {
    return le16(p) | ((uint32_t)p[2] << 16);
}
uint32_t le32(const uint8_t* p) {
    return le24(p) | ((uint32_t)p[3] << 24);
}
uint64_t le64(const uint8_t* p) {
    return (uint64_t)le32(p) | ((uint64_t)le32(p + 4) << 32);
}
void put16(uint8_t* p, uint32_t v) {
    p[0] = v & 0xff;
    p[1] = (v >> 8) & 0xff;
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}
void put64(uint8_t* p, uint64_t v) {
    put32(p, (uint32_t)v);
    put32(p + 4, (uint32_t)(v >> 32));
}
size_t roundTo4(size_t v) {
    return (v + 3) & ~(size_t)3;
}

class UncompressedFrameData : public MSEQFile::FrameData {
public:
    UncompressedFrameData(uint32_t frame, size_t size,
                          const std::vector<std::pair<uint32_t, uint32_t>>& r)
        : FrameData(frame), ranges(r), size(size), data((uint8_t*)malloc(size ? size : 1)) {}
    ~UncompressedFrameData() override { free(data); }

    bool readFrame(uint8_t* channelData, uint32_t maxChannels) override {
        if (!data) {
            return false;
        }
        size_t used = 0;
        for (const auto& r : ranges) {
            if (used + r.second > size) {
                return false;
            }
            if (r.first < maxChannels) {
                size_t n = std::min<size_t>(r.second, maxChannels - r.first);
                memcpy(channelData + r.first, data + used, n);
            }
            used += r.second;
        }
        return true;
    }

    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    size_t size;
    uint8_t* data;
};

// Version 1 and uncompressed version 2: frame F is seqChannelCount bytes at
// seqChanDataOffset + F * seqChannelCount.
class PlainMSEQFile : public MSEQFile {
public:
    PlainMSEQFile(const std::string& name, FILE* f, int major) : MSEQFile(name, f) {
        seqVersionMajor = major;
    }

    void prepareRead(const std::vector<std::pair<uint32_t, uint32_t>>& ranges,
                     uint32_t /*startFrame*/) override {
        readRanges.clear();
        bytesPerFrame = 0;
        if (!sparseRanges.empty()) {
            // A sparse frame holds exactly its ranges, one after the other.
            for (const auto& r : sparseRanges) {
                readRanges.push_back({r, (uint32_t)bytesPerFrame});
                bytesPerFrame += r.second;
            }
            return;
        }
        for (const auto& r : ranges) {
            if (r.first >= seqChannelCount || r.second == 0) {
                continue;
            }
            uint32_t count = (uint32_t)std::min<uint64_t>(r.second, seqChannelCount - r.first);
            readRanges.push_back({{r.first, count}, r.first});
            bytesPerFrame += count;
        }
        if (readRanges.empty() && seqChannelCount) {
            readRanges.push_back({{0, seqChannelCount}, 0});
            bytesPerFrame = seqChannelCount;
        }
    }

    FrameData* getFrame(uint32_t frame) override {
        if (readRanges.empty()) {
            prepareRead({{0, seqChannelCount}}, frame);
        }
        if (frame >= seqNumPeriods) {
            return nullptr;
        }
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        ranges.reserve(readRanges.size());
        for (const auto& r : readRanges) {
            ranges.push_back(r.first);
        }
        auto* fd = new UncompressedFrameData(frame, bytesPerFrame, ranges);
        uint64_t base = seqChanDataOffset + (uint64_t)frame * seqChannelCount;
        size_t used = 0;
        for (const auto& r : readRanges) {
            if (!fd->data || !readAt(base + r.second, fd->data + used, r.first.second)) {
                LogErr(VB_SEQUENCE, "Failed to read channel data for frame %u!\n", frame);
                delete fd;
                return nullptr;
            }
            used += r.first.second;
        }
        return fd;
    }

    void writeHeader() override {
        const size_t fixed = seqVersionMajor == 1 ? kV1FixedHeader : kV2FixedHeader;
        size_t length = fixed;
        for (const auto& h : variableHeaders) {
            if (h.data.size() + kVarHeaderPrefix > kMaxHeaderLength) {
                LogErr(VB_SEQUENCE, "Variable header %c%c of %d bytes does not fit a header\n",
                       h.code[0], h.code[1], (int)h.data.size());
                return;
            }
            length += kVarHeaderPrefix + h.data.size();
        }
        length = roundTo4(length);
        if (length > kMaxHeaderLength) {
            LogErr(VB_SEQUENCE, "Sequence header of %d bytes is too long\n", (int)length);
            return;
        }
        if (seqStepTime < 0 || seqStepTime > 255) {
            LogErr(VB_SEQUENCE, "Step time %d does not fit the header\n", seqStepTime);
            return;
        }
        std::vector<uint8_t> header(length, 0);
        memcpy(header.data(), "PSEQ", 4);
        put16(&header[4], (uint32_t)length);
        header[6] = (uint8_t)seqVersionMinor;
        header[7] = (uint8_t)seqVersionMajor;
        put16(&header[8], (uint32_t)fixed);
        put32(&header[10], seqChannelCount);
        put32(&header[14], seqNumPeriods);
        header[18] = (uint8_t)seqStepTime;
        if (seqVersionMajor == 1) {
            header[24] = 1;
            header[25] = 2;
        } else {
            if (uniqueId == 0) {
                uniqueId = (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
            }
            put64(&header[24], uniqueId);
        }
        size_t pos = fixed;
        for (const auto& h : variableHeaders) {
            put16(&header[pos], (uint32_t)(h.data.size() + kVarHeaderPrefix));
            header[pos + 2] = (uint8_t)h.code[0];
            header[pos + 3] = (uint8_t)h.code[1];
            if (!h.data.empty()) {
                memcpy(&header[pos + kVarHeaderPrefix], h.data.data(), h.data.size());
            }
            pos += kVarHeaderPrefix + h.data.size();
        }
        seqChanDataOffset = length;
        if (!writeAll(header.data(), header.size())) {
            LogErr(VB_SEQUENCE, "Could not write the header of %s\n", seqFilename.c_str());
        }
        LogDebug(VB_SEQUENCE, "Setup for writing v%d MSEQ\n", seqVersionMajor);
    }

    void addFrame(uint32_t /*frame*/, const uint8_t* data) override {
        if (!writeAll(data, seqChannelCount)) {
            LogErr(VB_SEQUENCE, "Could not write a frame of %s\n", seqFilename.c_str());
        }
    }

    std::vector<std::pair<uint32_t, uint32_t>> sparseRanges;
    // ((first channel, count), offset of the range's bytes within a stored frame)
    std::vector<std::pair<std::pair<uint32_t, uint32_t>, uint32_t>> readRanges;
    size_t bytesPerFrame = 0;
};

void parseVariableHeaders(MSEQFile* file, const std::vector<uint8_t>& header, size_t pos) {
    const size_t length = header.size();
    while (pos + kVarHeaderPrefix < length) {
        size_t len = le16(&header[pos]);
        MSEQFile::VariableHeader vh;
        vh.code[0] = (char)header[pos + 2];
        vh.code[1] = (char)header[pos + 3];
        if (len <= kVarHeaderPrefix) {
            LogInfo(VB_SEQUENCE, "VariableHeader has 0 length data: %c%c", vh.code[0], vh.code[1]);
            file->variableHeaders.push_back(vh);
            pos += kVarHeaderPrefix;
            continue;
        }
        if (pos + len > length) {
            LogErr(VB_SEQUENCE,
                   "VariableHeader '%c%c' has out of bounds data length: %d bytes, max length: "
                   "%d bytes\n",
                   vh.code[0], vh.code[1], (int)(pos + len), (int)length);
            return;
        }
        vh.data.assign(header.begin() + pos + kVarHeaderPrefix, header.begin() + pos + len);
        LogDebug(VB_SEQUENCE, "Read VariableHeader: %c%c, length: %d bytes\n", vh.code[0],
                 vh.code[1], (int)(len - kVarHeaderPrefix));
        file->variableHeaders.push_back(vh);
        pos += len;
    }
}

} // namespace

MSEQFile::MSEQFile(const std::string& filename, FILE* file)
    : seqFilename(filename), m_seqFile(file) {}

MSEQFile::~MSEQFile() {
    if (m_seqFile) {
        fclose(m_seqFile);
    }
}

void MSEQFile::prepareRead(const std::vector<std::pair<uint32_t, uint32_t>>&, uint32_t) {}
void MSEQFile::enableMinorVersionFeatures(uint8_t) {}

void MSEQFile::finalize() {
    if (m_seqFile) {
        fflush(m_seqFile);
    }
}

bool MSEQFile::readAt(uint64_t offset, uint8_t* buffer, size_t length) {
    if (!m_seqFile || fseeko(m_seqFile, (off_t)offset, SEEK_SET) != 0) {
        return false;
    }
    return fread(buffer, 1, length, m_seqFile) == length;
}

bool MSEQFile::writeAll(const uint8_t* data, size_t length) {
    return m_seqFile && fwrite(data, 1, length, m_seqFile) == length;
}

MSEQFile* MSEQFile::openMSEQFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        LogErr(VB_SEQUENCE, "Error pre-reading MSEQ file (%s), fopen returned NULL\n",
               path.c_str());
        return nullptr;
    }
    uint8_t peek[kPeekSize];
    size_t got = fread(peek, 1, kPeekSize, f);
    if (got < kPeekSize) {
        LogErr(VB_SEQUENCE,
               "Error pre-reading MSEQ file (%s) header, required %d bytes but read %d\n",
               path.c_str(), (int)kPeekSize, (int)got);
        fclose(f);
        return nullptr;
    }
    if ((peek[0] != 'P' && peek[0] != 'M') || memcmp(peek + 1, "SEQ", 3) != 0) {
        LogErr(VB_SEQUENCE, "Error pre-reading MSEQ file (%s) header, invalid identifier\n",
               path.c_str());
        fclose(f);
        return nullptr;
    }
    const int major = peek[7];
    const int minor = peek[6];
    const size_t headerLength = le16(peek + 4);
    if (major != 1 && major != 2) {
        LogErr(VB_SEQUENCE, "Error opening MSEQ file (%s), unknown version %d.%d\n", path.c_str(),
               major, minor);
        fclose(f);
        return nullptr;
    }
    const size_t fixed = major == 1 ? kV1FixedHeader : kV2FixedHeader;
    if (headerLength < fixed) {
        LogErr(VB_SEQUENCE, "Error reading MSEQ file (%s) header, length %d is below %d bytes\n",
               path.c_str(), (int)headerLength, (int)fixed);
        fclose(f);
        return nullptr;
    }
    std::vector<uint8_t> header(headerLength, 0);
    if (fseeko(f, 0, SEEK_SET) != 0 ||
        (got = fread(header.data(), 1, headerLength, f)) != headerLength) {
        LogErr(VB_SEQUENCE, "Error reading MSEQ file (%s) header, length is %d bytes but read %d\n",
               path.c_str(), (int)headerLength, (int)got);
        fclose(f);
        return nullptr;
    }

    auto* file = new PlainMSEQFile(path, f, major);
    file->seqVersionMinor = minor;
    if (fseeko(f, 0, SEEK_END) == 0) {
        file->seqFileSize = (uint64_t)ftello(f);
    }
    file->seqChanDataOffset = headerLength;
    file->seqChannelCount = le32(&header[10]);
    file->seqNumPeriods = le32(&header[14]);
    file->seqStepTime = header[18];

    size_t pos = kV1FixedHeader;
    if (major == 1) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0) {
            file->uniqueId = (uint64_t)st.st_mtime;
        }
    } else {
        const int compression = header[20] & 0x0f;
        if (compression != none) {
            LogErr(VB_SEQUENCE, "Compressed sequence file %s needs the full reader\n",
                   path.c_str());
            delete file;
            return nullptr;
        }
        const size_t slots = (size_t)(header[20] >> 4) * 256 + header[21];
        const size_t ranges = header[22];
        pos = kV2FixedHeader + slots * kV2SlotSize;
        if (pos + ranges * kV2RangeSize > headerLength) {
            LogErr(VB_SEQUENCE, "MSEQ file %s: block index and ranges run past the header\n",
                   path.c_str());
            delete file;
            return nullptr;
        }
        for (size_t i = 0; i < ranges; ++i, pos += kV2RangeSize) {
            uint32_t first = le24(&header[pos]);
            uint32_t count = le24(&header[pos + 3]);
            file->sparseRanges.push_back({first, count});
        }
        if (pos != le16(&header[8])) {
            LogErr(VB_SEQUENCE, "Read position (%d) does not match expected header size %d!\n",
                   (int)pos, (int)le16(&header[8]));
        }
        file->uniqueId = le64(&header[24]);
    }
    parseVariableHeaders(file, header, pos);
    LogDebug(VB_SEQUENCE, "Sequence File Information\n");
    LogDebug(VB_SEQUENCE, "seqFilename           : %s\n", path.c_str());
    LogDebug(VB_SEQUENCE, "seqVersion            : %d.%d\n", major, minor);
    LogDebug(VB_SEQUENCE, "seqChannelCount       : %u\n", file->seqChannelCount);
    LogDebug(VB_SEQUENCE, "seqNumPeriods         : %u\n", file->seqNumPeriods);
    LogDebug(VB_SEQUENCE, "seqStepTime           : %dms\n", file->seqStepTime);
    return file;
}

MSEQFile* MSEQFile::createMSEQFile(const std::string& path, int version,
                                   CompressionType compressionType, int /*compressionLevel*/) {
    if (version != 1 && version != 2) {
        LogErr(VB_SEQUENCE, "Error creating MSEQ file (%s), unknown version %d\n", path.c_str(),
               version);
        return nullptr;
    }
    if (version == 2 && compressionType != none) {
        LogErr(VB_SEQUENCE, "Compressed sequence file %s needs the full writer\n", path.c_str());
        return nullptr;
    }
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
        LogErr(VB_SEQUENCE, "Error creating MSEQ file (%s): %s\n", path.c_str(), strerror(errno));
        return nullptr;
    }
    return new PlainMSEQFile(path, f, version);
}
