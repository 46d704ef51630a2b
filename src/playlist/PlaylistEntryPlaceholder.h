#pragma once
// Entries whose work belongs to subsystems this build does not have yet
// (image output on overlay models, plug-in calls, channel remapping): they
// load and keep their element, and when their turn comes they log a
// warning and finish at once, so that the playlist moves on.

#include <string>
#include <vector>

#include "PlaylistEntryBase.h"

class PlaylistEntryPlaceholder : public PlaylistEntryBase {
public:
    PlaylistEntryPlaceholder(Playlist* playlist, PlaylistEntryBase* parent,
                             const std::string& type, std::vector<std::string> requiredKeys);

    bool Init(Json::Value& config) override;
    bool StartPlaying() override;
    Json::Value GetConfig() override;

private:
    std::vector<std::string> requiredKeys;
};

// "imagePath" (and optionally "modelName"): an image shown on an overlay model.
class PlaylistEntryImage : public PlaylistEntryPlaceholder {
public:
    PlaylistEntryImage(Playlist* playlist, PlaylistEntryBase* parent = nullptr)
        : PlaylistEntryPlaceholder(playlist, parent, "image", {"imagePath"}) {}
};

// "plugin" and "method": a call into a named plug-in.
class PlaylistEntryPlugin : public PlaylistEntryPlaceholder {
public:
    PlaylistEntryPlugin(Playlist* playlist, PlaylistEntryBase* parent = nullptr)
        : PlaylistEntryPlaceholder(playlist, parent, "plugin", {"plugin"}) {}
};

// "action", "source", "destination", "count": a channel remap added or removed.
class PlaylistEntryRemap : public PlaylistEntryPlaceholder {
public:
    PlaylistEntryRemap(Playlist* playlist, PlaylistEntryBase* parent = nullptr)
        : PlaylistEntryPlaceholder(playlist, parent, "remap",
                                   {"action", "source", "destination", "count"}) {}
};
