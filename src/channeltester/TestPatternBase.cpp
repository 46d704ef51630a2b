/*
 * Turns a test configuration into channel ranges and per-kind settings, then paints the current
 * step into the channel buffer. A derived `Init` checks its own settings first and hands over to
 * the base `Init`, which parses the ranges and restarts the timing. From then on `OverlayTestData`
 * advances `step` from elapsed time and calls the kind's `paint`. The painters hold no position of
 * their own: what they write follows from `step`, `ranges` and their settings.
 */
#include "channeltester/TestPatternBase.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "channeloutput/ChannelOutputSetup.h"
#include "common.h"
#include "log.h"

namespace {

// Budgets for what a client's configuration may ask for.
constexpr size_t kMaxRanges = 4096;
constexpr size_t kMaxColors = 1024;
constexpr int kMaxChaseSize = 65536;

// Accepts digits only, so a sign or a second dash makes the text invalid. Nine digits at most keep
// the value within even a 32-bit long, so `strtol` cannot overflow here. `out` is also written
// when the number is then refused for its range.
bool parseChannel(const std::string& text, long& out) {
    std::string t = text;
    TrimWhiteSpace(t);
    if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos || t.size() > 9) {
        return false;
    }
    out = strtol(t.c_str(), nullptr, 10);
    return out >= 1 && out <= (long)RIX_CHANNEL_COUNT;
}

uint8_t clampByte(int v) {
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

} // namespace

std::string TestLogText(const std::string& text) {
    constexpr size_t kMaxLogged = 512;
    return text.size() > kMaxLogged ? text.substr(0, kMaxLogged) + "..." : text;
}

// Fractions are cut toward zero, so 2.7 reads as 2. A value outside the range of int yields
// `fallback`, not the nearest limit.
int TestConfigInt(const Json::Value& config, const char* key, int fallback) {
    if (!config.isObject() || !config.isMember(key)) {
        return fallback;
    }
    const Json::Value& v = config[key];
    if (v.isBool()) {
        return v.asBool() ? 1 : 0;
    }
    if (v.isInt()) {
        return v.asInt();
    }
    if (v.isNumeric()) {
        const double d = v.asDouble();
        // The range test must precede the cast, because converting an out-of-range double to int
        // is undefined. NaN fails both comparisons and ends up as `fallback`.
        return d >= INT_MIN && d <= INT_MAX ? (int)d : fallback;
    }
    if (v.isString()) {
        const char* text = v.asCString();
        char* end = nullptr;
        // `strtol` sets errno on overflow but never clears it, so an old ERANGE would otherwise
        // reject a good number.
        errno = 0;
        long n = strtol(text, &end, 10);
        // Only a text without a leading number is refused: "250ms" reads as 250. The int limits
        // matter where long is wider than int.
        if (end == text || errno == ERANGE || n < INT_MIN || n > INT_MAX) {
            return fallback;
        }
        return (int)n;
    }
    return fallback;
}

// ---- base -------------------------------------------------------------------

TestPatternBase::TestPatternBase() = default;

TestPatternBase::~TestPatternBase() = default;

bool TestPatternBase::Init(Json::Value config) {
    testEnabled = TestConfigInt(config, "enabled", 0);
    cycleMS = TestConfigInt(config, "cycleMS", 1000);
    // `OverlayTestData` divides by `cycleMS`, so zero must not get through.
    if (cycleMS < 1) {
        LogErr(VB_CHANNELOUT, "Test pattern cycle of %d ms is not usable\n", cycleMS);
        return false;
    }
    ranges.clear();
    channelSet = config["channelSet"].isString() ? config["channelSet"].asString() : "";
    if (usesChannelSet) {
        for (const auto& part : split(channelSet, ',')) {
            std::string item = part;
            TrimWhiteSpace(item);
            if (item.empty()) {
                continue;
            }
            long first = 0, last = 0;
            const size_t dash = item.find('-');
            // A single number is both ends of its range: the comma expression copies `first` to
            // `last` and yields true. "5-" fails because its second half is empty.
            bool ok = dash == std::string::npos
                          ? parseChannel(item, first) && (last = first, true)
                          : parseChannel(item.substr(0, dash), first) &&
                                parseChannel(item.substr(dash + 1), last);
            if (!ok || last < first) {
                // Model names are not channel ranges; they need the models.
                LogErr(VB_CHANNELOUT, "Test channel set '%s': '%s' is not a channel range\n",
                       TestLogText(channelSet).c_str(), TestLogText(item).c_str());
                return false;
            }
            if (ranges.size() >= kMaxRanges) {
                LogErr(VB_CHANNELOUT, "Test channel set has more than %d ranges\n",
                       (int)kMaxRanges);
                return false;
            }
            // Converts 1-based inclusive ends to a 0-based start and a count: "10-12" becomes (9,
            // 3). Both ends were checked against the channel count, which lets `paint` index
            // without a bounds check. Overlapping ranges are kept, and the later one paints last.
            ranges.emplace_back((uint32_t)(first - 1), (uint32_t)(last - first + 1));
        }
        if (ranges.empty()) {
            LogErr(VB_CHANNELOUT, "Test channel set '%s' holds no channels\n",
                   TestLogText(channelSet).c_str());
            return false;
        }
    }
    // Comes last because it calls the virtual `CycleData`, which may then rely on a complete
    // configuration.
    SetupTest();
    return true;
}

void TestPatternBase::SetupTest() {
    step = 0;
    stepStartMS = GetTimeMS();
    CycleData();
}

