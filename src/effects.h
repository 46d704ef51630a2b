#pragma once
/*
 * Effects: short sequence files laid over the channel buffer every frame,
 * after the sequence frame and bridge data, before the pixel overlays and
 * the channel tester. Up to 100 run at once, each in a slot whose index is
 * its id; a higher id wins where ranges overlap. An effect sequence (ESEQ,
 * "effects/<name>.eseq") writes only its ranges; a sequence file run as an
 * effect ("sequences/<name>.mseq") writes all its channels. When an effect
 * stops, its channels are set to 0 in the next composed frame.
 *
 * Threads: starts and stops come from the main thread, HTTP workers, the
 * MQTT thread and the channel-output thread (frame triggers); the overlay
 * runs on the channel-output thread. One lock guards the table; it is never
 * held while the output thread is started, the refresh rate changes or
 * blanking is asked for.
 */

#include <string>

#include <json/json.h>

class MSEQFile;

constexpr int kMaxEffects = 100;

// Start-up: the background effect and the "/set/effect/#" topic. Returns 1.
int InitEffects();
// Running effects are left as they are at shut-down.
void CloseEffects();

// startChannel 0 keeps the file's range; any other (1-based) moves the start
// of its first range there. The effect id, or -1 (name not a plain name
// inside the folder, file missing or not an effect sequence, start channel
// moving the range outside the channel buffer, 100 effects running).
int StartEffect(const std::string& name, int startChannel, int loop, bool background);
int StartMSEQAsEffect(const std::string& name, int loop, bool background);
// Registers an open file (owned from here on, closed on failure too).
int StartEffect(MSEQFile* file, const std::string& name, int loop, bool background);

// 1 when effect `id` ran and was stopped, else 0.
int StopEffect(int id);
// Stops every effect whose name equals or matches (shell wildcards) one of
// the comma-separated patterns; 1.
int StopEffect(const std::string& names);
void StopAllEffects();

// The per-frame overlay; 1 when effects were registered at the start.
int OverlayEffects(char* channelData);
// Running effects, plus 1 while cleared ranges are pending; 0: no activity.
int IsEffectRunning();
// prefix + ";id,name" per running effect + "\n" in *out (the caller frees
// it); its length.
int GetRunningEffects(const std::string& prefix, char** out);
// [{"id": id, "name": name}] in id order.
Json::Value GetRunningEffectsJson();
// The lowest free slot, or -1.
int GetNextEffectID();
