#include "commands/Commands.h"

#include <climits>
#include <cstdlib>

#include "Timers.h"
#include "common.h"
#include "log.h"

namespace {

constexpr const char* kPresetNamesUrl = "api/commandPresets?names=true";
constexpr const char* kRemotesUrl = "api/remotes";
constexpr int kMinPresetSlot = 1;
constexpr int kMaxPresetSlot = 255;
constexpr int kMaxFutureMS = 86400000; // one day; only a hint for forms

Command::CommandArg& addArg(std::vector<Command::CommandArg>& args, const std::string& name,
                            const std::string& type, const std::string& description) {
    args.emplace_back(name, type, description);
    return args.back();
}

Command::CommandArg& addRange(Command::CommandArg& arg, int min, int max) {
    arg.min = min;
    arg.max = max;
    return arg;
}

void addRemoteArg(std::vector<Command::CommandArg>& args) {
    addArg(args, "remote", "datalist", "Remote IP").contentListUrl = kRemotesUrl;
}

std::unique_ptr<Command::Result> notFound() {
    return std::make_unique<Command::ErrorResult>("Not found");
}

// For commands whose subsystem is not part of this build.
std::unique_ptr<Command::Result> notAvailable(const std::string& command, const std::string& what) {
    LogWarn(VB_COMMAND, "Command \"%s\" cannot run: %s not available in this build\n",
            command.c_str(), what.c_str());
    return std::make_unique<Command::ErrorResult>(what + " not available in this build");
}

// The remote commands pass everything after the host on unchanged.
std::unique_ptr<Command::Result> runRemote(const std::vector<std::string>& args,
                                           const std::string& target, bool exactlyTwo) {
    if (args.empty() || (exactlyTwo && args.size() != 2)) {
        return notFound();
    }
    std::vector<std::string> rest(args.begin() + 1, args.end());
    return CommandManager::INSTANCE.runRemoteCommand(args[0], target, rest);
}

} // namespace

namespace CommandArgs {

int toInt(const std::string& text) {
    long v = strtol(text.c_str(), nullptr, 10);
    if (v < INT_MIN) {
        return INT_MIN;
    }
    if (v > INT_MAX) {
        return INT_MAX;
    }
    return (int)v;
}

bool toBool(const std::string& text) {
    return text == "true" || text == "1";
}

} // namespace CommandArgs

// ---- presets ------------------------------------------------------------------

TriggerPresetCommand::TriggerPresetCommand() : Command("Trigger Command Preset") {
    addArg(args, "name", "datalist", "Preset Name").contentListUrl = kPresetNamesUrl;
}

std::unique_ptr<Command::Result> TriggerPresetCommand::run(const std::vector<std::string>& args) {
    if (args.size() != 1 || !CommandManager::INSTANCE.TriggerPreset(args[0])) {
        return notFound();
    }
    return std::make_unique<Command::Result>("Preset Triggered");
}

TriggerPresetInFutureCommand::TriggerPresetInFutureCommand()
    : Command("Trigger Command Preset In Future") {
    addArg(args, "id", "string", "Identifier");
    addRange(addArg(args, "ms", "int", "MS In Future"), 0, kMaxFutureMS);
    addArg(args, "name", "datalist", "Preset Name").contentListUrl = kPresetNamesUrl;
}

std::unique_ptr<Command::Result> TriggerPresetInFutureCommand::run(
    const std::vector<std::string>& args) {
    if (args.size() != 3) {
        return notFound();
    }
    // 0 or a negative delay is due at once and fires from the main loop.
    int64_t fireTime = GetTimeMS() + (int64_t)CommandArgs::toInt(args[1]);
    Timers::INSTANCE.addTimer(args[0], fireTime, args[2]);
    return std::make_unique<Command::Result>("Timer Started");
}

TriggerPresetSlotCommand::TriggerPresetSlotCommand() : Command("Trigger Command Preset Slot") {
    addRange(addArg(args, "slot", "int", "Preset Slot"), kMinPresetSlot, kMaxPresetSlot);
}

std::unique_ptr<Command::Result> TriggerPresetSlotCommand::run(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        return notFound();
    }
    CommandManager::INSTANCE.TriggerPreset(CommandArgs::toInt(args[0]));
    return std::make_unique<Command::Result>("Preset Triggered");
}

TriggerMultiplePresetsCommand::TriggerMultiplePresetsCommand()
    : Command("Trigger Multiple Command Presets") {
    const char* letters = "ABCDEF";
    for (int i = 0; i < 6; ++i) {
        addArg(args, std::string("Name") + letters[i], "datalist",
               "Preset Name " + std::to_string(i + 1))
            .contentListUrl = kPresetNamesUrl;
    }
}

std::unique_ptr<Command::Result> TriggerMultiplePresetsCommand::run(
    const std::vector<std::string>& args) {
    if (args.empty()) {
        return notFound();
    }
    // Blank fields are skipped, so a client may leave later names empty.
    for (const auto& a : args) {
        if (!a.empty()) {
            CommandManager::INSTANCE.TriggerPreset(a);
        }
    }
    return std::make_unique<Command::Result>("Presets Triggered");
}

