/*
 * Replays a logged I2C stream into a small model of the display controller and takes a picture of
 * it at each frame mark. DecodeOledLog turns a text line into an address and bytes,
 * Controller::transaction splits these into display data or commands, and shown() maps the memory
 * to pixels. The controller state persists over the whole log, so a frame builds on whatever
 * earlier lines wrote. The first line or command that does not fit ends decoding with its line
 * number in the error.
 */
#include "OledStreamDecoder.h"

#include <fstream>
#include <sstream>

namespace {

struct Controller {
    bool sh1107;
    OledPanelState st;
    // Sixteen pages of 128 columns; a byte covers eight rows of one column, with bit 0 the lowest
    // row number.
    uint8_t ram[16][128] = {};
    int page = 0;
    int column = 0;
    // Starts true for the SH1107; the other controller must first send 0x20 0x02, or its data is
    // rejected.
    bool pageAddressing;

    explicit Controller(bool sh) : sh1107(sh), pageAddressing(sh) {}

    // Arguments must be counted exactly, or an argument byte would be run as a command. 0x20, for
    // one, takes an argument only when sh1107 is false.
    int argumentCount(uint8_t c) const {
        switch (c) {
            case 0x81: case 0xA8: case 0xD3: case 0xD5: case 0xD9: case 0xDB:
                return 1;
            default: break;
        }
        if (sh1107) {
            return (c == 0xDC || c == 0xAD) ? 1 : 0;
        }
        switch (c) {
            case 0x8D: case 0xDA: case 0x20: return 1;
            case 0x21: case 0x22: case 0xA3: return 2;
            default: return 0;
        }
    }

    // Leaves i behind the command and its arguments. Only the first argument is kept; for
    // two-argument commands the second is just skipped.
    bool command(const std::vector<uint8_t>& b, size_t& i, std::string& error) {
        uint8_t c = b[i++];
        int n = argumentCount(c);
        if (i + n > b.size()) {
            error = "command without its argument";
            return false;
        }
        uint8_t a = n ? b[i] : 0;
        i += n;
        // The column is set in two halves, each keeping the other: 0x05 then 0x12 gives 0x25,
        // column 37.
        if (c <= 0x0F) { column = (column & 0xF0) | c; return true; }
        if (c >= 0x10 && c <= (sh1107 ? 0x17 : 0x1F)) { column = (column & 0x0F) | ((c & 0x0F) << 4); return true; }
        if (!sh1107 && c >= 0x40 && c <= 0x7F) {
            if (c != 0x40) { error = "start line other than 0"; return false; }
            return true;
        }
        if (c >= 0xB0 && c <= (sh1107 ? 0xBF : 0xB7)) { page = c & 0x0F; return true; }
        switch (c) {
            case 0xAE: st.on = false; return true;
            case 0xAF: st.on = true; return true;
            case 0xA0: st.segmentRemap = false; return true;
            case 0xA1: st.segmentRemap = true; return true;
            case 0xC0: st.comReverse = false; return true;
            case 0xC8: st.comReverse = true; return true;
            case 0xA8: st.mux = a; return true;
            case 0xDA: st.comPins = a; return true;
            case 0x8D: st.pump = (a & 0x04) != 0; return true;
            case 0xAD: st.pump = (a & 0x01) != 0; return true;
            // For the SH1107 0x20 and 0x21 are single bytes that select page or vertical
            // addressing. For the other controller only argument 0x02 is page addressing, and 0x21
            // changes nothing here.
            case 0x20: pageAddressing = sh1107 ? true : (a == 0x02); return true;
            case 0x21: if (sh1107) { pageAddressing = false; } return true;
            case 0xD3: case 0xDC:
                if (a != 0) { error = "display offset or start line other than 0"; return false; }
                return true;
            // Accepted without effect on the decoded picture. 0xA5 (all pixels on) and 0xA7
            // (inverse) are not in the list and end as unknown, since shown() reads the memory
            // bits as they are.
            case 0x81: case 0xD5: case 0xD9: case 0xDB: case 0xA4: case 0xA6: case 0x22:
            case 0xA3: return true;
            default:
                error = "unknown command " + std::to_string(c);
                return false;
        }
    }

