#include "Player.h"

#include <cstdio>

Player Player::INSTANCE;

bool Player::StartPlaylist(const std::string& name, int repeatArg, int startPosition,
                           int endPosition, int priorityArg) {
    calls.push_back("StartPlaylist(" + name + "," + std::to_string(repeatArg) + "," +
                    std::to_string(startPosition) + "," + std::to_string(endPosition) + "," +
                    std::to_string(priorityArg) + ")");
    if (status == RIX_STATUS_IDLE || name != playlistName) {
        playlistName = name;
        priority = priorityArg;
        startTime = time(nullptr);
        stopTime = 0;
        origStopTime = 0;
        stopMethod = 0;
    }
    forceStopped = 0;
    forceStoppedPlaylist.clear();
    scheduleEntry = -1;
    repeat = repeatArg;
    status = RIX_STATUS_PLAYING;
    return true;
}

bool Player::StartScheduledPlaylist(const std::string& name, int position, int repeatArg,
                                    int scheduleEntryArg, int priorityArg, time_t origStart,
                                    time_t origStop, int stopMethodArg) {
    char buf[256];
    snprintf(buf, sizeof(buf), "StartScheduledPlaylist(%s,%d,%d,%d,%d,%lld,%lld,%d)",
             name.c_str(), position, repeatArg, scheduleEntryArg, priorityArg,
             (long long)origStart, (long long)origStop, stopMethodArg);
    calls.push_back(buf);
    if (!startSucceeds) {
        return false;
    }
    playlistName = name;
    origStartTime = origStart;
    origStopTime = origStop;
    stopMethod = stopMethodArg;
    priority = priorityArg;
    startTime = origStart;
    stopTime = origStop;
    forceStopped = 0;
    forceStoppedPlaylist.clear();
    scheduleEntry = scheduleEntryArg;
    repeat = repeatArg;
    status = RIX_STATUS_PLAYING;
    return true;
}

void Player::StopNow(int forceStop) {
    calls.push_back("StopNow(" + std::to_string(forceStop) + ")");
    forceStopped = forceStop != 0;
    forceStoppedPlaylist = forceStop ? playlistName : "";
    status = stopNowReachesIdle ? RIX_STATUS_IDLE : RIX_STATUS_STOPPING_NOW;
}

void Player::StopGracefully(int forceStop, int afterCurrentLoop) {
    calls.push_back("StopGracefully(" + std::to_string(forceStop) + "," +
                    std::to_string(afterCurrentLoop) + ")");
    forceStopped = forceStop != 0;
    forceStoppedPlaylist = forceStop ? playlistName : "";
    status = afterCurrentLoop ? RIX_STATUS_STOPPING_GRACEFULLY_AFTER_LOOP
                              : RIX_STATUS_STOPPING_GRACEFULLY;
}
