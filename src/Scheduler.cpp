/*
 * Files the windows of the schedule as items ordered by start time, and once a second runs the
 * commands that are due and starts, interrupts or leaves alone the playlists through the Player.
 * ScheduleProc drives it: it reports missed commands, reloads if needed, tops up items, checks
 * them, drops finished ones and joins finished command threads, in that order. Items point into
 * `entries`, so they are cleared before it changes; `ranItems` holds detached copies that carry
 * the ran state across reloads. The recursive schedule lock guards these containers, while
 * ScheduledCommandRunner has a lock of its own for its workers and queue.
 */
#include "Scheduler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "Player.h"
#include "WarningHolder.h"
#include "command.h"
#include "common.h"
#include "log.h"
#include "settings.h"

// Null at start, and the constructor does not set it; creating a Scheduler alone does not make it
// reachable here.
Scheduler* scheduler = nullptr;

namespace {

// Playlist items are told from command items by this text, so items filed for playlists have to
// carry exactly this command.
const char* const kStartPlaylist = "Start Playlist";

// A clock jump larger than this between ticks reloads the schedule.
constexpr time_t kClockJumpSeconds = 5;
// Ran records older than this are dropped at a reload after a date change.
constexpr time_t kRanRecordAge = 2 * 86400;
// Countdown presets are fired only below this many seconds.
constexpr time_t kPresetCountdownLimit = 1000;
// Odd and even days count from this date (day 0, even).
constexpr int kOddEvenYear = 2013;
constexpr int kOddEvenMonth = 7;
constexpr int kOddEvenDay = 15;
// The last day, counted from this week's Sunday, that odd/even entries expand.
constexpr int kOddEvenLastDay = 35;
// A player that does not reach idle after this many hard stops is left for
// the next second rather than spinning the main loop.
constexpr int kMaxStopAttempts = 10;
// "ScheduleDistance" beyond a year would only make each load walk days that
// the cap on items never files.
constexpr int kMaxScheduleDistanceDays = 366;

// Gives the local date as YYYYMMDD, for example 20241225.
int DateIntFromTime(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}


// Turns an argument into text for comparing and logging, so the number 5 and the text "5" count as
// equal. Arrays and objects are serialised, since jsoncpp cannot give them as a string.
std::string ArgText(const Json::Value& v) {
    if (v.isString() || v.isNumeric() || v.isBool()) {
        return v.asString();
    }
    if (v.isNull()) {
        return "";
    }
    return SaveJsonToString(v);
}

// Same command, window and arguments (count and first argument).
bool SameItem(const ScheduledItem& a, const ScheduledItem& b) {
    // Priority and entry index are left out, so a record is still found after entries have been
    // reordered. Two entries with the same playlist and window share one record for the same
    // reason.
    if (a.command != b.command || a.startTime != b.startTime || a.endTime != b.endTime ||
        a.args.size() != b.args.size()) {
        return false;
    }
    if (a.args.size() == 0) {
        return true;
    }
    // For a playlist the first argument is its name, so switching its repeat flag does not make an
    // item that has run look new.
    if (a.args.isArray() && b.args.isArray()) {
        return ArgText(a.args[0]) == ArgText(b.args[0]);
    }
    return a.args == b.args;
}

} // namespace

// Makes the detached copy kept in `ranItems`. `entry` is null because the copy outlives a reload,
// which destroys the entries; readers of records have to do without it.
ScheduledItem::ScheduledItem(ScheduledItem* other)
    : priority(other->priority),
      entry(nullptr),
      entryIndex(other->entryIndex),
      ran(other->ran),
      startTime(other->startTime),
      endTime(other->endTime),
      command(other->command),
      args(other->args) {}

// ---- scheduled command threads ----------------------------------------------

ScheduledCommandRunner::~ScheduledCommandRunner() {
    // A std::thread destroyed while joinable ends the program, so the workers are joined here at
    // the latest. A second Stop finds both lists empty and does nothing more.
    Stop();
}

// Waits for commands already running and drops those still queued. `stopping` is not cleared
// again, so from here on Run refuses every command.
void ScheduledCommandRunner::Stop() {
    std::list<Worker> all;
    {
        std::lock_guard<std::mutex> l(lock);
        stopping = true;
        if (!waiting.empty()) {
            LogWarn(VB_SCHEDULE, "Dropping %zu scheduled command%s not started before shut-down\n",
                    waiting.size(), waiting.size() == 1 ? "" : "s");
        }
        waiting.clear();
        // The threads are joined after the lock is released, because Work needs the lock to finish
        // and would otherwise wait forever. Swapping a std::list moves no nodes, so the Worker
        // pointers held by the threads stay valid.
        all.swap(workers);
    }
    for (auto& w : all) {
        if (w.thread.joinable()) {
            w.thread.join();
        }
    }
}

// True means the command was accepted, either on a thread of its own or in the queue, not that it
// has run. False means it was dropped: the runner is stopping, the queue is full or no thread
// could be started.
bool ScheduledCommandRunner::Run(const Json::Value& command) {
    std::lock_guard<std::mutex> l(lock);
    if (stopping) {
        return false;
    }
    // `running` counts threads that still take work. `workers` can be longer, as finished threads
    // stay in it until Reap joins them.
    if (running >= kMaxThreads) {
        if (waiting.size() >= kMaxQueued) {
            LogWarn(VB_SCHEDULE, "Scheduled command '%s' not run: %zu commands already wait\n",
                    command["command"].asString().c_str(), waiting.size());
            return false;
        }
        waiting.push_back(command);
        return true;
    }
    // The node is added before the thread starts, so that the thread can be given its address;
    // list nodes do not move when others come or go.
    workers.emplace_back();
    Worker* w = &workers.back();
    try {
        w->thread = std::thread(&ScheduledCommandRunner::Work, this, w, command);
    } catch (const std::system_error& e) {
        // No thread was started for this node. Left in the list it would never be marked done, and
        // Reap would never remove it.
        workers.pop_back();
        LogErr(VB_SCHEDULE, "Could not start a thread for scheduled command '%s': %s\n",
               command["command"].asString().c_str(), ThreadCreateErrorText(e.code().value()));
        return false;
    }
    // The lock is still held, so even a command that returns at once cannot reach the matching
    // decrement before this increment.
    ++running;
    return true;
}

