#pragma once
// An entry that sends one HTTP request ("url", "method" exactly "POST"
// sends "data", anything else a GET; keywords replaced at play time) and
// finishes when the answer has come or the request has failed, so the next
// entry starts after it. The request runs while the playlist goes on
// passing (it never blocks the main loop); Stop drops it at once.

#include "PlaylistEntryBase.h"
#include "PlaylistHttpTransfer.h"

class PlaylistEntryURL : public PlaylistEntryBase {
public:
    PlaylistEntryURL(Playlist* playlist, PlaylistEntryBase* parent = nullptr);
    ~PlaylistEntryURL() override;

    bool Init(Json::Value& config) override;
    bool StartPlaying() override;
    int Process() override;
    int Stop() override;
    void Dump() override;
    Json::Value GetConfig() override;
    std::string ReplaceMatches(std::string in) override;

private:
    void Finished();

    std::string url;
    std::string method;
    std::string data;
    bool hasData = false;
    PlaylistHttpTransfer transfer;
};