TriggerMultiplePresetSlotsCommand::TriggerMultiplePresetSlotsCommand()
    : Command("Trigger Multiple Command Preset Slots") {
    const char* letters = "ABCD";
    for (int i = 0; i < 4; ++i) {
        std::string letter(1, letters[i]);
        addRange(addArg(args, "Slot" + letter, "int", "Preset Slot " + letter), kMinPresetSlot,
                 kMaxPresetSlot);
    }
}

std::unique_ptr<Command::Result> TriggerMultiplePresetSlotsCommand::run(
    const std::vector<std::string>& args) {
    if (args.empty()) {
        return notFound();
    }
    for (const auto& a : args) {
        if (!a.empty()) {
            CommandManager::INSTANCE.TriggerPreset(CommandArgs::toInt(a));
        }
    }
    return std::make_unique<Command::Result>("Presets Triggered");
}

// ---- scripts ------------------------------------------------------------------

RunScriptEvent::RunScriptEvent() : Command("Run Script") {
    addArg(args, "script", "string", "Script Name").contentListUrl = "api/scripts";
    addArg(args, "args", "string", "Script Arguments").adjustable = true;
    addArg(args, "env", "string", "Environment Variables");
}

std::unique_ptr<Command::Result> RunScriptEvent::run(const std::vector<std::string>& args) {
    if (args.empty()) {
        return notFound();
    }
    return notAvailable(name, "Scripts are");
}

// ---- effects ------------------------------------------------------------------

StartEffectCommand::StartEffectCommand() : Command("Effect Start") {
    addArg(args, "effect", "string", "Effect Name").contentListUrl = "api/effects";
    addArg(args, "startChannel", "int", "Start Channel");
    addArg(args, "loop", "bool", "Loop Effect").defaultValue = "true";
    addArg(args, "bg", "bool", "Background");
    auto& ifNotRunning = addArg(args, "ifNotRunning", "bool", "If Not Running");
    ifNotRunning.optional = true;
    ifNotRunning.defaultValue = "false";
    auto& model = addArg(args, "Model", "string", "Model");
    model.contentListUrl = "api/models?simple=true";
    model.allowBlanks = true;
}

std::unique_ptr<Command::Result> StartEffectCommand::run(const std::vector<std::string>& args) {
    if (args.empty()) {
        return notFound();
    }
    return notAvailable(name, "Effects are");
}

StartMSEQAsEffectCommand::StartMSEQAsEffectCommand() : Command("MSEQ Effect Start") {
    addArg(args, "effect", "string", "MSEQ Name").contentListUrl = "api/sequence";
    addArg(args, "loop", "bool", "Loop Effect").defaultValue = "true";
    addArg(args, "bg", "bool", "Background");
}

std::unique_ptr<Command::Result> StartMSEQAsEffectCommand::run(const std::vector<std::string>& args) {
    if (args.empty()) {
        return notFound();
    }
    return notAvailable(name, "Effects are");
}

StopMSEQAsEffectCommand::StopMSEQAsEffectCommand() : Command("MSEQ Effect Stop") {
    addArg(args, "effect", "string", "MSEQ Name").contentListUrl = "api/sequence";
}

std::unique_ptr<Command::Result> StopMSEQAsEffectCommand::run(const std::vector<std::string>& args) {
    if (args.empty()) {
        return notFound();
    }
    return notAvailable(name, "Effects are");
}

StopEffectCommand::StopEffectCommand() : Command("Effect Stop", "Stop the specified effect.") {
    addArg(args, "effect", "datalist", "Effect Name").contentListUrl = "api/effects/ALL";
}

std::unique_ptr<Command::Result> StopEffectCommand::run(const std::vector<std::string>& args) {
    if (args.empty()) {
        return notFound();
    }
    return notAvailable(name, "Effects are");
}

StopAllEffectsCommand::StopAllEffectsCommand()
    : Command("Effects Stop", "Stop all running effects.") {}

std::unique_ptr<Command::Result> StopAllEffectsCommand::run(const std::vector<std::string>&) {
    return notAvailable(name, "Effects are");
}

AllLightsOffCommand::AllLightsOffCommand() : Command("All Lights Off", "Turn all lights off.") {}

std::unique_ptr<Command::Result> AllLightsOffCommand::run(const std::vector<std::string>&) {
    return notAvailable(name, "Blanking the outputs is");
}

// ---- volume -------------------------------------------------------------------

SetVolumeCommand::SetVolumeCommand()
    : Command("Volume Set", "Sets the volume to the specific value. (0 - 100)") {
    auto& v = addRange(addArg(args, "volume", "int", "Volume"), 0, 100);
    v.defaultValue = "70";
    v.adjustable = true;
    v.adjustableGetValueURL = "api/rixd/volume?simple=true";
}

std::unique_ptr<Command::Result> SetVolumeCommand::run(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        return notFound();
    }
    return notAvailable(name, "Volume control is");
}

AdjustVolumeCommand::AdjustVolumeCommand()
    : Command("Volume Adjust", "Adjust volume either up or down by the given amount. (-100 - 100)") {
    addRange(addArg(args, "volume", "int", "Volume"), -100, 100).defaultValue = "0";
}

