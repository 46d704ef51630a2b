/*
 * Reads and writes sequence files: a fixed header, optional variable headers, then one byte per
 * channel for each frame. openMSEQFile peeks at the identifier and version, reads the whole header
 * and hands it to the version's parse; createMSEQFile opens the target and returns an object to
 * fill. Readers may call prepareRead to choose channels, then getFrame, whose result readFrame
 * spreads over the caller's channel array. Writers set the fields, then call writeHeader, addFrame
 * and finalize in that order. Version 1 handles its frames itself, while version 2 leaves them to
 * a handler chosen by compression type. Write errors collect in one flag that finalize reports.
 */
#include "mseq/MSEQFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common.h"
#include "log.h"
#include "mseq/MSEQBytes.h"
#include "mseq/MSEQHandlers.h"

using mseq::get16;
using mseq::get24;
using mseq::get32;
using mseq::get64;
using mseq::put16;
using mseq::put24;
using mseq::put32;
using mseq::put64;
using mseq::roundTo4;

namespace {

const char* const kMemoryPath = "-memory-";
constexpr uint64_t kMemoryReserve = 1024 * 1024;
// The start of a file is asked for at open so that the first frames are cached.
constexpr off_t kOpenPreloadBytes = 1024 * 1024;
// Enough to choose a parser: identifier in bytes 0 to 3, header length in 4 and 5, minor version
// in 6, major version in 7.
constexpr size_t kPeekBytes = 8;
constexpr uint64_t kV1FixedHeader = 28;
constexpr uint64_t kV2FixedHeader = 32;
constexpr uint64_t kESEQHeader = 20;
constexpr int kESEQStepTime = 50;
// One block index slot: the block's first frame and its stored length, 4 bytes each.
constexpr uint64_t kBlockSlotBytes = 8;
constexpr uint64_t kSparseRangeBytes = 6;
// Offsets and lengths in the fixed header and the variable headers are 16-bit.
constexpr uint64_t kMaxHeaderBytes = 0xFFFF;
// Size of an 'ED' record: the 4-byte prefix, a 2-byte code, an 8-byte file offset and a 4-byte
// length.
constexpr uint64_t kExtendedHeaderBytes = 18;
// A 2-byte length and a 2-byte code. The stored length counts these 4 bytes too.
constexpr uint64_t kVariableHeaderPrefix = 4;
// Sparse ranges are stored as 3-byte numbers, and their count in one byte.
constexpr uint32_t kMax24Bit = 0xFFFFFF;
constexpr size_t kMaxSparseRanges = 255;
// Refused headers are dumped only this far: the fixed fields tell the story.
constexpr size_t kRefusedDumpBytes = 256;

void dumpRefused(const std::vector<uint8_t>& header) {
    HexDump("File header", header.data(), (int)std::min(header.size(), kRefusedDumpBytes),
            VB_GENERAL);
}

bool isCode(const MSEQFile::VariableHeader& h, const char* code) {
    return h.code[0] == code[0] && h.code[1] == code[1];
}

// Writes one variable header in its inline form at `pos`; returns the
// position after it. The caller sized `buf` for it.
uint64_t putVariableHeader(std::vector<uint8_t>& buf, uint64_t pos,
                           const MSEQFile::VariableHeader& h) {
    // The length covers the prefix as well, so 5 bytes of data are stored as 9.
    // parseVariableHeaders relies on this to step to the next header.
    put16(&buf[pos], (uint32_t)(kVariableHeaderPrefix + h.data.size()));
    buf[pos + 2] = (uint8_t)h.code[0];
    buf[pos + 3] = (uint8_t)h.code[1];
    if (!h.data.empty()) {
        memcpy(&buf[pos + 4], h.data.data(), h.data.size());
    }
    return pos + kVariableHeaderPrefix + h.data.size();
}

// Appends the ranges that lie in a frame of `channels` channels to `out`,
// cut at its end; returns the channels they hold.
uint64_t clipRanges(const std::vector<MSEQFile::ChannelRange>& ranges, uint32_t channels,
                    std::vector<MSEQFile::ChannelRange>& out) {
    uint64_t total = 0;
    for (const auto& r : ranges) {
        if (r.first >= channels || r.second == 0) {
            continue;
        }
        // Subtracting first from the frame size cannot wrap, because first is below it here. With
        // 1000 channels, the range (900, 200) becomes (900, 100).
        uint32_t count = std::min(r.second, channels - r.first);
        out.emplace_back(r.first, count);
        total += count;
    }
    return total;
}

} // namespace

// ---- frame data ---------------------------------------------------------------

UncompressedFrameData::UncompressedFrameData(uint32_t frame, uint64_t size,
                                             const std::vector<MSEQFile::ChannelRange>& ranges)
    : MSEQFile::FrameData(frame), m_ranges(ranges), m_size(size),
      m_data(size ? (uint8_t*)malloc(size) : nullptr) {
    // A failed allocation is not thrown: the object is still built, with a null m_data and size 0,
    // and readFrame then returns false.
    if (size && !m_data) {
        LogErr(VB_SEQUENCE, "Could not allocate %llu bytes for frame %u\n",
               (unsigned long long)size, frame);
        m_size = 0;
    }
}

UncompressedFrameData::~UncompressedFrameData() { free(m_data); }

// Spreads the packed bytes back to their channels. With ranges (0, 100) and (500, 50), bytes 0 to
// 99 go to channels 0 to 99 and bytes 100 to 149 to channels 500 to 549. Channels outside the
// ranges keep what the caller had there, so a caller that needs them at zero must clear them
// first.
bool UncompressedFrameData::readFrame(uint8_t* channelData, uint32_t maxChannels) {
    if (!m_data) {
        return false;
    }
    uint64_t pos = 0;
    for (const auto& r : m_ranges) {
        // Ranges taken from a file's header may add up to more than the frame holds. Stopping here
        // keeps the copy inside m_data, though earlier ranges have already been copied.
        if (pos + r.second > m_size) {
            return false;
        }
        if (r.first < maxChannels) {
            uint64_t count = std::min<uint64_t>(r.second, (uint64_t)maxChannels - r.first);
            memcpy(channelData + r.first, m_data + pos, count);
        }
        // Advances by the full range even when maxChannels cut the copy short, or the next range
        // would start at the wrong byte.
        pos += r.second;
    }
    return true;
}

// ---- base ---------------------------------------------------------------------

MSEQFile::MSEQFile(const std::string& path, FILE* file)
    : seqFilename(path), seqFile(file), memoryMode(file == nullptr && path == kMemoryPath) {
    // Memory mode needs both a null file and the exact memory path. The reserve only sets
    // capacity: the buffer's size stays 0, so the first write still lands at position 0.
    if (memoryMode) {
        memoryBuffer.reserve(kMemoryReserve);
    }
}

// The object owns the FILE from construction on, so whoever created it must not close it as well.
MSEQFile::~MSEQFile() {
    if (seqFile) {
        fclose(seqFile);
    }
}

