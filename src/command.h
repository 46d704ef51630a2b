#pragma once
/*
 * Named commands and command presets.
 *
 * Integration seam: the registry, the three run forms and preset triggering
 * by name, which playback uses. The full command manager (its HTTP resource,
 * the general commands, preset slots, MultiSync hand-off, the "/set/command"
 * topics) replaces this unit.
 */

#include <map>
#include <string>
#include <vector>

#include <json/json.h>

class Command {
public:
    class Result {
    public:
        explicit Result(const std::string& r) : result(r), type("text/plain") {}
        virtual ~Result() {}
        virtual bool isDone() { return true; }
        virtual bool isError() { return false; }
        virtual const std::string& get() { return result; }
        virtual const std::string& contentType() { return type; }

    protected:
        std::string result;
        std::string type;
    };
    class ErrorResult : public Result {
    public:
        explicit ErrorResult(const std::string& r) : Result(r) {}
        bool isError() override { return true; }
    };

    explicit Command(const std::string& n) : name(n) {}
    Command(const std::string& n, const std::string& d) : name(n), description(d) {}
    virtual ~Command() {}

    virtual bool hidden() const { return false; }
    // The caller owns the result.
    virtual Result* run(const std::vector<std::string>& args) = 0;

    std::string name;
    std::string description;
};

class CommandManager {
public:
    static CommandManager INSTANCE;

    CommandManager() = default;
    virtual ~CommandManager();

    // The registry owns the command from here on; a command of the same
    // name is replaced (not destroyed).
    void addCommand(Command* cmd);
    void removeCommand(Command* cmd);
    void Cleanup();

    // Each returns an owned result; an unknown name gives an error result.
    virtual Command::Result* run(const std::string& name, const std::vector<std::string>& args);
    virtual Command::Result* run(const std::string& name, const Json::Value& args);
    virtual Command::Result* run(const Json::Value& command);

    // Runs every command of the preset, keywords ("%NAME%") replaced in its
    // arguments; false when no preset has that name.
    bool TriggerPreset(const std::string& name, const std::map<std::string, std::string>& keywords);
    bool TriggerPreset(const std::string& name);

    // Preset name -> array of JSON command objects.
    Json::Value presets;
    std::map<std::string, Command*> commands;
};
