#pragma once
/*
 * Test patterns: what the channel tester paints into the channel buffer.
 *
 * A pattern is configured by `Init` from the test configuration: "enabled",
 * "cycleMS" (the length of one step) and, for the painters, "channelSet",
 * comma-separated 1-based "first-last" ranges (a single number is one
 * channel). Only the channels of those ranges are written; every other
 * channel keeps what the layers below put there. `OverlayTestData` is called
 * once per composed frame; each time a cycle has passed the pattern moves one
 * step on and `CycleData()` runs.
 *
 * The kinds, by the "mode" that names them (their `patternName`):
 *   "RGBFill"     "color1"-"color3" on successive triples from each range's start
 *   "RGBChase"    the "colorPattern" colours on successive triples, shifted
 *                 one triple per cycle
 *   "RGBCycle"    one colour of "colorPattern" everywhere, the next each cycle
 *   "SingleChase" every "chaseSize"-th channel at "chaseValue" (the others
 *                 0), moving one channel per cycle
 *
 * Threads: the tester calls every method with its lock held.
 */

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

class TestPatternBase {
public:
    TestPatternBase();
    virtual ~TestPatternBase();

    // False (logged) for a configuration the pattern cannot use.
    virtual bool Init(Json::Value config);
    // Starts the pattern from its first step.
    virtual void SetupTest();
    virtual void OverlayTestData(char* channelData);
    virtual void DumpConfig();
    // Once at each cycle start.
    virtual void CycleData();

    int testEnabled = 0;
    std::string patternName;
    int cycleMS = 1000;

protected:
    // Writes the current step into the channels of `ranges`.
    virtual void paint(uint8_t* channelData) { (void)channelData; }

    // (0-based first channel, count), inside the channel buffer.
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    std::string channelSet;
    // False for kinds that do not paint channels themselves.
    bool usesChannelSet = true;
    int64_t step = 0;
    int64_t stepStartMS = 0;
};

class TestPatternRGBFill : public TestPatternBase {
public:
    TestPatternRGBFill();
    bool Init(Json::Value config) override;

protected:
    void paint(uint8_t* channelData) override;
    uint8_t color[3] = {0, 0, 0};
};

class TestPatternRGBChase : public TestPatternBase {
public:
    TestPatternRGBChase();
    bool Init(Json::Value config) override;

protected:
    void paint(uint8_t* channelData) override;
    std::vector<uint32_t> colors; // 0xRRGGBB
};

class TestPatternRGBCycle : public TestPatternRGBChase {
public:
    TestPatternRGBCycle();

protected:
    void paint(uint8_t* channelData) override;
};

class TestPatternSingleChase : public TestPatternBase {
public:
    TestPatternSingleChase();
    bool Init(Json::Value config) override;

protected:
    void paint(uint8_t* channelData) override;
    int chaseSize = 2;
    uint8_t chaseValue = 255;
};

// What a client sent, cut to a length fit for the log.
std::string TestLogText(const std::string& text);

// An integer member of a test configuration: numbers, booleans and texts
// holding a decimal number; `fallback` for anything else.
int TestConfigInt(const Json::Value& config, const char* key, int fallback);
