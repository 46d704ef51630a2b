#pragma once
/*
 * The general commands that CommandManager::Init registers.
 *
 * Each class sets its name, description and argument list in its
 * constructor and keeps no state; `run` may be called on any thread. A wrong
 * number of arguments answers the error result "Not found". Commands whose
 * subsystem (effects, volume, scripts, outgoing HTTP) is not part of
 * this build answer an error result saying so.
 */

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

// How the commands read their argument texts, shared with other command units.
namespace CommandArgs {
// Base-10 prefix conversion as strtol: leading blanks and a sign accepted,
// stops at the first non-digit, no digits read as 0; clamped to 32 bits.
int toInt(const std::string& text);
// True exactly for "true" and "1".
bool toBool(const std::string& text);
} // namespace CommandArgs
