// The stable output buffer of the zstd decoder is in the library's
// experimental section; without it every byte is copied once more.
#define ZSTD_STATIC_LINKING_ONLY
#include "mseq/MSEQHandlers.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

#include "WarningHolder.h"
#include "common.h"
#include "log.h"

using mseq::Buffer;

namespace {

// Uncompressed bytes of written blocks waiting for compression, at most
// (one block always fits): the writer's memory stays bounded for wide shows.
constexpr uint64_t kMaxQueuedBlockBytes = 64ull << 20;
constexpr uint64_t kBlockHeaderSlots = 32; // the block index starts at byte 32
// The reader's idle wait; getBlock's wait before it warns again.
constexpr auto kReaderIdleWait = std::chrono::milliseconds(25);
constexpr auto kBlockWait = std::chrono::seconds(10);
constexpr int kSlowStorageWarningSeconds = 90;
const char* const kSlowStorageWarning = "MSEQ Data Block not available - Likely slow storage";
// Negative zstd levels exist from library version 1.3.6 on.
constexpr unsigned kZstdNegativeLevels = 10306;
constexpr int kZstdFirstBlockLevel = -10;
constexpr int kZstdDefaultLevel = 2;
constexpr int kZstdMinLevel = -25;
constexpr int kZstdMaxLevel = 25;
constexpr int kZlibDefaultLevel = 3;
// zlib counts its buffers in 32-bit numbers; feed it in pieces below that.
constexpr uint64_t kZlibChunk = 1ull << 30;
// Decoding buffers start here and double, so a block costs only what it holds.
constexpr uint64_t kInitialDecodeBytes = 1024 * 1024;
// zstd gets a block's compressed bytes this much at a time, so that it
// decodes only about as far as the frame asked for.
constexpr size_t kZstdInputStep = 32 * 1024;
const char* const kZlibVersion = "1.2.11";
const char* const kReaderThreadName = "mseq-read";
// Checking a suspect last block at open streams it through buffers this size.
constexpr size_t kScanChunkBytes = 128 * 1024;

} // namespace

// ---- base ---------------------------------------------------------------------

V2Handler::V2Handler(V2MSEQFile* file) : m_file(file) {}

V2Handler::~V2Handler() = default;

void V2Handler::finalize() { writeExtendedData(); }

MSEQFile::FrameData* V2Handler::frameFromStored(uint32_t frame, const uint8_t* stored) {
    UncompressedFrameData* fd =
        new UncompressedFrameData(frame, m_file->m_dataBlockSize, m_file->m_rangesToRead);
    if (!fd->m_data) {
        return fd;
    }
    const uint64_t channels = m_file->seqChannelCount;
    if (!m_file->m_sparseRanges.empty()) {
        // A sparse file stores its ranges packed one after the other, so the frame is copied in
        // one piece.
        memcpy(fd->m_data, stored, std::min<uint64_t>(fd->m_size, channels));
        return fd;
    }
    uint64_t pos = 0;
    for (const auto& r : m_file->m_rangesToRead) {
        // The part of a range beyond the stored channels becomes zeros, so the frame keeps the
        // layout the ranges describe. With 100 channels and a range of 20 from channel 90, 10
        // bytes are copied, 10 are zeroed and pos moves on by 20.
        uint64_t avail = r.first < channels ? std::min<uint64_t>(r.second, channels - r.first) : 0;
        if (avail) {
            memcpy(fd->m_data + pos, stored + r.first, avail);
        }
        if (avail < r.second) {
            memset(fd->m_data + pos + avail, 0, r.second - avail);
        }
        pos += r.second;
    }
    return fd;
}

// Appends the data of each variable header that has a recorded offset field, then goes back and
// stores the data's position in that field. m_variableHeaderOffsets runs parallel to
// variableHeaders, and 0 means the header has no such field. This must run after the last frame
// byte is written, because the data goes to the current end of the file.
void V2Handler::writeExtendedData() {
    for (size_t i = 0; i < m_variableHeaderOffsets.size() && i < m_file->variableHeaders.size(); ++i) {
        uint64_t field = m_variableHeaderOffsets[i];
        if (!field) {
            continue;
        }
        const auto& data = m_file->variableHeaders[i].data;
        m_file->seek(0, SEEK_END);
        uint64_t offset = m_file->tell();
        m_file->write(data.data(), data.size());
        uint8_t bytes[8];
        mseq::put64(bytes, offset);
        m_file->seek((int64_t)field, SEEK_SET);
        m_file->write(bytes, sizeof(bytes));
        m_file->seek(0, SEEK_END);
    }
}

// ---- no compression -----------------------------------------------------------

void V2NoneCompressionHandler::addFrame(uint32_t frame, const uint8_t* data) {
    (void)frame;
    if (!m_file->m_sparseRanges.empty()) {
        for (const auto& r : m_file->m_sparseRanges) {
            m_file->write(data + r.first, r.second);
        }
    } else {
        m_file->write(data, m_file->seqChannelCount);
    }
}

void V2NoneCompressionHandler::prepareRead(uint32_t startFrame) {
    if (startFrame < m_file->seqNumPeriods) {
        delete getFrame(startFrame);
    }
}

// Frames have a fixed size, so the place of one is computed: frame 3 of 512 channels starts 1536
// bytes after seqChanDataOffset. A failed seek or short read does not fail the call; the bytes
// that could not be read become zeros.
MSEQFile::FrameData* V2NoneCompressionHandler::getFrame(uint32_t frame) {
    UncompressedFrameData* fd =
        new UncompressedFrameData(frame, m_file->m_dataBlockSize, m_file->m_rangesToRead);
    if (!fd->m_data) {
        return fd;
    }
    const uint64_t channels = m_file->seqChannelCount;
    uint64_t offset = m_file->seqChanDataOffset + (uint64_t)frame * channels;
    if (m_file->seek((int64_t)offset, SEEK_SET) != 0) {
        LogErr(VB_SEQUENCE, "Failed to seek to proper offset for channel data! %llu\n",
               (unsigned long long)offset);
        memset(fd->m_data, 0, fd->m_size);
        return fd;
    }
    auto readPart = [&](uint8_t* dest, uint64_t length) {
        uint64_t got = m_file->read(dest, length);
        if (got != length) {
            LogErr(VB_SEQUENCE, "Failed to read channel data!   Needed to read %d but read %d\n",
                   (int)length, (int)got);
            memset(dest + got, 0, length - got);
        }
    };
    if (!m_file->m_sparseRanges.empty()) {
        readPart(fd->m_data, fd->m_size);
        return fd;
    }
    uint64_t pos = 0;
    for (const auto& r : m_file->m_rangesToRead) {
        if (r.first < channels) {
            if (m_file->seek((int64_t)(offset + r.first), SEEK_SET) == 0) {
                readPart(fd->m_data + pos, r.second);
            } else {
                memset(fd->m_data + pos, 0, r.second);
            }
        } else {
            memset(fd->m_data + pos, 0, r.second);
        }
        pos += r.second;
    }
    return fd;
}

