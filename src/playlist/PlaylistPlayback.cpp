// The playlist's playback state machine: starting, the per-pass step,
// sections, repeats, branches, inserted playlists, stops, pause and skips.
#include "Playlist.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "Events.h"
#include "Plugins.h"
#include "Sequence.h"
#include "WarningHolder.h"
#include "command.h"
#include "common.h"
#include "log.h"
#include "mediaoutput/mediaoutput.h"
#include "settings.h"

#include "PlaylistEntryBase.h"

namespace {
constexpr int kEmptyWarningSeconds = 30;
constexpr int kMaxPendingPlays = 4; // bound on pending plays carried out in one pass
// Stops of the status that mean "stopping now"; also the moment between the
// stop of one playlist and the start of the next in Play.
constexpr int kStatusStoppingNow = 4;
// A branch may insert a playlist that is already in the chain of inserted
// playlists (a show that branches back into itself) this often; one more
// is refused, so a playlist that always inserts itself cannot nest forever.
constexpr int kMaxRepeatedInserts = 5;

const char* const kSeparator =
    "============================================================================\n";

// Playlist locks the thread holds, and what waits for the last to go.
thread_local int tlsLocksHeld = 0;
thread_local std::vector<std::function<void()>> tlsUnlockedActions;

void runUnlockedActions() {
    while (tlsLocksHeld == 0 && !tlsUnlockedActions.empty()) {
        std::vector<std::function<void()>> actions;
        actions.swap(tlsUnlockedActions);
        for (auto& a : actions) {
            a();
        }
    }
}
} // namespace

void RunWhenPlaylistsUnlocked(std::function<void()> action) {
    if (!action) {
        return;
    }
    if (tlsLocksHeld == 0) {
        action();
        return;
    }
    tlsUnlockedActions.push_back(std::move(action));
}

Playlist::Lock::Lock(Playlist& p) : owner(p) {
    owner.mutex.lock();
    ++tlsLocksHeld;
}

Playlist::Lock::~Lock() {
    owner.mutex.unlock();
    if (--tlsLocksHeld == 0) {
        runUnlockedActions();
    }
}

PlaylistEntryBase* Playlist::CurrentEntry() {
    if (!currentEntries || sectionPosition < 0 ||
        sectionPosition >= (int)currentEntries->size()) {
        return nullptr;
    }
    return (*currentEntries)[sectionPosition];
}

void Playlist::SetSection(std::vector<PlaylistEntryBase*>* section) {
    currentEntries = section;
    if (section == &leadIn) {
        currentSection = "LeadIn";
    } else if (section == &mainPlaylist) {
        currentSection = "MainPlaylist";
    } else if (section == &leadOut) {
        currentSection = "LeadOut";
    } else {
        currentSection = "New";
    }
}

// Presets and plug-ins may call back into the player: both run once the
// thread holds no playlist lock, with the values of now.
void Playlist::TriggerPlaylistPreset(const char* preset) {
    std::string p = preset;
    std::string n = name;
    RunWhenPlaylistsUnlocked(
        [p, n] { CommandManager::INSTANCE.TriggerPreset(p, {{"PLAYLIST_NAME", n}}); });
}

void Playlist::NotifyPlugins(const char* action) {
    Json::Value info = GetInfoLocked();
    std::string a = action;
    std::string section = currentSection;
    int position = sectionPosition;
    RunWhenPlaylistsUnlocked([info, a, section, position] {
        PluginManager::INSTANCE.playlistCallback(info, a, section, position);
    });
}

int Playlist::IsPlaying() const {
    return status == 1 || status == 2 || status == 3 || status == 5;
}

void Playlist::SetPosition(int position) {
    startPosition = position;
    Events::Publish("playlist/position/status", position);
}

void Playlist::SetRepeat(int r) {
    repeat = r;
    Events::Publish("playlist/repeat/status", r);
}

