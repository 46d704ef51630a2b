/*
 * Runs one command per start and keeps the entry playing until the command's result is done.
 * SetCommand checks and stores the command, StartPlaying queues it, and RunCommand runs it later
 * and keeps the result if work is still going on. Process then polls that result and finishes the
 * entry, while Stop drops it and cancels a run still in the queue.
 */
#include "PlaylistEntryCommand.h"

#include "log.h"
#include "Playlist.h"

PlaylistEntryCommand::PlaylistEntryCommand(Playlist* pl, PlaylistEntryBase* p)
    : PlaylistEntryBase(pl, p) {
    type = "command";
}

PlaylistEntryCommand::~PlaylistEntryCommand() {}

// All checks come before the stored command is touched, so a rejected element leaves the earlier
// one intact. Missing args become an empty array; multisync keys of the wrong type are left out
// without an error.
bool PlaylistEntryCommand::SetCommand(const Json::Value& cmd) {
    if (!cmd.isObject() || !cmd.isMember("command") || !cmd["command"].isString() ||
        cmd["command"].asString().empty()) {
        LogErr(VB_PLAYLIST, "Missing command entry\n");
        return false;
    }
    if (cmd.isMember("args") && !cmd["args"].isArray()) {
        LogErr(VB_PLAYLIST, "Command args must be an array\n");
        return false;
    }
    command = Json::Value(Json::objectValue);
    command["command"] = cmd["command"];
    command["args"] = cmd.isMember("args") ? cmd["args"] : Json::Value(Json::arrayValue);
    if (cmd.isMember("multisyncCommand") && cmd["multisyncCommand"].isBool()) {
        command["multisyncCommand"] = cmd["multisyncCommand"];
    }
    if (cmd.isMember("multisyncHosts") && cmd["multisyncHosts"].isString()) {
        command["multisyncHosts"] = cmd["multisyncHosts"];
    }
    return true;
}

bool PlaylistEntryCommand::Init(Json::Value& cfg) {
    if (!SetCommand(cfg)) {
        return false;
    }
    return PlaylistEntryBase::Init(cfg);
}

bool PlaylistEntryCommand::StartPlaying() {
    if (!CanPlay()) {
        FinishPlay();
        return false;
    }
    // Has to come before the queueing, because the queued function runs the command only if
    // IsPlaying is true.
    PlaylistEntryBase::StartPlaying();
    // The command may act on the player (stop it, start another playlist):
    // it runs once the thread has let go of the playlist locks, which is
    // before the playlist's next pass and before any entry is deleted. A
    // start that was stopped or replaced meanwhile runs nothing.
    const unsigned start = ++starts;
    RunWhenPlaylistsUnlocked([this, start] {
        // If start 1 is queued and Stop then raises starts to 2, the numbers differ and the old
        // run does nothing, even if the entry is playing again.
        if (start == starts && IsPlaying()) {
            RunCommand();
        }
    });
    return true;
}

void PlaylistEntryCommand::RunCommand() {
    LogDebug(VB_PLAYLIST, "Running command '%s'\n", command["command"].asString().c_str());
    result = CommandManager::INSTANCE.run(command);
    // There is nothing for Process to poll, so the entry must finish here or it would go on
    // playing until stopped.
    if (!result) {
        LogErr(VB_PLAYLIST, "Command '%s' gave no result\n", command["command"].asString().c_str());
        FinishPlay();
    } else if (result->isDone()) {
        // A failed command is only logged; the entry finishes as it does after success.
        if (result->isError()) {
            LogWarn(VB_PLAYLIST, "Command '%s' failed: %s\n", command["command"].asString().c_str(),
                    result->get().c_str());
        }
        result.reset();
        FinishPlay();
    }
}

int PlaylistEntryCommand::Process() {
    // A null result means that the command hasn't run yet or has already been dealt with, so there
    // is nothing to do.
    if (result && result->isDone()) {
        if (result->isError()) {
            LogWarn(VB_PLAYLIST, "Command '%s' failed: %s\n", command["command"].asString().c_str(),
                    result->get().c_str());
        }
        result.reset();
        FinishPlay();
    }
    return PlaylistEntryBase::Process();
}

int PlaylistEntryCommand::Stop() {
    // A result still at work finishes (or gives up) as it is destroyed.
    ++starts;
    result.reset();
    return PlaylistEntryBase::Stop();
}

void PlaylistEntryCommand::Dump() {
    PlaylistEntryBase::Dump();
    LogDebug(VB_PLAYLIST, "Command: %s\n", command["command"].asString().c_str());
}

Json::Value PlaylistEntryCommand::GetConfig() {
    // This local hides the member of the same name, the running command's result, which isn't
    // reported here.
    Json::Value result = PlaylistEntryBase::GetConfig();
    for (const auto& key : command.getMemberNames()) {
        result[key] = command[key];
    }
    return result;
}