void TestPatternBase::OverlayTestData(char* channelData) {
    if (!testEnabled) {
        return;
    }
    const int64_t now = GetTimeMS();
    if (now - stepStartMS >= cycleMS) {
        // A late frame moves on by the cycles it missed, so the pattern keeps
        // its pace whatever the frame rate.
        const int64_t cycles = (now - stepStartMS) / cycleMS;
        // With a cycle of 1000 ms and 2500 ms elapsed, `step` grows by 2 and the start moves by
        // 2000, so the remaining 500 ms count toward the next step. `CycleData` runs once for
        // both.
        step += cycles;
        stepStartMS += cycles * cycleMS;
        CycleData();
    }
    // Painted on every call, not just when the step changes.
    paint((uint8_t*)channelData);
}

void TestPatternBase::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "TestPatternBase::DumpConfig\n");
    LogDebug(VB_CHANNELOUT, "    patternName  : %s\n", patternName.c_str());
    LogDebug(VB_CHANNELOUT, "    testEnabled  : %d\n", testEnabled);
    LogDebug(VB_CHANNELOUT, "    cycleMS      : %d\n", cycleMS);
    LogDebug(VB_CHANNELOUT, "    channelSet   : %s\n", TestLogText(channelSet).c_str());
}

void TestPatternBase::CycleData() {}

// ---- RGB fill -----------------------------------------------------------------

TestPatternRGBFill::TestPatternRGBFill() {
    patternName = "RGBFill";
}

bool TestPatternRGBFill::Init(Json::Value config) {
    color[0] = clampByte(TestConfigInt(config, "color1", 0));
    color[1] = clampByte(TestConfigInt(config, "color2", 0));
    color[2] = clampByte(TestConfigInt(config, "color3", 0));
    return TestPatternBase::Init(config);
}

void TestPatternRGBFill::paint(uint8_t* channelData) {
    for (const auto& r : ranges) {
        for (uint32_t i = 0; i < r.second; ++i) {
            // The index counts from the start of the range, so each range begins with `color[0]`;
            // a range of four channels gets colors 0, 1, 2, 0.
            channelData[r.first + i] = color[i % 3];
        }
    }
}

// ---- RGB chase ----------------------------------------------------------------

TestPatternRGBChase::TestPatternRGBChase() {
    patternName = "RGBChase";
}

bool TestPatternRGBChase::Init(Json::Value config) {
    colors.clear();
    const std::string text = config["colorPattern"].isString() ? config["colorPattern"].asString()
                                                                : "";
    // An empty list must be refused because both painters using `colors` take a remainder by its
    // size. The digit check ensures `strtoul` consumes all six characters of each color.
    if (text.empty() || text.size() % 6 != 0 || text.size() / 6 > kMaxColors ||
        text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        LogErr(VB_CHANNELOUT, "Test color pattern '%s' is not a list of RRGGBB colors\n",
               TestLogText(text).c_str());
        return false;
    }
    for (size_t i = 0; i < text.size(); i += 6) {
        colors.push_back((uint32_t)strtoul(text.substr(i, 6).c_str(), nullptr, 16));
    }
    return TestPatternBase::Init(config);
}

void TestPatternRGBChase::paint(uint8_t* channelData) {
    const int64_t n = (int64_t)colors.size();
    const int64_t shift = step % n;
    for (const auto& r : ranges) {
        for (uint32_t i = 0; i < r.second; ++i) {
            const int64_t triple = i / 3;
            // The remainder of a negative number is negative in C++, hence the added `n`. With
            // three colors and shift 1, triple 0 gives -1, then 2, and triple 1 gives 0, so colors
            // move toward higher channels.
            const uint32_t c = colors[(size_t)(((triple - shift) % n + n) % n)];
            // Picks the bytes from the highest down: 0xFF8000 gives 255, 128, 0.
            channelData[r.first + i] = (uint8_t)(c >> (8 * (2 - i % 3)));
        }
    }
}

// ---- RGB cycle ----------------------------------------------------------------

TestPatternRGBCycle::TestPatternRGBCycle() {
    patternName = "RGBCycle";
}

// `Init` is inherited from the chase, so `colors` has passed the same checks. With four colors,
// step 5 shows `colors[1]`.
void TestPatternRGBCycle::paint(uint8_t* channelData) {
    const uint32_t c = colors[(size_t)(step % (int64_t)colors.size())];
    for (const auto& r : ranges) {
        for (uint32_t i = 0; i < r.second; ++i) {
            channelData[r.first + i] = (uint8_t)(c >> (8 * (2 - i % 3)));
        }
    }
}

// ---- single-channel chase -------------------------------------------------------

TestPatternSingleChase::TestPatternSingleChase() {
    patternName = "SingleChase";
}

bool TestPatternSingleChase::Init(Json::Value config) {
    chaseSize = TestConfigInt(config, "chaseSize", 2);
    chaseValue = clampByte(TestConfigInt(config, "chaseValue", 255));
    // The lower bound protects the remainders in `paint`, which divide by `chaseSize`.
    if (chaseSize < 1 || chaseSize > kMaxChaseSize) {
        LogErr(VB_CHANNELOUT, "Test chase size %d is not usable\n", chaseSize);
        return false;
    }
    return TestPatternBase::Init(config);
}

void TestPatternSingleChase::paint(uint8_t* channelData) {
    const uint32_t lit = (uint32_t)(step % chaseSize);
    for (const auto& r : ranges) {
        for (uint32_t i = 0; i < r.second; ++i) {
            // With size 3 and step 4, `lit` is 1, so offsets 1, 4, 7 of each range are lit. The
            // others are written as 0, which clears what lies below.
            channelData[r.first + i] = (i % (uint32_t)chaseSize) == lit ? chaseValue : 0;
        }
    }
}