int Playlist::Play(const char* nameArg, int position, int repeatArg, int scheduleEntryArg,
                   int endPositionArg) {
    if (!nameArg || !*nameArg) {
        return 0;
    }
    // The name may point into this object (a pending play): copy it first.
    std::string n(nameArg);
    LogDebug(VB_PLAYLIST, "Playlist::Play('%s', %d, %d, %d)\n", n.c_str(), position, repeatArg,
             scheduleEntryArg);
    if (!IsSafeRelativeName(n)) {
        LogErr(VB_PLAYLIST, "Refusing to play '%s': not a name inside the media folders\n",
               n.c_str());
        return 0;
    }
    Lock lock(*this);
    return PlayLocked(n, position, repeatArg, scheduleEntryArg, endPositionArg);
}

int Playlist::PlayLocked(const std::string& n, int position, int repeatArg, int scheduleEntryArg,
                         int endPositionArg) {
    if (retired && playlist && playlist != this) {
        return playlist->Play(n.c_str(), position, repeatArg, scheduleEntryArg, endPositionArg);
    }
    if (status == 1 || status == 2 || status == 3) {
        PlaylistEntryBase* current = CurrentEntry();
        if (getRixMediaDir("/playlists/" + n + ".json") == filename && repeatArg == repeat &&
            currentEntries && position >= 0) {
            if (current && current->IsPlaying()) {
                current->Stop();
            }
            sectionPosition = 0;
            SetPosition(position);
            status = 1;
            StartLocked();
            return 1;
        }
        if (current && (current->type == "command" || current->type == "script")) {
            // Never pull the playlist away under a running command or
            // script (it may be the one asking); Process carries this out
            // after it.
            pendingPlaylist = n;
            pendingPosition = position;
            pendingRepeat = repeatArg;
            pendingScheduleEntry = scheduleEntryArg;
            pendingEndPosition = endPositionArg;
            return 1;
        }
        if (currentEntries) {
            // The old playlist stops and the new one loads within this one
            // hold of the lock; meanwhile the status says "stopping now",
            // never idle, so nobody takes the switch for an end.
            StopNowLocked(1, true);
            // An inserted playlist that was stopped has handed back to its
            // parent and waits for deletion: play on the one that runs now.
            if (retired && playlist && playlist != this) {
                return playlist->Play(n.c_str(), position, repeatArg, scheduleEntryArg,
                                      endPositionArg);
            }
        }
    }
    scheduleEntry = scheduleEntryArg;
    forceStop = 0;
    LoadLocked(n);
    if (position == 0) {
        if (random > 0) {
            RandomizeMainPlaylist();
        }
        SetPosition(0);
    } else if (position == -2) {
        if (mainPlaylist.size() > 2) {
            SetPosition(rand() % (int)mainPlaylist.size() + (int)leadIn.size());
        }
    } else if (position > 0) {
        SetPosition(position);
    }
    if (repeatArg >= 0) {
        SetRepeat(repeatArg);
    }
    endPosition = endPositionArg;
    status = 1;
    int result = StartLocked();
    if (result) {
        TriggerPlaylistPreset("PLAYLIST_STARTED");
    }
    return result;
}

int Playlist::Start() {
    Lock lock(*this);
    return StartLocked();
}

int Playlist::StartLocked() {
    LogDebug(VB_PLAYLIST, "Playlist::Start()\n");
    if (leadIn.empty() && mainPlaylist.empty() && leadOut.empty()) {
        WarningHolder::AddWarningTimeout("Playlist " + name + " is empty. Nothing to play.",
                                         kEmptyWarningSeconds);
        SetIdleLocked(true, false);
        return 0;
    }
    std::string oldState = currentState;
    status = 1;
    currentState = "playing";
    startTime = GetTime();
    loop = 0;
    forceStop = 0;
    LogDebug(VB_PLAYLIST, "%s", kSeparator);
    if (startPosition < 1) {
        if (!leadIn.empty()) {
            SetSection(&leadIn);
        } else if (!mainPlaylist.empty()) {
            SetSection(&mainPlaylist);
        } else {
            SetSection(&leadOut);
        }
        sectionPosition = 0;
    } else {
        int L = (int)leadIn.size();
        int M = (int)mainPlaylist.size();
        int T = L + M + (int)leadOut.size();
        if (startPosition >= T) {
            startPosition = 0;
        }
        if (startPosition < L) {
            SetSection(&leadIn);
            sectionPosition = startPosition;
        } else if (startPosition < L + M) {
            SetSection(&mainPlaylist);
            sectionPosition = startPosition - L;
        } else {
            SetSection(&leadOut);
            sectionPosition = startPosition - L - M;
        }
    }
    NotifyPlugins(oldState != "playing" ? "start" : "playing");
    Events::Publish("status", currentState);
    Events::Publish("playlist/section/status", currentSection);
    Events::Publish("playlist/sectionPosition/status", sectionPosition);
    if (PlaylistEntryBase* e = CurrentEntry()) {
        e->StartPlaying();
    }
    LogDebug(VB_PLAYLIST, "Exiting Playlist::Start()\n");
    return 1;
}