// ---- compressed: block sizing and writing -------------------------------------

V2CompressedHandler::V2CompressedHandler(V2MSEQFile* file) : V2Handler(file) {}

V2CompressedHandler::~V2CompressedHandler() {
    stopReader();
    stopWriter();
}

// Chooses how many frames go in a block and returns how many index slots to reserve. The block
// length aims at kTargetBlockBytes but is never below kFirstBlockFrames, and it grows when the
// count would pass the limit. A limit below 1 counts as 1.
int V2CompressedHandler::ComputeBlockSlots(uint64_t frames, uint64_t channels, int limitIn,
                                           uint32_t& framesPerBlock) {
    const uint64_t limit = limitIn < 1 ? 1 : (uint64_t)limitIn;
    // 64-bit: 65,536 channels of 65,536 frames must not wrap to one huge block.
    const uint64_t total = frames * channels;
    uint64_t divisor;
    if (limit < total / kTargetBlockBytes) {
        divisor = limit;
    } else {
        divisor = total / kTargetBlockBytes;
        if (divisor == 0) {
            divisor = 1;
        }
    }
    uint64_t perBlock = std::max<uint64_t>(frames / divisor, kFirstBlockFrames);
    uint64_t blocks = frames / perBlock + 1;
    // With 1000 frames and a limit of 10, a block length of 100 counts as 11 blocks, so it becomes
    // 1000 / 10 + 1 = 101, which gives 10.
    if (blocks > limit) {
        // The smallest block length that keeps the count within the limit.
        perBlock = frames / limit + 1;
        blocks = frames / perBlock + 1;
    }
    framesPerBlock = (uint32_t)std::min<uint64_t>(perBlock, UINT32_MAX);
    // The first block can be shorter than the rest, so more blocks than estimated may be needed;
    // up to two spare slots are added while the limit allows. With a limit of 255, 200 blocks get
    // 202 slots, and 253, 254 and 255 blocks all get 255.
    if (blocks + 2 <= limit) {
        return (int)blocks + 2;
    }
    if (blocks + 1 == limit) {
        return (int)blocks + 1;
    }
    return (int)blocks;
}

// The result is worked out once and kept: a later call returns it whatever limit it passes.
// seqNumPeriods and seqChannelCount must therefore be set before the first call, which also sets
// m_framesPerBlock.
int V2CompressedHandler::computeMaxBlocks(int limit) {
    if (m_maxBlocks > 0) {
        return m_maxBlocks;
    }
    m_maxBlocks =
        ComputeBlockSlots(m_file->seqNumPeriods, m_file->seqChannelCount, limit, m_framesPerBlock);
    return m_maxBlocks;
}

void V2CompressedHandler::startBlock(uint32_t frame) {
    const uint64_t frameBytes = m_file->seqChannelCount;
    const uint64_t frames = m_blocksWritten == 0 ? kFirstBlockFrames : m_framesPerBlock;
    m_block.reset(new mseq::CompressedBlock());
    m_block->firstFrame = frame;
    m_block->level = blockLevel(frame);
    // The buffers of earlier blocks come back once they are compressed.
    if (!m_spareBuffers.empty()) {
        m_block->raw = std::move(m_spareBuffers.back());
        m_spareBuffers.pop_back();
    }
    // A failed reservation is only noted here; addFrame checks the buffer size again before it
    // copies anything.
    if (!m_block->raw.grow(std::min(frames * frameBytes, kMaxBlockBytes))) {
        m_file->noteWriteFailure("out of memory for a block");
    }
}

// Collects frames in memory until a block is full. A frame that does not fit is left out and the
// failure is remembered, but it still counts, so the blocks keep starting at the same frame
// numbers.
void V2CompressedHandler::addFrame(uint32_t frame, const uint8_t* data) {
    if (m_curFrameInBlock == 0) {
        startBlock(frame);
    }
    mseq::CompressedBlock& b = *m_block;
    const uint64_t frameBytes = m_file->seqChannelCount;
    uint64_t need = b.rawBytes + frameBytes;
    if (need > kMaxBlockBytes) {
        // Readers decompress a block whole and refuse larger ones.
        m_file->noteWriteFailure("a block would be larger than readers accept");
    } else if (need > b.raw.size() && !b.raw.grow(std::max(need, b.raw.size() * 2))) {
        m_file->noteWriteFailure("out of memory for a block");
    } else if (!m_file->m_sparseRanges.empty()) {
        // In a sparse file seqChannelCount must be the sum of these range counts, because the room
        // checked above is measured with it.
        for (const auto& r : m_file->m_sparseRanges) {
            memcpy(b.raw.data() + b.rawBytes, data + r.first, r.second);
            b.rawBytes += r.second;
        }
    } else {
        memcpy(b.raw.data() + b.rawBytes, data, frameBytes);
        b.rawBytes += frameBytes;
    }
    ++m_curFrameInBlock;
    // Once the index is full the last block takes every remaining frame.
    bool room = m_blocksWritten + 1 < (uint32_t)std::max(m_maxBlocks, 0);
    // With 4 slots the first three blocks end when they are full; after that there is no room, and
    // the fourth grows until finalize ends it.
    bool full = m_blocksWritten == 0 ? m_curFrameInBlock == kFirstBlockFrames
                                     : m_curFrameInBlock >= m_framesPerBlock;
    if (full && room) {
        endBlock();
    }
}

