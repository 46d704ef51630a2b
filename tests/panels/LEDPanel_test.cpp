// Panel layout: maps by orientation and byte order, the text forms, limits,
// refused positions, the test pattern and the digits.
#include <gtest/gtest.h>

#include <vector>

#include "channeloutput/LEDPanel.h"

namespace {

// With one upright panel at the origin and RGB order, canvas and native numbering coincide, so the
// map must be the identity. 512 pixels of 3 bytes give 1536 entries, and the last pixel's first
// byte sits at 1533 on both sides.
TEST(PanelMatrix, UprightPanelFromText) {
    PanelMatrix m(32, 16);
    // The text fields are output, chain position, orientation, x offset and y offset, separated by
    // colons.
    ASSERT_TRUE(m.AddPanel(std::string("0:0:N:0:0")));
    EXPECT_EQ(m.Width(), 32);
    EXPECT_EQ(m.Height(), 16);
    EXPECT_EQ(m.PixelCount(), 512);
    const auto& map = m.Panel(0).pixelMap;
    ASSERT_EQ(map.size(), 512u * 3);
    EXPECT_EQ(map[0], 0);
    EXPECT_EQ(map[1], 1);
    EXPECT_EQ(map[2], 2);
    EXPECT_EQ(map[3 * 511], 3 * 511);
}

TEST(PanelMatrix, OrientationsAndColorOrders) {
    struct Case {
        char orientation;
        RixColorOrder order;
        int extentW, extentH;
        // Pixels on both sides are numbered row by row, the native ones with the panel's own width
        // and the canvas ones with the width after turning. For R the canvas is 16 wide, so native
        // pixel 1, one step down the right edge, is 15 + 16 = 31.
        int nativePixel;  // native pixel m
        int canvasPixel;  // canvas pixel it reads
        int s0, s1, s2;   // canvas colour taken by bytes 0-2
    };
    const Case cases[] = {
        {'U', kColorOrderRGB, 32, 16, 0, 511, 0, 1, 2},
        // R: native top row at the right edge, native columns running down.
        {'R', kColorOrderRGB, 16, 32, 0, 15, 0, 1, 2},
        {'R', kColorOrderRGB, 16, 32, 1, 15 + 16, 0, 1, 2},
        // L: native top row at the left edge, native columns running up.
        {'L', kColorOrderRGB, 16, 32, 0, 31 * 16, 0, 1, 2},
        {'N', kColorOrderGRB, 32, 16, 0, 0, 1, 0, 2},
        {'N', kColorOrderBGR, 32, 16, 5, 5, 2, 1, 0},
        {'N', kColorOrderBRG, 32, 16, 5, 5, 2, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.orientation) + " order " + std::to_string(c.order));
        PanelMatrix m(32, 16);
        ASSERT_TRUE(m.AddPanel(0, 0, c.orientation, 0, 0, c.order));
        EXPECT_EQ(m.Width(), c.extentW);
        EXPECT_EQ(m.Height(), c.extentH);
        const auto& map = m.Panel(0).pixelMap;
        // The map is indexed by native byte and holds the canvas byte to read. For GRB at pixel 0
        // that gives map[0] = 1 and map[1] = 0; for BGR at pixel 5, map[15] = 17.
        EXPECT_EQ(map[3 * c.nativePixel + 0], 3 * c.canvasPixel + c.s0);
        EXPECT_EQ(map[3 * c.nativePixel + 1], 3 * c.canvasPixel + c.s1);
        EXPECT_EQ(map[3 * c.nativePixel + 2], 3 * c.canvasPixel + c.s2);
    }
}

TEST(PanelMatrix, MapsFollowTheFinalCanvasAndInversion) {
    PanelMatrix m(4, 2, 1);
    ASSERT_TRUE(m.AddPanel(0, 0, 'N', 0, 0, kColorOrderRGB));
    // This panel grows the canvas from 2 rows to 4 after panel 0 was added. A map for panel 0
    // fixed at the earlier height would put its row 0 on canvas row 1, entry 12, instead of row 3,
    // entry 36.
    ASSERT_TRUE(m.AddPanel(1, 0, 'N', 0, 2, kColorOrderRGB));
    // Canvas 4 x 4, rows flipped: panel 0's row 0 is canvas row 3.
    EXPECT_EQ(m.Panel(0).pixelMap[0], 3 * (3 * 4));
    EXPECT_EQ(m.Panel(1).pixelMap[0], 3 * (1 * 4));
    // The result is the highest output index in use, not a count, so two panels on outputs 0 and 1
    // give 1.
    EXPECT_EQ(m.HighestOutput(), 1);
}