void Playlist::RunPendingPlay() {
    for (int i = 0; i < kMaxPendingPlays && !pendingPlaylist.empty(); i++) {
        std::string n = pendingPlaylist;
        pendingPlaylist.clear();
        StopNowLocked(1, true);
        PlayLocked(n, pendingPosition, pendingRepeat, pendingScheduleEntry, pendingEndPosition);
    }
}

int Playlist::Process() {
    // Playlists that ended (PL_CLEANUPS) are deleted by the Player before it
    // calls in here: one of them may be the caller of this very pass.
    Playlist* inserted = nullptr;
    int result;
    {
        Lock lock(*this);
        result = ProcessLocked(inserted);
    }
    // Letting go of the lock ran what the pass started (a command entry's
    // command). A playlist switched to runs its pass now, without this
    // one's lock held; a play that the finished command asked for is
    // carried out in this same pass, as after any entry.
    if (inserted) {
        return inserted->Process();
    }
    Lock lock(*this);
    PlaylistEntryBase* e = CurrentEntry();
    if (!pendingPlaylist.empty() && status != 0 && (!e || e->IsFinished())) {
        RunPendingPlay();
    }
    return result;
}

int Playlist::ProcessLocked(Playlist*& inserted) {
    DeleteRetiredEntries();
    PlaylistEntryBase* entry = CurrentEntry();
    if (!entry) {
        LogErr(VB_PLAYLIST, "Section position %d is outside of section %s\n", sectionPosition,
               currentSection.c_str());
        StopNowLocked(0);
        return 0;
    }
    bool paused = entry->IsPaused();
    if (!paused && entry->IsPlaying()) {
        entry->Process();
    }
    if (paused) {
        if (Playlist* p = SwitchToInsertedPlaylist(false)) {
            // The inserted playlist was started by its Play: only run it.
            inserted = p;
            return 1;
        }
    }
    if (!entry->IsFinished()) {
        return 1;
    }
    LogDebug(VB_PLAYLIST, "Playlist entry finished\n");
    if (WillLog(LOG_LEVEL_DEBUG, VB_PLAYLIST)) {
        entry->Dump();
    }
    LogDebug(VB_PLAYLIST, "%s", kSeparator);
    entry = nullptr; // a reload below replaces the entries

    if (status == 2 && (currentEntries == &leadIn || currentEntries == &mainPlaylist)) {
        ReloadIfNeededLocked();
        if (leadOut.empty()) {
            SetIdleLocked(true, false);
        } else {
            LogDebug(VB_PLAYLIST, "Stopping Gracefully\n");
            SwitchToLeadOutLocked();
        }
        RunPendingPlay();
        return 1;
    }

    if (endPosition != -1 && endPosition < GetPositionLocked()) {
        Playlist* p = SwitchToInsertedPlaylist(true);
        if (!p) {
            LogDebug(VB_PLAYLIST, "Stopping after end position\n");
            SetIdleLocked(true, false);
            RunPendingPlay();
            return 1;
        }
        inserted = p;
        return 1;
    }

    if (Playlist* p = SwitchToInsertedPlaylist(WillStopAfterCurrent())) {
        inserted = p;
        return 1;
    }

    PlaylistEntryBase* finished = CurrentEntry();
    int size = (int)currentEntries->size();
    int next = sectionPosition + 1;
    switch (finished->GetNextBranchType()) {
    case 1: {
        std::string section = finished->GetNextSection();
        int item = finished->GetNextItem();
        if (!section.empty()) {
            LogDebug(VB_PLAYLIST, "Attempting Switch to %s section.\n", section.c_str());
            if (section == "leadIn") {
                SetSection(&leadIn);
            } else if (section == "leadOut") {
                SetSection(&leadOut);
            } else {
                SetSection(&mainPlaylist);
            }
            size = (int)currentEntries->size();
            next = (item < 0 || item >= size) ? 0 : item;
        } else if (item >= 0) {
            next = item < size ? item : size;
        }
        break;
    }
    case 2:
        next = sectionPosition + finished->GetNextItem();
        LogDebug(VB_PLAYLIST, "Attempting Offset Branch to section position %d\n", next);
        if (next < 0) {
            LogDebug(VB_PLAYLIST, "New position negative, branching to first position in section\n");
            next = 0;
        } else if (next > size) {
            LogDebug(VB_PLAYLIST, "Offset outside current section, ending section\n");
            next = size;
        }
        break;
    case 3: {
        std::string data = finished->GetNextData();
        const std::string path = getRixMediaDir("/playlists/" + data + ".json");
        int inChain = (int)std::count(insertChain.begin(), insertChain.end(), path) +
                      (filename == path ? 1 : 0);
        if (!data.empty() && playlist != this) {
            // A playlist played by a sub-playlist entry is not in the
            // player's chain: a playlist inserted there would never be run.
            LogErr(VB_PLAYLIST, "Not inserting '%s': branches inside a sub-playlist cannot insert "
                                "playlists\n",
                   data.c_str());
        } else if (!data.empty() && inChain >= kMaxRepeatedInserts) {
            LogErr(VB_PLAYLIST,
                   "Error, recursive playlist.  Not inserting '%s' again: it is already %d "
                   "deep in the chain of inserted playlists\n",
                   data.c_str(), inChain);
        } else if (!data.empty()) {
            if (InsertPlaylistAsNextLocked(data, 0, -1) && status != 0) {
                PauseLocked();
            }
        }
        break;
    }
    default:
        break;
    }
    sectionPosition = next;
    if (next < size) {
        (*currentEntries)[next]->StartPlaying();
    } else if (currentEntries == &leadIn) {
        LogDebug(VB_PLAYLIST, "At end of leadIn.\n");
        ReloadIfNeededLocked();
        if (!mainPlaylist.empty()) {
            SwitchToMainPlaylistLocked();
        } else if (!leadOut.empty()) {
            SwitchToLeadOutLocked();
        } else {
            LogDebug(VB_PLAYLIST, "No more playlist entries, switching to idle.\n");
            SetIdleLocked(true, false);
        }
    } else if (currentEntries == &mainPlaylist) {
        loop++;
        LogDebug(VB_PLAYLIST, "mainPlaylist loop now: %d\n", loop);
        if (repeat == 0 || (loopCount > 0 && loop >= loopCount)) {
            if (!leadOut.empty()) {
                ReloadIfNeededLocked();
            }
            if (leadOut.empty()) {
                LogDebug(VB_PLAYLIST, "No more playlist entries, switching to idle.\n");
                SetIdleLocked(true, false);
            } else {
                SwitchToLeadOutLocked();
            }
        } else {
            ReloadIfNeededLocked();
            if (status == 3) {
                if (leadOut.empty()) {
                    LogDebug(VB_PLAYLIST,
                             "Stopping Gracefully after loop. Empty leadOut, setting to Idle state\n");
                    SetIdleLocked(true, false);
                } else {
                    LogDebug(VB_PLAYLIST, "Stopping Gracefully after loop\n");
                    SwitchToLeadOutLocked();
                }
                RunPendingPlay();
                return 1;
            }
            if (loopCount > 0) {
                LogDebug(VB_PLAYLIST, "mainPlaylist repeating for another loop, %d <= %d\n", loop,
                         loopCount);
            } else {
                LogDebug(VB_PLAYLIST, "mainPlaylist repeating for another loop, loopCount == 0\n");
            }
            if (random == 2) {
                RandomizeMainPlaylist();
            }
            EndOfMainSectionAfterReload();
        }
    } else {
        LogDebug(VB_PLAYLIST, "No more playlist entries, switching to idle.\n");
        SetIdleLocked(true, false);
    }

    RunPendingPlay();
    NotifyPlugins("playing");
    Events::Publish("playlist/section/status", currentSection);
    Events::Publish("playlist/sectionPosition/status", sectionPosition);
    return 1;
}

