/*
 * Drives chains of LED matrix panels by encoding channel data into GPIO words that a PRU program
 * sends out. Init reads the configuration, writes a pin header from the pinout, builds and starts
 * the PRU programs, then makes the lookup tables and clears the frame buffers; later steps use
 * values set by earlier ones, so their order matters. For each frame PrepData encodes the pixels
 * into a work buffer, and SendData hands a DDR buffer to the PRU through a control block. Both
 * leave the hardware alone until Init has set running, which stopPRUs clears again.
 */
#include "channeloutput/BBBMatrix.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "BeagleBoneType.h"
#include "PinCapabilities.h"
#include "Plugins.h"
#include "WarningHolder.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/MatrixConfig.h"
#include "common.h"
#include "log.h"
#include "overlays/PixelOverlay.h"
#include "pru-strings/PruStringBuild.h"
#include "settings.h"

namespace {

constexpr int kDefaultPanelWidth = 32;
constexpr int kDefaultPanelHeight = 16;
constexpr int kDefaultScan = 8;
constexpr int kDefaultDepth = 8;
constexpr int kMaxBrightness = 10;
constexpr float kDefaultGamma = 2.2f;
constexpr float kMinGamma = 0.01f;
constexpr float kMaxGamma = 50.0f;
// Higher than the highest GPIO bit, 31, so std::min replaces it with the first real bit.
constexpr int kNoDataPin = 99;           // bank table entry of a bank without data pins
constexpr int kGpioBanks = 4;
constexpr int kPwmPeriod = 76500;        // output-enable PWM period handed to the PRU
constexpr int kPwmWaitMs = 1000;         // the PRU reports its period well within this
constexpr int kPwmSlots = 8;
constexpr uint32_t kBufferGap = 8192;    // room between frames, then whole pages
constexpr uint64_t kPageMask = ~uint64_t{4095};
constexpr int kStatsEvery = 20;          // frames between statistics files
constexpr int kDimmingLines = 10;        // the statistics flag and nine plane lines
constexpr size_t kStatsTextReserve = 16384;  // every line of the statistics file
constexpr int kCopyClearBytes = 24;

// The pinouts of the two panel boards this output knows by default.
const char* const kBBBPinout = "BBBPanels";
const char* const kPBPinout = "PBPanels";
const char* const kCapePinout = "CapePanels";
const char* const kScript = "/src/pru/compileMatrix.sh";
const char* const kHeaderFile = "/PanelPinConfiguration.hp";
const char* const kMainProgram = "/MorvekMatrix.out";
const char* const kCopyProgram = "/MorvekMatrixPRUCpy.out";
const char* const kDimmingFile = "/config/ledscape_dimming";
const char* const kStatsFile = "/framerates.txt";

// Factory for the plugin loader. Each call returns a new output that is of no use until its Init
// has succeeded.
class BBBMatrixPlugin : public RixPlugins::Plugin, public RixPlugins::ChannelOutputPlugin {
public:
    BBBMatrixPlugin() : RixPlugins::Plugin("BBBMatrix") {}
    ChannelOutput* createChannelOutput(unsigned int startChannel,
                                       unsigned int channelCount) override {
        return new BBBMatrix(startChannel, channelCount);
    }
};

// Rows stand for 1 to 8 outputs, columns for chains of 1 to 16 panels. TimingValue picks this
// table for pinout timing 2, v2Timings for 1 and v1Timings for any other value;
// calcBrightnessFlags scales the entry to the panel size.
const uint32_t psTimings[8][16] = {
    {1088, 2080, 3120, 4096, 5120, 6129, 7168, 8192, 9216, 10240, 11264, 12288, 13312, 14336, 15360, 16384},
    {2368, 4800, 7296, 9664, 12096, 14592, 16960, 19456, 21824, 24256, 26704, 29120, 31552, 33984, 36480, 38862},
    {2928, 5888, 8832, 11776, 14848, 17664, 20608, 23552, 26496, 29472, 32384, 35328, 38272, 41216, 44160, 47088},
    {2944, 5888, 8832, 11776, 14848, 17664, 20608, 23552, 26496, 29472, 32384, 35328, 38272, 41216, 44160, 47104},
    {2960, 5888, 8832, 11776, 14848, 17664, 20608, 23552, 26496, 29472, 32384, 35328, 38272, 41216, 44160, 47104},
    {2960, 5888, 8832, 11776, 14848, 17664, 20608, 23552, 26496, 29472, 32384, 35328, 38272, 41216, 44160, 47104},
    {3208, 6406, 9608, 13325, 16013, 19216, 22416, 25616, 28816, 32016, 35216, 38416, 41617, 44813, 48016, 51213},
    {3208, 6406, 9608, 13325, 16013, 19216, 22416, 25616, 28816, 32016, 35216, 38416, 41617, 44813, 48016, 51213},
};
const uint32_t v2Timings[8][16] = {
    {839, 1615, 2399, 3184, 3968, 4766, 5555, 6347, 7140, 7931, 8721, 9516, 10118, 10888, 11653, 12424},
    {2148, 4333, 6508, 8682, 10860, 13033, 15210, 17388, 19562, 21738, 23915, 26091, 28269, 30445, 32622, 34798},
    {2148, 4333, 6508, 8682, 10860, 13033, 15210, 17388, 19562, 21738, 23915, 26091, 28269, 30445, 32622, 34798},
    {2665, 5354, 8047, 10733, 13422, 16110, 18796, 21483, 24171, 26861, 29556, 32240, 34939, 37620, 40309, 43003},
    {2666, 5354, 8047, 10733, 13422, 16110, 18796, 21483, 24171, 26861, 29556, 32240, 34939, 37620, 40309, 43003},
    {3208, 6406, 9608, 13325, 16013, 19216, 22416, 25616, 28816, 32016, 35216, 38416, 41617, 44813, 48016, 51213},
    {3208, 6406, 9608, 13325, 16013, 19216, 22416, 25616, 28816, 32016, 35216, 38416, 41617, 44813, 48016, 51213},
    {3208, 6406, 9608, 13325, 16013, 19216, 22416, 25616, 28816, 32016, 35216, 38416, 41617, 44813, 48016, 51213},
};
const uint32_t v1Timings[8][16] = {
    {2661, 5354, 8047, 10733, 13422, 16110, 18796, 21483, 24171, 26861, 29556, 32240, 34939, 37620, 40309, 43003},
    {2665, 5354, 8047, 10733, 13422, 16110, 18796, 21483, 24171, 26861, 29556, 32240, 34939, 37620, 40309, 43003},
    {2666, 5354, 8047, 10733, 13422, 16110, 18796, 21483, 24171, 26861, 29556, 32240, 34939, 37620, 40309, 43003},
    {3208, 6406, 9608, 13325, 16013, 19216, 22416, 25616, 28816, 32016, 35216, 38416, 41617, 44813, 48016, 51213},
    {3208, 6406, 9608, 13325, 16013, 19216, 22416, 25616, 28816, 32016, 35216, 38416, 41617, 44813, 48016, 51213},
    {3208, 6406, 9608, 13325, 16013, 19216, 22416, 25616, 28816, 32016, 35216, 38416, 41617, 44813, 48016, 51213},
    {3208, 6406, 9608, 13325, 16013, 19216, 22416, 25616, 28816, 32016, 35216, 38416, 41617, 44813, 48016, 51213},
    {3216, 6413, 9616, 13325, 16013, 19216, 22416, 25616, 28816, 32016, 35216, 38416, 41617, 44813, 48016, 51213},
};

// The PRU program and the CPU share these words, so each store is a single atomic access. Release
// order also keeps earlier writes, such as the frame address, ahead of the command word stored
// after them. The address must be a multiple of four.
void storeWord(uint8_t* at, uint32_t value) {
    __atomic_store_n(reinterpret_cast<uint32_t*>(at), value, __ATOMIC_RELEASE);
}
uint32_t loadWord(const uint8_t* at) {
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(at), __ATOMIC_ACQUIRE);
}
// The PWM slots are two bytes apart, so a full word store would overwrite the neighbouring slot.
void storeHalf(uint8_t* at, uint16_t value) {
    __atomic_store_n(reinterpret_cast<uint16_t*>(at), value, __ATOMIC_RELEASE);
}
uint16_t loadHalf(const uint8_t* at) {
    return __atomic_load_n(reinterpret_cast<const uint16_t*>(at), __ATOMIC_ACQUIRE);
}

