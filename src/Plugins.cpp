/*
 * Loads plugins from shared libraries and passes the daemon's events, channel data and HTTP
 * registration on to them. findPlugin gives back a loaded plugin or tries to load its library;
 * loadSHLIBPlugin creates the object and addPlugin sorts it into a list for each interface it
 * implements. The callback methods walk only the list they need. `plugins` owns the objects and
 * `libraryHandles` the libraries, and Cleanup releases them in that order. Each plugin reads its
 * settings from its own file when it is constructed.
 */
#include "Plugins.h"

#include <dlfcn.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common.h"
#include "log.h"
#include "settings.h"

PluginManager PluginManager::INSTANCE;

// Returns a new string without the white space at both ends, which the caller releases with free:
// "  a b " gives "a b". Blank text gives an empty string, not null; null comes back for null text
// or a zero `copy`.
char* trimwhitespace(const char* text, int copy) {
    if (!text) {
        return nullptr;
    }
    const char* b = text;
    // The cast matters: isspace is undefined for negative values, which a plain char can hold for
    // bytes above 127.
    while (*b && isspace((unsigned char)*b)) {
        ++b;
    }
    const char* e = b + strlen(b);
    while (e > b && isspace((unsigned char)e[-1])) {
        --e;
    }
    if (!copy) {
        return nullptr; // in-place trimming is not offered: callers copy
    }
    return strndup(b, e - b);
}

namespace RixPlugins {

Plugin::Plugin(const std::string& n) : name(n) {
    reloadSettings();
}

void Plugin::reloadSettings() {
    // Cleared before the file is looked for, so keys removed from the file disappear on a reload
    // and a missing file leaves no settings.
    settings.clear();
    std::string path = getRixMediaDir("/config/plugin." + name);
    if (!FileExists(path)) {
        return;
    }
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!in.eof()) {
            // Thanks to the line end, "key=" in mid-file splits into "key" and a blank piece and
            // is passed over quietly. As a last line without a line end it has one piece only and
            // is reported below.
            line += '\n'; // each line is taken with its line end
        }
        if (line.size() < 2) {
            continue;
        }
        std::vector<std::string> pieces;
        for (const auto& p : split(line, '=')) {
            if (!p.empty()) {
                pieces.push_back(p);
            }
        }
        if (pieces.empty()) {
            continue;
        }
        char* key = trimwhitespace(pieces[0].c_str(), 1);
        if (!key || !key[0]) {
            free(key);
            continue;
        }
        if (pieces.size() < 2) {
            fprintf(stderr, "Error tokenizing value for %s setting\n", key);
            free(key);
            continue;
        }
        char* value = trimwhitespace(pieces[1].c_str(), 1);
        // A blank value is not stored, so the key stays absent, as if the line were not there.
        if (value && value[0]) {
            settings[key] = value;
        }
        free(value);
        free(key);
    }
}

} // namespace RixPlugins

PluginManager::~PluginManager() {
    Cleanup();
}

void PluginManager::init() {}

// Takes ownership through `plugins`. The lists below hold further pointers to the same object, one
// for each interface that dynamic_cast finds, so a plugin may stand in several of them; deletion
// goes through `plugins` alone.
void PluginManager::addPlugin(RixPlugins::Plugin* p) {
    plugins.push_back(p);
    if (auto* r = dynamic_cast<RixPlugins::PlaylistEventPlugin*>(p)) {
        playlistEventPlugins.push_back(r);
    }
    if (auto* r = dynamic_cast<RixPlugins::ChannelOutputPlugin*>(p)) {
        channelOutputPlugins.push_back(r);
    }
    if (auto* r = dynamic_cast<RixPlugins::ChannelDataPlugin*>(p)) {
        channelDataPlugins.push_back(r);
    }
    if (auto* r = dynamic_cast<RixPlugins::APIProviderPlugin*>(p)) {
        apiProviderPlugins.push_back(r);
    }
}

RixPlugins::Plugin* PluginManager::loadSHLIBPlugin(const std::string& path) {
    // RTLD_NOW resolves the library's symbols at once, so a missing one makes the load fail here
    // instead of ending the daemon at a later call. The failure is not logged because findPlugin
    // may have other places to try.
    void* handle = dlopen(path.c_str(), RTLD_NOW);
    if (!handle) {
        return nullptr;
    }
    typedef RixPlugins::Plugin* (*CreatePlugin)();
    // The symbol is sought under exactly this name, so a plugin has to export it with C linkage.
    CreatePlugin create = (CreatePlugin)dlsym(handle, "createPlugin");
    if (!create) {
        LogErr(VB_PLUGIN, "Failed to find  createPlugin() function in shlib %s\n", path.c_str());
        dlclose(handle);
        return nullptr;
    }
    RixPlugins::Plugin* p = create();
    if (!p) {
        LogErr(VB_PLUGIN, "Failed to create plugin from shlib %s\n", path.c_str());
        dlclose(handle);
        return nullptr;
    }
    // From here on the library stays open until Cleanup, since the plugin's code and its virtual
    // functions live in it.
    libraryHandles.push_back(handle);
    addPlugin(p);
    return p;
}

