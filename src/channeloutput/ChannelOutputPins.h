#pragma once
#include <json/json.h>

// Configures the GPIO pins listed in an output entry's "base"."gpios" array.
// Errors are logged and skip only that pin's remaining settings.
void ConfigureChannelOutputPins(const Json::Value& gpios);
