#include "Plugins.h"

#include "log.h"

PluginManager PluginManager::INSTANCE;

// Loads no libraries yet, so every list stays empty.

void PluginManager::init() {
    LogDebug(VB_PLUGIN, "PluginManager::init()\n");
}

void PluginManager::loadUserPlugins() {
    LogDebug(VB_PLUGIN, "PluginManager::loadUserPlugins()\n");
}

void PluginManager::addControlCallbacks(std::map<int, std::function<bool(int)>>&) {}

void PluginManager::Cleanup() {
    LogDebug(VB_PLUGIN, "PluginManager::Cleanup()\n");
}
