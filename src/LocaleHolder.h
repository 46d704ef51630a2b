#pragma once
/*
 * The locale description the scheduler reads holiday names from.
 *
 * One built-in default locale; its "holidays" array holds objects with
 * "name", "shortName" and either a fixed "year"/"month"/"day" (year 0 =
 * every year) or a "calc" object {"type": "easter"|"head"|"tail", "week",
 * "dow" (0 = Sunday), "offset" (days), "month"}.
 */

#include <json/json.h>

class LocaleHolder {
public:
    // A copy of the locale; built once, never changed, so any thread may call.
    static Json::Value GetLocale();
};
