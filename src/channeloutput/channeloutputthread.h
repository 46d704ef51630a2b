#pragma once
/*
 * The channel-output thread: the frame clock of the whole system.
 *
 * Each cycle it sends the composed channel buffer to every output, takes the
 * running sequence's next frame, composes it and sleeps until the next frame
 * is due. It runs while anything needs output and ends itself after 2.5 s
 * with nothing to send. The period follows the sequence's step time; on
 * remotes, and on a master that plays media, it is servoed toward the
 * master's frame or the media clock.
 *
 * Every function may be called from any thread. The variables below are
 * shared with other threads without a lock; each is read once per use.
 */

#include <atomic>

extern std::atomic<float> RefreshRate;      // frames per second of the running sequence
extern std::atomic<int> LightDelay;         // current frame period, µs (servoed)
extern std::atomic<int> SequenceLightDelay; // nominal period while a sequence runs, µs
extern std::atomic<int> BridgeLightDelay;   // nominal period otherwise, µs
extern std::atomic<int> OutputFrames;       // 0: neither compose nor send, keep reading
extern std::atomic<int> MasterFramesPlayed; // the master's frame from sync; -1 = none yet
extern std::atomic<int> FrameSkip;          // frames to skip (> 0) or repeat (-1) at the next read
extern std::atomic<int> outputForced;       // holders that want output to run
extern std::atomic<float> mediaOffset;      // s, subtracted from media positions
extern std::atomic<int> alwaysTransmit;
extern std::atomic<int> RunThread;
extern std::atomic<int> ThreadIsRunning;
extern std::atomic<int> ThreadIsExiting;

// Starts the thread unless it runs; resumes one that waits to end.
int StartChannelOutputThread();
// 0 once the thread has ended, -1 when it still runs after 5 s.
int StopChannelOutputThread();
int ChannelOutputThreadIsRunning();
int ChannelOutputThreadIsEnabled();
void EnableChannelOutput();
void DisableChannelOutput();
// A sleeping thread composes and sends at once; an idle one resumes.
void ForceChannelOutputNow();
void StartForcingChannelOutput();
void StopForcingChannelOutput();

// Rates that are not a positive, finite number of frames per second (or give
// a period beyond an int of µs) are refused with an error.
void SetChannelOutputRefreshRate(float fps);
float GetChannelOutputRefreshRate();

// Master position from sync packets (remote systems).
void ResetMasterPosition();
void UpdateMasterPosition(int frame);
// Media-clock servo: the media outputs' played position in seconds.
void CalculateNewChannelOutputDelay(float mediaPosition);
// Frame servo toward the frame that should be playing now.
void CalculateNewChannelOutputDelayForFrame(int expectedFramePosition);
