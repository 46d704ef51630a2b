#include "ChannelOutputSetup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "ChannelOutput.h"
#include "OutputMonitor.h"
#include "OutputProcessors.h"
#include "Plugins.h"
#include "WarningHolder.h"
#include "ZebOutput.h"
#include "common.h"
#include "log.h"
#include "settings.h"

std::vector<RixChannelOutputInstance> channelOutputs;
int channelOutputFrame = 0;
float mediaElapsedSeconds = 0.0f;

namespace {

std::vector<ChannelRange> preciseOutputRanges;
std::vector<ChannelRange> outputRanges;

// Precise ranges this close together are read as one: a few unneeded
// channels cost less than another read and blank.
constexpr uint32_t kPreciseJoinGap = 1025;

const std::map<std::string, std::string> OUTPUT_REMAPS = {
    {"VirtualMatrix", "FBMatrix"},       {"DMX-Pro", "USBDMX"},
    {"DMX-Open", "USBDMX"},              {"Pixelnet-Lynx", "USBPixelnet"},
    {"Pixelnet-Open", "USBPixelnet"},    {"universes", "UDPOutput"},
};

// In this order: the UDP output made from "co-universes.json" must exist
// before "co-other.json" hands it further entries.
const char* kConfigFiles[] = {"/config/co-universes.json", "/config/co-other.json",
                              "/config/co-pixelStrings.json", "/config/co-bbbStrings.json",
                              "/config/channeloutputs.json"};

bool rangeContains(const std::vector<ChannelRange>& list, uint32_t first, uint32_t last) {
    for (const auto& r : list) {
        if (r.first <= first && (uint64_t)r.first + r.second - 1 >= last) {
            return true;
        }
    }
    return false;
}

// A needed range reported by an output; ranges outside the channel buffer
// are dropped rather than read past its end.
void recordRange(const char* who, int first, int last) {
    LogInfo(VB_CHANNELOUT, "%s:  Determined range needed %d - %d\n", who, first, last);
    if (first < 0 || last < first || (uint32_t)last >= RIX_CHANNEL_COUNT) {
        LogErr(VB_CHANNELOUT, "%s: ignoring channel range %d - %d outside the channel buffer\n",
               who, first, last);
        return;
    }
    addRange((uint32_t)first, (uint32_t)last);
}

// The entry's channels, when they lie inside the channel buffer. A count of
// -1 means "none" and is checked as 0.
bool validChannelRange(int startChannel, int channelCount) {
    int64_t count = channelCount < 0 ? 0 : channelCount;
    return startChannel >= 1 && (int64_t)startChannel - 1 + count <= RIX_CHANNEL_COUNT;
}

void addOutputsFromFile(const std::string& path, Json::Value& root) {
    LogDebug(VB_CHANNELOUT, "Loading %s\n", path.c_str());
    if (!FileExists(path)) {
        return;
    }
    if (!LoadJsonFromFile(path, root)) {
        WarningHolder::AddWarning("Could not parse " + path + ". Some outputs may not work.");
        LogErr(VB_CHANNELOUT, "Error parsing %s\n", path.c_str());
        return;
    }
    if (!root.isObject() || !root["channelOutputs"].isArray()) {
        return;
    }
    for (const Json::Value& entry : root["channelOutputs"]) {
        if (!entry.isObject()) {
            continue;
        }
        std::string type = entry["type"].isConvertibleTo(Json::stringValue)
                               ? entry["type"].asString()
                               : std::string();
        const Json::Value& enabled = entry["enabled"];
        if (!enabled.isConvertibleTo(Json::intValue) || enabled.asInt() == 0) {
            LogDebug(VB_CHANNELOUT, "Skipping Disabled Channel Output: %s\n", type.c_str());
            continue;
        }
        int start = entry["startChannel"].isConvertibleTo(Json::intValue)
                        ? entry["startChannel"].asInt()
                        : 0;
        int count = entry["channelCount"].isConvertibleTo(Json::intValue)
                        ? entry["channelCount"].asInt()
                        : 0;
        if (!validChannelRange(start, count)) {
            LogErr(VB_CHANNELOUT, "Invalid channel range for %s output: start %d, count %d\n",
                   type.c_str(), start, count);
            WarningHolder::AddWarning("Output type " + type +
                                      " has channels outside 1-8388608 and was not created.");
            continue;
        }

        std::string prefix;
        if (type == "LEDPanelMatrix") {
            prefix = "matrix-";
            type = entry["subType"].isConvertibleTo(Json::stringValue)
                       ? entry["subType"].asString()
                       : std::string();
        } else {
            auto it = OUTPUT_REMAPS.find(type);
            if (it != OUTPUT_REMAPS.end()) {
                type = it->second;
            }
        }
        std::string pluginName = prefix + type;
        ChannelOutput* output = nullptr;
        RixPlugins::Plugin* plugin = PluginManager::INSTANCE.findPlugin(pluginName, "rix-co-" + pluginName);
        if (auto* cop = dynamic_cast<RixPlugins::ChannelOutputPlugin*>(plugin)) {
            output = cop->createChannelOutput((unsigned)(start - 1), (unsigned)count);
        }
        if (!output) {
            LogErr(VB_CHANNELOUT, "ERROR Opening %s Channel Output\n", type.c_str());
            WarningHolder::AddWarning("Could not create output type " + type +
                                      ". Check logs for details.");
            continue;
        }
        if (!output->Init(entry)) {
            WarningHolder::AddWarning("Could not initialize output type " + type +
                                      ". Check logs for details.");
            delete output;
            continue;
        }
        output->GetRequiredChannelRanges(
            [&type](int first, int last) { recordRange(type.c_str(), first, last); });
        RixChannelOutputInstance inst;
        inst.startChannel = (uint32_t)(start - 1);
        inst.channelCount = (uint32_t)count;
        inst.output = output;
        channelOutputs.push_back(inst);
        LogDebug(VB_CHANNELOUT, "Configured %s Channel Output\n", type.c_str());
    }
}

} // namespace