int MSEQFile::seek(int64_t offset, int whence) {
    if (seqFile) {
        return fseeko(seqFile, (off_t)offset, whence);
    }
    if (!memoryMode) {
        return -1;
    }
    switch (whence) {
    case SEEK_SET:
        if (offset < 0) {
            return -1;
        }
        // The position may lie past the end of the buffer; the next write fills the gap with
        // zeros.
        memoryBufferPos = (uint64_t)offset;
        return 0;
    case SEEK_CUR:
        if (offset < 0 && (uint64_t)(-offset) > memoryBufferPos) {
            return -1;
        }
        // A negative offset turns into a large unsigned number, and the wrapping addition then
        // gives the right smaller position. The check above keeps the result from going below 0.
        memoryBufferPos += offset;
        return 0;
    case SEEK_END:
        memoryBufferPos = memoryBuffer.size();
        return 0;
    default:
        return -1;
    }
}

uint64_t MSEQFile::tell() {
    if (seqFile) {
        off_t pos = ftello(seqFile);
        return pos < 0 ? 0 : (uint64_t)pos;
    }
    return memoryBufferPos;
}

uint64_t MSEQFile::read(void* buffer, uint64_t length) {
    if (!seqFile) {
        return 0;
    }
    return fread(buffer, 1, length, seqFile);
}

// Uses pread, which leaves the stream's own position alone, so it can be mixed with seek and read.
// It repeats after short reads and interrupted calls; a result below `length` means end of file or
// an error.
uint64_t MSEQFile::readAt(uint64_t offset, void* buffer, uint64_t length) {
    if (!seqFile) {
        return 0;
    }
    int fd = fileno(seqFile);
    uint64_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, (uint8_t*)buffer + done, length - done, (off_t)(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += (uint64_t)n;
    }
    return done;
}

// Returns the bytes taken. A short write to a file is also recorded in writeFailed, so callers may
// ignore the result and let finalize report it.
uint64_t MSEQFile::write(const void* data, uint64_t length) {
    if (seqFile) {
        uint64_t n = fwrite(data, 1, length, seqFile);
        if (n != length) {
            noteWriteFailure(strerror(errno));
        }
        return n;
    }
    if (!memoryMode) {
        return 0;
    }
    // Writes inside the buffer overwrite, and writes past its end extend it. With 8 bytes held, 4
    // bytes written at position 10 make it 14 long, with bytes 8 and 9 zero.
    if (memoryBufferPos + length > memoryBuffer.size()) {
        memoryBuffer.resize(memoryBufferPos + length);
    }
    if (length) {
        memcpy(memoryBuffer.data() + memoryBufferPos, data, length);
    }
    memoryBufferPos += length;
    return length;
}

void MSEQFile::preload(uint64_t offset, uint64_t length) {
    if (!seqFile) {
        return;
    }
    // Only a hint to the kernel, so a failure is logged and reading goes on. The error comes back
    // as the return value, not in errno. A length of 0 means up to the end of the file.
    int r = posix_fadvise(fileno(seqFile), (off_t)offset, (off_t)length, POSIX_FADV_WILLNEED);
    if (r != 0) {
        LogErr(VB_SEQUENCE, "Could not advise kernel %d  size: %d\n", (int)offset, (int)length);
    }
}

// Logs the first failure only, as a full disk would otherwise log one line per frame. The flag is
// not cleared here, so one failure makes finalize return false.
void MSEQFile::noteWriteFailure(const char* what) {
    if (!writeFailed) {
        LogErr(VB_SEQUENCE, "Error writing MSEQ file (%s): %s\n", seqFilename.c_str(), what);
    }
    writeFailed = true;
}

bool MSEQFile::writeHeaderBuffer(const std::vector<uint8_t>& buf, uint64_t pos, uint64_t offset,
                                 int major) {
    // `pos` is where the fields really ended and `offset` is where readers will look for channel
    // data. They agree only if the caller's size sum and its writing loop count each header alike,
    // so change both together.
    if (roundTo4(pos) != offset) {
        LogErr(VB_SEQUENCE,
               "Final write position (%d, roundTo4 = %d) does not match channel data offset "
               "(%d)! This means the header size failed to compute an accurate buffer size.\n",
               (int)pos, (int)roundTo4(pos), (int)offset);
    }
    // Writes the padding too, so the first frame lands exactly at the channel data offset. A short
    // write is not returned from here: write records it and finalize reports it.
    write(buf.data(), buf.size());
    headerWritten = true;
    LogDebug(VB_SEQUENCE, "Setup for writing v%d MSEQ\n", major);
    dumpInfo(true);
    return true;
}

// Guards frame writing: frames written without a header would sit where the header belongs. The
// first refusal counts as a write failure, so finalize fails even if the caller ignores the log.
bool MSEQFile::checkHeaderWritten() {
    if (headerWritten) {
        return true;
    }
    if (!writeFailed) {
        noteWriteFailure(headerRefused ? "the header could not be written"
                                       : "frame data added before the header");
    }
    return false;
}

void MSEQFile::prepareRead(const std::vector<ChannelRange>& ranges, uint32_t startFrame) {
    (void)ranges;
    (void)startFrame;
}

void MSEQFile::enableMinorVersionFeatures(uint8_t minor) { (void)minor; }

// Copies what describes the sequence, not how it is stored: version, compression and sparse ranges
// stay those of this object. Call it before writeHeader, which stores these fields.
void MSEQFile::initializeFromMSEQ(const MSEQFile& other) {
    seqNumPeriods = other.seqNumPeriods;
    seqChannelCount = other.seqChannelCount;
    seqStepTime = other.seqStepTime;
    variableHeaders = other.variableHeaders;
    uniqueId = other.uniqueId;
    if (const V2MSEQFile* v2 = dynamic_cast<const V2MSEQFile*>(&other)) {
        // A sparse file's channel count is the sum of its ranges, not the width of the frame. For
        // a single range (10000, 500) the count is 500, and the loop raises it to 10500 so that
        // the copy can address the same channels.
        for (const auto& r : v2->m_sparseRanges) {
            uint64_t end = (uint64_t)r.first + r.second;
            seqChannelCount = (uint32_t)std::max<uint64_t>(seqChannelCount,
                                                           std::min<uint64_t>(end, UINT32_MAX));
        }
    }
}

bool MSEQFile::finalize() {
    // Written bytes may still wait in the stream's buffer, so a full disk can show up only here.
    // The flush has to come before writeFailed is read.
    if (seqFile && fflush(seqFile) != 0) {
        noteWriteFailure(strerror(errno));
    }
    return !writeFailed && headerWritten;
}

