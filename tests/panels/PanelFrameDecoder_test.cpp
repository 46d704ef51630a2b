// The panel frame decoder: the interleave handlers against hand-worked
// positions, single bits placed by hand, round trips through a small encoder
// that follows the frame-layout steps, and the errors it must raise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "PanelFrameDecoder.h"
#include "common.h"

namespace {

// Bit orders as the output sends them by depth when not by row.
const std::map<int, std::vector<int>> kBitOrders = {
    {6, {5, 2, 1, 4, 3, 0}},
    {8, {7, 3, 5, 1, 2, 6, 4, 0}},
    {10, {9, 4, 1, 6, 3, 8, 2, 7, 5, 0}},
    {12, {11, 5, 8, 2, 4, 1, 7, 10, 3, 9, 6, 0}},
};

std::vector<int> bitOrder(int depth, bool byRow) {
    if (!byRow) return kBitOrders.at(depth);
    std::vector<int> order;
    for (int b = depth - 1; b >= 0; --b) order.push_back(b);
    return order;
}

// Output n's pins: six distinct (bank, bit) pairs spread over the banks.
PanelOutputPins pinsFor(int n) {
    PanelOutputPins p;
    p.output = n;
    for (int k = 0; k < 3; ++k) {
        p.upper[k] = {(n + k) % 4, 6 * n + k};
        p.lower[k] = {(n + k + 2) % 4, 6 * n + 3 + k};
    }
    return p;
}

using Values = std::vector<std::vector<std::vector<uint16_t>>>;  // [output][chain][m*3+k]

// Encodes a frame the way the layout steps describe: clear the buffer; per
// output and chain position the panel offset; per panel row the mapped scan
// row; per column the mapped clock; per bit of the bit order the masks of the
// six values that have it, the plane step after each bit.
std::vector<uint32_t> encode(const PanelFrameConfig& c, const Values& values,
                             size_t extraWords = 0) {
    const int W = c.width, H = c.height, S = c.scan, L = c.longestChain, d = c.colorDepth;
    const int64_t R = 4 * (int64_t(W) * L * H / (2 * S));
    const int64_t Q = d * R;
    std::vector<uint32_t> buf(static_cast<size_t>(Q * S) + extraWords, 0);
    PanelInterleave il;
    std::string error;
    EXPECT_TRUE(ParsePanelInterleave(c.interleave, H, S, il, error)) << error;
    for (size_t o = 0; o < c.outputs.size(); ++o) {
        const PanelOutputPins& pins = c.outputs[o];
        for (int chain = 0; chain < L; ++chain) {
            const int64_t offset = (int64_t(W) * (L - chain - 1) * H * 4 / S) / 2;
            const std::vector<uint16_t>& px = values[o][chain];
            for (int y = 0; y < H / 2; ++y) {
                int scanRow = 0, clock = 0;
                MapPanelPosition(il, W, H, S, y, 0, scanRow, clock);
                const int64_t base = (c.outputByRow ? Q : R) * scanRow + offset;
                for (int x = 0; x < W; ++x) {
                    uint16_t v[6];
                    for (int k = 0; k < 3; ++k) {
                        v[k] = px[(size_t(y) * W + x) * 3 + k];
                        v[3 + k] = px[(size_t(y + H / 2) * W + x) * 3 + k];
                    }
                    MapPanelPosition(il, W, H, S, y, x, scanRow, clock);
                    int64_t w = 4 * int64_t(clock);
                    for (int b : c.bitOrder) {
                        for (int i = 0; i < 6; ++i) {
                            if (!(v[i] & (1u << b))) continue;
                            const PanelPin& pin = i < 3 ? pins.upper[i] : pins.lower[i - 3];
                            buf[static_cast<size_t>(base + w + pin.bank)] |= 1u << pin.bit;
                        }
                        w += c.outputByRow ? R : S * R;
                    }
                }
            }
        }
    }
    return buf;
}

// Deterministic values of `depth` bits; chain positions in `empty` stay 0.
Values makeValues(const PanelFrameConfig& c, uint32_t seed, int emptyChain = -1) {
    Values v(c.outputs.size(), std::vector<std::vector<uint16_t>>(
                                   c.longestChain,
                                   std::vector<uint16_t>(size_t(c.width) * c.height * 3, 0)));
    uint32_t s = seed;
    for (auto& out : v) {
        for (int chain = 0; chain < c.longestChain; ++chain) {
            if (chain == emptyChain) continue;
            for (auto& e : out[chain]) {
                s = s * 1103515245u + 12345u;
                e = static_cast<uint16_t>((s >> 8) & ((1u << c.colorDepth) - 1));
            }
        }
    }
    return v;
}

PanelFrameConfig config(int W, int H, int S, int L, int d, bool byRow, const std::string& il,
                        int outputs) {
    PanelFrameConfig c;
    c.width = W;
    c.height = H;
    c.scan = S;
    c.longestChain = L;
    c.colorDepth = d;
    c.outputByRow = byRow;
    c.bitOrder = bitOrder(d, byRow);
    c.interleave = il;
    for (int n = 0; n < outputs; ++n) c.outputs.push_back(pinsFor(n));
    return c;
}

TEST(PanelFrameDecoder, InterleaveHandlersPlaceColumnsAsTabled) {
    struct Case {
        const char* code;
        int W, H, S, row, col;
        int scanRow, clock;
    };
    const Case cases[] = {
        // Simple, I = 8 by default when the height is not twice the scan.
        {"", 32, 16, 4, 0, 0, 0, 8},
        {"", 32, 16, 4, 0, 8, 0, 24},
        {"", 32, 16, 4, 4, 0, 0, 0},
        {"8", 32, 16, 4, 5, 9, 1, 17},
        // Flip swaps the two row groups.
        {"8f", 32, 16, 4, 0, 0, 0, 0},
        {"8f", 32, 16, 4, 4, 0, 0, 8},
        // Stripe cluster.
        {"8s", 32, 16, 2, 0, 3, 0, 35},
        {"8s", 32, 16, 2, 2, 8, 0, 56},
        {"8s", 32, 16, 2, 7, 31, 1, 95},
        // Zig-zag: the group is reversed unless bit 1 of 2*row/S is set.
        {"8z", 32, 16, 4, 0, 0, 0, 7},
        {"8z", 32, 16, 4, 4, 0, 0, 8},
        {"8z", 32, 16, 4, 0, 8, 0, 23},
        // Zig-zag, I = 4: odd groups swap the row halves.
        {"4z", 32, 16, 4, 0, 0, 0, 0},
        {"4z", 32, 16, 4, 0, 4, 0, 12},
        {"4z", 32, 16, 4, 4, 4, 0, 8},
        // Zig-zag, scan 2: reversed unless bit 1 of the row is set.
        {"8z", 32, 16, 2, 0, 1, 0, 6},
        {"8z", 32, 16, 2, 2, 1, 0, 9},
        // Zig-zag cluster, scan 2: the group number's bits shuffled.
        {"8c", 32, 16, 2, 0, 0, 0, 71},
        {"8c", 32, 16, 2, 2, 0, 0, 72},
        {"8c", 32, 16, 2, 0, 8, 0, 87},
        // Height twice the scan: no interleave whatever the code.
        {"8z", 32, 16, 8, 3, 5, 3, 5},
        {"", 32, 16, 8, 7, 31, 7, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("code '") + c.code + "' H " + std::to_string(c.H) + " S " +
                     std::to_string(c.S) + " row " + std::to_string(c.row) + " col " +
                     std::to_string(c.col));
        PanelInterleave il;
        std::string error;
        ASSERT_TRUE(ParsePanelInterleave(c.code, c.H, c.S, il, error)) << error;
        int scanRow = -1, clock = -1;
        MapPanelPosition(il, c.W, c.H, c.S, c.row, c.col, scanRow, clock);
        EXPECT_EQ(scanRow, c.scanRow);
        EXPECT_EQ(clock, c.clock);
    }
}

TEST(PanelFrameDecoder, InterleaveCodesSelectHandlers) {
    struct Case {
        const char* code;
        int H, S;
        PanelInterleaveKind kind;
        int interleave;
        bool flip;
    };
    const Case cases[] = {
        {"8z", 16, 4, PanelInterleaveKind::ZigZag, 8, false},
        {"16z", 32, 8, PanelInterleaveKind::ZigZag, 16, false},
        {"32f", 16, 4, PanelInterleaveKind::Simple, 32, true},
        {"8c", 16, 2, PanelInterleaveKind::ZigZagCluster, 8, false},
        {"8s", 16, 2, PanelInterleaveKind::Stripe, 8, false},
        {"16", 16, 4, PanelInterleaveKind::Simple, 16, false},
        {"junk", 16, 4, PanelInterleaveKind::Simple, 8, false},
        {"8s", 16, 8, PanelInterleaveKind::None, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        PanelInterleave il;
        std::string error;
        ASSERT_TRUE(ParsePanelInterleave(c.code, c.H, c.S, il, error)) << error;
        EXPECT_EQ(il.kind, c.kind);
        EXPECT_EQ(il.interleave, c.interleave);
        EXPECT_EQ(il.flip, c.flip);
    }
    PanelInterleave il;
    std::string error;
    EXPECT_FALSE(ParsePanelInterleave("-8", 16, 4, il, error));
    EXPECT_NE(error.find("negative"), std::string::npos) << error;
}

// One bit placed by hand, word index worked out from the layout rules, must
// come back as exactly one value of one pixel.
TEST(PanelFrameDecoder, SingleHandPlacedBits) {
    struct Case {
        bool byRow;
        int chainLength, chain, x, y, colour;
        size_t word;
        int bit;
        uint16_t value;
    };
    // W 4, H 4, S 2, depth 6 (planes send bits 5, 2, 1, 4, 3, 0 when by
    // depth, 5 .. 0 by row). Chain 1: R = 16, Q = 96. Chain 2: R = 32,
    // Q = 192, position 0 starts 16 words in.
    const Case cases[] = {
        // Upper (1, 1) colour 1 on bank 1 bit 2, first plane (bit 5).
        {false, 1, 0, 1, 1, 1, 16 * 1 + 4 * 1 + 1, 2, 32},
        {true, 1, 0, 1, 1, 1, 96 * 1 + 4 * 1 + 1, 2, 32},
        // Lower (2, 3) colour 0 on bank 2 bit 3, second plane: bit 2 by
        // depth (plane step S * R = 32), bit 4 by row (plane step R = 16).
        {false, 1, 0, 2, 3, 0, 16 * 1 + 4 * 2 + 32 + 2, 3, 4},
        {true, 1, 0, 2, 3, 0, 96 * 1 + 4 * 2 + 16 + 2, 3, 16},
        // Last plane, bit 0 either way.
        {false, 1, 0, 3, 0, 2, 4 * 3 + 5 * 32 + 2, 2, 1},
        {true, 1, 0, 3, 0, 2, 4 * 3 + 5 * 16 + 2, 2, 1},
        // Chain of two: position 0 is sent after position 1.
        {false, 2, 0, 0, 0, 0, 16 + 0, 0, 32},
        {false, 2, 1, 0, 0, 0, 0, 0, 32},
        {true, 2, 0, 3, 1, 0, 192 + 16 + 12, 0, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("word " + std::to_string(c.word) + " bit " + std::to_string(c.bit) +
                     (c.byRow ? " by row" : " by depth"));
        PanelFrameConfig cfg = config(4, 4, 2, c.chainLength, 6, c.byRow, "", 0);
        PanelOutputPins pins;
        pins.upper[0] = {0, 0};
        pins.upper[1] = {1, 2};
        pins.upper[2] = {2, 2};
        pins.lower[0] = {2, 3};
        pins.lower[1] = {3, 0};
        pins.lower[2] = {0, 1};
        cfg.outputs.push_back(pins);
        std::vector<uint32_t> words(static_cast<size_t>(96 * c.chainLength * 2), 0);
        ASSERT_LT(c.word, words.size());
        words[c.word] = 1u << c.bit;
        PanelFrameDecoded out;
        std::string error;
        ASSERT_TRUE(DecodePanelFrame(cfg, words.data(), words.size(), out, error)) << error;
        for (int chain = 0; chain < c.chainLength; ++chain) {
            for (int y = 0; y < 4; ++y) {
                for (int x = 0; x < 4; ++x) {
                    for (int k = 0; k < 3; ++k) {
                        bool hit = chain == c.chain && x == c.x && y == c.y && k == c.colour;
                        EXPECT_EQ(out.value(0, chain, x, y, k), hit ? c.value : 0)
                            << "chain " << chain << " (" << x << ", " << y << ") colour " << k;
                    }
                }
            }
        }
    }
}

TEST(PanelFrameDecoder, RoundTripsEncodedFrames) {
    struct Case {
        int W, H, S, L, d;
        bool byRow;
        const char* interleave;
        int outputs;
        int emptyChain;
    };
    const Case cases[] = {
        {4, 4, 2, 1, 6, false, "", 1, -1},
        {8, 8, 4, 1, 8, true, "", 2, -1},
        {8, 16, 4, 2, 8, false, "", 2, -1},
        {8, 16, 4, 2, 8, true, "8z", 3, 0},
        {8, 16, 4, 1, 8, false, "8f", 1, -1},
        {8, 16, 4, 2, 10, false, "4z", 1, -1},
        {32, 16, 2, 2, 8, false, "8s", 2, -1},
        {32, 16, 2, 2, 8, true, "8s", 1, 1},
        {32, 16, 2, 1, 12, false, "8c", 1, -1},
        {16, 32, 8, 2, 12, true, "16z", 2, -1},
        {8, 16, 8, 3, 6, true, "", 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.W) + "x" + std::to_string(c.H) + " S " +
                     std::to_string(c.S) + " L " + std::to_string(c.L) + " d " +
                     std::to_string(c.d) + (c.byRow ? " by row" : " by depth") + " '" +
                     c.interleave + "'");
        PanelFrameConfig cfg = config(c.W, c.H, c.S, c.L, c.d, c.byRow, c.interleave, c.outputs);
        Values values = makeValues(cfg, 7u * c.W + c.H + c.d, c.emptyChain);
        // Trailing words stand for the rest of a buffer sized for depth 8.
        std::vector<uint32_t> words = encode(cfg, values, 64);
        PanelFrameDecoded out;
        std::string error;
        ASSERT_TRUE(DecodePanelFrame(cfg, words.data(), words.size(), out, error)) << error;
        ASSERT_EQ(out.pixels.size(), values.size());
        for (size_t o = 0; o < values.size(); ++o) {
            for (int chain = 0; chain < c.L; ++chain) {
                EXPECT_EQ(out.pixels[o][chain], values[o][chain])
                    << "output " << o << " chain " << chain;
            }
        }
    }
}

TEST(PanelFrameDecoder, StrayBitsAreReported) {
    PanelFrameConfig cfg = config(8, 16, 4, 2, 8, false, "", 2);
    Values values = makeValues(cfg, 99);
    std::vector<uint32_t> words = encode(cfg, values, 16);
    const size_t frameWords = words.size() - 16;
    struct Case {
        size_t word;
        int bit;
    };
    const Case cases[] = {
        {5, 31},                // a pin no output uses
        {frameWords + 3, 0},    // past the frame
        {0, pinsFor(0).upper[1].bit},  // a used pin, but on the wrong bank's word
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("word " + std::to_string(c.word) + " bit " + std::to_string(c.bit));
        std::vector<uint32_t> bad = words;
        ASSERT_EQ(bad[c.word] & (1u << c.bit), 0u);
        bad[c.word] |= 1u << c.bit;
        PanelFrameDecoded out;
        std::string error;
        EXPECT_FALSE(DecodePanelFrame(cfg, bad.data(), bad.size(), out, error));
        EXPECT_NE(error.find("1 stray bits"), std::string::npos) << error;
        EXPECT_NE(error.find("word " + std::to_string(c.word) + " bit " + std::to_string(c.bit)),
                  std::string::npos)
            << error;
        // The pixels still decode, so a test can show what did arrive.
        ASSERT_EQ(out.pixels.size(), 2u);
        EXPECT_EQ(out.pixels[1][1], values[1][1]);
    }
}

TEST(PanelFrameDecoder, RefusesWhatItCannotDecode) {
    struct Case {
        const char* what;
        PanelFrameConfig cfg;
        size_t words;  // 0: the frame's own size
        const char* message;
    };
    PanelFrameConfig shared = config(8, 16, 4, 1, 8, false, "", 2);
    shared.outputs[1].lower[2] = shared.outputs[0].upper[0];
    PanelFrameConfig badBank = config(8, 16, 4, 1, 8, false, "", 1);
    badBank.outputs[0].upper[0].bank = 4;
    PanelFrameConfig badOrder = config(8, 16, 4, 1, 8, false, "", 1);
    badOrder.bitOrder[1] = 7;
    PanelFrameConfig shortOrder = config(8, 16, 4, 1, 8, false, "", 1);
    shortOrder.bitOrder.pop_back();
    const Case cases[] = {
        // Flip on a panel with four row groups sends rows 4 and 12 to one clock.
        {"flip collision", config(8, 32, 4, 1, 8, false, "8f", 1), 0, "and row"},
        // Stripe on a 64-wide panel repeats its groups every 32 columns.
        {"stripe too wide", config(64, 16, 2, 1, 8, false, "8s", 1), 0, "and row"},
        // Stripe with scan 4 needs more clocks than the panel's share.
        {"stripe scan 4", config(32, 16, 4, 2, 8, true, "8s", 1), 0, "outside"},
        // An interleave wider than the panel leaves its part of the scan row.
        {"interleave wider than panel", config(32, 16, 4, 1, 8, false, "64f", 1), 0, "outside"},
        {"short buffer", config(8, 16, 4, 2, 8, false, "", 1), 1000, "the frame needs 4096"},
        {"shared pin", shared, 0, "already used"},
        {"bank 4", badBank, 0, "out of range"},
        {"bit order repeats", badOrder, 0, "no permutation"},
        {"bit order short", shortOrder, 0, "entries for depth"},
        {"height not a multiple of twice the scan", config(8, 12, 4, 1, 8, false, "", 1), 0,
         "no multiple"},
        {"negative interleave", config(8, 16, 4, 1, 8, false, "-8", 1), 0, "negative"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PanelFrameConfig& cfg = c.cfg;
        size_t n = c.words ? c.words
                           : size_t(cfg.width) * cfg.height * cfg.longestChain * cfg.colorDepth * 2;
        std::vector<uint32_t> words(n, 0);
        PanelFrameDecoded out;
        std::string error;
        EXPECT_FALSE(DecodePanelFrame(cfg, words.data(), words.size(), out, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

// The hand-written golden files for the panel output must agree with each
// other: every data-pin line of the header with the pin the pinout names and
// the bank and bit the fake pin table gives it, the PWM lines with the oe pin.
TEST(PanelGoldenFiles, HeaderAgreesWithPinoutAndPinTable) {
    const std::string dir = std::string(RIX_PANELS_TEST_DIR) + "/data/bbbmatrix/";
    Json::Value config, pinout, pins;
    ASSERT_TRUE(LoadJsonFromFile(dir + "config.json", config));
    ASSERT_TRUE(LoadJsonFromFile(dir + "pinout.json", pinout));
    ASSERT_TRUE(LoadJsonFromFile(dir + "pins.json", pins));
    std::ifstream in(dir + "header.hp");
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string header = buf.str();
    ASSERT_FALSE(header.empty());

    bool carries[8] = {};
    int outputs = 0;
    for (const Json::Value& p : config["panels"]) {
        carries[p["outputNumber"].asInt()] = true;
        outputs = std::max(outputs, p["outputNumber"].asInt() + 1);
    }
    for (int o = 0; o < 8; ++o) {
        SCOPED_TRACE("output " + std::to_string(o + 1));
        if (!carries[o] || o >= outputs) {
            EXPECT_NE(header.find("#define NO_OUTPUT_" + std::to_string(o + 1) + "\n\n"),
                      std::string::npos);
            continue;
        }
        std::string block;
        for (const char* row : {"1", "2"}) {
            for (const char* colour : {"r", "g", "b"}) {
                const std::string name =
                    pinout["outputs"][o]["pins"][std::string(colour) + row].asString();
                ASSERT_TRUE(pins.isMember(name)) << name;
                const std::string key = colour + std::to_string(o + 1) + row;
                block += "#define " + key + "_gpio " + pins[name]["gpioBank"].asString() + "\n";
                block += "#define " + key + "_pin  " + pins[name]["gpioBit"].asString() + "\n";
            }
            block += "\n";
        }
        EXPECT_NE(header.find(block), std::string::npos) << block;
    }
    const Json::Value& oe = pins[pinout["controls"]["oe"]["pin"].asString()];
    ASSERT_GE(oe["pwm"].asInt(), 99);
    EXPECT_NE(header.find("#define oe_pwm_address " + oe["pwmAddress"].asString() + "\n" +
                          "#define oe_pwm_output " + oe["pwmOutput"].asString() + "\n"),
              std::string::npos);
}

}  // namespace
