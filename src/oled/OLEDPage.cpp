/*
 * Keeps one in-memory picture of a monochrome panel and the pages that draw on it. The static
 * drawing calls all go to a single shared panel object, which clips and paints pixels and also
 * keeps a text list of what was drawn. A flush sends both ways: bytes to the bus, and a readable
 * copy of the shown picture to frameDone(). The list, menu and prompt pages turn action names into
 * cursor or scroll changes and redraw themselves in full after each one. Switching pages never
 * frees the old one; autoDelete pages wait in a retired list until ReleaseRetiredPages() runs.
 */
#include "OLEDPage.h"

#include <algorithm>
#include <cstdio>

#include "DisplayBus.h"
#include "Font6x8.h"

OLEDPage* OLEDPage::currentPage = nullptr;
int OLEDPage::oledType = 0;
bool OLEDPage::oledFlipped = false;
bool OLEDPage::oledForcedOff = false;
bool OLEDPage::has4DirectionControls = false;

namespace {

constexpr int kPanelWidth = 128;
constexpr uint8_t kCommandPrefix = 0x00;
constexpr uint8_t kDataPrefix = 0x40;
constexpr uint8_t kDisplayOff = 0xAE;
constexpr uint8_t kDisplayOn = 0xAF;

// Rows for a panel kind. Zero, the answer for kind 0 and for unknown kinds, is what makes active()
// false and so turns drawing and flushing into no-ops.
int PanelHeight(int type) {
    switch (type) {
        case 1: return 32;
        case 2:
        case 3: return 64;
        case 4: return 128;
        default: return 0;
    }
}

std::string Printable(const std::string& s) {
    std::string out = s;
    for (char& c : out) {
        unsigned char u = (unsigned char)c;
        if (u < 0x20 || u > 0x7E) {
            c = '?';
        }
    }
    return out;
}

// The panel behind the page statics: a frame painted in memory, sent page by
// page (8 rows, one byte per column, bit 0 on top) on flushDisplay().
struct Panel {
    std::unique_ptr<DisplayBus> bus;
    int type = 0;
    int busNumber = 2;
    uint8_t address = 0x3c;
    int height = 0;
    std::vector<uint8_t> frame;  // logical (upright) frame, pages of 128 columns
    // One line of text per drawing call since the last clear, with the arguments as given, before
    // clipping. Handed on with the pixels in shownFrame().
    std::vector<std::string> primitives;
    // True only after a flush whose writes all succeeded; off() uses it to avoid sending the off
    // command twice.
    bool panelOn = false;
    bool needSetup = true;   // first use, or the bus was given away

    bool active() const { return bus && height > 0; }

    // The one place where pixels are written, and the clipping for all drawing calls. For x=5,
    // y=10 the byte is 1 * 128 + 5 = 133 and the bit is 10 % 8 = 2, mask 0x04.
    void setPixel(int x, int y, bool white) {
        if (x < 0 || y < 0 || x >= kPanelWidth || y >= height) {
            return;
        }
        uint8_t& b = frame[(size_t)(y / 8) * kPanelWidth + x];
        uint8_t bit = (uint8_t)(1u << (y % 8));
        b = white ? (uint8_t)(b | bit) : (uint8_t)(b & ~bit);
    }
    // Has no range check, unlike setPixel(); shownFrame() stays within the panel's width and
    // height.
    bool pixel(int x, int y) const {
        return frame[(size_t)(y / 8) * kPanelWidth + x] & (1u << (y % 8));
    }

