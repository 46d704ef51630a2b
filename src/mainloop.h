#pragma once
/*
 * The daemon's main loop: one thread that waits on every watched descriptor
 * with epoll, runs their handlers, keeps output running when something needs
 * it, drives the player and scheduler, paces the MultiSync periodic step and
 * fires timers.
 *
 * The rules of one pass live in MainLoopRunner, which reaches the rest of the
 * daemon only through MainLoopServices, so they can be exercised on real
 * descriptors without the whole daemon.
 */

#include <sys/epoll.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>

// Descriptor to handler; a handler returns true when output must be pushed now.
using MainLoopCallbacks = std::map<int, std::function<bool(int)>>;

// Runs the loop until a stop request; then stops the output thread, the
// network input and the HTTP server. Main thread.
void MainLoop();

// What one pass asks of the daemon. All calls come from the loop's thread.
class MainLoopServices {
public:
    virtual ~MainLoopServices() = default;

    virtual int mode() = 0;

    virtual bool outputThreadRunning() = 0;
    virtual void startOutputThread() = 0;
    virtual void forceOutputNow() = 0;
    virtual bool overlaysActive() = 0;
    virtual bool testing() = 0;
    virtual bool bridgeDataLive() = 0;

    virtual bool playerIsPlaying() = 0;
    virtual void playerProcess() = 0;
    virtual int playerStatus() = 0;
    virtual void playerCleanup() = 0;
    virtual bool playerForceStopped() = 0;
    virtual int playerScheduleEntry() = 0;
    virtual void playerProcessMedia() = 0;
    virtual bool mediaPlaying() = 0;

    virtual void checkSchedule(int ignoreRepeat, int skipEntry) = 0;
    virtual void scheduleProc() = 0;

    virtual void periodicPing() = 0;
    virtual void publishStats(const std::string& reason) = 0;
    virtual void drainEventQueue() = 0;

    virtual void fireTimers() = 0;
    virtual void checkGPIOInputs() = 0;

    // Right after each wait, before anything else: acts on recorded signals.
    virtual void afterWait() = 0;
};

// The services of the running daemon.
class DaemonLoopServices : public MainLoopServices {
public:
    int mode() override;
    bool outputThreadRunning() override;
    void startOutputThread() override;
    void forceOutputNow() override;
    bool overlaysActive() override;
    bool testing() override;
    bool bridgeDataLive() override;
    bool playerIsPlaying() override;
    void playerProcess() override;
    int playerStatus() override;
    void playerCleanup() override;
    bool playerForceStopped() override;
    int playerScheduleEntry() override;
    void playerProcessMedia() override;
    bool mediaPlaying() override;
    void checkSchedule(int ignoreRepeat, int skipEntry) override;
    void scheduleProc() override;
    void periodicPing() override;
    void publishStats(const std::string& reason) override;
    void drainEventQueue() override;
    void fireTimers() override;
    void checkGPIOInputs() override;
    void afterWait() override;
};

class MainLoopRunner {
public:
    // At most this many events per wait.
    static constexpr int kMaxEvents = 20;
    static constexpr int kIdleTimeoutMs = 50;
    static constexpr int kPlayingTimeoutMs = 10;
    // Idle passes before the periodic step (about a second at 50 ms).
    static constexpr int kIdlePassesPerStep = 20;
    // Busy passes before the periodic step, so constant traffic can't starve it.
    static constexpr int kBusyPassesPerStep = 21;
    // Periodic steps before the first statistics run, and between later ones.
    static constexpr int kFirstStatsCountdown = 200;
    static constexpr int kStatsCountdown = 60480;

    // The time-outs are parameters so that tests need not wait in real time.
    MainLoopRunner(MainLoopServices& services, std::atomic<int>& runFlag,
                   int idleTimeoutMs = kIdleTimeoutMs, int playingTimeoutMs = kPlayingTimeoutMs);
    ~MainLoopRunner();

    // Creates the epoll descriptor and registers every descriptor of the map,
    // in ascending order; one that fails is logged and skipped. The set is
    // fixed from then on. False when epoll itself cannot be created.
    bool Register(MainLoopCallbacks callbacks);
    // The "alwaysTransmit" setting, read once for the whole loop.
    void setAlwaysTransmit(bool value) { alwaysTransmit = value; }
    // One pass. Clears the run flag when the wait fails.
    void RunPass();
    void Close();

    int epollDescriptor() const { return epollFd; }
    int timeoutMs() const { return timeout; }
    int pacingCount() const { return pacing; }
    int statsCountdown() const { return statsLeft; }
    const std::string& statsReason() const { return reason; }

private:
    void periodicStep();

    MainLoopServices& services;
    std::atomic<int>& runFlag;
    const int idleTimeout;
    const int playingTimeout;
    MainLoopCallbacks callbacks;
    bool alwaysTransmit = false;
    int epollFd = -1;
    int timeout;
    int previousStatus = 0;
    int pacing = 0;
    int statsLeft = kFirstStatsCountdown;
    std::string reason = "Startup";
    struct epoll_event events[kMaxEvents];
};