// A value that cannot be converted counts as false here, where asBool alone would throw.
bool configBool(const Json::Value& v) {
    return v.isConvertibleTo(Json::booleanValue) && v.asBool();
}

// Statistics are written every kStatsEvery frames of all panel outputs.
std::atomic<int> statsCounter{0};

}  // namespace

// C linkage keeps the symbol name unmangled, so that a loader can look it up by name.
extern "C" RixPlugins::Plugin* createPlugin() { return new BBBMatrixPlugin(); }

// For each depth, the bit numbers in the order their planes are laid out in a frame when the
// output is not by row. Each list must name every bit from 0 to depth - 1 once, or a plane would
// be missing from the picture.
const std::map<int, std::vector<int>> BBBMatrix::BIT_ORDERS = {
    {6, {5, 2, 1, 4, 3, 0}},
    {7, {6, 2, 1, 4, 5, 3, 0}},
    {8, {7, 3, 5, 1, 2, 6, 4, 0}},
    {9, {8, 3, 5, 1, 7, 2, 6, 4, 0}},
    {10, {9, 4, 1, 6, 3, 8, 2, 7, 5, 0}},
    {11, {10, 4, 7, 2, 3, 1, 6, 9, 8, 5, 0}},
    {12, {11, 5, 8, 2, 4, 1, 7, 10, 3, 9, 6, 0}},
};

// Gives 0 for counts outside the tables, which includes an output without panels;
// calcBrightnessFlags then ends up at its floor value. One output with a chain of two in table 1
// gives 1615.
uint32_t BBBMatrix::TimingValue(int timingTable, int outputCount, int chain) {
    if (outputCount < 1 || outputCount > kMaxOutputs || chain < 1 || chain > kMaxChain) {
        return 0;
    }
    const uint32_t(*table)[16] =
        timingTable == 1 ? v2Timings : timingTable == 2 ? psTimings : v1Timings;
    return table[outputCount - 1][chain - 1];
}

// Fills the table with the value to send for each 8-bit channel value. Depths 9 to 12 scale to the
// full depth, so 255 becomes 1023 at depth 10. Lower depths stay on the 0 to 255 scale, and
// buildPositions later picks their top bits.
void BBBMatrix::BuildGammaTable(const std::string& gammaText, bool haveGamma, int depth,
                                uint16_t table[256]) {
    float gamma = kDefaultGamma;
    if (haveGamma) {
        gamma = (float)strtod(gammaText.c_str(), nullptr);
        // The negated test also catches NaN. Text that is no number reads as 0, which is below the
        // minimum, and so gets the default as well.
        if (!(gamma >= kMinGamma && gamma <= kMaxGamma)) {
            gamma = kDefaultGamma;
        }
    }
    for (int j = 0; j < 256; j++) {
        float b = (float)j / 255.0f;
        // The first steps above black light at the low depths.
        if (depth == 6 && (j == 2 || j == 3)) {
            b = 4.0f / 255.0f;
        } else if (depth == 7 && j == 1) {
            b = 2.0f / 255.0f;
        }
        float g;
        if (depth >= 9 && depth <= 12) {
            const float top = (float)((1 << depth) - 1);
            g = std::min(top * powf(b, gamma), top);
        } else {
            g = powf(b, gamma) * 255.0f;
            if (g > 255.0f) {
                g = 255.0f;
            }
        }
        if (!(g >= 0.0f)) {
            table[j] = 0;
            continue;
        }
        long v = lroundf(g);
        // Keeps some dim values from rounding to black: at depth 8 and gamma 2.2, input 11 gives
        // about 0.253 and becomes 1, while 10 gives about 0.205 and stays 0.
        if (v == 0 && g > 0.25f) {
            v = 1;
        }
        table[j] = (uint16_t)v;
    }
}

BBBMatrix::BBBMatrix(unsigned int start, unsigned int count) : ChannelOutput(start, count) {
    LogDebug(VB_CHANNELOUT, "BBBMatrix::BBBMatrix(%u, %u)\n", start, count);
}

BBBMatrix::~BBBMatrix() {
    LogDebug(VB_CHANNELOUT, "BBBMatrix::~BBBMatrix()\n");
    // An output whose Init failed half-way, or that was never closed, still
    // stops its PRUs and gives its pins back.
    stopPRUs();
    releasePins();
}

const PinCapabilities* BBBMatrix::GetPin(const std::string& name) {
    return PinCapabilities::getPinByName(name).ptr();
}

// Logs the detailed text, shows the user the shorter one and returns false, so that a caller can
// end with it in one statement. In Init that false becomes the 0 used for failure. The log text
// brings its own line end.
bool BBBMatrix::fail(const std::string& logText, const std::string& warning) {
    LogErr(VB_CHANNELOUT, "%s", logText.c_str());
    WarningHolder::AddWarning("BBBMatrix: " + warning);
    return false;
}

// Returns 0 on failure. Pins are claimed from writePinHeader on, so later failures must release
// them, and from startPRUs on the PRUs are stopped first.
int BBBMatrix::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "BBBMatrix::Init(JSON)\n");
    if (!readConfig(config)) {
        return 0;
    }

    std::string name, path;
    if (!findPinout(config, name, path)) {
        return 0;
    }
    LogDebug(VB_CHANNELOUT, "Using panel pinout from %s\n", path.c_str());
    Json::Value pinout;
    if (!LoadJsonFromFile(path, pinout) || !pinout.isObject()) {
        LogErr(VB_CHANNELOUT, "Could not read pin configuration for %s - %s\n", name.c_str(),
               path.c_str());
        WarningHolder::AddWarning("BBBMatrix: Could not read pin configuration for " + name);
        return 0;
    }
    LogDebug(VB_CHANNELOUT, "Using pin configuration for %s from %s\n",
             ConfigString(pinout["longName"]).c_str(), path.c_str());

    if (!writePinHeader(pinout)) {
        releasePins();
        return 0;
    }
    // Must follow writePinHeader, which reads the PRU number, timing and singlePRU, may lower
    // outputs and finds out whether output enable uses PWM.
    std::vector<std::string> args = buildArguments();
    const std::string dir = prustrings::GeneratedDir();
    std::vector<std::string> programs = {dir + kMainProgram};
    if (!singlePRU) {
        programs.push_back(dir + kCopyProgram);
    }
    if (!prustrings::CompilePRUCode("BBBMatrix", getRIXDDir(kScript), {}, args, {}, programs)) {
        releasePins();
        return fail("The panel PRU program could not be built\n",
                    "The panel PRU program could not be built");
    }
    if (!startPRUs()) {
        stopPRUs();
        releasePins();
        return 0;
    }
    BuildGammaTable(ConfigString(config["gamma"]), config.isMember("gamma"), colorDepth,
                    gammaCurve);
    // Needs gammaCurve from the call above, sentBits from buildPositions (run inside startPRUs)
    // and the pin masks gathered by writePinHeader.
    buildEncodingTables();
    if (pwmOutputEnable && !setOutputEnableTimes()) {
        stopPRUs();
        releasePins();
        return 0;
    }
    layoutBuffers();
    // Set only when the buffers are laid out, as PrepData and SendData use this flag alone to
    // decide whether the frames and the PRU may be touched.
    running = true;

    if (PixelOverlayManager::INSTANCE.isAutoCreate() && channelCount > 0) {
        std::string base = ConfigString(config["description"]);
        if (base.empty()) {
            base = "LED Panels";
        }
        std::string model = base;
        // Looks for a free model name: "LED Panels", then "LED Panels-1", "LED Panels-2" and so
        // on.
        for (int i = 1; PixelOverlayManager::INSTANCE.getModel(model); i++) {
            model = base + "-" + std::to_string(i);
        }
        PixelOverlayManager::INSTANCE.addAutoOverlayModel(
            model, startChannel, channelCount, 3, "H", invertedData ? "BL" : "TL",
            (unsigned)height, 1);
    }
    return ChannelOutput::Init(config);
}

