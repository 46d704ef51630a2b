#pragma once
/*
 * The running sequence and the system's one channel buffer.
 */

#include <cstdint>

// 8,388,608 channels, byte N holding channel N + 1.
constexpr uint32_t RIX_MAX_CHANNELS = 8388608;
// Spare bytes after the channels: readers use index RIX_MAX_CHANNELS as a
// source that always reads 0 and RIX_MAX_CHANNELS + 4 as one that reads 255.
constexpr uint32_t RIX_CHANNEL_SPARE = 8;

class Sequence {
public:
    Sequence();
    ~Sequence();

    // Blanks every channel and sends that to the outputs.
    void SendBlankingData();
    // True while received bridge data is live.
    bool hasBridgeData() const;

    uint8_t seqData[RIX_MAX_CHANNELS + RIX_CHANNEL_SPARE];
};

extern Sequence* sequence;
