// The playlist's part of the daemon status document, and the player's
// forwarder to it.

#include "Playlist.h"

#include <algorithm>

#include "Player.h"

#include "PlaylistEntryBase.h"
#include "PlaylistEntryScript.h"
#include "PlaylistEntryDynamic.h"
#include "PlaylistEntrySequence.h"
#include "Events.h"
#include "Sequence.h"
#include "common.h"
#include "log.h"

namespace {

// The playlist's name as users know it: no folder, and no extension unless
// it is a sequence file played as a playlist of its own.
std::string displayName(const std::string& name) {
    // The folder goes first, so a dot in a folder name is not mistaken for an extension.
    // "shows/Xmas.json" becomes "Xmas" and "seq/a.mseq" becomes "a.mseq". The cut is at the last
    // dot whatever follows it: a bare "Xmas.v2" becomes "Xmas".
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
void idleStatus(JsonSink& status) {
    status.Fixed("repeat_mode", "0");
    status.BeginObject("current_playlist");
    status.Fixed("description", "");
    status.Fixed("playlist", "");
    status.Fixed("type", "");
    status.Fixed("count", "0");
    status.Fixed("index", "0");
    status.EndObject();
    status.Fixed("current_sequence", "");
    status.Fixed("current_song", "");
    status.Fixed("seconds_played", "0");
    status.Fixed("seconds_remaining", "0");
    status.Fixed("time_elapsed", "00:00");
    status.Fixed("time_remaining", "00:00");
}

} // namespace

void Player::GetCurrentStatus(Json::Value& status) {
    JsonTreeSink sink(status);
    GetCurrentStatus(sink);
}

void Player::GetCurrentStatus(JsonSink& status) {
    // Stays as constructed when there is no playlist, and AddStatusKeys must then see it as
    // inactive and write the idle document.
    Playlist::StatusValues values;
    {
        // Lock order here is chainLock, then the playlist's own lock inside GetStatusValues. Both
        // are released before the sink is written, so slow output does not hold up playback.
        std::lock_guard<std::recursive_mutex> lock(chainLock);
        if (playlist) {
            values = playlist->GetStatusValues();
        }
    }
    Playlist::AddStatusKeys(values, status);
}

void Playlist::GetCurrentStatus(Json::Value& status) {
    AddStatusKeys(GetStatusValues(), status);
}

// Copies what the status needs under one hold of the lock, so entry, position and times belong to
// the same moment. The result holds values, which AddStatusKeys can write out after the lock is
// gone.
Playlist::StatusValues Playlist::GetStatusValues() {
    StatusValues v;
    Lock lock(*this);
    PlaylistEntryBase* entry = currentState == "idle" ? nullptr : CurrentEntry();
    if (!entry) {
        return v;
    }
    // A dynamic entry reports the entry from its data that plays now.
    if (auto* d = dynamic_cast<PlaylistEntryDynamic*>(entry)) {
        // With no current sub-entry the dynamic entry reports itself. Otherwise type, times and
        // file names below come from the sub-entry, while count and index still describe this
        // playlist.
        if (PlaylistEntryBase* sub = d->GetCurrentEntry()) {
            entry = sub;
        }
    }
    v.active = true;
    v.repeat = repeat;
    v.description = desc;
    v.name = name;
    v.type = entry->type;
    v.size = GetSizeLocked();
    v.position = GetPositionLocked();

    const uint64_t lengthMS = entry->GetLengthInMS();
    const uint64_t elapsedMS = entry->GetElapsedMS();
    v.elapsed = (int64_t)(elapsedMS / 1000);
    // The values are unsigned, so an entry running past its stated length would wrap to a huge
    // number without this test. Both parts round down: 4200 ms into 10500 ms gives 4 elapsed and 6
    // remaining, one less than the 10 whole seconds of the length.
    v.remaining = lengthMS > elapsedMS ? (int64_t)((lengthMS - elapsedMS) / 1000) : 0;
    if (entry->type == "sequence") {
        if (auto* s = dynamic_cast<PlaylistEntrySequence*>(entry)) {
            v.sequenceName = s->sequenceName;
        }
        // The running sequence knows its position to the frame; the entry
        // only to its last step.
        if (sequence) {
            v.elapsed = sequence->seqMSElapsed / 1000;
            v.remaining = std::max<int64_t>(0, sequence->seqMSRemaining / 1000);
        }
    } else if (entry->type == "script") {
        if (auto* s = dynamic_cast<PlaylistEntryScript*>(entry)) {
            // A script has no sequence, so its name is shown under "current_sequence".
            v.sequenceName = s->scriptName;
        }
    } else {
        // Leaves both names as they are for entry types that have no files to report.
        GetFilenames(entry, v.sequenceName, v.songName);
    }
    return v;
}

void Playlist::AddStatusKeys(const StatusValues& v, Json::Value& status) {
    JsonTreeSink sink(status);
    AddStatusKeys(v, sink);
}

void Playlist::AddStatusKeys(const StatusValues& v, JsonSink& status) {
    if (!v.active) {
        idleStatus(status);
        return;
    }
    // Clients must accept two forms of this key: a number here, but the text "0" in the idle
    // document.
    status.Int("repeat_mode", v.repeat);
    status.BeginObject("current_playlist");
    status.Text("description", v.description);
    status.Text("count", std::to_string(v.size));
    status.Text("index", std::to_string(v.position));
    status.Text("playlist", displayName(v.name));
    status.Text("type", v.type);
    status.EndObject();
    status.Text("current_sequence", v.sequenceName);
    status.Text("current_song", v.songName);
    const std::string elapsed = std::to_string(v.elapsed);
    status.Text("seconds_played", elapsed);
    status.Text("seconds_elapsed", elapsed);
    status.Text("seconds_remaining", std::to_string(v.remaining));
    status.Text("time_elapsed", secondsToTime((int)v.elapsed));
    status.Text("time_remaining", secondsToTime((int)v.remaining));
}

// ---- positions in time --------------------------------------------------------

void GetFilenames(PlaylistEntryBase* entry, std::string& sequenceName, std::string& mediaName) {
    // The names are written only when one is found. A caller that reuses its strings must clear
    // them first, or it keeps the names of an earlier entry.
    if (!entry) {
        return;
    }
    if (entry->type == "sequence") {
        if (auto* s = dynamic_cast<PlaylistEntrySequence*>(entry)) {
            sequenceName = s->sequenceName;
        }
    } else if (entry->type == "media" || entry->type == "both") {
        // Both kinds report the file names they play in their status.
        Json::Value st = entry->GetMqttStatus();
        if (st["mediaName"].isString()) {
            mediaName = st["mediaName"].asString();
        }
        if (entry->type == "both" && st["sequenceName"].isString()) {
            sequenceName = st["sequenceName"].asString();
        }
    }
}

namespace {
// Adds up the first count entries; a count beyond the end gives the length of the whole section.
uint64_t sectionLength(const std::vector<PlaylistEntryBase*>& section, size_t count) {
    uint64_t total = 0;
    for (size_t i = 0; i < count && i < section.size(); ++i) {
        total += section[i]->GetLengthInMS();
    }
    return total;
}
} // namespace

uint64_t Playlist::GetCurrentPosInMS() {
    int position;
    uint64_t elapsed;
    return GetCurrentPosInMS(position, elapsed);
}

uint64_t Playlist::GetCurrentPosInMS(int& position, uint64_t& entryElapsedMS) {
    // These values, with a return of 0, tell the caller that nothing plays. A position of -1 sets
    // this apart from an entry that has just started.
    position = -1;
    entryElapsedMS = 0;
    Lock lock(*this);
    PlaylistEntryBase* e = currentState == "idle" ? nullptr : CurrentEntry();
    if (!e || !currentEntries) {
        return 0;
    }
    // Entries before the current one count in full, then the elapsed part of the current one, then
    // the sections before this one. With a 5000 ms lead-in and main entries of 10000 and 20000 ms,
    // 3000 ms into the second gives 10000 + 3000 + 5000 = 18000. Earlier passes of a repeating
    // main section are not counted.
    uint64_t ms = sectionLength(*currentEntries, (size_t)std::max(0, sectionPosition));
    // The same index that GetPosStartInMS looks up, so a caller can pass it on to get the start of
    // this entry.
    position = e->positionIndex;
    entryElapsedMS = e->GetElapsedMS();
    ms += entryElapsedMS;
    if (currentEntries == &leadIn) {
        return ms;
    }
    ms += sectionLength(leadIn, leadIn.size());
    if (currentEntries == &mainPlaylist) {
        return ms;
    }
    return ms + sectionLength(mainPlaylist, mainPlaylist.size());
}

uint64_t Playlist::GetPosStartInMS(int position) {
    Lock lock(*this);
    uint64_t ms = 0;
    // The order must match the playing order, since the sum so far is the start time of the entry
    // found.
    for (auto* section : {&leadIn, &mainPlaylist, &leadOut}) {
        for (auto* e : *section) {
            if (e->positionIndex == position) {
                return ms;
            }
            ms += e->GetLengthInMS();
        }
    }
    // No entry has this position: the result is the length of the whole playlist, not an error
    // value.
    return ms;
}

// ---- playlist topics ----------------------------------------------------------

void Player::PlaylistMQTT(const std::string& topic, const std::string& payload) {
    std::lock_guard<std::recursive_mutex> lock(chainLock);
    // Without a current playlist the message is dropped.
    if (playlist) {
        playlist->MQTTHandler(topic, payload);
    }
}

void RegisterDeprecatedPlaylistTopics() {
    // Checked once, at this call: event handlers must be set up beforehand, or these topics stay
    // unregistered.
    if (!Events::HasEventHandlers()) {
        LogDebug(VB_PLAYLIST, "Not registered MQTT Callbacks for Playlist. MQTT Not configured. \n");
        return;
    }
    auto callback = [](const std::string& topic, const std::string& payload) {
        LogInfo(VB_PLAYLIST, "Received deprecated MQTT Topic: '%s' \n", topic.c_str());
        const std::string prefix = "/playlist/";
        if (topic.compare(0, prefix.size(), prefix) != 0) {
            return;
        }
        // Goes through the Player so that the playlist current when the message arrives gets it,
        // not the one at registration. The handler sees the topic without its prefix:
        // "/playlist/repeat/set" arrives as "repeat/set".
        Player::INSTANCE.PlaylistMQTT(topic.substr(prefix.size()), payload);
    };
    for (const char* t : {"/playlist/name/set", "/playlist/repeat/set", "/playlist/sectionPosition/set"}) {
        Events::AddCallback(t, callback);
    }
}
