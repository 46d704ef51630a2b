#pragma once
/*
 * The general commands that CommandManager::Init registers.
 *
 * Each class sets its name, description and argument list in its
 * constructor and keeps no state; `run` may be called on any thread. A wrong
 * number of arguments answers the error result "Not found".
 */

#include <curl/curl.h>

#include "command.h"

#define RIX_DECLARE_COMMAND(Class)                                                     \
    class Class : public Command {                                                     \
    public:                                                                            \
        Class();                                                                       \
        std::unique_ptr<Command::Result> run(const std::vector<std::string>& args) override; \
    }

RIX_DECLARE_COMMAND(TriggerPresetCommand);              // "Trigger Command Preset"
RIX_DECLARE_COMMAND(TriggerPresetInFutureCommand);      // "Trigger Command Preset In Future"
RIX_DECLARE_COMMAND(TriggerPresetSlotCommand);          // "Trigger Command Preset Slot"
RIX_DECLARE_COMMAND(TriggerMultiplePresetsCommand);     // "Trigger Multiple Command Presets"
RIX_DECLARE_COMMAND(TriggerMultiplePresetSlotsCommand); // "Trigger Multiple Command Preset Slots"
RIX_DECLARE_COMMAND(RunScriptEvent);                    // "Run Script"
RIX_DECLARE_COMMAND(StartEffectCommand);                // "Effect Start"
RIX_DECLARE_COMMAND(StartMSEQAsEffectCommand);          // "MSEQ Effect Start"
RIX_DECLARE_COMMAND(StopMSEQAsEffectCommand);           // "MSEQ Effect Stop"
RIX_DECLARE_COMMAND(StopEffectCommand);                 // "Effect Stop"
RIX_DECLARE_COMMAND(StopAllEffectsCommand);             // "Effects Stop"
RIX_DECLARE_COMMAND(SetVolumeCommand);                  // "Volume Set"
RIX_DECLARE_COMMAND(AdjustVolumeCommand);               // "Volume Adjust"
RIX_DECLARE_COMMAND(IncreaseVolumeCommand);             // "Volume Increase"
RIX_DECLARE_COMMAND(DecreaseVolumeCommand);             // "Volume Decrease"
RIX_DECLARE_COMMAND(URLCommand);                        // "URL"
RIX_DECLARE_COMMAND(AllLightsOffCommand);               // "All Lights Off"
RIX_DECLARE_COMMAND(TriggerRemotePresetCommand);        // "Remote Trigger Command Preset"
RIX_DECLARE_COMMAND(TriggerRemotePresetSlotCommand);    // "Remote Trigger Command Preset Slot"
RIX_DECLARE_COMMAND(StartRemoteEffectCommand);          // "Remote Effect Start"
RIX_DECLARE_COMMAND(StopRemoteEffectCommand);           // "Remote Effect Stop"
RIX_DECLARE_COMMAND(RunRemoteScriptEvent);              // "Remote Run Script"
RIX_DECLARE_COMMAND(StartRemoteMSEQEffectCommand);      // "Remote MSEQ Effect Start"
RIX_DECLARE_COMMAND(StartRemotePlaylistCommand);        // "Remote Playlist Start"

#undef RIX_DECLARE_COMMAND

// The result of "URL": one HTTP request (GET, or POST with a body) that
// moves one non-blocking step each time its owner asks isDone(), so no
// thread is needed. Once done its text is the reply body and its content
// type the reply's. Only http and https are spoken (also on redirects); the
// whole transfer is bounded by a time-out.
//
// Any HTTP answer, whatever its status, is a plain result with its body: a
// peer's "Not found" arrives as text. A transfer that failed (refused,
// unresolvable, timed out) or could not be set up is an error result whose
// text is libcurl's reason.
//
// One thread at a time uses a result: its owner polls and destroys it.
// Destroying an unfinished result drives it on for about one second more on
// the destroying thread, then abandons it (logged).
class CURLResult : public Command::Result {
public:
    static constexpr long kTimeoutSeconds = 30;
    // Steps and 1 ms pauses the destructor gives an unfinished transfer.
    static constexpr int kDestructorSteps = 1001;

    // args: URL, method ("POST" exactly makes a POST; anything else a GET),
    // body.
    explicit CURLResult(const std::vector<std::string>& args);
    ~CURLResult() override;
    CURLResult(const CURLResult&) = delete;
    CURLResult& operator=(const CURLResult&) = delete;

    // Never blocks.
    bool isDone() override;
    bool isError() override;

private:
    bool step();
    void fail(const std::string& reason);
    void release();

    CURL* m_curl = nullptr;
    CURLM* m_curlm = nullptr;
    bool m_isDone = false;
    bool m_failed = false;
    std::string m_url;
    char m_errorText[CURL_ERROR_SIZE] = {0};
};

// How the commands read their argument texts, shared with other command units.
namespace CommandArgs {
// Base-10 prefix conversion as strtol: leading blanks and a sign accepted,
// stops at the first non-digit, no digits read as 0; clamped to 32 bits.
int toInt(const std::string& text);
// True exactly for "true" and "1".
bool toBool(const std::string& text);
// The 1-based channel "Effect Start" hands the effects module for an effect
// placed on an overlay model whose 0-based first channel is given.
int modelStartChannel(int startChannel, int modelFirstChannel);
} // namespace CommandArgs
