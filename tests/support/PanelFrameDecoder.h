#pragma once
/*
 * Reads a frame of LED panel bit-plane words the way the panel hardware would
 * take it and gives back, for every output and chain position, the values the
 * panel's native pixels were sent. Written from the frame-layout rules alone,
 * not from the output that writes the frames, so tests of that output can
 * check its buffers against it.
 *
 * Frame layout (W panel width, H panel height, S scan rows, L longest chain,
 * d colour depth):
 *   - four 32-bit words per clock, one per GPIO bank 0-3;
 *   - R = 4 * (W * L * H / (2 * S)) words per scan row of one bit plane;
 *   - the panel at chain position c starts (W * (L - c - 1) * H * 4 / S) / 2
 *     words into each scan row (the panel farthest down the chain first);
 *   - panel row y (0 <= y < H/2) and column x go, through the interleave, to
 *     scan row y' = mapRow(y) and clock x' = mapCol(y, x); native pixels
 *     (x, y) and (x, y + H/2) share that clock, on the output's upper-half and
 *     lower-half pins;
 *   - the k-th plane sent carries bit bitOrder[k] of each value. By row: word
 *     R*d*y' + offset + 4*x' + k*R + bank; by depth: R*y' + offset + 4*x' +
 *     k*S*R + bank.
 *
 * Interleave codes: "8z", "16z", "4z" zig-zag with I = 8, 16, 4; "8f", "16f",
 * "32f", "64f" simple with flip; "8c" zig-zag cluster; "8s" stripe cluster;
 * any other text is a decimal I for the simple handler without flip ("" is
 * 0). I = 0 with H != 2S means simple with I = 8; with H == 2S no interleave
 * at all. The cluster codes' group tables span 128 clocks, so "8s" and "8c"
 * fill a panel exactly at 32 x 16 with scan 2; elsewhere they collide or
 * leave the panel's part of the scan row, which the decoder reports.
 */

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct PanelPin {
    int bank = 0;  // GPIO bank 0-3: which of the clock's four words
    int bit = 0;   // 0-31 within that word
};

// The data pins of one output: colour k is byte k of the panel's native pixel
// (the panel's own byte order, i.e. the pins "r", "g", "b" in that order).
struct PanelOutputPins {
    int output = 0;     // output number, only for messages
    PanelPin upper[3];  // rows 0 .. H/2-1
    PanelPin lower[3];  // rows H/2 .. H-1
};

struct PanelFrameConfig {
    int width = 32;         // W, native panel width
    int height = 16;        // H, native panel height
    int scan = 8;           // S, rows per scan group
    int longestChain = 1;   // L, panels in the longest chain
    int colorDepth = 8;     // d, bits per colour value (1-16)
    bool outputByRow = false;
    std::vector<int> bitOrder;   // d entries, a permutation of 0 .. d-1, first sent first
    std::string interleave;      // code as configured, see above
    std::vector<PanelOutputPins> outputs;  // outputs in use that carry panels
};

enum class PanelInterleaveKind { None, Simple, ZigZag, ZigZagCluster, Stripe };

struct PanelInterleave {
    PanelInterleaveKind kind = PanelInterleaveKind::None;
    int interleave = 0;  // I
    bool flip = false;   // simple handler only
};

// The handler a code selects for a panel of height H and scan S. False (with
// `error`) for a negative interleave.
bool ParsePanelInterleave(const std::string& code, int height, int scan, PanelInterleave& out,
                          std::string& error);

// Where panel row `row` (0 <= row < H/2) and column `col` go: scan row and
// clock within the panel's part of the scan row. No range checks: the caller
// checks the result.
void MapPanelPosition(const PanelInterleave& il, int width, int height, int scan, int row, int col,
                      int& scanRow, int& clock);

struct PanelFrameDecoded {
    int width = 0;
    int height = 0;
    int longestChain = 0;
    // [index into config.outputs][chain position][(y * W + x) * 3 + k]. Every
    // chain position 0 .. L-1 is decoded; where an output has no panel the
    // caller should expect zeros.
    std::vector<std::vector<std::vector<uint16_t>>> pixels;

    uint16_t value(size_t output, int chain, int x, int y, int k) const {
        return pixels[output][chain][(static_cast<size_t>(y) * width + x) * 3 + k];
    }
};

// Decodes `count` words (at least the d * S * R words of one frame; any
// further words must be zero). False with `error` when the configuration is
// unusable (sizes, H not a multiple of 2S, pins out of range or shared, a bit
// order that is no permutation), when the interleave sends two positions to one clock or a
// position outside the panel's part of the scan row, when the buffer is
// short, or when a bit is set that no pixel explains (the message names the
// first few word indexes and bits and the total). On a stray-bit error
// `out` is still filled, so a test can show both.
bool DecodePanelFrame(const PanelFrameConfig& config, const uint32_t* words, size_t count,
                      PanelFrameDecoded& out, std::string& error);
