/*
 * Builds the table that tells, for each byte a panel expects in its own wiring order, which canvas
 * byte feeds it, and draws test patterns and numbers through the same table. Panels come in as
 * JSON, text or plain arguments, and all three ways end in the AddPanel that checks the position,
 * grows the canvas and rebuilds the maps. Drawing works in native panel coordinates and needs
 * those maps; until they exist it writes nothing.
 */
#include "LEDPanel.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common.h"
#include "log.h"

namespace {
// Decimal value of a field; a field that does not start with a number is 0.
int FieldToInt(const std::string& text) {
    errno = 0;
    long v = strtol(text.c_str(), nullptr, 10);
    // Clamping keeps a huge field huge instead of letting the cast wrap it: 5000000000 becomes
    // INT_MAX, which AddPanel refuses as an offset.
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return (int)v;
}

// 3 x 5 glyphs, rows top to bottom, bit 2 = left column. '1' is drawn apart.
const unsigned char kDigits[10][5] = {
    {7, 5, 5, 5, 7}, {2, 2, 2, 2, 2}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};
} // namespace

// ---- LEDPanel ---------------------------------------------------------------

void LEDPanel::setPixel(unsigned char* canvas, int x, int y, int b0, int b1, int b2) {
    setByte(canvas, x, y, 0, (unsigned char)b0);
    setByte(canvas, x, y, 1, (unsigned char)b1);
    setByte(canvas, x, y, 2, (unsigned char)b2);
}

void LEDPanel::setByte(unsigned char* canvas, int x, int y, int k, unsigned char v) {
    int w = nativeWidth();
    int h = nativeHeight();
    if (x < 0 || y < 0 || x >= w || y >= h) {
        return; // clipped: nothing is ever written outside the panel
    }
    // For a native width of 32, byte 1 of pixel (5, 2) is entry 3 * (2 * 32 + 5) + 1 = 208.
    size_t idx = 3 * ((size_t)y * w + x) + k;
    // Covers a panel whose map has not been calculated yet and is still empty.
    if (idx >= pixelMap.size()) {
        return;
    }
    canvas[pixelMap[idx]] = v;
}

void LEDPanel::drawTestPattern(unsigned char* canvas, int cycle, int /*testType*/) {
    int W = nativeWidth();
    int H = nativeHeight();
    int hh = H / 2;
    if (H < 2 || W < 1) {
        return;
    }
    // The remainder of a negative number is negative in C++, so 3 is added before the second
    // modulo: cycle -1 gives phase 2.
    int P = ((cycle % 3) + 3) % 3;
    int c0 = P == 0 ? 255 : 0;
    int c1 = P == 1 ? 255 : 0;
    int c2 = P == 2 ? 255 : 0;
    // Both halves get hh rows, so an odd height leaves its last row untouched.
    for (int y = 0; y < 2 * hh; y++) {
        for (int x = 0; x < W; x++) {
            if (y == 0 || y == 2 * hh - 1) {
                // The values are bytes in the panel's own order, not canvas RGB. In phase 0 the
                // top and bottom rows light byte 2, the left edge byte 1 and the right edge byte
                // 0; each phase moves them on.
                setPixel(canvas, x, y, c2, c1, c0);
            } else if (x == 0) {
                setPixel(canvas, x, y, c1, c0, c2);
            } else if (x == W - 1) {
                setPixel(canvas, x, y, c0, c2, c1);
            } else {
                setPixel(canvas, x, y, 0, 0, 0);
            }
        }
    }
    // Two-pixel steps run down to the right in the upper half and back to the left in the lower
    // half. With hh = 8, row 0 lights columns 0-1, row 7 and row 8 both 14-15, and row 15 columns
    // 0-1. Only two bytes are set, so the third keeps what the border loop wrote; setByte clips
    // steps beyond a narrow panel.
    for (int i = 0; i < hh; i++) {
        for (int x = 2 * i; x <= 2 * i + 1; x++) {
            setByte(canvas, x, i, 0, 255);
            setByte(canvas, x, i, 1, 255);
        }
        for (int x = 2 * hh - 2 - 2 * i; x <= 2 * hh - 1 - 2 * i; x++) {
            setByte(canvas, x, hh + i, 1, 255);
            setByte(canvas, x, hh + i, 2, 255);
        }
    }
    int first = std::max(0, W / 2 - 2);
    int last = std::min(W / 2 + 1, W - 1);
    for (int i = 0; i < hh; i++) {
        // Picks the two rows on each side of the middle: with hh = 8, i = 0 and 1 give rows 8 and
        // 9, i = 6 and 7 give themselves. Together with the four columns this makes a white 4 x 4
        // block.
        int row = i < 2 ? hh + i : (i >= hh - 2 ? i : -1);
        if (row < 0 || row >= 2 * hh) {
            continue;
        }
        for (int x = first; x <= last; x++) {
            setPixel(canvas, x, row, 255, 255, 255);
        }
    }
}