void MSEQFile::dumpInfo(bool indent) {
    const char* ind = indent ? "    " : "";
    LogDebug(VB_SEQUENCE, "%sSequence File Information\n", ind);
    LogDebug(VB_SEQUENCE, "%sseqFilename           : %s\n", ind, seqFilename.c_str());
    LogDebug(VB_SEQUENCE, "%sseqVersion            : %d.%d\n", ind, seqVersionMajor,
             seqVersionMinor);
    LogDebug(VB_SEQUENCE, "%sseqChanDataOffset     : %d\n", ind, (int)seqChanDataOffset);
    LogDebug(VB_SEQUENCE, "%sseqChannelCount       : %d\n", ind, (int)seqChannelCount);
    LogDebug(VB_SEQUENCE, "%sseqNumPeriods         : %d\n", ind, (int)seqNumPeriods);
    LogDebug(VB_SEQUENCE, "%sseqStepTime           : %dms\n", ind, seqStepTime);
}

std::string MSEQFile::getMediaFilename() const {
    for (const auto& h : variableHeaders) {
        if (isCode(h, "mf")) {
            // Cuts at the first NUL, or takes all the data when there is none, since
            // parseVariableHeaders keeps unterminated names.
            auto end = std::find(h.data.begin(), h.data.end(), 0);
            return std::string(h.data.begin(), end);
        }
    }
    return "";
}

std::string MSEQFile::getMediaFilename(const std::string& path) {
    // Opens and parses the whole header just for the name; the unique_ptr closes the file again.
    // An empty result means either that the file could not be opened or that it names no media.
    std::unique_ptr<MSEQFile> file(openMSEQFile(path));
    return file ? file->getMediaFilename() : "";
}

// Decodes a payload of a version byte, a 4-byte item count, a text that is skipped, and then the
// items. Each item is a NUL-terminated name, a 4-byte range count and 8 bytes per range. `items`
// is emptied first and again on corrupt data, so a false result comes without partial items.
bool MSEQFile::parseFrameTriggers(const VariableHeader& header, std::vector<FrameTrigger>& items) {
    items.clear();
    const std::vector<uint8_t>& d = header.data;
    constexpr size_t kFixed = 5; // version byte and item count
    if (d.size() < kFixed || d[0] != 1) {
        LogDebug(VB_SEQUENCE, "Skipping %c%c header: not a version 1 payload\n", header.code[0],
                 header.code[1]);
        return false;
    }
    auto corrupt = [&](const char* why) {
        LogErr(VB_SEQUENCE, "VariableHeader %c%c payload is corrupt: %s\n", header.code[0],
               header.code[1], why);
        items.clear();
        return false;
    };
    // Finds the NUL that ends the text at `pos`; false when the data ends first.
    auto skipText = [&](size_t& pos, std::string* text) {
        // `pos` may equal the data size; the search is then empty and the text counts as missing.
        auto it = std::find(d.begin() + pos, d.end(), 0);
        if (it == d.end()) {
            return false;
        }
        size_t end = it - d.begin();
        if (text) {
            text->assign((const char*)d.data() + pos, end - pos);
        }
        pos = end + 1;
        return true;
    };
    uint32_t count = get32(&d[1]);
    size_t pos = kFixed;
    if (!skipText(pos, nullptr)) {
        return corrupt("missing text after the item count");
    }
    // The count comes from the file but cannot make the loop run away: each item uses at least 5
    // bytes, a NUL and a range count, so a count that is too large soon fails a check below.
    for (uint32_t i = 0; i < count; ++i) {
        FrameTrigger item;
        if (!skipText(pos, &item.name)) {
            return corrupt("item name runs past the data");
        }
        // skipText leaves `pos` at or before the end of the data, so this subtraction cannot wrap.
        if (d.size() - pos < 4) {
            return corrupt("range count runs past the data");
        }
        uint32_t ranges = get32(&d[pos]);
        pos += 4;
        // Dividing the bytes left avoids the overflow that `ranges * 8` could have in 32 bits.
        // With 20 bytes left, at most 2 ranges pass.
        if (ranges > (d.size() - pos) / 8) {
            return corrupt("frame ranges run past the data");
        }
        for (uint32_t r = 0; r < ranges; ++r) {
            item.ranges.emplace_back(get32(&d[pos]), get32(&d[pos + 4]));
            pos += 8;
        }
        items.push_back(std::move(item));
    }
    return true;
}

// Reads the fields both versions share and must run before the other parse steps: they use
// seqFileSize, seqChanDataOffset and the channel count set here. It indexes the header unchecked,
// relying on openMSEQFile to refuse one shorter than its fixed fields. The stream is left at the
// end of the file.
bool MSEQFile::parseCommon(const std::vector<uint8_t>& header) {
    seek(0, SEEK_END);
    seqFileSize = tell();
    seqChanDataOffset = header.size();
    // This layout has no frame count or step time that is read here: the step is fixed at 50 ms
    // and the count comes from the file size.
    if (isESEQ) {
        seqChannelCount = get32(&header[8]);
        seqStepTime = kESEQStepTime;
        if (seqChannelCount == 0) {
            LogErr(VB_SEQUENCE, "Error opening MSEQ file (%s), it has 0 channels per frame\n",
                   seqFilename.c_str());
            return false;
        }
        // The subtraction cannot wrap, as the 20-byte header was read in full. With 512 channels,
        // a file of 51,220 bytes holds (51,220 - 20) / 512 = 100 frames.
        uint64_t frames = (seqFileSize - kESEQHeader) / seqChannelCount;
        seqNumPeriods = (uint32_t)std::min<uint64_t>(frames, UINT32_MAX);
        return true;
    }
    seqChannelCount = get32(&header[10]);
    seqNumPeriods = get32(&header[14]);
    seqStepTime = header[18];
    // Players divide by both: a file without them cannot be played.
    if (seqStepTime == 0) {
        LogErr(VB_SEQUENCE, "Error opening MSEQ file (%s), its step time is 0\n",
               seqFilename.c_str());
        return false;
    }
    if (seqChannelCount == 0) {
        LogErr(VB_SEQUENCE, "Error opening MSEQ file (%s), it has 0 channels\n",
               seqFilename.c_str());
        return false;
    }
    return true;
}

// Call after parseCommon, which rules out the zero channel count that would break the division
// below.
bool MSEQFile::checkUncompressedSize() {
    // Every frame is read whole from the file, so one frame must fit in it;
    // this also bounds what a frame allocates.
    uint64_t end = std::min(seqFileSize, extendedDataStart);
    uint64_t bytes = end > seqChanDataOffset ? end - seqChanDataOffset : 0;
    if (seqNumPeriods > 0 && seqChannelCount > bytes) {
        LogErr(VB_SEQUENCE,
               "Error opening MSEQ file (%s), frames of %u channels do not fit in its %llu "
               "bytes of channel data\n",
               seqFilename.c_str(), seqChannelCount, (unsigned long long)bytes);
        return false;
    }
    // With 100,000 bytes of data and 512 channels, 195 whole frames fit, so a header that promises
    // 200 is cut to 195. A partial last frame is dropped.
    clampFrameCount(bytes / seqChannelCount);
    return true;
}

