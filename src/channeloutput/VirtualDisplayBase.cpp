/*
 * Reads the map of lights, scales it to the display and turns channel data into coloured dots in
 * an RGB buffer. Init stores the settings; InitializePixelMap then fixes the display size, scale
 * and centring, fills the list of lights through ParseLight and paints the background. Per frame,
 * GetPixelColor picks a light's colour and DrawLight writes it with its neighbours, at offsets
 * ParseLight worked out beforehand. The drawing code makes no range checks on channels or offsets
 * of its own, so it relies on ParseLight having refused lights that do not fit.
 */
#include "VirtualDisplayBase.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <tuple>

#include <Magick++.h>

#include "MatrixConfig.h"
#include "common.h"
#include "log.h"
#include "settings.h"

namespace {
// Reads a leading decimal number and leaves out untouched on failure. Text after the digits is
// ignored, so "12 " gives 12; text without digits, or a value an int cannot hold, is refused.
bool ParseInt(const std::string& text, int& out) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    // strtol reports overflow through errno but does not clear it, so an old ERANGE would spoil a
    // good number.
    errno = 0;
    long v = strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
        return false;
    }
    out = (int)v;
    return true;
}

// Kind of a light's colour text; -1 for a text that is none of them.
int KindFromText(const std::string& c, uint8_t& r, uint8_t& g, uint8_t& b) {
    static const char* kOrders[] = {"RGB", "RBG", "GRB", "GBR", "BRG", "BGR"};
    for (int i = 0; i < 6; i++) {
        // The table index is itself the kind, so the order of the table must match the kVD
        // constants that GetPixelColor switches on.
        if (c == kOrders[i]) return i;
    }
    if (c == "RGBW") return kVDRGBW;
    if (c == "Red") return kVDRed;
    if (c == "Green") return kVDGreen;
    if (c == "Blue") return kVDBlue;
    if (c == "White") return kVDWhite;
    if (c.size() == 7 && c[0] == '#') {
        for (size_t i = 1; i < 7; i++) {
            // Each character is checked because strtoul would also take a sign or blanks. The cast
            // matters as well: isxdigit is undefined for negative char values.
            if (!isxdigit((unsigned char)c[i])) return -1;
        }
        unsigned long v = strtoul(c.c_str() + 1, nullptr, 16);
        // The casts keep the low eight bits: "#FF8000" gives 255, 128 and 0. Only this kind writes
        // r, g and b.
        r = (uint8_t)(v >> 16);
        g = (uint8_t)(v >> 8);
        b = (uint8_t)v;
        return kVDFixed;
    }
    return -1;
}

// A background picture is one name inside the images folder.
bool IsOneNameComponent(const std::string& name) {
    // A slash or ".." could lead out of the folder, while an empty name or "." would mean the
    // folder itself.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}
} // namespace

VirtualDisplayBaseOutput::VirtualDisplayBaseOutput(unsigned int start, unsigned int count)
    : ChannelOutput(start, count) {
    LogDebug(VB_CHANNELOUT, "VirtualDisplayBaseOutput::VirtualDisplayBaseOutput(%u, %u)\n", start,
             count);
}

VirtualDisplayBaseOutput::~VirtualDisplayBaseOutput() {
    LogDebug(VB_CHANNELOUT, "VirtualDisplayBaseOutput::~VirtualDisplayBaseOutput()\n");
    FreeBuffer();
}

// Clearing the pointer makes a second call harmless, as free accepts null; Init paths, Close and
// the destructors can all come here.
void VirtualDisplayBaseOutput::FreeBuffer() {
    free(virtBuffer);
    virtBuffer = nullptr;
}

// Only stores settings and has to run before InitializePixelMap. A side of -1 passes through
// unchanged and later means "use the preview's size", while 0 selects the default.
int VirtualDisplayBaseOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "VirtualDisplayBaseOutput::Init()\n");
    width = ConfigInt(config["width"]);
    height = ConfigInt(config["height"]);
    if (width == 0) width = 1280;
    if (height == 0) height = 1024;
    pixelSize = config.isMember("pixelSize") ? ConfigInt(config["pixelSize"])
                                             : ConfigInt(config["PixelSize"]);
    if (pixelSize == 0) pixelSize = 2;
    colorOrder = ConfigString(config["colorOrder"], "RGB");
    if (config.isMember("backgroundFilename")) {
        backgroundFilename = ConfigString(config["backgroundFilename"]);
    }
    if (config.isMember("backgroundBrightness")) {
        // The setting is a percentage: 50 becomes a factor of 0.5.
        backgroundBrightness = (float)ConfigInt(config["backgroundBrightness"]) / 100.0f;
    }
    return ChannelOutput::Init(config);
}