TEST(PanelMatrix, RefusedForms) {
    struct Case {
        const char* text;
        bool ok;
    };
    // An empty orientation is accepted, while four or six fields are not. The largest x still fits
    // a 32-bit int after adding the width of 32, so its refusal can't depend on that sum
    // overflowing.
    const Case cases[] = {
        {"0:0::0:0", true},    {"0:0:N:0", false},   {"0:0:X:0:0", false}, {"-1:0:N:0:0", false},
        {"16:0:N:0:0", false}, {"15:0:N:0:0", true}, {"0:-1:N:0:0", false}, {"0:0:N:-32:0", false},
        {"0:0:N:0:-1", false}, {"0:0:N:0:0:0", false}, {"0:0:N:2000000000:0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        PanelMatrix m(32, 16);
        EXPECT_EQ(m.AddPanel(std::string(c.text)), c.ok);
        if (!c.ok) {
            // A refused panel must not leave the canvas grown, so the position has to be checked
            // before the extents change.
            EXPECT_EQ(m.Width(), 0);
            EXPECT_EQ(m.Height(), 0);
            EXPECT_EQ(m.PanelCount(), 0);
        }
    }
    PanelMatrix list(32, 16);
    // The bad middle piece makes the whole call return false, yet the pieces before and after it
    // stay added.
    EXPECT_FALSE(list.ConfigurePanels("0:0:N:0:0|0:0:X:0:0|0:1:N:32:0"));
    EXPECT_EQ(list.PanelCount(), 2); // every piece is tried
}

TEST(PanelMatrix, CapacityLimits) {
    PanelMatrix m(2, 2);
    // The 25th call also returns true although its panel is not kept, so callers can't read true
    // as stored. It still widens the canvas: 2 * 24 + 2 = 50, where the 24 kept panels reach only
    // 48.
    for (int i = 0; i < 25; i++) {
        EXPECT_TRUE(m.AddPanel(0, i, 'N', 2 * i, 0, kColorOrderRGB));
    }
    EXPECT_EQ(m.PanelCount(), 24);
    EXPECT_EQ(m.OutputPanels(0).size(), 24u);
    EXPECT_EQ(m.Width(), 50); // growth stays for the dropped panel

    PanelMatrix big(1, 1);
    int placed = 0;
    for (int out = 0; out < 16 && placed < 385; out++) {
        for (int c = 0; c < 24 && placed < 385; c++, placed++) {
            EXPECT_TRUE(big.AddPanel(out, c, 'N', c, out, kColorOrderRGB));
        }
    }
    EXPECT_EQ(placed, 384); // 16 x 24 fill the table exactly
    // This is call 385, and output 15 already has its 24 panels. It too returns true while the
    // count stays put.
    EXPECT_TRUE(big.AddPanel(15, 0, 'N', 0, 0, kColorOrderRGB));
    EXPECT_EQ(big.PanelCount(), 384);
}

// Renders a panel's native pixels back from the canvas.
struct Native {
    // Both the panel and the canvas are held by reference, so the matrix and the vector must
    // outlive this object.
    Native(const LEDPanel& p, const std::vector<unsigned char>& canvas) : p(p), c(canvas) {}
    // Reading goes through the panel's map, so the tests can use native coordinates whatever the
    // canvas layout. On a 32-wide panel, byte(20, 0, k) reads map entry 60 + k. Coordinates must
    // lie within the panel, as nothing checks them here.
    int byte(int x, int y, int k) const {
        return c[p.pixelMap[3 * (y * p.nativeWidth() + x) + k]];
    }
    // Only the first two bytes decide; the third is ignored.
    bool lit(int x, int y) const { return byte(x, y, 0) == 255 && byte(x, y, 1) == 255; }
    const LEDPanel& p;
    const std::vector<unsigned char>& c;
};

TEST(LEDPanel, TestPatternColoursRotate) {
    // Indexed by cycle, edge and byte. From one cycle to the next the left colour moves to the
    // top, the right one to the left and the top one to the right, which returns to the start
    // after three cycles.
    const int expect[3][3][3] = {
        // top row, left column, right column
        {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}},
        {{0, 255, 0}, {255, 0, 0}, {0, 0, 255}},
        {{255, 0, 0}, {0, 0, 255}, {0, 255, 0}},
    };
    for (int cycle = 0; cycle < 3; cycle++) {
        SCOPED_TRACE(cycle);
        PanelMatrix m(32, 16);
        ASSERT_TRUE(m.AddPanel(0, 0, 'N', 0, 0, kColorOrderRGB));
        // The fill of 7 is neither 0 nor 255, so a pixel the pattern leaves untouched can't pass
        // for a black or a lit one.
        std::vector<unsigned char> canvas(32 * 16 * 3, 7);
        m.Panel(0).drawTestPattern(canvas.data(), cycle, 0);
        Native n(m.Panel(0), canvas);
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(n.byte(20, 0, k), expect[cycle][0][k]);
            EXPECT_EQ(n.byte(0, 9, k), expect[cycle][1][k]);
            EXPECT_EQ(n.byte(31, 9, k), expect[cycle][2][k]);
            EXPECT_EQ(n.byte(14, 7, k), 255); // centre block
        }
        // This background pixel started at 7, so reading 0 shows that the pattern clears the panel
        // as well as drawing on it.
        EXPECT_EQ(n.byte(20, 5, 0), 0);
        // Upper diagonal at row 3: columns 6, 7 get bytes 0 and 1.
        EXPECT_EQ(n.byte(6, 3, 0), 255);
        EXPECT_EQ(n.byte(7, 3, 1), 255);
    }
}

