#pragma once
// An entry that runs a command through the command manager: the element is
// a JSON command object ("command", "args", "multisyncCommand",
// "multisyncHosts"). The entry finishes when the command's result is done,
// so a command whose work goes on after it returns (an HTTP request) holds
// the playlist until then. The script and effect entries run their work as
// the commands "Run Script" and "Effect Start" the same way.

#include <memory>

#include "PlaylistEntryBase.h"
#include "command.h"

class PlaylistEntryCommand : public PlaylistEntryBase {
public:
    PlaylistEntryCommand(Playlist* playlist, PlaylistEntryBase* parent = nullptr);
    ~PlaylistEntryCommand() override;

    bool Init(Json::Value& config) override;
    bool StartPlaying() override;
    int Process() override;
    int Stop() override;
    void Dump() override;
    Json::Value GetConfig() override;

protected:
    // Stores the command object to run; false (logged) when it has no name.
    bool SetCommand(const Json::Value& command);

    Json::Value command;
    std::unique_ptr<Command::Result> result; // the running command's, until done

private:
    void RunCommand();
    unsigned starts = 0; // a queued run belongs to the start it counted
};