// The pipeline is created with the first block, so a file that gets no frame starts no workers.
// Setting m_curFrameInBlock to 0 makes the next addFrame open a new block in place of the one
// moved away.
void V2CompressedHandler::endBlock() {
    if (!m_pipeline) {
        m_pipeline.reset(new mseq::BlockPipeline(
            compressorFactory(), [this](mseq::CompressedBlock& b) { writeBlock(b); },
            mseq::BlockPipeline::defaultWorkers(), kMaxQueuedBlockBytes));
    }
    m_pipeline->push(std::move(m_block));
    ++m_blocksWritten;
    m_curFrameInBlock = 0;
}

// Receives blocks from the pipeline and appends them to the file. The index entry is made before
// the write, while tell() is still the block's start. Blocks have to arrive in frame order, since
// finalize derives each size from the next entry's offset. A failed block still gets an entry,
// which ends up with size 0.
void V2CompressedHandler::writeBlock(mseq::CompressedBlock& b) {
    m_file->m_frameOffsets.emplace_back(b.firstFrame, m_file->tell());
    if (!b.ok) {
        LogErr(VB_SEQUENCE, "Error compressing the block from frame %u: %s\n", b.firstFrame,
               b.error.c_str());
        m_file->noteWriteFailure("compression failed");
    } else {
        m_file->write(b.out.data(), b.out.size());
    }
    if (b.raw.size()) {
        m_spareBuffers.push_back(std::move(b.raw));
    }
}

void V2CompressedHandler::stopWriter() { m_pipeline.reset(); }

// Ends the unfinished block, waits until the pipeline has written everything, and only then fills
// in the block index in the header. Draining comes first because writeBlock adds the index entries
// and moves the end of the file.
void V2CompressedHandler::finalize() {
    if (m_curFrameInBlock > 0) {
        endBlock();
    }
    if (m_pipeline) {
        m_pipeline->drain();
        stopWriter();
    }
    auto& index = m_file->m_frameOffsets;
    m_file->seek(0, SEEK_END);
    // Taken before the extended data is appended, so that the last block's size does not include
    // it.
    uint64_t end = m_file->tell();
    if (index.empty()) {
        LogErr(VB_SEQUENCE, "Error writing mseq file.  No compressed blocks created.\n");
        index.emplace_back(0, m_file->seqChanDataOffset);
    }
    if (index.size() > (size_t)m_maxBlocks) {
        // Cannot happen while blocks end only with room in the index; never
        // write over the ranges and headers that follow the slots.
        LogErr(VB_SEQUENCE, "Error writing mseq file.  %d blocks for %d index slots.\n",
               (int)index.size(), m_maxBlocks);
        m_file->noteWriteFailure("block index overflow");
        return;
    }
    m_file->seek(kBlockHeaderSlots, SEEK_SET);
    for (size_t i = 0; i < index.size(); ++i) {
        // A slot holds the first frame and the compressed size, 4 bytes each, so slot i lies at
        // byte 32 + 8 * i. With blocks at 1000 and 1500 and the end at 1800, the sizes are 500 and
        // 300.
        uint64_t next = i + 1 < index.size() ? index[i + 1].second : end;
        uint64_t size = next - index[i].second;
        uint8_t slot[8];
        mseq::put32(slot, index[i].first);
        mseq::put32(slot + 4, (uint32_t)size);
        m_file->write(slot, sizeof(slot));
    }
    m_file->seek(0, SEEK_END);
    writeExtendedData();
}


// ---- compressed: reading --------------------------------------------------------

int V2CompressedHandler::findBlock(uint32_t frame) const {
    const auto& index = m_file->m_frameOffsets;
    // The last entry is the end marker.
    if (index.size() < 2 || frame < index[0].first) {
        return -1;
    }
    // Finds the first block that starts after the frame and steps one back. With blocks starting
    // at 0, 10 and 110, frames 10 and 50 both give block 1. A frame past the last start gives the
    // last block, however large it is.
    auto it = std::upper_bound(index.begin(), index.end() - 1, frame,
                               [](uint32_t f, const std::pair<uint32_t, uint64_t>& e) {
                                   return f < e.first;
                               });
    return (int)(it - index.begin()) - 1;
}

// Works out how many of the claimed frames the data can deliver, decoding as little as possible.
// Blocks before the last one inside the file are taken as the index gives them. For that last
// block, a plausible size in its header settles the matter; without a size, the claim is accepted
// if the compressed bytes could expand that far; otherwise the block is decoded and counted.
uint64_t V2CompressedHandler::framesHeld(uint64_t claimed) {
    const auto& index = m_file->m_frameOffsets;
    const uint64_t fileSize = m_file->seqFileSize;
    const uint64_t channels = m_file->seqChannelCount;
    if (index.size() < 2 || channels == 0) {
        return 0;
    }
    // The last block that starts inside the file; blocks after it hold nothing.
    size_t last = index.size() - 2;
    while (last > 0 && index[last].second >= fileSize) {
        --last;
    }
    const uint64_t first = index[last].first;
    const uint64_t offset = index[last].second;
    if (offset >= fileSize) {
        return 0;
    }
    if (claimed <= first) {
        return claimed;
    }
    // For the real last block the end comes from m_indexDataEnd. The end marker holds the file
    // size, which would hide that the file is truncated.
    const uint64_t end = last + 2 < index.size() ? index[last + 1].second : m_file->m_indexDataEnd;
    const bool truncated = end > fileSize;
    const uint64_t available = std::min(end, fileSize) - offset;
    const uint64_t claimedBytes = (claimed - first) * channels;
    const uint64_t ratio = maxRatio();
    const uint64_t bound = available > UINT64_MAX / ratio ? UINT64_MAX : available * ratio;
    if (!truncated) {
        uint64_t content = storedContentSize(offset, available);
        if (content != kUnknownSize && content <= bound) {
            // For a block starting at frame 110 with 100 channels, a claim of 210 frames needs
            // 10000 bytes; a stored size of 9000 gives 110 + 9000 / 100 = 200 frames. The division
            // drops an incomplete last frame.
            if (claimedBytes <= content) {
                return claimed;
            }
            // Remembered so that the zstd decoder does not size its buffer from the shortened
            // frame count of this block.
            m_clampedBlock = (uint32_t)last;
            return first + content / channels;
        }
        if (content == kUnknownSize && claimedBytes <= bound) {
            return claimed;
        }
    }
    uint64_t decoded =
        decodedLength(offset, available, std::min({claimedBytes, kMaxBlockBytes, bound}));
    uint64_t held = std::min<uint64_t>(claimed, first + decoded / channels);
    if (held < claimed) {
        m_clampedBlock = (uint32_t)last;
    }
    return held;
}

