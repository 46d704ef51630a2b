#pragma once
/*
 * Data handlers of version 2 sequence files: how frames are stored (raw, or
 * in independently compressed zstd or zlib blocks), how the block index and
 * the extended variable-header data are completed when a file is finished,
 * and how frames are read back.
 *
 * Writing gathers each block's frames and compresses whole blocks on worker
 * threads (MSEQBlockPipeline.h) while the next block is gathered; blocks are
 * written, and entered in the index, in order by the thread that adds the
 * frames.
 *
 * A compressed file keeps whole frames in blocks listed in the header's block
 * index. Reading runs one block-reader thread per file: getFrame queues the
 * next blocks, the reader loads their compressed bytes, and getFrame
 * decompresses the block that holds the frame asked for (zstd only as far as
 * that frame). getFrame and the decompression state belong to the one thread
 * that reads frames; the handler's mutex guards the load list and the block
 * map, and the reader never holds it while it reads from the file.
 */

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>
#include <zstd.h>

#include "mseq/MSEQBlockPipeline.h"
#include "mseq/MSEQBytes.h"
#include "mseq/MSEQFile.h"

class V2Handler {
public:
    explicit V2Handler(V2MSEQFile* file);
    virtual ~V2Handler();

    virtual int getCompressionType() = 0;
    virtual MSEQFile::FrameData* getFrame(uint32_t frame) = 0;
    // Block-index slots to reserve in a new file's header.
    virtual int computeMaxBlocks(int limit) { (void)limit; return 0; }
    virtual void addFrame(uint32_t frame, const uint8_t* data) = 0;
    virtual std::string GetType() const = 0;
    virtual void prepareRead(uint32_t startFrame) { (void)startFrame; }
    // Appends the extended variable-header data; compressed handlers first
    // end their last block and write the block index.
    virtual void finalize();

    V2MSEQFile* m_file;
    // Per variable header: file position of the 8-byte offset field of a
    // header written in extended form, 0 for one written in full.
    std::vector<uint64_t> m_variableHeaderOffsets;

protected:
    // A frame object holding the ranges to read of a frame stored at `stored`
    // (channel count bytes as the file keeps them).
    MSEQFile::FrameData* frameFromStored(uint32_t frame, const uint8_t* stored);
    void writeExtendedData();
};

class V2NoneCompressionHandler : public V2Handler {
public:
    explicit V2NoneCompressionHandler(V2MSEQFile* file) : V2Handler(file) {}

    int getCompressionType() override { return 0; }
    MSEQFile::FrameData* getFrame(uint32_t frame) override;
    void addFrame(uint32_t frame, const uint8_t* data) override;
    std::string GetType() const override { return "No Compression"; }
    void prepareRead(uint32_t startFrame) override;
};

class V2CompressedHandler : public V2Handler {
public:
    static constexpr uint32_t kNoBlock = 99999;
    // Frames of the first block: playback can start after a small read.
    static constexpr uint32_t kFirstBlockFrames = 10;
    // Uncompressed bytes a block aims at.
    static constexpr uint64_t kTargetBlockBytes = 65536;
    // A block is decompressed whole into memory; one that would need more
    // than this is refused rather than attempted (no board here holds it,
    // and a hostile header could otherwise ask for any amount).
    static constexpr uint64_t kMaxBlockBytes = 1ull << 30;
    // Blocks kept queued ahead of the one being played.
    static constexpr int kBlocksAhead = 4;

    explicit V2CompressedHandler(V2MSEQFile* file);
    ~V2CompressedHandler() override;

    // Block sizing of a new file: the slot count to reserve and the frames
    // per block, for `frames` frames of `channels` bytes.
    static int ComputeBlockSlots(uint64_t frames, uint64_t channels, int limit,
                                 uint32_t& framesPerBlock);

    int computeMaxBlocks(int limit) override;
    // Reading: the frames the block index and the data of the last block
    // can hold, at most `claimed`. Cheap when the count is plausible (the
    // block's own content size, or the most the block could decompress to);
    // otherwise, or when the file ends inside the block, the last block is
    // decoded to count its whole frames.
    uint64_t framesHeld(uint64_t claimed);
    void prepareRead(uint32_t startFrame) override;
    MSEQFile::FrameData* getFrame(uint32_t frame) override;
    void addFrame(uint32_t frame, const uint8_t* data) override;
    void finalize() override;