// Turns one map line, x,y[,z],channel,cpp,colour, into a light ready for drawing. The caller must
// pass 5 or 6 fields, and scale, width and height must be final. It returns false for a line that
// cannot be used, and p may then be half filled.
bool VirtualDisplayBaseOutput::ParseLight(const std::vector<std::string>& f, int xOffset,
                                          int yOffset, virtualDisplayPixel& p) {
    memset(&p, 0, sizeof(p));
    size_t i = 0;
    // After a failed number the && skips the rest and i stops advancing; that is harmless because
    // the !ok return comes before i is used for the colour field.
    bool ok = ParseInt(f[i++], p.x) && ParseInt(f[i++], p.y);
    if (f.size() == 6) {
        ok = ok && ParseInt(f[i++], p.z);
    }
    ok = ok && ParseInt(f[i++], p.channel) && ParseInt(f[i++], p.cpp);
    if (!ok) {
        return false;
    }
    p.kind = KindFromText(f[i], p.fixedR, p.fixedG, p.fixedB);
    if (p.kind < 0 || (p.cpp != 1 && p.cpp != 3 && p.cpp != 4)) {
        return false;
    }
    if (p.x < 0 || p.y < 0 || p.x > previewWidth || p.y > previewHeight) {
        return false;
    }
    // Added as long long, since a channel near INT_MAX would overflow an int. The last byte read
    // is channel + cpp - 1, which stays below kNoChannel.
    if (p.channel < 0 || (long long)p.channel + p.cpp > kNoChannel) {
        return false;
    }
    p.displayX = xOffset + (int)(p.x * (double)scale);
    // Map y counts from the bottom, buffer rows from the top. With a 1280x720 preview on 1920x1080
    // the scale is 1.5, so x 10, y 100 lands on column 15, row 1080 - 150 - 1 = 929.
    p.displayY = height - (yOffset + (int)(p.y * (double)scale)) - 1;
    // Needed besides the preview test, which lets x equal previewWidth: at scale 1 and the same
    // size that would be one column too far.
    if (p.displayX < 0 || p.displayX >= width || p.displayY < 0 || p.displayY >= height) {
        return false;
    }
    // o is the pixel's first byte; the chain below assigns its three bytes by colorOrder. For
    // "GBR", green is at o, blue at o + 1 and red at o + 2. An unknown order stays RGB.
    int o = bytesPerPixel * (p.displayX + width * p.displayY);
    int r = o, g = o + 1, b = o + 2;
    if (colorOrder == "RBG") {
        g = o + 2, b = o + 1;
    } else if (colorOrder == "GRB") {
        r = o + 1, g = o;
    } else if (colorOrder == "GBR") {
        r = o + 2, g = o, b = o + 1;
    } else if (colorOrder == "BRG") {
        r = o + 1, g = o + 2, b = o;
    } else if (colorOrder == "BGR") {
        r = o + 2, b = o;
    }
    p.rOffset = r;
    p.gOffset = g;
    p.bOffset = b;
    return true;
}

