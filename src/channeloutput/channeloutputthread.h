#pragma once
/*
 * The channel-output thread: composes and sends every frame while something
 * needs output.
 */

int StartChannelOutputThread();
// 0 when the thread has stopped, -1 when it still runs.
int StopChannelOutputThread();
int ChannelOutputThreadIsRunning();
// Wakes the thread so that it composes and sends at once.
void ForceChannelOutputNow();
