#include "MSEQFile.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "log.h"

namespace {
constexpr size_t kV1HeaderSize = 28; // fixed header of version 1
constexpr size_t kV2HeaderSize = 32; // fixed header of version 2
constexpr uint32_t kMaxChannels = 8388608; // the channel buffer's size

uint32_t read16(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8);
}
uint32_t read32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
           ((uint32_t)p[3] << 24);
}

class WholeFrame : public MSEQFile::FrameData {
public:
    WholeFrame(uint32_t f, std::vector<uint8_t>&& d) : FrameData(f), data(std::move(d)) {}
    bool readFrame(uint8_t* channelData, uint32_t maxChannels) override {
        size_t n = data.size() < maxChannels ? data.size() : maxChannels;
        memcpy(channelData, data.data(), n);
        return true;
    }
    std::vector<uint8_t> data;
};
} // namespace

MSEQFile* MSEQFile::openMSEQFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        LogErr(VB_SEQUENCE, "Error pre-reading MSEQ file (%s), fopen returned NULL\n", path.c_str());
        return nullptr;
    }
    std::unique_ptr<MSEQFile> seq(new MSEQFile(path, f));
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    seq->seqFileSize = size > 0 ? (uint64_t)size : 0;

    uint8_t fixed[kV2HeaderSize] = {0};
    size_t got = fread(fixed, 1, 8, f);
    if (got < 8) {
        LogErr(VB_SEQUENCE, "Error pre-reading MSEQ file (%s) header, required %d bytes but read %d\n",
               path.c_str(), 8, (int)got);
        return nullptr;
    }
    if ((fixed[0] != 'P' && fixed[0] != 'M') || memcmp(fixed + 1, "SEQ", 3) != 0) {
        LogErr(VB_SEQUENCE, "Error pre-reading MSEQ file (%s) header, invalid identifier\n",
               path.c_str());
        return nullptr;
    }
    uint32_t headerLen = read16(fixed + 4);
    seq->seqVersionMinor = fixed[6];
    seq->seqVersionMajor = fixed[7];
    size_t fixedLen = seq->seqVersionMajor == 1 ? kV1HeaderSize : kV2HeaderSize;
    if (seq->seqVersionMajor != 1 && seq->seqVersionMajor != 2) {
        LogErr(VB_SEQUENCE, "Error opening MSEQ file (%s), unknown version %d.%d\n", path.c_str(),
               seq->seqVersionMajor, seq->seqVersionMinor);
        return nullptr;
    }
    if (headerLen < fixedLen) {
        LogErr(VB_SEQUENCE, "Error reading MSEQ file (%s) header, length is %d bytes but read %d\n",
               path.c_str(), (int)headerLen, (int)fixedLen);
        return nullptr;
    }
    std::vector<uint8_t> header(headerLen, 0);
    fseek(f, 0, SEEK_SET);
    got = fread(header.data(), 1, headerLen, f);
    if (got != headerLen) {
        LogErr(VB_SEQUENCE, "Error reading MSEQ file (%s) header, length is %d bytes but read %d\n",
               path.c_str(), (int)headerLen, (int)got);
        return nullptr;
    }
    seq->seqChanDataOffset = headerLen;
    seq->seqChannelCount = read32(header.data() + 10);
    seq->seqNumPeriods = read32(header.data() + 14);
    seq->seqStepTime = header[18];
    if (seq->seqChannelCount > kMaxChannels) {
        LogErr(VB_SEQUENCE, "MSEQ file (%s) has %u channels, more than the channel buffer holds\n",
               path.c_str(), seq->seqChannelCount);
        return nullptr;
    }
    if (seq->seqStepTime == 0) {
        LogErr(VB_SEQUENCE, "MSEQ file (%s) has a step time of 0\n", path.c_str());
        return nullptr;
    }
    size_t pos = read16(header.data() + 8);
    if (seq->seqVersionMajor == 2) {
        if ((header[20] & 0x0F) != 0 || header[22] != 0) {
            LogErr(VB_SEQUENCE, "MSEQ file (%s): only uncompressed files without ranges are read\n",
                   path.c_str());
            return nullptr;
        }
        uint32_t slots = ((header[20] >> 4) << 8) | header[21];
        pos = kV2HeaderSize + 8 * slots;
    }
    while (pos + 4 < headerLen) {
        uint32_t len = read16(header.data() + pos);
        VariableHeader vh;
        vh.code[0] = (char)header[pos + 2];
        vh.code[1] = (char)header[pos + 3];
        if (len <= 4) {
            seq->variableHeaders.push_back(vh);
            pos += 4;
            continue;
        }
        if (pos + len > headerLen) {
            LogErr(VB_SEQUENCE,
                   "VariableHeader '%c%c' has out of bounds data length: %d bytes, max length: %d bytes\n",
                   vh.code[0], vh.code[1], (int)(pos + len), (int)headerLen);
            break;
        }
        vh.data.assign(header.begin() + pos + 4, header.begin() + pos + len);
        seq->variableHeaders.push_back(vh);
        pos += len;
    }
    return seq.release();
}

std::string MSEQFile::getMediaFilename(const std::string& path) {
    std::unique_ptr<MSEQFile> f(openMSEQFile(path));
    return f ? f->getMediaFilename() : std::string();
}

MSEQFile::~MSEQFile() {
    if (file) {
        fclose(file);
    }
}

void MSEQFile::prepareRead(const std::vector<std::pair<uint32_t, uint32_t>>&, uint32_t) {}

MSEQFile::FrameData* MSEQFile::getFrame(uint32_t frame) {
    if (frame >= seqNumPeriods || !file) {
        return nullptr;
    }
    std::vector<uint8_t> data(seqChannelCount);
    uint64_t offset = seqChanDataOffset + (uint64_t)frame * seqChannelCount;
    if (fseeko(file, (off_t)offset, SEEK_SET) != 0 ||
        fread(data.data(), 1, data.size(), file) != data.size()) {
        LogErr(VB_SEQUENCE, "Failed to read channel data for frame %d!\n", (int)frame);
        return nullptr;
    }
    return new WholeFrame(frame, std::move(data));
}

std::string MSEQFile::getMediaFilename() const {
    for (const auto& vh : variableHeaders) {
        if (vh.code[0] == 'm' && vh.code[1] == 'f') {
            std::string s(vh.data.begin(), vh.data.end());
            size_t nul = s.find('\0');
            return nul == std::string::npos ? s : s.substr(0, nul);
        }
    }
    return "";
}
