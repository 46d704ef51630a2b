/*
 * Keeps a list of warning texts, some with an expiry time, and tells listeners about changes from
 * one notify thread. The public methods change the shared state under warningLock and signal;
 * notifyLoop() wakes, drops what has expired and hands a copy of the texts to the listeners
 * without holding that lock. Where both locks are needed, callLock is taken first; the opposite
 * order could deadlock.
 */
#include "WarningHolder.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common.h"
#include "log.h"

namespace {

struct Warning {
    std::string text;
    int64_t expiresMS; // 0: stays until removed
};

std::mutex warningLock;
// Held while listeners run, so that a listener removed by another thread is
// never called after RemoveWarningListener returns. Recursive: a listener may
// remove itself.
std::recursive_mutex callLock;
std::condition_variable warningSignal;
std::vector<Warning> warnings;
std::list<WarningListener*> listeners;
std::thread notifyThread;
bool notifyRunning = false;
bool changed = false;

// Drops expired warnings; returns the earliest remaining expiry (0: none).
// Called with warningLock held.
int64_t expireLocked(int64_t now) {
    // The comparison includes the moment itself: at 5000, of the expiries 0, 5000 and 8000 the
    // second is dropped and 8000 is returned.
    int64_t next = 0;
    auto end = std::remove_if(warnings.begin(), warnings.end(), [&](const Warning& w) {
        return w.expiresMS && w.expiresMS <= now;
    });
    if (end != warnings.end()) {
        warnings.erase(end, warnings.end());
        changed = true;
    }
    for (const auto& w : warnings) {
        if (w.expiresMS && (!next || w.expiresMS < next)) {
            next = w.expiresMS;
        }
    }
    return next;
}

std::list<std::string> textsLocked() {
    std::list<std::string> out;
    for (const auto& w : warnings) {
        out.push_back(w.text);
    }
    return out;
}

void addLocked(const std::string& text, int64_t expires) {
    for (auto& w : warnings) {
        if (w.text == text) {
            // A repeated text keeps its place and takes the new expiry, even 0 over a time. The
            // texts stay the same, so this alone does not call listeners.
            w.expiresMS = expires;
            return;
        }
    }
    warnings.push_back({text, expires});
    changed = true;
}

void notifyLoop() {
    SetThreadName("rix-warnings");
    std::unique_lock<std::mutex> lock(warningLock);
    while (notifyRunning) {
        int64_t next = expireLocked(GetTimeMS());
        if (changed) {
            // Cleared before unlocking, so that a change made while listeners run sets it again
            // and gets its own pass.
            changed = false;
            auto texts = textsLocked();
            lock.unlock();
            {
                std::lock_guard<std::recursive_mutex> calling(callLock);
                std::list<WarningListener*> targets;
                {
                    std::lock_guard<std::mutex> l(warningLock);
                    targets = listeners;
                }
                for (auto* l : targets) {
                    l->handleWarnings(texts);
                }
            }
            lock.lock();
            // A signal sent while unlocked would be missed by the wait below, so the state is
            // checked again first.
            continue;
        }
        if (next) {
            int64_t wait = std::max<int64_t>(1, next - GetTimeMS());
            warningSignal.wait_for(lock, std::chrono::milliseconds(wait));
        } else {
            warningSignal.wait(lock);
        }
    }
}

} // namespace

void WarningHolder::AddWarning(const std::string& text) {
    std::lock_guard<std::mutex> lock(warningLock);
    addLocked(text, 0);
    warningSignal.notify_all();
}

void WarningHolder::AddWarningTimeout(const std::string& text, int seconds) {
    std::lock_guard<std::mutex> lock(warningLock);
    // Negative times count as 0. The cast comes before the multiplication, as 3,000,000 seconds
    // would overflow a 32-bit int.
    addLocked(text, GetTimeMS() + (int64_t)std::max(seconds, 0) * 1000);
    warningSignal.notify_all();
}

void WarningHolder::RemoveWarning(const std::string& text) {
    std::lock_guard<std::mutex> lock(warningLock);
    auto end = std::remove_if(warnings.begin(), warnings.end(),
                              [&](const Warning& w) { return w.text == text; });
    if (end != warnings.end()) {
        warnings.erase(end, warnings.end());
        changed = true;
        warningSignal.notify_all();
    }
}

std::list<std::string> WarningHolder::GetWarnings() {
    std::lock_guard<std::mutex> lock(warningLock);
    // Expired texts are left out even when no notify thread runs.
    expireLocked(GetTimeMS());
    return textsLocked();
}

void WarningHolder::AddWarningListener(WarningListener* listener) {
    std::lock_guard<std::mutex> lock(warningLock);
    listeners.push_back(listener);
    changed = true; // a new listener gets the current list
    warningSignal.notify_all();
}

void WarningHolder::RemoveWarningListener(WarningListener* listener) {
    // Waits until a running round of calls has ended, unless the caller is itself a listener in
    // it.
    std::lock_guard<std::recursive_mutex> calling(callLock);
    std::lock_guard<std::mutex> lock(warningLock);
    listeners.remove(listener);
}

void WarningHolder::StartNotifyThread() {
    std::lock_guard<std::mutex> lock(warningLock);
    if (notifyRunning) {
        return;
    }
    notifyRunning = true;
    notifyThread = std::thread(notifyLoop);
}

void WarningHolder::StopNotifyThread() {
    {
        std::lock_guard<std::mutex> lock(warningLock);
        if (!notifyRunning) {
            return;
        }
        notifyRunning = false;
        warningSignal.notify_all();
    }
    // Joined without warningLock, which the loop needs to leave its wait. Must not be reached from
    // a listener, since a thread cannot join itself.
    if (notifyThread.joinable()) {
        notifyThread.join();
    }
}
