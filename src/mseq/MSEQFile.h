#pragma once
/*
 * Sequence files: a fixed number of frames of 8-bit channel values played at
 * a fixed step time.
 *
 * Version 1 files store every channel of every frame uncompressed. Version 2
 * files may store only some channel ranges (sparse files) and may keep their
 * frames in independently compressed blocks (zstd or zlib) listed in a block
 * index in the header; the data handlers of MSEQHandlers.h store and load
 * those. The effect form "ESEQ" is read as an uncompressed sparse version 2
 * file.
 *
 * Every number in a file is little-endian. Nothing read from a file is
 * trusted: lengths, offsets and counts are checked against the header and the
 * file size, and a file that does not hold together is refused with a log
 * line (category Sequence) rather than read out of bounds.
 *
 * Ownership: openMSEQFile, createMSEQFile and getFrame return objects that
 * belong to the caller, who deletes them through their base class.
 * Threads: a file object is used by one thread at a time; a compressed file
 * runs its own block-reader thread from prepareRead until it is deleted, and
 * a compressed file being written compresses its blocks on worker threads
 * from its first full block until it is finalized or deleted.
 */

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class V2Handler;

class MSEQFile {
public:
    enum CompressionType {
        none = 0,
        zstd = 1,
        zlib = 2,
    };

    // (first channel, 0-based; channel count)
    typedef std::pair<uint32_t, uint32_t> ChannelRange;

    class VariableHeader {
    public:
        char code[2] = {0, 0};
        std::vector<uint8_t> data;
        // Read from, or to be written in, the "ED" extended form.
        bool extendedData = false;
    };

    // One item of an "FC" (command presets) or "FE" (effects) header.
    struct FrameTrigger {
        std::string name;
        std::vector<std::pair<uint32_t, uint32_t>> ranges; // (start frame, end frame)
    };

    class FrameData {
    public:
        explicit FrameData(uint32_t f) : frame(f) {}
        virtual ~FrameData() = default;
        // Copies the frame's channels into a buffer laid out as the channel
        // buffer (byte N = channel N + 1), none at or beyond maxChannels.
        virtual bool readFrame(uint8_t* channelData, uint32_t maxChannels) = 0;

        uint32_t frame;
    };

    // Opens and parses a file for reading; none (logged) when it cannot be
    // opened or does not hold together.
    static MSEQFile* openMSEQFile(const std::string& path);
    // Creates ("wb") a file to write; "-memory-" writes into a memory buffer.
    static MSEQFile* createMSEQFile(const std::string& path, int version,
                                    CompressionType compressionType, int compressionLevel);
    // The media file named by the file at `path`; empty when it cannot be opened.
    static std::string getMediaFilename(const std::string& path);
    // Parses the payload of an "FC" or "FE" header into `items`. False (logged,
    // `items` empty) when the version byte is not 1 or the payload runs short.
    static bool parseFrameTriggers(const VariableHeader& header, std::vector<FrameTrigger>& items);

    virtual ~MSEQFile();

    virtual void prepareRead(const std::vector<ChannelRange>& ranges, uint32_t startFrame);
    // A new frame object, or none.
    virtual FrameData* getFrame(uint32_t frame) = 0;
    virtual void enableMinorVersionFeatures(uint8_t minor);
    virtual void initializeFromMSEQ(const MSEQFile& other);
    // Must come before the first addFrame. False (logged) when the header
    // cannot be stored in the format; nothing is written to the file then.
    virtual bool writeHeader() = 0;
    // Appends one frame laid out as the channel buffer; frames come in order.
    virtual void addFrame(uint32_t frame, const uint8_t* data) = 0;
    // Completes and flushes a written file; false when any write failed.
    virtual bool finalize();
    virtual void dumpInfo(bool indent = false);
    virtual uint32_t getMaxChannel() const = 0;

    std::string getMediaFilename() const;

    // Low-level access to the file stream or, in memory mode, the buffer.
    int seek(int64_t offset, int whence);
    uint64_t tell();
    uint64_t read(void* buffer, uint64_t length);
    // Reads at `offset` without moving the stream position (any thread).
    uint64_t readAt(uint64_t offset, void* buffer, uint64_t length);
    uint64_t write(const void* data, uint64_t length);
    void preload(uint64_t offset, uint64_t length);
    bool isMemoryMode() const { return memoryMode; }
    // Logs the first failed write of the file and remembers it.
    void noteWriteFailure(const char* what);

