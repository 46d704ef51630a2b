#pragma once
/*
 * The channel-output thread: the frame clock that sends the channel buffer
 * to the outputs and takes the running sequence's next frame each cycle.
 *
 * Integration seam: start, stop, refresh rate and the frame servo's entry
 * point, enough to play a sequence to the outputs at its step time. The full
 * thread (servo, forcing, bridge data, MultiSync) replaces this unit.
 */

int StartChannelOutputThread();
// 0 when the thread has ended, -1 when it still runs after 5 s.
int StopChannelOutputThread();
int ChannelOutputThreadIsRunning();

void SetChannelOutputRefreshRate(float fps);
float GetChannelOutputRefreshRate();

// Moves the output timing towards `expectedFrame`. The seam records the
// value only.
void CalculateNewChannelOutputDelayForFrame(int expectedFrame);
// Wakes the thread so that it composes and sends at once.
void ForceChannelOutputNow();