// Returns false when the map cannot be opened, its preview size is invalid, or the display cannot
// be set up. Unusable light lines are skipped, and a missing background does not fail it either.
bool VirtualDisplayBaseOutput::InitializePixelMap() {
    std::string path = getRixMediaDir("/config/virtualdisplaymap");
    if (!FileExists(path)) {
        LogErr(VB_CHANNELOUT, "Error: %s does not exist\n", path.c_str());
        return false;
    }
    std::ifstream in(path);
    if (!in) {
        LogErr(VB_CHANNELOUT, "Error: unable to open %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    pixels.clear();
    std::set<std::tuple<int, int, int>> seen;
    bool first = true;
    int xOffset = 0, yOffset = 0;
    int skipped = 0;
    // Display size, buffer, scale and centring, once the preview size is known.
    auto setupDisplay = [&]() -> bool {
        // One side of -1 is enough for both to come from the preview. In that case the buffer is
        // allocated here; otherwise the caller must have done so.
        bool ownBuffer = width == -1 || height == -1;
        if (ownBuffer) {
            width = previewWidth;
            height = previewHeight;
        }
        // Buffer offsets are ints.
        if (width < 1 || height < 1 || (long long)width * height * bytesPerPixel > INT_MAX) {
            LogErr(VB_CHANNELOUT, "Display size %dx%d refused\n", width, height);
            return false;
        }
        if (ownBuffer) {
            FreeBuffer();
            virtBuffer = (unsigned char*)calloc((size_t)width * height, bytesPerPixel);
            if (!virtBuffer) {
                LogErr(VB_CHANNELOUT, "Unable to malloc buffer\n");
                return false;
            }
        }
        // The smaller ratio is used so the whole preview fits, and the spare room is split evenly.
        // A 400x300 preview on 1200x600 gives ratios 3 and 2: scale 2, xOffset (1200 - 800) / 2 =
        // 200, yOffset 0.
        double sx = (double)width / previewWidth;
        double sy = (double)height / previewHeight;
        if (sx > sy) {
            scale = (float)sy;
            xOffset = (int)((width - previewWidth * sy) * 0.5);
            yOffset = 0;
        } else {
            scale = (float)sx;
            xOffset = 0;
            yOffset = (int)((height - previewHeight * sx) * 0.5);
        }
        return true;
    };
    std::string line;
    while (std::getline(in, line)) {
        // Only line-break characters go: an unterminated last line keeps
        // its last character, a CRLF file loses its "\r".
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        if (line.size() < 2 || line[0] == '#') {
            continue;
        }
        std::vector<std::string> f = split(line, ',');
        // The first usable line may hold the preview size as two fields. If it does not, the
        // preview size already set is used and the line goes on to be read as a light. Either way
        // setupDisplay runs before the first ParseLight.
        if (first) {
            first = false;
            int pw = 0, ph = 0;
            if (f.size() == 2) {
                if (!ParseInt(f[0], pw) || !ParseInt(f[1], ph) || pw < 1 || ph < 1 ||
                    pw > kMaxPreviewSide || ph > kMaxPreviewSide) {
                    LogErr(VB_CHANNELOUT, "Invalid preview size in %s: '%s' (sides 1 to %d)\n",
                           path.c_str(), line.c_str(), kMaxPreviewSide);
                    return false;
                }
                previewWidth = pw;
                previewHeight = ph;
            }
            if (!setupDisplay()) {
                return false;
            }
            if (f.size() == 2) {
                continue;
            }
        }
        if (f.size() != 5 && f.size() != 6) {
            continue;
        }
        virtualDisplayPixel p;
        if (!ParseLight(f, xOffset, yOffset, p)) {
            // Only the first refused line is quoted; the rest are counted for the summary after
            // the loop.
            if (skipped++ == 0) {
                LogWarn(VB_CHANNELOUT, "Skipping light '%s': outside the preview or the channels, "
                                       "or of an unknown colour\n",
                        line.c_str());
            }
            continue;
        }
        // The first light at an x, y, z position wins and later ones are dropped silently. The
        // test follows ParseLight, so a refused line does not block a good one at the same place.
        // Lights differing only in z are both kept.
        if (!seen.insert(std::make_tuple(p.x, p.y, p.z)).second) {
            continue;
        }
        pixels.push_back(p);
    }
    // Reached with first still set when the map has no usable line; the display is set up even so,
    // which the background needs.
    if (first && !setupDisplay()) {
        return false;
    }
    if (skipped) {
        LogWarn(VB_CHANNELOUT, "%d lights of %s skipped\n", skipped, path.c_str());
    }
    LoadBackgroundImage();
    return true;
}

// Fits the picture into the display and writes it, dimmed, to virtBuffer. Each failure is logged
// and leaves the display running without the picture, or does nothing when there is no buffer.
void VirtualDisplayBaseOutput::LoadBackgroundImage() {
    if (!virtBuffer) {
        return;
    }
    if (!IsOneNameComponent(backgroundFilename)) {
        LogWarn(VB_CHANNELOUT, "Background image name refused: '%s'\n",
                backgroundFilename.c_str());
        return;
    }
    std::string path = getRixMediaDir("/images/") + backgroundFilename;
    if (!FileExists(path)) {
        LogWarn(VB_CHANNELOUT, "Background image does not exist: %s\n", path.c_str());
        return;
    }
    double sx = (double)width / previewWidth;
    double sy = (double)height / previewHeight;
    try {
        Magick::Image image;
        image.quiet(true);
        image.read(path);
        // Such a geometry keeps the picture's proportions, so one side may come out smaller than
        // the display. The real size is therefore read back below.
        image.resize(Magick::Geometry(width, height));
        image.type(Magick::TrueColorType);
        Magick::Blob blob;
        image.magick("RGBA");
        image.write(&blob);
        int cols = (int)image.columns();
        int rows = (int)image.rows();
        // Four bytes per pixel are read from the blob, so a shorter one has to be turned away
        // before the loop.
        if ((size_t)cols * rows * 4 > blob.length()) {
            LogErr(VB_CHANNELOUT, "GraphicsMagick exception reading %s: %s\n", path.c_str(),
                   "short picture data");
            return;
        }
        const unsigned char* src = (const unsigned char*)blob.data();
        // Centred along the same axis as the lights, so a picture shaped like the preview lines up
        // with them: 800x600 on a 1200x600 display starts at column 200, as in setupDisplay's
        // offsets.
        int x0 = sx > sy ? (width - cols) / 2 : 0;
        int y0 = sx > sy ? 0 : (height - rows) / 2;
        for (int y = 0; y < rows; y++) {
            int dy = y0 + y;
            if (dy < 0 || dy >= height) continue;
            for (int x = 0; x < cols; x++) {
                int dx = x0 + x;
                if (dx < 0 || dx >= width) continue;
                const unsigned char* s = src + 4 * ((size_t)y * cols + x);
                unsigned char* d = virtBuffer + (size_t)bytesPerPixel * ((size_t)dy * width + dx);
                d[0] = (unsigned char)(s[0] * backgroundBrightness);
                d[1] = (unsigned char)(s[1] * backgroundBrightness);
                d[2] = (unsigned char)(s[2] * backgroundBrightness);
            }
        }
    } catch (const std::exception& e) {
        LogErr(VB_CHANNELOUT, "GraphicsMagick exception reading %s: %s\n", path.c_str(),
               e.what());
    }
}

// Writes without any check: the buffer must exist and the offsets must lie inside it. DrawPixels
// and DrawLight see to that.
void VirtualDisplayBaseOutput::DrawPixel(int rOffset, int gOffset, int bOffset, unsigned char r,
                                         unsigned char g, unsigned char b) {
    virtBuffer[rOffset] = r;
    virtBuffer[gOffset] = g;
    virtBuffer[bOffset] = b;
}

// c must point to the start of the whole channel buffer, because p.channel is an absolute index. A
// fixed colour reads no channel at all.
void VirtualDisplayBaseOutput::GetPixelColor(const virtualDisplayPixel& p,
                                             const unsigned char* c, unsigned char& r,
                                             unsigned char& g, unsigned char& b) {
    if (p.kind == kVDFixed) {
        r = p.fixedR;
        g = p.fixedG;
        b = p.fixedB;
        return;
    }
    const unsigned char* s = c + p.channel;
    if (p.cpp == 1) {
        unsigned char v = s[0];
        r = g = b = 0;
        switch (p.kind) {
        case kVDRed: r = v; break;
        case kVDGreen: g = v; break;
        case kVDBlue: b = v; break;
        // With a single channel, any kind but the three named colours shows as grey.
        default: r = g = b = v; break;
        }
        return;
    }
    // A lit white channel replaces the colour: bytes 10, 20, 30, 200 give grey 200. With white at
    // 0 the first three bytes are used as below.
    if (p.cpp == 4 && s[3]) {
        r = g = b = s[3];
        return;
    }
    // Three bytes in the light's order; RGBW (white 0) and the one-colour
    // kinds read as RGB.
    switch (p.kind) {
    case kVDRBG: r = s[0], b = s[1], g = s[2]; break;
    case kVDGRB: g = s[0], r = s[1], b = s[2]; break;
    case kVDGBR: g = s[0], b = s[1], r = s[2]; break;
    case kVDBRG: b = s[0], r = s[1], g = s[2]; break;
    case kVDBGR: b = s[0], g = s[1], r = s[2]; break;
    default: r = s[0], g = s[1], b = s[2]; break;
    }
}

// Draws the light's dot and, above size 1, the dots left, right, above and below it. Moving all
// three offsets by a whole pixel or row keeps the colour order intact.
void VirtualDisplayBaseOutput::DrawLight(const virtualDisplayPixel& p, unsigned char r,
                                         unsigned char g, unsigned char b) {
    DrawPixel(p.rOffset, p.gOffset, p.bOffset, r, g, b);
    if (pixelSize <= 1) {
        return;
    }
    // Scaled after the centre dot is written, so only the neighbours are dimmed.
    if (pixelSize == 2) {
        r = (unsigned char)(r / 4 * 3);
        g = (unsigned char)(g / 4 * 3);
        b = (unsigned char)(b / 4 * 3);
    }
    const int row = bytesPerPixel * width;
    // The display position, not the offset, decides what is an edge: one pixel left of column 0
    // would be the last column of the row above, or lie before the buffer.
    if (p.displayX > 0) DrawPixel(p.rOffset - bytesPerPixel, p.gOffset - bytesPerPixel, p.bOffset - bytesPerPixel, r, g, b);
    if (p.displayX < width - 1) DrawPixel(p.rOffset + bytesPerPixel, p.gOffset + bytesPerPixel, p.bOffset + bytesPerPixel, r, g, b);
    if (p.displayY > 0) DrawPixel(p.rOffset - row, p.gOffset - row, p.bOffset - row, r, g, b);
    if (p.displayY < height - 1) DrawPixel(p.rOffset + row, p.gOffset + row, p.bOffset + row, r, g, b);
}

void VirtualDisplayBaseOutput::DrawPixels(unsigned char* channelData) {
    if (!virtBuffer) {
        return;
    }
    for (const virtualDisplayPixel& p : pixels) {
        unsigned char r, g, b;
        GetPixelColor(p, channelData, r, g, b);
        DrawLight(p, r, g, b);
    }
}

// Reports one inclusive range from the lowest to the highest channel, gaps included. Lights at 30
// with three channels and at 90 with four give 30 to 93. Without lights lo stays above hi and
// nothing is added.
void VirtualDisplayBaseOutput::GetRequiredChannelRanges(
    const std::function<void(int, int)>& addRange) {
    int lo = kNoChannel;
    int hi = 0;
    for (const virtualDisplayPixel& p : pixels) {
        lo = std::min(lo, p.channel);
        hi = std::max(hi, p.channel + (p.cpp == 4 ? 3 : 2));
    }
    if (lo <= hi) {
        // One-channel lights are counted above as three wide, so a light on the last channel would
        // reach past the end without this limit.
        addRange(lo, std::min(hi, kNoChannel - 1));
    }
}

void VirtualDisplayBaseOutput::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "VirtualDisplayBaseOutput::DumpConfig()\n");
    LogDebug(VB_CHANNELOUT, "    width         : %d\n", width);
    LogDebug(VB_CHANNELOUT, "    height        : %d\n", height);
    LogDebug(VB_CHANNELOUT, "    scale         : %0.3f\n", scale);
    LogDebug(VB_CHANNELOUT, "    preview width : %d\n", previewWidth);
    LogDebug(VB_CHANNELOUT, "    preview height: %d\n", previewHeight);
    LogDebug(VB_CHANNELOUT, "    color Order   : %s\n", colorOrder.c_str());
    LogDebug(VB_CHANNELOUT, "    pixel count   : %d\n", (int)pixels.size());
    LogDebug(VB_CHANNELOUT, "    pixel size    : %d\n", pixelSize);
    ChannelOutput::DumpConfig();
}
