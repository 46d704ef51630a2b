/*
 * Turns a buffer of GPIO words back into panel pixels and proves that no other bit in it is set.
 * DecodePanelFrame checks the configuration, resolves the interleave code, and builds a table from
 * pixel position to scan row and clock, which must be one-to-one. It then reads the colour planes
 * of each output and chain panel through that table, marking each bit it looks at. Set bits left
 * unmarked at the end make the decode fail, so misplaced data is reported and not silently
 * ignored.
 */
#include "PanelFrameDecoder.h"

#include <cstdlib>
#include <sstream>

namespace {

constexpr int kBanks = 4;            // words per clock, one per GPIO bank
constexpr int kMaxDepth = 16;        // values are kept in 16 bits
constexpr int64_t kMaxFrameWords = int64_t(1) << 26;  // 256 MiB: far above any real frame
constexpr int kStrayReported = 5;    // stray bits named in the message
constexpr int kMaxSide = 1 << 16;    // keeps every size product inside 64 bits

// Stripe cluster panels: start clock of each 8-clock group, by
// 4 * (row mod 8) + (column group mod 4).
constexpr int kStripeMapping[32] = {32, 48, 96, 112, 32, 48, 96, 112, 40, 56, 104, 120,
                                    40, 56, 104, 120, 0,  16, 64, 80,  0,  16, 64, 80,
                                    8,  24, 72, 88,  8,  24, 72, 88};

int zigZagCol(int I, int H, int S, int row, int col) {
    int q = col / I;
    int r = col % I;
    int e = row / S;
    if (S == 2) {
        if (!(row & 2)) r = I - 1 - r;
    } else if (I == 4) {
        // Blocks of 4 are not mirrored; the two bands trade places in odd blocks instead. With S =
        // 8, row 3 there gets band 1 and row 11 band 0.
        if (q & 1) e = (row < S ? S + row : row - S) / S;
    } else if (!(((2 * row) / S) & 2)) {
        // (2 * row / S) & 2 is set in odd bands, so even bands run right to left and odd ones left
        // to right.
        r = I - 1 - r;
    }
    return r + I * (e + (q * H / S) / 2);
}

int bitOf(int v, int n) { return (v >> n) & 1; }

}  // namespace

bool ParsePanelInterleave(const std::string& code, int height, int scan, PanelInterleave& out,
                          std::string& error) {
    PanelInterleave il;
    if (code == "8z" || code == "16z" || code == "4z") {
        il.kind = PanelInterleaveKind::ZigZag;
        // atoi stops at the letter, so "16z" gives 16.
        il.interleave = std::atoi(code.c_str());
    } else if (code == "8f" || code == "16f" || code == "32f" || code == "64f") {
        il.kind = PanelInterleaveKind::Simple;
        il.flip = true;
        il.interleave = std::atoi(code.c_str());
    } else if (code == "8c") {
        il.kind = PanelInterleaveKind::ZigZagCluster;
        il.interleave = 8;
    } else if (code == "8s") {
        il.kind = PanelInterleaveKind::Stripe;
        il.interleave = 8;
    } else {
        il.kind = PanelInterleaveKind::Simple;
        // Codes not listed above are read as a plain number; text without leading digits gives 0.
        il.interleave = static_cast<int>(std::strtol(code.c_str(), nullptr, 10));
    }
    if (il.interleave < 0) {
        error = "negative interleave '" + code + "'";
        return false;
    }
    // When the height is twice the scan, each row of a half has a scan row of its own and nothing
    // is folded, so the code is ignored. Otherwise 0 is replaced by a simple interleave of 8.
    bool interleaved = height != 2 * scan;
    if (interleaved && il.interleave == 0) {
        il.kind = PanelInterleaveKind::Simple;
        il.flip = false;
        il.interleave = 8;
    }
    if (!interleaved || il.interleave == 0) il = PanelInterleave();
    // Written on success only; after an error the caller's value is unchanged.
    out = il;
    return true;
}