// Runs its own command and then takes queued ones until none is left. The lock lasts only to the
// end of each round, so no command runs under it.
void ScheduledCommandRunner::Work(Worker* worker, Json::Value command) {
    SetThreadName("rix-sched-cmd");
    for (;;) {
        // The result is the command framework's; the scheduler reads none.
        CommandManager::INSTANCE.run(command);
        std::lock_guard<std::mutex> l(lock);
        // Finding the queue empty and giving up the place happen under one lock. Run therefore
        // either sees a free place or queues a command that a worker will still pick up; apart, a
        // queued command could be left with no worker.
        if (stopping || waiting.empty()) {
            worker->done = true;
            --running;
            return;
        }
        command = std::move(waiting.front());
        waiting.pop_front();
    }
}

// Collects finished threads without waiting for busy ones. They are moved out under the lock and
// joined outside it, so Run and the workers are held up only briefly.
void ScheduledCommandRunner::Reap() {
    std::list<Worker> finished;
    {
        std::lock_guard<std::mutex> l(lock);
        for (auto it = workers.begin(); it != workers.end();) {
            // Taken before the splice, after which `it` belongs to the other list and would lead
            // the loop there.
            auto next = std::next(it);
            if (it->done) {
                finished.splice(finished.end(), workers, it);
            }
            it = next;
        }
    }
    for (auto& w : finished) {
        w.thread.join(); // it has set `done` and only returns
    }
}

// Includes threads that have finished but have not been joined yet.
size_t ScheduledCommandRunner::Threads() {
    std::lock_guard<std::mutex> l(lock);
    return workers.size();
}

// ---- life -------------------------------------------------------------------

Scheduler::Scheduler() {
    disabled = getSettingInt("DisableScheduler", 0) == 1;
    if (disabled && getRixmode() == PLAYER_MODE) {
        WarningHolder::AddWarning("Rix Scheduler is disabled");
        LogWarn(VB_SCHEDULE, "Scheduler is disabled!\n");
    }
    // Set before the first tick, so that the start does not look like a clock jump and a tick in
    // the same second does nothing.
    lastProcessTime = GetScheduleTime();
    LoadScheduleFromFile();
    // Comes last, so the registered commands find a schedule that is already loaded.
    RegisterCommands();
}

void Scheduler::RegisterCommands() {
    // Shared with the registered commands for as long as any of them lives.
    static std::shared_ptr<ScheduleCommandLink> shared = std::make_shared<ScheduleCommandLink>();
    m_commandLink = shared;
    bool registered;
    {
        std::lock_guard<std::mutex> l(shared->lock);
        // A later Scheduler only redirects the link. The commands are added just once, as long as
        // both are still listed as alive.
        shared->scheduler = this;
        registered = shared->alive.size() == 2;
    }
    if (!registered) {
        CommandManager::INSTANCE.addCommand(new StartNextItemCommand(shared));
        CommandManager::INSTANCE.addCommand(new ExtendScheduleCommand(shared));
    }
}

Scheduler::~Scheduler() {
    if (m_commandLink) {
        std::lock_guard<std::mutex> l(m_commandLink->lock);
        // A newer Scheduler may have taken over the link, and its pointer must not be cleared by
        // the older one.
        if (m_commandLink->scheduler == this) {
            m_commandLink->scheduler = nullptr;
        }
    }
    std::lock_guard<std::recursive_mutex> lock(m_scheduleLock);
    ClearScheduledItems();
    ranItems.clear();
    entries.clear();
}

void Scheduler::ReloadScheduleFile() {
    // Only leaves a request. The loading is done by ScheduleProc at its next new second, once
    // missed commands have been reported.
    reloadRequested = true;
}

void Scheduler::StopCommands() {
    commandRunner.Stop();
}

// ---- loading ----------------------------------------------------------------

bool Scheduler::PlaylistFileFor(const ScheduleEntry& entry, std::string& path,
                                std::string& warning) {
    const char* kind = entry.sequence ? "Sequence" : "Playlist";
    path = entry.sequence ? getRixMediaDir("/sequences") + "/" + entry.playlist
                          : getRixMediaDir("/playlists") + "/" + entry.playlist + ".json";
    // Filled in whether or not the file exists, because callers also need the exact text to remove
    // an earlier warning.
    warning = std::string("Scheduled ") + kind + " '" + entry.playlist + "' does not exist";
    return FileExists(path);
}