std::unique_ptr<Command::Result> AdjustVolumeCommand::run(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        return notFound();
    }
    return notAvailable(name, "Volume control is");
}

IncreaseVolumeCommand::IncreaseVolumeCommand()
    : Command("Volume Increase", "Increases the volume by the given amount (0 - 100)") {
    addRange(addArg(args, "volume", "int", "Volume"), 0, 100).defaultValue = "0";
}

std::unique_ptr<Command::Result> IncreaseVolumeCommand::run(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        return notFound();
    }
    return notAvailable(name, "Volume control is");
}

DecreaseVolumeCommand::DecreaseVolumeCommand()
    : Command("Volume Decrease", "Decreases the volume by the given amount (0 - 100)") {
    addRange(addArg(args, "volume", "int", "Volume"), 0, 100).defaultValue = "0";
}

std::unique_ptr<Command::Result> DecreaseVolumeCommand::run(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        return notFound();
    }
    return notAvailable(name, "Volume control is");
}

// ---- URL ----------------------------------------------------------------------

URLCommand::URLCommand() : Command("URL") {
    addArg(args, "name", "string", "URL");
    auto& method = addArg(args, "method", "string", "Method");
    method.contentList = {"GET", "POST"};
    method.defaultValue = "GET";
    addArg(args, "data", "string", "Post Data");
}

std::unique_ptr<Command::Result> URLCommand::run(const std::vector<std::string>&) {
    return notAvailable(name, "Outgoing HTTP requests are");
}

// ---- commands run on another player ---------------------------------------------

TriggerRemotePresetCommand::TriggerRemotePresetCommand() : Command("Remote Trigger Command Preset") {
    addRemoteArg(args);
    addArg(args, "name", "string", "Preset Name");
}

std::unique_ptr<Command::Result> TriggerRemotePresetCommand::run(
    const std::vector<std::string>& args) {
    return runRemote(args, "Trigger Command Preset", true);
}

TriggerRemotePresetSlotCommand::TriggerRemotePresetSlotCommand()
    : Command("Remote Trigger Command Preset Slot") {
    addRemoteArg(args);
    addRange(addArg(args, "slot", "int", "Preset Slot"), kMinPresetSlot, kMaxPresetSlot);
}

std::unique_ptr<Command::Result> TriggerRemotePresetSlotCommand::run(
    const std::vector<std::string>& args) {
    return runRemote(args, "Trigger Command Preset Slot", true);
}

StartRemoteEffectCommand::StartRemoteEffectCommand() : Command("Remote Effect Start") {
    addRemoteArg(args);
    addArg(args, "effect", "string", "Effect Name");
    addArg(args, "startChannel", "int", "Start Channel");
    addArg(args, "loop", "bool", "Loop Effect").defaultValue = "true";
    addArg(args, "bg", "bool", "Background");
}

std::unique_ptr<Command::Result> StartRemoteEffectCommand::run(const std::vector<std::string>& args) {
    return runRemote(args, "Effect Start", false);
}

StopRemoteEffectCommand::StopRemoteEffectCommand() : Command("Remote Effect Stop") {
    addRemoteArg(args);
    addArg(args, "effect", "string", "Effect Name");
}

std::unique_ptr<Command::Result> StopRemoteEffectCommand::run(const std::vector<std::string>& args) {
    return runRemote(args, "Effect Stop", false);
}

RunRemoteScriptEvent::RunRemoteScriptEvent() : Command("Remote Run Script") {
    addRemoteArg(args);
    addArg(args, "script", "string", "Script Name");
    addArg(args, "args", "string", "Script Arguments").adjustable = true;
    addArg(args, "env", "string", "Environment Variables");
}

std::unique_ptr<Command::Result> RunRemoteScriptEvent::run(const std::vector<std::string>& args) {
    return runRemote(args, "Run Script", false);
}

StartRemoteMSEQEffectCommand::StartRemoteMSEQEffectCommand() : Command("Remote MSEQ Effect Start") {
    addRemoteArg(args);
    addArg(args, "mseq", "string", "MSEQ Name");
    addArg(args, "loop", "bool", "Loop Effect").defaultValue = "true";
    addArg(args, "bg", "bool", "Background");
}

std::unique_ptr<Command::Result> StartRemoteMSEQEffectCommand::run(
    const std::vector<std::string>& args) {
    return runRemote(args, "MSEQ Effect Start", false);
}

StartRemotePlaylistCommand::StartRemotePlaylistCommand() : Command("Remote Playlist Start") {
    addRemoteArg(args);
    addArg(args, "playlist", "string", "Playlist Name");
    addArg(args, "loop", "bool", "Loop Effect").defaultValue = "true";
    auto& ifNotRunning = addArg(args, "ifNotRunning", "bool", "If Not Running");
    ifNotRunning.optional = true;
    ifNotRunning.defaultValue = "false";
}

std::unique_ptr<Command::Result> StartRemotePlaylistCommand::run(
    const std::vector<std::string>& args) {
    return runRemote(args, "Start Playlist", false);
}
