/*
 * Builds the argument descriptions of the built-in commands and runs them: presets, scripts,
 * effects, volume, outgoing HTTP requests and their counterparts on another player. Each
 * constructor fills the inherited `args` for user interfaces, while `run` gets its own `args` of
 * texts, checks their count and hands the work to the module concerned. Nothing checks the
 * described ranges or fills in the described defaults, so `run` must cope with short lists and odd
 * texts. The remote commands drop the host and send the rest on under the local command's name. An
 * HTTP request advances only while its result is polled or destroyed.
 */
#include "commands/Commands.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include <curl/curl.h>

#include "RunScript.h"
#include "Sequence.h"
#include "Timers.h"
#include "common.h"
#include "effects.h"
#include "log.h"
#include "mediaoutput/mediaoutput.h"
#include "overlays/PixelOverlay.h"
#include "overlays/PixelOverlayModel.h"

namespace {

// Relative URLs from which a form fetches the values it offers; commands that share a list share
// the constant.
constexpr const char* kPresetNamesUrl = "api/commandPresets?names=true";
constexpr const char* kRemotesUrl = "api/remotes";
// Slots are offered from 1 because a preset entry without a "presetSlot" counts as slot 0. The
// bounds go into the descriptions only; `run` does not apply them.
constexpr int kMinPresetSlot = 1;
constexpr int kMaxPresetSlot = 255;
constexpr int kMaxFutureMS = 86400000; // one day; only a hint for forms

// The returned reference points into the vector, so it is good only until the next `addArg` on the
// same vector, which may move the elements. Set the extra fields of one argument before adding the
// next.
Command::CommandArg& addArg(std::vector<Command::CommandArg>& args, const std::string& name,
                            const std::string& type, const std::string& description) {
    args.emplace_back(name, type, description);
    return args.back();
}

// Hands back the same reference, so a call can wrap `addArg` and still be followed by a field
// assignment such as `defaultValue`.
Command::CommandArg& addRange(Command::CommandArg& arg, int min, int max) {
    arg.min = min;
    arg.max = max;
    return arg;
}

// The host has to be the first argument of each remote command, since `runRemote` takes it from
// index 0.
void addRemoteArg(std::vector<Command::CommandArg>& args) {
    addArg(args, "remote", "datalist", "Remote IP").contentListUrl = kRemotesUrl;
}

// The shared answer to a wrong number of arguments, and also to an unknown preset name; a client
// cannot tell the two apart.
std::unique_ptr<Command::Result> notFound() {
    return std::make_unique<Command::ErrorResult>("Not found");
}

std::unique_ptr<Command::Result> volumeSet() {
    return std::make_unique<Command::Result>("Volume Set");
}

// The remote commands pass everything after the host on unchanged.
std::unique_ptr<Command::Result> runRemote(const std::vector<std::string>& args,
                                           const std::string& target, bool exactlyTwo) {
    // `exactlyTwo` is for targets that accept just one argument of their own: host plus one. The
    // empty check comes first in either mode, because `args[0]` and `begin() + 1` below need an
    // element.
    if (args.empty() || (exactlyTwo && args.size() != 2)) {
        return notFound();
    }
    // For example {"playerB", "Rainbow", "1"} with target "Effect Start" runs "Effect Start" on
    // playerB with {"Rainbow", "1"}. A host alone gives an empty list, and the other player's
    // command decides what that means.
    std::vector<std::string> rest(args.begin() + 1, args.end());
    return CommandManager::INSTANCE.runRemoteCommand(args[0], target, rest);
}

} // namespace

namespace CommandArgs {

// Lenient decimal reading: leading digits count and the rest is ignored, so "12abc" gives 12 and a
// text without digits gives 0. Values out of range stick to the nearest limit, so "3000000000"
// gives INT_MAX instead of wrapping to a negative number.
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

// Exact and case-sensitive: "TRUE", "yes" and an empty text are all false.
bool toBool(const std::string& text) {
    return text == "true" || text == "1";
}

} // namespace CommandArgs

// ---- presets ------------------------------------------------------------------

TriggerPresetCommand::TriggerPresetCommand() : Command("Trigger Command Preset") {
    addArg(args, "name", "datalist", "Preset Name").contentListUrl = kPresetNamesUrl;
}

