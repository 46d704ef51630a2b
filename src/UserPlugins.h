#pragma once
/*
 * User plug-ins: directories in the media directory's "plugins" folder.
 *
 * A directory may hold a callbacks script ("callbacks", optionally with
 * ".sh", ".pl", ".php" or ".py") and a "commands" folder whose
 * "descriptions.json" turns scripts into commands. Callbacks scripts are
 * never started directly: the install directory's "scripts/eventScript"
 * receives the callbacks script and the event as arguments. When the
 * callbacks list names "c++" (and none of the script events), the directory
 * holds a compiled plug-in library instead.
 *
 * Child processes are started with argument vectors (never through a shell),
 * and the calling thread waits for its own child only. Everything a child
 * needs is prepared before fork: in a multi-threaded daemon the child may
 * only make async-signal-safe calls until it executes the script.
 */

#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "Plugins.h"
#include "command.h"

class MediaDetails;

// Each callback runs the event script for one kind of event and blocks the
// calling thread until that script has ended. Any thread may call run.
class MediaCallback {
public:
    MediaCallback(const std::string& name, const std::string& script)
        : pluginName(name), callbacksScript(script) {}
    virtual ~MediaCallback() {}
    void run(const Json::Value& playlist, const MediaDetails& details);

    std::string pluginName;
    std::string callbacksScript;
};

class PlaylistCallback {
public:
    PlaylistCallback(const std::string& name, const std::string& script)
        : pluginName(name), callbacksScript(script) {}
    virtual ~PlaylistCallback() {}
    void run(const Json::Value& playlist, const std::string& action, const std::string& section,
             int item);

    std::string pluginName;
    std::string callbacksScript;
};

class LifecycleCallback {
public:
    LifecycleCallback(const std::string& name, const std::string& script)
        : pluginName(name), callbacksScript(script) {}
    virtual ~LifecycleCallback() {}
    // event is "startup" or "shutdown".
    void run(const std::string& event);

    std::string pluginName;
    std::string callbacksScript;
};

// A plug-in whose events go to its callbacks script. Construction sends
// "startup" and destruction "shutdown" when the list names "lifecycle".
class ScriptRixPlugin : public RixPlugins::Plugin, public RixPlugins::PlaylistEventPlugin {
public:
    // callbacks: the comma-separated list the script printed for "--list".
    ScriptRixPlugin(const std::string& name, const std::string& script,
                    const std::string& callbacks);
    ~ScriptRixPlugin() override;

    void mediaCallback(const Json::Value& playlist, const MediaDetails& details) override;
    void playlistCallback(const Json::Value& playlist, const std::string& action,
                          const std::string& section, int item) override;
    virtual void lifecycleCallback(const std::string& event);

    bool hasCallbacks() const { return media || playlist || lifecycle; }

    std::string callbacksScript;
    std::vector<std::string> otherCallbacks; // list entries that are none of the three events
    std::unique_ptr<MediaCallback> media;
    std::unique_ptr<PlaylistCallback> playlist;
    std::unique_ptr<LifecycleCallback> lifecycle;
};

// A command that runs a script of a plug-in's "commands" folder with the
// command's arguments and an environment of MEDIADIR, RIXDIR and SCRIPTDIR
// only. run blocks the calling thread until the script has ended; its exit
// status is not looked at.
class ScriptCommand : public Command {
public:
    // folder ends in "/"; script is a bare file name inside it.
    ScriptCommand(const std::string& name, const std::string& folder, const std::string& script,
                  const Json::Value& description);
    ~ScriptCommand() override;

    Json::Value getDescription() override { return description_; }
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;

    std::string commandsFolder;
    std::string scriptFile;

private:
    Json::Value description_;
};

// Registers the commands of "<pluginDir>/commands/descriptions.json" whose
// scripts exist. Commands registered earlier under the same names are
// replaced; the replaced objects stay alive (another thread may still be
// running one) until the process ends.
void RegisterUserPluginCommands(const std::string& pluginDir);