// Starts the next pass of the main section. A reload may have left the
// section empty: the playlist then ends as after its last pass.
void Playlist::EndOfMainSectionAfterReload() {
    sectionPosition = 0;
    if (!mainPlaylist.empty()) {
        SetSection(&mainPlaylist);
        mainPlaylist[0]->StartPlaying();
    } else if (!leadOut.empty()) {
        SwitchToLeadOutLocked();
    } else {
        LogDebug(VB_PLAYLIST, "No more playlist entries, switching to idle.\n");
        SetIdleLocked(true, false);
    }
}

void Playlist::SwitchToMainPlaylist() {
    Lock lock(*this);
    SwitchToMainPlaylistLocked();
}

void Playlist::SwitchToMainPlaylistLocked() {
    LogDebug(VB_PLAYLIST, "Switching to MainPlaylist\n");
    SetSection(&mainPlaylist);
    sectionPosition = 0;
    if (!mainPlaylist.empty()) {
        mainPlaylist[0]->StartPlaying();
    }
}

void Playlist::SwitchToLeadOut() {
    Lock lock(*this);
    SwitchToLeadOutLocked();
}

void Playlist::SwitchToLeadOutLocked() {
    LogDebug(VB_PLAYLIST, "Switching to LeadOut\n");
    SetSection(&leadOut);
    sectionPosition = 0;
    if (!leadOut.empty()) {
        leadOut[0]->StartPlaying();
    }
}

