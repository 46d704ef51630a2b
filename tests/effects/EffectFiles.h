#pragma once
// Effect sequence (ESEQ) files written byte by byte for the tests: "ESEQ",
// four spare bytes, then little-endian 32-bit channels per frame, 1-based
// first channel and channel count of the one range, then the frames.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

inline void eseqPut32(std::vector<uint8_t>& d, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        d.push_back((uint8_t)(v >> (8 * i)));
    }
}

// Every frame must have the same size.
inline bool writeESEQ(const std::string& path, uint32_t firstChannel,
                      const std::vector<std::vector<uint8_t>>& frames) {
    const uint32_t count = frames.empty() ? 0 : (uint32_t)frames[0].size();
    std::vector<uint8_t> d = {'E', 'S', 'E', 'Q', 0, 0, 0, 0};
    eseqPut32(d, count);
    eseqPut32(d, firstChannel);
    eseqPut32(d, count);
    for (const auto& f : frames) {
        d.insert(d.end(), f.begin(), f.end());
    }
    FILE* out = fopen(path.c_str(), "wb");
    if (!out) {
        return false;
    }
    bool ok = fwrite(d.data(), 1, d.size(), out) == d.size();
    return fclose(out) == 0 && ok;
}
