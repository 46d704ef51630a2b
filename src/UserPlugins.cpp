/*
 * Finds plug-in directories, registers the commands they describe and turns a callbacks list into
 * either a script-driven plug-in or a loaded library. loadUserPlugins() passes each new directory
 * to loadUserPlugin(), which registers the commands first and then asks the callbacks script for
 * its list. Later events reach the plug-in's callback objects, which run the event script with
 * JSON or a plain word and block the caller. Script commands are tracked in a registry with its
 * own lock, so that replaced ones outlive their registration.
 */
#include "UserPlugins.h"

#include "ChildProcess.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "common.h"
#include "log.h"
#include "mediaoutput/MediaDetails.h"
#include "settings.h"

namespace {

// Command environment entries are formatted into buffers of this size;
// longer values are cut.
constexpr size_t kEnvEntrySize = 1024;
// A callbacks script answers "--list" at start-up, before the main loop
// runs: one that never ends or never stops printing must not hold the daemon
// for ever.
constexpr int kQueryTimeoutMs = 10000;
constexpr size_t kQueryMaxOutput = 65536;

const char* const kEventScriptArg0 = "eventScript";

std::string eventScriptPath() {
    return getRIXDDir("/scripts/eventScript");
}

// Runs the event script for one event and waits for it; other children of
// the daemon may run on.
void runEventScript(const char* kind, const std::vector<std::string>& args,
                    const char* execFailure) {
    // The arguments go to the child as a vector, so JSON with spaces or quotes arrives unchanged
    // as one argument. A failed start is only logged; the callers get no result.
    ChildRun run;
    run.path = eventScriptPath();
    run.args = args;
    LogExcess(VB_PLUGIN, "%s parent process, resuming work.\n", kind);
    if (!RunChild(run)) {
        LogErr(VB_PLUGIN, "%s", execFailure);
    }
}

// The playlist JSON comes from inside the daemon, but a missing or odd member
// must not throw on the thread raising the event.
const Json::Value& member(const Json::Value& v, const char* key) {
    // Static because a reference to it is returned. Otherwise the result points into v and is
    // valid only as long as the caller's value is.
    static const Json::Value none;
    if (!v.isObject() || !v.isMember(key)) {
        return none;
    }
    return v[key];
}

std::string text(const Json::Value& v) {
    // Numbers and booleans turn into text and null into an empty string; arrays and objects, on
    // which asString() would throw, give an empty string too.
    return v.isConvertibleTo(Json::stringValue) ? v.asString() : std::string();
}


// Script commands this code created and not yet deleted, by name, and the
// ones replaced by a later registration. The replaced ones are kept (another
// thread may still be running one) and stay reachable until the process ends.
struct ScriptCommandRegistry {
    std::mutex lock;
    // Not owned here: the command manager deletes these, and the destructor of ScriptCommand takes
    // its own entry out.
    std::map<std::string, ScriptCommand*> live;
    std::vector<std::unique_ptr<ScriptCommand>> replaced;
};

ScriptCommandRegistry& scriptCommands() {
    // Never destroyed: the command manager deletes its commands during static
    // destruction, and their destructors still reach this registry.
    static ScriptCommandRegistry* registry = new ScriptCommandRegistry();
    return *registry;
}

} // namespace

// ---- event callbacks --------------------------------------------------------

void PlaylistCallback::run(const Json::Value& playlist, const std::string& action,
                           const std::string& section, int item) {
    // A copy, since three members are added below and the caller's playlist is const. A value that
    // is not an object is replaced by an empty one, because string keys on an array would throw.
    Json::Value data = playlist.isObject() ? playlist : Json::Value(Json::objectValue);
    data["Action"] = action;
    data["Section"] = section;
    data["Item"] = item;
    std::string json = SaveJsonToString(data, "");
    LogDebug(VB_PLUGIN, "Child process, calling %s callback for playlist : %s\n",
             pluginName.c_str(), callbacksScript.c_str());
    LogDebug(VB_PLUGIN, "Playlist plugin data: %s\n", json.c_str());
    runEventScript("Playlist",
                   {kEventScriptArg0, callbacksScript, "--type", "playlist", "--data", json},
                   "We failed to exec our playlist callback!\n");
}

