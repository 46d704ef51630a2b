#pragma once
/*
 * Named commands and the process-wide command registry.
 *
 * Everything a user, a schedule, a preset, MQTT, the HTTP API or another
 * player can make the daemon do is a `Command`: a name, a description of its
 * arguments for user interfaces, and `run` with the arguments as texts.
 * `CommandManager::INSTANCE` maps names to commands, runs them in three forms
 * (texts, a JSON array, a JSON command object) and holds the command presets.
 *
 * The manager is also the HTTP resource of "/command", "/commands" and
 * "/commandPresets": user interfaces list the commands, read the presets
 * file and run any command there, and other players reach it through
 * `runRemoteCommand`.
 *
 * Ownership: registrars create commands with `new`; from `addCommand` on the
 * registry owns them and `Cleanup` deletes them. A result returned by any
 * `run` belongs to the caller.
 */

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <json/json.h>

#include "httpserver/httpserver.h"

class Command {
public:
    // One argument description; only a hint for user interfaces, never
    // validated by the framework.
    class CommandArg {
    public:
        CommandArg(const std::string& name, const std::string& type,
                   const std::string& description, bool optional = false);

        std::string name;
        std::string type; // "string", "int", "bool", "datalist", "multistring", ...
        std::string description;
        bool optional;
        std::string contentListUrl; // relative URL of the allowed values
        std::vector<std::string> contentList;
        bool allowBlanks = false; // with contentListUrl
        int32_t min = -1;         // a range is described only when min != max
        int32_t max = -1;
        std::string defaultValue;
        std::string adjustableGetValueURL;
        bool adjustable = false;
    };

    // What a command answers. A result whose work goes on after `run`
    // returns (an HTTP exchange in flight) reports isDone() false until it is
    // finished; its owner polls it or hands it back to the manager.
    class Result {
    public:
        explicit Result(const std::string& text) : m_result(text), m_contentType("text/plain") {}
        virtual ~Result() = default;

        virtual bool isDone() { return true; }
        virtual bool isError() { return false; }
        virtual const std::string& get() { return m_result; }
        virtual const std::string& contentType() { return m_contentType; }

    protected:
        std::string m_result;
        std::string m_contentType;
    };

    class ErrorResult : public Result {
    public:
        explicit ErrorResult(const std::string& text) : Result(text) {}
        bool isError() override { return true; }
    };

    explicit Command(const std::string& name);
    Command(const std::string& name, const std::string& description);
    virtual ~Command();

    virtual Json::Value getDescription();
    // Hidden commands run normally but are left out of the command list.
    virtual bool hidden() const { return false; }
    // May be called from any thread, several at once; a command guards its
    // own state. Never returns null.
    virtual std::unique_ptr<Result> run(const std::vector<std::string>& args) = 0;

    std::string name;
    std::vector<CommandArg> args; // in the order `run` receives them
    std::string description;
};

class PendingResults;

class CommandManager : public httpserver::http_resource {
public:
    static CommandManager INSTANCE;

    CommandManager();
    virtual ~CommandManager();
    CommandManager(const CommandManager&) = delete;
    CommandManager& operator=(const CommandManager&) = delete;

    // Start-up, once, on the main thread: loads the presets, registers the
    // general commands and the "/set/command" topics with the event bus.
    void Init();
    // Shut-down: finishes or abandons (logged) the results still in flight,
    // then deletes every registered command. Presets stay.
    void Cleanup();

    // The registry takes ownership. A command of the same name is replaced;
    // the replaced object is neither deleted nor told (its registrar may
    // still hold it). Thread-safe.
    void addCommand(Command* command);
    // Removes the entry of the command's name; the object is not deleted.
    void removeCommand(Command* command);

    // Unknown names log a warning and answer the error "No Command: <name>".
    virtual std::unique_ptr<Command::Result> run(const std::string& name,
                                                 const std::vector<std::string>& args);
    // Each element in its text form (numbers in decimal, booleans
    // "true"/"false", null empty, objects and arrays as one-line JSON). A
    // value that is not an array gives no arguments.
    virtual std::unique_ptr<Command::Result> run(const std::string& name, const Json::Value& args);
    // {"command", "args", "multisyncCommand", "multisyncHosts"}; anything that
    // is not an object names the empty command.
    virtual std::unique_ptr<Command::Result> run(const Json::Value& command);
    // Runs `name` on the player at `host` through the "URL" command (a POST to
    // its "/command/" resource); the result completes with the HTTP exchange.
    virtual std::unique_ptr<Command::Result> runRemoteCommand(const std::string& host,
                                                              const std::string& name,
                                                              const std::vector<std::string>& args);

    // Descriptions of the commands that are not hidden, in name order; JSON
    // null when there is none.
    Json::Value getDescriptions();

    // ---- HTTP ---------------------------------------------------------------
    // GET "/commands", "/commands/<name>", "/commandPresets[?names=true]",
    // "/commandPresets/<name>" and "/command/<name>/<arg>...". Runs on the
    // server's worker threads; blocks for up to about a second while a
    // command's result is not done. Every other path answers 404.
    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& req) override;
    // POST "/command" (a JSON command object) and "/command/<name>" (a JSON
    // array of arguments); as GET otherwise.
    std::shared_ptr<httpserver::http_response> render_POST(const httpserver::http_request& req) override;

    // ---- command presets ----------------------------------------------------
    // Adds the entries of "config/commandPresets.json" to the preset table;
    // converts the legacy "events/*.fevt" files when that file is missing.
    void LoadPresets();
    // Runs every entry of the preset, in file order, on the calling thread.
    // Results that are not done yet are finished in the background. False
    // when there is no such preset.
    bool TriggerPreset(const std::string& name, const std::map<std::string, std::string>& keywords);
    bool TriggerPreset(const std::string& name);
    // Sees every preset fired by name, with its keywords, before it runs
    // (tests watch the system's events through it). Set it only while no
    // preset can fire.
    std::function<void(const std::string&, const std::map<std::string, std::string>&)>
        presetObserver;
    // Runs every entry whose "presetSlot" (missing: 0) equals slot, presets in
    // name order. Always true.
    bool TriggerPreset(int slot, const std::map<std::string, std::string>& keywords);
    bool TriggerPreset(int slot);
    // Every element of "args" replaced by ReplaceKeywords of its text.
    Json::Value ReplaceCommandKeywords(Json::Value command,
                                       const std::map<std::string, std::string>& keywords);

private:
    Command* findCommand(const std::string& name);
    bool runPresetEntries(const std::vector<Json::Value>& entries,
                          const std::map<std::string, std::string>& keywords);
    // Deletes a result at once when it is done, otherwise hands it to the
    // background worker, so the calling thread never waits for it.
    void dropResult(std::unique_ptr<Command::Result> result, const std::string& name);
    void commandTopicCallback(const std::string& topic, const std::string& payload);
    // Waits a little for an unfinished result, then answers with it; the
    // result is deleted before the answer goes out.
    std::shared_ptr<httpserver::http_response> answerResult(const std::string& name,
                                                            std::unique_ptr<Command::Result> result,
                                                            bool useResultType);

    // Both guarded by `lock`: registrars may still add commands while the
    // HTTP server already runs them.
    Json::Value presets; // name -> array of entries, in file order

    // Tests set presets without writing a presets file.
    friend class CommandManagerTestAccess;
    std::map<std::string, Command*> commands;
    std::shared_mutex lock;

    std::unique_ptr<PendingResults> pending;
};
