#pragma once
/*
 * What the PRU string outputs share: the board's string configuration and
 * pins (tests give their own), failures told to the log and the user, the
 * ports, the test pattern asked for on the channel-output thread, and the
 * strings' part of the configuration dump.
 */

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "channeloutput/ChannelOutput.h"
#include "channeloutput/PixelString.h"

class PinCapabilities;
class PixelStringTester;

class PruStringOutput : public ChannelOutput {
public:
    std::string GetOutputType() const override { return "BBB Pixel Strings"; }
    void OverlayTestData(unsigned char* channelData, int cycleCount, float percentOfCycle,
                         int testType) override;
    bool SupportsTesting() const override { return true; }

    // The control word a program is stopped by, and its answer.
    static constexpr uint32_t kStopCommand = 0x0000FFFF;
    static constexpr uint32_t kStopAck = 0xFFFF;

protected:
    // `type` names the output in what the user is told.
    PruStringOutput(unsigned int startChannel, unsigned int channelCount, const char* type);

    // The board's string configuration and pins; tests give their own.
    virtual bool GetStringConfig(const std::string& name, Json::Value& out);
    virtual const PinCapabilities* GetPin(const std::string& name);

    // Logs `text` and tells the user, under the output's type; false.
    bool fail(const std::string& text);
    // The test pattern this frame shows, or null for the show's data.
    PixelStringTester* frameTester() const;
    // The sub-type, the strings and then the output's own fields.
    void dumpStrings(int longestString);

    std::string subType;
    std::vector<std::unique_ptr<PixelString>> strings;
    std::vector<PixelString*> stringPtrs;
    int testCycle = -1;
    int testType = 0;
    float testPercent = 0;

private:
    const char* type_;
};
