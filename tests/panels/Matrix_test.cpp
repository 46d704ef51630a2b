// Sub-matrices: enabled rectangles of the block pasted, clipped, over the canvas.
#include <gtest/gtest.h>

#include <vector>

#include "channeloutput/Matrix.h"

namespace {

TEST(Matrix, SubMatricesPasteClippedAndOnlyWhenEnabled) {
    // 4 x 2 canvas starting at channel 100 (0-based); sources are channels of
    // the same block.
    Matrix m(100, 4, 2);
    std::vector<unsigned char> block(4 * 2 * 3);
    for (size_t i = 0; i < block.size(); i++) block[i] = (unsigned char)i;
    Json::Value list;
    Json::Value s;
    s["enabled"] = true;
    s["startChannel"] = 101 + 3; // 1-based: canvas pixel 1
    s["width"] = 2;
    s["height"] = 1;
    s["xOffset"] = 3; // one column falls off the right edge
    s["yOffset"] = 1;
    list.append(s);
    Json::Value off = s;
    off["enabled"] = false;
    off["xOffset"] = 0;
    off["yOffset"] = 0;
    list.append(off);
    Json::Value bad = s;
    bad["startChannel"] = 1; // before the canvas
    list.append(bad);
    Json::Value tooBig = s;
    tooBig["width"] = 9;
    list.append(tooBig);
    m.AddSubMatrices(list);
    EXPECT_EQ(m.SubMatrixCount(), 2u);

    std::vector<unsigned char> expect = block;
    expect[3 * 7 + 0] = 3; // canvas pixel (3, 1) <- source pixel 1
    expect[3 * 7 + 1] = 4;
    expect[3 * 7 + 2] = 5;
    m.OverlaySubMatrices(block.data());
    EXPECT_EQ(block, expect);
}

} // namespace
