/*
 * Holds the state and default behaviour that concrete playlist entries build on: two common flags,
 * a play count and three progress flags. Init reads the common flags, CanPlay applies them, and
 * StartPlaying and FinishPlay move the entry between playing and finished. StartPlaying doesn't
 * call CanPlay itself, so an override has to ask first and call FinishPlay when refused.
 */
#include "PlaylistEntryBase.h"

#include "Playlist.h"
#include "log.h"

namespace {
// "enabled" and "playOnce" appear as booleans and as 0/1 in files.
bool readFlag(const Json::Value& config, const char* key, bool defaultValue) {
    // The object test comes first because isMember is meant for objects; a config of another kind
    // gives the default.
    if (!config.isObject() || !config.isMember(key)) {
        return defaultValue;
    }
    const Json::Value& v = config[key];
    if (v.isBool()) {
        return v.asBool();
    }
    if (v.isIntegral()) {
        return v.asInt64() != 0;
    }
    // Only the exact texts "true" and "1" count as true: "True" or "yes" reads as false, even
    // where the default is true.
    if (v.isString()) {
        return v.asString() == "true" || v.asString() == "1";
    }
    return defaultValue;
}
} // namespace

PlaylistEntryBase::PlaylistEntryBase(Playlist* pl, PlaylistEntryBase* p)
    : type("base"), playlist(pl), parent(p) {}

PlaylistEntryBase::~PlaylistEntryBase() {}

bool PlaylistEntryBase::Init(Json::Value& cfg) {
    enabled = readFlag(cfg, "enabled", true);
    playOnce = readFlag(cfg, "playOnce", false);
    config = cfg;
    return true;
}

bool PlaylistEntryBase::CanPlay() {
    if (!enabled) {
        LogDebug(VB_PLAYLIST, "Skipping disabled %s entry\n", type.c_str());
        return false;
    }
    // playCount rises in StartPlaying and FinishPlay leaves it alone, so a play-once entry stays
    // refused after its first run has ended.
    if (playOnce && playCount > 0) {
        LogDebug(VB_PLAYLIST, "Skipping %s entry that plays once and has played\n", type.c_str());
        return false;
    }
    return true;
}

bool PlaylistEntryBase::StartPlaying() {
    isStarted = true;
    isPlaying = true;
    isFinished = false;
    playCount++;
    return true;
}

int PlaylistEntryBase::IsStarted() {
    return isStarted;
}

int PlaylistEntryBase::IsPlaying() {
    return isPlaying;
}

int PlaylistEntryBase::IsFinished() {
    return isFinished;
}

void PlaylistEntryBase::FinishPlay() {
    isStarted = false;
    isPlaying = false;
    isFinished = true;
}

bool PlaylistEntryBase::Prep() {
    isPrepared = true;
    return true;
}

int PlaylistEntryBase::Process() {
    return 1;
}

int PlaylistEntryBase::Stop() {
    FinishPlay();
    return 1;
}

int PlaylistEntryBase::HandleSigChild(int) {
    return 0;
}

void PlaylistEntryBase::Dump() {
    LogDebug(VB_PLAYLIST, "Entry Type: %s\n", type.c_str());
    LogDebug(VB_PLAYLIST, "Enabled   : %d\n", enabled ? 1 : 0);
    LogDebug(VB_PLAYLIST, "Play Once : %d\n", playOnce ? 1 : 0);
}

Json::Value PlaylistEntryBase::GetConfig() {
    Json::Value result;
    result["type"] = type;
    result["enabled"] = enabled ? 1 : 0;
    result["playOnce"] = playOnce ? 1 : 0;
    result["isStarted"] = isStarted ? 1 : 0;
    result["isPlaying"] = isPlaying ? 1 : 0;
    result["isFinished"] = isFinished ? 1 : 0;
    return result;
}

Json::Value PlaylistEntryBase::GetMqttStatus() {
    Json::Value result;
    result["type"] = type;
    result["playOnce"] = playOnce ? 1 : 0;
    return result;
}

// An entry without a playlist gets its text back unchanged.
std::string PlaylistEntryBase::ReplaceMatches(std::string in) {
    return playlist ? playlist->ReplaceMatches(in) : in;
}
