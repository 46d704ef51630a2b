// The string test patterns over real ports, byte for byte.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChannelBuffer.h"
#include "channeloutput/PixelString.h"
#include "channeltester/PixelStringTester.h"

namespace {

// Runs the numbered test patterns on ports built from JSON and checks the bytes they write. The
// table-driven cases share one path: segment() describes a stretch of pixels, PixelString::Init
// turns it into a port, run() looks up the tester and returns its bytes, and pixelAt() cuts out
// one pixel. The current-based count needs feedback, so ScriptedCounter turns each frame's bytes
// into a current draw that the tester can read on later calls. In that loop a port is observed
// right after its data is made, and the clock moves on once the whole frame is done.
Json::Value segment(int pixels, const std::string& order = "RGB", int brightness = 100) {
    Json::Value s;
    s["startChannel"] = 0;
    s["pixelCount"] = pixels;
    s["brightness"] = brightness;
    s["gamma"] = "1";
    s["colorOrder"] = order;
    return s;
}

std::vector<uint8_t> run(PixelString& ps, int pattern, int cycle, float percent = 0) {
    ChannelBuffer cb;
    // A marker that none of these ports has as its length, so the check below fails if
    // createTestData leaves len unset.
    unsigned int len = 12345;
    unsigned char* out = PixelStringTester::getPixelStringTester(pattern)->createTestData(
        &ps, cycle, percent, cb.data.data(), len);
    EXPECT_EQ(len, (unsigned)ps.outputChannels);
    // The bytes are copied, so a later run on the same port cannot change a result that a test
    // still holds.
    return std::vector<uint8_t>(out, out + len);
}

// The index counts from the start of the port's bytes, with nulls and selection bytes included: at
// width 3, index 12 is bytes 36 to 38. There is no range check, so (index + 1) * width must stay
// within the size of bytes.
std::vector<uint8_t> pixelAt(const std::vector<uint8_t>& bytes, int index, int width = 3) {
    return std::vector<uint8_t>(bytes.begin() + index * width, bytes.begin() + (index + 1) * width);
}

using Px = std::vector<uint8_t>;
const Px kGreen{0, 255, 0}, kRed{255, 0, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};

// Addresses are compared, so a lookup has to return the shared static object. Number 0 gives null,
// and run() would call through it.
TEST(PixelStringTester, Table) {
    EXPECT_EQ(PixelStringTester::getPixelStringTester(0), nullptr);
    EXPECT_EQ(PixelStringTester::getPixelStringTester(1),
              &OutputPortNumberPixelStringTester::INSTANCE);
    EXPECT_EQ(PixelStringTester::getPixelStringTester(3),
              &PixelCountPixelStringTester::INSTANCE_BYSTRING);
    EXPECT_EQ(PixelStringTester::getPixelStringTester(7), &PixelFadeStringTester::INSTANCE_WHITE);
}

TEST(PixelStringTester, PortNumberThroughTheTable) {
    Json::Value p;
    p["portNumber"] = 2;
    // Half brightness makes the expected level 128 instead of 255, which shows that the pattern
    // goes through the segment's brightness table.
    p["virtualStrings"].append(segment(5, "RGB", 50));
    PixelString ps;
    ASSERT_TRUE(ps.Init(p));
    // Port number 2 appears as three white pixels, one more than the number, and the other two of
    // the five are red.
    auto out = run(ps, 1, 4);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(pixelAt(out, i), (Px{128, 128, 128})) << i;
    for (int i = 3; i < 5; i++)
        EXPECT_EQ(pixelAt(out, i), (Px{128, 0, 0})) << i;
}

TEST(PixelStringTester, PixelCountByPortAndByString) {
    Json::Value p;
    p["portNumber"] = 0;
    p["virtualStrings"].append(segment(30));
    p["virtualStrings"].append(segment(40));
    PixelString ps;
    ASSERT_TRUE(ps.Init(p));
    // Pattern 2 counts along the whole port. Colours change every ten pixels in the order green,
    // red, blue, so index 10 is n = 11 and red, while n = 50 at index 49 is white.
    auto out = run(ps, 2, 0);
    EXPECT_EQ(pixelAt(out, 0), kGreen);
    EXPECT_EQ(pixelAt(out, 9), kGreen);
    EXPECT_EQ(pixelAt(out, 10), kRed);
    EXPECT_EQ(pixelAt(out, 20), kBlue);
    EXPECT_EQ(pixelAt(out, 30), kGreen);
    EXPECT_EQ(pixelAt(out, 48), kRed);
    EXPECT_EQ(pixelAt(out, 49), kWhite);
    EXPECT_EQ(pixelAt(out, 50), kBlue);  // counting starts again at 1
    EXPECT_EQ(pixelAt(out, 59), kBlue);
    EXPECT_EQ(pixelAt(out, 60), kGreen);

    // Pattern 3 counts within each segment. Index 30 is n = 1 of the second segment and green, and
    // index 40 is its n = 11, so red.
    out = run(ps, 3, 0);
    EXPECT_EQ(pixelAt(out, 29), kBlue);
    EXPECT_EQ(pixelAt(out, 30), kGreen);
    EXPECT_EQ(pixelAt(out, 40), kRed);
    EXPECT_EQ(pixelAt(out, 69), kGreen);  // n = 40 of the second segment
    // The cycle turns the first colour.
    out = run(ps, 3, 2);
    EXPECT_EQ(pixelAt(out, 0), kBlue);
}

TEST(PixelStringTester, FadeLevelsAndTargets) {
    Json::Value p;
    p["portNumber"] = 0;
    p["virtualStrings"].append(segment(1, "GBR"));
    PixelString ps;
    ASSERT_TRUE(ps.Init(p));
    const struct {
        float percent;
        int level;
    } levels[] = {{0.0f, 1}, {0.25f, 128}, {0.5f, 255}, {0.75f, 128}, {1.0f, 1}};
    // The level rises to full at half way and falls back: 0.25 gives 0.25 * 2 * 255 = 127.5,
    // rounded to 128. At both ends it is 1, not 0.
    for (const auto& l : levels) {
        // Red of a GBR pixel is its third byte.
        EXPECT_EQ(run(ps, 4, 0, l.percent), (Px{0, 0, (uint8_t)l.level})) << l.percent;
    }
    // Pattern 5 is the green fade, and green is the first byte of a GBR pixel.
    EXPECT_EQ(run(ps, 5, 0, 0.5f), (Px{255, 0, 0}));

    const struct {
        const char* order;
        int pattern;
        Px expected;
    } targets[] = {
        {"RGB", 7, {255, 255, 255}},
        {"WRGB", 7, {255, 0, 0, 0}},
        {"RGBW", 7, {0, 0, 0, 255}},
        {"WGRB", 4, {0, 0, 255, 0}},
        {"W", 6, {255}},
    };
    // With a white channel in the order, pattern 7 lights that byte alone; plain RGB makes white
    // from all three. A single-channel pixel lights its one byte even under pattern 6.
    for (const auto& t : targets) {
        Json::Value q;
        q["portNumber"] = 0;
        q["virtualStrings"].append(segment(1, t.order));
        PixelString port;
        ASSERT_TRUE(port.Init(q));
        EXPECT_EQ(run(port, t.pattern, 0, 0.5f), t.expected) << t.order;
    }
}

TEST(PixelStringTester, NullPixelsStayDarkAndSelectionBytesStayInPlace) {
    // Receiver A has nulls; receiver B's selection bytes must still be where
    // prepareOutput puts them, under every pattern.
    Json::Value p;
    p["portNumber"] = 0;
    p["differentialType"] = 2;
    Json::Value a = segment(2);
    a["nullNodes"] = 1;
    a["endNulls"] = 1;
    p["virtualStrings"].append(a);
    p["virtualStringsB"].append(segment(1));
    PixelString ps(true);
    ASSERT_TRUE(ps.Init(p));
    ChannelBuffer cb;
    // Both ends of the range must lie in one array, so this relies on prepareOutput returning the
    // start of outputBuffer.
    std::vector<uint8_t> normal(ps.prepareOutput(cb.data.data()),
                                ps.outputBuffer.get() + ps.outputChannels);
    const int selection = 36 + 12;  // kind-0 segment, then A's four pixels
    // A percent of 0.5 puts the fades at full level, so the real pixel at index 13 is lit under
    // them too.
    for (int pattern = 1; pattern <= 7; pattern++) {
        auto out = run(ps, pattern, 0, 0.5f);
        ASSERT_EQ(out.size(), normal.size());
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 36),
                  std::vector<uint8_t>(normal.begin(), normal.begin() + 36))
            << pattern;
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + selection, out.begin() + selection + 72),
                  std::vector<uint8_t>(normal.begin() + selection, normal.begin() + selection + 72))
            << pattern;
        EXPECT_EQ(pixelAt(out, 12), (Px{0, 0, 0})) << pattern;  // start null
        EXPECT_EQ(pixelAt(out, 15), (Px{0, 0, 0})) << pattern;  // end null
        EXPECT_NE(pixelAt(out, 13), (Px{0, 0, 0})) << pattern;
    }
}

}  // namespace

