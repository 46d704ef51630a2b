#pragma once
/*
 * The daemon's list of live channel outputs, made from the "config" files at
 * start-up, and the one place through which the rest of the daemon talks to
 * all outputs at once.
 *
 * The output list and both range lists are written only by
 * InitializeChannelOutputs and CloseChannelOutputs, on the main thread while
 * the channel-output thread is not running; every other thread reads them
 * without a lock.
 */

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

class ChannelOutput;
struct ChannelOutputTable;

// Channels in the channel buffer (byte N holds channel N + 1).
constexpr uint32_t RIX_CHANNEL_COUNT = 8388608;

struct RixChannelOutputInstance {
    uint32_t startChannel = 0; // 0-based
    uint32_t channelCount = 0;
    ChannelOutputTable* legacyOutput = nullptr;
    ChannelOutput* output = nullptr; // owned by the list
    void* privateData = nullptr;     // a legacy output's state, released with free()
};

extern std::vector<RixChannelOutputInstance> channelOutputs;

// (0-based first channel, channel count)
typedef std::pair<uint32_t, uint32_t> ChannelRange;

int InitializeChannelOutputs();
void CloseChannelOutputs();

// Per frame, on the channel-output thread.
int PrepareChannelData(char* channelData);
int SendChannelData(const char* channelData);
void StartingOutput();
void StoppingOutput();

std::vector<ChannelRange>& GetOutputRanges(bool precise);
std::string GetOutputRangesAsString(bool precise, bool oneBased);

std::set<std::string> GetOutputTypes();
void OverlayOutputTestData(const std::set<std::string>& types, unsigned char* channelData,
                           int cycleCount, float percentOfCycle, int testType);

extern int channelOutputFrame;
extern float mediaElapsedSeconds;
void SetChannelOutputFrameNumber(int frame);
void ResetChannelOutputFrameNumber();

void ChannelOutputJSON2CSV(Json::Value entry, char* out);

// Exposed for tests: merges a range list (gap 1,025 when precise, else 0).
void sortRanges(std::vector<ChannelRange>& ranges, bool precise);
// Records a needed range (first, last; 0-based, inclusive) in both lists.
void addRange(uint32_t first, uint32_t last);
