#pragma once
/*
 * Network input: E1.31, Art-Net and DDP data received in every mode.
 */

#include <functional>
#include <map>

// Adds the read handlers of the open input sockets to the main loop's map.
void Bridge_Initialize(std::map<int, std::function<bool(int)>>& callbacks);
void Bridge_Shutdown();
