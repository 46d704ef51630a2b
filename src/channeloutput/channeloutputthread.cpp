#include "channeloutputthread.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "Sequence.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "log.h"

namespace {
constexpr int kIdleCyclesBeforeExit = 50; // the thread ends after this many idle frames

std::atomic<int> runThread{0};
std::atomic<int> threadIsRunning{0};
std::atomic<int> lightDelayUs{50000};
std::atomic<float> refreshRate{20.0f};
std::atomic<int> lastExpectedFrame{-1};

void RunChannelOutputThread() {
    LogDebug(VB_CHANNELOUT, "RunChannelOutputThread() starting\n");
    StartingOutput();
    int idle = 0;
    auto due = std::chrono::steady_clock::now();
    while (runThread) {
        bool running = sequence && sequence->IsSequenceRunning();
        if (sequence) {
            sequence->SendSequenceData();
            sequence->ReadSequenceData(false);
        }
        idle = running ? 0 : idle + 1;
        if (idle > kIdleCyclesBeforeExit) {
            StoppingOutput();
            threadIsRunning = 0;
            // A start that came in while this thread was deciding to end
            // found it running: take the work back rather than lose it.
            int expected = 0;
            if (runThread && sequence && sequence->IsSequenceRunning() &&
                threadIsRunning.compare_exchange_strong(expected, 1)) {
                StartingOutput();
                idle = 0;
                continue;
            }
            LogDebug(VB_CHANNELOUT, "RunChannelOutputThread() completed\n");
            return;
        }
        // Paced against an absolute due time so frames do not drift.
        due += std::chrono::microseconds(lightDelayUs.load());
        std::this_thread::sleep_until(due);
    }
    StoppingOutput();
    threadIsRunning = 0;
    LogDebug(VB_CHANNELOUT, "RunChannelOutputThread() completed\n");
}
} // namespace

int StartChannelOutputThread() {
    runThread = 1; // also keeps a thread that is about to end running
    int expected = 0;
    if (!threadIsRunning.compare_exchange_strong(expected, 1)) {
        return 1;
    }
    std::thread(RunChannelOutputThread).detach();
    return 1;
}

int StopChannelOutputThread() {
    runThread = 0;
    for (int i = 0; i < 50 && threadIsRunning; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return threadIsRunning ? -1 : 0;
}

int ChannelOutputThreadIsRunning() {
    return threadIsRunning;
}

void SetChannelOutputRefreshRate(float fps) {
    if (fps <= 0) {
        return;
    }
    refreshRate = fps;
    lightDelayUs = (int)(1000000 / fps);
}

float GetChannelOutputRefreshRate() {
    return refreshRate;
}

void CalculateNewChannelOutputDelayForFrame(int expectedFrame) {
    lastExpectedFrame = expectedFrame;
}

void ForceChannelOutputNow() {}