    // Builds one command write that starts with the panel off and does not turn it on. flush()
    // does that after the picture is sent, so old panel memory is not shown. The height goes in as
    // rows minus one, 63 for a 64-row panel.
    std::vector<uint8_t> setupCommands() const {
        std::vector<uint8_t> c{kCommandPrefix, kDisplayOff, 0xD5, 0x80, 0xA8, (uint8_t)(height - 1),
                               0xD3, 0x00};
        if (type == 4) {
            // SH1107-class: start line has its own two-byte command, DC-DC
            // converter in place of the charge pump, page addressing is 0x20.
            c.insert(c.end(), {0xDC, 0x00, 0xAD, 0x8B, 0x20});
        } else {
            c.insert(c.end(), {0x40, 0x8D, 0x14, 0x20, 0x02});
        }
        // Rotation is done by the panel through these two commands; the frame in memory is the
        // same either way. A changed oledFlipped therefore reaches the panel only with the next
        // set-up.
        if (OLEDPage::oledFlipped) {
            c.insert(c.end(), {0xA0, 0xC0});
        } else {
            c.insert(c.end(), {0xA1, 0xC8});
        }
        if (type != 4) {
            c.insert(c.end(), {0xDA, (uint8_t)(type == 1 ? 0x02 : 0x12)});
        }
        c.insert(c.end(), {0x81, 0xCF, 0xD9, 0xF1, 0xDB, 0x40, 0xA4, 0xA6});
        return c;
    }

    // Gives up the bus while another program owns it; set-up again after.
    bool forcedOff() {
        // Callers test active() first, because bus is used here without a check.
        if (!OLEDPage::oledForcedOff) {
            return false;
        }
        // Releases the bus once per forced-off spell: the two flags set below make this test false
        // on later calls. It is also false right after SetupDisplay(), when nothing has been sent
        // yet.
        if (!needSetup || panelOn) {
            bus->release();
        }
        needSetup = true;
        panelOn = false;
        return true;
    }

    // Makes the one-byte-per-pixel copy for frameDone(). When flipped, both axes are mirrored: on
    // a 128x64 panel, output pixel (0,0) is read from frame pixel (127,63). An off panel gives all
    // zeros and the single entry "off".
    PanelFrame shownFrame(bool off) const {
        PanelFrame f;
        f.width = kPanelWidth;
        f.height = height;
        f.pixels.assign((size_t)kPanelWidth * height, 0);
        if (off) {
            f.primitives.push_back("off");
            return f;
        }
        f.primitives = primitives;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < kPanelWidth; ++x) {
                int sx = OLEDPage::oledFlipped ? kPanelWidth - 1 - x : x;
                int sy = OLEDPage::oledFlipped ? height - 1 - y : y;
                f.pixels[(size_t)y * kPanelWidth + x] = pixel(sx, sy) ? 1 : 0;
            }
        }
        return f;
    }

    // Sends set-up if needed, then the frame, then the on command if the panel is not on yet. The
    // first failed write stops the rest, since each step depends on ok.
    void flush() {
        if (!active() || forcedOff()) {
            return;
        }
        bool ok = true;
        if (needSetup) {
            ok = bus->write(address, setupCommands());
            panelOn = false;
        }
        // Two writes per page: the page's address, then the data prefix with its 128 column bytes.
        // A 64-row panel takes pages 0 to 7, and page 3 is addressed with 0xB0 | 3 = 0xB3.
        for (int page = 0; ok && page < height / 8; ++page) {
            ok = bus->write(address, {kCommandPrefix, (uint8_t)(0xB0 | page), 0x00, 0x10});
            std::vector<uint8_t> data;
            data.reserve(kPanelWidth + 1);
            data.push_back(kDataPrefix);
            data.insert(data.end(), frame.begin() + (size_t)page * kPanelWidth,
                        frame.begin() + (size_t)(page + 1) * kPanelWidth);
            ok = ok && bus->write(address, data);
        }
        if (ok && !panelOn) {
            ok = bus->write(address, {kCommandPrefix, kDisplayOn});
        }
        // A panel that did not answer is set up afresh on the next frame.
        needSetup = !ok;
        panelOn = ok;
        bus->frameDone(shownFrame(!ok));
    }

    // Leaves needSetup alone, so the next flush after a plain off sends just the frame and the on
    // command. The frame in memory is kept too.
    void off() {
        if (!active() || forcedOff() || !panelOn) {
            return;
        }
        bus->write(address, {kCommandPrefix, kDisplayOff});
        panelOn = false;
        bus->frameDone(shownFrame(true));
    }
};

Panel& ThePanel() {
    static Panel panel;
    return panel;
}