std::unique_ptr<Command::Result> TriggerPresetCommand::run(const std::vector<std::string>& args) {
    // The size test must stay on the left, as it guards `args[0]`. The preset's entries run on
    // this thread inside the condition, so they have been run, though perhaps not finished, when
    // the answer is made.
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
    // All three arguments are required, though the name may be an empty text.
    if (args.size() != 3) {
        return notFound();
    }
    // The delay is a whole number of milliseconds, 0 or more: a negative or
    // garbled one is the caller's mistake, not a timer due at once.
    const std::string& text = args[1];
    // `strtoll` reports overflow only through `errno` and never clears it, so a value left by an
    // earlier call would make a good delay look bad. `end` shows whether the whole text was used.
    char* end = nullptr;
    errno = 0;
    long long delay = text.empty() ? -1 : strtoll(text.c_str(), &end, 10);
    // The empty test must come before `*end`, since `end` is still null for an empty text. "5000"
    // passes; "50x" stops at the x, "-5" is negative, and 2147483648 is above INT_MAX. Delays
    // longer than the one day hinted to forms are accepted up to that limit.
    if (text.empty() || errno != 0 || *end != '\0' || delay < 0 || delay > INT_MAX) {
        LogWarn(VB_COMMAND, "Command \"%s\": invalid delay \"%.32s\"\n", name.c_str(),
                text.c_str());
        // The text comes from the caller and may be very long, so both the log line and the answer
        // carry at most 32 characters of it.
        return std::make_unique<Command::ErrorResult>("Invalid delay: " + text.substr(0, 32));
    }
    // Tested after the delay, so a bad delay is reported even when the name is empty.
    if (args[2].empty()) {
        // Nothing to fire: arms nothing, as before.
        return std::make_unique<Command::Result>("Timer Started");
    }
    // The timer takes an absolute time: a delay of 5000 becomes the current millisecond clock plus
    // 5000. The sum is made in `long long`, because `delay` has that type.
    if (!Timers::INSTANCE.addTimer(args[0], GetTimeMS() + delay, args[2])) {
        return std::make_unique<Command::ErrorResult>("Too many timers");
    }
    return std::make_unique<Command::Result>("Timer Started");
}

TriggerPresetSlotCommand::TriggerPresetSlotCommand() : Command("Trigger Command Preset Slot") {
    addRange(addArg(args, "slot", "int", "Preset Slot"), kMinPresetSlot, kMaxPresetSlot);
}

std::unique_ptr<Command::Result> TriggerPresetSlotCommand::run(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        return notFound();
    }
    // Triggering by slot reports success even when no entry has that slot, so unlike the command
    // by name there is no result to check here.
    CommandManager::INSTANCE.TriggerPreset(CommandArgs::toInt(args[0]));
    return std::make_unique<Command::Result>("Preset Triggered");
}

TriggerMultiplePresetsCommand::TriggerMultiplePresetsCommand()
    : Command("Trigger Multiple Command Presets") {
    const char* letters = "ABCDEF";
    // The letter goes into the argument name and the number into the label: i = 0 gives "NameA"
    // with "Preset Name 1", i = 5 gives "NameF" with "Preset Name 6".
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
        // Presets fire one after another in argument order. An unknown name does not stop the
        // later ones and does not change the answer. The list may also be longer than the six
        // fields described.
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
        // A blank must be skipped before the conversion: `toInt` would turn it into 0, and slot 0
        // matches every preset entry that has no slot of its own.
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
    // Only the script name is required; missing script arguments become an empty text and a
    // missing third argument leaves the environment list empty.
    const std::string scriptArgs = args.size() > 1 ? args[1] : std::string();
    ScriptEnvironment env;
    if (args.size() > 2) {
        for (const auto& item : splitWithQuotes(args[2], ',')) {
            // "MODE=night,DEBUG" gives the pairs (MODE, night) and (DEBUG, DEBUG): an item without
            // "=" serves as both name and value. Only the first "=" separates, so "A=b=c" sets A
            // to "b=c".
            size_t eq = item.find('=');
            if (eq == std::string::npos) {
                env.emplace_back(item, item);
            } else {
                env.emplace_back(item.substr(0, eq), item.substr(eq + 1));
            }
        }
    }
    if (!RunScript(args[0], scriptArgs, env)) {
        // A refused name or variable is the caller's to know about.
        return std::make_unique<Command::ErrorResult>("Script Not Started");
    }
    return std::make_unique<Command::Result>("Script Started");
}

