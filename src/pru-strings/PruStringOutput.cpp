/*
 * Supplies what the string outputs have in common. Configuration and pin lookups are virtual, and
 * their defaults ask the process-wide board objects. OverlayTestData stores the requested pattern
 * in members, from which frameTester later decides whether a frame shows a test.
 */
#include "pru-strings/PruStringOutput.h"

#include "CapeUtils.h"
#include "PinCapabilities.h"
#include "WarningHolder.h"
#include "channeltester/PixelStringTester.h"
#include "log.h"

PruStringOutput::PruStringOutput(unsigned int startChannel, unsigned int channelCount,
                                 const char* type)
    : ChannelOutput(startChannel, channelCount), type_(type) {}

bool PruStringOutput::GetStringConfig(const std::string& name, Json::Value& out) {
    return CapeUtils::INSTANCE.getStringConfig(name, out);
}

const PinCapabilities* PruStringOutput::GetPin(const std::string& name) {
    return PinCapabilities::getPinByName(name).ptr();
}

// The constant false lets a caller report a failure and leave in one statement: return fail(text).
bool PruStringOutput::fail(const std::string& text) {
    LogErr(VB_CHANNELOUT, "%s\n", text.c_str());
    WarningHolder::AddWarning(std::string(type_) + ": " + text);
    return false;
}

void PruStringOutput::OverlayTestData(unsigned char*, int cycle, float percent, int type) {
    testCycle = cycle;
    testType = type;
    testPercent = percent;
}

PixelStringTester* PruStringOutput::frameTester() const {
    // Type 0 or a negative cycle means no test. The members start as 0 and -1, so the result is
    // null until OverlayTestData has asked for a pattern.
    if (testType == 0 || testCycle < 0) {
        return nullptr;
    }
    return PixelStringTester::getPixelStringTester(testType);
}

void PruStringOutput::dumpStrings(int longestString) {
    LogDebug(VB_CHANNELOUT, "    type          : %s\n", subType.c_str());
    LogDebug(VB_CHANNELOUT, "    strings       : %d\n", (int)strings.size());
    LogDebug(VB_CHANNELOUT, "    longest string: %d channels\n", longestString);
    for (size_t i = 0; i < strings.size(); i++) {
        LogDebug(VB_CHANNELOUT, "    string #%02d\n", (int)i);
        strings[i]->DumpConfig();
    }
    ChannelOutput::DumpConfig();
}
