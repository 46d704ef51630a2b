/*
 * Turns a port's JSON settings into a flat list of source indexes, one per output byte, and
 * replays that list for each frame. Init has the segments checked and appended while
 * outputChannels adds up their bytes; only then does it size outputMap and have SetupMap fill it,
 * so byte total and map layout must agree. prepareOutput walks the segments in the same order
 * through their brightness tables. AutoCreateOverlayModels needs ports whose Init has finished.
 */
#include "channeloutput/PixelString.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <map>

#include "OutputMonitor.h"
#include "WarningHolder.h"
#include "log.h"
#include "overlays/PixelOverlay.h"

const char* const SMART_RECEIVER_LABELS[MAX_SMART_RECEIVERS] = {
    "virtualStrings",  "virtualStringsB", "virtualStringsC",
    "virtualStringsD", "virtualStringsE", "virtualStringsF"};

namespace {

// Differential modes: 1-3 put a kind-0 selection segment first and select
// later receivers with kinds 1, 2; 4-9 select every later receiver with kind 3.
constexpr int kFirstKind3Mode = 4;
constexpr int kKind3ModeOffset = 3;

void setIdentity(uint8_t* table) {
    for (int i = 0; i < 256; i++) {
        table[i] = (uint8_t)i;
    }
}

// Integers from the configuration: JSON numbers out of the int range are
// clamped instead of throwing, text is read as a decimal number.
int readInt(const Json::Value& v) {
    if (v.isInt()) {
        return v.asInt();
    }
    if (v.isNumeric()) {
        double d = v.asDouble();
        if (std::isnan(d)) {
            return 0;
        }
        if (d >= (double)std::numeric_limits<int>::max()) {
            return std::numeric_limits<int>::max();
        }
        if (d <= (double)std::numeric_limits<int>::min()) {
            return std::numeric_limits<int>::min();
        }
        return (int)d;
    }
    if (v.isString()) {
        // strtol stops at the first character that does not fit, so "12abc" reads as 12 and text
        // without a number as 0.
        long l = std::strtol(v.asCString(), nullptr, 10);
        if (l > std::numeric_limits<int>::max()) {
            return std::numeric_limits<int>::max();
        }
        if (l < std::numeric_limits<int>::min()) {
            return std::numeric_limits<int>::min();
        }
        return (int)l;
    }
    if (v.isBool()) {
        return v.asBool() ? 1 : 0;
    }
    return 0;
}

std::string readText(const Json::Value& v) {
    if (v.isString() || v.isNumeric() || v.isBool()) {
        return v.asString();
    }
    return "";
}

// Hands the port to the output-port monitor, which switches and fuses it on
// boards that have such ports.
void registerPortWithMonitor(const std::string& name, Json::Value* pinConfig, bool enabled) {
    OutputMonitor::INSTANCE.AddPortConfiguration(name, *pinConfig, enabled);
}

bool invalid(const char* condition) {
    LogErr(VB_CHANNELOUT, "Invalid PixelString Config %s\n", condition);
    WarningHolder::AddWarning(std::string("Invalid PixelString Config: ") + condition);
    return false;
}

}  // namespace

VirtualString::VirtualString() {
    setIdentity(brightnessTable);
}

// pixelCount has to equal the sum of the three run lengths, because AddVirtualString reserves
// space by pixelCount while writeSelectionMap writes by the runs. Kind 1 gives 18 + 36 + 18 = 72.
VirtualString::VirtualString(int kind) : VirtualString() {
    receiverType = (int8_t)kind;
    switch (kind) {
        case 0:
            onBytes = 18;
            offBytesAfter = 18;
            pixelCount = 36;
            break;
        case 1:
            offBytesBefore = 18;
            onBytes = 36;
            offBytesAfter = 18;
            pixelCount = 72;
            break;
        case 2:
            offBytesBefore = 18;
            onBytes = 54;
            offBytesAfter = 18;
            pixelCount = 90;
            break;
        case 3:
            offBytesBefore = 10;
            pixelCount = 10;
            break;
        default:
            break;
    }
}

