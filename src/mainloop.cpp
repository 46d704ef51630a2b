/*
 * Runs the daemon's central loop on one thread: it waits on the registered descriptors, calls
 * their handlers, then looks after output, the player or remote media, periodic work, timers and
 * GPIO inputs. MainLoop gathers the handlers in one map, gives the map to the runner and repeats
 * RunPass until the run flag falls. DaemonLoopServices forwards the runner's requests to the
 * daemon's singletons and globals. The map has to be complete before Register, and the modules
 * behind the descriptors are stopped after the last pass.
 */
#include "mainloop.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <SDL.h>

#include "CrashHandler.h"
#include "Events.h"
#include "MultiSync.h"
#include "NetworkMonitor.h"
#include "OutputMonitor.h"
#include "Player.h"
#include "Plugins.h"
#include "Scheduler.h"
#include "Sensors.h"
#include "Sequence.h"
#include "Timers.h"
#include "WarningHolder.h"
#include "channeloutput/channeloutputthread.h"
#include "channeltester/ChannelTester.h"
#include "commandsocket.h"
#include "common.h"
#include "daemon.h"
#include "e131bridge.h"
#include "gpio.h"
#include "httpAPI.h"
#include "log.h"
#include "mediaoutput/mediaoutput.h"
#include "overlays/PixelOverlay.h"
#include "settings.h"

// ---- the daemon's services ----------------------------------------------------

int DaemonLoopServices::mode() {
    return getRixmode();
}
bool DaemonLoopServices::outputThreadRunning() {
    return ChannelOutputThreadIsRunning() != 0;
}
void DaemonLoopServices::startOutputThread() {
    StartChannelOutputThread();
}
void DaemonLoopServices::forceOutputNow() {
    ForceChannelOutputNow();
}
bool DaemonLoopServices::overlaysActive() {
    return PixelOverlayManager::INSTANCE.hasActiveOverlays();
}
bool DaemonLoopServices::testing() {
    return ChannelTester::INSTANCE.Testing();
}
// No sequence object counts as no live data, so the loop may ask before one exists.
bool DaemonLoopServices::bridgeDataLive() {
    return sequence && sequence->hasBridgeData();
}
bool DaemonLoopServices::playerIsPlaying() {
    return Player::INSTANCE.IsPlaying() != 0;
}
void DaemonLoopServices::playerProcess() {
    Player::INSTANCE.Process();
}
int DaemonLoopServices::playerStatus() {
    return Player::INSTANCE.GetStatus();
}
void DaemonLoopServices::playerCleanup() {
    Player::INSTANCE.Cleanup();
}
bool DaemonLoopServices::playerForceStopped() {
    return Player::INSTANCE.forceStopped != 0;
}
int DaemonLoopServices::playerScheduleEntry() {
    return Player::INSTANCE.GetScheduleEntry();
}
void DaemonLoopServices::playerProcessMedia() {
    Player::INSTANCE.ProcessMedia();
}
bool DaemonLoopServices::mediaPlaying() {
    return mediaOutputStatus.status == MEDIAOUTPUTSTATUS_PLAYING;
}
void DaemonLoopServices::checkSchedule(int ignoreRepeat, int skipEntry) {
    scheduler->CheckIfShouldBePlayingNow(ignoreRepeat, skipEntry);
}
void DaemonLoopServices::scheduleProc() {
    scheduler->ScheduleProc();
}
void DaemonLoopServices::periodicPing() {
    multiSync->PeriodicPing();
}
void DaemonLoopServices::publishStats(const std::string& reason) {
    PublishStatsBackground(reason);
}
void DaemonLoopServices::drainEventQueue() {
    // Only a queue that exists can be drained: SDL is set up by media output.
    if (SDL_WasInit(SDL_INIT_EVENTS)) {
        SDL_Event event;
        // The empty body discards each event, which keeps the queue from filling up.
        while (SDL_PollEvent(&event)) {
        }
    }
}
void DaemonLoopServices::fireTimers() {
    Timers::INSTANCE.fireTimers();
}
void DaemonLoopServices::checkGPIOInputs() {
    GPIOManager::INSTANCE.CheckGPIOInputs();
}
void DaemonLoopServices::afterWait() {
    CheckForExitSignal();
}

// ---- one pass -----------------------------------------------------------------