int Playlist::WillStopAfterCurrent() {
    if (!currentEntries || sectionPosition + 1 < (int)currentEntries->size()) {
        return 0;
    }
    if (currentEntries == &leadIn) {
        return !mainPlaylist.empty() || !leadOut.empty();
    }
    if (currentEntries == &mainPlaylist) {
        if (repeat) {
            return 0;
        }
        return !leadOut.empty();
    }
    return 1;
}

void Playlist::RandomizeMainPlaylist() {
    if (random == 0 || mainPlaylist.empty()) {
        return;
    }
    std::vector<PlaylistEntryBase*> work;
    work.swap(mainPlaylist);
    const size_t count = work.size();
    while (work.size() > 1) {
        size_t k = (size_t)rand() % work.size();
        // The first entry of a new order is never the one that ended the old.
        if (mainPlaylist.empty() && k == count - 1) {
            continue;
        }
        mainPlaylist.push_back(work[k]);
        work.erase(work.begin() + (long)k);
    }
    mainPlaylist.push_back(work[0]);
}

int Playlist::StopNow(int forceStopArg) {
    Lock lock(*this);
    return StopNowLocked(forceStopArg);
}

int Playlist::StopNowLocked(int forceStopArg, bool switching) {
    LogDebug(VB_PLAYLIST, "Playlist::StopNow(%d)\n", forceStopArg);
    if (status == 0) {
        return 1;
    }
    TriggerPlaylistPreset("PLAYLIST_STOPPING_NOW");
    status = kStatusStoppingNow;
    PlaylistEntryBase* e = CurrentEntry();
    if (e && e->IsPlaying()) {
        e->Stop();
    }
    forceStop = forceStopArg;
    SetIdleLocked(true, switching);
    return 1;
}

