#include "Sensors.h"

#include "log.h"

Sensors Sensors::INSTANCE;

// Knows no sensor kinds yet: descriptions are logged and not kept.

void Sensors::DetectHWSensors() {
    LogDebug(VB_GENERAL, "Sensors::DetectHWSensors()\n");
}

void Sensors::addSensorSources(const Json::Value& sources) {
    LogDebug(VB_GENERAL, "Ignoring %u sensor source(s)\n", sources.isArray() ? sources.size() : 0u);
}

void Sensors::addSensors(const Json::Value& sensors) {
    LogDebug(VB_GENERAL, "Ignoring %u sensor(s)\n", sensors.isArray() ? sensors.size() : 0u);
}

void Sensors::Init(std::map<int, std::function<bool(int)>>&) {}

void Sensors::Close() {}

void Sensors::reportSensors(Json::Value&) {}