// ---- effects ------------------------------------------------------------------

StartEffectCommand::StartEffectCommand() : Command("Effect Start") {
    addArg(args, "effect", "string", "Effect Name").contentListUrl = "api/effects";
    addArg(args, "startChannel", "int", "Start Channel");
    addArg(args, "loop", "bool", "Loop Effect").defaultValue = "true";
    addArg(args, "bg", "bool", "Background");
    // Each reference is used up before the next `addArg` call, which may move the elements it
    // points to.
    auto& ifNotRunning = addArg(args, "ifNotRunning", "bool", "If Not Running");
    ifNotRunning.optional = true;
    ifNotRunning.defaultValue = "false";
    auto& model = addArg(args, "Model", "string", "Model");
    model.contentListUrl = "api/models?simple=true";
    model.allowBlanks = true;
}

// With a model whose first channel is 300, a start of 0 or 1 gives 301 and a start of 5 gives 305.
// The sum is 1-based, as the effects module expects, so the model's own channel counts from 0.
int CommandArgs::modelStartChannel(int startChannel, int modelFirstChannel) {
    // The effects module reads a non-zero start as a 1-based channel, and 0
    // as "the effect's own channels", which means nothing on a model: both
    // 0 and 1 put the effect on the model's first channel.
    return modelFirstChannel + (startChannel == 0 ? 1 : startChannel);
}

std::unique_ptr<Command::Result> StartEffectCommand::run(const std::vector<std::string>& args) {
    if (args.empty()) {
        return notFound();
    }
    // Missing arguments fall back to 0 and false, not to the defaults shown in forms: a call with
    // only the effect name does not loop, although the form suggests "true". Without a model, 0
    // keeps the effect on its own channels.
    int startChannel = args.size() > 1 ? CommandArgs::toInt(args[1]) : 0;
    const bool loop = args.size() > 2 && CommandArgs::toBool(args[2]);
    const bool background = args.size() > 3 && CommandArgs::toBool(args[3]);
    const bool ifNotRunning = args.size() > 4 && CommandArgs::toBool(args[4]);
    const std::string modelName = args.size() > 5 ? args[5] : std::string();

    if (!modelName.empty()) {
        PixelOverlayModel* model = PixelOverlayManager::INSTANCE.getModel(modelName);
        if (model) {
            startChannel = CommandArgs::modelStartChannel(startChannel, model->getStartChannel());
            LogDebug(VB_COMMAND, "Overlay Model start channel modified to be : '%i'\n", startChannel);
        } else {
            LogErr(VB_COMMAND, "Invalid Pixel Overlay Model: '%s'\n", modelName.c_str());
        }
    }
    // Compares by effect name alone, so an instance running on other channels or another model
    // also prevents the start. The answer is then an ordinary result, not an error, because the
    // caller asked for this.
    if (ifNotRunning) {
        Json::Value running = GetRunningEffectsJson();
        // The array test covers a null or otherwise shaped answer, which then counts as nothing
        // running. The string test below keeps `asString` from throwing on a value it cannot
        // convert.
        for (Json::ArrayIndex i = 0; running.isArray() && i < running.size(); ++i) {
            const Json::Value& name = running[i]["name"];
            if (name.isString() && name.asString() == args[0]) {
                LogDebug(VB_COMMAND, "Effect Already running, configured not to start it again\n");
                return std::make_unique<Command::Result>("Effect NOT Started");
            }
        }
    }
    // A negative return means failure; zero and above count as started.
    if (StartEffect(args[0], startChannel, loop ? 1 : 0, background) < 0) {
        LogWarn(VB_COMMAND, "Effect '%s' could not be started\n", args[0].c_str());
        return std::make_unique<Command::ErrorResult>("Effect could not be started");
    }
    return std::make_unique<Command::Result>("Effect Started");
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
    // As with "Effect Start", missing flags are false whatever default the form shows.
    const bool loop = args.size() > 1 && CommandArgs::toBool(args[1]);
    const bool background = args.size() > 2 && CommandArgs::toBool(args[2]);
    if (StartMSEQAsEffect(args[0], loop ? 1 : 0, background) < 0) {
        LogWarn(VB_COMMAND, "Sequence '%s' could not be started as an effect\n", args[0].c_str());
        return std::make_unique<Command::ErrorResult>("Effect could not be started");
    }
    return std::make_unique<Command::Result>("Effect Started");
}