void MSEQFile::clampFrameCount(uint64_t held) {
    if (seqNumPeriods <= held) {
        return;
    }
    LogWarn(VB_SEQUENCE,
            "MSEQ file %s: its header gives %u frames but its data holds only %llu; playing "
            "those %llu frames\n",
            seqFilename.c_str(), seqNumPeriods, (unsigned long long)held,
            (unsigned long long)held);
    // The cast loses nothing: `held` is below the old 32-bit count here.
    seqNumPeriods = (uint32_t)held;
}

// Adds the headers found from `pos` on to variableHeaders. Bad entries are logged rather than
// failing the open: the loop skips an entry whose length is known and stops where the next one can
// no longer be found.
void MSEQFile::parseVariableHeaders(const std::vector<uint8_t>& header, uint64_t pos) {
    const uint64_t len = header.size();
    // The writers pad the header to a multiple of 4 with at most 3 zero bytes, too few to be taken
    // for another header here.
    while (pos + kVariableHeaderPrefix < len) {
        uint32_t L = get16(&header[pos]);
        char c0 = (char)header[pos + 2];
        char c1 = (char)header[pos + 3];
        if (L <= kVariableHeaderPrefix) {
            LogInfo(VB_SEQUENCE, "VariableHeader has 0 length data: %c%c", c0, c1);
            VariableHeader vh;
            vh.code[0] = c0;
            vh.code[1] = c1;
            variableHeaders.push_back(vh);
            // Steps over the prefix rather than by L, which may be 0 and would keep the loop on
            // the same entry forever.
            pos += kVariableHeaderPrefix;
            continue;
        }
        // An 'ED' entry stands for another header whose data lies elsewhere in the file. The
        // result is stored under the inner code, so lookups such as getMediaFilename need not know
        // where the data came from.
        if (c0 == 'E' && c1 == 'D') {
            if (pos + kExtendedHeaderBytes > len) {
                LogErr(VB_SEQUENCE,
                       "VariableHeader 'ED' has out of bounds data length: %d bytes, max "
                       "length: %d bytes\n",
                       (int)(pos + kExtendedHeaderBytes), (int)len);
                break;
            }
            VariableHeader vh;
            vh.code[0] = (char)header[pos + 4];
            vh.code[1] = (char)header[pos + 5];
            uint64_t offset = get64(&header[pos + 6]);
            uint32_t length = get32(&header[pos + 14]);
            // Moved on before the checks below, so that each `continue` goes to the next entry and
            // not to this one again.
            pos += kExtendedHeaderBytes;
            // Comparing with what is left after `offset` avoids the overflow of `offset + length`.
            // It also limits the allocation below to the size of the file.
            if (offset > seqFileSize || length > seqFileSize - offset) {
                LogErr(VB_SEQUENCE,
                       "VariableHeader '%c%c' has out of bounds extended data: offset %llu, "
                       "length %u, file size %llu\n",
                       vh.code[0], vh.code[1], (unsigned long long)offset, length,
                       (unsigned long long)seqFileSize);
                continue;
            }
            vh.data.resize(length);
            uint64_t got = readAt(offset, vh.data.data(), length);
            if (got != length) {
                LogErr(VB_SEQUENCE,
                       "VariableHeader '%c%c': could read only %llu of its %u bytes of "
                       "extended data\n",
                       vh.code[0], vh.code[1], (unsigned long long)got, length);
                continue;
            }
            // Remembered so that writeHeader stores this header in extended form again if it is
            // copied to another file.
            vh.extendedData = true;
            // Data behind the header marks where frames must end; the lowest such offset wins.
            // checkUncompressedSize uses it so that appended data is not counted as frames.
            if (offset >= seqChanDataOffset) {
                extendedDataStart = std::min(extendedDataStart, offset);
            }
            LogDebug(VB_SEQUENCE, "Read VariableHeader: %c%c, length: %d bytes\n", vh.code[0],
                     vh.code[1], (int)length);
            variableHeaders.push_back(std::move(vh));
            continue;
        }
        if (pos + L > len) {
            LogErr(VB_SEQUENCE,
                   "VariableHeader '%c%c' has out of bounds data length: %d bytes, max length: "
                   "%d bytes\n",
                   c0, c1, (int)(pos + L), (int)len);
            break;
        }
        VariableHeader vh;
        vh.code[0] = c0;
        vh.code[1] = c1;
        vh.data.assign(header.begin() + pos + kVariableHeaderPrefix, header.begin() + pos + L);
        // L is above 4 here, so the data has at least one byte and back() is valid. A missing NUL
        // is only logged.
        if ((isCode(vh, "mf") || isCode(vh, "sp")) && vh.data.back() != 0) {
            LogErr(VB_SEQUENCE, "VariableHeader %c%c data is not NULL terminated!\n", c0, c1);
        }
        if (!isCode(vh, "mf") && !isCode(vh, "sp") && !isCode(vh, "FC") && !isCode(vh, "FE")) {
            LogDebug(VB_SEQUENCE, "Unrecognized VariableHeader code: %c%c, length: %d bytes\n",
                     c0, c1, (int)L);
        }
        LogDebug(VB_SEQUENCE, "Read VariableHeader: %c%c, length: %d bytes\n", c0, c1,
                 (int)(L - kVariableHeaderPrefix));
        variableHeaders.push_back(std::move(vh));
        pos += L;
    }
}

