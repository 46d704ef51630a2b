#pragma once
/*
 * The output-specific test: every testable output (or those of one type)
 * draws its own test on its hardware, told the cycle count, how far into the
 * cycle the frame lies and the test type. While disabled it hands them test
 * type 0, so they leave test mode.
 */

#include <cstdint>
#include <set>
#include <string>

#include "channeltester/TestPatternBase.h"

class OutputTester : public TestPatternBase {
public:
    OutputTester();
    ~OutputTester() override;

    bool Init(Json::Value config) override;
    void SetupTest() override;
    void OverlayTestData(char* channelData) override;
    void DumpConfig() override;
    void CycleData() override;

    int testType = 1;
    int cycleCount = 0;
    int64_t lastCycleTime = 0;
    std::set<std::string> outputTypes; // empty: every testable output
};