StopMSEQAsEffectCommand::StopMSEQAsEffectCommand() : Command("MSEQ Effect Stop") {
    addArg(args, "effect", "string", "MSEQ Name").contentListUrl = "api/sequence";
}

std::unique_ptr<Command::Result> StopMSEQAsEffectCommand::run(const std::vector<std::string>& args) {
    if (args.empty()) {
        return notFound();
    }
    // A sequence started as an effect is stopped by name through the same call as an ordinary
    // effect. The answer does not depend on whether one was running.
    StopEffect(args[0]);
    return std::make_unique<Command::Result>("Effect Stopped");
}

StopEffectCommand::StopEffectCommand() : Command("Effect Stop", "Stop the specified effect.") {
    // The list offered here differs from the one of "Effect Start", but the text chosen goes to
    // `StopEffect` unchanged.
    addArg(args, "effect", "datalist", "Effect Name").contentListUrl = "api/effects/ALL";
}

std::unique_ptr<Command::Result> StopEffectCommand::run(const std::vector<std::string>& args) {
    if (args.empty()) {
        return notFound();
    }
    StopEffect(args[0]);
    return std::make_unique<Command::Result>("Effect Stopped");
}

StopAllEffectsCommand::StopAllEffectsCommand()
    : Command("Effects Stop", "Stop all running effects.") {}

std::unique_ptr<Command::Result> StopAllEffectsCommand::run(const std::vector<std::string>&) {
    StopAllEffects();
    return std::make_unique<Command::Result>("Effects Stopped");
}

AllLightsOffCommand::AllLightsOffCommand() : Command("All Lights Off", "Turn all lights off.") {}

std::unique_ptr<Command::Result> AllLightsOffCommand::run(const std::vector<std::string>&) {
    // The global pointer is read once, so the null test and the call below use the same value.
    Sequence* seq = sequence;
    if (!seq) {
        LogErr(VB_COMMAND, "All Lights Off: there is no channel buffer to blank\n");
        return std::make_unique<Command::ErrorResult>("No channel output");
    }
    seq->SendBlankingData();
    return std::make_unique<Command::Result>("All Lights Off");
}

// ---- volume -------------------------------------------------------------------

SetVolumeCommand::SetVolumeCommand()
    : Command("Volume Set", "Sets the volume to the specific value. (0 - 100)") {
    // `v` refers to the argument just added; no further `addArg` follows, so it stays valid for
    // the three assignments.
    auto& v = addRange(addArg(args, "volume", "int", "Volume"), 0, 100);
    v.defaultValue = "70";
    v.adjustable = true;
    v.adjustableGetValueURL = "api/rixd/volume?simple=true";
}

std::unique_ptr<Command::Result> SetVolumeCommand::run(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        return notFound();
    }
    const int n = CommandArgs::toInt(args[0]);
    setVolume(n); // limits the value itself
    return volumeSet();
}

AdjustVolumeCommand::AdjustVolumeCommand()
    : Command("Volume Adjust", "Adjust volume either up or down by the given amount. (-100 - 100)") {
    addRange(addArg(args, "volume", "int", "Volume"), -100, 100).defaultValue = "0";
}

std::unique_ptr<Command::Result> AdjustVolumeCommand::run(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        return notFound();
    }
    const int n = CommandArgs::toInt(args[0]);
    // The amount is signed: at volume 70, "-20" asks for 50 and "20" asks for 90. A text without
    // digits counts as 0 and asks for the present volume again.
    setVolume(getVolume() + n); // limits the value itself
    return volumeSet();
}

IncreaseVolumeCommand::IncreaseVolumeCommand()
    : Command("Volume Increase", "Increases the volume by the given amount (0 - 100)") {
    addRange(addArg(args, "volume", "int", "Volume"), 0, 100).defaultValue = "0";
}

std::unique_ptr<Command::Result> IncreaseVolumeCommand::run(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        return notFound();
    }
    const int n = CommandArgs::toInt(args[0]);
    setVolume(getVolume() + n); // limits the value itself
    return volumeSet();
}