void addRange(uint32_t first, uint32_t last) {
    if (rangeContains(preciseOutputRanges, first, last)) {
        return;
    }
    preciseOutputRanges.push_back({first, last - first + 1});
    uint32_t a = first & ~7u;
    uint32_t b = last | 7u;
    if (rangeContains(outputRanges, a, b)) {
        return;
    }
    outputRanges.push_back({a, b - a + 1});
}

void sortRanges(std::vector<ChannelRange>& ranges, bool precise) {
    std::map<uint32_t, uint32_t> byStart;
    for (const auto& r : ranges) {
        auto it = byStart.find(r.first);
        if (it == byStart.end() || it->second < r.second) {
            byStart[r.first] = r.second;
        }
    }
    ranges.clear();
    const uint64_t gap = precise ? kPreciseJoinGap : 0;
    bool haveCurrent = false;
    ChannelRange cur;
    for (const auto& e : byStart) {
        if (!haveCurrent) {
            cur = e;
            haveCurrent = true;
            continue;
        }
        if ((uint64_t)cur.first + cur.second + gap < e.first) {
            ranges.push_back(cur);
            cur = e;
        } else {
            uint64_t curLast = (uint64_t)cur.first + cur.second - 1;
            uint64_t entryLast = (uint64_t)e.first + e.second - 1;
            cur.second = (uint32_t)(std::max(curLast, entryLast) - cur.first + 1);
        }
    }
    if (haveCurrent) {
        ranges.push_back(cur);
    }
    if (ranges.empty()) {
        ranges.push_back({0, 8});
    }
}

int InitializeChannelOutputs() {
    channelOutputFrame = 0;
    channelOutputs.clear();
    preciseOutputRanges.clear();
    outputRanges.clear();
    Json::Value root;

    if (ZebOutput.isConfigured && ZebOutput.isConfigured()) {
        RixChannelOutputInstance inst;
        inst.startChannel = (uint32_t)getSettingInt("ZebStartChannelOffset", 0);
        inst.legacyOutput = &ZebOutput;
        if (!ZebOutput.open || !ZebOutput.open("", &inst.privateData)) {
            LogErr(VB_CHANNELOUT, "ERROR Opening Zeb Channel Output\n");
        } else {
            inst.channelCount = (uint32_t)ZebOutput.maxChannels(inst.privateData);
            uint32_t last = inst.startChannel + inst.channelCount - 1;
            LogInfo(VB_CHANNELOUT, "Zeb:  Determined range needed %d - %d\n",
                    (int)inst.startChannel, (int)last);
            recordRange("Zeb", (int)inst.startChannel, (int)last);
            channelOutputs.push_back(inst);
            LogDebug(VB_CHANNELOUT, "Configured Zeb Channel Output\n");
        }
    }

    for (const char* file : kConfigFiles) {
        addOutputsFromFile(getRixMediaDir(file), root);
    }
    LogDebug(VB_CHANNELOUT, "%d Channel Outputs configured\n", (int)channelOutputs.size());

    std::string processors = getRixMediaDir("/config/outputprocessors.json");
    if (FileExists(processors)) {
        LogDebug(VB_CHANNELOUT, "Loading Output Processors.\n");
        Json::Value pconfig;
        if (LoadJsonFromFile(processors, pconfig)) {
            outputProcessors.loadFromJSON(pconfig, true);
        } else {
            LogErr(VB_CHANNELOUT, "Error parsing %s\n", processors.c_str());
        }
    }
    outputProcessors.GetRequiredChannelRanges(
        [](int first, int last) { recordRange("OutputProcessor", first, last); });

    sortRanges(outputRanges, false);
    sortRanges(preciseOutputRanges, true);
    for (const auto& r : preciseOutputRanges) {
        LogInfo(VB_CHANNELOUT, "Determined range needed %d - %d\n", (int)r.first,
                (int)(r.first + r.second - 1));
    }
    return 1;
}