std::vector<OLEDPage*>& RetiredPages() {
    static std::vector<OLEDPage*> pages;
    return pages;
}

}  // namespace

// Removes each reference the page system holds, so a page may be deleted by its owner while it is
// current or retired without leaving a dangling pointer.
OLEDPage::~OLEDPage() {
    if (currentPage == this) {
        currentPage = nullptr;
    }
    auto& retired = RetiredPages();
    retired.erase(std::remove(retired.begin(), retired.end(), this), retired.end());
}

// Takes over the bus and resets the state, but sends nothing; the first flushDisplay() does the
// set-up. Calling it again replaces the earlier bus.
void OLEDPage::SetupDisplay(int type, bool flipped, int i2cBus, int address,
                            std::unique_ptr<DisplayBus> bus) {
    Panel& p = ThePanel();
    p.bus = std::move(bus);
    p.type = type;
    p.height = PanelHeight(type);
    p.busNumber = i2cBus;
    p.address = (uint8_t)address;
    // One byte holds 8 rows of a column, so 64 rows need 128 * 64 / 8 = 1024 bytes. With height 0
    // the frame still gets one page of 128 bytes.
    p.frame.assign((size_t)kPanelWidth * std::max(p.height, 8) / 8, 0);
    p.primitives.clear();
    p.panelOn = false;
    p.needSetup = true;
    oledType = p.height > 0 ? type : 0;
    oledFlipped = flipped;
}

// Drops the bus and the height, after which drawing calls return early. It sends no off command
// itself.
void OLEDPage::CloseDisplay() {
    Panel& p = ThePanel();
    p.bus.reset();
    p.height = 0;
    oledType = 0;
}

// Order matters here: the old page is told first, then currentPage changes, then the new page
// draws, so displaying() already sees itself as current. Setting the same page again skips
// hiding() but calls displaying() once more, which resets a list or menu to its top. Null leaves
// no page current and draws nothing.
void OLEDPage::SetCurrentPage(OLEDPage* page) {
    OLEDPage* old = currentPage;
    if (old && old != page) {
        old->hiding();
        if (old->autoDelete) {
            auto& retired = RetiredPages();
            // The old page may be in the list already; a second entry would be deleted twice.
            if (std::find(retired.begin(), retired.end(), old) == retired.end()) {
                retired.push_back(old);
            }
        }
    }
    auto& retired = RetiredPages();
    // A retired page that is shown again is in use, so it must leave the list before the next
    // release.
    retired.erase(std::remove(retired.begin(), retired.end(), page), retired.end());
    currentPage = page;
    if (page) {
        page->displaying();
    }
}

void OLEDPage::ReleaseRetiredPages() {
    std::vector<OLEDPage*> pages;
    // Swapping first matters: each page's destructor erases from RetiredPages(), which would upset
    // a loop running over that same vector.
    pages.swap(RetiredPages());
    for (OLEDPage* p : pages) {
        if (p != currentPage) {
            delete p;
        }
    }
}

int OLEDPage::GetI2CBus() { return ThePanel().busNumber; }

void OLEDPage::displayOff() { ThePanel().off(); }

void OLEDPage::clearDisplay() {
    Panel& p = ThePanel();
    std::fill(p.frame.begin(), p.frame.end(), 0);
    p.primitives.clear();
}

void OLEDPage::flushDisplay() { ThePanel().flush(); }

// Sets only the pixels of the glyph strokes, in white or black; the background stays as it was.
// Inverted text therefore needs a fill() beforehand.
void OLEDPage::printString(int x, int y, const std::string& text, bool white) {
    Panel& p = ThePanel();
    if (!p.active()) {
        return;
    }
    p.primitives.push_back("text " + std::to_string(x) + " " + std::to_string(y) + " " +
                           (white ? "1" : "0") + " " + Printable(text));
    for (size_t i = 0; i < text.size(); ++i) {
        // Characters are 6 columns apart. From x=0 the 22nd starts at 126 and shows two columns;
        // the next would start at 132, so the loop ends there.
        long cx = x + (long)i * kFontCellWidth;
        if (cx >= kPanelWidth) {
            break;
        }
        const uint8_t* glyph = FontGlyph((unsigned char)text[i]);
        for (int col = 0; col < kFontGlyphWidth; ++col) {
            for (int row = 0; row < kFontCellHeight; ++row) {
                if (glyph[col] & (1u << row)) {
                    p.setPixel((int)cx + col, y + row, white);
                }
            }
        }
    }
}

