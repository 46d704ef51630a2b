// The panel driver on the recording bus, read back by the independent
// stream decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "OLEDPage.h"
#include "OledTestUtil.h"

namespace {

// Counts pixels stored as exactly 1, which is how a lit pixel is held in a decoded frame.
int LitCount(const OledDecodedFrame& f) {
    return (int)std::count(f.pixels.begin(), f.pixels.end(), 1);
}

// Pixels are stored row by row, so (3, 5) on a 128-wide frame is index 5 * 128 + 3 = 643. There is
// no range check: x and y must lie inside the frame.
bool Lit(const OledDecodedFrame& f, int x, int y) { return f.pixels[(size_t)y * f.width + x] != 0; }

TEST(OledPanel, SetUpPerKind) {
    struct Case {
        int type;
        int height;
        int mux;
        int comPins;  // -1: the controller has no such command
    } cases[] = {
        {1, 32, 0x1F, 0x02},
        {2, 64, 0x3F, 0x12},
        {3, 64, 0x3F, 0x12},
        {4, 128, 0x7F, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        // Built anew for each kind and closed at the end of the pass, so the set-up count below
        // starts from zero each time.
        RecordedPanel panel(c.type, false);
        EXPECT_EQ(OLEDPage::GetLEDDisplayWidth(), 128);
        EXPECT_EQ(OLEDPage::GetLEDDisplayHeight(), c.height);
        OLEDPage::clearDisplay();
        OLEDPage::printString(0, 0, "Hi");
        OLEDPage::flushDisplay();
        auto frames = panel.decodeAndCompare();
        ASSERT_EQ(frames.size(), 1u);
        const auto& st = frames[0].state;
        EXPECT_EQ(st.mux, c.mux);
        EXPECT_EQ(st.comPins, c.comPins);
        EXPECT_TRUE(st.pump);
        EXPECT_TRUE(st.on);
        EXPECT_TRUE(st.segmentRemap);
        EXPECT_TRUE(st.comReverse);
        EXPECT_EQ(st.setupCount, 1);
        EXPECT_EQ(frames[0].height, c.height);
        EXPECT_TRUE(Lit(frames[0], 0, 0));  // 'H' starts with a full column
        EXPECT_EQ(panel.lastPrimitives(), std::vector<std::string>{"text 0 0 1 Hi"});
        // The first line of the log is the set-up, commands after 0x00.
        auto log = panel.logLines();
        ASSERT_FALSE(log.empty());
        // rfind with position 0 is a "starts with" test. 3c is the bus address RecordedPanel
        // passes to the driver, 00 the control byte, ae the first command.
        EXPECT_EQ(log[0].rfind("3c 00 ae ", 0), 0u) << log[0];
        EXPECT_EQ(log.back(), "# frame 1");
    }
}

TEST(OledPanel, TextLightsOnlyItsCells) {
    RecordedPanel panel(2, false);
    OLEDPage::clearDisplay();
    OLEDPage::printString(0, 17, "Player: idle");
    OLEDPage::flushDisplay();
    auto frames = panel.decodeAndCompare();
    ASSERT_EQ(frames.size(), 1u);
    const auto& f = frames[0];
    // The box starts inside out, so a dark frame leaves minX at 128 and maxX at -1 and fails the
    // checks below.
    int minX = 128, maxX = -1, minY = 64, maxY = -1;
    for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x)
            if (Lit(f, x, y)) {
                minX = std::min(minX, x); maxX = std::max(maxX, x);
                minY = std::min(minY, y); maxY = std::max(maxY, y);
            }
    EXPECT_EQ(minX, 0);
    // Twelve characters of 6 columns take columns 0 to 71; one row of text from 17 takes rows 17
    // to 24.
    EXPECT_LE(maxX, 71);
    EXPECT_GE(minY, 17);
    EXPECT_LE(maxY, 24);
    // Every glyph lights its own cell: twelve characters, the space dark.
    for (int cell = 0; cell < 12; ++cell) {
        bool any = false;
        for (int x = cell * 6; x < cell * 6 + 6; ++x)
            for (int y = 17; y < 25; ++y) any = any || Lit(f, x, y);
        // "Player:" fills cells 0 to 6, so cell 7 is the space and the only one that must stay
        // dark.
        EXPECT_EQ(any, cell != 7) << "cell " << cell;
    }
    EXPECT_EQ(panel.lastPrimitives(), std::vector<std::string>{"text 0 17 1 Player: idle"});
}

TEST(OledPanel, FlipTurnsTheImageHalfRound) {
    // The text and the slanted line have no symmetry, so an image that was only mirrored, or not
    // turned at all, would not match.
    auto draw = [] {
        OLEDPage::clearDisplay();
        OLEDPage::printString(3, 5, "Flip 42");
        OLEDPage::drawLine(0, 63, 127, 40);
        OLEDPage::flushDisplay();
    };
    // Kept outside the two blocks because the driver's state is static: the first panel has to be
    // closed before the second is set up.
    std::vector<OledDecodedFrame> upright, flipped;
    {
        RecordedPanel panel(2, false);
        draw();
        upright = panel.decodeAndCompare();
    }
    {
        RecordedPanel panel(2, true);
        draw();
        flipped = panel.decodeAndCompare();
        // at() throws on an empty result, where indexing would read past the end before the size
        // checks are reached.
        EXPECT_FALSE(flipped.at(0).state.segmentRemap);
        EXPECT_FALSE(flipped.at(0).state.comReverse);
    }
    ASSERT_EQ(upright.size(), 1u);
    ASSERT_EQ(flipped.size(), 1u);
    // Two blank frames would also match each other, so something must be lit first.
    ASSERT_GT(LitCount(upright[0]), 0);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 128; ++x)
            ASSERT_EQ(Lit(upright[0], x, y), Lit(flipped[0], 127 - x, 63 - y)) << x << "," << y;
}