TEST(LEDPanel, SmallPanelsAreNeverWrittenOutside) {
    // Panels narrower than the centre block and the numbers, beside a guard.
    const int sizes[][2] = {{1, 2}, {2, 3}, {3, 2}, {4, 5}, {8, 4}, {1, 1}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(std::to_string(s[0]) + "x" + std::to_string(s[1]));
        PanelMatrix m(s[0], s[1]);
        ASSERT_TRUE(m.AddPanel(0, 0, 'N', 0, 0, kColorOrderRGB));
        size_t bytes = (size_t)s[0] * s[1] * 3;
        // The 64 extra bytes keep 0xAA unless a write runs past the canvas, which for the 1 x 1
        // panel is only 3 bytes long.
        std::vector<unsigned char> canvas(bytes + 64, 0xAA);
        for (int cycle = 0; cycle < 3; cycle++) {
            m.Panel(0).drawTestPattern(canvas.data(), cycle, 0);
        }
        m.Panel(0).drawNumber(28, 1, 1, canvas.data());
        // The start column is at or beyond the right edge for every size listed: 8 on a 1-wide
        // panel, 12 on an 8-wide one. Clipping must come before the map lookup, since on the 1 x 1
        // panel the map has just 3 entries.
        m.Panel(0).drawNumber(7, s[0] / 2 + 8, 1, canvas.data());
        for (size_t i = bytes; i < canvas.size(); i++) {
            ASSERT_EQ(canvas[i], 0xAA) << i;
        }
    }
}

TEST(LEDPanel, Digits) {
    PanelMatrix m(32, 16);
    ASSERT_TRUE(m.AddPanel(0, 0, 'N', 0, 0, kColorOrderRGB));
    {
        std::vector<unsigned char> canvas(32 * 16 * 3, 0);
        // The 1 is a single column followed by a blank one, so from x = 4 the 2 covers columns 6
        // to 8, on rows 2 to 6.
        m.Panel(0).drawNumber(12, 4, 2, canvas.data());
        Native n(m.Panel(0), canvas);
        for (int r = 0; r < 5; r++) {
            EXPECT_TRUE(n.lit(4, 2 + r));
            EXPECT_FALSE(n.lit(5, 2 + r));
        }
        // "2" at x + 2: XXX, ..X, XXX, X.., XXX
        const char* two[5] = {"XXX", "..X", "XXX", "X..", "XXX"};
        for (int r = 0; r < 5; r++) {
            for (int c = 0; c < 3; c++) {
                // Dark cells are compared as well as lit ones, so a filled block would not pass as
                // a 2.
                EXPECT_EQ(n.lit(6 + c, 2 + r), two[r][c] == 'X') << r << "," << c;
            }
        }
    }
    {
        std::vector<unsigned char> canvas(32 * 16 * 3, 0);
        m.Panel(0).drawNumber(7, 0, 0, canvas.data());
        Native n(m.Panel(0), canvas);
        EXPECT_TRUE(n.lit(0, 0) && n.lit(1, 0) && n.lit(2, 0));
        // Below its top bar the 7 is only its right column, so columns 0 and 1 must stay dark on
        // rows 1 to 4.
        for (int r = 1; r < 5; r++) {
            EXPECT_FALSE(n.lit(0, r));
            EXPECT_FALSE(n.lit(1, r));
            EXPECT_TRUE(n.lit(2, r));
        }
    }
}

} // namespace
