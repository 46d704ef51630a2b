#pragma once
// An entry that runs a script from the media directory's "scripts" folder
// ("scriptName", "scriptArgs") as the command "Run Script".

#include "PlaylistEntryCommand.h"

class PlaylistEntryScript : public PlaylistEntryCommand {
public:
    PlaylistEntryScript(Playlist* playlist, PlaylistEntryBase* parent = nullptr);

    bool Init(Json::Value& config) override;
    void Dump() override;
    Json::Value GetConfig() override;

    std::string scriptName; // read by the playlist status
    std::string scriptArgs;
};