void MediaCallback::run(const Json::Value& playlist, const MediaDetails& details) {
    const Json::Value& entry = member(playlist, "currentEntry");
    Json::Value data(Json::objectValue);
    data["type"] = member(entry, "type");
    // A "both" entry nests the two names in its sequence and media members; other entries hold the
    // media file name directly and report an empty sequence.
    if (text(member(entry, "type")) == "both") {
        data["Sequence"] = text(member(member(entry, "sequence"), "sequenceName"));
        data["Media"] = text(member(member(entry, "media"), "mediaFilename"));
    } else {
        data["Sequence"] = "";
        data["Media"] = text(member(entry, "mediaFilename"));
    }
    const std::pair<const char*, const std::string*> texts[] = {
        {"title", &details.title},     {"artist", &details.artist}, {"album", &details.album},
        {"comment", &details.comment}, {"genre", &details.genre},
    };
    for (const auto& t : texts) {
        if (!t.second->empty()) {
            data[t.first] = *t.second;
        }
    }
    const std::pair<const char*, int> numbers[] = {
        {"year", details.year},       {"track", details.track},
        {"length", details.length},   {"seconds", details.seconds},
        {"minutes", details.minutes}, {"bitrate", details.bitrate},
        {"sampleRate", details.sampleRate}, {"channels", details.channels},
    };
    // Numbers go out as strings and zero is left out: year 1999 becomes "1999", while track 0 adds
    // no key.
    for (const auto& n : numbers) {
        if (n.second != 0) {
            data[n.first] = std::to_string(n.second);
        }
    }
    std::string json = SaveJsonToString(data, "");
    LogDebug(VB_PLUGIN, "Child process, calling %s callback for media : %s\n", pluginName.c_str(),
             callbacksScript.c_str());
    LogDebug(VB_PLUGIN, "Media plugin data: %s\n", json.c_str());
    runEventScript("Media", {kEventScriptArg0, callbacksScript, "--type", "media", "--data", json},
                   "We failed to exec our media callback!\n");
}

void LifecycleCallback::run(const std::string& event) {
    LogDebug(VB_PLUGIN, "Child process, calling %s callback for lifecycle : %s\n",
             pluginName.c_str(), callbacksScript.c_str());
    LogDebug(VB_PLUGIN, "Lifecycle plugin data: %s\n", event.c_str());
    // Unlike the other two, the event follows the type directly as a bare word, without "--data"
    // or JSON.
    runEventScript("Lifecycle", {kEventScriptArg0, callbacksScript, "--type", "lifecycle", event},
                   "We failed to exec our lifecycle callback!\n");
}

// ---- ScriptRixPlugin --------------------------------------------------------

ScriptRixPlugin::ScriptRixPlugin(const std::string& n, const std::string& script,
                                 const std::string& callbacks)
    : RixPlugins::Plugin(n), callbacksScript(script) {
    // Pieces must match exactly and may come in any order: "media,c++" creates the media callback
    // and puts "c++" in otherCallbacks, which loadUserPlugin() reads only if no script event was
    // named.
    for (const auto& piece : split(callbacks, ',')) {
        if (piece == "media") {
            LogDebug(VB_PLUGIN, "Plugin %s supports media callback.\n", name.c_str());
            media = std::make_unique<MediaCallback>(name, callbacksScript);
        } else if (piece == "playlist") {
            LogDebug(VB_PLUGIN, "Plugin %s supports playlist callback.\n", name.c_str());
            playlist = std::make_unique<PlaylistCallback>(name, callbacksScript);
        } else if (piece == "lifecycle") {
            lifecycle = std::make_unique<LifecycleCallback>(name, callbacksScript);
        } else {
            otherCallbacks.push_back(piece);
        }
    }
    // After the loop, so that the whole list is parsed before the script hears of the start.
    // Construction blocks until the script has ended.
    if (lifecycle) {
        lifecycle->run("startup");
    }
}

ScriptRixPlugin::~ScriptRixPlugin() {
    // The members still exist while the destructor body runs, so the callback object can be used
    // here.
    if (lifecycle) {
        lifecycle->run("shutdown");
    }
}

void ScriptRixPlugin::mediaCallback(const Json::Value& pl, const MediaDetails& details) {
    if (media) {
        media->run(pl, details);
    }
}

void ScriptRixPlugin::playlistCallback(const Json::Value& pl, const std::string& action,
                                       const std::string& section, int item) {
    if (playlist) {
        playlist->run(pl, action, section, item);
    }
}

void ScriptRixPlugin::lifecycleCallback(const std::string& event) {
    if (lifecycle) {
        lifecycle->run(event);
    }
}

// ---- script commands --------------------------------------------------------

ScriptCommand::ScriptCommand(const std::string& n, const std::string& folder,
                             const std::string& script, const Json::Value& description)
    : Command(n), commandsFolder(folder), scriptFile(script), description_(description) {}

ScriptCommand::~ScriptCommand() {
    ScriptCommandRegistry& r = scriptCommands();
    std::lock_guard<std::mutex> l(r.lock);
    auto it = r.live.find(name);
    // After a replacement the entry under this name belongs to the newer command and must stay,
    // hence the pointer comparison.
    if (it != r.live.end() && it->second == this) {
        r.live.erase(it);
    }
}

