#pragma once
/*
 * Effects: short sequence files laid over the show. No effect can be
 * loaded yet, so none runs and starting one fails; frame composition, the
 * running sequence and the channel-output thread call these every frame.
 * Tests may act as running effects through the probes.
 */

#include <functional>
#include <string>

#include <json/json.h>

// Number of running effects, plus 1 while cleared ranges are pending.
int IsEffectRunning();
// Lays every running effect's frame over the channel buffer.
int OverlayEffects(char* channelData);
// Effect id, or -1.
int StartEffect(const std::string& name, int startChannel, int loop, bool background);
// 1 when effect `id` ran and was stopped, else 0.
int StopEffect(int id);
// Stops every effect matching one of the comma-separated names; 1.
int StopEffect(const std::string& names);
// Runs "sequences/<name>" as an effect; effect id, or -1.
int StartMSEQAsEffect(const std::string& name, int loop, bool background);
void StopAllEffects();
// [{"id", "name"}] per running effect.
Json::Value GetRunningEffectsJson();
// prefix + ";id,name" per running effect + "\n" in *out (the caller frees
// it); its length.
int GetRunningEffects(const std::string& prefix, char** out);

// Test probes; set them only while the channel-output thread is
// not running.
struct EffectsProbes {
    std::function<int()> running;
    std::function<void(char*)> overlay;
    std::function<void(const std::string&, int, int, bool)> start;
    std::function<void(const std::string&)> stop;
};
extern EffectsProbes effectsProbes;

int InitEffects();
void CloseEffects();
