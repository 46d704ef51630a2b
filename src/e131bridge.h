#pragma once
/*
 * Network input: E1.31, Art-Net and DDP data received in every mode.
 */

#include <functional>
#include <map>

#include <json/json.h>

// Adds the read handlers of the open input sockets to the main loop's map.
void Bridge_Initialize(std::map<int, std::function<bool(int)>>& callbacks);
void Bridge_Shutdown();

// True once any network-input data has been received.
bool HasBridgeData();
// The input statistics: {"universes": [...], ...}; an empty object while no
// input socket is open.
Json::Value GetE131UniverseBytesReceived();
// Zeroes every input counter.
void ResetBytesReceived();