void Scheduler::LoadScheduleFromFile() {
    const std::string path = getRixMediaDir("/config") + "/schedule.json";
    LogDebug(VB_SCHEDULE, "Loading Schedule from %s\n", path.c_str());

    // Cleared before the file is read, so a request that arrives during the load leads to another
    // load instead of being lost.
    reloadRequested = false;
    // Noted even if reading fails; otherwise ScheduleProc would see an old date and reload every
    // second.
    lastLoadDate = DateIntFromTime(GetScheduleTime());

    std::lock_guard<std::recursive_mutex> lock(m_scheduleLock);
    ClearScheduledItems(); // items point into entries
    entries.clear();
    coverage.clear();

    Json::Value root;
    if (FileExists(path)) {
        if (!LoadJsonFromFile(path, root)) {
            LogErr(VB_SCHEDULE, "Could not read the schedule %s\n", path.c_str());
        } else if (!root.isArray()) {
            LogErr(VB_SCHEDULE, "The schedule %s is not a JSON array, nothing scheduled\n",
                   path.c_str());
            root = Json::Value();
        }
    } else {
        LogInfo(VB_SCHEDULE, "No schedule file %s, nothing scheduled\n", path.c_str());
    }

    // The type is tested again because a failed read may leave something other than an array in
    // `root`; the schedule is then empty.
    for (Json::ArrayIndex i = 0; root.isArray() && i < root.size(); ++i) {
        ScheduleEntry entry;
        if (!entry.LoadFromJson(root[i])) {
            continue;
        }
        if (!entry.playlist.empty()) {
            std::string file;
            std::string warning;
            bool exists = PlaylistFileFor(entry, file, warning);
            // A disabled entry is kept even if its file is missing. An enabled one is left out and
            // raises a warning.
            if (entry.enabled && !exists) {
                LogErr(VB_SCHEDULE, "ERROR: Scheduled %s '%s' does not exist\n",
                       entry.sequence ? "Sequence" : "Playlist", entry.playlist.c_str());
                WarningHolder::AddWarning(warning);
                continue;
            }
            WarningHolder::RemoveWarning(warning);
        }
        // Entries are numbered by their place in this list, not in the file, since unusable ones
        // are skipped. That number serves as index and as priority, so an earlier entry wins over
        // a later one.
        entries.push_back(entry);
    }

    coverage.assign(entries.size(), Coverage());
    scheduleDistance = getSettingInt("ScheduleDistance", 0);
    if (scheduleDistance > kMaxScheduleDistanceDays) {
        LogWarn(VB_SCHEDULE, "ScheduleDistance %d is more than %d days, using %d\n",
                scheduleDistance, kMaxScheduleDistanceDays, kMaxScheduleDistanceDays);
        scheduleDistance = kMaxScheduleDistanceDays;
    }
    // Filing starts only when the list is complete: items keep pointers to the entries, and a
    // push_back could move them. `coverage` has its final size by then too.
    for (size_t i = 0; i < entries.size(); ++i) {
        AddScheduledItems(&entries[i], (int)i);
    }

    SchedulePrint();
    if (WillLog(LOG_LEVEL_EXCESS, VB_SCHEDULE)) {
        DumpScheduledItems();
    }
}

void Scheduler::AddScheduledItems(ScheduleEntry* entry, int entryIndex) {
    std::lock_guard<std::recursive_mutex> lock(m_scheduleLock);
    if (!entry->enabled) {
        return;
    }
    if (!entry->playlist.empty()) {
        std::string file;
        std::string warning;
        if (!PlaylistFileFor(*entry, file, warning)) {
            LogErr(VB_SCHEDULE, "ERROR: Scheduled %s '%s' does not exist\n",
                   entry->sequence ? "Sequence" : "Playlist", entry->playlist.c_str());
            WarningHolder::AddWarning(warning);
            // Switching the entry off also makes TopUpItems pass it by and marks it '-' in the
            // printed schedule.
            entry->enabled = false;
            return;
        }
        WarningHolder::RemoveWarning(warning);
    }

    FileWindows(entry, entryIndex, 0);
}