MainLoopRunner::MainLoopRunner(MainLoopServices& s, std::atomic<int>& flag, int idleMs,
                               int playingMs)
    : services(s), runFlag(flag), idleTimeout(idleMs), playingTimeout(playingMs),
      timeout(idleMs) {
    memset(events, 0, sizeof(events));
}

MainLoopRunner::~MainLoopRunner() {
    Close();
}

bool MainLoopRunner::Register(MainLoopCallbacks map) {
    callbacks = std::move(map);
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) {
        LogErr(VB_GENERAL, "epoll_create1() failed: %s\n", strerror(errno));
        return false;
    }
    // std::map iterates in ascending descriptor order.
    for (const auto& entry : callbacks) {
        struct epoll_event ev;
        memset(&ev, 0, sizeof(ev));
        // Level-triggered: a handler that leaves input unread is called again on the next pass.
        ev.events = EPOLLIN;
        ev.data.fd = entry.first;
        // A descriptor that epoll refuses, such as one of a regular file, stays in the map but
        // yields no events; the others keep working.
        if (epoll_ctl(epollFd, EPOLL_CTL_ADD, entry.first, &ev) != 0) {
            LogWarn(VB_GENERAL, "epoll_ctl() failed for socket: %d  %s\n", entry.first,
                    strerror(errno));
        }
    }
    return true;
}

// May be called repeatedly: MainLoop closes explicitly and the destructor closes again. The -1
// keeps a descriptor number that was reused meanwhile from being closed by mistake.
void MainLoopRunner::Close() {
    if (epollFd >= 0) {
        close(epollFd);
        epollFd = -1;
    }
}

void MainLoopRunner::periodicStep() {
    services.periodicPing();
    pacing = 0;
    // The count is tested after the decrement: from 200, the first 200 steps leave 199 down to 0
    // and the 201st publishes, with the reason "Startup". Later runs say "normal" and come 60481
    // steps apart.
    if (--statsLeft < 0) {
        services.publishStats(reason);
        reason = "normal";
        statsLeft = kStatsCountdown;
    }
}

void MainLoopRunner::RunPass() {
    int count = epoll_wait(epollFd, events, kMaxEvents, timeout);
    // Saved before afterWait, whose calls may overwrite errno.
    int waitError = errno;
    services.afterWait();
    if (count < 0) {
        // A signal cut the wait short. afterWait has already run, so the rest of the pass, timers
        // included, is left to the next one.
        if (waitError == EINTR) {
            return;
        }
        LogErr(VB_GENERAL, "Main epoll() failed: %s\n", strerror(waitError));
        runFlag = 0;
        return;
    }

    bool push = false;
    for (int i = 0; i < count; ++i) {
        int fd = events[i].data.fd;
        auto it = callbacks.find(fd);
        if (it != callbacks.end() && it->second) {
            // The |= evaluates its right side each time, so every ready handler runs even when an
            // earlier one has already asked for a push.
            push |= it->second(fd);
        }
    }

    // A running thread is left alone. Otherwise the reasons are tried in turn and the first that
    // holds starts it. This comes before the push further down, so forced output follows the start
    // of the thread.
    if (!services.outputThreadRunning()) {
        if (services.overlaysActive()) {
            services.startOutputThread();
        } else if (services.testing() || alwaysTransmit) {
            services.startOutputThread();
        } else if (push || services.bridgeDataLive()) {
            services.startOutputThread();
        }
    }

    int mode = services.mode();
    // Player mode is tested as a bit and remote mode by equality, so a value that carries the
    // player bit among others takes this branch.
    if (mode & PLAYER_MODE) {
        if (services.playerIsPlaying()) {
            if (previousStatus == RIX_STATUS_IDLE) {
                timeout = playingTimeout;
            }
            if (services.playerIsPlaying()) {
                services.playerProcess();
            }
        }
        // Read after playerProcess, so an item that ends during this very pass is cleaned up now
        // and not one wait later.
        int status = services.playerStatus();
        bool ended = previousStatus == RIX_STATUS_PLAYING ||
                     previousStatus == RIX_STATUS_STOPPING_GRACEFULLY ||
                     previousStatus == RIX_STATUS_STOPPING_GRACEFULLY_AFTER_LOOP ||
                     previousStatus == RIX_STATUS_PAUSED;
        if (status == RIX_STATUS_IDLE && ended) {
            services.playerCleanup();
            // A schedule entry that was stopped by hand is not started again at once.
            int skip = services.playerForceStopped() ? services.playerScheduleEntry() : -1;
            services.checkSchedule(0, skip);
            // The schedule check may have started the next item at once; the short time-out then
            // stays. previousStatus still becomes idle, so the next pass treats that item as a
            // fresh start.
            if (services.playerStatus() == RIX_STATUS_IDLE) {
                timeout = idleTimeout;
            }
            previousStatus = RIX_STATUS_IDLE;
        } else {
            previousStatus = status;
        }
        services.scheduleProc();
    } else if (mode == REMOTE_MODE) {
        if (services.mediaPlaying()) {
            services.playerProcessMedia();
        }
    }

    if (push) {
        services.forceOutputNow();
    }

    // pacing counts idle passes upwards and busy ones downwards. Twenty idle passes make a step,
    // about 1 s at 50 ms each or 200 ms at 10 ms. A busy pass after idle ones, say at 7, steps at
    // once and resets to 0; unbroken traffic counts down to -21 and steps there.
    if (count == 0) {
        ++pacing;
        services.drainEventQueue();
        if (pacing >= kIdlePassesPerStep) {
            periodicStep();
        }
    } else if (pacing > 0) {
        periodicStep();
    } else if (--pacing <= -kBusyPassesPerStep) {
        periodicStep();
    }

    services.fireTimers();
    services.checkGPIOInputs();
}

