#pragma once
/*
 * Output processors rewrite channel data in place once per frame, before the
 * outputs prepare their data. This build offers none yet: a configuration
 * that lists processors is reported and ignored.
 */

#include <functional>

#include <json/json.h>

class OutputProcessors {
public:
    void loadFromJSON(const Json::Value& config, bool clear = true);
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange);
    void ProcessData(unsigned char* channelData);
};

extern OutputProcessors outputProcessors;