// Fills the size, layout and depth fields without touching any hardware. Sizes and scan of zero
// take defaults and negative ones are refused, while a brightness or depth out of range quietly
// becomes the default.
bool BBBMatrix::readConfig(Json::Value& config) {
    panelWidth = ConfigInt(config["panelWidth"]);
    panelHeight = ConfigInt(config["panelHeight"]);
    if (panelWidth == 0) {
        panelWidth = kDefaultPanelWidth;
    }
    if (panelHeight == 0) {
        panelHeight = kDefaultPanelHeight;
    }
    if (panelWidth < 0 || panelHeight < 0) {
        return fail("Panel size " + std::to_string(panelWidth) + "x" +
                        std::to_string(panelHeight) + " refused\n",
                    "invalid panel size");
    }
    panelAddressing = ConfigInt(config["panelAddressing"]);
    invertedData = ConfigInt(config["invertedData"]);
    colorOrderText = ConfigString(config["colorOrder"], "RGB");
    if (colorOrderText.empty()) {
        colorOrderText = "RGB";
    }
    colorOrder = ColorOrderFromString(colorOrderText);

    // Refused panels are logged by the layout and left out; the rest show.
    panelMatrix = std::make_unique<PanelMatrix>(panelWidth, panelHeight, invertedData);
    // outputs and longestChain are filled in by this call; the frame size and the timing lookup
    // both rest on them.
    panelMatrix->AddPanels(config["panels"], colorOrderText, outputs, longestChain);
    rows = outputs * panelHeight;
    panels = panelMatrix->PanelCount();
    width = panelMatrix->Width();
    height = panelMatrix->Height();
    if (longestChain > kMaxChain) {
        return fail("Chains of " + std::to_string(longestChain) + " panels refused, at most " +
                        std::to_string(kMaxChain) + "\n",
                    "chains longer than " + std::to_string(kMaxChain) + " panels");
    }

    brightness = ConfigInt(config["brightness"], kMaxBrightness);
    if (brightness < 1 || brightness > kMaxBrightness) {
        brightness = kMaxBrightness;
    }
    colorDepth = ConfigInt(config["panelColorDepth"], kDefaultDepth);
    outputBlankRow = false;
    // A negative depth asks for blank rows as well: -8 means depth 8 with outputBlankRow set.
    // buildArguments passes blank rows on only when the output goes by row.
    if (colorDepth < 0) {
        colorDepth = -colorDepth;
        outputBlankRow = true;
    }
    if (colorDepth < kMinDepth || colorDepth > kMaxDepth) {
        colorDepth = kDefaultDepth;
    }
    outputByRow = configBool(config["panelOutputOrder"]);
    outputBlankRow = outputBlankRow || configBool(config["panelOutputBlankRow"]);
    panelScan = ConfigInt(config["panelScan"]);
    if (panelScan == 0) {
        panelScan = kDefaultScan;
    }
    if (panelScan < 0) {
        return fail("Panel scan " + std::to_string(panelScan) + " refused\n",
                    "invalid panel scan");
    }
    interleaveHandler = CreateInterleaveHandler(ConfigString(config["panelInterleave"]),
                                                panelWidth, panelHeight, panelScan, interleave);
    if (interleave < 0 || interleave > panelWidth) {
        return fail("Interleave " + std::to_string(interleave) + " refused for panels " +
                        std::to_string(panelWidth) + " wide\n",
                    "interleave wider than the panel");
    }

    // Calculated in 64 bits so that a large canvas cannot wrap around and pass the check. A canvas
    // of 64x32 takes 6144 channels.
    const uint64_t canvasBytes = (uint64_t)width * (uint64_t)height * 3;
    if ((uint64_t)startChannel + canvasBytes > RIX_CHANNEL_COUNT) {
        return fail("Panels of " + std::to_string(width) + "x" + std::to_string(height) +
                        " from channel " + std::to_string(startChannel + 1) +
                        " do not fit the channel buffer\n",
                    "the panels do not fit the channel buffer");
    }
    // Replaces the count given to the constructor: from here on the panel layout decides how many
    // channels are used.
    channelCount = (uint32_t)canvasBytes;
    matrix = std::make_unique<Matrix>((int)startChannel, width, height);
    matrix->AddSubMatrices(config["subMatrices"]);

    rowSize = panelWidth * longestChain * 3;
    // Four words, one per GPIO bank, for each column, plane and row pair. A 32x16 panel at depth 8
    // needs 32 * 1 * 8 * 8 * 4 = 8192 words, or 32768 bytes. Depths 6 and 7 get room for eight
    // planes. A panel height of 1 gives an empty frame, which PrepData and SendData allow for.
    const uint64_t words = (uint64_t)panelWidth * (uint64_t)longestChain *
                           (uint64_t)std::max(colorDepth, 8) * (uint64_t)(panelHeight / 2) * 4;
    if (words * 4 > UINT32_MAX) {
        return fail("A frame of " + std::to_string(words * 4) + " bytes refused\n",
                    "the frame is too large");
    }
    // The buffer itself is allocated once the DDR area shows it fits.
    frameLength = (uint32_t)(words * 4);
    return true;
}

// Tries three places in turn: the board's own pinout in the media directory, the cape pinout
// there, then the pinout delivered for the board type. name changes to the cape's only if that
// file exists, so the last path and the messages still use the board name.
bool BBBMatrix::findPinout(const Json::Value& config, std::string& name, std::string& path) {
    const bool pocket = getBeagleBoneType() == kPocketBeagle;
    name = pocket ? kPBPinout : kBBBPinout;
    const std::string wiring = ConfigString(config["wiringPinout"]);
    if (wiring == "v2") {
        name += "-v2";
    } else if (wiring == "v3") {
        name += "-v3";
    }
    path = getRixMediaDir("/tmp/panels/" + name + ".json");
    if (!FileExists(path)) {
        path = getRixMediaDir(std::string("/tmp/panels/") + kCapePinout + ".json");
        if (FileExists(path)) {
            name = kCapePinout;
        }
    }
    if (!FileExists(path)) {
        path = getRIXDDir(std::string("/capes/") + (pocket ? "pb" : "bbb") + "/panels/" + name +
                          ".json");
    }
    if (!FileExists(path)) {
        LogErr(VB_CHANNELOUT, "No output pin configuration for %s - %s\n", name.c_str(),
               path.c_str());
        WarningHolder::AddWarning("BBBMatrix: No output pin configuration for " + name);
        return false;
    }
    return true;
}

