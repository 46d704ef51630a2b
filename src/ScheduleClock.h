#pragma once
/*
 * The schedule's "now", whole seconds since the epoch, shared by the
 * scheduler and the player's scheduled stop so that both judge a window's
 * end by the same clock. The wall clock unless a test installs another
 * source; install it before the scheduler or player runs, not while other
 * threads use it. A null source restores the wall clock.
 */

#include <ctime>

using ScheduleTimeSource = time_t (*)();
void SetScheduleTimeSource(ScheduleTimeSource source);
time_t GetScheduleTime();
