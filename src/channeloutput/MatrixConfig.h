#pragma once
// Reading the configuration of matrix and display outputs: a value of the
// wrong JSON type reads as the default instead of throwing inside Init.

#include <string>

#include <json/json.h>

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
