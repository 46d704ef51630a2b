#pragma once
/*
 * The panel's text font: printable ASCII (0x20-0x7E) in 5x7 glyphs on a
 * 6x8 cell (one blank column on the right, the bottom row blank). Anything
 * else is drawn as '?'.
 */

#include <cstdint>

constexpr int kFontCellWidth = 6;
constexpr int kFontCellHeight = 8;
constexpr int kFontGlyphWidth = 5;

// Five column bytes of the glyph for `c`, bit 0 the top row.
const uint8_t* FontGlyph(unsigned char c);
