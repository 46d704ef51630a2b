/*
 * Checks a script name and its arguments and turns them into a command for the
 * PlaylistEntryCommand base. The class overrides neither StartPlaying() nor Process(), so running
 * the script is left entirely to what it inherits.
 */
#include "PlaylistEntryScript.h"

#include "log.h"

PlaylistEntryScript::PlaylistEntryScript(Playlist* pl, PlaylistEntryBase* p)
    : PlaylistEntryCommand(pl, p) {
    type = "script";
}

bool PlaylistEntryScript::Init(Json::Value& cfg) {
    if (!cfg.isObject() || !cfg.isMember("scriptName") || !cfg["scriptName"].isString()) {
        LogErr(VB_PLAYLIST, "Missing scriptName entry\n");
        return false;
    }
    scriptName = cfg["scriptName"].asString();
    // A playlist names a script of the scripts folder, never a path.
    if (scriptName.empty() || scriptName.find('/') != std::string::npos || scriptName == "." ||
        scriptName == ".." || scriptName.find('\0') != std::string::npos) {
        LogErr(VB_PLAYLIST, "Invalid script name '%s'\n", scriptName.c_str());
        return false;
    }
    // Arguments are optional: a missing or non-string value becomes empty text and does not fail
    // the entry.
    scriptArgs = cfg.isMember("scriptArgs") && cfg["scriptArgs"].isString()
                     ? cfg["scriptArgs"].asString()
                     : std::string();
    Json::Value cmd;
    cmd["command"] = "Run Script";
    cmd["args"].append(scriptName);
    cmd["args"].append(scriptArgs);
    cmd["args"].append("");
    if (!SetCommand(cmd)) {
        return false;
    }
    // Goes straight to PlaylistEntryBase, since the command has already been set from `cmd` and
    // the entry's own configuration holds a script name instead.
    return PlaylistEntryBase::Init(cfg);
}

void PlaylistEntryScript::Dump() {
    PlaylistEntryBase::Dump();
    LogDebug(VB_PLAYLIST, "Script Name: %s\n", scriptName.c_str());
    LogDebug(VB_PLAYLIST, "Script Args: %s\n", scriptArgs.c_str());
}

Json::Value PlaylistEntryScript::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["scriptName"] = scriptName;
    result["scriptArgs"] = scriptArgs;
    return result;
}