    uint32_t m_framesPerBlock = 0;
    uint32_t m_curFrameInBlock = 0;
    // Reading: the block being decompressed; kNoBlock = none yet.
    uint32_t m_curBlock = kNoBlock;
    // Writing: blocks ended so far (handed to compression).
    uint32_t m_blocksWritten = 0;
    int m_maxBlocks = 0;
    std::atomic<bool> m_readThreadRunning{false};
    std::thread m_readThread;
    std::mutex m_readLock;
    std::map<uint32_t, mseq::Buffer> m_blockMap;
    std::list<uint32_t> m_blocksToRead;
    std::condition_variable m_readSignal;
    uint32_t m_firstBlock = 0;
    // Blocks the reader could not load; getBlock gives up on them.
    std::set<uint32_t> m_failedBlocks;

protected:
    // One compressed stream per block, made by compressors this gives (it
    // must not depend on the handler: workers call it on their own threads),
    // at the level a block starting at `firstFrame` uses.
    virtual mseq::BlockPipeline::Factory compressorFactory() const = 0;
    virtual int blockLevel(uint32_t firstFrame) const = 0;
    // Stops the compression workers; idempotent. Blocks not yet written are
    // dropped.
    void stopWriter();
    // Decompression of the current block: begin on its compressed bytes,
    // then make sure at least `bytes` bytes are decoded (false when the block
    // ends or is corrupt before that; the reason is logged once).
    virtual void beginDecode(const mseq::Buffer& block, uint64_t blockBytes) = 0;
    virtual bool decodeTo(uint64_t bytes) = 0;
    virtual const uint8_t* decoded() const = 0;
    // What a block can say about its size without being decoded: the size
    // its own header gives (kUnknownSize when it gives none) and the most
    // bytes one compressed byte can turn into.
    static constexpr uint64_t kUnknownSize = UINT64_MAX;
    virtual uint64_t storedContentSize(uint64_t offset, uint64_t length) {
        (void)offset;
        (void)length;
        return kUnknownSize;
    }
    virtual uint64_t maxRatio() const = 0;
    // Decodes the stream of `length` bytes at file offset `offset`, keeping
    // nothing; the bytes it yields before it ends or fails, at most `limit`.
    uint64_t decodedLength(uint64_t offset, uint64_t length, uint64_t limit);

public:
    // Counts what a stream decodes to, fed piece by piece.
    class StreamCounter {
    public:
        virtual ~StreamCounter() = default;
        // Adds the bytes `data` decodes to onto `total` (stopping at
        // `limit`); false once the stream is complete or corrupt.
        virtual bool feed(const uint8_t* data, size_t length, uint64_t limit, uint64_t& total) = 0;
    };

protected:
    virtual std::unique_ptr<StreamCounter> makeCounter() const = 0;

    // Reading: the block inside which the header's frame count was cut to
    // the data, whose stream may hold more than its frames; none: kNoBlock.
    uint32_t m_clampedBlock = kNoBlock;

    // Ends and joins the reader thread; idempotent. Subclasses call it first
    // in their destructors, so the thread never sees a half-destroyed handler.
    void stopReader();

private:
    void startReader();
    void readerLoop();
    bool loadBlock(uint32_t block, mseq::Buffer& out);
    void dumpBlockIndex();
    // The compressed bytes of `block`, waiting for the reader; none when the
    // block cannot be loaded.
    const mseq::Buffer* getBlock(uint32_t block);
    // Index of the block that holds `frame`, or -1.
    int findBlock(uint32_t frame) const;
    void startBlock(uint32_t frame);
    void endBlock();
    // Appends a compressed block to the file and the index (writing thread).
    void writeBlock(mseq::CompressedBlock& block);

    // Writing: the block being gathered, its buffers for reuse, the workers.
    std::unique_ptr<mseq::CompressedBlock> m_block;
    std::vector<mseq::Buffer> m_spareBuffers;
    std::unique_ptr<mseq::BlockPipeline> m_pipeline;

    // The block whose loading or decoding failed, so that its other frames
    // fail quietly instead of logging once per frame.
    bool m_decodeFailed = false;
    uint32_t m_failedBlock = kNoBlock;
};

class V2ZSTDCompressionHandler : public V2CompressedHandler {
public:
    explicit V2ZSTDCompressionHandler(V2MSEQFile* file);
    ~V2ZSTDCompressionHandler() override;

    int getCompressionType() override { return 1; }
    std::string GetType() const override { return "Compressed ZSTD"; }
    void finalize() override;

protected:
    mseq::BlockPipeline::Factory compressorFactory() const override;
    int blockLevel(uint32_t firstFrame) const override;
    void beginDecode(const mseq::Buffer& block, uint64_t blockBytes) override;
    bool decodeTo(uint64_t bytes) override;
    const uint8_t* decoded() const override { return m_outBuffer.data(); }
    uint64_t storedContentSize(uint64_t offset, uint64_t length) override;
    // A zstd block regenerates at most 128 KiB and costs at least 4 bytes.
    uint64_t maxRatio() const override { return 32768; }
    std::unique_ptr<StreamCounter> makeCounter() const override;

private:
    ZSTD_DCtx* m_dctx = nullptr;
    mseq::Buffer m_outBuffer; // the decoded start of the current block
    uint64_t m_outPos = 0;
    uint64_t m_blockBytes = 0;
    ZSTD_inBuffer m_inBuf = {nullptr, 0, 0}; // size: the part handed to zstd so far
    size_t m_inTotal = 0;
    bool m_stableOut = false;
    uint64_t m_stableBytes = 0; // the size of the stable buffer while it is used
    bool m_streamEnded = false;
    bool m_failed = false;
};

class V2ZLIBCompressionHandler : public V2CompressedHandler {
public:
    explicit V2ZLIBCompressionHandler(V2MSEQFile* file);
    ~V2ZLIBCompressionHandler() override;

    int getCompressionType() override { return 2; }
    std::string GetType() const override { return "Compressed ZLIB"; }

protected:
    mseq::BlockPipeline::Factory compressorFactory() const override;
    int blockLevel(uint32_t firstFrame) const override;
    void beginDecode(const mseq::Buffer& block, uint64_t blockBytes) override;
    bool decodeTo(uint64_t bytes) override;
    const uint8_t* decoded() const override { return m_outBuffer.data(); }
    // Deflate's limit: a 258-byte match in 2 bits.
    uint64_t maxRatio() const override { return 1032; }
    std::unique_ptr<StreamCounter> makeCounter() const override;

private:
    mseq::Buffer m_outBuffer; // the decompressed block
    uint64_t m_outPos = 0;
    const mseq::Buffer* m_block = nullptr;
    uint64_t m_blockBytes = 0;
    bool m_decoded = false;
};
