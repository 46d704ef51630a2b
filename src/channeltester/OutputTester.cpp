/*
 * Lets the outputs draw their own test: Init reduces the configuration to a type filter and a test
 * number, and each frame OverlayTestData passes these on with the cycle count and progress that
 * CycleData keeps, then runs the base overlay.
 */
#include "channeltester/OutputTester.h"

#include "channeloutput/ChannelOutputSetup.h"
#include "common.h"
#include "log.h"

OutputTester::OutputTester() {
    patternName = "Outputs";
    usesChannelSet = false;
}

OutputTester::~OutputTester() = default;

bool OutputTester::Init(Json::Value config) {
    outputTypes.clear();
    testType = TestConfigInt(config, "type", 0);
    const std::string outputs = config["outputs"].isString() ? config["outputs"].asString() : "";
    // A missing, empty or non-string value gives the same empty filter as "--ALL--".
    if (!outputs.empty() && outputs != "--ALL--") {
        outputTypes.insert(outputs);
    }
    return TestPatternBase::Init(config);
}

void OutputTester::SetupTest() {
    TestPatternBase::SetupTest();
}

void OutputTester::OverlayTestData(char* channelData) {
    if (testEnabled) {
        // Measured from the last CycleData call: 250 ms into a 1000 ms cycle is 0.25, and a late
        // CycleData gives values above 1.
        const int32_t elapsed = (int32_t)(GetTimeMS() - lastCycleTime);
        const float percentOfCycle = (float)elapsed / (float)cycleMS;
        OverlayOutputTestData(outputTypes, (unsigned char*)channelData, cycleCount, percentOfCycle,
                              testType);
    } else {
        OverlayOutputTestData(outputTypes, (unsigned char*)channelData, 0, 0.0f, 0);
    }
    TestPatternBase::OverlayTestData(channelData);
}

void OutputTester::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "OutputTester::DumpConfig\n");
    LogDebug(VB_CHANNELOUT, "    testType     : %d\n", testType);
    TestPatternBase::DumpConfig();
}

void OutputTester::CycleData() {
    cycleCount++;
    lastCycleTime = GetTimeMS();
}