    std::string seqFilename;
    uint64_t uniqueId = 0;
    uint32_t seqNumPeriods = 0;
    uint32_t seqChannelCount = 0;
    int seqStepTime = 50;
    int seqVersionMajor = 0;
    int seqVersionMinor = 0;
    std::vector<VariableHeader> variableHeaders;
    uint64_t seqFileSize = 0;
    uint64_t seqChanDataOffset = 0;
    FILE* seqFile = nullptr;
    std::vector<uint8_t> memoryBuffer;
    uint64_t memoryBufferPos = 0;

protected:
    MSEQFile(const std::string& path, FILE* file);

    // Fills the common fields (sizes, counts, step time) from the header.
    bool parseCommon(const std::vector<uint8_t>& header);
    // Variable headers from `pos` to the end of the header.
    void parseVariableHeaders(const std::vector<uint8_t>& header, uint64_t pos);
    // Checks a header whose frames are stored uncompressed against the file
    // size: refused when not one frame fits, the frame count clamped to the
    // frames the data holds.
    bool checkUncompressedSize();
    // A header frame count beyond what the data holds (a corrupt header, a
    // writer that stopped early, a truncated copy) is cut to the data, with
    // one warning: nothing then plays, waits for or writes frames that are
    // not there, and the frames that are stay playable.
    void clampFrameCount(uint64_t held);
    // Headers written by writeHeader: false (logged) once a frame would be
    // added to a file without a valid header.
    bool checkHeaderWritten();
    // Writes a header built up to `pos` (padded to `offset`) and marks it written.
    bool writeHeaderBuffer(const std::vector<uint8_t>& buf, uint64_t pos, uint64_t offset,
                           int major);

    bool memoryMode = false;
    bool headerWritten = false;
    bool headerRefused = false;
    bool writeFailed = false;
    bool isESEQ = false;
    // Extended variable-header data lies after the frames; the first of it
    // ends the frame data of an uncompressed file.
    uint64_t extendedDataStart = UINT64_MAX;
};

class UncompressedFrameData : public MSEQFile::FrameData {
public:
    UncompressedFrameData(uint32_t frame, uint64_t size,
                          const std::vector<MSEQFile::ChannelRange>& ranges);
    ~UncompressedFrameData() override;
    bool readFrame(uint8_t* channelData, uint32_t maxChannels) override;

    std::vector<MSEQFile::ChannelRange> m_ranges;
    uint64_t m_size;
    uint8_t* m_data; // malloc'ed; none when the allocation failed
};

class V1MSEQFile : public MSEQFile {
public:
    // Reading: `file` is open, the header is parsed by parse().
    V1MSEQFile(const std::string& path, FILE* file);
    ~V1MSEQFile() override;

    bool parse(const std::vector<uint8_t>& header);

    void prepareRead(const std::vector<ChannelRange>& ranges, uint32_t startFrame) override;
    FrameData* getFrame(uint32_t frame) override;
    bool writeHeader() override;
    void addFrame(uint32_t frame, const uint8_t* data) override;
    uint32_t getMaxChannel() const override;

    std::vector<ChannelRange> m_rangesToRead;
    uint64_t m_dataBlockSize = 0; // bytes the ranges to read hold per frame
};

class V2MSEQFile : public MSEQFile {
public:
    // Writing (a new file) and reading (parse() follows) alike.
    V2MSEQFile(const std::string& path, FILE* file, CompressionType type, int level);
    ~V2MSEQFile() override;

    bool parse(const std::vector<uint8_t>& header, bool eseq);

    void prepareRead(const std::vector<ChannelRange>& ranges, uint32_t startFrame) override;
    FrameData* getFrame(uint32_t frame) override;
    void enableMinorVersionFeatures(uint8_t minor) override;
    bool writeHeader() override;
    void addFrame(uint32_t frame, const uint8_t* data) override;
    bool finalize() override;
    void dumpInfo(bool indent = false) override;
    uint32_t getMaxChannel() const override;

    // Largest number of block-index slots a header may reserve.
    static constexpr int kMaxBlockSlots = 4095;
    static constexpr int kLegacyBlockSlots = 255;

    CompressionType m_compressionType;
    int m_compressionLevel;
    std::vector<ChannelRange> m_sparseRanges;
    std::vector<ChannelRange> m_rangesToRead;
    // (first frame, file offset) per block, then an end marker
    // (frame count + 2, file size) when read from a file.
    std::vector<std::pair<uint32_t, uint64_t>> m_frameOffsets;
    // Reading a compressed file: where the block index says the last block
    // ends (the file size when the index is empty). Beyond the file size when
    // the file is truncated.
    uint64_t m_indexDataEnd = 0;
    uint64_t m_dataBlockSize = 0; // bytes read per frame
    bool m_allowExtendedBlocks = false;
    std::unique_ptr<V2Handler> m_handler;

    // The handler for the compression type of a file being created.
    void createHandlerForWriting();

private:
    void createHandler();
};