void OLEDPage::drawLine(short x0, short y0, short x1, short y1, bool white) {
    Panel& p = ThePanel();
    if (!p.active()) {
        return;
    }
    p.primitives.push_back("line " + std::to_string(x0) + " " + std::to_string(y0) + " " +
                           std::to_string(x1) + " " + std::to_string(y1) + " " +
                           (white ? "1" : "0"));
    // Bresenham; ints so that short end points cannot overflow the steps.
    int x = x0, y = y0;
    int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
    int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    // err weighs the x and y steps against each other. For (0,0) to (3,1), dx=3, dy=-1 and err
    // starts at 2, which paints (0,0), (1,0), (2,1), (3,1). Both end points are painted, and equal
    // ones give a single pixel.
    int err = dx + dy;
    while (true) {
        p.setPixel(x, y, white);
        if (x == x1 && y == y1) {
            break;
        }
        int e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y += sy;
        }
    }
}

// Draws the set bits only; clear bits leave the frame unchanged. The caller must supply height
// rows of (width + 7) / 8 bytes each.
void OLEDPage::drawBitmap(short x, short y, const unsigned char* bits, short width, short height,
                          bool white) {
    Panel& p = ThePanel();
    if (!p.active() || !bits || width <= 0 || height <= 0) {
        return;
    }
    p.primitives.push_back("bitmap " + std::to_string(x) + " " + std::to_string(y) + " " +
                           std::to_string(width) + " " + std::to_string(height) + " " +
                           (white ? "1" : "0"));
    // Each row is padded to whole bytes, leftmost pixel in the top bit. At width 10 a row takes 2
    // bytes, so row 1, column 9 is byte 1 * 2 + 1 = 3, mask 0x40.
    int rowBytes = (width + 7) / 8;
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            if (bits[(size_t)r * rowBytes + c / 8] & (0x80 >> (c % 8))) {
                p.setPixel(x + c, y + r, white);
            }
        }
    }
}

void OLEDPage::fill(short x, short y, short width, short height, bool white) {
    Panel& p = ThePanel();
    if (!p.active() || width <= 0 || height <= 0) {
        return;
    }
    p.primitives.push_back("fill " + std::to_string(x) + " " + std::to_string(y) + " " +
                           std::to_string(width) + " " + std::to_string(height) + " " +
                           (white ? "1" : "0"));
    // Clipped up front, so a large off-panel box costs no loop time: x=-3 with width 10 paints
    // columns 0 to 6. The sums are done in int and cannot overflow a short.
    int x0 = std::max<int>(x, 0), y0 = std::max<int>(y, 0);
    int x1 = std::min<int>(x + width, kPanelWidth), y1 = std::min<int>(y + height, p.height);
    for (int yy = y0; yy < y1; ++yy) {
        for (int xx = x0; xx < x1; ++xx) {
            p.setPixel(xx, yy, white);
        }
    }
}

// Zero when the kind has no height. It goes by the kind alone, so a panel set up without a bus
// still reports its size.
int OLEDPage::GetLEDDisplayWidth() { return ThePanel().height > 0 ? kPanelWidth : 0; }

int OLEDPage::GetLEDDisplayHeight() { return ThePanel().height; }

// ---------------------------------------------------------------- pages

namespace {
constexpr int kTitleRuleY = 9;
constexpr int kFirstLineY = 11;
constexpr int kLineHeight = 8;
constexpr int kArrowX = 122;  // the last character cell of a 128-pixel row
}  // namespace

void TitledOLEDPage::displayTitle() {
    printString(0, 0, title, true);
    drawLine(0, kTitleRuleY, (short)(GetLEDDisplayWidth() - 1), kTitleRuleY, true);
}

