#pragma once
/*
 * Plug-ins: shared libraries loaded by name (every channel-output type and
 * compiled user plug-ins). Each library exports the plain function
 *     extern "C" RixPlugins::Plugin* createPlugin();
 * whose object belongs to the plug-in manager from then on. A plug-in derives
 * from RixPlugins::Plugin first and then from the roles it takes part in.
 *
 * The manager's lists are written on the main thread during start-up and
 * shut-down and read from every thread without a lock.
 */

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <json/json.h>

class ChannelOutput;
class MediaDetails;
namespace httpserver {
class webserver;
}

// Main-loop descriptors and their handlers; a handler returns true when the
// channel output must be pushed now.
typedef std::map<int, std::function<bool(int)>> descriptorMap;

namespace RixPlugins {

class Plugin {
public:
    explicit Plugin(const std::string& name);
    virtual ~Plugin() {}

    virtual void multiSyncData(const uint8_t* /*data*/, int /*length*/) {}

    // Reads config/plugin.<name> from the media directory into `settings`.
    void reloadSettings();

    std::string name;
    std::map<std::string, std::string> settings;
};

class ChannelOutputPlugin {
public:
    virtual ~ChannelOutputPlugin() {}
    // startChannel is 0-based; the caller owns the result.
    virtual ChannelOutput* createChannelOutput(unsigned int /*startChannel*/,
                                               unsigned int /*channelCount*/) {
        return nullptr;
    }
};

class PlaylistEventPlugin {
public:
    virtual ~PlaylistEventPlugin() {}
    virtual void eventCallback(const char* /*id*/, const char* /*impetus*/) {}
    virtual void mediaCallback(const Json::Value& playlist, const MediaDetails& details) = 0;
    virtual void playlistCallback(const Json::Value& playlist, const std::string& action,
                                  const std::string& section, int item) = 0;
};

class ChannelDataPlugin {
public:
    virtual ~ChannelDataPlugin() {}
    virtual void modifySequenceData(int /*ms*/, uint8_t* /*channelData*/) {}
    virtual void modifyChannelData(int /*ms*/, uint8_t* /*channelData*/) {}
};

class APIProviderPlugin {
public:
    virtual ~APIProviderPlugin() {}
    virtual void registerApis(httpserver::webserver* /*ws*/) {}
    virtual void unregisterApis(httpserver::webserver* /*ws*/) {}
    virtual void addControlCallbacks(descriptorMap& /*callbacks*/) {}
};

} // namespace RixPlugins

class PluginManager {
public:
    static PluginManager INSTANCE;

    PluginManager() = default;
    ~PluginManager();

    void init();
    void Cleanup();

    // The manager owns the plug-in from here on.
    void addPlugin(RixPlugins::Plugin* plugin);
    RixPlugins::Plugin* loadSHLIBPlugin(const std::string& path);
    // Loads "lib" + libraryName + ".so" (or "lib" + name + ".so") unless a
    // plug-in of that name is already loaded.
    RixPlugins::Plugin* findPlugin(const std::string& name, const std::string& libraryName = "");

    // User plug-in directories in the media directory's "plugins" folder
    // (UserPlugins.h); main thread only. loadUserPlugin returns the plug-in
    // it added, or null (script commands may still have been registered).
    void loadUserPlugins();
    RixPlugins::Plugin* loadUserPlugin(const std::string& name);

    bool hasPlugins() const { return !plugins.empty(); }

    void playlistCallback(const Json::Value& playlist, const std::string& action,
                          const std::string& section, int item);
    void mediaCallback(const Json::Value& playlist, const MediaDetails& details);
    void modifySequenceData(int ms, uint8_t* channelData);
    void modifyChannelData(int ms, uint8_t* channelData);
    void registerApis(httpserver::webserver* ws);
    void unregisterApis(httpserver::webserver* ws);
    void addControlCallbacks(descriptorMap& callbacks);
    void multiSyncData(const std::string& name, const uint8_t* data, int length);

    std::vector<RixPlugins::Plugin*> plugins;
    std::vector<RixPlugins::PlaylistEventPlugin*> playlistEventPlugins;
    std::vector<RixPlugins::ChannelOutputPlugin*> channelOutputPlugins;
    std::vector<RixPlugins::ChannelDataPlugin*> channelDataPlugins;
    std::vector<RixPlugins::APIProviderPlugin*> apiProviderPlugins;
    std::vector<void*> libraryHandles;
    std::set<std::string> userPluginNames;
};

// Trims white space (line ends included) from both ends of `text`; the result
// is newly allocated and released by the caller with free(), or null.
char* trimwhitespace(const char* text, int copy);
