/*
 * Turns a configured number of seconds into a timed wait. StartPlaying() notes the clock and
 * Process() compares it with that start on each pass, so nothing here sleeps. Pausing freezes the
 * reading in pausedTime and resuming shifts startTime by the gap, so Process() and GetElapsedMS()
 * can both work from one simple difference.
 */
#include "PlaylistEntryPause.h"

#include <cmath>

#include "common.h"
#include "log.h"

namespace {
// A pause longer than a day is a typing error rather than a wish.
constexpr double kMaxPauseSeconds = 86400.0;
} // namespace

PlaylistEntryPause::PlaylistEntryPause(Playlist* pl, PlaylistEntryBase* p)
    : PlaylistEntryBase(pl, p) {
    type = "pause";
}

bool PlaylistEntryPause::Init(Json::Value& cfg) {
    if (!cfg.isObject() || !cfg.isMember("duration")) {
        LogErr(VB_PLAYLIST, "Missing duration entry\n");
        return false;
    }
    double seconds = -1;
    const Json::Value& d = cfg["duration"];
    if (d.isNumeric()) {
        seconds = d.asDouble();
    } else if (d.isString()) {
        // The whole text must be a number: "2.5" gives 2500 ms, while "5s" stops strtod at the "s"
        // and is refused. Empty text needs its own test, since strtod would read it as 0.
        char* end = nullptr;
        std::string text = d.asString();
        seconds = strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0') {
            seconds = -1;
        }
    }
    // Must come before the cast below, because a NaN or an out-of-range double has no defined
    // int64_t value. Zero and exactly one day both pass.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > kMaxPauseSeconds) {
        LogErr(VB_PLAYLIST, "Invalid pause duration\n");
        return false;
    }
    durationMS = (int64_t)(seconds * 1000.0);
    return PlaylistEntryBase::Init(cfg);
}

bool PlaylistEntryPause::StartPlaying() {
    if (!CanPlay()) {
        FinishPlay();
        return false;
    }
    startTime = GetTimeMS();
    pausedTime = -1;
    return PlaylistEntryBase::StartPlaying();
}

int PlaylistEntryPause::Process() {
    if (isPlaying && pausedTime < 0 && GetTimeMS() - startTime >= durationMS) {
        FinishPlay();
    }
    return PlaylistEntryBase::Process();
}

int PlaylistEntryPause::Stop() {
    pausedTime = -1;
    return PlaylistEntryBase::Stop();
}

void PlaylistEntryPause::Pause() {
    // A second Pause() keeps the first reading; overwriting it would count the time between the
    // two calls as played.
    if (isPlaying && pausedTime < 0) {
        pausedTime = GetTimeMS();
    }
}

bool PlaylistEntryPause::IsPaused() {
    return pausedTime >= 0;
}

void PlaylistEntryPause::Resume() {
    if (pausedTime >= 0) {
        // Started at 10000, paused at 12000 and resumed at 15000, startTime becomes 13000, so the
        // elapsed time is still 2000 ms.
        startTime += GetTimeMS() - pausedTime;
        pausedTime = -1;
    }
}

void PlaylistEntryPause::Dump() {
    PlaylistEntryBase::Dump();
    LogDebug(VB_PLAYLIST, "Duration: %lld ms\n", (long long)durationMS);
}

Json::Value PlaylistEntryPause::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["duration"] = (double)durationMS / 1000.0;
    result["secondsElapsed"] = (Json::Int64)(GetElapsedMS() / 1000);
    result["secondsRemaining"] = (Json::Int64)((GetLengthInMS() - GetElapsedMS()) / 1000);
    return result;
}

Json::Value PlaylistEntryPause::GetMqttStatus() {
    Json::Value result = PlaylistEntryBase::GetMqttStatus();
    result["secondsTotal"] = (Json::Int64)(durationMS / 1000);
    result["secondsElapsed"] = (Json::Int64)(GetElapsedMS() / 1000);
    result["secondsRemaining"] = (Json::Int64)((GetLengthInMS() - GetElapsedMS()) / 1000);
    return result;
}

uint64_t PlaylistEntryPause::GetLengthInMS() {
    return (uint64_t)durationMS;
}

uint64_t PlaylistEntryPause::GetElapsedMS() {
    if (!isPlaying) {
        return 0;
    }
    int64_t now = pausedTime >= 0 ? pausedTime : GetTimeMS();
    int64_t e = now - startTime;
    if (e < 0) {
        e = 0; // the wall clock moved back
    }
    // Capped at the length so that the unsigned "remaining" subtractions in GetConfig() and
    // GetMqttStatus() cannot wrap around to a huge value.
    return e > durationMS ? (uint64_t)durationMS : (uint64_t)e;
}