void CloseChannelOutputs() {
    for (auto it = channelOutputs.rbegin(); it != channelOutputs.rend(); ++it) {
        if (it->legacyOutput) {
            if (it->legacyOutput->close) {
                it->legacyOutput->close(it->privateData);
            }
        } else if (it->output) {
            it->output->Close();
        }
        free(it->privateData);
        it->privateData = nullptr;
    }
    for (auto it = channelOutputs.rbegin(); it != channelOutputs.rend(); ++it) {
        delete it->output;
        it->output = nullptr;
    }
}

int PrepareChannelData(char* channelData) {
    outputProcessors.ProcessData((unsigned char*)channelData);
    for (auto& inst : channelOutputs) {
        if (inst.output) {
            inst.output->PrepData((unsigned char*)channelData);
        }
    }
    return 0;
}

int SendChannelData(const char* channelData) {
    if (WillLog(LOG_LEVEL_DEBUG, VB_CHANNELDATA)) {
        uint32_t first = GetOutputRanges(false).front().first;
        char title[64];
        snprintf(title, sizeof(title), "Channel Data starting at channel %d", (int)first);
        HexDump(title, channelData + first, 16, VB_CHANNELDATA, 16);
    }
    for (auto& inst : channelOutputs) {
        if (inst.legacyOutput) {
            if (inst.legacyOutput->send && inst.startChannel < RIX_CHANNEL_COUNT) {
                uint32_t count = std::min(inst.channelCount, RIX_CHANNEL_COUNT - inst.startChannel);
                inst.legacyOutput->send(inst.privateData, channelData + inst.startChannel,
                                        (int)count);
            }
        } else if (inst.output) {
            inst.output->SendData((unsigned char*)channelData + inst.startChannel);
        }
    }
    return 0;
}

void StartingOutput() {
    OutputMonitor::INSTANCE.AutoEnableOutputs();
    for (auto& inst : channelOutputs) {
        if (inst.legacyOutput) {
            if (inst.legacyOutput->startThread) {
                inst.legacyOutput->startThread(inst.privateData);
            }
        } else if (inst.output) {
            inst.output->StartingOutput();
        }
    }
}

void StoppingOutput() {
    for (auto& inst : channelOutputs) {
        if (inst.legacyOutput) {
            if (inst.legacyOutput->stopThread) {
                inst.legacyOutput->stopThread(inst.privateData);
            }
        } else if (inst.output) {
            inst.output->StoppingOutput();
        }
    }
    OutputMonitor::INSTANCE.AutoDisableOutputs();
}

std::vector<ChannelRange>& GetOutputRanges(bool precise) {
    if (outputRanges.empty()) {
        outputRanges.push_back({0, 8});
        preciseOutputRanges.push_back({0, 8});
    }
    return precise ? preciseOutputRanges : outputRanges;
}

std::string GetOutputRangesAsString(bool precise, bool oneBased) {
    std::string out;
    uint32_t offset = oneBased ? 1 : 0;
    for (const auto& r : GetOutputRanges(precise)) {
        if (!out.empty()) {
            out += ",";
        }
        out += std::to_string(r.first + offset) + "-" +
               std::to_string(r.first + r.second - 1 + offset);
    }
    return out;
}

std::set<std::string> GetOutputTypes() {
    std::set<std::string> types;
    for (auto& inst : channelOutputs) {
        if (inst.output && inst.output->SupportsTesting()) {
            types.insert(inst.output->GetOutputType());
        }
    }
    return types;
}

void OverlayOutputTestData(const std::set<std::string>& types, unsigned char* channelData,
                           int cycleCount, float percentOfCycle, int testType) {
    for (auto& inst : channelOutputs) {
        if (!inst.output || !inst.output->SupportsTesting()) {
            continue;
        }
        if (!types.empty() && !types.count(inst.output->GetOutputType())) {
            continue;
        }
        inst.output->OverlayTestData(channelData, cycleCount, percentOfCycle, testType);
    }
}

void SetChannelOutputFrameNumber(int frame) {
    channelOutputFrame = frame;
}

void ResetChannelOutputFrameNumber() {
    channelOutputFrame = 0;
    mediaElapsedSeconds = 0.0f;
}

void ChannelOutputJSON2CSV(Json::Value entry, char* out) {
    if (!out) {
        return;
    }
    std::string line = ChannelOutputConfigToCSV(entry);
    memcpy(out, line.c_str(), line.size() + 1);
}