// Returns an object the caller must delete, or nullptr after logging the reason. Until a V1 or V2
// object exists, each failing path has to close `f` itself.
MSEQFile* MSEQFile::openMSEQFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        LogErr(VB_SEQUENCE, "Error pre-reading MSEQ file (%s), fopen returned NULL\n",
               path.c_str());
        return nullptr;
    }
    uint8_t peek[kPeekBytes] = {0};
    size_t n = fread(peek, 1, kPeekBytes, f);
    posix_fadvise(fileno(f), 0, 0, POSIX_FADV_SEQUENTIAL);
    posix_fadvise(fileno(f), 0, kOpenPreloadBytes, POSIX_FADV_WILLNEED);
    if (n < kPeekBytes) {
        LogErr(VB_SEQUENCE,
               "Error pre-reading MSEQ file (%s) header, required %d bytes but read %d\n",
               path.c_str(), (int)kPeekBytes, (int)n);
        HexDump("File hader peek", peek, (int)n, VB_GENERAL);
        fclose(f);
        return nullptr;
    }
    if ((peek[0] != 'P' && peek[0] != 'M' && peek[0] != 'E') || peek[1] != 'S' ||
        peek[2] != 'E' || peek[3] != 'Q') {
        LogErr(VB_SEQUENCE, "Error pre-reading MSEQ file (%s) header, invalid identifier\n",
               path.c_str());
        HexDump("File header peek", peek, (int)kPeekBytes, VB_GENERAL);
        fclose(f);
        return nullptr;
    }
    bool eseq = peek[0] == 'E';
    // A 16-bit header length caps this allocation at 65,535 bytes, whatever the file contains.
    uint64_t headerLen = eseq ? kESEQHeader : get16(peek + 4);
    int major = eseq ? 2 : peek[7];
    int minor = eseq ? 0 : peek[6];

    std::vector<uint8_t> header(headerLen, 0);
    // Read again from byte 0, so that positions in `header` equal positions in the file.
    fseeko(f, 0, SEEK_SET);
    size_t got = headerLen ? fread(header.data(), 1, headerLen, f) : 0;
    if (got < headerLen) {
        LogErr(VB_SEQUENCE, "Error reading MSEQ file (%s) header, length is %d bytes but read %d\n",
               path.c_str(), (int)headerLen, (int)got);
        HexDump("File header", header.data(), (int)got, VB_GENERAL);
        fclose(f);
        return nullptr;
    }

    if (major != 1 && major != 2) {
        LogErr(VB_SEQUENCE, "Error opening MSEQ file (%s), unknown version %d.%d\n", path.c_str(),
               major, minor);
        HexDump("File header", header.data(), (int)header.size(), VB_GENERAL);
        fclose(f);
        return nullptr;
    }
    uint64_t fixed = major == 1 ? kV1FixedHeader : (eseq ? kESEQHeader : kV2FixedHeader);
    // The parsers index the fixed fields without checking, so a shorter header must stop here.
    if (headerLen < fixed) {
        LogErr(VB_SEQUENCE,
               "Error opening MSEQ file (%s), header length %d is shorter than its %d bytes of "
               "fixed fields\n",
               path.c_str(), (int)headerLen, (int)fixed);
        dumpRefused(header);
        fclose(f);
        return nullptr;
    }

    MSEQFile* seq = nullptr;
    bool ok;
    if (major == 1) {
        V1MSEQFile* v1 = new V1MSEQFile(path, f);
        seq = v1;
        ok = v1->parse(header);
    } else {
        V2MSEQFile* v2 = new V2MSEQFile(path, f, CompressionType::none, -99);
        // Has to be set before parse, which checks it and logs an unknown minor version.
        v2->seqVersionMinor = minor;
        seq = v2;
        ok = v2->parse(header, eseq);
    }
    if (!ok) {
        dumpRefused(header);
        delete seq; // closes the file
        return nullptr;
    }
    seq->dumpInfo(false);
    return seq;
}

// Returns an object the caller must delete, with nothing written yet; an existing file at `path`
// is emptied at once. Version 1 ignores the compression arguments.
MSEQFile* MSEQFile::createMSEQFile(const std::string& path, int version,
                                   CompressionType compressionType, int compressionLevel) {
    if (version != 1 && version != 2) {
        LogErr(VB_SEQUENCE, "Error creating MSEQ file (%s), unknown version %d\n", path.c_str(),
               version);
        return nullptr;
    }
    FILE* f = nullptr;
    // For the memory path `f` stays null, which together with the path puts the object in memory
    // mode.
    if (path != kMemoryPath) {
        f = fopen(path.c_str(), "wb");
        if (!f) {
            LogErr(VB_SEQUENCE, "Error creating MSEQ file (%s): %s\n", path.c_str(),
                   strerror(errno));
            return nullptr;
        }
    }
    if (version == 1) {
        return new V1MSEQFile(path, f);
    }
    // An unknown type falls back to uncompressed, and the file is still created.
    if (compressionType < CompressionType::none || compressionType > CompressionType::zlib) {
        LogErr(VB_SEQUENCE, "Unknown compression type: %d\n", (int)compressionType);
        compressionType = CompressionType::none;
    }
    V2MSEQFile* v2 = new V2MSEQFile(path, f, compressionType, compressionLevel);
    // writeHeader asks the handler how many index slots to reserve and refuses to run without one,
    // so it is created before the object is handed out.
    v2->createHandlerForWriting();
    return v2;
}

// ---- version 1 ----------------------------------------------------------------

V1MSEQFile::V1MSEQFile(const std::string& path, FILE* file) : MSEQFile(path, file) {
    seqVersionMajor = 1;
    seqVersionMinor = 0;
}

V1MSEQFile::~V1MSEQFile() = default;

bool V1MSEQFile::parse(const std::vector<uint8_t>& header) {
    if (!parseCommon(header) || !checkUncompressedSize()) {
        return false;
    }
    parseVariableHeaders(header, kV1FixedHeader);
    struct stat st;
    // No id is read from a version 1 header, so the file's modification time serves as one. It
    // changes when the file is rewritten.
    if (fstat(fileno(seqFile), &st) == 0) {
        uniqueId = (uint64_t)st.st_mtime;
    }
    return true;
}

uint32_t V1MSEQFile::getMaxChannel() const { return seqChannelCount; }

void V1MSEQFile::prepareRead(const std::vector<ChannelRange>& ranges, uint32_t startFrame) {
    m_rangesToRead.clear();
    m_dataBlockSize = 0;
    m_dataBlockSize = clipRanges(ranges, seqChannelCount, m_rangesToRead);
    // If no requested range lies inside the frame, the whole frame is read. This also ensures
    // m_rangesToRead is not empty, which getFrame tests to see whether prepareRead has run.
    if (m_rangesToRead.empty()) {
        m_rangesToRead.emplace_back(0, seqChannelCount);
        m_dataBlockSize = seqChannelCount;
    }
    if (startFrame < seqNumPeriods) {
        // Reads the first wanted frame and throws it away, so that its data is likely cached when
        // playback asks for it. The ranges must be set before this call, or getFrame would call
        // prepareRead again without end.
        delete getFrame(startFrame);
    }
}

// Reads the chosen ranges one after the other into a packed buffer, in the order readFrame unpacks
// them. Missing data becomes zeros, and the caller owns the returned object.
MSEQFile::FrameData* V1MSEQFile::getFrame(uint32_t frame) {
    if (m_rangesToRead.empty()) {
        prepareRead({{0, seqChannelCount}}, frame);
    }
    UncompressedFrameData* fd = new UncompressedFrameData(frame, m_dataBlockSize, m_rangesToRead);
    if (!fd->m_data) {
        return fd;
    }
    // The cast makes the product 64 bits wide: frame 50,000 of 100,000 channels starts
    // 5,000,000,000 bytes into the data, which does not fit in 32 bits.
    uint64_t offset = seqChanDataOffset + (uint64_t)frame * seqChannelCount;
    if (seek((int64_t)offset, SEEK_SET) != 0) {
        LogErr(VB_SEQUENCE, "Failed to seek to proper offset for channel data for frame %d! %llu\n",
               (int)frame, (unsigned long long)offset);
        memset(fd->m_data, 0, fd->m_size);
        return fd;
    }
    uint64_t pos = 0;
    for (const auto& r : m_rangesToRead) {
        uint64_t got = 0;
        if (seek((int64_t)(offset + r.first), SEEK_SET) == 0) {
            got = read(fd->m_data + pos, r.second);
        }
        if (got != r.second) {
            LogErr(VB_SEQUENCE,
                   "Failed to read channel data for frame %d!   Needed to read %d but read %d\n",
                   (int)frame, (int)r.second, (int)got);
            // Only the part that was not read is cleared, so the buffer never exposes
            // uninitialized memory as channel values.
            memset(fd->m_data + pos + got, 0, r.second - got);
        }
        pos += r.second;
    }
    return fd;
}

