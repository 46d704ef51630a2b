#pragma once
// Reading the PRU string outputs' frames back, written from the frame
// layouts alone (not from the outputs' code), for the unit tests and the
// daemon-level tests alike.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace stringframes {

// The PRU string frame: byte k of the port in slot `slot` of `slots` is at
// frame[slot + k x slots].
inline std::vector<uint8_t> Deinterleave(const uint8_t* frame, int slots, int slot, int n) {
    std::vector<uint8_t> out;
    for (int k = 0; k < n; k++) {
        out.push_back(frame[slot + (size_t)k * slots]);
    }
    return out;
}

// The shift-register frame: 64 bytes per byte position, eight bit planes of
// eight chain positions, most significant bit first; bit `line` of byte
// p x 64 + (7 - b) x 8 + index is bit b of byte p of the string on (line, index).
inline std::vector<uint8_t> FromPlanes(const uint8_t* frame, int line, int index, int n) {
    std::vector<uint8_t> out;
    for (int p = 0; p < n; p++) {
        uint8_t v = 0;
        for (int b = 0; b < 8; b++) {
            if (frame[(size_t)p * 64 + (7 - b) * 8 + index] & (1u << line)) {
                v |= (uint8_t)(1u << b);
            }
        }
        out.push_back(v);
    }
    return out;
}

} // namespace stringframes