// The digit must be 0-9, as it indexes the glyph table unchecked. Unlit cells are left as they
// are, not blacked out.
void LEDPanel::drawDigit(int digit, int x, int y, unsigned char* canvas) {
    for (int r = 0; r < 5; r++) {
        for (int c = 0; c < 3; c++) {
            if (kDigits[digit][r] & (4 >> c)) {
                setPixel(canvas, x + c, y + r, 255, 255, 255);
            }
        }
    }
}

// Peels off the tens first, moving x past each: 23 draws a 2 at x and a 3 at x + 4, while 13 draws
// a one-column bar at x and a 3 at x + 2. A negative number draws nothing.
void LEDPanel::drawNumber(int number, int x, int y, unsigned char* canvas) {
    if (number > 19) {
        drawDigit(2, x, y, canvas);
        number -= 20;
        x += 4;
    }
    if (number > 9) {
        for (int r = 0; r < 5; r++) {
            setPixel(canvas, x, y + r, 255, 255, 255);
        }
        number -= 10;
        x += 2;
    }
    if (number == 1) {
        for (int r = 0; r < 5; r++) {
            setPixel(canvas, x, y + r, 255, 255, 255);
        }
    } else if (number >= 0 && number <= 9) {
        drawDigit(number, x, y, canvas);
    } else if (number > 9) {
        drawDigit(number % 10, x, y, canvas);
    }
}

// ---- PanelMatrix ------------------------------------------------------------

PanelMatrix::PanelMatrix(int pw, int ph, int invertedData)
    : panelWidth(pw), panelHeight(ph), inverted(invertedData) {}

bool PanelMatrix::AddPanel(int output, int chain, char orientation, int xOffset, int yOffset,
                           RixColorOrder colorOrder) {
    if (orientation != 'N' && orientation != 'U' && orientation != 'R' && orientation != 'L') {
        LogErr(VB_CHANNELOUT, "Invalid orientation '%c'\n", orientation);
        return false;
    }
    // A negative position would map panel bytes before the output's channels
    // and outputs above 15 have no panel list.
    if (output < 0 || output >= kMaxOutputs || chain < 0 || xOffset < 0 || yOffset < 0) {
        LogErr(VB_CHANNELOUT,
               "Invalid panel position: output %d, chain %d, offset %dx%d (outputs 0-%d, "
               "no negative values)\n",
               output, chain, xOffset, yOffset, kMaxOutputs - 1);
        return false;
    }
    // A quarter turn swaps the extent: a 32 x 16 panel facing 'R' covers 16 x 32 on the canvas.
    bool upright = orientation == 'N' || orientation == 'U';
    int ew = upright ? panelWidth : panelHeight;
    int eh = upright ? panelHeight : panelWidth;
    // Sums kept in 64 bits: a huge offset must not wrap into a small canvas.
    long long right = (long long)xOffset + ew;
    long long bottom = (long long)yOffset + eh;
    // Map entries are ints holding three times a pixel number, hence the division by 3. The new
    // edges are also tested against the present height and width, because the canvas may take one
    // side from this panel and the other from an earlier one.
    if (right > INT_MAX / 3 || bottom > INT_MAX / 3 || right * bottom > INT_MAX / 3 ||
        right * height > INT_MAX / 3 || bottom * width > INT_MAX / 3) {
        LogErr(VB_CHANNELOUT, "Panel at %dx%d makes the matrix too large\n", xOffset, yOffset);
        return false;
    }
    if (right > width) {
        width = (int)right;
        pixelCount = width * height;
    }
    if (bottom > height) {
        height = (int)bottom;
        pixelCount = width * height;
    }
    if (output > highestOutput) {
        highestOutput = output;
    }
    if (panelCount < kMaxPanels && (int)outputPanels[output].size() < kMaxPanelsPerOutput) {
        LEDPanel& p = panels[panelCount];
        p.output = output;
        p.chain = chain;
        p.width = ew;
        p.height = eh;
        p.orientation = orientation;
        p.xOffset = xOffset;
        p.yOffset = yOffset;
        p.colorOrder = colorOrder;
        // Keeps the index into panels, in the order of adding and not sorted by chain.
        outputPanels[output].push_back(panelCount);
        LogDebug(VB_CHANNELOUT,
                 "Added Panel %d of size %dx%d at %dx%d facing '%c'.  Color Order: %s (%d).  "
                 "Matrix size now: %dx%d. Panel Count: %d, Output: %d, Chain: %d\n",
                 panelCount, ew, eh, xOffset, yOffset, orientation,
                 ColorOrderToString(colorOrder).c_str(), (int)colorOrder, width, height,
                 panelCount, output, chain);
        panelCount++;
    }
    // Every panel is mapped again, not just the new one: the entries depend on the canvas width,
    // and on its height when inverted, so growth makes the older maps stale.
    CalculateMaps();
    return true;
}