ListOLEDPage::ListOLEDPage(const std::string& title, const std::vector<std::string>& lines,
                           OLEDPage* parent)
    : TitledOLEDPage(title), lines(lines), parent(parent) {}

// Rows left under the title: (64 - 11) / 8 = 6, or 14 on 128 rows and 2 on 32. At least 1, so
// callers can rely on a positive count even without a display.
int ListOLEDPage::linesThatFit() const {
    return std::max(1, (GetLEDDisplayHeight() - kFirstLineY) / kLineHeight);
}

void ListOLEDPage::displaying() {
    topLine = 0;
    display();
}

// Draws an arrow in the last cell of the first or last text row when lines lie above or below the
// window. With 10 lines, 6 visible and topLine 0, only "v" is drawn, at y = 11 + 5 * 8 = 51.
void ListOLEDPage::displayScrollArrows(int visibleLines) {
    if (topLine > 0) {
        printString(kArrowX, kFirstLineY, "^", true);
    }
    if (topLine + visibleLines < (int)lines.size()) {
        printString(kArrowX, kFirstLineY + (visibleLines - 1) * kLineHeight, "v", true);
    }
}

void ListOLEDPage::display() {
    clearDisplay();
    displayTitle();
    int fit = linesThatFit();
    // Keeps the last screen full: 10 lines with 6 fitting allow topLine up to 4. The outer max
    // covers short lists, where size minus fit is negative.
    topLine = std::max(0, std::min(topLine, (int)lines.size() - fit));
    for (int i = 0; i < fit && topLine + i < (int)lines.size(); ++i) {
        printString(0, kFirstLineY + i * kLineHeight, lines[topLine + i], true);
    }
    displayScrollArrows(fit);
    flushDisplay();
}

// Scrolling stops at both ends, yet the action still counts as used and redraws. Enter acts like
// Back, as a plain list has nothing to select.
bool ListOLEDPage::doAction(const std::string& action) {
    if (action == "Down" || action == "Test/Down") {
        if (topLine + linesThatFit() < (int)lines.size()) {
            ++topLine;
        }
        display();
        return true;
    }
    if (action == "Up") {
        if (topLine > 0) {
            --topLine;
        }
        display();
        return true;
    }
    if (action == "Back" || action == "Enter") {
        SetCurrentPage(parent);
        return true;
    }
    return false;
}

MenuOLEDPage::MenuOLEDPage(const std::string& title, const std::vector<std::string>& items,
                           OLEDPage* parent)
    : ListOLEDPage(title, items, parent) {}

MenuOLEDPage::MenuOLEDPage(const std::string& title, const std::vector<std::string>& items,
                           const std::function<void(const std::string&)>& callback,
                           OLEDPage* parent)
    : ListOLEDPage(title, items, parent), callback(callback) {}

void MenuOLEDPage::displaying() {
    cursor = 0;
    topLine = 0;
    display();
}

void MenuOLEDPage::display() {
    clearDisplay();
    displayTitle();
    int fit = linesThatFit();
    int count = (int)lines.size();
    // Puts the cursor back in range in case the items changed; an empty menu keeps it at 0.
    cursor = count == 0 ? 0 : std::max(0, std::min(cursor, count - 1));
    // Moves the window just far enough to hold the cursor. With 6 rows, topLine 0 and cursor 8,
    // topLine becomes 3 and rows 3 to 8 are shown.
    if (cursor < topLine) {
        topLine = cursor;
    } else if (cursor >= topLine + fit) {
        topLine = cursor - fit + 1;
    }
    for (int i = 0; i < fit && topLine + i < count; ++i) {
        int y = kFirstLineY + i * kLineHeight;
        if (topLine + i == cursor) {
            // The white bar has to come before the black text, or it would cover it.
            fill(0, (short)y, (short)GetLEDDisplayWidth(), kLineHeight, true);
            printString(0, y, lines[topLine + i], false);
        } else {
            printString(0, y, lines[topLine + i], true);
        }
    }
    displayScrollArrows(fit);
    flushDisplay();
}

