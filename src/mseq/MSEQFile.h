#pragma once
/*
 * Sequence files (MSEQ): a fixed header, variable headers ("mf" names the
 * media file) and frames of 8-bit channel values at a fixed step time.
 *
 * Integration seam: reading of version 1 and uncompressed version 2 files,
 * which is what playback and its tests use. The full unit (compressed
 * blocks, sparse ranges, ESEQ, writing) replaces it.
 */

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

class MSEQFile {
public:
    class VariableHeader {
    public:
        char code[2] = {0, 0};
        std::vector<uint8_t> data;
        bool extendedData = false;
    };
    class FrameData {
    public:
        explicit FrameData(uint32_t f) : frame(f) {}
        virtual ~FrameData() {}
        // Copies the frame into a buffer laid out as the channel buffer.
        virtual bool readFrame(uint8_t* channelData, uint32_t maxChannels) = 0;
        uint32_t frame;
    };

    // The caller owns the result; none when the file cannot be read.
    static MSEQFile* openMSEQFile(const std::string& path);
    static std::string getMediaFilename(const std::string& path);

    virtual ~MSEQFile();

    virtual void prepareRead(const std::vector<std::pair<uint32_t, uint32_t>>& ranges,
                             uint32_t startFrame = 0);
    // The caller owns the frame; none past the end or on a read error.
    virtual FrameData* getFrame(uint32_t frame);

    std::string getMediaFilename() const;
    uint32_t getNumFrames() const { return seqNumPeriods; }
    int getStepTime() const { return seqStepTime; }
    uint32_t getChannelCount() const { return seqChannelCount; }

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

private:
    MSEQFile(const std::string& path, FILE* f) : seqFilename(path), file(f) {}
    FILE* file = nullptr;
};