int VirtualString::channelsPerNode() const {
    // A selection segment keeps the default RGB order, so its type must be tested before the
    // three-or-four choice.
    if (receiverType >= 0 || colorOrder == RixColorOrder::kSingle) {
        return 1;
    }
    return whiteOffset == -1 ? 3 : 4;
}

PixelString::PixelString(bool smartReceivers) : supportsSmartReceivers(smartReceivers) {}

std::string PixelString::MonitorPortName(int number) {
    return "Port #" + std::to_string((long long)number + 1);
}

// Clamps brightness and gamma, refuses other values out of range, then brings equivalent settings
// to one form. Missing numbers read as 0. After false, vs is only partly filled and must not be
// used.
bool PixelString::ReadVirtualString(Json::Value& segment, VirtualString& vs) const {
    vs.startChannel = readInt(segment["startChannel"]);
    vs.pixelCount = readInt(segment["pixelCount"]);
    vs.groupCount = readInt(segment["groupCount"]);
    vs.reverse = readInt(segment["reverse"]);
    vs.startNulls = readInt(segment["nullNodes"]);
    if (segment.isMember("description")) {
        vs.description = readText(segment["description"]);
    }
    vs.endNulls = segment.isMember("endNulls") ? readInt(segment["endNulls"]) : 0;
    vs.zigZag = readInt(segment["zigZag"]);
    vs.brightness = readInt(segment["brightness"]);
    vs.gamma = (float)std::strtod(readText(segment["gamma"]).c_str(), nullptr);

    // The unsigned cast turns negative numbers into huge ones, so -5 and 150 both end up as 100.
    if ((unsigned)vs.brightness > 100) {
        vs.brightness = 100;
    }
    // A NaN gamma would give a table of garbage: it reads as the lowest value.
    if (!(vs.gamma >= 0.01f)) {
        // The lower bound must stay above 0: pow(0, 0) is 1, so a gamma of 0 would light channels
        // whose value is 0.
        vs.gamma = 0.01f;
    } else if (vs.gamma > 50.0f) {
        vs.gamma = 50.0f;
    }

    if (vs.pixelCount < 0) {
        return invalid("vs.pixelCount < 0");
    }
    if (vs.pixelCount > MAX_PIXEL_STRING_LENGTH) {
        return invalid("vs.pixelCount > MAX_PIXEL_STRING_LENGTH");
    }
    // An empty segment is accepted before the remaining checks. Its nulls are cleared too, so it
    // adds no bytes to the port.
    if (vs.pixelCount == 0) {
        vs.colorOrder = RixColorOrder::kRGB;
        vs.groupCount = 1;
        vs.reverse = 0;
        vs.startNulls = 0;
        vs.endNulls = 0;
        vs.zigZag = 0;
        vs.startChannel = 0;
        setIdentity(vs.brightnessTable);
        return true;
    }
    if (vs.startChannel < 0) {
        return invalid("vs.startChannel < 0");
    }
    if (vs.startChannel > RIXD_MAX_CHANNELS) {
        return invalid("vs.startChannel > RIXD_MAX_CHANNELS");
    }
    if (vs.startNulls < 0) {
        return invalid("vs.startNulls < 0");
    }
    if (vs.startNulls > MAX_PIXEL_STRING_LENGTH) {
        return invalid("vs.startNulls > MAX_PIXEL_STRING_LENGTH");
    }
    if (vs.endNulls < 0) {
        return invalid("vs.endNulls < 0");
    }
    if (vs.endNulls > MAX_PIXEL_STRING_LENGTH) {
        return invalid("vs.endNulls > MAX_PIXEL_STRING_LENGTH");
    }
    // Each term is at most 1600 by now, so the sum cannot overflow. 10 + 1580 + 10 passes, one
    // more pixel is refused.
    if ((vs.startNulls + vs.pixelCount + vs.endNulls) > MAX_PIXEL_STRING_LENGTH) {
        return invalid(
            "(vs.startNulls + vs.pixelCount + vs.endNulls) > "
            "MAX_PIXEL_STRING_LENGTH");
    }
    if (vs.reverse < 0) {
        return invalid("vs.reverse < 0");
    }
    if (vs.reverse > 1) {
        return invalid("vs.reverse > 1");
    }
    if (vs.groupCount < 0) {
        return invalid("vs.groupCount < 0");
    }
    if (vs.groupCount > vs.pixelCount) {
        return invalid("vs.groupCount > vs.pixelCount");
    }
    if (vs.zigZag > vs.pixelCount) {
        return invalid("vs.zigZag > vs.pixelCount");
    }
    if (vs.zigZag < 0) {
        return invalid("vs.zigZag < 0");
    }

    std::string order = readText(segment["colorOrder"]);
    // The white letter is split off and kept as an offset: "WRGB" becomes offset 0 with "RGB",
    // "GRBW" offset 3 with "GRB". Without a leading W, the last letter counts as white whatever it
    // is.
    if (order.size() == 4) {
        if (order[0] == 'W') {
            vs.whiteOffset = 0;
            order = order.substr(1);
        } else {
            vs.whiteOffset = 3;
            order = order.substr(0, 3);
        }
    } else if (order.size() == 1) {
        order = "W";
    }
    vs.colorOrder = ColorOrderFromString(order);

    if (vs.groupCount == 1) {
        vs.groupCount = 0;
    }
    // Flipping one-pixel runs changes nothing, and a run as long as the segment has no second run
    // to flip.
    if (vs.zigZag == 1 || vs.zigZag == vs.pixelCount) {
        vs.zigZag = 0;
    }

    // Single-precision steps where the table has always been computed so,
    // double-precision power and product, so stored tables stay identical.
    const float scale = (float)vs.brightness * 2.55f;
    // Entry i is i / 255 to the power of gamma, times scale, rounded. With brightness 100 and
    // gamma 2, entry 128 is about 64.25, so 64. Entry 0 stays 0, which keeps null bytes dark.
    for (int i = 0; i < 256; i++) {
        float x = (float)i / 255.0f;
        float v = (float)(std::pow((double)x, (double)vs.gamma) * (double)scale);
        if (v > 255.0f) {
            vs.brightnessTable[i] = 255;
        } else if (v < 0.0f) {
            vs.brightnessTable[i] = 0;
        } else {
            vs.brightnessTable[i] = (uint8_t)std::lround(v);
        }
    }
    return true;
}