// ---- the loop -----------------------------------------------------------------

void MainLoop() {
    RegisterShutdownHandler(ShutdownRIXDCallback);
    LogDebug(VB_GENERAL, "MainLoop()\n");

    MainLoopCallbacks callbacks;

    int commandSock = Command_Initialize();
    LogDebug(VB_GENERAL, "Command socket: %d\n", commandSock);
    if (commandSock >= 0) {
        callbacks[commandSock] = [](int) {
            CommandProc();
            return false;
        };
    }
    int syncSock = multiSync->ReceiveSocket();
    LogDebug(VB_GENERAL, "Multisync socket: %d\n", syncSock);
    if (syncSock >= 0) {
        callbacks[syncSock] = [](int) {
            multiSync->ProcessControlPacket(false);
            return false;
        };
    }

    if (getRixmode() & PLAYER_MODE) {
        scheduler->CheckIfShouldBePlayingNow(0, -1);
        if (getSettingInt("alwaysTransmit", 0)) {
            StartChannelOutputThread();
        }
    }

    // From here to the sensors, each call that takes the map can add its descriptors. Register
    // then takes the map away, so anything added later would not be watched.
    Bridge_Initialize(callbacks);
    APIServer apiServer;
    apiServer.Init();
    OutputMonitor::INSTANCE.Initialize(callbacks);
    GPIOManager::INSTANCE.Initialize(callbacks);
    PluginManager::INSTANCE.addControlCallbacks(callbacks);
    NetworkMonitor::INSTANCE.Init(callbacks);
    Sensors::INSTANCE.Init(callbacks);

    DaemonLoopServices services;
    MainLoopRunner runner(services, runMainRIXDLoop);
    // Without epoll the loop below is skipped, but the shut-down sequence after it still runs.
    if (!runner.Register(std::move(callbacks))) {
        runMainRIXDLoop = 0;
    }

    multiSync->Discover();
    Events::Ready();
    LogInfo(VB_GENERAL, "Starting main processing loop\n");

    int minimum = RixLogger::INSTANCE.MinimumLogLevel();
    if (minimum == LOG_LEVEL_EXCESS) {
        WarningHolder::AddWarning("A Log Level is set to Excessive");
    } else if (minimum == LOG_LEVEL_DEBUG) {
        WarningHolder::AddWarning("A Log Level is set to Debug");
    }
    runner.setAlwaysTransmit(getSettingInt("alwaysTransmit", 0) != 0);

    while (runMainRIXDLoop) {
        runner.RunPass();
    }

    // The epoll set goes first, so nothing waits on the descriptors while their owners shut down.
    runner.Close();
    LogInfo(VB_GENERAL, "Stopping channel output thread.\n");
    StopChannelOutputThread();
    Bridge_Shutdown();
    apiServer.Stop();
    LogInfo(VB_GENERAL, "Main Loop complete, shutting down.\n");
}