int Playlist::StopGracefully(int forceStopArg, int afterCurrentLoop) {
    LogDebug(VB_PLAYLIST, "Playlist::StopGracefully(%d, %d)\n", forceStopArg, afterCurrentLoop);
    Lock lock(*this);
    if (status == 5 && playlist == this) {
        ResumeLocked();
    }
    if (afterCurrentLoop) {
        TriggerPlaylistPreset("PLAYLIST_STOPPING_AFTER_LOOP");
        status = 3;
        currentState = "stoppingAfterLoop";
    } else {
        TriggerPlaylistPreset("PLAYLIST_STOPPING_GRACEFULLY");
        status = 2;
        currentState = "stoppingGracefully";
    }
    forceStop = forceStopArg;
    if (parent) {
        parent->StopGracefully(forceStopArg, afterCurrentLoop);
    }
    return 1;
}

void Playlist::SetIdle(bool idle) {
    SetIdleLocked(idle, false);
}

void Playlist::SetIdleLocked(bool idle, bool switching) {
    if (!name.empty()) {
        TriggerPlaylistPreset("PLAYLIST_STOPPED");
    }
    status = switching ? kStatusStoppingNow : 0;
    currentState = "idle";
    Cleanup();
    NotifyPlugins("stop");
    if (parent && idle) {
        if (playlist == this) {
            playlist = parent;
        }
        // The parent was paused for this playlist, or its entry was paused
        // when a graceful stop reached it through this one.
        // The parent's lock may be held by this thread (it starts this
        // playlist and the start failed): resume it once that is released.
        if (parent->status == 5 || parent->status == 2 || parent->status == 3) {
            Playlist* up = parent;
            RunWhenPlaylistsUnlocked([up] { up->Resume(); });
        }
        PL_CLEANUPS.push_back(this);
        retired = true;
        if (parent->status != 0) {
            return;
        }
    } else if (idle && sequence) {
        sequence->SendBlankingData();
    }
    Events::Publish("status", "idle");
    Events::Publish("playlist/name/status", "");
    Events::Publish("playlist/section/status", "");
    Events::Publish("playlist/sectionPosition/status", 0);
    Events::Publish("playlist/repeat/status", 0);
}

void Playlist::Pause() {
    Lock lock(*this);
    PauseLocked();
}

void Playlist::PauseLocked() {
    LogDebug(VB_PLAYLIST, "Playlist::Pause called on %s\n", filename.c_str());
    if (!IsPlaying()) {
        return;
    }
    PlaylistEntryBase* e = CurrentEntry();
    if (e && e->IsPlaying()) {
        e->Pause();
        if (e->IsPaused()) {
            status = 5;
        }
    }
}

void Playlist::Resume() {
    Lock lock(*this);
    ResumeLocked();
}

void Playlist::ResumeLocked() {
    LogDebug(VB_PLAYLIST, "Playlist::Resume called on %s\n", filename.c_str());
    if (!IsPlaying()) {
        return;
    }
    PlaylistEntryBase* e = CurrentEntry();
    if (status == 5) {
        if (e) {
            e->Resume();
        }
        status = 1;
        Events::Publish("playlist/name/status", name);
    } else if ((status == 2 || status == 3) && e && e->IsPaused()) {
        // A graceful stop that reached this playlist while it was paused
        // under an inserted one: play the entry on so that the stop can end.
        e->Resume();
        Events::Publish("playlist/name/status", name);
    }
}

int Playlist::ChooseItem(int target) {
    PlaylistEntryBase* e = CurrentEntry();
    if (e && e->IsPlaying()) {
        e->Stop();
    }
    if (target > 0) {
        sectionPosition = 0;
        startPosition = target - 1;
        StartLocked();
    }
    return 1;
}

void Playlist::NextItem() {
    LogDebug(VB_PLAYLIST, "NextItem called for '%s'\n", name.c_str());
    Lock lock(*this);
    if (status != 1 || currentState == "idle") {
        return;
    }
    int p = GetPositionLocked();
    int L = (int)leadIn.size(), M = (int)mainPlaylist.size(), N = (int)leadOut.size();
    int T = L + M + N;
    int target = 0;
    if (currentEntries == &leadIn) {
        target = (p >= L && M == 0 && N == 0) ? 0 : p + 1;
    } else if (currentEntries == &mainPlaylist) {
        if (p < L + M) {
            target = p + 1;
        } else if (repeat) {
            target = L + 1;
        } else {
            target = N == 0 ? 0 : p + 1;
        }
    } else if (currentEntries == &leadOut) {
        target = p < T ? p + 1 : 0;
    } else {
        target = p;
    }
    ChooseItem(target);
}

