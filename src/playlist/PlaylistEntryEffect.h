#pragma once
// An entry that starts an effect ("effectName", "startChannel", "loop",
// "background") as the command "Effect Start". The effect then runs on top
// of what follows; the entry finishes once the effect has been started.

#include "PlaylistEntryCommand.h"

class PlaylistEntryEffect : public PlaylistEntryCommand {
public:
    PlaylistEntryEffect(Playlist* playlist, PlaylistEntryBase* parent = nullptr);

    bool Init(Json::Value& config) override;
    void Dump() override;
    Json::Value GetConfig() override;

private:
    std::string effectName;
    int startChannel = 0;
    bool loop = false;
    bool background = false;
};