    bool transaction(const std::vector<uint8_t>& b, std::string& error) {
        if (b.empty()) { error = "empty transaction"; return false; }
        if (b[0] == 0x40) {
            if (!pageAddressing) { error = "data outside page addressing"; return false; }
            for (size_t i = 1; i < b.size(); ++i) {
                // Bytes beyond column 127 are dropped, and the page does not advance: the stream
                // has to select each page itself.
                if (column < 128) {
                    ram[page][column] = b[i];
                }
                ++column;
            }
            return true;
        }
        if (b[0] != 0x00) { error = "unknown control byte"; return false; }
        bool sawOff = false, sawMux = false;
        for (size_t i = 1; i < b.size();) {
            // i stands on a command byte here, never on an argument, so an argument that happens
            // to be 0xAE or 0xA8 does not count.
            sawOff = sawOff || b[i] == 0xAE;
            sawMux = sawMux || b[i] == 0xA8;
            if (!command(b, i, error)) return false;
        }
        if (sawOff && sawMux) ++st.setupCount;
        return true;
    }

    OledDecodedFrame shown() const {
        OledDecodedFrame f;
        f.width = 128;
        f.height = st.mux + 1;
        f.state = st;
        f.pixels.assign((size_t)f.width * f.height, 0);
        // A panel that is off or has no pump still yields a full-sized frame, all dark.
        if (!st.on || !st.pump) return f;
        for (int p = 0; p < f.height / 8; ++p) {
            for (int c = 0; c < 128; ++c) {
                for (int bit = 0; bit < 8; ++bit) {
                    if (!(ram[p][c] & (1 << bit))) continue;
                    // With both remaps set, memory and picture coordinates agree. With neither, at
                    // height 64, page 2, column 0, bit 3 is row 19 and lands at x 127, y 44.
                    int x = st.segmentRemap ? c : 127 - c;
                    int row = 8 * p + bit;
                    int y = st.comReverse ? row : f.height - 1 - row;
                    f.pixels[(size_t)y * f.width + x] = 1;
                }
            }
        }
        return f;
    }
};

}  // namespace

bool DecodeOledLog(const std::string& path, bool sh1107, std::vector<OledDecodedFrame>& frames,
                   std::string& error) {
    std::ifstream in(path);
    if (!in) { error = "cannot open " + path; return false; }
    Controller ctl(sh1107);
    std::string line;
    size_t transactions = 0;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        std::string where = " at line " + std::to_string(lineNo);
        if (line.rfind("# frame ", 0) == 0) {
            // mux is -1 until a 0xA8 command arrives. The upper bound of 127 gives 128 rows, the
            // 16 pages that ram holds.
            if (ctl.st.mux < 7 || ctl.st.mux > 127) { error = "frame before set-up" + where; return false; }
            OledDecodedFrame f = ctl.shown();
            f.number = std::stoi(line.substr(8));
            f.transactions = transactions;
            transactions = 0;
            // Frames are appended, so those decoded before a later error stay in the caller's
            // vector.
            frames.push_back(f);
            continue;
        }
        std::istringstream words(line);
        std::string w;
        std::vector<uint8_t> bytes;
        int address = -1;
        while (words >> w) {
            if (w.size() != 2 || w.find_first_not_of("0123456789abcdef") != std::string::npos) {
                error = "not lower-case hex: " + w + where;
                return false;
            }
            int v = std::stoi(w, nullptr, 16);
            // The first word is the address and the rest the transaction: "3c 00 ae" becomes
            // address 0x3c with the bytes 0x00 and 0xae, a display-off.
            if (address < 0) address = v; else bytes.push_back((uint8_t)v);
        }
        if (address != 0x3c && address != 0x3d) { error = "unexpected address" + where; return false; }
        if (!ctl.transaction(bytes, error)) { error += where; return false; }
        ++transactions;
    }
    return true;
}

bool ReadPbm(const std::string& path, int& width, int& height, std::vector<uint8_t>& pixels) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    if (!(in >> magic >> width >> height) || magic != "P4" || width <= 0 || height <= 0 ||
        width > 4096 || height > 4096) {
        return false;
    }
    in.get();  // the single white-space byte before the raster
    // Rows are padded to whole bytes: width 10 takes 2 bytes.
    int rowBytes = (width + 7) / 8;
    std::vector<char> raster((size_t)rowBytes * height);
    // The raster must fit exactly; missing bytes and trailing bytes both fail.
    if (!in.read(raster.data(), (std::streamsize)raster.size())) return false;
    if (in.peek() != std::char_traits<char>::eof()) return false;
    pixels.assign((size_t)width * height, 0);
    // The leftmost pixel is the highest bit: x = 10 is bit 5 of the row's second byte.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixels[(size_t)y * width + x] = (raster[(size_t)y * rowBytes + x / 8] >> (7 - x % 8)) & 1;
    return true;
}