// Files up to kMaxItemsPerEntry windows of one entry. A load passes 0 for `from`; a top-up passes
// the start of the first window left out earlier. The same days are walked both times and windows
// before `from` are skipped. The caller holds the schedule lock.
void Scheduler::FileWindows(ScheduleEntry* entry, int entryIndex, time_t from) {
    const time_t now = GetScheduleTime();
    struct tm today;
    localtime_r(&now, &today);
    const int w = today.tm_wday;
    const bool isPlaylist = !entry->playlist.empty();

    Coverage cov;
    size_t skipAtFrom = 0;
    if (entryIndex >= 0 && (size_t)entryIndex < coverage.size()) {
        cov.lastStart = coverage[entryIndex].lastStart;
        // Several windows can share one start second. If the cap fell between two of them,
        // `nextStart` is that second and `filedAtNext` is 1, so the top-up skips the first and
        // files the second.
        if (from != 0 && from == coverage[entryIndex].nextStart) {
            skipAtFrom = coverage[entryIndex].filedAtNext;
        }
    }
    size_t skippedAtFrom = 0;
    size_t filed = 0;
    size_t filedAtLast = 0; // windows filed at `lastFiled`
    time_t lastFiled = 0;
    // False once the cap is reached: the windows from `cov.nextStart` on wait
    // for a top-up.
    auto file = [&](time_t start, time_t end) {
        // A window that is over would only be marked ran; a command whose
        // second went by before this load was never due under this schedule.
        if (start < from || (isPlaylist ? end <= now : (from == 0 && start < now))) {
            return true;
        }
        if (!DateInRange(start, entry->startDateInt, entry->endDateInt)) {
            return true;
        }
        // Windows come in start order, so those filed before are the ones
        // before `from`, and the first few at `from` itself.
        if (start == from && skippedAtFrom < skipAtFrom) {
            ++skippedAtFrom;
            return true;
        }
        // The cap is tested when one more window turns up, so `more` is set only if something is
        // really left to file.
        if (filed == kMaxItemsPerEntry) {
            cov.more = true;
            cov.nextStart = start;
            cov.filedAtNext = start == lastFiled ? filedAtLast : 0;
            return false;
        }
        auto item = std::make_unique<ScheduledItem>();
        item->priority = entryIndex;
        item->entryIndex = entryIndex;
        item->entry = entry;
        item->startTime = start;
        item->ran = false;
        if (isPlaylist) {
            item->command = kStartPlaylist;
            item->args = Json::Value(Json::arrayValue);
            item->args.append(entry->playlist);
            item->args.append(entry->repeat ? "true" : "false");
            item->args.append("false");
            item->endTime = end;
            // Items are built anew at each load, so the ran state comes from the records. Without
            // it, a playlist already started would start again after a reload within its window.
            auto records = ranItems.find(start);
            if (records != ranItems.end()) {
                for (const auto& record : records->second) {
                    if (SameItem(*record, *item)) {
                        // The record carries the last state: a re-armed or
                        // interrupted item stays startable across a reload.
                        item->ran = record->ran;
                        if (item->ran) {
                            LogDebug(VB_SCHEDULE, "Marking playlist item as already ran:\n");
                            DumpScheduledItem(item->startTime, item.get());
                        }
                        break;
                    }
                }
            }
        } else {
            item->command = entry->command;
            item->args = entry->args;
            // A command has no duration; an end equal to its start lets DropFinished remove it
            // soon after its second.
            item->endTime = start;
        }
        items[start].push_back(std::move(item));
        ++filed;
        filedAtLast = start == lastFiled ? filedAtLast + 1 : 1;
        lastFiled = start;
        // TopUpItems waits for this time, when the last item filed so far has begun.
        cov.lastStart = std::max(cov.lastStart, start);
        return true;
    };
    // One day's windows at a time, so that a day of minute repeats is never
    // held whole.
    auto day = [&](int d) {
        // The entry's vector is used as scratch space, because pushStartEndTimes appends to
        // whatever is in it.
        entry->startEndTimes.clear();
        entry->pushStartEndTimes(d, timeDelta, timeDeltaThreshold);
        bool goOn = true;
        for (const auto& window : entry->startEndTimes) {
            if (!(goOn = file(window.first, window.second))) {
                break;
            }
        }
        entry->startEndTimes.clear();
        return goOn;
    };

    if (entry->dayIndex == SCHEDULE_DAY_ODD || entry->dayIndex == SCHEDULE_DAY_EVEN) {
        // Calendar days, so the parity never slips by a day while daylight
        // saving moves local midnight against standard time.
        const long n = DaysFromCivil(today.tm_year + 1900, today.tm_mon + 1, today.tm_mday) -
                       DaysFromCivil(kOddEvenYear, kOddEvenMonth, kOddEvenDay);
        // Compared with 0 and not with 1, because the remainder is -1 for odd days before the base
        // date. Example: 2013-07-18 is 3 days after it and counts as odd.
        const bool odd = (n % 2) != 0;
        const bool todayMatches = (entry->dayIndex == SCHEDULE_DAY_ODD) == odd;
        int d = w;
        bool goOn = true;
        if (!todayMatches) {
            // Yesterday's window may run past midnight and still be open. On a Wednesday (w = 3)
            // that does not match, the days filed are 2, 4, 6 and so on up to 34.
            goOn = day(w - 1);
            d = w + 1;
        }
        for (; goOn && d <= kOddEvenLastDay; d += 2) {
            goOn = day(d);
        }
    } else {
        const int mask = ScheduleDayMask(entry->dayIndex);
        const int kSaturdayBit = 0x100;
        bool goOn = true;
        // Last night belongs to the previous week only on a Sunday. On other days the loop below
        // starts from this week's Sunday and so covers yesterday.
        if (w == 0 && (mask & kSaturdayBit)) {
            // Last night's window may still be open.
            goOn = day(-1);
        }
        // Whole weeks are filed: a distance of 0 gives the current week, and 10 gives this one and
        // the next.
        for (int k = 0; goOn && k <= scheduleDistance; k += 7) {
            for (int wd = 0; goOn && wd < 7; ++wd) {
                // Shifting right walks from Sunday to Saturday; wd = 1 tests 0x2000, which is
                // Monday.
                if (mask & (0x4000 >> wd)) {
                    goOn = day(k + wd);
                }
            }
        }
    }
    // A day of minute repeats left a buffer of 1,440 windows: give it back.
    std::vector<std::pair<time_t, time_t>>().swap(entry->startEndTimes);
    if (entryIndex >= 0 && (size_t)entryIndex < coverage.size()) {
        coverage[entryIndex] = cov;
    }
}

// Files the next batch for entries that hit the cap, once the last item of the previous batch has
// begun. It takes no lock, so callers must hold the schedule lock.
void Scheduler::TopUpItems(time_t now) {
    for (size_t i = 0; i < entries.size() && i < coverage.size(); ++i) {
        const Coverage& cov = coverage[i];
        if (cov.more && cov.lastStart <= now && entries[i].enabled) {
            FileWindows(&entries[i], (int)i, cov.nextStart);
        }
    }
}

void Scheduler::DropFinished(time_t now) {
    for (auto it = items.begin(); it != items.end() && it->first < now;) {
        auto& list = it->second;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const std::unique_ptr<ScheduledItem>& item) {
                                      // An item that has not run stays until CheckScheduledItems
                                      // has marked it. A disabled scheduler marks nothing, so
                                      // there the end time alone decides; otherwise old items
                                      // would pile up.
                                      return item->endTime < now && (item->ran || disabled);
                                  }),
                   list.end());
        it = list.empty() ? items.erase(it) : std::next(it);
    }
    // A record is read only when a reload files its window again, which it
    // never does for a window that is over.
    for (auto it = ranItems.begin(); it != ranItems.end() && it->first < now;) {
        auto& list = it->second;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const std::unique_ptr<ScheduledItem>& record) {
                                      return record->endTime < now;
                                  }),
                   list.end());
        it = list.empty() ? ranItems.erase(it) : std::next(it);
    }
}