// Decompresses piece by piece and only counts the output. A failed read, or a counter that reports
// the end, stops the scan with what was counted so far. A piece can carry the total past the
// limit, hence the final min.
uint64_t V2CompressedHandler::decodedLength(uint64_t offset, uint64_t length, uint64_t limit) {
    std::unique_ptr<StreamCounter> counter = makeCounter();
    std::vector<uint8_t> in(kScanChunkBytes);
    uint64_t read = 0, total = 0;
    while (total < limit && read < length) {
        size_t n = (size_t)std::min<uint64_t>(in.size(), length - read);
        if (m_file->readAt(offset + read, in.data(), n) != n) {
            break;
        }
        read += n;
        if (!counter->feed(in.data(), n, limit, total)) {
            break;
        }
    }
    return std::min(total, limit);
}

// Called by both prepareRead and getBlock; a thread that is already there is kept. The flag is set
// before the start because readerLoop leaves at once when it is false, and cleared when the start
// fails so that getBlock gives up instead of waiting.
void V2CompressedHandler::startReader() {
    if (m_readThread.joinable()) {
        return;
    }
    m_readThreadRunning = true;
    try {
        m_readThread = std::thread(&V2CompressedHandler::readerLoop, this);
    } catch (const std::system_error& e) {
        m_readThreadRunning = false;
        LogErr(VB_SEQUENCE, "Could not start the block reader of %s: %s\n",
               m_file->seqFilename.c_str(), e.what());
    }
}

// The flag changes under the lock so that the reader cannot miss it between its test and its wait.
// A load in progress is finished before the join returns. A second call finds no thread to join.
void V2CompressedHandler::stopReader() {
    {
        std::lock_guard<std::mutex> lock(m_readLock);
        m_readThreadRunning = false;
    }
    m_readSignal.notify_all();
    if (m_readThread.joinable()) {
        m_readThread.join();
    }
}

// Queues the block that holds the start frame and those after it, kBlocksAhead in all. Numbers
// past the last block may be among them; readerLoop drops those. A frame before the first block
// starts at block 0.
void V2CompressedHandler::prepareRead(uint32_t startFrame) {
    int block = std::max(findBlock(startFrame), 0);
    LogDebug(VB_SEQUENCE, "Preparing to read starting frame:  %d    block: %d\n", (int)startFrame,
             block);
    {
        std::lock_guard<std::mutex> lock(m_readLock);
        for (int i = 0; i < kBlocksAhead; ++i) {
            m_blocksToRead.push_back(block + i);
        }
        m_firstBlock = block;
    }
    startReader();
    m_readSignal.notify_all();
}

void V2CompressedHandler::dumpBlockIndex() {
    const auto& index = m_file->m_frameOffsets;
    for (size_t i = 0; i < index.size(); ++i) {
        uint64_t next = i + 1 < index.size() ? index[i + 1].second : index[i].second;
        LogWarn(VB_SEQUENCE, "        Block %d:    Offset: %d    Size: %d\n", (int)i,
                (int)index[i].second, (int)(next - index[i].second));
    }
}

// Reads the compressed bytes of one block. readerLoop calls this without the lock, so it only
// reads the index and uses readAt, which leaves the stream position alone. `block` must not be the
// last index entry, since the entry after it gives the end.
bool V2CompressedHandler::loadBlock(uint32_t block, Buffer& out) {
    const auto& index = m_file->m_frameOffsets;
    const uint64_t offset = index[block].second;
    const uint64_t next = index[block + 1].second;
    const uint64_t fileSize = m_file->seqFileSize;
    if (next < offset || offset >= fileSize) {
        LogErr(VB_SEQUENCE, "Block %d of %s lies outside the file (offset %llu, file %llu bytes)\n",
               (int)block, m_file->seqFilename.c_str(), (unsigned long long)offset,
               (unsigned long long)fileSize);
        return false;
    }
    // A block never holds more than every frame of the file, compressed;
    // compressing can grow data a little (a tiny file of noise), so the
    // bound is the compressors' worst case, not the raw size.
    const uint64_t raw = (uint64_t)m_file->seqNumPeriods * m_file->seqChannelCount;
    const uint64_t limit = raw + raw / 128 + 1024;
    uint64_t size = next - offset;
    // A block over the limit is logged but still loaded up to the limit, which leaves the
    // decompressor to find out how much is usable. An empty block fails.
    bool tooLarge = size > limit;
    if (tooLarge) {
        size = limit;
    }
    // A truncated file keeps what it has; the decompressor reports the end.
    size = std::min(size, fileSize - offset);
    bool allocated = size > 0 && out.allocate(size);
    if (tooLarge || !allocated) {
        LogWarn(VB_SEQUENCE, "Serious problem reading sequence data\n");
        LogWarn(VB_SEQUENCE, "    Block: %d / %d\n", (int)block, (int)index.size());
        LogWarn(VB_SEQUENCE, "    Offset: %d\n", (int)offset);
        LogWarn(VB_SEQUENCE, "    Offset+1: %d\n", (int)next);
        LogWarn(VB_SEQUENCE, "    Size: %d\n", (int)(next - offset));
        LogWarn(VB_SEQUENCE, "    Max: %d\n", (int)limit);
        dumpBlockIndex();
    }
    if (!allocated) {
        return false;
    }
    uint64_t got = m_file->readAt(offset, out.data(), size);
    if (got != size) {
        LogErr(VB_SEQUENCE, "Failed to read block %d of %s: needed %llu bytes but read %llu\n",
               (int)block, m_file->seqFilename.c_str(), (unsigned long long)size,
               (unsigned long long)got);
        return false;
    }
    return true;
}