std::unique_ptr<Command::Result> ScriptCommand::run(const std::vector<std::string>& runArgs) {
    // The folder already ends in a slash; POSIX treats the doubled one as a single slash. The full
    // path also serves as argument zero, ahead of the caller's arguments.
    std::string script = commandsFolder + "/" + scriptFile;
    std::vector<std::string> argv;
    argv.push_back(script);
    argv.insert(argv.end(), runArgs.begin(), runArgs.end());

    auto entry = [](const std::string& key, const std::string& value) {
        // The limit covers the key, the equals sign and the terminating zero: "MEDIADIR=" takes 9
        // bytes, which leaves 1014 for the path.
        char buf[kEnvEntrySize];
        snprintf(buf, sizeof(buf), "%s=%s", key.c_str(), value.c_str());
        return std::string(buf);
    };
    std::vector<std::string> env = {entry("MEDIADIR", getRixMediaDir()),
                                     entry("RIXDIR", getRIXDDir()),
                                     entry("SCRIPTDIR", commandsFolder)};

    LogDebug(VB_PLUGIN, "Child process, calling %s for command: %s\n", scriptFile.c_str(),
             name.c_str());
    ChildRun child;
    child.path = script;
    child.args = argv;
    // Only a pointer is stored, so env must live until RunChild() returns.
    child.env = &env;
    LogExcess(VB_PLUGIN, "Command parent process, resuming work.\n");
    if (!RunChild(child)) {
        LogErr(VB_PLUGIN, "We failed to exec our command callback:  %s\n",
               strerror(child.execError));
        for (const auto& a : argv) {
            LogErr(VB_PLUGIN, "  %s\n", a.c_str());
        }
    }
    return std::make_unique<Command::Result>(name + " complete");
}

void RegisterUserPluginCommands(const std::string& pluginDir) {
    std::string folder = pluginDir + "/commands/";
    std::string file = folder + "descriptions.json";
    if (!FileExists(file)) {
        return;
    }
    Json::Value list;
    if (!LoadJsonFromFile(file, list) || !list.isArray()) {
        LogErr(VB_PLUGIN, "Could not read the command descriptions %s\n", file.c_str());
        return;
    }
    for (const Json::Value& element : list) {
        if (!element.isObject()) {
            continue;
        }
        std::string commandName = text(member(element, "name"));
        std::string script = text(member(element, "script"));
        // A script outside the commands folder would let the descriptions
        // file run any program of the system as a command.
        if (script.empty() || script.find('/') != std::string::npos || script == "." ||
            script == "..") {
            LogErr(VB_PLUGIN, "Refusing command %s: script %s is not a file in %s\n",
                   commandName.c_str(), script.c_str(), folder.c_str());
            continue;
        }
        // A description whose script is missing is skipped without a message, and the rest of the
        // list is still processed.
        if (!FileExists(folder + script)) {
            continue;
        }
        Json::Value description = element;
        description.removeMember("script");
        auto* command = new ScriptCommand(commandName, folder, script, description);
        ScriptCommandRegistry& r = scriptCommands();
        // This lock guards only the bookkeeping. It is released before addCommand(), because a
        // ScriptCommand destroyed in there would take the same non-recursive lock in its
        // destructor and deadlock.
        std::unique_lock<std::mutex> l(r.lock);
        auto it = r.live.find(commandName);
        if (it != r.live.end()) {
            // Keep the object the registry is about to drop (see the header).
            r.replaced.emplace_back(it->second);
            it->second = command;
        } else {
            r.live[commandName] = command;
        }
        l.unlock();
        CommandManager::INSTANCE.addCommand(command);
    }
}

// ---- loading ----------------------------------------------------------------

void PluginManager::loadUserPlugins() {
    std::string dir = getRixMediaDir("/plugins");
    DIR* d = opendir(dir.c_str());
    if (!d) {
        int err = errno;
        LogWarn(VB_PLUGIN, "Couldn't open the directory %s: (%d): %s\n", dir.c_str(), err,
                strerror(err));
        return;
    }
    while (struct dirent* e = readdir(d)) {
        std::string entry = e->d_name;
        if (entry.empty() || entry[0] == '.') {
            continue;
        }
        std::string path = dir + "/" + entry;
        struct stat st;
        // lstat() does not follow links, so a link to a directory fails the directory test below
        // and is accepted only if its target holds a ".linkOK" file.
        if (lstat(path.c_str(), &st) != 0) {
            continue;
        }
        if (!S_ISDIR(st.st_mode) && !FileExists(path + "/.linkOK")) {
            continue;
        }
        // Skips names already recorded, so a repeated scan does not load them twice. Directories
        // that offer only commands are not recorded and register their commands again, replacing
        // the earlier ones.
        if (userPluginNames.count(entry)) {
            continue;
        }
        loadUserPlugin(entry);
    }
    closedir(d);
}

