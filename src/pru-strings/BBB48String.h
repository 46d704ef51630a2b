#pragma once
/*
 * Up to 48 pixel strings on GPIO pins of a BeagleBone add-on board. A PRU
 * program built for the configuration produces the bit timing; this output
 * feeds it frame by frame through a control block at the start of the PRU's
 * data memory and a pair of frame buffers in the shared DDR area. Strings on
 * GPIO bank 0 may get a second program on the other PRU.
 *
 * Init and Close run on the thread that sets up the outputs; OverlayTestData,
 * PrepData and SendData on the channel-output thread, in that order. The
 * PRU programs share only the control words and the frame buffers with it.
 */

#include <memory>
#include <string>
#include <vector>

#include "BBBPru.h"
#include "pru-strings/PruStringOutput.h"

class PinCapabilities;

class BBB48StringOutput : public PruStringOutput {
public:
    // One string group: the slots one program sends.
    struct FrameData {
        std::vector<int> outputSlots;  // output index per slot, -1 empty
        uint8_t* previousFrame = nullptr;
        uint8_t* currentFrame = nullptr;
        uint32_t frameLength = 0;
        int longestString = 0;
        bool copyToPruRam = true;
        uint32_t frameBytes = 0;
    };

    BBB48StringOutput(unsigned int startChannel, unsigned int channelCount);
    ~BBB48StringOutput() override;

    int Init(Json::Value config) override;
    int Close() override;
    void PrepData(unsigned char* channelData) override;
    int SendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;

    static constexpr int kControlBytes = 512;  // control block before copied frames

protected:
    const FrameData& mainFrames() const { return mainGroup; }
    const FrameData& bank0Frames() const { return bank0Group; }

private:
    bool StartPRU(bool twoPrograms);
    void StopPRU(bool wait);
    bool buildPrograms(const Json::Value& config, const Json::Value& stringConfig,
                       bool twoPrograms, std::vector<std::string>& common);
    bool layoutFrames(bool twoPrograms);
    void prepData(FrameData& group, unsigned char* channelData);
    void sendData(FrameData& group, uint32_t* control);

    // A group's frame written straight from the channel buffer, planned
    // once at Init, so a frame is one pass with no port buffers and no
    // interleaving step. The frame is cut into blocks of rows that stay in
    // the cache; within a block each slot's bytes are pieces that share one
    // brightness table and either follow a period (a pixel's sources, each
    // advanced by a fixed step per pixel: the usual case) or list their
    // sources one by one. The ports' own buffers are brought up to date
    // only when a test pattern, which starts from them, runs.
    struct FramePlan {
        static constexpr int kMaxPeriod = 8;  // two grouped four-byte pixels
        struct Piece {
            uint32_t offset = 0;  // frame byte of the first row
            uint32_t rows = 0;
            const uint8_t* table = nullptr;
            int period = 0;       // 0: sources listed from `first`
            int32_t step = 0;     // source advance per period
            uint32_t first = 0;   // index into `sources`
            uint32_t start[kMaxPeriod] = {};  // the first period's sources
            // Four neighbouring slots alike but for their first source: one
            // word a row. start[0..3] are their first sources; for three-byte
            // pixels within[] holds the other two sources' distance from them.
            bool fourSlots = false;
            int32_t within[2] = {};
        };
        std::vector<Piece> pieces;  // block by block
        std::vector<uint32_t> sources;
        uint32_t frameBytes = 0;
        bool ready = false;
        // The frame buffer last written from the plan while the ports'
        // buffers still hold older bytes; null when they are current.
        const uint8_t* portsBehind = nullptr;
    };
    void buildPlan(const FrameData& group, FramePlan& plan);
    void writePlannedFrame(FrameData& group, FramePlan& plan, const unsigned char* channelData);
    template <size_t kSlots>
    static void writeFourSlots(const FramePlan::Piece& piece, uint8_t* out,
                               const unsigned char* channelData, size_t slots);
    // kSlots: the group's slot count when known when compiled, else 0.
    template <size_t kSlots>
    static void writePieces(const FramePlan& plan, uint8_t* frame,
                            const unsigned char* channelData, size_t slots);
    void catchUpPorts(const FrameData& group, FramePlan& plan);

    FrameData bank0Group;
    FrameData mainGroup;
    FramePlan bank0Plan;
    FramePlan mainPlan;
    std::vector<PinCapabilities const*> pins;  // by output index, null when unused
    int frameCount = 0;
    std::unique_ptr<BBBPru> pru1;
    uint32_t* pru1Control = nullptr;
    std::unique_ptr<BBBPru> pru0;
    uint32_t* pru0Control = nullptr;
    // Each slot's bytes of the frame being prepared; sized once at Init.
    std::vector<const uint8_t*> slotBytes;
    std::vector<uint32_t> slotLengths;
    std::vector<size_t> usedSlots;
};
