#include "effects.h"

#include "log.h"

EffectsProbes effectsProbes;

int IsEffectRunning() {
    return effectsProbes.running ? effectsProbes.running() : 0;
}

int OverlayEffects(char* channelData) {
    if (effectsProbes.overlay) {
        effectsProbes.overlay(channelData);
        return 1;
    }
    return 0;
}

int StartEffect(const std::string& name, int startChannel, int loop, bool background) {
    LogDebug(VB_EFFECT, "Starting effect %s at channel %d\n", name.c_str(), startChannel);
    if (effectsProbes.start) {
        effectsProbes.start(name, startChannel, loop, background);
        return 0;
    }
    return -1;
}

int StopEffect(const std::string& names) {
    LogDebug(VB_EFFECT, "StopEffect(%s)\n", names.c_str());
    if (effectsProbes.stop) {
        effectsProbes.stop(names);
    }
    return 1;
}

int StartMSEQAsEffect(const std::string& name, int, bool) {
    LogDebug(VB_EFFECT, "Starting sequence %s as an effect\n", name.c_str());
    return -1;
}

void StopAllEffects() {
    LogDebug(VB_EFFECT, "StopAllEffects()\n");
}

Json::Value GetRunningEffectsJson() {
    return Json::Value(Json::arrayValue);
}

int InitEffects() {
    LogDebug(VB_EFFECT, "InitEffects()\n");
    return 1;
}

void CloseEffects() {}