namespace {
// The directory of the library this code is in ("" when unknown).
std::string coreLibraryDir() {
    // dladdr finds the library that holds the address of trimwhitespace, a function of this file.
    // A library path "/opt/a/libx.so" gives "/opt/a"; a path without a slash gives "".
    Dl_info info;
    if (!dladdr((void*)&trimwhitespace, &info) || !info.dli_fname) {
        return "";
    }
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Library names come from configuration files: a '/' or '..' would let a
// file choose any path for the loader, so only plain names are accepted.
bool isPlainLibraryName(const std::string& name) {
    if (name.empty()) {
        return false;
    }
    for (unsigned char c : name) {
        if (!isalnum(c) && c != '_' && c != '-') {
            return false;
        }
    }
    return true;
}
} // namespace

// Returns the plugin called `name`, loading it when needed, or null after logging the loader's
// error. `libraryName` serves when the file is called something else; left empty, "Foo" leads to
// "libFoo.so".
RixPlugins::Plugin* PluginManager::findPlugin(const std::string& name,
                                              const std::string& libraryName) {
    for (auto* p : plugins) {
        if (p->name == name) {
            return p;
        }
    }
    const std::string& base = libraryName.empty() ? name : libraryName;
    // Both names are checked because both end up in paths: `base` in the library's file name,
    // `name` in the plugin directory looked for further down.
    if (!isPlainLibraryName(base) || !isPlainLibraryName(name)) {
        LogErr(VB_PLUGIN, "Refusing to load plugin with invalid name: %s\n", base.c_str());
        return nullptr;
    }
    std::string file = "lib" + base + ".so";
    // The libraries built with the daemon sit beside the core library; look
    // there first (the loader's own search would go by the run path of
    // whoever calls dlopen, which tools such as sanitizers change), then let
    // the loader search its paths.
    std::string beside = coreLibraryDir() + "/" + file;
    // With an unknown directory `beside` would point into the file system's root, so this step is
    // skipped.
    if (!coreLibraryDir().empty() && FileExists(beside)) {
        if (RixPlugins::Plugin* p = loadSHLIBPlugin(beside)) {
            return p;
        }
    }
    if (RixPlugins::Plugin* p = loadSHLIBPlugin(file)) {
        return p;
    }
    // dlerror clears its message when read and later loader calls can replace it, so the text is
    // copied before the user plugin is tried.
    const char* loaderError = dlerror();
    std::string error = loaderError ? loaderError : "";
    if (DirectoryExists(getRixMediaDir("/plugins/" + name)) && !userPluginNames.count(name)) {
        loadUserPlugin(name);
    }
    // Whether the user plugin loaded is judged by its name being in the list now.
    for (auto* p : plugins) {
        if (p->name == name) {
            return p;
        }
    }
    LogErr(VB_PLUGIN, "Failed to load plugin: %s     Error: %s\n", file.c_str(), error.c_str());
    return nullptr;
}

// loadUserPlugins and loadUserPlugin are in UserPlugins.cpp.

void PluginManager::playlistCallback(const Json::Value& playlist, const std::string& action,
                                     const std::string& section, int item) {
    for (auto* p : playlistEventPlugins) {
        p->playlistCallback(playlist, action, section, item);
    }
}

void PluginManager::mediaCallback(const Json::Value& playlist, const MediaDetails& details) {
    for (auto* p : playlistEventPlugins) {
        p->mediaCallback(playlist, details);
    }
}

void PluginManager::modifySequenceData(int ms, uint8_t* channelData) {
    // The plugins work on the same buffer in the order they were loaded, so a later one sees the
    // changes of those before it.
    for (auto* p : channelDataPlugins) {
        p->modifySequenceData(ms, channelData);
    }
}

void PluginManager::modifyChannelData(int ms, uint8_t* channelData) {
    for (auto* p : channelDataPlugins) {
        p->modifyChannelData(ms, channelData);
    }
}

void PluginManager::registerApis(httpserver::webserver* ws) {
    for (auto* p : apiProviderPlugins) {
        p->registerApis(ws);
    }
}

void PluginManager::unregisterApis(httpserver::webserver* ws) {
    // Has to run before Cleanup, which empties this list and deletes the plugins in it.
    for (auto* p : apiProviderPlugins) {
        p->unregisterApis(ws);
    }
}

void PluginManager::addControlCallbacks(descriptorMap& callbacks) {
    for (auto* p : apiProviderPlugins) {
        p->addControlCallbacks(callbacks);
    }
}

void PluginManager::multiSyncData(const std::string& name, const uint8_t* data, int length) {
    // Data for a name that no loaded plugin bears is dropped without a message.
    for (auto* p : plugins) {
        if (p->name == name) {
            p->multiSyncData(data, length);
        }
    }
}

// Deletes the plugins, last loaded first, and then closes their libraries. The lists are left
// empty, so the destructor's call after an earlier one does nothing.
void PluginManager::Cleanup() {
    // Objects go before the libraries that hold their code.
    while (!plugins.empty()) {
        RixPlugins::Plugin* p = plugins.back();
        plugins.pop_back();
        delete p;
    }
    playlistEventPlugins.clear();
    channelOutputPlugins.clear();
    channelDataPlugins.clear();
    apiProviderPlugins.clear();
    for (void* h : libraryHandles) {
        dlclose(h);
    }
    libraryHandles.clear();
}