// Keeps the byte total from which Init sizes the map; the formula must match mapCount there. A
// growing vector moves its elements, so pointers to brightness tables may be taken only after the
// last call.
void PixelString::AddVirtualString(const VirtualString& vs) {
    virtualStrings.push_back(vs);
    outputChannels += (vs.startNulls + vs.pixelCount + vs.endNulls) * vs.channelsPerNode();
}

// Starting at the zero source makes writePixelMap clamp all three bytes to the always-zero byte.
void PixelString::AddNullPixelString() {
    VirtualString vs;
    vs.pixelCount = 1;
    vs.startChannel = (int32_t)PIXEL_STRING_ZERO_SOURCE;
    AddVirtualString(vs);
}

// A missing list, or one that is no array, counts as empty and succeeds. On false, earlier
// segments stay in virtualStrings.
bool PixelString::readSegmentList(Json::Value& port, const char* key) {
    Json::Value& list = port[key];
    if (!list.isArray()) {
        return true;
    }
    for (Json::ArrayIndex i = 0; i < list.size(); i++) {
        VirtualString vs;
        if (!ReadVirtualString(list[i], vs)) {
            return false;
        }
        AddVirtualString(vs);
    }
    return true;
}

// Run this once per object, since virtualStrings and gpioCommands are appended to. port is a copy,
// so members added by the lookups do not reach the caller's JSON. After false, prepareOutput must
// not be called, as the buffer is not built.
bool PixelString::Init(Json::Value port, Json::Value* pinConfig) {
    portNumber = readInt(port["portNumber"]);
    outputChannels = 0;

    int receivers = 1;
    int mode = 0;
    if (supportsSmartReceivers) {
        mode = readInt(port["differentialType"]);
        if (mode <= 0) {
            supportsSmartReceivers = false;
            mode = 0;
        } else if (mode < kFirstKind3Mode) {
            receivers = mode;
            AddVirtualString(VirtualString(0));
        } else {
            // Modes above 9 would name receivers past the six lists.
            receivers = std::min(mode - kKind3ModeOffset, MAX_SMART_RECEIVERS);
            if (mode - kKind3ModeOffset > MAX_SMART_RECEIVERS) {
                LogWarn(VB_CHANNELOUT, "Port %d: differential type %d limited to %d receivers\n",
                        portNumber, mode, MAX_SMART_RECEIVERS);
            }
        }
    }

    // Taken after the selection segment, so its bytes do not count as pixels of the first
    // receiver.
    int c0 = outputChannels;
    if (!readSegmentList(port, SMART_RECEIVER_LABELS[0])) {
        return false;
    }
    bool produced = outputChannels > c0;
    // An empty first receiver gets one dark pixel to hold its place before the next selection
    // segment; produced stays false.
    if (supportsSmartReceivers && !produced) {
        AddNullPixelString();
    }
    // An empty receiver in the middle gets a null pixel, while an empty last one is taken back
    // together with its selection segment. Mode 3 with 10 RGB pixels on the first receiver alone
    // gives 36 + 30 + 72 + 3 = 141 bytes.
    for (int j = 1; j < receivers; j++) {
        size_t segments = virtualStrings.size();
        int c1 = outputChannels;
        AddVirtualString(VirtualString(mode < kFirstKind3Mode ? j : 3));
        int c2 = outputChannels;
        if (!readSegmentList(port, SMART_RECEIVER_LABELS[j])) {
            return false;
        }
        if (outputChannels > c2) {
            produced = true;
        } else if (j == receivers - 1) {
            virtualStrings.resize(segments);
            outputChannels = c1;
        } else {
            AddNullPixelString();
        }
    }
    // Without pixels on any receiver, selection segments and null pixels go as well; one empty
    // segment and 0 channels remain.
    if (!produced) {
        virtualStrings.clear();
        outputChannels = 0;
        virtualStrings.emplace_back();
    }

    if (pinConfig) {
        registerPortWithMonitor(MonitorPortName(portNumber), pinConfig, outputChannels > 0);
    }

    // Start and end nulls are never written by SetupMap; they are dark because of this initial
    // fill.
    outputMap.assign(outputChannels, PIXEL_STRING_ZERO_SOURCE);
    brightnessMaps.assign(outputChannels, nullptr);
    int p = 0;
    // Both vectors have their final size here, so pointers into them stay valid. With 2 start
    // nulls, 5 RGB pixels and 1 end null, mapCount is 24 and the pixels fill p + 6 to p + 20.
    for (auto& vs : virtualStrings) {
        int width = vs.channelsPerNode();
        vs.mapStart = outputMap.data() + p;
        SetupMap(p + vs.startNulls * width, vs);
        vs.mapCount = (vs.startNulls + vs.pixelCount + vs.endNulls) * width;
        for (int k = 0; k < vs.mapCount; k++) {
            brightnessMaps[p + k] = vs.brightnessTable;
        }
        p += vs.mapCount;
    }
    // Stops the data pin after the last byte. Adding it last keeps the command offsets in rising
    // order.
    if (outputChannels > 0) {
        gpioCommands.push_back({portNumber, outputChannels, 0, 0});
    }
    // The parentheses zero the memory, so bytes between outputChannels and the minimum size read
    // 0; prepareOutput never writes them.
    size_t size = (size_t)std::max(outputChannels, PIXEL_STRING_MIN_BUFFER);
    outputBuffer.reset(new uint8_t[size]());
    return true;
}

