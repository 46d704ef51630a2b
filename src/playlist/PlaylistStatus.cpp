// The playlist's part of the daemon status document, and the player's
// forwarder to it.

#include "Playlist.h"

#include "Player.h"

#include "PlaylistEntryBase.h"
#include "PlaylistEntryScript.h"
#include "PlaylistEntrySequence.h"
#include "Sequence.h"
#include "common.h"

namespace {

// The playlist's name as users know it: no folder, and no extension unless
// it is a sequence file played as a playlist of its own.
std::string displayName(const std::string& name) {
    std::string out = name;
    size_t slash = out.find_last_of("/\\");
    if (slash != std::string::npos) {
        out = out.substr(slash + 1);
    }
    if (!endsWith(out, ".mseq")) {
        size_t dot = out.rfind('.');
        if (dot != std::string::npos) {
            out = out.substr(0, dot);
        }
    }
    return out;
}

// Nothing plays: every value as text; there is no "seconds_elapsed" here.
void idleStatus(Json::Value& status) {
    status["repeat_mode"] = "0";
    Json::Value& cp = status["current_playlist"];
    cp["description"] = "";
    cp["playlist"] = "";
    cp["type"] = "";
    cp["count"] = "0";
    cp["index"] = "0";
    status["current_sequence"] = "";
    status["current_song"] = "";
    status["seconds_played"] = "0";
    status["seconds_remaining"] = "0";
    status["time_elapsed"] = "00:00";
    status["time_remaining"] = "00:00";
}

} // namespace

void Player::GetCurrentStatus(Json::Value& status) {
    std::lock_guard<std::recursive_mutex> lock(chainLock);
    if (playlist) {
        playlist->GetCurrentStatus(status);
    } else {
        idleStatus(status);
    }
}

void Playlist::GetCurrentStatus(Json::Value& status) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    PlaylistEntryBase* entry = currentState == "idle" ? nullptr : CurrentEntry();
    if (!entry) {
        idleStatus(status);
        return;
    }

    status["repeat_mode"] = repeat;
    Json::Value& cp = status["current_playlist"];
    cp["description"] = desc;
    cp["count"] = std::to_string(GetSize());
    cp["index"] = std::to_string(GetPosition());
    cp["playlist"] = displayName(name);
    cp["type"] = entry->type;

    const uint64_t lengthMS = entry->GetLengthInMS();
    const uint64_t elapsedMS = entry->GetElapsedMS();
    int64_t elapsed = (int64_t)(elapsedMS / 1000);
    int64_t remaining = lengthMS > elapsedMS ? (int64_t)((lengthMS - elapsedMS) / 1000) : 0;
    std::string sequenceName;
    std::string songName;
    if (entry->type == "sequence") {
        if (auto* s = dynamic_cast<PlaylistEntrySequence*>(entry)) {
            sequenceName = s->sequenceName;
        }
        // The running sequence knows its position to the frame; the entry
        // only to its last step.
        if (sequence) {
            elapsed = sequence->seqMSElapsed / 1000;
            remaining = sequence->seqMSRemaining / 1000;
        }
    } else if (entry->type == "script") {
        if (auto* s = dynamic_cast<PlaylistEntryScript*>(entry)) {
            sequenceName = s->scriptName;
        }
    }
    status["current_sequence"] = sequenceName;
    status["current_song"] = songName;
    status["seconds_played"] = std::to_string(elapsed);
    status["seconds_elapsed"] = std::to_string(elapsed);
    status["seconds_remaining"] = std::to_string(remaining);
    status["time_elapsed"] = secondsToTime((int)elapsed);
    status["time_remaining"] = secondsToTime((int)remaining);
}
