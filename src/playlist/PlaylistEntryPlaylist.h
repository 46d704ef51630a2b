#pragma once
// An entry that plays a whole playlist: "name" (loaded when the entry
// starts) or an embedded "playlist" object. The entry owns that playlist,
// which has no parent, drives it from its own Process and finishes one
// pass after it has run out. Stopping the entry stops it at once.

#include <memory>
#include <string>

#include "PlaylistEntryBase.h"

class PlaylistEntryPlaylist : public PlaylistEntryBase {
public:
    PlaylistEntryPlaylist(Playlist* playlist, PlaylistEntryBase* parent = nullptr);
    ~PlaylistEntryPlaylist() override;

    bool Init(Json::Value& config) override;
    bool StartPlaying() override;
    int Process() override;
    int Stop() override;
    void Dump() override;
    Json::Value GetConfig() override;

private:
    std::string playlistName;
    std::unique_ptr<Playlist> subPlaylist;
};