// Serves block requests until stopReader clears the flag. The lock is released while a block
// loads, so that getBlock can take finished blocks and queue others during a slow read. A load
// ends in m_blockMap or in m_failedBlocks, and a failed block is not tried again. The index must
// be complete before the thread starts.
void V2CompressedHandler::readerLoop() {
    SetThreadName(kReaderThreadName);
    const size_t entries = m_file->m_frameOffsets.size();
    std::unique_lock<std::mutex> lock(m_readLock);
    while (m_readThreadRunning) {
        if (m_blocksToRead.empty()) {
            m_readSignal.wait_for(lock, kReaderIdleWait);
            continue;
        }
        uint32_t block = m_blocksToRead.front();
        m_blocksToRead.pop_front();
        // The last entry is the end marker, not a block.
        if (block + 1 >= entries || m_blockMap.count(block) || m_failedBlocks.count(block)) {
            continue;
        }
        lock.unlock();
        Buffer data;
        bool ok = loadBlock(block, data);
        lock.lock();
        if (ok) {
            m_blockMap[block] = std::move(data);
        } else {
            m_failedBlocks.insert(block);
        }
        m_readSignal.notify_all();
    }
}

// Waits until the reader has loaded the block or cannot. The returned pointer is used after the
// lock is released, for as long as frames of the block are decoded, so the block must stay in the
// map until the caller moves on.
const Buffer* V2CompressedHandler::getBlock(uint32_t block) {
    startReader();
    std::unique_lock<std::mutex> lock(m_readLock);
    auto ready = [&] {
        return m_blockMap.count(block) || m_failedBlocks.count(block) || !m_readThreadRunning;
    };
    auto slowStorageWarning = [&] {
        WarningHolder::AddWarningTimeout(kSlowStorageWarning, kSlowStorageWarningSeconds);
        LogWarn(VB_SEQUENCE,
                "Data block not available when needed %d/%d.  First block requested: %d.   "
                "Likely slow storage.\n",
                (int)block, m_maxBlocks, (int)m_firstBlock);
        LogWarn(VB_SEQUENCE, "Blocks: %d     First: %d\n", (int)m_blocksToRead.size(),
                m_blocksToRead.empty() ? -1 : (int)m_blocksToRead.front());
    };
    while (!m_blockMap.count(block)) {
        if (m_failedBlocks.count(block) || !m_readThreadRunning) {
            // The reader cannot deliver it: waiting would hold the caller
            // (and whoever waits to close the file) for ever.
            slowStorageWarning();
            LogErr(VB_SEQUENCE, "Data block %d of %s could not be loaded; its frames are skipped.\n",
                   (int)block, m_file->seqFilename.c_str());
            return nullptr;
        }
        // With m_firstBlock at 5, block 8 waits without a warning and block 9 warns, once for each
        // round of the loop. With it at 0 nothing is logged here.
        if (m_firstBlock != 0 && block > m_firstBlock + 3) {
            slowStorageWarning();
        }
        // Goes in front of the blocks queued ahead, which the caller does not need yet.
        m_blocksToRead.push_front(block);
        m_readSignal.notify_all();
        m_readSignal.wait_for(lock, kBlockWait, ready);
    }
    // Block 5 drops block 3 and keeps block 4. Block 0 is not dropped here, because block 2 does
    // not pass the test.
    if (block > 2) {
        m_blockMap.erase(block - 2);
    }
    return &m_blockMap[block];
}

// Entering a block loads it, queues the ones after it and sets up the decoder; further frames of
// the same block decode on from there. The output is kept, so going back within a block needs no
// second decoding, while a jump to another block starts that one from its beginning.
MSEQFile::FrameData* V2CompressedHandler::getFrame(uint32_t frame) {
    const auto& index = m_file->m_frameOffsets;
    int block = findBlock(frame);
    if (block < 0) {
        LogErr(VB_SEQUENCE, "Frame %u of %s lies in no block\n", frame, m_file->seqFilename.c_str());
        return nullptr;
    }
    const size_t blocks = index.size() - 1;
    const uint32_t first = index[block].first;
    const uint64_t frameCount = m_file->seqNumPeriods;
    // The last block ends at the frame count. With starts 0, 10 and 110 and 200 frames, the blocks
    // hold 10, 100 and 90 frames.
    const uint64_t end =
        (size_t)block + 1 < blocks ? std::min<uint64_t>(frameCount, index[block + 1].first) : frameCount;
    const uint64_t channels = m_file->seqChannelCount;
    if ((uint32_t)block != m_curBlock) {
        // Cleared until the new block is ready: getBlock may drop the data the decoder was
        // reading, so a return to the old block has to load and start it again.
        m_curBlock = kNoBlock;
        if (m_decodeFailed && m_failedBlock == (uint32_t)block) {
            return nullptr; // already reported
        }
        m_decodeFailed = false;
        uint64_t blockBytes = (end - first) * channels;
        if (blockBytes > kMaxBlockBytes) {
            LogErr(VB_SEQUENCE, "Block %d of %s would decompress to %llu bytes, more than %llu\n",
                   block, m_file->seqFilename.c_str(), (unsigned long long)blockBytes,
                   (unsigned long long)kMaxBlockBytes);
            m_decodeFailed = true;
            m_failedBlock = block;
            return nullptr;
        }
        const Buffer* data = getBlock(block);
        if (!data) {
            m_decodeFailed = true;
            m_failedBlock = block;
            return nullptr;
        }
        size_t ahead = std::min<size_t>(kBlocksAhead, blocks - block - 1);
        for (size_t i = 1; i <= ahead; ++i) {
            size_t b = block + i;
            uint64_t from = index[b].second;
            // Covers block b and the one after it; the min stops at the end marker.
            uint64_t to = index[std::min(b + 2, blocks)].second;
            if (to > from) {
                m_file->preload(from, to - from);
            }
        }
        {
            std::lock_guard<std::mutex> lock(m_readLock);
            for (size_t i = 1; i <= ahead; ++i) {
                m_blocksToRead.push_back((uint32_t)(block + i));
            }
        }
        m_readSignal.notify_all();
        // Must be set before beginDecode, where the zstd decoder compares it with m_clampedBlock.
        m_curBlock = block;
        beginDecode(*data, blockBytes);
    }
    // With 100 channels and a block starting at 110, frame 115 is number 5 in the block: 600 bytes
    // must be decoded, and the frame is copied from byte 500.
    uint64_t inBlock = frame - first;
    if (!decodeTo((inBlock + 1) * channels)) {
        return nullptr;
    }
    return frameFromStored(frame, decoded() + inBlock * channels);
}

// ---- zstd -----------------------------------------------------------------------