// Sets up one control pin and appends its define to the header text. A control of type "none"
// succeeds without a define. pwm becomes true only for an output-enable pin driven by the PRU's
// PWM, so callers that pass another control get false.
bool BBBMatrix::configureControlPin(const Json::Value& controls, const std::string& name,
                                    std::string& text, bool& pwm) {
    pwm = false;
    const Json::Value& control = controls[name];
    if (!control.isObject()) {
        return fail("The pinout has no control pin " + name + "\n",
                    "the pinout has no control pin " + name);
    }
    const std::string type = ConfigString(control["type"]);
    if (type == "none") {
        return true;
    }
    const std::string pinName = ConfigString(control["pin"]);
    const PinCapabilities* pin = GetPin(pinName);
    if (!pin) {
        return fail("Unknown pin '" + pinName + "' for control " + name + "\n",
                    "unknown pin " + pinName);
    }
    // This pin is left to the PWM unit: it is not configured as GPIO or PRU output and not listed
    // for releasePins. Its value starts at 0, and setOutputEnableTimes supplies the on-times once
    // the program runs.
    if (name == "oe" && pin->pwm >= PinCapabilities::kPruPwm) {
        text += "#define oe_pwm_address " + std::to_string(pin->pwmAddress) + "\n";
        text += "#define oe_pwm_output " + std::to_string(pin->pwmOutput) + "\n";
        pin->setPWMPeriod(kPwmPeriod);
        pin->setPWMValue(0);
        pwm = true;
        return true;
    }
    pin->configPin(type, true);
    configuredPins.push_back(pinName);
    if (type == "pruout") {
        text += "#define pru_" + name + " " + std::to_string((int)pin->pruPin) + "\n";
    } else {
        text += "#define gpio_" + name + " " + std::to_string(pin->gpioBit) + "\n";
    }
    return true;
}

// Records one colour pin twice: as defines for the PRU program and as bank and mask in pinRecords,
// from which buildEncodingTables works. Both must agree. Red of row 1 on the second output, at
// bank 1 bit 12, gives r21_gpio 1, r21_pin 12 and mask 0x1000.
bool BBBMatrix::configurePanelPin(const Json::Value& pins, const std::string& colour, int output,
                                  int row, int slot, int bankLowest[4], std::string& text) {
    const std::string key = colour + std::to_string(row);
    const std::string pinName = pins.isObject() ? ConfigString(pins[key]) : "";
    const PinCapabilities* pin = GetPin(pinName);
    // The bank indexes arrays of four and the bit shifts a 32-bit mask, so anything larger has to
    // be refused before its use below.
    if (!pin || pin->gpioBank >= kGpioBanks || pin->gpioBit > 31) {
        return fail("Output " + std::to_string(output + 1) + " pin " + key + " '" + pinName +
                        "' is no GPIO pin\n",
                    "unknown pin " + pinName);
    }
    pin->configPin("gpio", true);
    // Remembered as soon as it is configured, so that a failure at a later pin still gives this
    // one back.
    configuredPins.push_back(pinName);
    const int bank = pin->gpioBank;
    const int bit = pin->gpioBit;
    bankLowest[bank] = std::min(bankLowest[bank], bit);
    PinHalf& half = pinRecords[output].half[row - 1];
    half.mask[slot] = 1u << bit;
    half.bank[slot] = (uint8_t)bank;
    const std::string id = colour + std::to_string(output + 1) + std::to_string(row);
    text += "#define " + id + "_gpio " + std::to_string(bank) + "\n";
    text += "#define " + id + "_pin  " + std::to_string(bit) + "\n";
    return true;
}

// Row 1 drives the upper half of a panel and row 2 the lower. The slot order r, g, b within each
// row fixes the bit order of the 6-bit index PrepData builds.
bool BBBMatrix::configurePanelPins(const Json::Value& pins, int output, int bankLowest[4],
                                   std::string& text) {
    static const char* const kColours[3] = {"r", "g", "b"};
    for (int row = 1; row <= 2; row++) {
        for (int slot = 0; slot < 3; slot++) {
            if (!configurePanelPin(pins, kColours[slot], output, row, slot, bankLowest, text)) {
                return false;
            }
        }
        text += "\n";
    }
    return true;
}

// Reads the pinout, configures its pins and writes the header for the PRU build. It may fail with
// some pins already configured; Init then calls releasePins. Needs the panel layout and scan from
// readConfig.
bool BBBMatrix::writePinHeader(const Json::Value& pinout) {
    timing = ConfigInt(pinout["timing"]);
    pruNumber = ConfigInt(pinout["pru"]);
    singlePRU = configBool(pinout["singlePRU"]);
    const int offsetKiB = ConfigInt(pinout["dataOffset"]);
    if (pruNumber != 0 && pruNumber != 1) {
        return fail("The pinout names PRU " + std::to_string(pruNumber) + "\n",
                    "the pinout names no PRU");
    }
    if (offsetKiB < 0) {
        return fail("Data offset " + std::to_string(offsetKiB) + " KiB refused\n",
                    "invalid data offset");
    }
    // An offset too large for 32 bits is capped, and startPRUs refuses it if it lies past the DDR
    // area. 512 KiB gives 524288.
    dataOffset = (uint64_t)offsetKiB * 1024 > UINT32_MAX ? UINT32_MAX : (uint32_t)offsetKiB * 1024;

    const Json::Value& controls = pinout["controls"];
    if (!controls.isObject()) {
        return fail("The pinout has no control pins\n", "the pinout has no control pins");
    }
    std::string text;
    bool pwm = false;
    bool ok = configureControlPin(controls, "latch", text, pwm);
    text += "\n";
    // Only this call stores its PWM result in the member; the other controls use a local that is
    // thrown away.
    ok = ok && configureControlPin(controls, "oe", text, pwmOutputEnable);
    text += "\n";
    ok = ok && configureControlPin(controls, "clock", text, pwm);
    text += "\n";
    // Four select lines can address 16 rows; a scan of 32 needs a fifth.
    const int selects = panelScan == 32 ? 5 : 4;
    for (int s = 0; ok && s < selects; s++) {
        ok = configureControlPin(controls, "sel" + std::to_string(s), text, pwm);
    }
    text += "\n";
    if (!ok) {
        return false;
    }
    const int controlBank = ConfigInt(controls["gpio"], -1);
    if (controlBank < 0 || controlBank >= kGpioBanks) {
        return fail("The pinout's control bank " + std::to_string(controlBank) +
                        " is no GPIO bank\n",
                    "invalid control bank");
    }
    const std::string bank = std::to_string(controlBank);
    text += "#define CONTROLS_GPIO_BASE GPIO" + bank + "\n";
    text += "#define gpio_controls_led_mask gpio" + bank + "_led_mask\n";
    text += "\n";

    const Json::Value& pinoutOutputs = pinout["outputs"];
    const int available = pinoutOutputs.isArray() ? (int)pinoutOutputs.size() : 0;
    // Outputs the pinout does not have are dropped here. Lowering the member also keeps their
    // panels out of the plan, the timing lookup and the OUTPUTS flag.
    if (outputs > available) {
        outputs = available;
    }
    if (outputs > kMaxOutputs) {
        return fail("Panels on " + std::to_string(outputs) + " outputs refused, at most " +
                        std::to_string(kMaxOutputs) + "\n",
                    "more than " + std::to_string(kMaxOutputs) + " outputs");
    }
    int bankLowest[kGpioBanks] = {kNoDataPin, kNoDataPin, kNoDataPin, kNoDataPin};
    // Runs over every possible output, not just those in use, because each must leave either its
    // pin defines or a NO_OUTPUT define in the header.
    for (int n = 1; n <= kMaxOutputs; n++) {
        if (n - 1 < outputs && !panelMatrix->OutputPanels(n - 1).empty()) {
            const Json::Value& entry = pinoutOutputs[n - 1];
            if (!configurePanelPins(entry.isObject() ? entry["pins"] : Json::Value::nullSingleton(),
                                    n - 1, bankLowest, text)) {
                return false;
            }
        } else {
            text += "#define NO_OUTPUT_" + std::to_string(n) + "\n\n";
        }
    }
    text += "\n";
    for (int k = 0; k < kGpioBanks; k++) {
        text += "#define OUTPUT_GPIO_" + std::to_string(k);
        // A bank without data pins gets an empty macro, so the program spends no time on it. The
        // bank that also carries the control pins uses the force-clear form, and the others the
        // plain one.
        if (bankLowest[k] == kNoDataPin) {
            text += "(a, b, c, d)\n";
        } else if (k == controlBank) {
            text += "(a, b, c, d) OUTPUT_GPIO_FORCE_CLEAR a, b, c, d\n";
        } else {
            text += "(a, b, c, d) OUTPUT_GPIO a, b, c, d\n";
        }
    }
    text += "\n";
    if (bankLowest[controlBank] == kNoDataPin) {
        text += "#define NO_CONTROLS_WITH_DATA\n";
    }
    text += "\n";
    return prustrings::WriteGeneratedFile(prustrings::GeneratedDir() + kHeaderFile, text);
}

