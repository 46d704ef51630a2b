#pragma once
// Pixel-string ports as the string outputs' configuration has them, for the
// tests that build one.

#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

// One virtual string: `pixels` pixels from 0-based channel `start`.
inline Json::Value StringSegment(int64_t start, int pixels, const std::string& order = "RGB",
                                 int brightness = 100, const std::string& gamma = "1",
                                 const std::string& description = "") {
    Json::Value s;
    s["startChannel"] = (Json::Int64)start;
    s["pixelCount"] = pixels;
    s["brightness"] = brightness;
    s["gamma"] = gamma;
    s["colorOrder"] = order;
    if (!description.empty()) {
        s["description"] = description;
    }
    return s;
}

// A port of its number with these virtual strings.
inline Json::Value StringPort(int number, const std::vector<Json::Value>& segments) {
    Json::Value p;
    p["portNumber"] = number;
    p["virtualStrings"] = Json::Value(Json::arrayValue);
    for (const auto& s : segments) {
        p["virtualStrings"].append(s);
    }
    return p;
}