V2ZSTDCompressionHandler::V2ZSTDCompressionHandler(V2MSEQFile* file)
    : V2CompressedHandler(file) {}

V2ZSTDCompressionHandler::~V2ZSTDCompressionHandler() {
    // The threads must be gone before any member of this class is.
    stopReader();
    stopWriter();
    ZSTD_freeDCtx(m_dctx);
}

namespace {

// One-shot compression of a whole block: the frame header then carries the
// block's decompressed size, which readers can check a frame count against.
class ZstdBlockCompressor : public mseq::BlockCompressor {
public:
    ~ZstdBlockCompressor() override { ZSTD_freeCCtx(m_cctx); }

    bool compress(const uint8_t* data, uint64_t length, int level, std::vector<uint8_t>& out,
                  std::string& error) override {
        if (!m_cctx && !(m_cctx = ZSTD_createCCtx())) {
            error = "could not create a zstd compression stream";
            return false;
        }
        // Clears what an earlier block left, including a session broken off by an error, so that
        // the result depends only on this block's data and level.
        ZSTD_CCtx_reset(m_cctx, ZSTD_reset_session_and_parameters);
        size_t r = ZSTD_CCtx_setParameter(m_cctx, ZSTD_c_compressionLevel, level);
        if (ZSTD_isError(r)) {
            error = std::string("could not set zstd level ") + std::to_string(level) + ": " +
                    ZSTD_getErrorName(r);
            return false;
        }
        // With room for the worst case, compression cannot fail for lack of output space.
        if (!m_scratch.grow(ZSTD_compressBound((size_t)length))) {
            error = "out of memory";
            return false;
        }
        r = ZSTD_compress2(m_cctx, m_scratch.data(), (size_t)m_scratch.size(), data, (size_t)length);
        if (ZSTD_isError(r)) {
            error = ZSTD_getErrorName(r);
            return false;
        }
        out.assign(m_scratch.data(), m_scratch.data() + r);
        return true;
    }

private:
    ZSTD_CCtx* m_cctx = nullptr;
    Buffer m_scratch; // reused from block to block
};

} // namespace

mseq::BlockPipeline::Factory V2ZSTDCompressionHandler::compressorFactory() const {
    // Each call makes a new compressor, because a zstd context must not be used by two threads at
    // once.
    return [] { return std::unique_ptr<mseq::BlockCompressor>(new ZstdBlockCompressor()); };
}

// A level outside -25 to 25 becomes 2. The first block's level then replaces whatever was asked
// for. A library without negative levels gets 0 instead, which zstd takes as its default level.
int V2ZSTDCompressionHandler::blockLevel(uint32_t firstFrame) const {
    int level = m_file->m_compressionLevel;
    if (level < kZstdMinLevel || level > kZstdMaxLevel) {
        level = kZstdDefaultLevel;
    }
    bool negativeLevels = ZSTD_versionNumber() >= kZstdNegativeLevels;
    // The first block is compressed fast: playback can start sooner.
    if (firstFrame == 0 && negativeLevels) {
        level = kZstdFirstBlockLevel;
    }
    if (level < 0 && !negativeLevels) {
        level = 0;
    }
    return level;
}

void V2ZSTDCompressionHandler::finalize() {
    // Logged before the base class runs, since ending the block sets the count back to 0.
    if (m_curFrameInBlock > 0) {
        LogDebug(VB_SEQUENCE, "  Finalized last block of data.  Frames in block: %d.\n",
                 (int)m_curFrameInBlock);
    }
    V2CompressedHandler::finalize();
}

void V2ZSTDCompressionHandler::beginDecode(const Buffer& block, uint64_t blockBytes) {
    // The input size starts at 0 although the whole block is in memory; decodeTo raises it step by
    // step up to m_inTotal. The pointer goes into the loaded block, which has to outlive the
    // decoding.
    m_inBuf = {block.data(), 0, 0};
    m_inTotal = (size_t)block.size();
    m_outPos = 0;
    m_blockBytes = blockBytes;
    m_streamEnded = false;
    m_failed = false;
    if (!m_dctx) {
        m_dctx = ZSTD_createDCtx();
    }
    if (!m_dctx) {
        return;
    }
    // The session is reset before the option is changed because zstd refuses that in the middle of
    // a stream. The reset keeps the parameters, so the stable buffer option of an earlier block
    // has to be switched off explicitly below.
    ZSTD_DCtx_reset(m_dctx, ZSTD_reset_session_only);
    // Decoding straight into one buffer saves the decoder's own window and a
    // copy, but the buffer must hold the whole stream: the size the block's
    // header gives (when it is one the block can decompress to), else the
    // frames the index gives the block, unless the frame count was cut short
    // inside it. A library without the option, or a buffer too large to
    // allocate at once, decodes through a growing buffer.
    unsigned long long content = ZSTD_getFrameContentSize(block.data(), (size_t)block.size());
    uint64_t whole = 0;
    if (content != ZSTD_CONTENTSIZE_UNKNOWN && content != ZSTD_CONTENTSIZE_ERROR) {
        if (content / maxRatio() <= block.size() && content <= kMaxBlockBytes) {
            // If the frame count was cut, the stream can hold 10000 bytes while the frames need
            // 9000, and the buffer must still take all 10000.
            whole = std::max<uint64_t>(content, blockBytes);
        }
    } else if (m_curBlock != m_clampedBlock) {
        whole = blockBytes;
    }
    m_stableOut = whole > 0 && (m_outBuffer.size() >= whole || m_outBuffer.allocate(whole));
    if (m_stableOut && ZSTD_isError(ZSTD_DCtx_setParameter(m_dctx, ZSTD_d_stableOutBuffer, 1))) {
        m_stableOut = false;
    }
    if (!m_stableOut) {
        ZSTD_DCtx_setParameter(m_dctx, ZSTD_d_stableOutBuffer, 0);
    }
    m_stableBytes = m_stableOut ? whole : 0;
}

