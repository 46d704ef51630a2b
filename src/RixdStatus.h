#pragma once
/*
 * The daemon status document: mode, playback state and position, volume,
 * clock texts, uptime, sensors, warnings, MQTT, the next scheduled playlist
 * and the scheduler's view, built anew from the live state on every call.
 *
 * Served as "/rixd/status" and published by the event bus; user interfaces,
 * monitors and the OLED program read its keys blindly, so each key keeps its
 * JSON type in every state ("seconds_played" is text, "volume" an integer,
 * "uptimeDays" a real).
 *
 * Any thread, several at once; takes no lock of its own, every value comes
 * through its owner's accessor.
 */

#include <cstdint>
#include <ctime>
#include <string>

#include <json/json.h>

// Adds the status keys to `result` (an object, or null, which becomes one);
// keys of the same names are replaced, others left.
void GetCurrentRIXDStatus(Json::Value& result);
// The same document as compact JSON text, written straight from the live
// values without a tree in between: the "/rixd/status" answer. Its keys
// come in the order they are made, not sorted as the tree's writer sorts
// them.
std::string GetCurrentRIXDStatusText();

// The uptime rule, apart so that a test can step the clock: seconds from
// `startupTime` to `now`. A wall clock that moved so that the uptime would
// be negative, or longer than the system's own uptime (`systemUptime`, < 0
// when unknown), restarts the count: `startupTime` becomes `now`, the result
// 0.
int64_t RixdUptimeSeconds(time_t now, time_t& startupTime, long systemUptime);
// "uptime", "uptimeTotalSeconds", "uptimeSeconds", "uptimeDays",
// "uptimeMinutes", "uptimeHours" and "uptimeStr" of an uptime in seconds.
void AddRixdUptimeKeys(Json::Value& result, int64_t up);