void Scheduler::ClearScheduledItems() {
    std::lock_guard<std::recursive_mutex> lock(m_scheduleLock);
    // Destroys the items, so a ScheduledItem pointer obtained earlier is invalid after this.
    items.clear();
}

// ---- ran records ------------------------------------------------------------

void Scheduler::SetItemRan(ScheduledItem* item, bool ran) {
    // Sets the state on the item and on its record, so that a reload finds it again. This holds
    // for false as well: a re-armed item must not come back as ran.
    std::lock_guard<std::recursive_mutex> lock(m_scheduleLock);
    item->ran = ran;
    auto& records = ranItems[item->startTime];
    bool found = false;
    for (auto& record : records) {
        if (SameItem(*record, *item)) {
            record->ran = ran;
            found = true;
        }
    }
    if (!found) {
        records.push_back(std::make_unique<ScheduledItem>(item));
    }
}

// ---- the tick ---------------------------------------------------------------

void Scheduler::ScheduleProc() {
    const time_t now = GetScheduleTime();
    // The loop may call more often than once a second; the extra calls end here.
    if (now == lastProcessTime) {
        return;
    }
    const time_t previous = lastProcessTime;
    lastProcessTime = now;

    std::lock_guard<std::recursive_mutex> lock(m_scheduleLock);
    // Weekdays are counted from the current week and sun times depend on the date, so a new day
    // needs a fresh expansion. The absolute difference also catches a clock set back: a step of 5
    // seconds passes, 6 reloads.
    if (lastLoadDate != DateIntFromTime(now) || std::llabs((long long)(now - previous)) > kClockJumpSeconds) {
        reloadRequested = true;
        for (auto it = ranItems.begin(); it != ranItems.end();) {
            if (it->first < now - kRanRecordAge) {
                it = ranItems.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (reloadRequested) {
        // A reload drops windows that have ended, so commands whose second
        // went by during a held-up loop or a clock jump are reported first.
        PassOverMissedCommands(now);
        LoadScheduleFromFile();
    }
    // Done before the check, so that an item filed now and already due is handled in the same
    // tick. DropFinished comes after it, because the check is what marks items as ran.
    TopUpItems(now);
    CheckScheduledItems(false);
    DropFinished(now);
    commandRunner.Reap();
}

void Scheduler::PassOverMissedCommands(time_t now) {
    if (disabled) {
        return;
    }
    for (auto& slot : items) {
        // Slots are in time order, so nothing after this one is missed. A command due exactly now
        // is left alone, as the reload files it again and the check then runs it.
        if (slot.first >= now) {
            break;
        }
        for (auto& item : slot.second) {
            if (!item->ran && item->command != kStartPlaylist) {
                RunCommandItem(item.get(), slot.first, now);
            }
        }
    }
}

void Scheduler::CheckScheduledItems(bool restarted) {
    if (disabled) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(m_scheduleLock);
    const time_t now = GetScheduleTime();

    // Past and present slots are worked through in time order. The first future slot only gets its
    // countdown and ends the loop.
    for (auto& slot : items) {
        const time_t when = slot.first;
        if (when > now) {
            CountDown(when, slot.second, now);
            break;
        }
        for (auto& owned : slot.second) {
            ScheduledItem* item = owned.get();
            if (item->ran) {
                continue;
            }
            if (item->command != kStartPlaylist) {
                RunCommandItem(item, when, now);
            } else {
                CheckPlaylistItem(item, now, restarted);
            }
        }
    }
}

// `when` is the item's slot. Marking it as ran in both cases means a command runs at most once and
// a missed one is logged only once.
void Scheduler::RunCommandItem(ScheduledItem* item, time_t when, time_t now) {
    if (when == now) {
        LogDebug(VB_SCHEDULE, "Running scheduled item:\n");
        DumpScheduledItem(when, item);
        Json::Value cmd;
        cmd["command"] = item->command;
        cmd["args"] = item->args;
        // Without an entry the multisync settings fall back to off and no hosts.
        cmd["multisyncCommand"] = item->entry ? item->entry->multisyncCommand : false;
        cmd["multisyncHosts"] = item->entry ? item->entry->multisyncHosts : "";
        // The runner's thread owns its copy; the tick never waits for a command.
        commandRunner.Run(cmd);
    } else {
        // Its second went by while the loop was held up or the clock jumped;
        // a command is never run late.
        char buf[32] = "";
        struct tm tm;
        localtime_r(&when, &tm);
        strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
        LogWarn(VB_SCHEDULE, "Missed scheduled command '%s' due at %s (%lld seconds late), not run\n",
                item->command.c_str(), buf, (long long)(now - when));
    }
    SetItemRan(item, true);
}

// Tells whether a more important playlist could start now: its window is open, it has not run and
// its priority number is smaller. Callers then leave their own item not ran and let the other go
// first.
bool Scheduler::HigherPriorityPlaylistDue(const ScheduledItem* item, time_t now) {
    const Player& player = Player::INSTANCE;
    for (const auto& slot : items) {
        if (slot.first > now) {
            break;
        }
        for (const auto& other : slot.second) {
            if (other.get() == item || other->ran || other->command != kStartPlaylist ||
                other->priority >= item->priority || other->endTime <= now || !other->entry) {
                continue;
            }
            if (player.forceStopped && other->startTime == player.origStartTime &&
                player.forceStoppedPlaylist == other->entry->playlist) {
                continue; // stopped by hand; the check will not start it again
            }
            return true;
        }
    }
    return false;
}

// Asks for a hard stop up to kMaxStopAttempts times. On false the caller leaves its item not ran,
// so the next tick tries again.
bool Scheduler::StopUntilIdle() {
    Player& player = Player::INSTANCE;
    for (int i = 0; i < kMaxStopAttempts && player.GetStatus() != RIX_STATUS_IDLE; ++i) {
        player.StopNow(1);
    }
    if (player.GetStatus() != RIX_STATUS_IDLE) {
        LogErr(VB_SCHEDULE, "Playlist '%s' did not stop after %d attempts, trying again later\n",
               player.GetPlaylistName().c_str(), kMaxStopAttempts);
        return false;
    }
    return true;
}

// Decides for one item whose start has come. It either starts it, marks it as ran because there is
// nothing left to do, or returns with it unchanged, in which case the next tick decides again.
void Scheduler::CheckPlaylistItem(ScheduledItem* item, time_t now, bool restarted) {
    LogDebug(VB_SCHEDULE, "Checking scheduled 'Start Playlist'\n");
    DumpScheduledItem(item->startTime, item);

    Player& player = Player::INSTANCE;
    const ScheduleEntry* entry = item->entry;

    if (item->endTime <= now) {
        if (item->entryIndex == m_forcedNextPlaylist) {
            // Otherwise a later window of the same entry would be re-armed as if it had been
            // interrupted.
            m_forcedNextPlaylist = -1; // its window is over, nothing to bring back
        }
        SetItemRan(item, true);
        return;
    }
    if (player.forceStopped && item->startTime == player.origStartTime &&
        player.forceStoppedPlaylist == entry->playlist) {
        // Stopped by hand: not started again in the same window.
        SetItemRan(item, true);
        return;
    }

    const int status = player.GetStatus();
    if (status == RIX_STATUS_PLAYING) {
        const std::string playing = player.GetPlaylistName();
        // The end may match either the original or the current stop time, so a playlist whose stop
        // was moved still counts as this item.
        if (playing == entry->playlist && player.WasScheduled() &&
            player.GetRepeat() == (entry->repeat ? 1 : 0) &&
            (item->endTime == player.origStopTime || item->endTime == player.stopTime) &&
            player.GetStopMethod() == entry->stopType) {
            SetItemRan(item, true); // already playing
            return;
        }
        if (!player.WasScheduled()) {
            // A playlist that was not started by the schedule gives way whatever its priority.
            if (HigherPriorityPlaylistDue(item, now) || !StopUntilIdle()) {
                return;
            }
            StartItemPlaylist(item, restarted);
            return;
        }
        // Smaller numbers are more important, and an equal number does not interrupt: with entry 2
        // playing, only entries 0 and 1 go on from here.
        if (item->priority >= player.priority || HigherPriorityPlaylistDue(item, now)) {
            return; // wait for the playing one, or let the more important item go first
        }

        // Interrupt: the playing entry comes back when this one ends.
        auto interrupted = items.find(player.origStartTime);
        if (interrupted != items.end()) {
            for (auto& other : interrupted->second) {
                if (other->command == kStartPlaylist && other->entry &&
                    other->entry->playlist == playing) {
                    // Makes the interrupted item startable again. `m_forcedNextPlaylist` lets
                    // CheckIfShouldBePlayingNow re-arm it even if its entry does not repeat.
                    SetItemRan(other.get(), false);
                    m_forcedNextPlaylist = other->entryIndex;
                }
            }
        }
        const bool forced = player.origStopTime > player.stopTime;
        const int method = player.GetStopMethod();
        if (method == SCHEDULE_STOP_GRACEFUL || method == SCHEDULE_STOP_GRACEFUL_LOOP) {
            LogInfo(VB_SCHEDULE, "Stopping '%s' gracefully for higher-priority '%s'\n",
                    playing.c_str(), entry->playlist.c_str());
            player.StopGracefully(forced, method == SCHEDULE_STOP_GRACEFUL_LOOP);
            // Starting now would cut the graceful stop short; the item stays
            // not ran and starts once the player is idle.
            return;
        }
        player.StopNow(forced);
        StartItemPlaylist(item, restarted);
        return;
    }
    if (status == RIX_STATUS_IDLE) {
        // The interrupted and the interrupting item can both be waiting at this point; this lets
        // the more important one start first.
        if (HigherPriorityPlaylistDue(item, now)) {
            return;
        }
        StartItemPlaylist(item, restarted);
        return;
    }
    // Stopping or paused: look again next second.
}

void Scheduler::StartItemPlaylist(ScheduledItem* item, bool restarted) {
    const ScheduleEntry* entry = item->entry;
    LogDebug(VB_SCHEDULE, "Starting Scheduled Playlist:\n");
    DumpScheduledItem(item->startTime, item);

    int position = 0;
    if (restarted && getSetting("resumePlaylist") == entry->playlist) {
        // The saved position is used once and cleared, so a later start of the same playlist
        // begins at the top.
        position = getSettingInt("resumePosition", 0);
        SetSetting("resumePlaylist", "");
        SetSetting("resumePosition", 0);
        LogInfo(VB_SCHEDULE, "Resuming playlist '%s' at position %d after a restart\n",
                entry->playlist.c_str(), position);
    }
    if (!Player::INSTANCE.StartScheduledPlaylist(entry->playlist, position, entry->repeat ? 1 : 0,
                                                 item->entryIndex, item->entryIndex,
                                                 item->startTime, item->endTime,
                                                 entry->stopType)) {
        // A failed start is only logged. The item is still marked as ran below, so it is not tried
        // again each second.
        LogErr(VB_SCHEDULE, "Could not start scheduled playlist '%s'\n", entry->playlist.c_str());
    }
    if (item->entryIndex == m_forcedNextPlaylist) {
        m_forcedNextPlaylist = -1; // brought back; do not re-arm it again
    }
    SetItemRan(item, true);
}

void Scheduler::CountDown(time_t when, const std::vector<std::unique_ptr<ScheduledItem>>& list,
                          time_t now) {
    const long long d = (long long)(when - now);
    // Due at multiples of 300 seconds above 300, then at 300, 240, 180 and 120, then at 60 down to
    // 20 in tens, and from 10 on at each second. The last condition needs no lower bound, since
    // callers pass only future times.
    const bool due = (d > 300 && d % 300 == 0) || (d >= 61 && d <= 300 && d % 60 == 0) ||
                     (d >= 11 && d <= 60 && d % 10 == 0) || d <= 10;
    // CheckIfShouldBePlayingNow also leads here, so the presets could otherwise fire twice in one
    // second.
    if (!due || now == m_lastCountdownTime) {
        return;
    }
    m_lastCountdownTime = now;
    LogDebug(VB_SCHEDULE, "Scheduled Item%s running in %d second%s:\n", list.size() > 1 ? "s" : "",
             (int)d, d == 1 ? "" : "s");
    for (const auto& item : list) {
        DumpScheduledItem(when, item.get());
        if (item->command == kStartPlaylist && d < kPresetCountdownLimit && item->entry) {
            char name[48];
            // Padded to three digits: 60 seconds gives "PLAYLIST_START_TMINUS_060". The limit of
            // 1000 keeps the number within them.
            snprintf(name, sizeof(name), "PLAYLIST_START_TMINUS_%03d", (int)d);
            CommandManager::INSTANCE.TriggerPreset(name,
                                                   {{"PLAYLIST_NAME", item->entry->playlist}});
        }
    }
}

// Re-arms playlists whose window is open and then runs the normal check, which picks one by
// priority. Items of repeating entries are re-armed, and with a non-zero `ignoreRepeat` the others
// are too; those of `skipEntryIndex` stay as they are.
void Scheduler::CheckIfShouldBePlayingNow(int ignoreRepeat, int skipEntryIndex) {
    if (disabled) {
        return;
    }
    LogDebug(VB_SCHEDULE, "CheckIfShouldBePlayingNow(%d, %d)\n", ignoreRepeat, skipEntryIndex);
    std::lock_guard<std::recursive_mutex> lock(m_scheduleLock);
    const time_t now = GetScheduleTime();
    Player& player = Player::INSTANCE;
    TopUpItems(now);

    for (auto& slot : items) {
        if (slot.first > now) {
            break;
        }
        LogExcess(VB_SCHEDULE, "Checking scheduled items:\n");
        for (auto& owned : slot.second) {
            ScheduledItem* item = owned.get();
            DumpScheduledItemAt(LOG_LEVEL_EXCESS, slot.first, item);
            if (item->command != kStartPlaylist || !item->entry) {
                continue;
            }
            if (now >= item->endTime) {
                LogExcess(VB_SCHEDULE, "End time is in the past, skipping item\n");
                continue;
            }
            bool rearm = ignoreRepeat != 0;
            if (item->entryIndex == m_forcedNextPlaylist) {
                LogExcess(VB_SCHEDULE, "This item entry index == m_forcedNextPlaylist\n");
                rearm = true;
            }
            // The playlist the player is busy with is left alone, so that it is not marked for
            // another start.
            if (player.GetStatus() != RIX_STATUS_IDLE &&
                player.GetPlaylistName() == item->entry->playlist) {
                continue;
            }
            if (item->entryIndex != skipEntryIndex && (rearm || item->entry->repeat)) {
                SetItemRan(item, false);
                LogExcess(VB_SCHEDULE, "Item run status reset\n");
            }
        }
    }
    LogExcess(VB_SCHEDULE, "Done checking list, proceeding to call CheckScheduledItems()\n");
    CheckScheduledItems(getSettingInt("restarted", 0) == 1);
}

// Gives the earliest playlist item that has not run, whether its window is open or still to come,
// or null if there is none. The pointer lasts only until items are dropped or reloaded, so the
// caller must hold the schedule lock while using it.
ScheduledItem* Scheduler::GetNextScheduledPlaylist() {
    std::lock_guard<std::recursive_mutex> lock(m_scheduleLock);
    for (auto& slot : items) {
        for (auto& item : slot.second) {
            if (!item->ran && item->command == kStartPlaylist && item->entry) {
                return item.get();
            }
        }
    }
    return nullptr;
}

bool Scheduler::StartNextScheduledItemNow() {
    std::lock_guard<std::recursive_mutex> lock(m_scheduleLock);
    ScheduledItem* item = GetNextScheduledPlaylist();
    if (!item) {
        LogInfo(VB_SCHEDULE, "No scheduled playlist to start now\n");
        return false;
    }
    Player& player = Player::INSTANCE;
    if (player.GetStatus() != RIX_STATUS_IDLE) {
        LogDebug(VB_SCHEDULE, "Force-Stopping running playlist\n");
        player.StopNow(1);
    }
    LogDebug(VB_SCHEDULE, "Force-Starting next scheduled playlist now:\n");
    DumpScheduledItem(item->startTime, item);
    const ScheduleEntry* entry = item->entry;
    // The start is now but the end stays that of the window, so a playlist started early plays
    // through to its scheduled end. The item is not marked as ran here; when its own time comes,
    // CheckPlaylistItem recognises it as already playing.
    if (!player.StartScheduledPlaylist(entry->playlist, 0, entry->repeat ? 1 : 0, item->entryIndex,
                                       item->entryIndex, GetScheduleTime(), item->endTime,
                                       entry->stopType)) {
        LogErr(VB_SCHEDULE, "Could not start scheduled playlist '%s'\n", entry->playlist.c_str());
        return false;
    }
    return true;
}

// ---- texts and listings -----------------------------------------------------

std::string Scheduler::GetDayTextFromDayIndex(int dayIndex) {
    static const char* const kTexts[] = {
        "Sunday",     "Monday",   "Tuesday",  "Wednesday",   "Thursday", "Friday",
        "Saturday",   "Everyday", "Weekdays", "Weekends",    "Mon/Wed/Fri",
        "Tues-Thurs", "Sun-Thurs", "Fri/Sat", "Odd Days",    "Even Days"};
    if (dayIndex >= 0 && dayIndex < (int)(sizeof(kTexts) / sizeof(kTexts[0]))) {
        return kTexts[dayIndex];
    }
    if (dayIndex & SCHEDULE_DAY_MASK_FLAG) {
        static const char kLetters[] = "SMTWTFS";
        std::string text = "Mask: ";
        for (int wd = 0; wd < 7; ++wd) {
            // 0x10000 | 0x4000 | 0x100 gives "Mask: S-----S".
            text += (dayIndex & (0x4000 >> wd)) ? kLetters[wd] : '-';
        }
        return text;
    }
    return "Error";
}

void Scheduler::SchedulePrint() {
    std::lock_guard<std::recursive_mutex> lock(m_scheduleLock);
    if (disabled) {
        LogInfo(VB_SCHEDULE, "WARNING: Scheduler is currently disabled\n");
    }
    LogInfo(VB_SCHEDULE,
            "Current Schedule: (Status: '+' = Enabled, '-' = Disabled, '!' = Outside Date "
            "Range, '*' = Repeat, Stop (G)raceful/(L)oop/(H)ard\n");
    LogInfo(VB_SCHEDULE,
            "Stat Start & End Dates       Days          Start & End Times   Playlist/Command\n");
    LogInfo(VB_SCHEDULE,
            "---- ----------------------- ------------- ------------------- "
            "---------------------------------------------\n");
    const time_t now = GetScheduleTime();
    for (const ScheduleEntry& e : entries) {
        const char stop = e.stopType == SCHEDULE_STOP_HARD           ? 'H'
                          : e.stopType == SCHEDULE_STOP_GRACEFUL_LOOP ? 'L'
                          : e.stopType == SCHEDULE_STOP_GRACEFUL      ? 'G'
                                                                      : '?';
        const bool isPlaylist = !e.playlist.empty();
        // Dates are split back from their integers: 20241225 / 10000 is 2024, 1225 / 100 is 12 and
        // the rest is 25. The day column is 13 wide, just enough for "Mask: " and seven letters.
        LogInfo(VB_SCHEDULE, "%c%c%c%c %04d-%02d-%02d - %04d-%02d-%02d %-13.13s %-8.8s %c %-8.8s %s\n",
                e.enabled ? '+' : '-',
                DateInRange(now, e.startDateInt, e.endDateInt) ? ' ' : '!', e.repeat ? '*' : ' ',
                stop, e.startDateInt / 10000, e.startDateInt % 10000 / 100, e.startDateInt % 100,
                e.endDateInt / 10000, e.endDateInt % 10000 / 100, e.endDateInt % 100,
                GetDayTextFromDayIndex(e.dayIndex).c_str(), e.startTime.c_str(),
                isPlaylist ? '-' : ' ', isPlaylist ? e.endTime.c_str() : "",
                isPlaylist ? e.playlist.c_str() : e.command.c_str());
    }
    LogDebug(VB_SCHEDULE, "//////////////////////////////////////////////////\n");
}

void Scheduler::DumpScheduledItemAt(int level, time_t when, const ScheduledItem* item) {
    // Tested first, so that no texts are built for lines that would not be written; this is called
    // often.
    if (!WillLog(level, VB_SCHEDULE)) {
        return;
    }
    char timeText[64] = "";
    ctime_r(&when, timeText);
    size_t len = strlen(timeText);
    // ctime_r ends its text with a newline, which would break the log line in two.
    if (len > 0 && timeText[len - 1] == '\n') {
        timeText[len - 1] = '\0';
    }
    std::string argText;
    if (item->args.isArray()) {
        for (Json::ArrayIndex i = 0; i < item->args.size(); ++i) {
            argText += "\"" + ArgText(item->args[i]) + "\" ";
        }
    } else if (!item->args.isNull()) {
        argText += "\"" + ArgText(item->args) + "\" ";
    }
    _LogWrite(__FILE__, __LINE__, level, VB_SCHEDULE, "%s: %2d '%s' - '%s'\n", timeText,
              item->priority, item->command.c_str(), argText.c_str());
}

void Scheduler::DumpScheduledItem(time_t when, ScheduledItem* item) {
    DumpScheduledItemAt(LOG_LEVEL_DEBUG, when, item);
}

void Scheduler::DumpScheduledItems() {
    std::lock_guard<std::recursive_mutex> lock(m_scheduleLock);
    LogDebug(VB_SCHEDULE, "DumpScheduledItems()\n");
    for (auto& slot : items) {
        for (auto& item : slot.second) {
            DumpScheduledItem(slot.first, item.get());
        }
    }
}