void Playlist::PrevItem() {
    LogDebug(VB_PLAYLIST, "PrevItem called for '%s'\n", name.c_str());
    Lock lock(*this);
    if (status != 1 || currentState == "idle") {
        return;
    }
    int p = GetPositionLocked();
    int L = (int)leadIn.size(), M = (int)mainPlaylist.size();
    int target = p;
    if (currentEntries == &leadIn || currentEntries == &leadOut) {
        target = p >= 2 ? p - 1 : p;
    } else if (currentEntries == &mainPlaylist) {
        if (p > L + 1) {
            target = p - 1;
        } else if (repeat) {
            target = L + M;
        } else {
            target = L > 0 ? L : p;
        }
    }
    ChooseItem(target);
}

void Playlist::RestartItem() {
    LogDebug(VB_PLAYLIST, "RestartItem called for '%s'\n", name.c_str());
    Lock lock(*this);
    if (status != 1 || currentState == "idle") {
        return;
    }
    ChooseItem(GetPositionLocked());
}

int Playlist::InsertPlaylistAsNext(const std::string& n, int position, int endPositionArg) {
    if (!IsSafeRelativeName(n)) {
        LogErr(VB_PLAYLIST, "Refusing to insert '%s': not a name inside the media folders\n",
               n.c_str());
        return 0;
    }
    Lock lock(*this);
    return InsertPlaylistAsNextLocked(n, position, endPositionArg);
}

int Playlist::InsertPlaylistAsNextLocked(const std::string& n, int position, int endPositionArg) {
    if (status == 0) {
        return PlayLocked(n, position, 0, scheduleEntry, endPositionArg);
    }
    insertedPlaylist = n;
    insertedPosition = position;
    insertedEndPosition = endPositionArg;
    return 1;
}

int Playlist::InsertPlaylistImmediate(const std::string& n, int position, int endPositionArg) {
    if (!IsSafeRelativeName(n)) {
        LogErr(VB_PLAYLIST, "Refusing to insert '%s': not a name inside the media folders\n",
               n.c_str());
        return 0;
    }
    Lock lock(*this);
    // As "next", but the current entry pauses so the inserted playlist plays now.
    const bool idle = status == 0;
    int rc = InsertPlaylistAsNextLocked(n, position, endPositionArg);
    if (rc && !idle) {
        PauseLocked();
    }
    return rc;
}

Playlist* Playlist::SwitchToInsertedPlaylist(bool replace) {
    if (insertedPlaylist.empty()) {
        return nullptr;
    }
    std::string n = insertedPlaylist;
    insertedPlaylist.clear();
    // While it starts the new playlist hangs below this one, which still
    // runs, so that a start that fails hands back here. When it replaces
    // this playlist it takes this one's place in the chain once it plays;
    // at the top of the chain that means no parent at all, never the
    // playlist about to be deleted.
    Playlist* p = new Playlist(this);
    p->insertChain = insertChain;
    p->insertChain.push_back(filename);
    p->Play(n.c_str(), insertedPosition, 0, scheduleEntry, insertedEndPosition);
    if (!p->IsPlaying()) {
        if (std::find(PL_CLEANUPS.begin(), PL_CLEANUPS.end(), p) == PL_CLEANUPS.end()) {
            PL_CLEANUPS.push_back(p);
        }
        return nullptr;
    }
    if (replace) {
        p->parent = parent;
        PL_CLEANUPS.push_back(this);
        retired = true;
        parent = nullptr;
    }
    LogDebug(VB_PLAYLIST, "Switching to inserted playlist '%s'\n", n.c_str());
    playlist = p;
    return p;
}

void Playlist::ProcessMedia() {
    std::lock_guard<std::recursive_mutex> lock(mediaOutputLock);
    if (mediaOutput) {
        mediaOutput->Process();
    }
}