bool PanelMatrix::AddPanel(std::string config) {
    std::vector<std::string> f = split(config, ':');
    if (f.size() != 5) {
        LogErr(VB_CHANNELOUT, "Invalid Panel Config: '%s'\n", config.c_str());
        return false;
    }
    char orientation = f[2].empty() ? 'N' : f[2][0];
    // Empty number fields read as 0, so "0:1::32:0" is output 0, chain 1, upright at (32, 0).
    return AddPanel(FieldToInt(f[0]), FieldToInt(f[1]), orientation, FieldToInt(f[3]),
                    FieldToInt(f[4]), kColorOrderRGB);
}

bool PanelMatrix::ConfigurePanels(std::string config) {
    LogDebug(VB_CHANNELOUT, "Parsing Config: '%s'\n", config.c_str());
    bool ok = true;
    for (const std::string& piece : split(config, '|')) {
        // AddPanel stands before the && so that pieces after a bad one are still added; the other
        // order would skip them.
        ok = AddPanel(piece) && ok;
    }
    if (ok) {
        CalculateMaps();
    }
    return ok;
}

bool PanelMatrix::AddPanels(Json::Value& panelList, const std::string& defaultOrder,
                            int& outputs, int& longestChain) {
    bool ok = true;
    int maxOutput = 0;
    int maxChain = 0;
    if (panelList.isArray()) {
        for (Json::Value& p : panelList) {
            if (!p.isObject()) {
                LogErr(VB_CHANNELOUT, "Invalid Panel Config: not an object\n");
                ok = false;
                continue;
            }
            std::string o = ConfigString(p["orientation"]);
            std::string order = ConfigString(p["colorOrder"]);
            if (order.empty()) {
                order = defaultOrder;
                p["colorOrder"] = order;
            }
            int output = ConfigInt(p["outputNumber"]);
            int chain = ConfigInt(p["panelNumber"]);
            if (!AddPanel(output, chain, o.empty() ? 'N' : o[0], ConfigInt(p["xOffset"]),
                          ConfigInt(p["yOffset"]), ColorOrderFromString(order))) {
                ok = false;
                continue;
            }
            maxOutput = std::max(maxOutput, output);
            maxChain = std::max(maxChain, chain);
        }
    }
    // Refused panels do not count here, and a list without accepted panels still yields 1 for both
    // values.
    outputs = maxOutput + 1;
    longestChain = maxChain + 1;
    return ok;
}

bool PanelMatrix::CalculateMaps() {
    LogDebug(VB_CHANNELOUT, "PanelMatrix::CalculateMaps(), %d panels\n", panelCount);
    for (int i = 0; i < panelCount; i++) {
        LEDPanel& p = panels[i];
        int w = p.width;
        int h = p.height;
        p.pixelMap.assign((size_t)w * h * 3, 0);
        for (int row = 0; row < h; row++) {
            int Y = p.yOffset + row;
            if (inverted) {
                // Mirrors over the whole canvas, not within the panel: in a canvas 32 high, row 0
                // becomes row 31.
                Y = height - 1 - Y;
            }
            for (int col = 0; col < w; col++) {
                int v = (p.xOffset + col) + width * Y;
                int m;
                // Turns the canvas position inside the panel into the native pixel number m. For a
                // 32 x 16 panel the top left canvas pixel is native pixel 0 for 'N' and 511 for
                // 'U'. Facing 'R' (w = 16, h = 32) it is 15 * 32 = 480, the start of the last
                // native row, and facing 'L' it is 31, the end of the first.
                switch (p.orientation) {
                case 'U': m = w * h - 1 - (row * w + col); break;
                case 'R': m = (w - 1 - col) * h + row; break;
                case 'L': m = col * h + (h - 1 - row); break;
                default: m = row * w + col; break;
                }
                for (int k = 0; k < 3; k++) {
                    p.pixelMap[3 * (size_t)m + k] = 3 * v + ColorOrderSourceIndex(p.colorOrder, k);
                }
            }
        }
    }
    return true;
}