// Collects the build flags. They fix the scan, depth and row length in the PRU program, so these
// must match the layout buildPositions calculates.
std::vector<std::string> BBBMatrix::buildArguments() {
    std::vector<std::string> args;
    if (panelScan == 32) {
        args.push_back("-DE_SCAN_LINE");
    }
    if (singlePRU) {
        args.push_back("-DSINGLEPRU");
    }
    args.push_back("-DRUNNING_ON_PRU" + std::to_string(pruNumber));
    args.push_back("-DRUNNING_ON_PRU=" + std::to_string(pruNumber));
    args.push_back("-DOUTPUTS=" + std::to_string(outputs));
    args.push_back("-DROWS=" + std::to_string(panelScan));
    args.push_back("-DBITS=" + std::to_string(colorDepth));
    // Panels whose scan covers a quarter or an eighth of their height shift out two or four panel
    // rows at once. One 32x16 panel at scan 4 gives 64, at scan 8 it gives 32.
    int rowLength = panelWidth * longestChain;
    if (panelScan * 4 == panelHeight) {
        rowLength *= 2;
    } else if (panelScan * 8 == panelHeight) {
        rowLength *= 4;
    }
    args.push_back("-DROW_LEN=" + std::to_string(rowLength));
    if (pwmOutputEnable) {
        args.push_back("-DUSING_PWM");
    }
    if (panelAddressing == 1) {
        args.push_back("-DADDRESSING_AB=1");
    }
    // Has to come before the test of stats, because the dimming file read in this call can switch
    // statistics on or off.
    calcBrightnessFlags(args);
    if (stats) {
        args.push_back("-DENABLESTATS=1");
    }
    if (outputByRow) {
        args.push_back("-DOUTPUTBYROW");
        if (outputBlankRow) {
            args.push_back("-DOUTPUTBLANKROW");
        }
    } else {
        args.push_back("-DOUTPUTBYDEPTH");
    }
    return args;
}

// Works out an on-time and a delay for each bit plane, lets the dimming file override them, sets
// bitOrder and turns the result into build flags. buildPositions needs bitOrder, so this has to
// run before startPRUs.
void BBBMatrix::calcBrightnessFlags(std::vector<std::string>& args) {
    LogDebug(VB_CHANNELOUT,
             "Calc Brightness:   maxPanel:  %d    maxOutput: %d     Brightness: %d    rpo: %d    "
             "ph:  %d    pw:  %d\n",
             longestChain, outputs, brightness, panelScan, panelHeight, panelWidth);
    const uint64_t u = TimingValue(timing, outputs, longestChain);
    const uint64_t scanRows = (uint64_t)std::max(1, 2 * panelScan);
    // Scales the table value from 32 columns to the real width and from the scan to the real
    // height. One 32x16 panel at scan 8 in the v1 table: 2661 * 32 / 32 * 16 / 16 = 2661. A lookup
    // of 0 gives 0, and the floor below takes over.
    const uint64_t D64 = ((u * (uint64_t)panelWidth) >> 5) * (uint64_t)panelHeight / scanRows;
    const uint32_t D = D64 > UINT32_MAX ? UINT32_MAX : (uint32_t)D64;
    uint32_t floorValue = 0x4500;
    if (colorDepth >= 11) {
        floorValue = 0x9000;
    } else if (colorDepth == 10) {
        floorValue = 0x8000;
    } else if (colorDepth == 9) {
        floorValue = 0x6800;
    }
    const uint32_t P = std::max(D, floorValue);
    // G is the on-time of the highest plane and H the delay. With P at the floor of 17664 and D at
    // 2661, brightness 10 gives G = 17664 and H = 0, and brightness 5 gives 8832 for both.
    const uint32_t G = (uint32_t)((uint64_t)brightness * P / 10);
    const uint32_t H = (D > G ? D : P) - G;
    const int n = std::max(colorDepth, 8);
    for (int i = 0; i < n; i++) {
        // Each plane gets half the time of the one before, so index 0 belongs to the highest bit.
        // The delay is the same for all planes.
        brightnessValues[i] = G >> i;
        delayValues[i] = H;
        LogDebug(VB_CHANNELOUT, "Brightness %d:  %X\n", i, brightnessValues[i]);
    }
    // Keeps the shortest plane at 20 or more: brightness 1 with P = 17664 gives G = 1766, and 1766
    // >> 7 is 13, which becomes 20.
    if (brightnessValues[n - 1] <= 19) {
        brightnessValues[n - 1] = 20;
    }
    if (brightnessValues[n - 2] < brightnessValues[n - 1]) {
        brightnessValues[n - 2] += 5;
    }

    // This optional file comes after the calculation, so its values win. The first counted line
    // switches statistics, and the next ones hold a hex on-time and delay per plane, highest bit
    // first. Without the file the calculated values stand.
    FILE* f = fopen(getRixMediaDir(kDimmingFile).c_str(), "r");
    if (f) {
        char line[256];
        int index = 0;
        while (index < kDimmingLines && fgets(line, sizeof(line), f)) {
            size_t len = strlen(line);
            if (len > 0 && line[len - 1] != '\n' && !feof(f)) {
                // An overlong line is cut here; its rest is no line of its own.
                int c;
                while ((c = fgetc(f)) != EOF && c != '\n') {
                }
            }
            while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) {
                line[--len] = '\0';
            }
            if (len < 2) {
                continue;
            }
            LogDebug(VB_CHANNELOUT, "Line %d: %s\n", index, line);
            if (index == 0) {
                stats = strtol(line, nullptr, 10) != 0;
            } else {
                unsigned int b = 0, d = 0;
                if (sscanf(line, "%X %X", &b, &d) == 2) {
                    brightnessValues[index - 1] = b;
                    delayValues[index - 1] = d;
                } else {
                    LogWarn(VB_CHANNELOUT, "Dimming line %d '%s' holds no two hex numbers\n",
                            index, line);
                }
            }
            // Also counts a line that did not parse; its plane keeps the calculated values and the
            // lines after it still meet their own planes.
            index++;
        }
        fclose(f);
    }

    bitOrder.clear();
    if (outputByRow) {
        for (int b = colorDepth - 1; b >= 0; b--) {
            bitOrder.push_back(b);
        }
    } else {
        // at() throws for a depth without an entry, so BIT_ORDERS must cover the whole range
        // readConfig lets through.
        bitOrder = BIT_ORDERS.at(colorDepth);
    }
    char flag[64];
    for (size_t k = 0; k < bitOrder.size(); k++) {
        const int b = bitOrder[k];
        const int plane = colorDepth - (int)k;
        // Flags are numbered by place in the sending order, values by bit. At depth 8 the order
        // starts 7, 3: BRIGHTNESS8 gets brightnessValues[0] and BRIGHTNESS7 gets
        // brightnessValues[4].
        snprintf(flag, sizeof(flag), "-DBRIGHTNESS%d=%u", plane,
                 brightnessValues[colorDepth - 1 - b]);
        args.push_back(flag);
        snprintf(flag, sizeof(flag), "-DDELAY%d=%u", plane, delayValues[colorDepth - 1 - b]);
        args.push_back(flag);
    }
}

