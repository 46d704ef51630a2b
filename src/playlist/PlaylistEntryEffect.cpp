/*
 * Checks the settings of an effect in Init and packs them into an "Effect Start" command for the
 * inherited command entry to run, while Dump and GetConfig report from the checked fields.
 */
#include "PlaylistEntryEffect.h"

#include "Playlist.h"
#include "log.h"

namespace {
// true and 5 give true; 0, a missing key and text such as "true" give false.
bool flag(const Json::Value& cfg, const char* key) {
    if (!cfg.isMember(key)) {
        return false;
    }
    const Json::Value& v = cfg[key];
    return v.isBool() ? v.asBool() : (v.isIntegral() ? v.asInt64() != 0 : false);
}
} // namespace

PlaylistEntryEffect::PlaylistEntryEffect(Playlist* pl, PlaylistEntryBase* p)
    : PlaylistEntryCommand(pl, p) {
    type = "effect";
}

bool PlaylistEntryEffect::Init(Json::Value& cfg) {
    if (!cfg.isObject() || !cfg.isMember("effectName") || !cfg["effectName"].isString()) {
        LogErr(VB_PLAYLIST, "Missing effectName entry\n");
        return false;
    }
    effectName = cfg["effectName"].asString();
    if (effectName.empty() || !IsSafeRelativeName(effectName)) {
        LogErr(VB_PLAYLIST, "Invalid effect name '%s'\n", effectName.c_str());
        return false;
    }
    startChannel = cfg.isMember("startChannel") && cfg["startChannel"].isIntegral()
                       ? cfg["startChannel"].asInt()
                       : 0;
    if (startChannel < 0) {
        LogErr(VB_PLAYLIST, "Invalid effect start channel %d\n", startChannel);
        return false;
    }
    loop = flag(cfg, "loop");
    background = flag(cfg, "background");
    Json::Value cmd;
    cmd["command"] = "Effect Start";
    // The command takes its arguments by position and as text: "Fire" on channel 1, looped,
    // becomes "Fire", "1", "true", "false".
    cmd["args"].append(effectName);
    cmd["args"].append(std::to_string(startChannel));
    cmd["args"].append(loop ? "true" : "false");
    cmd["args"].append(background ? "true" : "false");
    if (!SetCommand(cmd)) {
        return false;
    }
    // Calls the base Init directly, past the one of the command entry, because the command was set
    // above and `cfg` holds effect keys instead.
    return PlaylistEntryBase::Init(cfg);
}

void PlaylistEntryEffect::Dump() {
    PlaylistEntryBase::Dump();
    LogDebug(VB_PLAYLIST, "Effect Name  : %s\n", effectName.c_str());
    LogDebug(VB_PLAYLIST, "Start Channel: %d\n", startChannel);
}

Json::Value PlaylistEntryEffect::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["effectName"] = effectName;
    result["startChannel"] = startChannel;
    result["loop"] = loop;
    result["background"] = background;
    return result;
}
