#include "command.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <thread>

#include "Events.h"
#include "common.h"
#include "MultiSync.h"
#include "log.h"
#include "settings.h"
#include "commands/Commands.h"
#include "commands/MediaCommands.h"
#include "commands/PlaylistCommands.h"

CommandManager CommandManager::INSTANCE;

namespace {

// A preset that triggers itself, directly or through others, would recurse
// until the stack runs out; real chains are a few levels deep.
constexpr int kMaxPresetDepth = 16;
thread_local int presetDepth = 0;

// Results nobody waits for are finished in the background for as long as an
// outgoing HTTP request may take (30 s total time-out), then abandoned.
constexpr int64_t kPendingResultTimeoutMS = 30000;
// Bounds the memory a flood of unanswered requests can hold; the oldest go first.
constexpr size_t kMaxPendingResults = 256;
// Poll step: an HTTP result advances its exchange only while it is polled.
constexpr auto kPendingPollInterval = std::chrono::milliseconds(1);

// "/set/command/": what follows it names a command and its arguments.
constexpr size_t kSetCommandPrefixLength = 13;

// An HTTP request waits this many steps of kResultWaitStep (about a second)
// for a result that is not done yet; the worker thread is blocked meanwhile.
constexpr int kResultWaitPolls = 1000;
constexpr auto kResultWaitStep = std::chrono::milliseconds(1);

constexpr const char* kPresetsFile = "/config/commandPresets.json";

// No command takes more than a handful of arguments; a request with more is
// refused before any argument text is built.
constexpr size_t kMaxCommandArgs = 64;

bool tooManyArgs(const Json::Value& args) {
    return args.isArray() && args.size() > kMaxCommandArgs;
}

std::string tooManyArgsText(const std::string& name, size_t count) {
    return "Too many arguments for " + name + ": " + std::to_string(count) + ", at most " +
           std::to_string(kMaxCommandArgs);
}

// The text form of one JSON argument. Objects and arrays have none in the
// JSON library (it throws); they are passed on as their one-line JSON text.
std::string jsonText(const Json::Value& value) {
    if (value.isArray() || value.isObject()) {
        return SaveJsonToString(value, "");
    }
    return value.asString();
}

std::vector<std::string> jsonArgs(const std::string& name, const Json::Value& args) {
    std::vector<std::string> out;
    if (args.isArray()) {
        out.reserve(args.size());
        for (const auto& a : args) {
            out.push_back(jsonText(a));
        }
    } else if (!args.isNull()) {
        LogWarnLimited(VB_COMMAND,
                       "Arguments of command \"%s\" are not a JSON array; running it without\n",
                       name.c_str());
    }
    return out;
}

// The value of "presetSlot"; missing reads as 0. A value that is no integer
// matches no slot.
bool presetSlotOf(const Json::Value& entry, int64_t& slot) {
    const Json::Value& v = entry["presetSlot"];
    if (v.isNull()) {
        slot = 0;
        return true;
    }
    if (v.isInt64()) {
        slot = v.asInt64();
        return true;
    }
    if (v.isString()) {
        const std::string& text = v.asString();
        char* end = nullptr;
        long long parsed = strtoll(text.c_str(), &end, 10);
        if (!text.empty() && end && *end == '\0') {
            slot = parsed;
            return true;
        }
    }
    return false;
}

// Percent-escapes everything but the unreserved characters of a URL, so a
// command name always stays one path piece.
std::string escapePathPiece(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += (char)c;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

// Callers dereference what run returns; a command that returns nothing
// answers an error instead.
std::unique_ptr<Command::Result> checked(const std::string& name,
                                         std::unique_ptr<Command::Result> result) {
    if (!result) {
        LogErr(VB_COMMAND, "Command \"%s\" returned no result\n", name.c_str());
        return std::make_unique<Command::ErrorResult>("No result from " + name);
    }
    return result;
}

} // namespace

// ---- Command ------------------------------------------------------------------

Command::CommandArg::CommandArg(const std::string& n, const std::string& t, const std::string& d,
                                bool o)
    : name(n), type(t), description(d), optional(o) {}

Command::Command(const std::string& n) : name(n) {}

Command::Command(const std::string& n, const std::string& d) : name(n), description(d) {}

Command::~Command() = default;

Json::Value Command::getDescription() {
    Json::Value cmd(Json::objectValue);
    cmd["name"] = name;
    if (!description.empty()) {
        cmd["description"] = description;
    }
    for (const auto& a : args) {
        Json::Value arg(Json::objectValue);
        arg["name"] = a.name;
        arg["type"] = a.type;
        arg["description"] = a.description;
        arg["optional"] = a.optional;
        if (a.min != a.max) {
            arg["min"] = a.min;
            arg["max"] = a.max;
        }
        if (!a.contentListUrl.empty()) {
            arg["contentListUrl"] = a.contentListUrl;
            arg["allowBlanks"] = a.allowBlanks;
        } else if (!a.contentList.empty()) {
            Json::Value contents(Json::arrayValue);
            for (const auto& c : a.contentList) {
                contents.append(c);
            }
            arg["contents"] = contents;
        }
        if (!a.defaultValue.empty()) {
            arg["default"] = a.defaultValue;
        }
        if (a.adjustable) {
            arg["adjustable"] = true;
            if (!a.adjustableGetValueURL.empty()) {
                arg["adjustableGetValueURL"] = a.adjustableGetValueURL;
            }
        }
        cmd["args"].append(arg);
    }
    return cmd;
}

// ---- results nobody waits for -------------------------------------------------

// Owns results whose work is still going on after their owner let go of
// them, and polls each on its own thread until it is done or its time is up.
class PendingResults {
public:
    ~PendingResults() { stop(); }