// Maps the PRUs, divides the DDR area into frame buffers, prepares the encoding positions and the
// control block, and only then starts the programs. On failure it leaves the cleanup to Init.
bool BBBMatrix::startPRUs() {
    if (!singlePRU) {
        // The copy program runs on whichever PRU the panel program does not use.
        pruCopy = std::make_unique<BBBPru>(pruNumber ? 0 : 1, false, false);
        if (!pruCopy->ok()) {
            return fail("The copy PRU could not be mapped\n", "the PRU could not be mapped");
        }
        memset(pruCopy->data_ram, 0, kCopyClearBytes);
    }
    pru = std::make_unique<BBBPru>(pruNumber, false, false);
    if (!pru->ok()) {
        return fail("The panel PRU could not be mapped\n", "the PRU could not be mapped");
    }
    // Frames go into the DDR area from the data offset on: it must hold one.
    if (dataOffset >= pru->ddr_size) {
        return fail("Data offset " + std::to_string(dataOffset) + " lies past the DDR area of " +
                        std::to_string(pru->ddr_size) + " bytes\n",
                    "the data offset lies past the DDR area");
    }
    // Adding 8192 and cutting to whole pages leaves more than one page between frames: 32768 bytes
    // give a stride of 40960, and 1000 bytes give 8192.
    const uint64_t stride = ((uint64_t)frameLength + kBufferGap) & kPageMask;
    const uint64_t start = dataOffset;
    frameCount = 0;
    for (int k = 1; k <= kMaxBuffers; k++) {
        // Counts how many strides end inside the area, up to kMaxBuffers. PrepData and SendData
        // choose their way of copying by this number.
        if (start + (uint64_t)k * stride < pru->ddr_size) {
            frameCount++;
        }
    }
    if (frameCount == 0) {
        return fail("A frame of " + std::to_string(frameLength) + " bytes does not fit the " +
                        std::to_string(pru->ddr_size - dataOffset) + " bytes of the DDR area\n",
                    "the frame does not fit the DDR area");
    }
    for (int i = 0; i < frameCount; i++) {
        frames[i] = pru->ddr + start + (uint64_t)i * stride;
    }
    // Has to be sized before buildPositions, which checks its positions against the size of this
    // buffer.
    workBuffer.assign(frameLength / 4, 0);
    if (!buildPositions()) {
        return false;
    }
    statsPath = prustrings::GeneratedDir() + kStatsFile;
    statsText.reserve(kStatsTextReserve);

    uint8_t* ctl = control();
    storeWord(ctl + kCtlAddress, pru->ddr_addr + dataOffset);
    // Cleared before the programs start, so that they do not meet a command left by an earlier
    // run.
    memset(ctl + kCtlCommand, 0, kCtlStats - kCtlCommand);
    for (int i = 0; i < kStatRecords; i++) {
        memset(ctl + kCtlStats + 12 * i, 0, 8);
    }
    const std::string dir = prustrings::GeneratedDir();
    if (pruCopy && !pruCopy->run(dir + kCopyProgram)) {
        return fail("The copy PRU program did not start\n", "the PRU program did not start");
    }
    if (!pru->run(dir + kMainProgram)) {
        return fail("The panel PRU program did not start\n", "the PRU program did not start");
    }
    return true;
}

// Turns the PWM period reported by the PRU program into on-times, one per slot and each half of
// the one before. A period of 1000 at full brightness gives 1000, 500, 250 and so on down to 7.
bool BBBMatrix::setOutputEnableTimes() {
    uint8_t* ctl = control();
    uint16_t period = 0;
    // The program reports its PWM period as soon as it runs; one that does
    // not within the bound is not running.
    for (int i = 0; i < kPwmWaitMs && (period = loadHalf(ctl + kCtlPwm)) == 0; i++) {
        usleep(1000);
    }
    if (period == 0) {
        return fail("The panel PRU program reported no PWM period\n",
                    "the PRU program reported no PWM period");
    }
    printf("PERIOD: %X\n", period);
    printf("New PERIOD: %X\n", period);
    uint32_t v = (uint32_t)period * (uint32_t)brightness / 10;
    for (int k = 0; k < kPwmSlots; k++) {
        printf("%d: %X\n", k, v);
        // Slots are filled from the highest address down. The last one, k = 7, lands on the
        // half-word the period was read from, so the period must be fetched before this loop.
        storeHalf(ctl + kCtlPwm + 14 - 2 * k, (uint16_t)v);
        v /= 2;
    }
    fflush(stdout);
    return true;
}

// Clears the whole DDR area from the data offset on and points the PRU at the first, now black,
// buffer. Filling starts with the last buffer, so with two or more the first real frame does not
// touch the one being shown.
void BBBMatrix::layoutBuffers() {
    currentFrame = frameCount - 1;
    memset(pru->ddr + dataOffset, 0, pru->ddr_size - dataOffset);
    uint8_t* ctl = control();
    storeWord(ctl + kCtlAddress, pru->ddr_addr + dataOffset);
    storeWord(ctl + kCtlCommand, kCmdFrame);
}