// Decodes on until at least `bytes` bytes of the block are out. The decoder may go further than
// asked, and later calls then return at once. After a failure or the end of the stream, what was
// decoded can still be had, but requests beyond it fail without a second log line.
bool V2ZSTDCompressionHandler::decodeTo(uint64_t bytes) {
    if (bytes <= m_outPos) {
        return true;
    }
    if (m_failed || m_streamEnded) {
        return false; // reported when it happened
    }
    auto fail = [&](const char* why) {
        LogErr(VB_SEQUENCE, "Error decompressing block %d of %s after %llu of %llu bytes: %s\n",
               (int)m_curBlock, m_file->seqFilename.c_str(), (unsigned long long)m_outPos,
               (unsigned long long)m_blockBytes, why);
        m_failed = true;
        return false;
    };
    if (!m_dctx) {
        return fail("no decompression stream");
    }
    if (!m_stableOut && m_outBuffer.size() < bytes) {
        // With an empty buffer, a block of 5 MiB and 600 bytes asked for, this gives 1 MiB; the
        // next growth gives 2 MiB unless more is needed.
        uint64_t want = std::max(bytes, std::min(m_blockBytes, std::max<uint64_t>(
                                                                   m_outBuffer.size() * 2,
                                                                   kInitialDecodeBytes)));
        if (!m_outBuffer.grow(want)) {
            return fail("out of memory");
        }
    }
    // With the stable buffer the output size must stay the same for the block.
    const size_t capacity = (size_t)(m_stableOut ? m_stableBytes
                                                 : std::min<uint64_t>(m_outBuffer.size(), m_blockBytes));
    while (m_outPos < bytes) {
        if (m_inBuf.pos == m_inBuf.size && m_inBuf.size < m_inTotal) {
            m_inBuf.size = std::min(m_inTotal, m_inBuf.size + kZstdInputStep);
        }
        ZSTD_outBuffer out = {m_outBuffer.data(), capacity, (size_t)m_outPos};
        size_t inBefore = m_inBuf.pos;
        size_t outBefore = out.pos;
        size_t r = ZSTD_decompressStream(m_dctx, &out, &m_inBuf);
        m_outPos = out.pos;
        if (ZSTD_isError(r)) {
            return fail(ZSTD_getErrorName(r));
        }
        if (r == 0) {
            m_streamEnded = true;
            break;
        }
        // No input was taken and no output made. That means truncation only if the decoder had
        // input left or has been given all of it; otherwise the next round supplies more.
        bool stuck = m_inBuf.pos == inBefore && out.pos == outBefore;
        if (stuck && (m_inBuf.pos < m_inBuf.size || m_inBuf.size == m_inTotal)) {
            return fail("the block is truncated");
        }
    }
    if (m_outPos < bytes) {
        return fail("the block ends early");
    }
    return true;
}

// Reads just the start of the block, where zstd may store the decompressed size. A short read, a
// header without a size and bytes that are no zstd frame all give kUnknownSize.
uint64_t V2ZSTDCompressionHandler::storedContentSize(uint64_t offset, uint64_t length) {
    uint8_t head[ZSTD_FRAMEHEADERSIZE_MAX];
    size_t n = (size_t)std::min<uint64_t>(sizeof(head), length);
    if (m_file->readAt(offset, head, n) != n) {
        return kUnknownSize;
    }
    unsigned long long size = ZSTD_getFrameContentSize(head, n);
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) {
        return kUnknownSize;
    }
    return size;
}

namespace {

class ZstdCounter : public V2CompressedHandler::StreamCounter {
public:
    ZstdCounter() : m_dctx(ZSTD_createDCtx()), m_out(ZSTD_DStreamOutSize()) {}
    ~ZstdCounter() override { ZSTD_freeDCtx(m_dctx); }

    // True asks for more input or says the limit is reached; false ends the scan. The output of a
    // call that fails is not counted, but everything before it stays in `total`.
    bool feed(const uint8_t* data, size_t length, uint64_t limit, uint64_t& total) override {
        if (!m_dctx) {
            return false;
        }
        ZSTD_inBuffer in = {data, length, 0};
        while (total < limit) {
            ZSTD_outBuffer out = {m_out.data(), m_out.size(), 0};
            size_t r = ZSTD_decompressStream(m_dctx, &out, &in);
            if (ZSTD_isError(r)) {
                return false;
            }
            total += out.pos;
            if (r == 0) {
                return false; // the stream is complete
            }
            // This piece is used up and nothing is held back: more input.
            if (in.pos == in.size && out.pos < out.size) {
                return true;
            }
        }
        return true;
    }

private:
    ZSTD_DCtx* m_dctx;
    std::vector<uint8_t> m_out;
};

} // namespace

std::unique_ptr<V2CompressedHandler::StreamCounter> V2ZSTDCompressionHandler::makeCounter() const {
    return std::unique_ptr<StreamCounter>(new ZstdCounter());
}

// ---- zlib -----------------------------------------------------------------------

V2ZLIBCompressionHandler::V2ZLIBCompressionHandler(V2MSEQFile* file) : V2CompressedHandler(file) {}

V2ZLIBCompressionHandler::~V2ZLIBCompressionHandler() {
    stopReader();
    stopWriter();
}

namespace {

class ZlibBlockCompressor : public mseq::BlockCompressor {
public:
    bool compress(const uint8_t* data, uint64_t length, int level, std::vector<uint8_t>& out,
                  std::string& error) override {
        z_stream s;
        // The zeroed allocator fields make zlib use its own allocation functions; they must be set
        // before the init call.
        memset(&s, 0, sizeof(s));
        int r = deflateInit_(&s, level, kZlibVersion, (int)sizeof(z_stream));
        if (r != Z_OK) {
            error = "could not start a zlib stream: " + std::to_string(r);
            return false;
        }
        // Blocks are below kMaxBlockBytes, so every size fits zlib's 32 bits.
        uint64_t bound = deflateBound(&s, (uLong)length);
        if (!m_scratch.grow(bound)) {
            deflateEnd(&s);
            error = "out of memory";
            return false;
        }
        s.next_in = const_cast<Bytef*>(data);
        s.avail_in = (uInt)length;
        s.next_out = m_scratch.data();
        s.avail_out = (uInt)m_scratch.size();
        // deflate returns Z_OK while it has more to write. With no output room left it returns
        // Z_BUF_ERROR, so the loop ends and the block is reported as failed.
        do {
            r = deflate(&s, Z_FINISH);
        } while (r == Z_OK);
        uint64_t produced = s.total_out;
        deflateEnd(&s);
        if (r != Z_STREAM_END) {
            error = "zlib error " + std::to_string(r);
            return false;
        }
        out.assign(m_scratch.data(), m_scratch.data() + produced);
        return true;
    }

private:
    Buffer m_scratch; // reused from block to block
};

} // namespace

