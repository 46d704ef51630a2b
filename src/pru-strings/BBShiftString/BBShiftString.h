#pragma once
/*
 * Up to 128 pixel strings behind external shift registers: each PRU drives
 * 8 data lines and each line carries, through its register chain, 8
 * strings. Every frame the strings' bytes are gathered per PRU and turned
 * into bit planes (per byte position, 8 planes of 8 bytes, most significant
 * bit first, one bit per data line) in a DDR buffer pair; a switching table
 * in the PRU's data memory tells the program at which byte positions lines
 * start and stop.
 *
 * Init and Close run on the thread that sets up the outputs; OverlayTestData,
 * PrepData and SendData on the channel-output thread. The PRU programs share
 * only the control words, the table and the frame buffers with it.
 */

#include <memory>
#include <string>
#include <vector>

#include "BBBPru.h"
#include "pru-strings/PruStringOutput.h"

class PinCapabilities;

class BBShiftStringOutput : public PruStringOutput {
public:
    static constexpr int kSlots = 64;  // 8 data lines x 8 chain positions

    struct FrameData {
        int outputSlots[kSlots];  // pin * 8 + index -> output index, -1 empty
        std::unique_ptr<BBBPru> pru;
        uint32_t* pruControl = nullptr;
        std::vector<uint8_t> stagingFrame;
        std::vector<uint8_t> transposedFrame;
        uint8_t* previousFrame = nullptr;
        uint8_t* currentFrame = nullptr;
        uint32_t frameLength = 0;
        int longestString = 0;
        FrameData();
    };

    BBShiftStringOutput(unsigned int startChannel, unsigned int channelCount);
    ~BBShiftStringOutput() override;

    int Init(Json::Value config) override;
    int Close() override;
    void PrepData(unsigned char* channelData) override;
    int SendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;

    static constexpr uint32_t kTableEnd = 0x0000FFFF;
    static constexpr size_t kMaskOffset = 24;
    static constexpr size_t kTableOffset = 32;
    static constexpr size_t kEntryBytes = 12;
    // Entries, the end marker included, that fit the PRU's data memory.
    static constexpr size_t kMaxEntries = (BBBPru::kDataRamSize - kTableOffset) / kEntryBytes;

protected:
    const FrameData& frames(int pru) const { return pru == 0 ? pru0Data : pru1Data; }

private:
    bool StartPRU();
    bool startOne(FrameData& data, int pruNumber, uint8_t* area, BBBPru* areaOwner);
    void StopPRU(bool wait);
    // The switching positions of one PRU in ascending order, each with its
    // commands (slot pin and index, enable) in slot and command order.
    struct Switch {
        int position;
        int pin;
        int index;
        int enable;
    };
    std::vector<Switch> switches(const FrameData& data) const;
    size_t tableEntries(const FrameData& data) const;
    void createOutputLengths(FrameData& data, const std::string& label);
    void prepData(FrameData& data, unsigned char* channelData);
    void sendData(FrameData& data);

    FrameData pru0Data;
    FrameData pru1Data;
    int frameCount = 0;
};