// Works out, once for one panel, where each pixel pair goes in the frame, and lists the panels
// with their offsets. PrepData then only adds offset and position. Upper and lower halves share a
// position because their pins are driven by the same words.
bool BBBMatrix::buildPositions() {
    const int W = panelWidth, H = panelHeight, S = panelScan, L = longestChain;
    const int d = colorDepth;
    const int half = H / 2;
    // R is the words of one row in one plane, for the whole chain. One 32x16 panel at scan 8 and
    // depth 8 gives R = 128 and Q = 1024. Sent by row, the planes of a row are 128 words apart;
    // otherwise a whole plane of 8 * 128 = 1024 words lies between them.
    const uint64_t R = 4 * ((uint64_t)W * L * H / (2 * (uint64_t)S));
    const uint64_t Q = (uint64_t)d * R;
    planeStep = (uint32_t)(outputByRow ? R : (uint64_t)S * R);
    const uint64_t words = workBuffer.size();
    // Chain position 0 lies farthest into the frame.
    const uint64_t lastPanel = ((uint64_t)W * (L - 1) * H * 4 / S) / 2;
    // -1 marks a pixel without a place in the frame, which PrepData skips.
    positions.assign((size_t)W * half, -1);
    int outside = 0;
    for (int y = 0; y < half; y++) {
        int row = y;
        interleaveHandler->mapRow(row);
        for (int x = 0; x < W; x++) {
            int col = x;
            interleaveHandler->mapCol(y, col);
            if (row < 0 || col < 0) {
                outside++;
                continue;
            }
            // With the values above and no interleave, row 2 and column 5 land at word 2 * 128 +
            // 20 = 276, or at 2 * 1024 + 20 = 2068 when sent by row.
            const uint64_t pos = (outputByRow ? Q : R) * (uint64_t)row + 4 * (uint64_t)col;
            // The farthest word this pixel can reach: the panel with the largest offset, the last
            // plane and bank 3. Checking it here is what lets PrepData write without a bounds
            // test.
            const uint64_t last = lastPanel + pos + (uint64_t)(d - 1) * planeStep + 3;
            if (last >= words || pos > INT32_MAX) {
                outside++;
                continue;
            }
            positions[(size_t)y * W + x] = (int32_t)pos;
        }
    }
    if (outside) {
        LogWarn(VB_CHANNELOUT,
                "%d pixel positions of each %dx%d panel (scan %d, interleave %d) fall outside "
                "the frame and are not sent\n",
                outside, W, H, S, interleave);
    }

    sentBits.clear();
    // Values of the low depths are 8-bit: their planes take the top bits.
    const int shift = d < 8 ? 8 - d : 0;
    for (int b : bitOrder) {
        // At depth 6 bit 5 becomes 7 and bit 0 becomes 2.
        sentBits.push_back(b + shift);
    }
    plan.clear();
    for (int out = 0; out < outputs && out < PanelMatrix::kMaxOutputs; out++) {
        for (int index : panelMatrix->OutputPanels(out)) {
            const LEDPanel& p = panelMatrix->Panel(index);
            const uint64_t offset = ((uint64_t)W * (L - p.chain - 1) * H * 4 / S) / 2;
            // Keeps a raw pointer into the panel's pixel map, so the panel layout must not change
            // while the output is running.
            plan.push_back({p.pixelMap.data(), (uint32_t)offset, out});
        }
    }
    return true;
}

// Prepares the two lookups that save PrepData from handling single bits: from a channel value to
// its bits in sending order, and from six colour bits to the GPIO words of an output.
void BBBMatrix::buildEncodingTables() {
    for (int c = 0; c < 256; c++) {
        planeBits[c][0] = planeBits[c][1] = 0;
        for (size_t k = 0; k < sentBits.size(); k++) {
            const uint64_t bit = (gammaCurve[c] >> sentBits[k]) & 1u;
            // Each plane gets a byte of its own, with planes 0 to 7 in the first word and the rest
            // in the second. At depth 8 the order starts 7, 3, so a gamma value of 136 (bits 7 and
            // 3) sets the lowest bit of bytes 0 and 1.
            planeBits[c][k >> 3] |= bit << (8 * (k & 7));
        }
    }
    outputWords.assign(kMaxOutputs, OutputWords{});
    for (int out = 0; out < kMaxOutputs; out++) {
        OutputWords& ow = outputWords[out];
        bool used[4] = {false, false, false, false};
        // The index holds one bit per colour pin: r1, g1, b1, r2, g2, b2 from bit 0 up. Index 17
        // thus joins the masks of r1 and g2, each in the word of its own bank.
        for (int index = 0; index < 64; index++) {
            for (int slot = 0; slot < 6; slot++) {
                const PinHalf& h = pinRecords[out].half[slot / 3];
                if ((index >> slot) & 1) {
                    ow.word[index][h.bank[slot % 3]] |= h.mask[slot % 3];
                }
            }
        }
        for (int slot = 0; slot < 6; slot++) {
            const PinHalf& h = pinRecords[out].half[slot / 3];
            if (h.mask[slot % 3]) {
                used[h.bank[slot % 3]] = true;
            }
        }
        // Lists only the banks with at least one pin of this output, so the inner loop of PrepData
        // leaves the other words alone.
        ow.bankCount = 0;
        for (int b = 0; b < 4; b++) {
            if (used[b]) {
                ow.banks[ow.bankCount++] = (uint8_t)b;
            }
        }
    }
}

// Stops the PRUs before the pins go back, so the program no longer drives them when they change.
// The destructor repeats both calls, which then find nothing left to do.
int BBBMatrix::Close() {
    LogDebug(VB_CHANNELOUT, "BBBMatrix::Close()\n");
    stopPRUs();
    releasePins();
    return ChannelOutput::Close();
}

// Clears running first, then sends the stop command while the control block is still mapped, and
// only after that stops and unmaps the PRUs. It can be called again or after a failed start, as it
// tests each pointer and resets it.
void BBBMatrix::stopPRUs() {
    running = false;
    if (pru && pru->data_ram) {
        storeWord(control() + kCtlCommand, kCmdStop);
    }
    if (pru) {
        pru->stop();
        pru.reset();
    }
    if (pruCopy) {
        pruCopy->stop();
        pruCopy.reset();
    }
}

// Puts each pin this output configured back to its default. Emptying the list makes a second call
// harmless.
void BBBMatrix::releasePins() {
    for (const auto& name : configuredPins) {
        if (const PinCapabilities* pin = GetPin(name)) {
            pin->configPin("default", false);
        }
    }
    configuredPins.clear();
}

// Encodes a frame into the work buffer: for every panel and pixel pair it joins the bits of six
// channels into one index per plane and ORs the matching GPIO words in. SendData must follow to
// show it.
void BBBMatrix::PrepData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "BBBMatrix::PrepData(%p)\n", channelData);
    if (!running) {
        return;
    }
    unsigned char* block = channelData + startChannel;
    matrix->OverlaySubMatrices(block);
    // The first frame writes statistics, then every twentieth. Outputs with statistics off do not
    // advance the shared counter, since the test stops at stats.
    if (stats && statsCounter.fetch_add(1, std::memory_order_relaxed) % kStatsEvery == 0) {
        printStats();
    }
    if (frameLength == 0) {
        return;  // panels of one row: nothing to send
    }
    uint32_t* work = workBuffer.data();
    // The words are only ever ORed below, so anything left from the last frame would stay lit.
    // Building the frame here also keeps half-finished words out of the memory the PRU reads.
    memset(work, 0, frameLength);

    const int W = panelWidth;
    const int half = panelHeight / 2;
    const int planes = (int)sentBits.size();
    const uint32_t step = planeStep;
    for (const PanelPlan& p : plan) {
        const OutputWords& ow = outputWords[p.output];
        uint32_t* panelBase = work + p.offset;
        for (int y = 0; y < half; y++) {
            // The map holds three channel indexes per pixel, counted from this output's first
            // channel. The second pointer is half a panel lower, for the pixel lit at the same
            // time.
            const int* upMap = p.map + 3 * (size_t)y * W;
            const int* loMap = p.map + 3 * (size_t)(y + half) * W;
            const int32_t* pos = positions.data() + (size_t)y * W;
            for (int x = 0; x < W; x++) {
                if (pos[x] < 0) {
                    continue;
                }
                const uint64_t* b0 = planeBits[block[upMap[3 * x]]];
                const uint64_t* b1 = planeBits[block[upMap[3 * x + 1]]];
                const uint64_t* b2 = planeBits[block[upMap[3 * x + 2]]];
                const uint64_t* b3 = planeBits[block[loMap[3 * x]]];
                const uint64_t* b4 = planeBits[block[loMap[3 * x + 1]]];
                const uint64_t* b5 = planeBits[block[loMap[3 * x + 2]]];
                // Shifting the six colours by 0 to 5 puts them side by side, so each byte becomes
                // the 6-bit index of one plane, eight planes at a time.
                const uint64_t sets[2] = {
                    b0[0] | b1[0] << 1 | b2[0] << 2 | b3[0] << 3 | b4[0] << 4 | b5[0] << 5,
                    b0[1] | b1[1] << 1 | b2[1] << 2 | b3[1] << 3 | b4[1] << 4 | b5[1] << 5};
                uint32_t* w = panelBase + pos[x];
                for (int k = 0; k < planes; k++, w += step) {
                    // Plane 9, for example, is byte 1 of the second word.
                    const unsigned index = (unsigned)(sets[k >> 3] >> (8 * (k & 7))) & 63u;
                    if (index == 0) {
                        continue;
                    }
                    const uint32_t* e = ow.word[index];
                    for (int j = 0; j < ow.bankCount; j++) {
                        w[ow.banks[j]] |= e[ow.banks[j]];
                    }
                }
            }
        }
    }
    // With three or more buffers this one is neither of the last two handed to the PRU, so it can
    // be filled early. With fewer, it may still be on show, and SendData copies at the last moment
    // instead.
    if (frameCount >= 3) {
        memcpy(frames[currentFrame], work, frameLength);
    }
}

