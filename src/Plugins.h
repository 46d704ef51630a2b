#pragma once
/*
 * The plug-in manager: channel-output libraries and user plug-ins.
 */

#include <functional>
#include <map>

class PluginManager {
public:
    static PluginManager INSTANCE;

    void init();
    void loadUserPlugins();
    // Adds the plug-ins' descriptors to the main loop's map.
    void addControlCallbacks(std::map<int, std::function<bool(int)>>& callbacks);
    // Destroys the plug-ins and closes their libraries.
    void Cleanup();
};