void PixelString::SetupMap(int position, const VirtualString& vs) {
    if (vs.receiverType >= 0) {
        writeSelectionMap(position, vs);
    } else {
        writePixelMap(position, vs);
    }
}

void PixelString::writePixelMap(int q, const VirtualString& vs) {
    // Rows follow the RixColorOrder values. For GRB, row 2, a pixel whose source starts at channel
    // 33 reads 34, 33, 35.
    static const int kOrder[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2},
                                     {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    const int width = vs.channelsPerNode();
    // A source byte past the channel space reads the always-zero byte, so a
    // segment near the end never reads past the buffer's spare bytes.
    auto source = [](int64_t index) -> uint32_t {
        return index < (int64_t)PIXEL_STRING_ZERO_SOURCE ? (uint32_t)index
                                                         : PIXEL_STRING_ZERO_SOURCE;
    };
    int order = (int)vs.colorOrder.value;
    if (order < 0 || order > RixColorOrder::kSingle) {
        order = 0;
    }
    int pos = q;
    for (int i = 0; i < vs.pixelCount; i++) {
        // With groupCount 3, pixels 0 to 2 read source pixel 0 and pixels 3 to 5 read source pixel
        // 1.
        int s = vs.groupCount ? i / vs.groupCount : i;
        int64_t base = (int64_t)vs.startChannel + (int64_t)s * width;
        if (order == RixColorOrder::kSingle) {
            outputMap[pos++] = source(base);
            continue;
        }
        // White sits in the source where it sits in the output: first, with the colours one
        // channel later, or last.
        int64_t rgb = vs.whiteOffset == 0 ? base + 1 : base;
        if (vs.whiteOffset == 0) {
            outputMap[pos++] = source(base);
        }
        for (int k = 0; k < 3; k++) {
            outputMap[pos++] = source(rgb + kOrder[order][k]);
        }
        if (vs.whiteOffset == 3) {
            outputMap[pos++] = source(base + 3);
        }
    }
    DumpMap("BEFORE ZIGZAG");
    if (vs.zigZag > 0) {
        // Flips the odd-numbered runs in place. With zigZag 4 and 10 pixels, only pixels 4 to 7
        // are flipped; a run cut short by the segment's end is left as it is.
        for (int run = 1; (run + 1) * vs.zigZag <= vs.pixelCount; run += 2) {
            int first = q + run * vs.zigZag * width;
            FlipPixels(first, first + (vs.zigZag - 1) * width, width);
        }
        DumpMap("AFTER ZIGZAG");
    }
    // Works on the finished zigzag layout; reversing first could change which pixels fall into the
    // flipped runs. Nulls stay in place.
    if (vs.reverse == 1 && vs.pixelCount > 1) {
        FlipPixels(q, q + (vs.pixelCount - 1) * width, width);
        DumpMap("AFTER REVERSE");
    }
}

// Maps count bytes to zero with the data pin stopped and moves q past them. An empty run adds no
// commands.
void PixelString::addOffRun(int& q, int count) {
    if (count <= 0) {
        return;
    }
    gpioCommands.push_back({portNumber, q, 0, 0});
    for (int k = 0; k < count; k++) {
        outputMap[q + k] = PIXEL_STRING_ZERO_SOURCE;
    }
    gpioCommands.push_back({portNumber, q + count, 1, 0});
    q += count;
}

// A kind 1 segment at byte 100 stops the pin at 100, drives it from 118, stops it at 154 and
// drives it again from 172; bytes 118 to 153 carry 255.
void PixelString::writeSelectionMap(int q, const VirtualString& vs) {
    addOffRun(q, vs.offBytesBefore);
    for (int k = 0; k < vs.onBytes; k++) {
        outputMap[q + k] = PIXEL_STRING_FULL_SOURCE;
    }
    q += vs.onBytes;
    addOffRun(q, vs.offBytesAfter);
}

// first and last are the map positions where the two end pixels begin. Whole pixels change places
// while the bytes inside them keep their order, so colours survive.
void PixelString::FlipPixels(int first, int last, int width) {
    while (first < last) {
        for (int k = 0; k < width; k++) {
            std::swap(outputMap[first + k], outputMap[last + k]);
        }
        first += width;
        last -= width;
    }
}

// channelData must reach up to PIXEL_STRING_FULL_SOURCE, since null and selection bytes read the
// spare area. The next call overwrites the returned buffer.
uint8_t* PixelString::prepareOutput(uint8_t* channelData) {
    // Segment by segment: the bytes of one segment share one table, so the
    // loop loads one map entry and does one table lookup per byte.
    uint8_t* out = outputBuffer.get();
    const uint32_t* map = outputMap.data();
    for (const auto& vs : virtualStrings) {
        const uint8_t* table = vs.brightnessTable;
        for (int32_t k = 0; k < vs.mapCount; k++) {
            out[k] = table[channelData[map[k]]];
        }
        out += vs.mapCount;
        map += vs.mapCount;
    }
    return outputBuffer.get();
}

void PixelString::DumpConfig() const {
    LogDebug(VB_CHANNELOUT, "        port number      : %d\n", portNumber);
    int n = 0;
    for (const auto& vs : virtualStrings) {
        if (vs.receiverType >= 0) {
            continue;
        }
        n++;
        LogDebug(VB_CHANNELOUT, "        --- Virtual String #%d ---\n", n);
        LogDebug(VB_CHANNELOUT, "        description   : %s\n", vs.description.c_str());
        LogDebug(VB_CHANNELOUT, "        start channel : %d\n", vs.startChannel);
        LogDebug(VB_CHANNELOUT, "        pixel count   : %d\n", vs.pixelCount);
        LogDebug(VB_CHANNELOUT, "        group count   : %d\n", vs.groupCount);
        LogDebug(VB_CHANNELOUT, "        reverse       : %d\n", vs.reverse);
        if (vs.whiteOffset == 0) {
            LogDebug(VB_CHANNELOUT, "        color order   : W%s\n",
                     ColorOrderToString(vs.colorOrder).c_str());
        } else {
            LogDebug(VB_CHANNELOUT, "        color order   : %s\n",
                     ColorOrderToString(vs.colorOrder).c_str());
        }
        LogDebug(VB_CHANNELOUT, "        start nulls   : %d\n", vs.startNulls);
        LogDebug(VB_CHANNELOUT, "        end nulls     : %d\n", vs.endNulls);
        LogDebug(VB_CHANNELOUT, "        zig zag       : %d\n", vs.zigZag);
        LogDebug(VB_CHANNELOUT, "        brightness    : %d\n", vs.brightness);
        LogDebug(VB_CHANNELOUT, "        gamma         : %.3f\n", vs.gamma);
    }
}

// Prints the whole port's map, so during Init segments not yet set up show the zero source.
void PixelString::DumpMap(const char* label) const {
    if (!WillLog(LOG_LEVEL_EXCESS, VB_CHANNELOUT)) {
        return;
    }
    LogExcess(VB_CHANNELOUT, "OutputMap: %s\n", label);
    for (size_t i = 0; i < outputMap.size(); i++) {
        LogExcess(VB_CHANNELOUT, "map[%d] = %d\n", (int)i, (int)outputMap[i]);
    }
}

namespace {

// The strand index after "-str-" in a segment name: false when the text is
// no plain number, negative, or names a strand beyond the output's segments
// (the slot list grows to the index, so it must stay bounded).
bool strandIndex(const std::string& text, size_t segmentCount, size_t& index) {
    const char* start = text.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an old ERANGE would make a good
    // number fail.
    errno = 0;
    long long n = std::strtoll(start, &end, 10);
    if (end == start || errno == ERANGE || n < 0) {
        return false;
    }
    // Strand names count from 1: with 4 segments "-str-4" gives index 3 and "-str-5" is refused.
    // Strand 0 shares index 0 with strand 1.
    index = n > 0 ? (size_t)(n - 1) : 0;
    return index < segmentCount;
}

bool isVertical(const std::string& name) {
    for (const char* word : {"Tree", "TREE", "tree", "Vert", "vert"}) {
        if (name.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

// An outputs value that is no array makes no ports and succeeds. On false, ports made before the
// refused one remain in both vectors. ptrs does not own them.
bool PixelString::CreatePorts(const Json::Value& outputs, Json::Value* pinOutputs,
                              bool supportsSmartReceivers,
                              std::vector<std::unique_ptr<PixelString>>& ports,
                              std::vector<PixelString*>& ptrs, bool& anyBytes) {
    const Json::ArrayIndex count = outputs.isArray() ? outputs.size() : 0;
    anyBytes = false;
    for (Json::ArrayIndex i = 0; i < count; i++) {
        auto ps = std::make_unique<PixelString>(supportsSmartReceivers);
        Json::Value* pinConfig = nullptr;
        if (pinOutputs && pinOutputs->isArray() && i < pinOutputs->size()) {
            pinConfig = &(*pinOutputs)[i];
        }
        if (!ps->Init(outputs[i], pinConfig)) {
            return false;
        }
        anyBytes = anyBytes || ps->outputChannels > 0;
        ptrs.push_back(ps.get());
        ports.push_back(std::move(ps));
    }
    return true;
}

// Groups the segments by name, then derives at most one model per group. The groups point into
// virtualStrings, which must not change meanwhile.
void PixelString::AutoCreateOverlayModels(const std::vector<PixelString*>& ports) {
    PixelOverlayManager& manager = PixelOverlayManager::INSTANCE;
    if (!manager.isAutoCreate()) {
        return;
    }
    size_t segmentCount = 0;
    for (const PixelString* ps : ports) {
        segmentCount += ps->virtualStrings.size();
    }
    static const std::string kStrand = "-str-";
    std::map<std::string, std::vector<const VirtualString*>> groups;
    for (size_t p = 0; p < ports.size(); p++) {
        const PixelString* ps = ports[p];
        for (size_t j = 0; j < ps->virtualStrings.size(); j++) {
            const VirtualString& vs = ps->virtualStrings[j];
            std::string name = vs.description;
            if (name.empty()) {
                name = "String-" + std::to_string(p + 1);
                if (ps->virtualStrings.size() > 1) {
                    name += "-" + std::to_string(j + 1);
                }
            }
            size_t at = name.find(kStrand);
            if (at != std::string::npos) {
                size_t index = 0;
                if (strandIndex(name.substr(at + kStrand.size()), segmentCount, index)) {
                    auto& slots = groups[name.substr(0, at)];
                    // "Arch-str-2" goes to slot 1 of group "Arch". Unnamed slots stay null, and a
                    // repeated strand number replaces the earlier segment.
                    if (slots.size() < index + 1) {
                        slots.resize(index + 1, nullptr);
                    }
                    slots[index] = &vs;
                    continue;
                }
                LogWarn(VB_CHANNELOUT,
                        "Strand of '%s' is no number naming one of the output's %d "
                        "segments; taken as a plain name\n",
                        name.c_str(), (int)segmentCount);
            }
            groups[name].push_back(&vs);
        }
    }
    for (const auto& group : groups) {
        const std::string& name = group.first;
        if (manager.getModel(name)) {
            continue;
        }
        unsigned start = PIXEL_STRING_ZERO_SOURCE;
        int width = 0;
        int kind = -1;
        unsigned strands = 0;
        int64_t end = 0;
        for (const VirtualString* vs : group.second) {
            if (!vs) {
                continue;
            }
            start = std::min(start, (unsigned)vs->startChannel);
            width = std::max(width, vs->channelsPerNode());
            kind = std::max(kind, (int)vs->receiverType);
            strands++;
            end = (int64_t)vs->startChannel + (int64_t)vs->pixelCount * vs->channelsPerNode();
        }
        int64_t count = end - (int64_t)start;
        // A selection segment in the group raises kind above -1; then, or when the range is empty,
        // no model is made.
        if (count > 0 && kind == -1) {
            manager.addAutoOverlayModel(name, start, (unsigned)count, (unsigned)width,
                                        isVertical(name) ? "V" : "H", "BL", strands, 1);
        }
    }
}

void PixelString::AddMapSourceRange(const uint32_t* map, size_t count,
                                    const std::function<void(int, int)>& addRange) {
    // Starting with lowest above highest marks an empty result, so a map of spare sources alone
    // triggers no call. Channels 5 and 90 give 5 to 90, gap included.
    uint32_t lowest = PIXEL_STRING_ZERO_SOURCE, highest = 0;
    for (size_t i = 0; i < count; ++i) {
        if (map[i] < PIXEL_STRING_ZERO_SOURCE) {
            lowest = std::min(lowest, map[i]);
            highest = std::max(highest, map[i]);
        }
    }
    if (lowest <= highest) {
        addRange((int)lowest, (int)highest);
    }
}
