#pragma once
/*
 * Hardware sensors and their sources.
 */

#include <functional>
#include <map>

#include <json/json.h>

class Sensors {
public:
    static Sensors INSTANCE;

    void DetectHWSensors();
    void addSensorSources(const Json::Value& sources);
    void addSensors(const Json::Value& sensors);
    // Lets each sensor source that needs it add its descriptor to the map.
    void Init(std::map<int, std::function<bool(int)>>& callbacks);
    // Deletes all sensors.
    void Close();
    // Adds "sensors" (one entry per sensor) to `result`; nothing when there
    // is no sensor.
    void reportSensors(Json::Value& result);
};