// row counts within the upper or lower half, 0 to height / 2 - 1, as both halves are clocked out
// together. Unless the kind is None, il.interleave must not be 0, because it divides.
void MapPanelPosition(const PanelInterleave& il, int width, int height, int scan, int row, int col,
                      int& scanRow, int& clock) {
    (void)width;
    const int I = il.interleave;
    const int H = height;
    const int S = scan;
    if (il.kind == PanelInterleaveKind::None) {
        scanRow = row;
        clock = col;
        return;
    }
    scanRow = row % S;
    const int q = col / I;
    const int r = col % I;
    switch (il.kind) {
        case PanelInterleaveKind::Simple: {
            int e;
            if (!il.flip) {
                // The last band is clocked out first. With I = 8, height 32 and scan 8, column 0
                // of row 0 is clock 8 and of row 8 clock 0.
                e = row / S;
            } else {
                // Flipped, those two bands swap: row 0 gets e = 1 and clock 0, row 8 gets e = 0
                // and clock 8.
                e = (row & S) ? 0 : (row | S) / S;
            }
            clock = r + I * ((H / S) / 2 - e - 1 + (q * H / S) / 2);
            break;
        }
        case PanelInterleaveKind::ZigZag:
            clock = zigZagCol(I, H, S, row, col);
            break;
        case PanelInterleaveKind::ZigZagCluster:
            if (S == 2) {
                // The block number and bits 1 and 2 of the row form v, whose bits are reordered
                // into the 8-clock group t. Row 0 column 0 gives t = 8 and, mirrored, clock 71;
                // row 2 column 8 gives v = 5, t = 11 and clock 88.
                int v = q | ((2 * row) & 12);
                int t = ((1 - bitOf(v, 3)) << 3) | (bitOf(v, 1) << 2) | (bitOf(v, 0) << 1) |
                        bitOf(v, 2);
                clock = ((col & 7) ^ ((row & 2) ? 0 : 7)) + 8 * t;
            } else {
                clock = zigZagCol(I, H, S, row, col);
            }
            break;
        case PanelInterleaveKind::Stripe:
            // The pattern repeats every 8 rows and every 4 column groups: row 0 column 9 is 1 + 48
            // = 49, row 4 column 0 is 0.
            clock = r + kStripeMapping[4 * (row % 8) + (q % 4)];
            break;
        case PanelInterleaveKind::None:
            break;
    }
}

namespace {

// Sizes are checked first, because the later conditions divide by the scan and multiply the sides.
// The first problem found is the one reported.
bool checkConfig(const PanelFrameConfig& c, std::string& error) {
    std::ostringstream e;
    if (c.width < 1 || c.height < 2 || c.scan < 1 || c.longestChain < 1 || c.width > kMaxSide ||
        c.height > kMaxSide || c.longestChain > kMaxSide) {
        e << "bad panel size " << c.width << "x" << c.height << " scan " << c.scan << " chain "
          << c.longestChain;
    } else if (c.height % (2 * c.scan) != 0) {
        e << "panel height " << c.height << " is no multiple of twice the scan " << c.scan;
    } else if (c.colorDepth < 1 || c.colorDepth > kMaxDepth) {
        e << "bad colour depth " << c.colorDepth;
    } else if (static_cast<int>(c.bitOrder.size()) != c.colorDepth) {
        e << "bit order has " << c.bitOrder.size() << " entries for depth " << c.colorDepth;
    } else if (int64_t(c.width) * c.height * c.longestChain * c.colorDepth * kBanks / 2 >
               kMaxFrameWords) {
        e << "frame too large to decode";
    }
    if (!e.str().empty()) {
        error = e.str();
        return false;
    }
    // The length equals the depth, so entries in range and without repeats cover each value bit
    // once. A repeat would let two planes write the same bit.
    std::vector<bool> seenBit(c.colorDepth, false);
    for (int b : c.bitOrder) {
        if (b < 0 || b >= c.colorDepth || seenBit[b]) {
            error = "bit order is no permutation of 0 .. depth-1 (bit " + std::to_string(b) + ")";
            return false;
        }
        seenBit[b] = true;
    }
    // Two colours on one pin would read the same bits and could not be told apart.
    std::vector<bool> seenPin(kBanks * 32, false);
    for (const PanelOutputPins& o : c.outputs) {
        for (int half = 0; half < 2; ++half) {
            for (int k = 0; k < 3; ++k) {
                const PanelPin& p = half ? o.lower[k] : o.upper[k];
                std::string name = "output " + std::to_string(o.output) +
                                   (half ? " lower" : " upper") + " colour " + std::to_string(k);
                if (p.bank < 0 || p.bank >= kBanks || p.bit < 0 || p.bit > 31) {
                    error = name + ": pin out of range";
                    return false;
                }
                if (seenPin[p.bank * 32 + p.bit]) {
                    error = name + ": pin bank " + std::to_string(p.bank) + " bit " +
                            std::to_string(p.bit) + " already used";
                    return false;
                }
                seenPin[p.bank * 32 + p.bit] = true;
            }
        }
    }
    return true;
}

}  // namespace