bool V1MSEQFile::writeHeader() {
    uint64_t len = kV1FixedHeader;
    for (const auto& h : variableHeaders) {
        len += kVariableHeaderPrefix + h.data.size();
    }
    // Rounding comes before the limit check because the padded size is what gets stored: 65,533
    // bytes round up to 65,536 and are refused, which makes 65,532 the largest header.
    uint64_t offset = roundTo4(len);
    if (offset > kMaxHeaderBytes) {
        LogErr(VB_SEQUENCE,
               "Error writing MSEQ file (%s): its variable headers need a %llu-byte header, "
               "more than the %d bytes a version 1 header can hold\n",
               seqFilename.c_str(), (unsigned long long)offset, (int)kMaxHeaderBytes);
        headerRefused = true;
        return false;
    }
    // The step time is stored in one byte, and parseCommon refuses a file with a zero step time or
    // no channels.
    if (seqStepTime < 1 || seqStepTime > 255 || seqChannelCount == 0) {
        LogErr(VB_SEQUENCE, "Error writing MSEQ file (%s): step time %d or channel count %u "
                            "cannot be stored\n",
               seqFilename.c_str(), seqStepTime, seqChannelCount);
        headerRefused = true;
        return false;
    }
    seqChanDataOffset = offset;
    std::vector<uint8_t> buf(offset, 0);
    memcpy(buf.data(), "PSEQ", 4);
    put16(&buf[4], (uint32_t)offset);
    buf[6] = 0;
    buf[7] = 1;
    put16(&buf[8], kV1FixedHeader);
    put32(&buf[10], seqChannelCount);
    put32(&buf[14], seqNumPeriods);
    buf[18] = (uint8_t)seqStepTime;
    buf[24] = 1;
    buf[25] = 2;
    uint64_t pos = kV1FixedHeader;
    for (const auto& h : variableHeaders) {
        pos = putVariableHeader(buf, pos, h);
    }
    return writeHeaderBuffer(buf, pos, offset, 1);
}

// Appends the frame at the current position and does not look at its number, while getFrame finds
// frames by position. Callers must therefore add them in order from 0, each with seqChannelCount
// bytes.
void V1MSEQFile::addFrame(uint32_t frame, const uint8_t* data) {
    (void)frame;
    if (!checkHeaderWritten()) {
        return;
    }
    write(data, seqChannelCount);
}

// ---- version 2 ----------------------------------------------------------------

V2MSEQFile::V2MSEQFile(const std::string& path, FILE* file, CompressionType type, int level)
    : MSEQFile(path, file), m_compressionType(type), m_compressionLevel(level) {
    seqVersionMajor = 2;
    seqVersionMinor = 0;
}

V2MSEQFile::~V2MSEQFile() {
    // The handler's reader thread uses the file: end it before the file closes.
    m_handler.reset();
}

void V2MSEQFile::createHandler() {
    switch (m_compressionType) {
    case CompressionType::zstd:
        m_handler.reset(new V2ZSTDCompressionHandler(this));
        LogDebug(VB_SEQUENCE, "  Prepared to read/write a ZSTD compress mseq file.\n");
        break;
    case CompressionType::zlib:
        m_handler.reset(new V2ZLIBCompressionHandler(this));
        break;
    default:
        LogDebug(VB_SEQUENCE, "Creating a default none compression handler. %d",
                 (int)m_compressionType);
        m_handler.reset(new V2NoneCompressionHandler(this));
        break;
    }
    // When reading, the last entry of m_frameOffsets marks the end of the data and is no block,
    // hence the 1 taken off. When writing, the list is still empty and the handler's own value
    // stays.
    if (!m_frameOffsets.empty()) {
        if (auto* c = dynamic_cast<V2CompressedHandler*>(m_handler.get())) {
            c->m_maxBlocks = (int)m_frameOffsets.size() - 1;
        }
    }
}

void V2MSEQFile::createHandlerForWriting() { createHandler(); }