namespace {
// Asks the event script for the plug-in's callbacks list. False when the
// query could not be started (logged).
bool queryCallbacks(const std::string& script, std::string& out) {
    ChildRun run;
    run.path = eventScriptPath();
    run.args = {kEventScriptArg0, script, "--list"};
    run.outputMode = ChildRun::Output::kStdout;
    run.timeoutMs = kQueryTimeoutMs;
    run.maxOutput = kQueryMaxOutput;
    run.stopAtMaxOutput = true;
    if (!RunChild(run)) {
        LogErr(VB_PLUGIN, "We failed to exec our callbacks query!  %s  %s %s --list\n",
               run.path.c_str(), kEventScriptArg0, script.c_str());
        return false;
    }
    // A cut list could end in half a name, so partial output is discarded and not parsed.
    if (run.timedOut || run.tooMuchOutput) {
        LogErr(VB_PLUGIN,
               "Callbacks query of %s did not finish within %d ms and %zu bytes; plugin skipped\n",
               script.c_str(), kQueryTimeoutMs, kQueryMaxOutput);
        return false;
    }
    out = run.output;
    // Without this, a list printed with a final newline would end in an entry that matches no
    // event name.
    TrimWhiteSpace(out);
    LogExcess(VB_PLUGIN, "Callback output: (%s)\n", out.c_str());
    return true;
}
} // namespace

RixPlugins::Plugin* PluginManager::loadUserPlugin(const std::string& name) {
    LogDebug(VB_PLUGIN, "Found Plugin: (%s)\n", name.c_str());
    std::string pluginDir = getRixMediaDir("/plugins/" + name);
    std::string script = pluginDir + "/callbacks";
    bool found = false;
    if (FileExists(script)) {
        printf("Found callback with no extension");
        found = true;
    } else {
        // Each existing extension extends the path the next one is tried on.
        for (const char* ext : {".sh", ".pl", ".php", ".py"}) {
            if (FileExists(script + ext)) {
                script += ext;
                found = true;
            }
        }
    }

    // Comes before the check for a callbacks script, so that a plug-in may consist of commands
    // alone.
    RegisterUserPluginCommands(pluginDir);

    if (!found) {
        LogExcess(VB_PLUGIN, "No callbacks supported by plugin: '%s'\n", name.c_str());
        return nullptr;
    }
    LogDebug(VB_PLUGIN, "Processing Callbacks (%s) for plugin: '%s'\n", script.c_str(),
             name.c_str());
    std::string callbacks;
    if (!queryCallbacks(script, callbacks)) {
        return nullptr;
    }

    // Sends "startup" during construction when the list names lifecycle, thus before the plug-in
    // is added to the manager.
    auto plugin = std::make_unique<ScriptRixPlugin>(name, script, callbacks);
    if (plugin->hasCallbacks()) {
        userPluginNames.insert(name);
        // Ends the unique_ptr's ownership; otherwise the plug-in would be destroyed on return,
        // leaving the caller a dangling pointer.
        RixPlugins::Plugin* p = plugin.release();
        addPlugin(p);
        return p;
    }
    // Reached only when no script event was named. The first entry starting with "c++" decides, as
    // the loop body returns in every case after it.
    for (const auto& other : plugin->otherCallbacks) {
        if (!startsWith(other, "c++")) {
            continue;
        }
        std::string library = pluginDir + "/lib" + name + ".so";
        // Text after a colon replaces the default library name: for a plug-in foo, "c++" means
        // libfoo.so and "c++:build/x.so" means build/x.so, both under the plug-in directory.
        if (other.size() > 3 && other[3] == ':') {
            std::string relative = other.substr(4);
            // The list names a library inside the plug-in directory only.
            if (!IsSafeRelativeName(relative)) {
                LogErr(VB_PLUGIN, "Refusing plugin library %s of plugin %s: not inside %s\n",
                       relative.c_str(), name.c_str(), pluginDir.c_str());
                return nullptr;
            }
            library = pluginDir + "/" + relative;
        }
        // A library needs no script object. That object also owns the string that other refers to,
        // so neither other nor the loop may be used after this.
        plugin.reset();
        // Recorded before loading, so a library that fails is not tried again by the next scan.
        userPluginNames.insert(name);
        RixPlugins::Plugin* p = loadSHLIBPlugin(library);
        if (!p) {
            // A library that opened but made no plug-in has been reported already.
            if (const char* error = dlerror()) {
                LogErr(VB_PLUGIN, "Failed to load plugin library %s: %s\n", library.c_str(),
                       error);
            }
        }
        return p;
    }
    // No usable entry was listed. The name is not recorded, so the next scan queries the script
    // again.
    return nullptr;
}
