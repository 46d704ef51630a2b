#pragma once
/*
 * The scheduler: turns "schedule.json" into scheduled items for the coming
 * days and, once a second, starts, holds back or interrupts playlists and runs
 * commands as they come due.
 *
 * Threads: loading, the tick and re-arming run on the main loop; readers on
 * other threads take the same (recursive) schedule lock. ReloadScheduleFile
 * only sets a flag. The player is driven only through Player::INSTANCE.
 */

#include <atomic>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

#include "ScheduleEntry.h"

// One occurrence of an entry: a window to start a playlist in, or the second
// a command runs.
class ScheduledItem {
public:
    ScheduledItem() = default;
    // A ran record: every member but `entry`, which stays null.
    explicit ScheduledItem(ScheduledItem* other);

    int priority = 1;                // the entry's index; lower wins
    ScheduleEntry* entry = nullptr;  // not owned; null in a ran record
    int entryIndex = 0;
    bool ran = false;
    time_t startTime = 0;
    time_t endTime = 0;              // equal to startTime for a command
    std::string command;             // "Start Playlist" or the entry's command
    Json::Value args;
};

class Scheduler {
public:
    Scheduler();
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // The main loop's tick; acts once per second.
    void ScheduleProc();
    // Re-arms the items whose window is open (all with ignoreRepeat, else
    // repeating entries and the last interrupted one, never skipEntryIndex),
    // then checks. Main loop only.
    void CheckIfShouldBePlayingNow(int ignoreRepeat = 0, int skipEntryIndex = -1);
    // The once-a-second check; restarted: resume "resumePlaylist" at
    // "resumePosition". Takes the schedule lock.
    void CheckScheduledItems(bool restarted);

    // The next tick reloads the file. Any thread; takes no lock.
    void ReloadScheduleFile();
    void LoadScheduleFromFile();
    void AddScheduledItems(ScheduleEntry* entry, int entryIndex);
    void ClearScheduledItems();

    void SetItemRan(ScheduledItem* item, bool ran);
    // The first not-ran "Start Playlist" item in start order, past ones
    // included; null when none. Valid only while the caller holds the
    // schedule lock (the recursive lock makes that possible from outside
    // through StartNextScheduledItemNow).
    ScheduledItem* GetNextScheduledPlaylist();
    // Starts that item's playlist now, stopping whatever plays. False when
    // nothing is scheduled. Any thread.
    bool StartNextScheduledItemNow();

    // Readers for the HTTP API and the daemon status; any thread, under the
    // schedule lock.
    Json::Value GetSchedule();
    Json::Value GetInfo();
    // "Scheduler is disabled.", "No playlist scheduled." or the playlist name.
    std::string GetNextPlaylistName();
    // Empty when there is no next playlist.
    std::string GetNextPlaylistStartStr();

    static std::string GetDayTextFromDayIndex(int dayIndex);
    void SchedulePrint();
    void DumpScheduledItem(time_t when, ScheduledItem* item);
    void DumpScheduledItems();

private:
    friend class SchedulerInspector; // the scheduler's tests read the collections

    void DumpScheduledItemAt(int level, time_t when, const ScheduledItem* item);
    bool PlaylistFileFor(const ScheduleEntry& entry, std::string& path, std::string& warning);
    void PassOverMissedCommands(time_t now);
    void RunCommandItem(ScheduledItem* item, time_t when, time_t now);
    void CheckPlaylistItem(ScheduledItem* item, time_t now, bool restarted);
    void StartItemPlaylist(ScheduledItem* item, bool restarted);
    bool HigherPriorityPlaylistDue(const ScheduledItem* item, time_t now);
    bool StopUntilIdle();
    void CountDown(time_t when, const std::vector<std::unique_ptr<ScheduledItem>>& list, time_t now);

    bool disabled = false;
    std::atomic<bool> reloadRequested{true};
    int lastLoadDate = 0;
    int timeDelta = 0;
    time_t timeDeltaThreshold = 0;
    time_t lastProcessTime = 0;

    // Guards entries, items and ranItems. Recursive: status readers call
    // one another, and a preset fired by the check may call back in.
    std::recursive_mutex m_scheduleLock;
    std::vector<ScheduleEntry> entries; // items point into it: never resized while items exist
    std::map<time_t, std::vector<std::unique_ptr<ScheduledItem>>> items;
    std::map<time_t, std::vector<std::unique_ptr<ScheduledItem>>> ranItems;
    int m_forcedNextPlaylist = -1;

    // Second of the last countdown line, so a second check in the same second
    // does not fire the countdown presets twice.
    time_t m_lastCountdownTime = 0;
};

// Created by the daemon's start-up, deleted at shut-down.
extern Scheduler* scheduler;
