/*
 * Checks that a warning is listed once, that changes reach a listener, and that a removed listener
 * hears nothing more. Recorder keeps the latest list and a call count under its own lock, and the
 * test waits on it because notification runs on a separate thread.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "WarningHolder.h"

namespace {

class Recorder : public WarningListener {
public:
    void handleWarnings(const std::list<std::string>& w) override {
        std::lock_guard<std::mutex> l(lock);
        last = w;
        ++calls;
        cv.notify_all();
    }
    // Waits (bounded) until the listener saw the given list.
    bool waitFor(const std::list<std::string>& want) {
        std::unique_lock<std::mutex> l(lock);
        // Only the latest list is compared, so lists passed through on the way may be missed
        // without harm. After 5 seconds without a match the result is false.
        return cv.wait_for(l, std::chrono::seconds(5), [&] { return last == want; });
    }
    std::mutex lock;
    std::condition_variable cv;
    std::list<std::string> last;
    int calls = 0;
};

TEST(WarningHolder, AddRemoveTimeoutAndListeners) {
    Recorder r;
    WarningHolder::StartNotifyThread();
    WarningHolder::AddWarningListener(&r);
    WarningHolder::AddWarning("A");
    WarningHolder::AddWarning("A"); // no duplicate
    WarningHolder::AddWarning("B");
    EXPECT_TRUE(r.waitFor({"A", "B"}));
    EXPECT_EQ(WarningHolder::GetWarnings(), (std::list<std::string>{"A", "B"}));

    WarningHolder::RemoveWarning("A");
    WarningHolder::RemoveWarning("not there");
    EXPECT_TRUE(r.waitFor({"B"}));

    WarningHolder::AddWarningTimeout("T", 0); // expires at once
    EXPECT_TRUE(r.waitFor({"B"}));
    EXPECT_EQ(WarningHolder::GetWarnings(), (std::list<std::string>{"B"}));

    WarningHolder::RemoveWarningListener(&r);
    // The count is taken after the listener is removed, so the removal of B that follows is a
    // change that must not raise it.
    int calls;
    {
        std::lock_guard<std::mutex> l(r.lock);
        calls = r.calls;
    }
    WarningHolder::RemoveWarning("B");
    WarningHolder::StopNotifyThread();
    std::lock_guard<std::mutex> l(r.lock);
    EXPECT_EQ(r.calls, calls); // a removed listener is never called again
    EXPECT_TRUE(WarningHolder::GetWarnings().empty());
}

} // namespace
