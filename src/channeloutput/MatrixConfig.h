#pragma once
// Configuration helpers of the matrix and display outputs: a value of the
// wrong JSON type reads as the default instead of throwing inside Init.

#include <string>

#include <json/json.h>

#include "overlays/PixelOverlay.h"

inline int ConfigInt(const Json::Value& v, int defaultValue = 0) {
    if (v.isConvertibleTo(Json::intValue) && !v.isNull()) {
        return v.asInt();
    }
    if (v.isString()) {
        try {
            return std::stoi(v.asString());
        } catch (...) {
        }
    }
    return defaultValue;
}

inline std::string ConfigString(const Json::Value& v, const std::string& defaultValue = "") {
    return (v.isConvertibleTo(Json::stringValue) && !v.isNull()) ? v.asString() : defaultValue;
}

// The frame-buffer overlay model of a device ("/dev/" prefix removed),
// named "FB - " + device and created when missing. The name, or "" when
// the size or the device is missing.

inline std::string EnsureFBModel(std::string device, int width, int height, int pixelSize) {
    if (device.rfind("/dev/", 0) == 0) {
        device = device.substr(5);
    }
    if (width <= 0 || height <= 0 || device.empty()) {
        return "";
    }
    std::string name = "FB - " + device;
    if (!PixelOverlayManager::INSTANCE.getModel(name)) {
        Json::Value m;
        m["Name"] = name;
        m["Type"] = "FB";
        m["Width"] = width;
        m["Height"] = height;
        m["PixelSize"] = pixelSize;
        m["Device"] = device;
        m["autoCreated"] = true;
        PixelOverlayManager::INSTANCE.addModel(m);
    }
    return name;
}