// Publishes the frame PrepData has encoded and moves on to the next buffer. Returns the channel
// count even when nothing is running.
int BBBMatrix::SendData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "BBBMatrix::SendData(%p)\n", channelData);
    if (!running) {
        return (int)channelCount;
    }
    uint8_t* buffer = frames[currentFrame];
    // The PRU needs the physical address, so the buffer's distance from the first frame is added
    // to the physical start of the frames.
    const uint32_t physical =
        pru->ddr_addr + dataOffset + (uint32_t)(buffer - frames[0]);
    if (frameCount <= 2 && frameLength > 0) {
        memcpy(buffer, workBuffer.data(), frameLength);
    }
    // Walks downwards and wraps: with three buffers 2, 1, 0, 2. PrepData already uses the new
    // value for the next frame.
    currentFrame = currentFrame == 0 ? frameCount - 1 : currentFrame - 1;
    if (frameLength > 0) {
        // msync wants a page-aligned start; the data offset need not be one.
        const uintptr_t pageSize = (uintptr_t)sysconf(_SC_PAGESIZE);
        const uintptr_t from = (uintptr_t)buffer & ~(pageSize - 1);
        // The length grows by what the start was moved back: a frame of 32768 bytes that begins
        // 1024 bytes into a page needs 33792.
        const size_t length = (uintptr_t)buffer + frameLength - from;
        if (msync((void*)from, length, MS_SYNC) != 0) {
            LogErrLimited(VB_CHANNELOUT, "Could not flush the panel frame: %s\n",
                          strerror(errno));
        }
    }
    uint8_t* ctl = control();
    // Address before command: the PRU must not see the new command while the old address still
    // stands. The flush above comes before both, so the frame is complete by then.
    storeWord(ctl + kCtlAddress, physical);
    storeWord(ctl + kCtlCommand, kCmdFrame);
    return (int)channelCount;
}

// Both ends of the range are inclusive. Without the test a count of 0 would wrap around to a huge
// last channel.
void BBBMatrix::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    if (channelCount > 0) {
        addRange((int)startChannel, (int)(startChannel + channelCount - 1));
    }
}

// Draws into the channel buffer, not the frame, so PrepData still has to encode it. It needs only
// the panel layout and works whether or not the PRUs are running.
void BBBMatrix::OverlayTestData(unsigned char* channelData, int cycleNum, float percentOfCycle,
                                int testType) {
    LogExcess(VB_CHANNELOUT, "BBBMatrix::OverlayTestData(%p, %d, %f, %d)\n", channelData,
              cycleNum, percentOfCycle, testType);
    if (!panelMatrix) {
        return;
    }
    unsigned char* canvas = channelData + startChannel;
    const int y = panelHeight > 16 ? 2 : 1;
    for (int out = 0; out < outputs && out < PanelMatrix::kMaxOutputs; out++) {
        const std::vector<int>& list = panelMatrix->OutputPanels(out);
        const int n = (int)list.size();
        for (int j = 0; j < n; j++) {
            LEDPanel& p = panelMatrix->Panel(list[j]);
            p.drawTestPattern(canvas, cycleNum, testType);
            p.drawNumber(out + 1, panelWidth / 2 + 1, y, canvas);
            // Numbers the panels from the end of the list: three panels show 3, 2, 1. The number
            // drawn before it is the output, counted from 1.
            p.drawNumber(n - j, panelWidth / 2 + 8, y, canvas);
        }
    }
}

// Writes the plane times and the PRU's timing records to a text file. The records are read while
// the program runs, so they can come from different frames.
void BBBMatrix::printStats() {
    const uint8_t* ctl = control();
    if (!ctl) {
        return;
    }
    char line[128];
    statsText.clear();
    for (int i = 0; i < colorDepth; i++) {
        snprintf(line, sizeof(line), "DV: %d    %8X   %8X\n", colorDepth - i, brightnessValues[i],
                 delayValues[i]);
        statsText += line;
    }
    uint64_t sum = 0;
    int count = 0;
    for (int r = 0; r < panelScan && count < kStatRecords; r++) {
        // Records lie 12 bytes apart, row by row with the highest plane first. The count stops
        // both loops at the end of the record area, so a large scan and depth show only the first
        // rows.
        for (int k = colorDepth; k >= 1 && count < kStatRecords; k--, count++) {
            const uint8_t* rec = ctl + kCtlStats + 12 * (size_t)count;
            const uint32_t w0 = loadWord(rec), w1 = loadWord(rec + 4), w2 = loadWord(rec + 8);
            snprintf(line, sizeof(line), "r%2d  b%2d:   %8X   %8X   %8X\n", r, k, w0, w1, w2);
            statsText += line;
            sum += w0;
        }
    }
    // Averages the first word of the records shown; without records it prints 0 rather than
    // dividing by zero.
    snprintf(line, sizeof(line), "Average Per Row/Bit:   %8X\n",
             count ? (unsigned)(sum / (uint64_t)count) : 0u);
    statsText += line;
    prustrings::WriteGeneratedFile(statsPath, statsText);
}

void BBBMatrix::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "BBBMatrix::DumpConfig()\n");
    LogDebug(VB_CHANNELOUT, "    Width          : %d\n", width);
    LogDebug(VB_CHANNELOUT, "    Height         : %d\n", height);
    LogDebug(VB_CHANNELOUT, "    Rows           : %d\n", rows);
    LogDebug(VB_CHANNELOUT, "    Row Size       : %d\n", rowSize);
    LogDebug(VB_CHANNELOUT, "    Color Depth    : %d\n", colorDepth);
    LogDebug(VB_CHANNELOUT, "    Outputs        : %d\n", outputs);
    LogDebug(VB_CHANNELOUT, "    Longest Chain  : %d\n", longestChain);
    LogDebug(VB_CHANNELOUT, "    Inverted Data  : %d\n", invertedData);
    ChannelOutput::DumpConfig();
}
