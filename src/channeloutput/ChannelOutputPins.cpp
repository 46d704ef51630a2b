/*
 * Walks a list of pin entries and applies mode, direction and an optional start value to each pin
 * through PinCapabilities. A bad entry is left with continue, so the pins after it are still set
 * up.
 */
#include "ChannelOutputPins.h"

#include "PinCapabilities.h"
#include "log.h"

void ConfigureChannelOutputPins(const Json::Value& gpios) {
    if (!gpios.isArray()) {
        return;
    }
    for (const Json::Value& g : gpios) {
        if (!g.isObject() || !g.isMember("mode")) {
            continue;
        }
        std::string name = g["pin"].isConvertibleTo(Json::stringValue) ? g["pin"].asString() : "";
        std::string mode = g["mode"].isConvertibleTo(Json::stringValue) ? g["mode"].asString() : "";
        const PinCapabilities& pin = PinCapabilities::getPinByName(name);
        // Any mode other than the three gpio ones is passed on as it is, and the entry's direction
        // and value are not looked at.
        if (mode != "gpio" && mode != "gpio_pu" && mode != "gpio_pd") {
            pin.configPin(mode, true);
            continue;
        }
        std::string direction =
            g["direction"].isConvertibleTo(Json::stringValue) ? g["direction"].asString() : "";
        if (direction == "out") {
            pin.configPin(mode, true);
        } else if (direction == "in") {
            pin.configPin(mode, false);
        } else {
            LogErr(VB_CHANNELOUT, "Invalid pin direction of '%s' on GPIO pin %s\n",
                   direction.c_str(), name.c_str());
            continue;
        }
        if (g.isMember("value")) {
            // Text that is no number becomes -1 and so fails the 0 or 1 check below. By then
            // configPin has already run, so the pin keeps its mode and direction.
            int v = g["value"].isConvertibleTo(Json::intValue) ? g["value"].asInt() : -1;
            if (v != 0 && v != 1) {
                LogErr(VB_CHANNELOUT, "Invalid pin value of '%d' on GPIO pin %s\n", v,
                       name.c_str());
                continue;
            }
            pin.setValue(v == 1);
        }
    }
}