    void add(std::unique_ptr<Command::Result> result, const std::string& name) {
        std::lock_guard<std::mutex> l(lock);
        entries.push_back({std::move(result), name, GetTimeMS() + kPendingResultTimeoutMS});
        if (!running) {
            running = true;
            worker = std::thread(&PendingResults::loop, this);
        }
        signal.notify_all();
    }

    // Joins the worker; what is still unfinished is abandoned, logged.
    void stop() {
        std::thread finishing;
        {
            std::lock_guard<std::mutex> l(lock);
            running = false;
            signal.notify_all();
            // Taken out under the lock: an add() meanwhile starts a new worker
            // instead of touching the one being joined.
            finishing = std::move(worker);
        }
        if (finishing.joinable()) {
            finishing.join();
        }
        std::vector<Entry> left;
        {
            std::lock_guard<std::mutex> l(lock);
            left.swap(entries);
        }
        for (auto& e : left) {
            if (!e.result->isDone()) {
                LogWarn(VB_COMMAND, "Abandoning unfinished result of command \"%s\" at shut-down\n",
                        e.name.c_str());
            }
        }
    }

private:
    struct Entry {
        std::unique_ptr<Command::Result> result;
        std::string name;
        int64_t deadlineMS;
    };

    void loop() {
        SetThreadName("rix-cmd-results");
        std::unique_lock<std::mutex> l(lock);
        while (running) {
            if (entries.empty()) {
                signal.wait(l, [this] { return !running || !entries.empty(); });
                continue;
            }
            // Polled and destroyed without the lock: a result's destructor
            // may drive its exchange for a while.
            std::vector<Entry> work;
            work.swap(entries);
            l.unlock();

            int64_t now = GetTimeMS();
            size_t excess = work.size() > kMaxPendingResults ? work.size() - kMaxPendingResults : 0;
            std::vector<Entry> keep;
            for (auto& e : work) {
                if (e.result->isDone()) {
                    continue;
                }
                if (excess) {
                    --excess;
                    LogWarn(VB_COMMAND,
                            "Abandoning unfinished result of command \"%s\": more than %zu pending\n",
                            e.name.c_str(), kMaxPendingResults);
                } else if (now >= e.deadlineMS) {
                    LogWarn(VB_COMMAND,
                            "Abandoning unfinished result of command \"%s\" after %lld ms\n",
                            e.name.c_str(), (long long)kPendingResultTimeoutMS);
                } else {
                    keep.push_back(std::move(e));
                }
            }
            work.clear(); // done and abandoned results are destroyed here

            l.lock();
            // Keepers are older than whatever arrived meanwhile.
            entries.insert(entries.begin(), std::make_move_iterator(keep.begin()),
                           std::make_move_iterator(keep.end()));
            if (!entries.empty()) {
                signal.wait_for(l, kPendingPollInterval, [this] { return !running; });
            }
        }
    }