// The order of steps matters: the block index gives the position of the sparse ranges, these give
// the position of the variable headers, and the handler needs the finished index. The frame count
// is checked last, against what the data really holds.
bool V2MSEQFile::parse(const std::vector<uint8_t>& header, bool eseq) {
    // Set before parseCommon, which chooses the field layout by it.
    isESEQ = eseq;
    if (!parseCommon(header)) {
        return false;
    }
    if (seqVersionMinor > 2) {
        LogErr(VB_SEQUENCE, "Unknown minor version: %d.  MSEQ may not load properly.\n",
               seqVersionMinor);
    }
    if (eseq) {
        m_compressionType = CompressionType::none;
        uint32_t first = get32(&header[12]);
        uint32_t count = get32(&header[16]);
        // The stored start counts from 1, so 1 becomes channel 0; a stored 0 is taken as channel 0
        // too.
        m_sparseRanges.emplace_back(first ? first - 1 : 0, count);
        m_frameOffsets.emplace_back(0, seqChanDataOffset);
        m_frameOffsets.emplace_back(seqNumPeriods + 2, seqFileSize);
        createHandler();
        return true;
    }

    int type = header[20] & 0x0F;
    if (type > CompressionType::zlib) {
        LogErr(VB_SEQUENCE, "Unknown compression type: %d\n", (int)header[20]);
        type = CompressionType::none;
    }
    m_compressionType = (CompressionType)type;
    // The slot count has 12 bits: the upper 4 share byte 20 with the compression type and the
    // lower 8 are byte 21. With 0x1 in the upper half of byte 20 and 0x2C in byte 21, it is 0x12C
    // = 300.
    uint32_t slots = ((uint32_t)(header[20] & 0xF0) << 4) | header[21];
    uint32_t ranges = header[22];
    // Checked once so that the loops below can index freely. With 255 slots and 2 ranges the
    // tables end at 32 + 2040 + 12 = 2084.
    uint64_t tableEnd = kV2FixedHeader + kBlockSlotBytes * slots + kSparseRangeBytes * ranges;
    if (tableEnd > header.size()) {
        LogErr(VB_SEQUENCE,
               "Error opening MSEQ file (%s), its block index and ranges end at byte %d, past "
               "its %d-byte header\n",
               seqFilename.c_str(), (int)tableEnd, (int)header.size());
        return false;
    }

    uint64_t pos = kV2FixedHeader;
    uint64_t offset = seqChanDataOffset;
    for (uint32_t i = 0; i < slots; ++i) {
        uint32_t frame = get32(&header[pos]);
        uint32_t size = get32(&header[pos + 4]);
        pos += kBlockSlotBytes;
        // Slots store lengths, not offsets, so positions are added up from the end of the header.
        // With data from byte 2084 and lengths of 1000 and 800, the blocks start at 2084 and 3084
        // and m_indexDataEnd is 3884. Slots of length 0 are skipped.
        if (size) {
            m_frameOffsets.emplace_back(frame, offset);
            offset += size;
        }
        m_indexDataEnd = offset;
        if (i == 0 && size) { // a length of 0 would ask for the whole file
            preload(seqChanDataOffset, size);
        }
    }
    bool compressed = m_compressionType != CompressionType::none;
    if (compressed) {
        // With no used slot, all the data is tried as a single block that starts at frame 0 and
        // runs to the end of the file.
        if (m_frameOffsets.empty()) {
            LogErr(VB_SEQUENCE, "MSEQ file corrupt: did not load any block references from header.\n");
            m_frameOffsets.emplace_back(0, seqChanDataOffset);
            m_indexDataEnd = seqFileSize;
        }
        // A block is found by its first frame, so the index must climb from frame 0.
        if (m_frameOffsets[0].first != 0) {
            LogErr(VB_SEQUENCE, "MSEQ file corrupt: first block starts at frame %u, not 0.\n",
                   m_frameOffsets[0].first);
            return false;
        }
        for (size_t i = 1; i < m_frameOffsets.size(); ++i) {
            if (m_frameOffsets[i].first <= m_frameOffsets[i - 1].first) {
                LogErr(VB_SEQUENCE,
                       "MSEQ file corrupt: block %d starts at frame %u, not after frame %u.\n",
                       (int)i, m_frameOffsets[i].first, m_frameOffsets[i - 1].first);
                return false;
            }
        }
    } else {
        m_frameOffsets.emplace_back(0, seqChanDataOffset);
    }
    // End marker: its offset closes the last block, and its frame number lies past the last frame.
    m_frameOffsets.emplace_back(seqNumPeriods + 2, seqFileSize);

    for (uint32_t i = 0; i < ranges; ++i) {
        m_sparseRanges.emplace_back(get24(&header[pos]), get24(&header[pos + 3]));
        pos += kSparseRangeBytes;
    }
    uint32_t expected = get16(&header[8]);
    if (pos != expected) {
        LogErr(VB_SEQUENCE, "Read position (%d) does not match expected header size %d!\n",
               (int)pos, (int)expected);
    }
    uniqueId = get64(&header[24]);
    // Must come before checkUncompressedSize, because it finds where extended data begins.
    parseVariableHeaders(header, pos);

    if (!compressed && !checkUncompressedSize()) {
        return false;
    }
    if (compressed && seqChannelCount > V2CompressedHandler::kMaxBlockBytes) {
        LogErr(VB_SEQUENCE,
               "Error opening MSEQ file (%s), frames of %u channels are too large to decompress\n",
               seqFilename.c_str(), seqChannelCount);
        return false;
    }
    // Created only now, since it takes its block count from the finished m_frameOffsets, and
    // framesHeld below needs it.
    createHandler();
    if (compressed) {
        uint64_t held = static_cast<V2CompressedHandler*>(m_handler.get())->framesHeld(seqNumPeriods);
        if (held == 0 && seqNumPeriods > 0) {
            LogErr(VB_SEQUENCE, "Error opening MSEQ file (%s), its blocks hold no whole frame\n",
                   seqFilename.c_str());
            return false;
        }
        clampFrameCount(held);
    }
    // The frame count may just have been lowered, so the end marker is brought back in line with
    // it.
    m_frameOffsets.back().first = seqNumPeriods + 2;
    return true;
}

// Gives the width of the full frame, not the number of stored channels: a sparse range (10000,
// 500) gives 10500 even if only 500 channels are stored. The sum is made in 64 bits and capped, so
// it cannot wrap.
uint32_t V2MSEQFile::getMaxChannel() const {
    uint64_t m = seqChannelCount;
    for (const auto& r : m_sparseRanges) {
        m = std::max<uint64_t>(m, (uint64_t)r.first + r.second);
    }
    return (uint32_t)std::min<uint64_t>(m, UINT32_MAX);
}

// Call before writeHeader, which reads both fields: any minor version but 0 allows the larger
// block index, and 2 or more allows variable headers in extended form.
void V2MSEQFile::enableMinorVersionFeatures(uint8_t minor) {
    seqVersionMinor = minor;
    m_allowExtendedBlocks = minor != 0;
}

void V2MSEQFile::prepareRead(const std::vector<ChannelRange>& ranges, uint32_t startFrame) {
    m_rangesToRead.clear();
    m_dataBlockSize = 0;
    if (!m_sparseRanges.empty()) {
        // A sparse file is read with its own ranges and `ranges` is ignored: its frames are
        // already packed, so one frame is seqChannelCount bytes. readFrame puts them in place.
        m_rangesToRead = m_sparseRanges;
        m_dataBlockSize = seqChannelCount;
    } else {
        m_dataBlockSize = clipRanges(ranges, seqChannelCount, m_rangesToRead);
        if (m_rangesToRead.empty()) {
            m_rangesToRead.emplace_back(0, getMaxChannel());
            m_dataBlockSize = getMaxChannel();
        }
    }
    if (m_handler) {
        m_handler->prepareRead(startFrame);
    }
}

// Returns nullptr for a frame past the end or when the handler throws, so callers must check. The
// caller owns a returned object. Without an earlier prepareRead, all channels are prepared from
// this frame on.
MSEQFile::FrameData* V2MSEQFile::getFrame(uint32_t frame) {
    if (m_rangesToRead.empty()) {
        prepareRead({{0, getMaxChannel()}}, frame);
    }
    if (frame >= seqNumPeriods || !m_handler) {
        return nullptr;
    }
    try {
        return m_handler->getFrame(frame);
    } catch (const std::exception& e) {
        LogErr(VB_SEQUENCE, "Error getting frame from handler %s.\n", m_handler->GetType().c_str());
        return nullptr;
    }
}

