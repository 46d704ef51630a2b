/*
 * Limits background usage requests to one per ten days and runs them on a worker thread that the
 * object owns. Background() decides under the lock whether a request is due and allowed, then
 * starts the worker, which calls Force(). Stop() joins that worker. The free functions at the end
 * forward to INSTANCE.
 */
#include "UsageStats.h"

#include "CrashHandler.h"
#include "common.h"
#include "log.h"
#include "settings.h"

UsageStats UsageStats::INSTANCE;

UsageStats::UsageStats(std::function<time_t()> c, std::string b)
    : clock(c ? std::move(c) : [] { return time(nullptr); }), base(std::move(b)) {}

UsageStats::~UsageStats() {
    Stop();
}

bool UsageStats::Background(const std::string& reason) {
    std::lock_guard<std::mutex> l(lock);
    const time_t now = clock();
    if (!started) {
        // So that the first call may publish.
        last = now - kIntervalSeconds;
        started = true;
    }
    // On the first call the difference is exactly the interval, and the strict comparison lets it
    // pass.
    if (now - last < kIntervalSeconds) {
        LogDebug(VB_GENERAL, "PublishStats called, but not been 10 days yet.\n");
        return false;
    }
    last = now;
    std::string mode = getSetting("statsPublish", "");
    if (mode != "Enabled") {
        LogInfo(VB_GENERAL, "Not Publishing statistics as mode is '%s'\n", mode.c_str());
        return false;
    }
    // Ten days apart, the previous request has long ended.
    if (worker.joinable()) {
        // Assigning to a thread that is still joinable would end the process. Force() does not
        // take the lock, so joining while holding it cannot deadlock.
        worker.join();
    }
    worker = std::thread([this, reason] {
        SetThreadName("RIXStats");
        Force(reason);
    });
    return true;
}

void UsageStats::Force(const std::string& reason) {
    std::string response;
    urlPost(base + kPath + reason, "", response);
    LogInfo(VB_GENERAL, "Publishing statistics because of \"%s\" = %s\n", reason.c_str(),
            response.c_str());
}

void UsageStats::Stop() {
    std::thread running;
    {
        std::lock_guard<std::mutex> l(lock);
        running = std::move(worker);
    }
    if (running.joinable()) {
        running.join();
    }
}

void PublishStatsBackground(const std::string& reason) {
    UsageStats::INSTANCE.Background(reason);
}

void PublishStatsForce(const std::string& reason) {
    UsageStats::INSTANCE.Force(reason);
}

void StopStatsPublishing() {
    UsageStats::INSTANCE.Stop();
}