DecreaseVolumeCommand::DecreaseVolumeCommand()
    : Command("Volume Decrease", "Decreases the volume by the given amount (0 - 100)") {
    addRange(addArg(args, "volume", "int", "Volume"), 0, 100).defaultValue = "0";
}

std::unique_ptr<Command::Result> DecreaseVolumeCommand::run(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        return notFound();
    }
    const int n = CommandArgs::toInt(args[0]);
    // The amount is subtracted, so it is given as a positive number: at volume 70, "20" asks for
    // 50.
    setVolume(getVolume() - n); // limits the value itself
    return volumeSet();
}

// ---- URL ----------------------------------------------------------------------

namespace {

// Appends everything: a short count would make libcurl abort the transfer.
size_t URL_write_data(void* data, size_t size, size_t count, std::string* text) {
    text->append(static_cast<const char*>(data), size * count);
    return size * count;
}

// Outgoing requests are HTTP only: a "file:" or other URL must never bring
// a local file back to a client.
constexpr const char* kAllowedProtocols = "http,https";

} // namespace

// Only prepares the request; nothing is sent until the first `step`. `m_result` starts empty
// because libcurl appends the body to it directly, so the object has to stay at one address while
// the request is open. Any failure here goes through `fail`, which leaves an object that is
// already done and in error, so callers need no separate check after construction.
CURLResult::CURLResult(const std::vector<std::string>& args) : Command::Result("") {
    m_url = args.empty() ? std::string() : args[0];
    LogDebug(VB_COMMAND, "URL: \"%s\"\n", m_url.c_str());
    std::string method = args.size() > 1 ? args[1] : "GET";
    if (method.empty()) {
        method = "GET";
    }
    const std::string body = args.size() > 2 ? args[2] : std::string();

    m_curl = curl_easy_init();
    if (!m_curl) {
        fail("Could not set up the request");
        return;
    }
    // Results may be driven from several threads, and libcurl's use of signals for timeouts does
    // not suit a multi-threaded process.
    curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
    // libcurl keeps this pointer and writes to it during the transfer, so the buffer is a member
    // and not a local.
    curl_easy_setopt(m_curl, CURLOPT_ERRORBUFFER, m_errorText);
    // The chain stops at the first option that is refused and the request is then given up. That
    // matters most for the protocol limits: if they cannot be set, nothing is sent at all.
    bool ok = curl_easy_setopt(m_curl, CURLOPT_URL, m_url.c_str()) == CURLE_OK &&
              curl_easy_setopt(m_curl, CURLOPT_PROTOCOLS_STR, kAllowedProtocols) == CURLE_OK &&
              curl_easy_setopt(m_curl, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols) ==
                  CURLE_OK &&
              curl_easy_setopt(m_curl, CURLOPT_TIMEOUT, kTimeoutSeconds) == CURLE_OK &&
              curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &URL_write_data) == CURLE_OK &&
              curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &m_result) == CURLE_OK;
    // Only the exact text "POST" sends the body; with any other method the request stays libcurl's
    // default GET and the third argument is ignored.
    if (ok && method == "POST") {
        // The size must be set before the copy is made, otherwise libcurl measures the text up to
        // its first zero byte. The copying option is needed because `body` is gone when the
        // constructor returns, before anything is sent.
        curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE, (long)body.size());
        ok = curl_easy_setopt(m_curl, CURLOPT_COPYPOSTFIELDS, body.c_str()) == CURLE_OK;
    }
    if (!ok) {
        fail(m_errorText[0] ? m_errorText : "Could not set up the request");
        return;
    }
    m_curlm = curl_multi_init();
    if (!m_curlm || curl_multi_add_handle(m_curlm, m_curl) != CURLM_OK) {
        fail("Could not set up the request");
    }
}

