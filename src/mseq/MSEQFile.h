#pragma once
/*
 * Sequence files: a fixed number of frames of 8-bit channel values played at
 * a fixed step time.
 *
 * This is the small reader and writer of uncompressed files (version 1 and
 * version 2 without compression) that the running sequence and its tests
 * need; the full unit (compressed blocks, effect files, memory mode,
 * extended headers) replaces it.
 *
 * Objects made by openMSEQFile, createMSEQFile and getFrame belong to the
 * caller and are deleted through their base class.
 */

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

class MSEQFile {
public:
    enum CompressionType { none = 0, zstd = 1, zlib = 2 };

    class VariableHeader {
    public:
        char code[2] = {0, 0};
        std::vector<uint8_t> data;
        bool extendedData = false;
    };

    class FrameData {
    public:
        explicit FrameData(uint32_t frame) : frameNumber(frame) {}
        virtual ~FrameData() {}
        // Copies the frame's channel ranges into a buffer laid out as the
        // channel buffer (byte N = channel N + 1), never at or past
        // maxChannels. False when the frame holds no data.
        virtual bool readFrame(uint8_t* channelData, uint32_t maxChannels) = 0;

        uint32_t frameNumber;
    };

    MSEQFile(const std::string& filename, FILE* file);
    virtual ~MSEQFile();

    // Opens and parses a file for reading; null (and a log line) on failure.
    static MSEQFile* openMSEQFile(const std::string& path);
    // Creates the file at once ("wb"); null for an unknown version or when
    // the file cannot be created.
    static MSEQFile* createMSEQFile(const std::string& path, int version,
                                    CompressionType compressionType, int compressionLevel);

    // (first channel, count) ranges later frames hold; reading starts at startFrame.
    virtual void prepareRead(const std::vector<std::pair<uint32_t, uint32_t>>& ranges,
                             uint32_t startFrame);
    // Null when the frame cannot be read.
    virtual FrameData* getFrame(uint32_t frame) = 0;
    virtual void enableMinorVersionFeatures(uint8_t minor);
    virtual void writeHeader() = 0;
    // `data` is a whole frame laid out as the channel buffer.
    virtual void addFrame(uint32_t frame, const uint8_t* data) = 0;
    virtual void finalize();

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

protected:
    bool readAt(uint64_t offset, uint8_t* buffer, size_t length);
    bool writeAll(const uint8_t* data, size_t length);

    FILE* m_seqFile;
};