    std::mutex lock;
    std::condition_variable signal;
    std::vector<Entry> entries;
    std::thread worker;
    bool running = false;
};

// ---- CommandManager -----------------------------------------------------------

CommandManager::CommandManager()
    : presets(Json::objectValue), pending(std::make_unique<PendingResults>()) {}

CommandManager::~CommandManager() {
    Cleanup();
}

void CommandManager::Init() {
    LoadPresets();

    addCommand(new StopPlaylistCommand());
    addCommand(new StopGracefullyPlaylistCommand());
    addCommand(new RestartPlaylistCommand());
    addCommand(new NextPlaylistCommand());
    addCommand(new PrevPlaylistCommand());
    addCommand(new StartPlaylistCommand());
    addCommand(new TogglePlaylistCommand());
    addCommand(new StartPlaylistAtCommand());
    addCommand(new StartPlaylistAtRandomCommand());
    addCommand(new InsertPlaylistCommand());
    addCommand(new InsertPlaylistImmediate());
    addCommand(new InsertRandomItemFromPlaylistCommand());
    addCommand(new PlayMediaCommand());
    addCommand(new PlaylistPauseCommand());
    addCommand(new PlaylistResumeCommand());
    addCommand(new TriggerPresetCommand());
    addCommand(new TriggerPresetInFutureCommand());
    addCommand(new TriggerPresetSlotCommand());
    addCommand(new TriggerMultiplePresetsCommand());
    addCommand(new TriggerMultiplePresetSlotsCommand());
    addCommand(new RunScriptEvent());
    addCommand(new StartEffectCommand());
    addCommand(new StartMSEQAsEffectCommand());
    addCommand(new StopMSEQAsEffectCommand());
    addCommand(new StopEffectCommand());
    addCommand(new StopAllEffectsCommand());
    addCommand(new SetVolumeCommand());
    addCommand(new AdjustVolumeCommand());
    addCommand(new IncreaseVolumeCommand());
    addCommand(new DecreaseVolumeCommand());
    addCommand(new URLCommand());
    addCommand(new AllLightsOffCommand());
    addCommand(new TriggerRemotePresetCommand());
    addCommand(new TriggerRemotePresetSlotCommand());
    addCommand(new StartRemoteEffectCommand());
    addCommand(new StopRemoteEffectCommand());
    addCommand(new RunRemoteScriptEvent());
    addCommand(new StartRemoteMSEQEffectCommand());
    addCommand(new StartRemotePlaylistCommand());

    auto callback = [this](const std::string& topic, const std::string& payload) {
        commandTopicCallback(topic, payload);
    };
    Events::AddCallback("/set/command", callback);
    Events::AddCallback("/set/command/#", callback);
}

void CommandManager::Cleanup() {
    // Results in flight may still use what the commands set up.
    pending->stop();

    std::unique_lock<std::shared_mutex> l(lock);
    while (!commands.empty()) {
        auto first = commands.begin();
        Command* command = first->second;
        commands.erase(first);
        // Deleted without the lock: a destructor may unregister something else.
        l.unlock();
        delete command;
        l.lock();
    }
}

void CommandManager::addCommand(Command* command) {
    if (!command) {
        LogErr(VB_COMMAND, "Ignoring a null command handed to the registry\n");
        return;
    }
    std::unique_lock<std::shared_mutex> l(lock);
    commands[command->name] = command;
}

void CommandManager::removeCommand(Command* command) {
    if (!command) {
        return;
    }
    std::unique_lock<std::shared_mutex> l(lock);
    commands.erase(command->name);
}

Command* CommandManager::findCommand(const std::string& name) {
    std::shared_lock<std::shared_mutex> l(lock);
    auto it = commands.find(name);
    return it == commands.end() ? nullptr : it->second;
}

std::unique_ptr<Command::Result> CommandManager::run(const std::string& name,
                                                     const std::vector<std::string>& args) {
    Command* command = findCommand(name);
    if (!command) {
        LogWarnLimited(VB_COMMAND, "No command found for \"%s\"\n", name.c_str());
        return std::make_unique<Command::ErrorResult>("No Command: " + name);
    }
    LogDebug(VB_COMMAND, "Running command \"%s\"\n", name.c_str());
    return checked(name, command->run(args));
}

std::unique_ptr<Command::Result> CommandManager::run(const std::string& name,
                                                     const Json::Value& args) {
    Command* command = findCommand(name);
    if (!command) {
        LogWarnLimited(VB_COMMAND, "No command found for \"%s\"\n", name.c_str());
        return std::make_unique<Command::ErrorResult>("No Command: " + name);
    }
    if (tooManyArgs(args)) {
        LogWarnLimited(VB_COMMAND, "%s\n", tooManyArgsText(name, args.size()).c_str());
        return std::make_unique<Command::ErrorResult>(tooManyArgsText(name, args.size()));
    }
    std::vector<std::string> texts = jsonArgs(name, args);
    if (WillLog(LOG_LEVEL_DEBUG, VB_COMMAND)) {
        std::string joined;
        for (size_t i = 0; i < texts.size(); ++i) {
            if (i) {
                joined += ",";
            }
            joined += texts[i];
        }
        LogDebug(VB_COMMAND, "Running command \"%s(%s)\"\n", name.c_str(), joined.c_str());
    }
    return checked(name, command->run(texts));
}

std::unique_ptr<Command::Result> CommandManager::run(const Json::Value& command) {
    // Only an object has members; the JSON library throws for the others.
    static const Json::Value kNull;
    const bool isObject = command.isObject();
    const Json::Value& nameValue = isObject ? command["command"] : kNull;
    const Json::Value& args = isObject ? command["args"] : kNull;
    std::string name = jsonText(nameValue);

    bool multisync = false;
    if (isObject) {
        const Json::Value& ms = command["multisyncCommand"];
        multisync = ms.isBool() ? ms.asBool() : (ms.isNumeric() && ms.asDouble() != 0);
    }
    if (multisync) {
        // MultiSync decides which players receive it and whether this one
        // runs it too; the answer does not wait for either.
        const Json::Value& hostsValue = command["multisyncHosts"];
        std::string hosts = hostsValue.isNull() ? std::string() : jsonText(hostsValue);
        multiSync->SendRixCommandPacket(hosts, name, jsonArgs(name, args));
        return std::make_unique<Command::Result>("Command Sent");
    }
    return run(name, args);
}

std::unique_ptr<Command::Result> CommandManager::runRemoteCommand(
    const std::string& host, const std::string& name, const std::vector<std::string>& args) {
    std::string url = "http://" + host + ":32322/command/" + escapePathPiece(name);
    Json::Value body(Json::arrayValue);
    for (const auto& a : args) {
        body.append(a);
    }
    std::vector<std::string> urlArgs = {url, "POST", SaveJsonToString(body, "")};
    return run("URL", urlArgs);
}

Json::Value CommandManager::getDescriptions() {
    Json::Value out;
    std::shared_lock<std::shared_mutex> l(lock);
    for (const auto& c : commands) {
        if (!c.second->hidden()) {
            out.append(c.second->getDescription());
        }
    }
    return out;
}

// ---- presets ------------------------------------------------------------------

void CommandManager::LoadPresets() {
    LogDebug(VB_COMMAND, "Loading Command Presets\n");
    std::string path = getRixMediaDir("/config/commandPresets.json");
    Json::Value doc;
    if (FileExists(path)) {
        if (!LoadJsonFromFile(path, doc)) {
            LogWarn(VB_COMMAND, "Could not read command presets from %s; no preset is defined\n",
                    path.c_str());
        }
    } else {
        // The legacy event files are converted once; the presets file
        // written here takes their place from then on.
        Json::Value converted(Json::arrayValue);
        for (int major = 1; major <= 25; ++major) {
            for (int minor = 1; minor <= 25; ++minor) {
                char id[8];
                snprintf(id, sizeof(id), "%02d_%02d", major, minor);
                std::string eventFile = getRixMediaDir(std::string("/events/") + id + ".fevt");
                if (!FileExists(eventFile)) {
                    continue;
                }
                LogDebug(VB_COMMAND, "Converting old %s event to a Command Preset\n", id);
                Json::Value event;
                if (!LoadJsonFromFile(eventFile, event) || !event.isObject()) {
                    LogWarn(VB_COMMAND, "Skipping unreadable event file %s\n", eventFile.c_str());
                    continue;
                }
                event.removeMember("majorId");
                event.removeMember("minorId");
                event["presetSlot"] = 0;
                converted.append(event);
            }
        }
        doc["commands"] = converted;
        if (!SaveJsonToFile(doc, path, "\t")) {
            LogErr(VB_COMMAND, "Could not write command presets to %s\n", path.c_str());
        }
    }

    if (!doc.isObject() || !doc.isMember("commands")) {
        return;
    }
    const Json::Value& entries = doc["commands"];
    if (!entries.isArray()) {
        LogWarn(VB_COMMAND, "\"commands\" of %s is not an array; no preset is defined\n", path.c_str());
        return;
    }
    std::unique_lock<std::shared_mutex> l(lock);
    for (Json::ArrayIndex i = 0; i < entries.size(); ++i) {
        const Json::Value& entry = entries[i];
        if (!entry.isObject()) {
            LogWarn(VB_COMMAND, "Skipping command preset entry %u of %s: not an object\n", i,
                    path.c_str());
            continue;
        }
        presets[jsonText(entry["name"])].append(entry);
    }
}

Json::Value CommandManager::ReplaceCommandKeywords(Json::Value command,
                                                   const std::map<std::string, std::string>& keywords) {
    if (!command.isObject() || !command.isMember("args") || !command["args"].isArray()) {
        return command;
    }
    for (auto& a : command["args"]) {
        a = ReplaceKeywords(jsonText(a), keywords);
    }
    return command;
}

bool CommandManager::runPresetEntries(const std::vector<Json::Value>& entries,
                                      const std::map<std::string, std::string>& keywords) {
    if (presetDepth >= kMaxPresetDepth) {
        LogErr(VB_COMMAND,
               "Command presets nested more than %d deep (one triggers itself?); not running more\n",
               kMaxPresetDepth);
        return false;
    }
    ++presetDepth;
    for (const auto& entry : entries) {
        Json::Value command = ReplaceCommandKeywords(entry, keywords);
        std::string name = jsonText(command["command"]);
        dropResult(run(command), name);
    }
    --presetDepth;
    return true;
}

bool CommandManager::TriggerPreset(const std::string& name,
                                   const std::map<std::string, std::string>& keywords) {
    if (presetObserver) {
        presetObserver(name, keywords);
    }
    std::vector<Json::Value> entries;
    {
        std::shared_lock<std::shared_mutex> l(lock);
        const Json::Value& table = presets;
        if (!table.isMember(name)) {
            return false;
        }
        for (const auto& e : table[name]) {
            entries.push_back(e);
        }
    }
    return runPresetEntries(entries, keywords);
}

bool CommandManager::TriggerPreset(const std::string& name) {
    return TriggerPreset(name, {});
}

bool CommandManager::TriggerPreset(int slot, const std::map<std::string, std::string>& keywords) {
    std::vector<Json::Value> entries;
    {
        std::shared_lock<std::shared_mutex> l(lock);
        const Json::Value& table = presets;
        for (const auto& preset : table) { // member order: byte-wise by name
            for (const auto& e : preset) {
                int64_t s;
                if (presetSlotOf(e, s) && s == slot) {
                    entries.push_back(e);
                }
            }
        }
    }
    runPresetEntries(entries, keywords);
    return true;
}

bool CommandManager::TriggerPreset(int slot) {
    return TriggerPreset(slot, {});
}

void CommandManager::dropResult(std::unique_ptr<Command::Result> result, const std::string& name) {
    if (!result || result->isDone()) {
        return;
    }
    pending->add(std::move(result), name);
}

// Runs a command from an MQTT message on "/set/command" (payload: a JSON
// command object) or "/set/command/<name>/<arg>..." (payload: an argument).
void CommandManager::commandTopicCallback(const std::string& topic, const std::string& payload) {
    if (topic.size() <= kSetCommandPrefixLength) {
        Json::Value command;
        if (!LoadJsonFromString(payload, command) || !command.isObject()) {
            LogWarnLimited(VB_COMMAND, "Invalid JSON Payload: %s\n", LogExcerpt(payload).c_str());
            return;
        }
        dropResult(run(command), jsonText(command["command"]));
        return;
    }
    std::vector<std::string> parts = splitWithQuotes(topic.substr(kSetCommandPrefixLength), '/');
    std::string name = parts.empty() ? std::string() : parts[0];
    std::vector<std::string> args;
    bool payloadUsed = false;
    for (size_t i = 1; i < parts.size(); ++i) {
        if (parts[i] == "{Payload}") {
            args.push_back(payload);
            payloadUsed = true;
        } else {
            args.push_back(parts[i]);
        }
    }
    if (!payloadUsed && !payload.empty()) {
        args.push_back(payload);
    }
    dropResult(run(name, args), name);
}

// ---- the HTTP resource ----------------------------------------------------------

namespace {

using ResponsePtr = std::shared_ptr<httpserver::http_response>;

ResponsePtr textAnswer(const std::string& body, int code, const std::string& type) {
    return std::make_shared<httpserver::string_response>(body, code, type);
}

ResponsePtr notFoundAnswer() {
    return textAnswer("Not Found", httpserver::http::http_utils::http_not_found, "text/plain");
}

// A command name from a request path: it may be as long as the request line.
ResponsePtr unknownCommandAnswer(const std::string& name) {
    LogWarnLimited(VB_COMMAND, "No command found for %s\n", LogExcerpt(name).c_str());
    return notFoundAnswer();
}

ResponsePtr tooManyArgsAnswer(const std::string& name, size_t count) {
    LogWarnLimited(VB_COMMAND, "Refused command %s: %zu arguments, at most %zu\n",
                   LogExcerpt(name).c_str(), count, kMaxCommandArgs);
    return textAnswer(tooManyArgsText(name, count), httpserver::http::http_utils::http_bad_request,
                      "text/plain");
}

ResponsePtr jsonAnswer(const Json::Value& value) {
    return textAnswer(SaveJsonToString(value, "  "), httpserver::http::http_utils::http_ok,
                      "application/json");
}

// The presets file as it is on disk now (the running daemon keeps what it
// loaded at start-up); null when it does not exist or does not parse.
Json::Value readPresetsFile() {
    std::string path = getRixMediaDir(kPresetsFile);
    Json::Value doc;
    if (FileExists(path) && !LoadJsonFromFile(path, doc)) {
        LogWarn(VB_COMMAND, "Could not read command presets from %s\n", path.c_str());
    }
    return doc;
}

// The "commands" array of the presets file, or null when there is none.
const Json::Value* presetEntriesOf(const Json::Value& doc) {
    if (!doc.isObject() || !doc.isMember("commands")) {
        return nullptr;
    }
    const Json::Value& entries = doc["commands"];
    if (!entries.isArray()) {
        LogWarn(VB_COMMAND, "\"commands\" of the command presets file is not an array\n");
        return nullptr;
    }
    return &entries;
}

// A POST body as JSON; an empty body is no value at all (not an error).
Json::Value bodyJson(const httpserver::http_request& req) {
    Json::Value body;
    if (!req.get_content().empty()) {
        LoadJsonFromString(req.get_content(), body); // logs what does not parse
    }
    return body;
}

} // namespace

ResponsePtr CommandManager::answerResult(const std::string& name,
                                         std::unique_ptr<Command::Result> result,
                                         bool useResultType) {
    int polls = 0;
    while (!result->isDone() && polls < kResultWaitPolls) {
        // sleep_for resumes after a signal for the rest of the interval.
        std::this_thread::sleep_for(kResultWaitStep);
        ++polls;
    }
    if (!result->isDone()) {
        LogWarn(VB_COMMAND, "Command \"%s\" did not finish within %d ms; answering a time-out\n",
                name.c_str(), kResultWaitPolls);
        // Deleting the result stops waiting for it; its work is not undone.
        result.reset();
        return textAnswer("Timeout running command",
                          httpserver::http::http_utils::http_internal_server_error, "text/plain");
    }
    const int code = result->isError() ? httpserver::http::http_utils::http_internal_server_error
                                       : httpserver::http::http_utils::http_ok;
    ResponsePtr answer =
        textAnswer(result->get(), code, useResultType ? result->contentType() : "text/plain");
    result.reset();
    return answer;
}

ResponsePtr CommandManager::render_GET(const httpserver::http_request& req) {
    const std::vector<std::string>& pieces = req.get_path_pieces();
    if (pieces.empty()) {
        return notFoundAnswer();
    }
    const std::string& function = pieces[0];

    if (function == "commands") {
        if (pieces.size() == 1) {
            return jsonAnswer(getDescriptions());
        }
        if (pieces.size() == 2) {
            Command* command = findCommand(pieces[1]);
            // Hidden commands are described too: only the list leaves them out.
            return command ? jsonAnswer(command->getDescription()) : notFoundAnswer();
        }
        return notFoundAnswer();
    }

    if (function == "commandPresets") {
        if (pieces.size() > 2) {
            return notFoundAnswer();
        }
        Json::Value doc = readPresetsFile();
        const Json::Value* entries = presetEntriesOf(doc);
        if (pieces.size() == 2) {
            if (entries) {
                for (const auto& entry : *entries) {
                    if (entry.isObject() && jsonText(entry["name"]) == pieces[1]) {
                        return jsonAnswer(entry);
                    }
                }
            }
            return notFoundAnswer();
        }
        if (req.get_arg("names") == "true") {
            Json::Value names; // null when the file has no "commands"
            if (entries) {
                names = Json::Value(Json::arrayValue);
                for (const auto& entry : *entries) {
                    if (entry.isObject()) {
                        names.append(entry["name"]);
                    }
                }
            }
            return jsonAnswer(names);
        }
        return jsonAnswer(doc);
    }

    if (function == "command" && pieces.size() >= 2) {
        const std::string& name = pieces[1];
        Command* command = findCommand(name);
        if (!command) {
            return unknownCommandAnswer(name);
        }
        if (pieces.size() - 2 > kMaxCommandArgs) {
            return tooManyArgsAnswer(name, pieces.size() - 2);
        }
        std::vector<std::string> args(pieces.begin() + 2, pieces.end());
        LogDebug(VB_COMMAND, "Running command \"%s\"\n", name.c_str());
        return answerResult(name, checked(name, command->run(args)), false);
    }
    return notFoundAnswer();
}

ResponsePtr CommandManager::render_POST(const httpserver::http_request& req) {
    const std::vector<std::string>& pieces = req.get_path_pieces();
    if (pieces.empty() || pieces[0] != "command" || pieces.size() > 2) {
        return notFoundAnswer();
    }
    if (pieces.size() == 1) {
        // A body that is no command object names the empty command, which
        // answers the "No Command: " error.
        Json::Value command = bodyJson(req);
        std::string name = command.isObject() ? jsonText(command["command"]) : std::string();
        if (command.isObject() && tooManyArgs(command["args"])) {
            return tooManyArgsAnswer(name, command["args"].size());
        }
        return answerResult(name, run(command), true);
    }
    const std::string& name = pieces[1];
    Command* command = findCommand(name);
    if (!command) {
        return unknownCommandAnswer(name);
    }
    Json::Value body = bodyJson(req);
    if (tooManyArgs(body)) {
        return tooManyArgsAnswer(name, body.size());
    }
    // Only an array carries arguments; any other body (an object included)
    // runs the command without, logged.
    std::vector<std::string> args = jsonArgs(name, body);
    LogDebug(VB_COMMAND, "Running command \"%s\"\n", name.c_str());
    return answerResult(name, checked(name, command->run(args)), true);
}
