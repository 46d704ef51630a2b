#pragma once
/*
 * The add-on board (cape) and its string and pin configurations.
 */

#include <string>

#include <json/json.h>

class CapeUtils {
public:
    static CapeUtils INSTANCE;

    // False when the board has no string configuration of that name.
    bool getStringConfig(const std::string& name, Json::Value& out);
};
