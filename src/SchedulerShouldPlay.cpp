// Scheduler::GetPlaylistThatShouldBePlaying on its own, until the scheduler's
// command and status unit brings it: then delete this file (the unit's
// definition is the one to keep).

#include "ScheduleClock.h"
#include "Scheduler.h"

std::string Scheduler::GetPlaylistThatShouldBePlaying(int& repeat) {
    repeat = 0;
    if (disabled) {
        return "";
    }
    std::lock_guard<std::recursive_mutex> lock(m_scheduleLock);
    const time_t now = GetScheduleTime();
    for (const auto& slot : items) {
        if (slot.first > now) {
            break;
        }
        for (const auto& item : slot.second) {
            if (item->command != "Start Playlist" || !item->entry) {
                continue;
            }
            if (item->startTime <= now && now < item->endTime) {
                repeat = item->entry->repeat ? 1 : 0;
                return item->entry->playlist;
            }
        }
    }
    return "";
}