bool DecodePanelFrame(const PanelFrameConfig& config, const uint32_t* words, size_t count,
                      PanelFrameDecoded& out, std::string& error) {
    if (!checkConfig(config, error)) return false;
    const int W = config.width;
    const int H = config.height;
    const int S = config.scan;
    const int L = config.longestChain;
    const int d = config.colorDepth;

    PanelInterleave il;
    if (!ParsePanelInterleave(config.interleave, H, S, il, error)) return false;

    const int64_t panelClocks = int64_t(W) * H / (2 * S);  // one panel's part of a scan row
    // R is the words of one scan row of one plane over the whole chain, Q those of all planes of a
    // scan row. A chain of 2 panels of 64x32 at scan 8 and depth 8 gives R = 1024, Q = 8192 and a
    // frame of 65536 words.
    const int64_t R = int64_t(kBanks) * W * L * H / (2 * S);
    const int64_t Q = int64_t(d) * R;
    const int64_t frameWords = Q * S;
    // A longer buffer is accepted, but its surplus words must be zero, because the stray check
    // runs over all of `count`.
    if (static_cast<int64_t>(count) < frameWords || words == nullptr) {
        error = "buffer holds " + std::to_string(count) + " words, the frame needs " +
                std::to_string(frameWords);
        return false;
    }

    // Forward map of the interleave, checked to be one-to-one into the
    // panel's own part of the scan rows.
    const int rows = H / 2;
    std::vector<int> scanRowOf(static_cast<size_t>(rows) * W);
    std::vector<int64_t> clockOf(scanRowOf.size());
    // Which pixel holds each scan row and clock, -1 while free. There are as many slots as pixels
    // in half a panel, so a map without collisions also leaves no gap.
    std::vector<int> takenBy(static_cast<size_t>(S * panelClocks), -1);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < W; ++x) {
            int sr = 0;
            int clk = 0;
            MapPanelPosition(il, W, H, S, y, x, sr, clk);
            std::ostringstream e;
            if (sr < 0 || sr >= S || clk < 0 || clk >= panelClocks) {
                e << "interleave '" << config.interleave << "' sends row " << y << " column " << x
                  << " to scan row " << sr << " clock " << clk << ", outside the panel's "
                  << S << " x " << panelClocks;
                error = e.str();
                return false;
            }
            int& owner = takenBy[static_cast<size_t>(sr * panelClocks + clk)];
            if (owner >= 0) {
                e << "interleave '" << config.interleave << "' sends row " << y << " column " << x
                  << " and row " << owner / W << " column " << owner % W << " to scan row " << sr
                  << " clock " << clk;
                error = e.str();
                return false;
            }
            // Stored as one index, which the collision message splits again with / and %.
            owner = y * W + x;
            scanRowOf[static_cast<size_t>(y) * W + x] = sr;
            clockOf[static_cast<size_t>(y) * W + x] = clk;
        }
    }

    out.width = W;
    out.height = H;
    out.longestChain = L;
    out.pixels.assign(config.outputs.size(),
                      std::vector<std::vector<uint16_t>>(
                          L, std::vector<uint16_t>(static_cast<size_t>(W) * H * 3, 0)));
    // The bits some pixel accounts for, word by word, over the whole buffer.
    std::vector<uint32_t> explained(count, 0);
    // By row, the planes of a scan row follow one another; otherwise a plane runs through all scan
    // rows before the next. In the example above the plane and row steps are 1024 and 8192 by row,
    // and 8192 and 1024 otherwise.
    const int64_t planeStep = config.outputByRow ? R : int64_t(S) * R;
    const int64_t rowStep = config.outputByRow ? Q : R;

    for (size_t oi = 0; oi < config.outputs.size(); ++oi) {
        const PanelOutputPins& pins = config.outputs[oi];
        for (int c = 0; c < L; ++c) {
            // What is clocked out first travels farthest, so the chain's last panel has offset 0.
            // In the same example panel 0 starts at word 512, which is 128 clocks of 4 words.
            const int64_t offset = (int64_t(W) * (L - c - 1) * H * 4 / S) / 2;
            std::vector<uint16_t>& px = out.pixels[oi][c];
            for (int y = 0; y < rows; ++y) {
                for (int x = 0; x < W; ++x) {
                    const size_t at = static_cast<size_t>(y) * W + x;
                    const int64_t clockWord = rowStep * scanRowOf[at] + offset + 4 * clockOf[at];
                    for (int k = 0; k < d; ++k) {
                        const int64_t base = clockWord + k * planeStep;
                        for (int half = 0; half < 2; ++half) {
                            // The lower half shares the clock word with the upper and differs only
                            // in its pins; its pixels follow `rows` rows further down.
                            const size_t m = at + (half ? static_cast<size_t>(rows) * W : 0);
                            for (int colour = 0; colour < 3; ++colour) {
                                const PanelPin& p = half ? pins.lower[colour] : pins.upper[colour];
                                const size_t w = static_cast<size_t>(base + p.bank);
                                const uint32_t mask = uint32_t(1) << p.bit;
                                // Marked whether the bit is set or not, as a clear bit is a valid
                                // pixel value too.
                                explained[w] |= mask;
                                if (words[w] & mask) {
                                    // Plane k carries value bit bitOrder[k]: an entry of 7 adds
                                    // 128 to the colour.
                                    px[m * 3 + colour] |=
                                        static_cast<uint16_t>(1u << config.bitOrder[k]);
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    size_t stray = 0;
    std::ostringstream e;
    for (size_t i = 0; i < count; ++i) {
        // What remains is set on a pin or in a word that belongs to no pixel.
        uint32_t bits = words[i] & ~explained[i];
        for (int b = 0; bits != 0 && b < 32; ++b) {
            if (!(bits & (uint32_t(1) << b))) continue;
            // Only the first few are named, but the count goes on through the whole buffer.
            if (stray < kStrayReported) e << (stray ? ", " : "") << "word " << i << " bit " << b;
            ++stray;
            bits &= ~(uint32_t(1) << b);
        }
    }
    // `out` is already filled at this point, so the pixels can still be looked at after this
    // failure.
    if (stray) {
        error = std::to_string(stray) + " stray bits no pixel explains: " + e.str() +
                (stray > kStrayReported ? ", ..." : "");
        return false;
    }
    return true;
}
