/*
 * Warns about a configured list of processors and otherwise does nothing: no channels are
 * requested and the data passes through unchanged.
 */
#include "OutputProcessors.h"

#include "log.h"

OutputProcessors outputProcessors;

void OutputProcessors::loadFromJSON(const Json::Value& config, bool) {
    // Checked first, as jsoncpp refuses a key lookup on an array or a plain value.
    if (!config.isObject()) {
        return;
    }
    const Json::Value& list = config["outputProcessors"];
    if (list.isArray() && !list.empty()) {
        LogWarn(VB_CHANNELOUT, "Output processors are not supported; %u ignored\n",
                (unsigned)list.size());
    }
}

void OutputProcessors::GetRequiredChannelRanges(const std::function<void(int, int)>&) {}

void OutputProcessors::ProcessData(unsigned char*) {}