// Gives an unfinished request a short last chance, since it makes no progress without `step`. A
// null `m_curl` means that `release` has already run or set-up never got a handle, so nothing is
// left to do.
CURLResult::~CURLResult() {
    if (!m_curl) {
        return;
    }
    for (int i = 0; i < kDestructorSteps && !step(); ++i) {
        // No pause after the last attempt: n steps wait n - 1 times, about a millisecond each,
        // which bounds how long deleting a result can block.
        if (i + 1 < kDestructorSteps) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (!m_isDone && !m_failed) {
        LogWarn(VB_COMMAND, "URL: abandoning the unfinished request to \"%s\"\n", m_url.c_str());
    }
    release();
}

// The order matters: the easy handle leaves the multi handle before either is cleaned up. Setting
// both to null makes a second call harmless and tells the destructor that nothing is open. It also
// works when set-up stopped halfway and one handle is missing.
void CURLResult::release() {
    if (m_curlm && m_curl) {
        curl_multi_remove_handle(m_curlm, m_curl);
    }
    if (m_curlm) {
        curl_multi_cleanup(m_curlm);
    }
    if (m_curl) {
        curl_easy_cleanup(m_curl);
    }
    m_curlm = nullptr;
    m_curl = nullptr;
}

// Turns the result into its error form from any state, including a half-finished constructor. The
// handles go first, so libcurl can no longer write to `m_result` when the reason replaces any
// partial body. The content type is reset because the text is no longer the server's.
void CURLResult::fail(const std::string& reason) {
    LogWarn(VB_COMMAND, "URL \"%s\" failed: %s\n", m_url.c_str(), reason.c_str());
    release();
    m_failed = true;
    m_result = reason;
    m_contentType = "text/plain";
}

bool CURLResult::isError() {
    return m_failed;
}

// Polling is what moves the transfer: each call does the work that is possible now and returns.
// The handles have no locking here, so one thread at a time may poll or delete a result.
bool CURLResult::isDone() {
    return step();
}

// Returns true once the request has ended, well or badly; `m_failed` tells which. The early return
// is required, not just quicker, because both endings have released the handles used below.
bool CURLResult::step() {
    if (m_failed || m_isDone) {
        return true;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(m_curlm, &running);
    if (mc != CURLM_OK) {
        fail(curl_multi_strerror(mc));
        return true;
    }
    if (running > 0) {
        return false;
    }
    int queued = 0;
    CURLMsg* msg = curl_multi_info_read(m_curlm, &queued);
    if (!msg || msg->msg != CURLMSG_DONE) {
        return false;
    }
    // Only transport failures count, such as a refused connection or the timeout. An HTTP status
    // like 404 is still a completed exchange, so its page becomes a normal result. The error
    // buffer is preferred for its detail, and the general text serves when it is empty.
    if (msg->data.result != CURLE_OK) {
        fail(m_errorText[0] ? std::string(m_errorText) : curl_easy_strerror(msg->data.result));
        return true;
    }
    char* type = nullptr;
    // The text belongs to the easy handle, so it is copied before `release` frees it. Without such
    // a header the type stays "text/plain".
    if (curl_easy_getinfo(m_curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
        m_contentType = type;
    }
    m_isDone = true;
    release();
    return true;
}

URLCommand::URLCommand() : Command("URL") {
    addArg(args, "name", "string", "URL");
    auto& method = addArg(args, "method", "string", "Method");
    method.contentList = {"GET", "POST"};
    method.defaultValue = "GET";
    addArg(args, "data", "string", "Post Data");
}

std::unique_ptr<Command::Result> URLCommand::run(const std::vector<std::string>& args) {
    if (args.empty()) {
        return notFound();
    }
    // Usually returned while the request is still open; the owner must poll `isDone` before
    // relying on the text or on `isError`.
    return std::make_unique<CURLResult>(args);
}

// ---- commands run on another player ---------------------------------------------

TriggerRemotePresetCommand::TriggerRemotePresetCommand() : Command("Remote Trigger Command Preset") {
    addRemoteArg(args);
    addArg(args, "name", "string", "Preset Name");
}

std::unique_ptr<Command::Result> TriggerRemotePresetCommand::run(
    const std::vector<std::string>& args) {
    // Exactly host and name, because the command of that name accepts one argument only. The
    // target texts in these commands are registry names on the other player, so renaming a local
    // command means changing its remote counterpart too.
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
    // No upper limit on the count: the remote "Effect Start" also takes "ifNotRunning" and a
    // model, which are passed on if given although they are not described here.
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
    // The script and its environment text travel unchanged; splitting into variables happens on
    // the player that runs the script.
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
    // "ifNotRunning" is judged by the receiving player, as nothing here looks at what is playing.
    return runRemote(args, "Start Playlist", false);
}
