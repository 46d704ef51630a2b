/*
 * Stands in for entry types that cannot do their work here. Init() insists on the keys the type
 * needs, StartPlaying() runs through start and finish in one call, and GetConfig() hands the
 * settings back.
 */
#include "PlaylistEntryPlaceholder.h"

#include "log.h"

PlaylistEntryPlaceholder::PlaylistEntryPlaceholder(Playlist* pl, PlaylistEntryBase* p,
                                                   const std::string& t,
                                                   std::vector<std::string> keys)
    : PlaylistEntryBase(pl, p), requiredKeys(std::move(keys)) {
    type = t;
}

bool PlaylistEntryPlaceholder::Init(Json::Value& cfg) {
    if (!cfg.isObject()) {
        return false;
    }
    // Only the presence of a key is checked; its value may be of any type, even null.
    for (const auto& k : requiredKeys) {
        if (!cfg.isMember(k)) {
            LogErr(VB_PLAYLIST, "Missing %s entry in %s playlist entry\n", k.c_str(), type.c_str());
            return false;
        }
    }
    return PlaylistEntryBase::Init(cfg);
}

bool PlaylistEntryPlaceholder::StartPlaying() {
    if (!CanPlay()) {
        FinishPlay();
        return false;
    }
    PlaylistEntryBase::StartPlaying();
    LogWarn(VB_PLAYLIST, "Playlist entries of type %s are not supported by this build, skipping\n",
            type.c_str());
    FinishPlay();
    return true;
}

Json::Value PlaylistEntryPlaceholder::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    // Keys the base class has already reported win; the others are copied from the configuration,
    // so the type's own settings still show up.
    for (const auto& k : config.getMemberNames()) {
        if (!result.isMember(k)) {
            result[k] = config[k];
        }
    }
    return result;
}