bool MenuOLEDPage::doAction(const std::string& action) {
    int count = (int)lines.size();
    if (action == "Down" || action == "Test/Down") {
        if (count > 0) {
            // The cursor wraps at both ends: with 3 items, Down from 2 gives 0, and Up from 0
            // gives (0 + 3 - 1) % 3 = 2. The count test above guards the modulo against zero.
            cursor = (cursor + 1) % count;
        }
        display();
        return true;
    }
    if (action == "Up") {
        if (count > 0) {
            cursor = (cursor + count - 1) % count;
        }
        display();
        return true;
    }
    if (action == "Enter") {
        if (cursor < count) {
            // A copy: the selection may replace this page's items or free it.
            std::string item = lines[cursor];
            itemSelected(item);
        }
        return true;
    }
    if (action == "Back") {
        if (parent) {
            SetCurrentPage(parent);
        }
        return true;
    }
    return false;
}

// The callback is stored in this page and may switch to another one. That only retires an
// autoDelete page, so the function object outlives its own call.
bool MenuOLEDPage::itemSelected(const std::string& item) {
    if (callback) {
        callback(item);
        return true;
    }
    return false;
}

PromptOLEDPage::PromptOLEDPage(const std::string& title, const std::string& line1,
                               const std::string& line2, const std::vector<std::string>& choices)
    : TitledOLEDPage(title), line1(line1), line2(line2), choices(choices) {}

PromptOLEDPage::PromptOLEDPage(const std::string& title, const std::string& line1,
                               const std::string& line2, const std::vector<std::string>& choices,
                               const std::function<void(const std::string&)>& callback)
    : TitledOLEDPage(title), line1(line1), line2(line2), choices(choices), callback(callback) {}

void PromptOLEDPage::displaying() {
    // The harmless answer first, so that a stray Enter changes nothing.
    cursor = 0;
    for (size_t i = 0; i < choices.size(); ++i) {
        if (choices[i] == "Cancel" || choices[i] == "No") {
            cursor = (int)i;
            break;
        }
    }
    display();
}

void PromptOLEDPage::display() {
    clearDisplay();
    int height = GetLEDDisplayHeight();
    // A 32-row panel has no room for the rule and four rows.
    int y = 0;
    // On 32 rows the title, two lines and choices sit at y = 0, 8, 16 and 24. On 64 rows the lines
    // start at 11 and 19, and the choices at 56.
    if (height > 32) {
        displayTitle();
        y = kFirstLineY;
    } else {
        printString(0, 0, title, true);
        y = kLineHeight;
    }
    printString(0, y, line1, true);
    printString(0, y + kLineHeight, line2, true);
    int choiceY = height - kLineHeight;
    int x = 0;
    for (size_t i = 0; i < choices.size(); ++i) {
        // Six columns per character, plus one spare on each side of the box. "OK" is 12 wide and
        // boxed in columns 0 to 13; the next choice starts at 0 + 12 + 8 = 20.
        int w = (int)choices[i].size() * 6;
        if ((int)i == cursor) {
            fill((short)x, (short)choiceY, (short)(w + 2), kLineHeight, true);
            printString(x + 1, choiceY, choices[i], false);
        } else {
            printString(x + 1, choiceY, choices[i], true);
        }
        x += w + 8;
    }
    flushDisplay();
}

// Without choices each action is refused, which also keeps the modulo from dividing by zero. Back
// is not handled here: it returns false and the prompt stays.
bool PromptOLEDPage::doAction(const std::string& action) {
    int count = (int)choices.size();
    if (count == 0) {
        return false;
    }
    if (action == "Down" || action == "Test/Down") {
        cursor = (cursor + 1) % count;
        display();
        return true;
    }
    if (action == "Up") {
        cursor = (cursor + count - 1) % count;
        display();
        return true;
    }
    if (action == "Enter") {
        std::string choice = choices[cursor];
        ItemSelected(choice);
        return true;
    }
    return false;
}

void PromptOLEDPage::ItemSelected(const std::string& choice) {
    if (callback) {
        callback(choice);
    }
}
