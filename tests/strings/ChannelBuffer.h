#pragma once
// The channel buffer the string outputs read, with its spare bytes: index
// PIXEL_STRING_ZERO_SOURCE reads 0 and PIXEL_STRING_FULL_SOURCE reads 255.

#include <cstdint>
#include <vector>

#include "channeloutput/PixelString.h"

struct ChannelBuffer {
    ChannelBuffer() : data(PIXEL_STRING_ZERO_SOURCE + 8, 0) {
        data[PIXEL_STRING_FULL_SOURCE] = 255;
    }
    std::vector<uint8_t> data;
};