mseq::BlockPipeline::Factory V2ZLIBCompressionHandler::compressorFactory() const {
    return [] { return std::unique_ptr<mseq::BlockCompressor>(new ZlibBlockCompressor()); };
}

int V2ZLIBCompressionHandler::blockLevel(uint32_t firstFrame) const {
    (void)firstFrame;
    int level = m_file->m_compressionLevel;
    // zlib levels run from 0, which stores without compressing, to 9. A level of 12 or -1 becomes
    // 3.
    return level < 0 || level > 9 ? kZlibDefaultLevel : level;
}

// Decompresses nothing yet: the first decodeTo reads the block through the kept pointer, so the
// block must stay loaded until then.
void V2ZLIBCompressionHandler::beginDecode(const Buffer& block, uint64_t blockBytes) {
    m_block = &block;
    m_blockBytes = blockBytes;
    m_outPos = 0;
    m_decoded = false;
}

// The first call for a block decompresses all of it; later calls only compare positions. If the
// data is damaged part way, frames that came out before the damage are still delivered, but a data
// error found by the check after the loop sets m_outPos to 0 and refuses them all.
bool V2ZLIBCompressionHandler::decodeTo(uint64_t bytes) {
    if (!m_decoded && m_block) {
        // The whole block at once: zlib blocks are not read lazily.
        m_decoded = true;
        z_stream s;
        memset(&s, 0, sizeof(s));
        const char* error = nullptr;
        bool ended = false;
        if (inflateInit_(&s, kZlibVersion, (int)sizeof(z_stream)) != Z_OK) {
            error = "could not start a zlib stream";
        } else {
            s.next_in = m_block->data();
            s.avail_in = (uInt)std::min<uint64_t>(m_block->size(), UINT32_MAX);
            uint64_t want = std::min(m_blockBytes, std::max(kInitialDecodeBytes, m_block->size() * 4));
            if (m_outBuffer.size() < want && !m_outBuffer.grow(want)) {
                error = "out of memory";
            }
            while (!error && m_outPos < m_blockBytes) {
                // The buffer may be larger than this block, left from an earlier one, so the
                // block's own size limits the room as well.
                uint64_t room = std::min<uint64_t>(m_blockBytes, m_outBuffer.size()) - m_outPos;
                if (room == 0) {
                    uint64_t bigger = std::min(m_blockBytes, m_outBuffer.size() * 2);
                    if (!m_outBuffer.grow(bigger)) {
                        error = "out of memory";
                        break;
                    }
                    continue;
                }
                s.next_out = m_outBuffer.data() + m_outPos;
                s.avail_out = (uInt)std::min(room, kZlibChunk);
                uInt before = s.avail_out;
                int r = inflate(&s, Z_NO_FLUSH);
                m_outPos += before - s.avail_out;
                if (r == Z_STREAM_END) {
                    ended = true;
                    break;
                }
                // Either inflate could make no progress, or the input is used up and the call gave
                // no output: the data ran out before the block was full.
                if (r == Z_BUF_ERROR || (r == Z_OK && s.avail_in == 0 && before == s.avail_out)) {
                    error = "the block is truncated";
                } else if (r != Z_OK) {
                    error = s.msg ? s.msg : "corrupt data";
                }
            }
            if (!error && !ended) {
                // Every frame is out; let zlib read the stream's end, whose
                // checksum tells a corrupt block from a good one.
                uint8_t spare;
                s.next_out = &spare;
                s.avail_out = 1;
                // Only a data error counts here. If the frame count was cut inside this block, the
                // stream still has output to give, and inflate fills the spare byte without
                // getting to the end.
                if (inflate(&s, Z_NO_FLUSH) == Z_DATA_ERROR) {
                    error = s.msg ? s.msg : "corrupt data";
                    m_outPos = 0;
                }
            }
            inflateEnd(&s);
        }
        if (!error && m_outPos < m_blockBytes) {
            error = "the block ends early";
        }
        if (error) {
            LogErr(VB_SEQUENCE, "Error decompressing block %d of %s after %llu of %llu bytes: %s\n",
                   (int)m_curBlock, m_file->seqFilename.c_str(), (unsigned long long)m_outPos,
                   (unsigned long long)m_blockBytes, error);
        }
    }
    return bytes <= m_outPos;
}

namespace {

class ZlibCounter : public V2CompressedHandler::StreamCounter {
public:
    ZlibCounter() : m_out(kScanChunkBytes) {
        memset(&m_stream, 0, sizeof(m_stream));
        m_ok = inflateInit_(&m_stream, kZlibVersion, (int)sizeof(z_stream)) == Z_OK;
    }
    ~ZlibCounter() override {
        if (m_ok) {
            inflateEnd(&m_stream);
        }
    }

    bool feed(const uint8_t* data, size_t length, uint64_t limit, uint64_t& total) override {
        if (!m_ok) {
            return false;
        }
        m_stream.next_in = const_cast<Bytef*>(data);
        m_stream.avail_in = (uInt)length;
        while (total < limit) {
            m_stream.next_out = m_out.data();
            m_stream.avail_out = (uInt)m_out.size();
            int r = inflate(&m_stream, Z_NO_FLUSH);
            // Added before the result is tested, so bytes from the last call count even if it ends
            // in damage. Z_BUF_ERROR is no damage here, only a sign that inflate needs more input.
            total += m_out.size() - m_stream.avail_out;
            if (r != Z_OK && r != Z_BUF_ERROR) {
                return false; // the end of the stream, or damage
            }
            // A full output buffer may mean that inflate holds more back, so the loop goes on even
            // when the input is used up.
            if (r == Z_BUF_ERROR || (m_stream.avail_in == 0 && m_stream.avail_out > 0)) {
                return true; // more input
            }
        }
        return true;
    }

private:
    z_stream m_stream;
    bool m_ok;
    std::vector<uint8_t> m_out;
};

} // namespace

std::unique_ptr<V2CompressedHandler::StreamCounter> V2ZLIBCompressionHandler::makeCounter() const {
    return std::unique_ptr<StreamCounter>(new ZlibCounter());
}
