#pragma once
/*
 * The scheduler: turns "schedule.json" into scheduled items for the coming
 * days and, once a second, starts, holds back or interrupts playlists and runs
 * commands as they come due.
 *
 * Threads: loading, the tick and re-arming run on the main loop; readers on
 * other threads take the same (recursive) schedule lock. ReloadScheduleFile
 * only sets a flag. The player is driven only through Player::INSTANCE.
 * Scheduled commands run on threads the scheduler owns and joins.
 *
 * Memory: an entry files at most kMaxItemsPerEntry of its windows as items
 * at a time, the earliest that have not ended, and files the next ones as
 * those begin; items and ran records of windows that are over are dropped.
 * So an entry that repeats every minute costs a few dozen items, not every
 * minute of the week, and starts the same items at the same seconds.
 */

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "ScheduleEntry.h"
#include "command.h"

class JsonSink;
class Scheduler;

// What the scheduler's commands share with the scheduler that runs now.
// The commands are registered once and belong to the registry, which
// deletes them at shut-down; a scheduler made later (a reload of the
// daemon's parts, a test) takes them over, and one that goes leaves them
// answering as with nothing scheduled.
struct ScheduleCommandLink {
    std::mutex lock;
    Scheduler* scheduler = nullptr; // null once the scheduler is gone
    std::vector<Command*> alive;
};

// The scheduler's commands; the command registry owns them. Their texts
// are plain results, failures included, except a missing or malformed
// argument, which is an error result.
class ScheduleCommand : public Command {
public:
    ScheduleCommand(const std::string& name, std::shared_ptr<ScheduleCommandLink> link);
    ~ScheduleCommand() override;

protected:
    std::shared_ptr<ScheduleCommandLink> link;
};

// "Start Next Scheduled Item": no arguments.
class StartNextItemCommand : public ScheduleCommand {
public:
    explicit StartNextItemCommand(std::shared_ptr<ScheduleCommandLink> link);
    std::unique_ptr<Command::Result> run(const std::vector<std::string>& args) override;
};

// "Extend Schedule": "Seconds", then "Limit" (0: only the playing playlist).
class ExtendScheduleCommand : public ScheduleCommand {
public:
    explicit ExtendScheduleCommand(std::shared_ptr<ScheduleCommandLink> link);
    std::unique_ptr<Command::Result> run(const std::vector<std::string>& args) override;
};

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

// Runs scheduled commands, each on a thread of its own, so the tick never
// waits for one. The threads are owned: finished ones are joined by Reap(),
// the rest by the destructor, which drops the commands still waiting. At
// most kMaxThreads run at once; later commands wait in a queue of at most
// kMaxQueued, and one past that is refused.
class ScheduledCommandRunner {
public:
    static constexpr size_t kMaxThreads = 16;
    static constexpr size_t kMaxQueued = 256;

    ScheduledCommandRunner() = default;
    ~ScheduledCommandRunner(); // Stop()
    ScheduledCommandRunner(const ScheduledCommandRunner&) = delete;
    ScheduledCommandRunner& operator=(const ScheduledCommandRunner&) = delete;

    // Any thread. False (logged) when the command could not be taken.
    bool Run(const Json::Value& command);
    // Joins the threads that have finished. Any thread; never waits for a
    // running command.
    void Reap();
    // Threads not joined yet.
    size_t Threads();
    // Drops the waiting commands (logged), waits for the running ones and
    // joins every thread; later Run() calls are refused.
    void Stop();

private:
    struct Worker {
        std::thread thread;
        bool done = false;
    };
    void Work(Worker* worker, Json::Value command);

    std::mutex lock;
    std::deque<Json::Value> waiting;
    std::list<Worker> workers;
    size_t running = 0;
    bool stopping = false;
};

class Scheduler {
public:
    // Windows of one entry filed as items at a time: a daily entry over
    // three weeks fits; an entry that repeats within the day is topped up
    // as its items begin.
    static constexpr size_t kMaxItemsPerEntry = 24;

    Scheduler();
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Registers the scheduler's commands, or takes over the ones
    // registered before (done by the constructor).
    void RegisterCommands();

    // Shifts the windows that begin or end within `limit` seconds from now
    // by `delta` seconds more, from the next tick's reload on. Any thread.
    void SetTimeDelta(int delta, int limit);
    // The playlist of the first "Start Playlist" item whose window holds
    // now (ran or not), with its entry's repeat; empty with repeat 0 when
    // none or disabled. Any thread, under the schedule lock.
    std::string GetPlaylistThatShouldBePlaying(int& repeat);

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
    // Shut-down, before the command manager lets its commands go: waits for
    // the scheduled commands that run and drops those still waiting.
    void StopCommands();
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
    // The same keys into `out`; the next playlist's name and start text (the
    // "nextPlaylist" values) also into `nextName` and `nextStart`, from the
    // same visit under the lock.
    void WriteInfo(JsonSink& out, std::string& nextName, std::string& nextStart);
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

    // How far an entry's windows are filed: `more` when the cap stopped the
    // filing at `nextStart` (after `filedAtNext` windows of that same start);
    // `lastStart`, the latest start filed.
    struct Coverage {
        bool more = false;
        time_t nextStart = 0;
        size_t filedAtNext = 0;
        time_t lastStart = 0;
    };
    // Files the entry's windows from `from` on (0: every one not over yet),
    // up to the cap. Lock held.
    void FileWindows(ScheduleEntry* entry, int entryIndex, time_t from);
    // Files the next windows of each capped entry whose filed items have all
    // begun. Lock held.
    void TopUpItems(time_t now);
    // Drops items and ran records of windows that are over. Lock held.
    void DropFinished(time_t now);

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
    std::vector<Coverage> coverage; // parallel to entries
    int scheduleDistance = 0;        // the setting "ScheduleDistance", read at each load
    int m_forcedNextPlaylist = -1;

    // Second of the last countdown line, so a second check in the same second
    // does not fire the countdown presets twice.
    time_t m_lastCountdownTime = 0;

    std::shared_ptr<ScheduleCommandLink> m_commandLink;

    // Declared last: destroyed (joined) first, while the rest still exists.
    ScheduledCommandRunner commandRunner;
};

// Created by the daemon's start-up, deleted at shut-down.
extern Scheduler* scheduler;