namespace {

// The board for the current-based count: each port draws 40 mA idle and
// 20 mA more for every lit pixel among the ones really attached; the clock
// steps 25 ms a frame.
class ScriptedCounter : public CurrentBasedPixelCountPixelStringTester {
public:
    std::vector<int> attached;      // pixels on each port
    std::vector<float> lastDraw;    // from the bytes of the last frame
    std::map<int, int> reported;
    int64_t clock = 1000000;
    bool stopped = false;
    int monitored = 1000;           // ports the monitor knows

    void observe(int port, const unsigned char* bytes, int width) {
        // A port seen for the first time makes the list longer, and the new entries start at the
        // idle 40 mA.
        if (lastDraw.size() <= (size_t)port) lastDraw.resize(port + 1, 40.0f);
        int lit = 0;
        // Just the first byte of a pixel is tested, and it must be exactly 0xFF. Lit pixels past
        // the attached ones draw nothing: with 15 attached and all lit, the draw is 40 + 20 * 15 =
        // 340 mA.
        for (int i = 0; i < attached[port]; i++) lit += bytes[i * width] == 0xFF;
        lastDraw[port] = 40.0f + 20.0f * lit;
    }

protected:
    std::vector<float> readCurrents() override {
        std::vector<float> v = lastDraw;
        // Cutting the list short makes the later ports look unknown to the monitor.
        if ((int)v.size() > monitored) v.resize(monitored);
        return v;
    }
    void reportPixelCount(int port, int count) override { reported[port] = count; }
    int64_t nowMS() override { return clock; }
    void stopTesting() override { stopped = true; }
    void setRefreshRate(float) override {}
};

TEST(CurrentBasedCount, CountsFromScriptedCurrents) {
    // 8, 999 and -1 give the same tester, so a number beyond the table or below zero does not give
    // null as 0 does.
    EXPECT_EQ(PixelStringTester::getPixelStringTester(8),
              &CurrentBasedPixelCountPixelStringTester::INSTANCE);
    EXPECT_EQ(PixelStringTester::getPixelStringTester(999),
              &CurrentBasedPixelCountPixelStringTester::INSTANCE);
    EXPECT_EQ(PixelStringTester::getPixelStringTester(-1),
              &CurrentBasedPixelCountPixelStringTester::INSTANCE);

    struct Case {
        std::vector<int> attached;
        int monitored;
        std::vector<int> expected;
    } cases[] = {
        {{15, 0, 1, 600}, 1000, {15, 0, 0, 0}},
        {{15, 15}, 1, {15, 0}},  // the second port is past the monitor's list
    };
    for (const auto& c : cases) {
        ScriptedCounter counter;
        counter.attached = c.attached;
        counter.monitored = c.monitored;
        std::vector<std::unique_ptr<PixelString>> ports;
        for (size_t i = 0; i < c.attached.size(); i++) {
            Json::Value p;
            p["portNumber"] = (int)i;
            // An empty port still gets one configured pixel, so what sets it apart is its current
            // and not its configuration.
            p["virtualStrings"].append(segment(std::max(c.attached[i], 1)));
            ports.push_back(std::make_unique<PixelString>());
            ASSERT_TRUE(ports.back()->Init(p));
        }
        ChannelBuffer cb;
        int frame = 0;
        // The limit of 3000 frames is 75 seconds on the scripted clock and ends the loop if the
        // tester never stops.
        for (; frame < 3000 && !counter.stopped; frame++) {
            for (size_t i = 0; i < ports.size(); i++) {
                unsigned int len = 0;
                unsigned char* out =
                    counter.createTestData(ports[i].get(), frame, 0.0f, cb.data.data(), len);
                // The length is the same 2000 bytes for every port, whatever its configured size,
                // so the count can run past the configured pixels.
                ASSERT_EQ(len, 2000u);
                counter.observe((int)i, out, 3);
            }
            counter.clock += 25;
        }
        EXPECT_TRUE(counter.stopped);
        for (size_t i = 0; i < c.expected.size(); i++) {
            // Indexing the map gives 0 for a port that was never reported, so an expected 0 covers
            // both a reported zero and no report.
            EXPECT_EQ(counter.reported[(int)i], c.expected[i]) << "port " << i;
        }
    }
}

}  // namespace