TEST(OledPanel, OffAndForcedOff) {
    RecordedPanel panel(1, false);
    OLEDPage::clearDisplay();
    OLEDPage::fill(0, 0, 128, 32);
    OLEDPage::flushDisplay();
    OLEDPage::displayOff();
    // The log length once the panel is off is the baseline; both later checks want it unchanged.
    size_t afterOff = panel.logLines().size();
    OLEDPage::displayOff();  // already off: nothing goes out
    EXPECT_EQ(panel.logLines().size(), afterOff);
    EXPECT_EQ(panel.lastPrimitives(), std::vector<std::string>{"off"});

    // Forced off: not a byte on the bus, whatever is drawn.
    OLEDPage::oledForcedOff = true;
    OLEDPage::clearDisplay();
    OLEDPage::printString(0, 0, "x");
    OLEDPage::flushDisplay();
    OLEDPage::displayOff();
    EXPECT_EQ(panel.logLines().size(), afterOff);

    // Given back: the panel is set up again before it lights.
    OLEDPage::oledForcedOff = false;
    OLEDPage::clearDisplay();
    OLEDPage::printString(0, 0, "back");
    OLEDPage::flushDisplay();

    auto frames = panel.decodeAndCompare();
    // The filled picture, the switch-off and the text after it. The drawing done while forced off
    // adds no frame.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(LitCount(frames[0]), 128 * 32);
    EXPECT_FALSE(frames[1].state.on);
    EXPECT_EQ(LitCount(frames[1]), 0);
    EXPECT_EQ(frames[1].transactions, 1u);  // the one 0xAE
    EXPECT_TRUE(frames[2].state.on);
    EXPECT_EQ(frames[2].state.setupCount, 2);
    EXPECT_GT(LitCount(frames[2]), 0);
    EXPECT_EQ(panel.lastPrimitives(), std::vector<std::string>{"text 0 0 1 back"});
}

TEST(OledPanel, ClippingBitmapsAndOddText) {
    RecordedPanel panel(1, false);
    // Exactly the bytes a 10x3 bitmap has (two a row): ASan sees any read past.
    std::vector<unsigned char> bits{0xFF, 0xC0, 0x80, 0x40, 0xFF, 0xC0};
    OLEDPage::clearDisplay();
    // Only 8 columns and 2 rows of the bitmap fit on the 128 x 32 panel, so its third row is lost.
    OLEDPage::drawBitmap(120, 30, bits.data(), 10, 3);  // runs off right and bottom
    OLEDPage::drawBitmap(0, 0, bits.data(), 0, 3);      // nothing
    OLEDPage::printString(-3, -2, "A\x01\x7f");
    OLEDPage::printString(124, 10, "wide text off the edge");
    // Covers columns -5 to 2, so column 2 is the last one lit and column 3 stays dark.
    OLEDPage::fill(-5, 12, 8, 2);
    OLEDPage::drawLine(-10, -10, 300, 300);
    OLEDPage::flushDisplay();
    auto frames = panel.decodeAndCompare();
    ASSERT_EQ(frames.size(), 1u);
    const auto& f = frames[0];
    EXPECT_TRUE(Lit(f, 120, 30) && Lit(f, 127, 30) && Lit(f, 120, 31));
    EXPECT_TRUE(Lit(f, 0, 12) && Lit(f, 2, 13) && !Lit(f, 3, 12));
    // Calls are recorded with the coordinates asked for, not the clipped ones. The bitmap of width
    // 0 leaves no entry, and the two unprintable characters are written as question marks.
    EXPECT_EQ(panel.lastPrimitives(),
              (std::vector<std::string>{"bitmap 120 30 10 3 1", "text -3 -2 1 A??",
                                        "text 124 10 1 wide text off the edge", "fill -5 12 8 2 1",
                                        "line -10 -10 300 300 1"}));
}

// With type 0 the same calls must be harmless: no frame is counted and the bus log stays empty.
TEST(OledPanel, NoDisplayDrawsNothing) {
    RecordedPanel panel(0, false);
    EXPECT_EQ(OLEDPage::oledType, 0);
    OLEDPage::clearDisplay();
    OLEDPage::printString(0, 0, "x");
    OLEDPage::flushDisplay();
    OLEDPage::displayOff();
    EXPECT_EQ(panel.frames(), 0);
    EXPECT_TRUE(panel.logLines().empty());
}

}  // namespace