// Works out every size first and builds the buffer afterwards, so that a refused header leaves the
// file untouched. The refusal is remembered, and later frames then report why they cannot be
// written.
bool V2MSEQFile::writeHeader() {
    auto refuse = [this](const char* why) {
        LogErr(VB_SEQUENCE, "Error writing MSEQ file (%s): %s\n", seqFilename.c_str(), why);
        headerRefused = true;
        return false;
    };
    if (!m_handler) {
        return refuse("no data handler");
    }
    if (!m_sparseRanges.empty()) {
        std::vector<ChannelRange> kept;
        uint64_t sum = 0;
        // Ranges are cut to the frame before the limits are tested, so one wholly outside it does
        // not count towards the 255.
        for (const auto& r : m_sparseRanges) {
            if (r.first >= seqChannelCount) {
                continue;
            }
            uint32_t count = std::min(r.second, seqChannelCount - r.first);
            kept.emplace_back(r.first, count);
            sum += count;
        }
        if (kept.size() > kMaxSparseRanges) {
            return refuse("more than 255 sparse ranges");
        }
        for (const auto& r : kept) {
            if (r.first > kMax24Bit || r.second > kMax24Bit) {
                return refuse("a sparse range starts or counts beyond 16,777,215 channels");
            }
        }
        m_sparseRanges = kept;
        // From here on the channel count means stored channels, not the width of the frame. For
        // 1000 channels with ranges (0, 100) and (900, 200), the second is cut to 100 and the
        // count becomes 200.
        seqChannelCount = (uint32_t)sum;
    }
    if (seqStepTime < 1 || seqStepTime > 255) {
        return refuse("the step time does not fit in one byte");
    }
    // Also reached when every sparse range lay outside the frame, since the sum is then 0.
    if (seqChannelCount == 0) {
        return refuse("no channels to store");
    }

    int limit = m_allowExtendedBlocks ? kMaxBlockSlots : kLegacyBlockSlots;
    // Index space is reserved before any block exists, because the header comes first and its size
    // fixes where the data starts.
    int slots = m_handler->computeMaxBlocks(limit);
    uint64_t varStart = kV2FixedHeader + kBlockSlotBytes * slots +
                        kSparseRangeBytes * m_sparseRanges.size();
    uint64_t fullSize = varStart;
    for (const auto& h : variableHeaders) {
        fullSize += h.extendedData ? kExtendedHeaderBytes : kVariableHeaderPrefix + h.data.size();
    }
    // The extended form is a minor 2 feature; it is used once the headers in
    // full would not fit the 16-bit channel data offset.
    bool extendLong = seqVersionMinor >= 2 && roundTo4(fullSize) > kMaxHeaderBytes;
    std::vector<bool> extended(variableHeaders.size());
    uint64_t len = varStart;
    for (size_t i = 0; i < variableHeaders.size(); ++i) {
        const auto& h = variableHeaders[i];
        // The extended form takes 18 bytes, so it only pays for headers with more than 14 bytes of
        // data. A 70,000-byte header shrinks from 70,004 bytes to 18, while one of 10 bytes stays
        // inline at 14.
        extended[i] = h.extendedData ||
                      (extendLong && kVariableHeaderPrefix + h.data.size() > kExtendedHeaderBytes);
        if (extended[i] && h.data.size() > UINT32_MAX) {
            return refuse("a variable header is larger than 4 GiB");
        }
        len += extended[i] ? kExtendedHeaderBytes : kVariableHeaderPrefix + h.data.size();
    }
    uint64_t offset = roundTo4(len);
    if (offset > kMaxHeaderBytes) {
        return refuse(seqVersionMinor >= 2
                          ? "the header is larger than 65,535 bytes"
                          : "the header is larger than 65,535 bytes; minor version 2 could "
                            "store its variable headers in extended form");
    }

    seqChanDataOffset = offset;
    // One entry per variable header; 0 means that it is stored inline and has no offset to fill in
    // later.
    m_handler->m_variableHeaderOffsets.assign(variableHeaders.size(), 0);
    // An id that is already set, for example by initializeFromMSEQ, is kept.
    if (uniqueId == 0) {
        uniqueId = (uint64_t)GetTime();
    }
    // The header may not start at byte 0 of the stream, so the places to fill in later are
    // recorded relative to this position.
    uint64_t base = tell();
    std::vector<uint8_t> buf(offset, 0);
    memcpy(buf.data(), "PSEQ", 4);
    put16(&buf[4], (uint32_t)offset);
    buf[6] = (uint8_t)seqVersionMinor;
    buf[7] = 2;
    put16(&buf[8], (uint32_t)varStart);
    put32(&buf[10], seqChannelCount);
    put32(&buf[14], seqNumPeriods);
    buf[18] = (uint8_t)seqStepTime;
    buf[19] = 0;
    buf[20] = (uint8_t)(m_compressionType | ((slots >> 4) & 0xF0));
    // The reverse of the split in parse: 300 slots are 0x12C, so 0x10 joins the compression type
    // here and 0x2C goes into byte 21.
    buf[21] = (uint8_t)(slots & 0xFF);
    buf[22] = (uint8_t)m_sparseRanges.size();
    buf[23] = 0;
    put64(&buf[24], uniqueId);
    uint64_t pos = kV2FixedHeader + kBlockSlotBytes * slots;
    for (const auto& r : m_sparseRanges) {
        put24(&buf[pos], r.first);
        put24(&buf[pos + 3], r.second);
        pos += kSparseRangeBytes;
    }
    // Must make the same choice per header as the size sum above, hence the shared `extended`
    // list; otherwise the buffer would be too small or end in a gap.
    for (size_t i = 0; i < variableHeaders.size(); ++i) {
        const auto& h = variableHeaders[i];
        if (extended[i]) {
            put16(&buf[pos], kExtendedHeaderBytes);
            buf[pos + 2] = 'E';
            buf[pos + 3] = 'D';
            buf[pos + 4] = (uint8_t)h.code[0];
            buf[pos + 5] = (uint8_t)h.code[1];
            // The offset (bytes 6 to 13) is filled in when the data is appended.
            m_handler->m_variableHeaderOffsets[i] = base + pos + 6;
            put32(&buf[pos + 14], (uint32_t)h.data.size());
            pos += kExtendedHeaderBytes;
        } else {
            pos = putVariableHeader(buf, pos, h);
        }
    }
    return writeHeaderBuffer(buf, pos, offset, 2);
}

void V2MSEQFile::addFrame(uint32_t frame, const uint8_t* data) {
    if (!checkHeaderWritten()) {
        return;
    }
    m_handler->addFrame(frame, data);
}

bool V2MSEQFile::finalize() {
    if (!checkHeaderWritten()) {
        return false;
    }
    // The handler finishes its own output first, so that the base class flushes everything and its
    // result covers these last writes too.
    m_handler->finalize();
    return MSEQFile::finalize();
}

void V2MSEQFile::dumpInfo(bool indent) {
    MSEQFile::dumpInfo(indent);
    const char* ind = indent ? "    " : "";
    LogDebug(VB_SEQUENCE, "%sSequence File Information\n", ind);
    LogDebug(VB_SEQUENCE, "%scompressionType       : %d\n", ind, (int)m_compressionType);
    LogDebug(VB_SEQUENCE, "%snumBlocks             : %d\n", ind,
             m_handler ? m_handler->computeMaxBlocks(kLegacyBlockSlots) : 0);
    LogDebug(VB_SEQUENCE, "%snumRanges             : %d\n", ind, (int)m_sparseRanges.size());
}
