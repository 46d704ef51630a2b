/*
 * Wraps a complete Playlist in one entry and passes start, process and stop on to it. An embedded
 * playlist is loaded once in Init(), whereas a named one is loaded again at every start and so
 * follows changes made between plays. The entry ends when the inner playlist's Process() returns
 * 0.
 */
#include "PlaylistEntryPlaylist.h"

#include "Playlist.h"
#include "common.h"
#include "log.h"

PlaylistEntryPlaylist::PlaylistEntryPlaylist(Playlist* pl, PlaylistEntryBase* p)
    : PlaylistEntryBase(pl, p) {
    type = "playlist";
}

PlaylistEntryPlaylist::~PlaylistEntryPlaylist() {
    if (subPlaylist) {
        // Runs while the inner playlist still exists; the unique_ptr deletes it only after this
        // body.
        subPlaylist->Cleanup();
    }
}

bool PlaylistEntryPlaylist::Init(Json::Value& config) {
    subPlaylist = std::make_unique<Playlist>(nullptr);
    // Nesting counts on from the playlist that holds this entry, so the
    // depth rule holds across entries too.
    subPlaylist->nestingBase = playlist ? playlist->subPlaylistDepth + 1 : 1;
    // A non-empty "name" wins over an embedded "playlist". With neither, Init() does not refuse
    // the entry, and the inner playlist stays unloaded.
    if (config.isMember("name") && config["name"].isString() && !config["name"].asString().empty()) {
        playlistName = config["name"].asString();
    } else if (config.isMember("playlist")) {
        Json::Value embedded = config["playlist"];
        subPlaylist->Load(embedded);
        subPlaylist->RandomizeMainPlaylist();
    }
    return PlaylistEntryBase::Init(config);
}

bool PlaylistEntryPlaylist::StartPlaying() {
    if (!subPlaylist) {
        return false;
    }
    if (!CanPlay()) {
        FinishPlay();
        return false;
    }
    if (!playlistName.empty()) {
        subPlaylist->Load(playlistName.c_str());
        subPlaylist->RandomizeMainPlaylist();
    }
    if (subPlaylist->Start()) {
        return PlaylistEntryBase::StartPlaying();
    }
    // An inner playlist that does not start finishes the entry here, since the base StartPlaying()
    // is never reached.
    FinishPlay();
    return false;
}

int PlaylistEntryPlaylist::Process() {
    if (subPlaylist && subPlaylist->Process() == 0) {
        FinishPlay();
    }
    return PlaylistEntryBase::Process();
}

int PlaylistEntryPlaylist::Stop() {
    if (subPlaylist) {
        subPlaylist->StopNow(0);
    }
    return PlaylistEntryBase::Stop();
}

void PlaylistEntryPlaylist::Dump() {
    LogDebug(VB_PLAYLIST, "Playlist Name: %s\n", playlistName.c_str());
}

Json::Value PlaylistEntryPlaylist::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    if (subPlaylist) {
        MergeJsonValues(result, subPlaylist->GetConfig());
    }
    return result;
}
