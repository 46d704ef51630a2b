// The pixel-string port model: segment validation, brightness tables and the
// output map, checked against maps and tables written out by hand.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChannelBuffer.h"
#include "WarningHolder.h"
#include "channeloutput/PixelString.h"
#include "common.h"

namespace {

// Checks how a port's JSON becomes a list of segments, a brightness table for each, and a map from
// output bytes to source channels. segment() gives a valid base that a test spoils or extends one
// key at a time, and port() wraps segments for Init. Tests of single values call ReadVirtualString
// directly; those of maps and switching commands go through Init, and prepareOutput then applies
// map and tables to channel data. Warnings live in a holder shared by all tests, so a test that
// looks for one must remove it first.
Json::Value segment(int start, int pixels, const std::string& order = "RGB") {
    Json::Value s;
    s["startChannel"] = start;
    s["pixelCount"] = pixels;
    s["groupCount"] = 0;
    s["reverse"] = 0;
    s["nullNodes"] = 0;
    s["zigZag"] = 0;
    s["brightness"] = 100;
    s["gamma"] = "1.0";
    s["colorOrder"] = order;
    return s;
}

Json::Value port(int number, const std::vector<Json::Value>& segments) {
    Json::Value p;
    p["portNumber"] = number;
    p["virtualStrings"] = Json::Value(Json::arrayValue);
    for (const auto& s : segments) {
        p["virtualStrings"].append(s);
    }
    return p;
}

std::vector<uint32_t> map(const PixelString& ps) {
    return ps.outputMap;
}

// The whole text has to match, since the search compares complete strings.
bool hasWarning(const std::string& text) {
    auto w = WarningHolder::GetWarnings();
    return std::find(w.begin(), w.end(), text) != w.end();
}

TEST(RixColorOrder, NamesOffsetsAndUnknownTexts) {
    const char* names[] = {"RGB", "RBG", "GRB", "GBR", "BRG", "BGR", "W"};
    // The position in names is also the expected enum value, so the order of the list matters.
    for (int i = 0; i < 7; i++) {
        RixColorOrder o = ColorOrderFromString(names[i]);
        EXPECT_EQ((int)o.value, i) << names[i];
        EXPECT_EQ(ColorOrderToString(o), names[i]);
    }
    // Unknown text falls back to value 0, which is RGB, and a value outside the enum is likewise
    // named RGB.
    EXPECT_EQ((int)ColorOrderFromString("XYZ").value, 0);
    EXPECT_EQ(ColorOrderToString(RixColorOrder((RixColorOrder::Value)42)), "RGB");
    RixColorOrder gbr = RixColorOrder::kGBR;
    EXPECT_EQ(gbr.greenOffset(), 0);
    EXPECT_EQ(gbr.blueOffset(), 1);
    EXPECT_EQ(gbr.redOffset(), 2);
    RixColorOrder w = RixColorOrder::kSingle;
    // A sum of 0 stands for three zero offsets: all colours of a single-channel pixel read the
    // same byte.
    EXPECT_EQ(w.redOffset() + w.greenOffset() + w.blueOffset(), 0);
}

TEST(PixelString, BrightnessTables) {
    struct Case {
        int brightness;
        const char* gamma;
        int in, out;
    } cases[] = {
        {100, "2.2", 64, 12},   {100, "2.2", 128, 56},  {100, "2.2", 200, 149},
        {100, "2.2", 254, 253}, {100, "2.2", 255, 255}, {100, "2.2", 0, 0},
        {50, "1", 3, 2},        {50, "1", 255, 128},    {100, "1.0", 77, 77},
    };
    PixelString ps;
    // The expected values fit 255 * (in / 255)^gamma * brightness / 100, rounded to the nearest
    // whole number. For gamma 2.2, 128 gives about 55.98 and so 56; at half brightness, 3 gives
    // 1.5 and so 2.
    for (const auto& c : cases) {
        Json::Value s = segment(0, 1);
        s["brightness"] = c.brightness;
        s["gamma"] = c.gamma;
        VirtualString vs;
        ASSERT_TRUE(ps.ReadVirtualString(s, vs));
        EXPECT_EQ(vs.brightnessTable[c.in], c.out)
            << "b" << c.brightness << " g" << c.gamma << " " << c.in;
    }
    // A JSON number for gamma is taken through its text form.
    Json::Value s = segment(0, 1);
    s["gamma"] = 2.2;
    VirtualString vs;
    ASSERT_TRUE(ps.ReadVirtualString(s, vs));
    EXPECT_EQ(vs.brightnessTable[128], 56);
}

TEST(PixelString, Clamps) {
    struct Case {
        Json::Value brightness, gamma;
        int expBrightness;
        float expGamma;
    } cases[] = {
        {-5, "1", 100, 1.0f},           {150, "1", 100, 1.0f}, {40, "0", 40, 0.01f},
        {40, Json::Value(), 40, 0.01f}, {40, "60", 40, 50.0f}, {40, "abc", 40, 0.01f},
        {40, "nan", 40, 0.01f},
    };
    PixelString ps;
    // Brightness outside the range becomes 100, not the nearest bound, so -5 also means full.
    // Gamma is held between 0.01 and 50, and text that is no usable number ends at 0.01.
    for (const auto& c : cases) {
        Json::Value s = segment(0, 3);
        s["brightness"] = c.brightness;
        // A null gamma in the table means that the key is left out altogether.
        if (c.gamma.isNull()) {
            s.removeMember("gamma");
        } else {
            s["gamma"] = c.gamma;
        }
        VirtualString vs;
        ASSERT_TRUE(ps.ReadVirtualString(s, vs));
        EXPECT_EQ(vs.brightness, c.expBrightness);
        EXPECT_FLOAT_EQ(vs.gamma, c.expGamma);
    }
}

TEST(PixelString, ValidationMessagesInOrder) {
    struct Case {
        const char* key;
        Json::Value value;
        const char* condition;
    } cases[] = {
        {"pixelCount", -1, "vs.pixelCount < 0"},
        {"pixelCount", 1601, "vs.pixelCount > MAX_PIXEL_STRING_LENGTH"},
        {"startChannel", -1, "vs.startChannel < 0"},
        {"startChannel", 8388609, "vs.startChannel > RIXD_MAX_CHANNELS"},
        {"nullNodes", -1, "vs.startNulls < 0"},
        {"nullNodes", 1601, "vs.startNulls > MAX_PIXEL_STRING_LENGTH"},
        {"endNulls", -1, "vs.endNulls < 0"},
        {"endNulls", 1601, "vs.endNulls > MAX_PIXEL_STRING_LENGTH"},
        {"endNulls", 1591,
         "(vs.startNulls + vs.pixelCount + vs.endNulls) > "
         "MAX_PIXEL_STRING_LENGTH"},
        {"reverse", -1, "vs.reverse < 0"},
        {"reverse", 2, "vs.reverse > 1"},
        {"groupCount", -1, "vs.groupCount < 0"},
        {"groupCount", 11, "vs.groupCount > vs.pixelCount"},
        {"zigZag", 11, "vs.zigZag > vs.pixelCount"},
        {"zigZag", -1, "vs.zigZag < 0"},
    };
    PixelString ps;
    for (const auto& c : cases) {
        // Each case breaks one rule against this base of ten pixels. With endNulls at 1591 each
        // part is within its own limit, but 0 + 10 + 1591 = 1601 is one over the 1600 allowed for
        // the sum.
        Json::Value s = segment(0, 10);
        s[c.key] = c.value;
        // A later condition also failing shows the order is kept.
        s["zigZag"] = std::string(c.key) == "zigZag" ? c.value : Json::Value(-1);
        VirtualString vs;
        // A warning left from before would let the check below pass without a new one.
        WarningHolder::RemoveWarning(std::string("Invalid PixelString Config: ") + c.condition);
        EXPECT_FALSE(ps.ReadVirtualString(s, vs)) << c.condition;
        EXPECT_TRUE(hasWarning(std::string("Invalid PixelString Config: ") + c.condition))
            << c.condition;
    }
    // The start channel may name the channel space's end, and a port with a
    // bad segment fails as a whole.
    Json::Value s = segment(RIXD_MAX_CHANNELS, 1);
    VirtualString vs;
    EXPECT_TRUE(ps.ReadVirtualString(s, vs));
    Json::Value bad = segment(0, 1);
    bad["reverse"] = 5;
    PixelString p2;
    // The first segment is valid, so the failure comes from the second one's reverse value.
    EXPECT_FALSE(p2.Init(port(0, {segment(0, 2), bad})));
}

TEST(PixelString, ZeroPixelsIsNeutralAndEmptyPortHasNoCommands) {
    // A start of -7 and a reverse of 9 would each be refused with pixels present. With a count of
    // 0 the segment is accepted and its fields are reset instead.
    Json::Value s = segment(-7, 0, "GRBW");
    s["reverse"] = 9;
    s["nullNodes"] = 4;
    PixelString ps;
    ASSERT_TRUE(ps.Init(port(3, {s})));
    EXPECT_EQ(ps.outputChannels, 0);
    // The segment stays in the list although it adds no bytes, so code that walks virtualStrings
    // must cope with an empty one.
    ASSERT_EQ(ps.virtualStrings.size(), 1u);
    EXPECT_EQ(ps.virtualStrings[0].startChannel, 0);
    EXPECT_EQ(ps.virtualStrings[0].startNulls, 0);
    EXPECT_TRUE(ps.gpioCommands.empty());
    EXPECT_TRUE(ps.outputMap.empty());
    ChannelBuffer cb;
    // Callers get a usable pointer even when there is nothing to send.
    EXPECT_NE(ps.prepareOutput(cb.data.data()), nullptr);
}

TEST(PixelString, MapsForGroupingOrdersNullsAndReversal) {
    const uint32_t Z = PIXEL_STRING_ZERO_SOURCE;
    struct Case {
        const char* name;
        Json::Value seg;
        std::vector<uint32_t> expected;
    };
    std::vector<Case> cases;
    {
        Json::Value s = segment(0, 7);
        // Pixels 0 to 2 share source channels 0 to 2, and pixels 3 to 5 share 3 to 5. The seventh
        // pixel forms a short group of its own on 6 to 8.
        s["groupCount"] = 3;
        cases.push_back(
            {"group 3 of 7", s, {0, 1, 2, 0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5, 3, 4, 5, 6, 7, 8}});
    }
    // White keeps its place in the source as well as in the output. For WGRB the source is white,
    // red, green, blue, so output byte 1, green, reads 102. For GRBW white is the fourth source
    // channel, 103.
    cases.push_back(
        {"white first", segment(100, 2, "WGRB"), {100, 102, 101, 103, 104, 106, 105, 107}});
    cases.push_back(
        {"white last", segment(100, 2, "GRBW"), {101, 100, 102, 103, 105, 104, 106, 107}});
    {
        // One letter is enough for a single-channel order, even one that names no colour.
        Json::Value s = segment(10, 4, "X");
        s["reverse"] = 1;
        cases.push_back({"single channel reversed", s, {13, 12, 11, 10}});
    }
    {
        Json::Value s = segment(0, 2, "BGR");
        // Nulls are counted in pixels, so two of them take six output bytes at three channels
        // each, and they use up no source channels.
        s["nullNodes"] = 2;
        s["endNulls"] = 1;
        cases.push_back({"nulls", s, {Z, Z, Z, Z, Z, Z, 2, 1, 0, 5, 4, 3, Z, Z, Z}});
    }
    {
        Json::Value s = segment(0, 10, "W");
        // Every second run of five is turned round, so sources 5 to 9 come out as 9 to 5.
        s["zigZag"] = 5;
        cases.push_back({"zigzag 5 of 10", s, {0, 1, 2, 3, 4, 9, 8, 7, 6, 5}});
    }
    {
        Json::Value s = segment(0, 14, "W");
        // Fourteen pixels make three full runs of four and two left over. Those two fall where a
        // reversed run would be, but a short run keeps its order: 12, 13.
        s["zigZag"] = 4;
        cases.push_back({"zigzag 4 of 14", s, {0, 1, 2, 3, 7, 6, 5, 4, 8, 9, 10, 11, 12, 13}});
    }
    {
        Json::Value s = segment(0, 6, "W");
        s["zigZag"] = 2;
        // The runs are counted from the first real pixel. Counting the null would shift every
        // turning point by one.
        s["nullNodes"] = 1;
        cases.push_back({"zigzag behind nulls", s, {Z, 0, 1, 3, 2, 4, 5}});
    }
    {
        // Source bytes past the channel space read the always-zero byte.
        cases.push_back({"past the end", segment(RIXD_MAX_CHANNELS - 2, 1), {8388606, 8388607, Z}});
    }
    for (const auto& c : cases) {
        PixelString ps;
        ASSERT_TRUE(ps.Init(port(0, {c.seg}))) << c.name;
        EXPECT_EQ(map(ps), c.expected) << c.name;
        EXPECT_EQ(ps.outputChannels, (int)c.expected.size()) << c.name;
    }

    // A second segment's zig-zag leaves the first segment alone.
    Json::Value a = segment(0, 2, "W");
    Json::Value b = segment(50, 4, "W");
    b["zigZag"] = 2;
    PixelString ps;
    ASSERT_TRUE(ps.Init(port(0, {a, b})));
    EXPECT_EQ(map(ps), (std::vector<uint32_t>{0, 1, 50, 51, 53, 52}));
    // mapStart points into the port's own map, so anything that reallocates outputMap afterwards
    // leaves it dangling.
    EXPECT_EQ(ps.virtualStrings[1].mapStart, ps.outputMap.data() + 2);
    EXPECT_EQ(ps.virtualStrings[1].mapCount, 4);
    // A plain port has one command, which switches the pin off after its last byte: 2 + 4 = 6.
    ASSERT_EQ(ps.gpioCommands.size(), 1u);
    EXPECT_EQ(ps.gpioCommands[0].offset, 6);
    EXPECT_EQ(ps.gpioCommands[0].enable, 0);
}

TEST(PixelString, PrepareOutputThroughTables) {
    Json::Value a = segment(0, 2, "GRB");
    a["brightness"] = 50;
    Json::Value b = segment(6, 1);
    b["nullNodes"] = 1;
    PixelString ps;
    ASSERT_TRUE(ps.Init(port(0, {a, b})));
    ChannelBuffer cb;
    // The first pixel is red 255, green 3, blue 0. In GRB order at half brightness it becomes 2,
    // 128, 0. The second segment starts at channel 6 and sends a dark null pixel before 7, 8, 9 at
    // full level.
    const uint8_t src[] = {255, 3, 0, 10, 20, 30, 7, 8, 9};
    std::copy(src, src + 9, cb.data.begin());
    uint8_t* out = ps.prepareOutput(cb.data.data());
    std::vector<uint8_t> got(out, out + ps.outputChannels);
    EXPECT_EQ(got, (std::vector<uint8_t>{2, 128, 0, 10, 5, 15, 0, 0, 0, 7, 8, 9}));
}

TEST(PixelString, SmartReceivers) {
    // Mode 1: the kind-0 selection segment leads; pin off at 18, on at 36.
    {
        Json::Value p = port(2, {segment(0, 2)});
        p["differentialType"] = 1;
        PixelString ps(true);
        ASSERT_TRUE(ps.Init(p));
        EXPECT_EQ(ps.outputChannels, 36 + 6);
        ChannelBuffer cb;
        // A source value of 1 in channel 0 shows up at output 36, so pixel data begins straight
        // after the selection bytes.
        cb.data[0] = 1;
        uint8_t* out = ps.prepareOutput(cb.data.data());
        for (int i = 0; i < 18; i++)
            EXPECT_EQ(out[i], 255) << i;
        for (int i = 18; i < 36; i++)
            EXPECT_EQ(out[i], 0) << i;
        EXPECT_EQ(out[36], 1);
        ASSERT_EQ(ps.gpioCommands.size(), 3u);
        EXPECT_EQ(ps.gpioCommands[0].offset, 18);
        EXPECT_EQ(ps.gpioCommands[0].enable, 0);
        EXPECT_EQ(ps.gpioCommands[1].offset, 36);
        EXPECT_EQ(ps.gpioCommands[1].enable, 1);
        // The closing command sits at 36 + 6 = 42, the full length with the selection bytes
        // counted.
        EXPECT_EQ(ps.gpioCommands[2].offset, 42);
        EXPECT_EQ(ps.gpioCommands[2].port, 2);
        EXPECT_EQ(ps.gpioCommands[2].enable, 0);
    }
    // Mode 2 with an empty B list: the kind-1 segment goes again.
    {
        Json::Value p = port(0, {segment(0, 2)});
        p["differentialType"] = 2;
        p["virtualStringsB"] = Json::Value(Json::arrayValue);
        PixelString ps(true);
        ASSERT_TRUE(ps.Init(p));
        // The length and the two remaining segments equal those of a single receiver, so an empty
        // last receiver costs no bytes.
        EXPECT_EQ(ps.outputChannels, 36 + 6);
        EXPECT_EQ(ps.virtualStrings.size(), 2u);
    }
    // Mode 3 with an empty B list: kind 1 and a placeholder before kind 2.
    {
        Json::Value p = port(0, {segment(0, 2)});
        p["differentialType"] = 3;
        p["virtualStringsC"].append(segment(30, 1));
        PixelString ps(true);
        ASSERT_TRUE(ps.Init(p));
        // The order is selection and pixels for A, then for B, then for C. B has no pixels, yet
        // its one-pixel placeholder of 3 bytes keeps its turn, so C still comes third.
        ASSERT_EQ(ps.virtualStrings.size(), 6u);
        EXPECT_EQ(ps.virtualStrings[2].receiverType, 1);
        EXPECT_EQ(ps.virtualStrings[3].startChannel, (int)PIXEL_STRING_ZERO_SOURCE);
        EXPECT_EQ(ps.virtualStrings[4].receiverType, 2);
        EXPECT_EQ(ps.outputChannels, 36 + 6 + 72 + 3 + 90 + 3);
    }
    // Modes above 9 stop at six receivers; modes 4-9 select with kind 3.
    {
        Json::Value p = port(0, {segment(0, 1)});
        p["differentialType"] = 40;
        p["virtualStringsF"].append(segment(3, 1));
        PixelString ps(true);
        ASSERT_TRUE(ps.Init(p));
        int kind3 = 0;
        for (const auto& vs : ps.virtualStrings)
            kind3 += vs.receiverType == 3;
        // Five selections serve receivers B to F, and A's pixels come first without one. B to E
        // are empty and take 10 + 3 bytes each, so the total is 3 + 52 + 13 = 68.
        EXPECT_EQ(kind3, 5);
        EXPECT_EQ(ps.outputChannels, 3 + 4 * (10 + 3) + 10 + 3);
    }
    // Without smart receivers the key is not read.
    {
        Json::Value p = port(0, {segment(0, 1)});
        p["differentialType"] = 1;
        PixelString ps(false);
        ASSERT_TRUE(ps.Init(p));
        EXPECT_EQ(ps.outputChannels, 3);
    }
    // Port numbers count from 0, but the names shown count from 1.
    EXPECT_EQ(PixelString::MonitorPortName(0), "Port #1");
}

}  // namespace
