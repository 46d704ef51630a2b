// The event bus with recording handlers, real threads and the real warning
// holder.

#include "test_util.h"

#include "Events.h"
#include "WarningHolder.h"
#include "common.h"
#include "settings.h"

namespace {

using Strings = std::vector<std::string>;

// Writes each call down as one line of text, so a test can compare whole sequences, order
// included. Publishing and warning threads call it at the same time as the test reads, hence the
// lock around the list.
class FakeHandler : public EventHandler {
public:
    bool Publish(const std::string& topic, const std::string& payload) override {
        add("pub " + topic + "=" + payload);
        return ok;
    }
    // The suffix shows which overload was called: a number that had been turned into text on the
    // way would be recorded without it.
    bool Publish(const std::string& topic, int value) override {
        add("pub " + topic + "=" + std::to_string(value) + " (int)");
        return ok;
    }
    void RegisterCallback(const std::string& topic) override { add("reg " + topic); }
    void RemoveCallback(const std::string& topic) override { add("unreg " + topic); }
    void PrepareForShutdown() override { add("shutdown"); }

    // Empties the list in the same locked step that reads it. No call is lost or seen twice, and
    // the next check sees just what came after this one.
    Strings take() {
        std::lock_guard<std::mutex> l(lock);
        Strings out;
        out.swap(calls);
        return out;
    }
    // Returns copies and leaves the list as it is, so it can be polled. Searching backwards from
    // position 0 can match at the very start alone, which makes rfind a test for the prefix.
    Strings starting(const std::string& prefix) {
        std::lock_guard<std::mutex> l(lock);
        Strings out;
        for (const auto& c : calls) {
            if (c.rfind(prefix, 0) == 0) {
                out.push_back(c);
            }
        }
        return out;
    }
    // What both Publish forms return. The call is recorded first, so a failing handler still shows
    // what it was given.
    std::atomic<bool> ok{true};

private:
    void add(const std::string& c) {
        std::lock_guard<std::mutex> l(lock);
        calls.push_back(c);
    }
    std::mutex lock;
    Strings calls;
};

TEST(EventsTest, WithoutHandlersNothingHappens) {
    EXPECT_FALSE(Events::HasEventHandlers());
    // With nobody to deliver to, nothing has failed, so the answer is true.
    EXPECT_TRUE(Events::Publish("status", "idle"));
    EXPECT_TRUE(Events::Publish("ready", 1));
    int calls = 0;
    Events::AddCallback("/x", [&](const std::string&, const std::string&) { ++calls; });
    // The first argument is looked up as a pattern in the table, the second is the topic handed to
    // the callback.
    Events::InvokeCallback("/y", "/y", "p"); // no callback under that pattern
    EXPECT_EQ(calls, 0);
    Events::RemoveCallback("/x");
    Events::InvokeCallback("/x", "/x", "p");
    EXPECT_EQ(calls, 0);
}

TEST(EventsTest, HandlersFollowTheCallbackTable) {
    Strings got;
    // Builds callbacks that note their tag, topic and payload in one shared list. The tag is
    // copied because the parameter ends when record returns; got is held by reference and has to
    // outlive the registrations.
    auto record = [&](const char* tag) {
        return [&got, tag](const std::string& topic, const std::string& payload) {
            got.push_back(std::string(tag) + ":" + topic + "=" + payload);
        };
    };
    Events::AddCallback("/set/playlist/#", record("pl"));
    Events::AddCallback("/set/command", record("cmd1"));
    Events::AddCallback("/B", record("B"));

    FakeHandler h;
    Events::AddEventHandler(&h);
    EXPECT_TRUE(Events::HasEventHandlers());
    // Every earlier pattern, in byte-wise order, before the handler is listed.
    EXPECT_EQ(h.take(), (Strings{"reg /B", "reg /set/command", "reg /set/playlist/#"}));

    // Replacing subscribes again, and only the new callback is called.
    Events::AddCallback("/set/command", record("cmd2"));
    EXPECT_EQ(h.take(), (Strings{"reg /set/command"}));
    // The callback receives the topic that arrived, not the pattern it was registered under; the
    // playlist line shows the difference.
    Events::InvokeCallback("/set/command", "/set/command", "{}");
    Events::InvokeCallback("/set/playlist/#", "/set/playlist/x/start", "");
    EXPECT_EQ(got, (Strings{"cmd2:/set/command={}", "pl:/set/playlist/x/start="}));

    Events::RemoveCallback("/B");
    EXPECT_EQ(h.take(), (Strings{"unreg /B"}));
    // Leaving takes back the subscriptions that still stand. "/B" was withdrawn above and is not
    // reported a second time.
    Events::RemoveEventHandler(&h);
    EXPECT_EQ(h.take(), (Strings{"unreg /set/command", "unreg /set/playlist/#"}));
    EXPECT_FALSE(Events::HasEventHandlers());
    Events::Publish("status", "x");
    EXPECT_TRUE(h.take().empty());

    // The table is shared by the whole process, and these callbacks refer to a local list, so they
    // have to go before the test ends.
    Events::RemoveCallback("/set/command");
    Events::RemoveCallback("/set/playlist/#");
}

TEST(EventsTest, PublishReachesEveryHandlerAndReportsAnyFailure) {
    FakeHandler a, b;
    Events::AddEventHandler(&a);
    Events::AddEventHandler(&b);
    EXPECT_TRUE(Events::Publish("status", "playing"));
    // The handler added first now fails. The second still has to get the message, and the overall
    // answer turns false.
    a.ok = false;
    EXPECT_FALSE(Events::Publish("playlist/position/status", 3));
    EXPECT_EQ(a.take(), (Strings{"pub status=playing", "pub playlist/position/status=3 (int)"}));
    EXPECT_EQ(b.take(), (Strings{"pub status=playing", "pub playlist/position/status=3 (int)"}));
    // The handlers live on this stack frame, so the bus must drop their addresses before they are
    // destroyed.
    Events::RemoveEventHandler(&a);
    Events::RemoveEventHandler(&b);
}

// The daemon status goes out as readable JSON text, the same document the
// status endpoint answers.
TEST(EventsTest, DaemonStatusIsPublished) {
    FakeHandler h;
    Events::AddEventHandler(&h);
    // Drops any subscriptions recorded on joining, so that the count below covers the status
    // message alone.
    h.take();
    Events::PublishRIXDStatus();
    Strings calls = h.take();
    Events::RemoveEventHandler(&h);
    ASSERT_EQ(calls.size(), 1u);
    const std::string prefix = "pub rixd_status=";
    // The text after the prefix is parsed next, so a different start has to end the test.
    ASSERT_EQ(calls[0].rfind(prefix, 0), 0u) << calls[0];
    Json::Value status;
    ASSERT_TRUE(LoadJsonFromString(calls[0].substr(prefix.size()), status)) << calls[0];
    EXPECT_EQ(status["rixd"].asString(), "running");
    EXPECT_TRUE(status["uptimeDays"].isDouble());
    EXPECT_TRUE(status["seconds_played"].isString());
    EXPECT_NE(calls[0].find('\n'), std::string::npos) << "styled, not one line";
}

TEST(EventsTest, WarningsAreRepublishedAsOneLineJson) {
    FakeHandler h;
    EventWarningListener listener;
    // The listener is called directly here and is not registered with the warning holder, so no
    // other thread takes part.
    listener.handleWarnings({}); // no handler: nothing
    Events::AddEventHandler(&h);
    h.take();
    listener.handleWarnings({});
    listener.handleWarnings({"Disk \"full\"", "MQTT Disconnected"});
    EXPECT_EQ(h.take(), (Strings{"pub warnings=[]",
                                 R"(pub warnings=["Disk \"full\"","MQTT Disconnected"])"}));
    Events::RemoveEventHandler(&h);
}

TEST(EventsTest, ReadyAndShutdown) {
    // Zero or less switches a periodic message off. With both off, no timed messages get in among
    // the ones this test compares.
    SetSetting("MQTTFrequency", 0);
    SetSetting("MQTTStatusFrequency", -5);
    // Warnings reach their listeners through this thread. Without it the wait for the first
    // warning below would run out.
    WarningHolder::StartNotifyThread();
    FakeHandler h;
    Events::AddEventHandler(&h);

    Events::Ready();
    EXPECT_EQ(h.starting("pub ready"), (Strings{"pub ready=1 (int)"}));
    Strings expected = {"pub ready=1 (int)", std::string("pub version=") + getRixVersion(),
                        std::string("pub branch=") + getRixBranch()};
    // The listener may already have sent the current warnings in between.
    Strings nonWarning;
    // The warning thread may add its message at any point, so those lines are filtered out before
    // the fixed order of ready, version and branch is compared.
    for (const auto& c : h.starting("pub ")) {
        if (c.rfind("pub warnings", 0) != 0) {
            nonWarning.push_back(c);
        }
    }
    EXPECT_EQ(nonWarning, expected);

    // Ready registered the warning listener with the holder.
    WarningHolder::AddWarning("Test warning one");
    // Delivery happens on another thread, so the test polls. It uses the form that leaves the list
    // alone, and looks for part of the text because other warnings may share the message.
    EXPECT_TRUE(waitFor([&] {
        for (const auto& c : h.starting("pub warnings=")) {
            if (c.find("Test warning one") != std::string::npos) {
                return true;
            }
        }
        return false;
    }));

    Events::PrepareForShutdown();
    Strings tail = h.take();
    ASSERT_GE(tail.size(), 2u);
    // The bus first announces that it is no longer ready and then tells the handlers to shut down.
    // In the other order the last message could come too late to be sent.
    EXPECT_EQ(tail[tail.size() - 2], "pub ready=0 (int)");
    EXPECT_EQ(tail.back(), "shutdown");

    // The listener is gone: later warnings are not republished.
    WarningHolder::AddWarning("Test warning two");
    // Leaves time for a message that should not come. The list was emptied above, so any warning
    // found in it now was sent after the shut-down.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(h.starting("pub warnings=").empty());

    // The holder is shared by the whole process, so both warnings are taken out again for the
    // tests that follow.
    WarningHolder::RemoveWarning("Test warning one");
    WarningHolder::RemoveWarning("Test warning two");
    WarningHolder::StopNotifyThread();
    Events::RemoveEventHandler(&h);
}

// The publish thread may not outlive shut-down: it is woken and joined, not
// left to publish from objects the daemon deletes next.
TEST(EventsTest, ShutdownJoinsThePublishThreadAtOnce) {
    // One interval above zero is enough for Ready to start the thread.
    SetSetting("MQTTFrequency", 10);
    SetSetting("MQTTStatusFrequency", 0);
    Events::Ready(); // starts the thread, which first waits 3 seconds
    auto start = std::chrono::steady_clock::now();
    Events::PrepareForShutdown();
    auto took = std::chrono::steady_clock::now() - start;
    // Well below the first wait of 3 seconds, so the thread was woken from it and did not sleep it
    // out.
    EXPECT_LT(took, std::chrono::milliseconds(1000));

    // A second round starts and stops its own thread.
    Events::Ready();
    Events::PrepareForShutdown();
    SetSetting("MQTTFrequency", 0);
}

TEST(EventsTest, PublishScheduleTable) {
    struct Case {
        // Intervals in seconds; zero or less leaves that kind out.
        int playlist, status;
        Strings expected; // "<second>:p" or "<second>:s"
    };
    const Case cases[] = {
        {5, 7, {"5:p", "7:s", "10:p", "14:s", "15:p", "20:p", "21:s"}},
        {10, 0, {"10:p", "20:p"}},
        {0, 4, {"4:s", "8:s", "12:s", "16:s", "20:s"}},
        {3, -2, {"3:p", "6:p", "9:p", "12:p", "15:p", "18:p", "21:p"}},
        {3, 3, {"3:p", "3:s", "6:p", "6:s", "9:p", "9:s", "12:p", "12:s", "15:p", "15:s",
                "18:p", "18:s", "21:p", "21:s"}},
    };
    for (const auto& c : cases) {
        // The schedule starts at second 1000 and its first message is due one full interval later,
        // not at the start.
        Events::PublishSchedule s(c.playlist, c.status, 1000);
        ASSERT_TRUE(s.active());
        Strings got;
        int64_t now = 1000;
        while (now <= 1021) {
            bool p, st;
            s.due(now, p, st);
            if (p) {
                got.push_back(std::to_string(now - 1000) + ":p");
            }
            if (st) {
                got.push_back(std::to_string(now - 1000) + ":s");
            }
            // With 5 and 7, the step from second 5 is 2, to the status at 7, and the next is 3, to
            // the playlist at 10. The step has to be above zero, or this loop and the thread would
            // spin on the same second.
            now += s.secondsToNext(now); // the thread wakes at each due time
        }
        EXPECT_EQ(got, c.expected) << c.playlist << "/" << c.status;
    }
    EXPECT_FALSE(Events::PublishSchedule(0, -1, 0).active());

    // A clock that goes back an hour does not stall publishing for an hour.
    Events::PublishSchedule s(5, 0, 10000);
    // The old due time, 10005, would now be 3605 seconds away. The schedule starts over from the
    // new time instead, with one full interval of 5.
    EXPECT_EQ(s.secondsToNext(10000 - 3600), 5);
    bool p, st;
    s.due(10000 - 3600, p, st);
    EXPECT_FALSE(p);
    // Two seconds on, 3 of the 5 remain: the restart happened once and is not repeated at each
    // call.
    EXPECT_EQ(s.secondsToNext(10000 - 3600 + 2), 3);
}

// Playlists register patterns at run time while the MQTT thread delivers
// messages and other threads publish.
TEST(EventsTest, TableAndListChangeWhileOtherThreadsUseThem) {
    FakeHandler steady;
    Events::AddEventHandler(&steady);
    std::atomic<bool> stop{false};
    std::atomic<int> invoked{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        // The loop variable is captured by value, since it changes while the thread runs. It gives
        // each thread its own patterns, so neither removes the other's entries.
        threads.emplace_back([&, i] {
            for (int n = 0; n < 300; ++n) {
                std::string pattern = "/t" + std::to_string(i) + "/" + std::to_string(n % 5);
                // The callback publishes while it is being invoked. If the bus held a plain lock
                // during the call that Publish needs as well, this would hang.
                Events::AddCallback(pattern, [&](const std::string&, const std::string&) {
                    ++invoked;
                    Events::Publish("from/callback", 1);
                });
                if (n % 2) {
                    Events::RemoveCallback(pattern);
                }
            }
        });
    }
    threads.emplace_back([&] {
        for (int n = 0; n < 200; ++n) {
            FakeHandler passing;
            Events::AddEventHandler(&passing);
            Events::Publish("status", "x");
            // The handler is destroyed at the end of this round. Once this call returns, no other
            // thread may still be publishing into it.
            Events::RemoveEventHandler(&passing); // then destroyed
        }
    });
    // These two run until the bounded ones above are done.
    std::vector<std::thread> loops;
    loops.emplace_back([&] {
        while (!stop) {
            for (int n = 0; n < 5; ++n) {
                // The pattern may be registered, just replaced or already gone at this moment;
                // each of these has to work.
                Events::InvokeCallback("/t0/" + std::to_string(n), "/t0/x", "p");
            }
        }
    });
    loops.emplace_back([&] {
        while (!stop) {
            Events::Publish("status", "y");
        }
    });
    // The threads with a fixed number of rounds finish first, so the two endless loops keep up the
    // load until then. They can be joined only after stop is set.
    for (auto& t : threads) {
        t.join();
    }
    stop = true;
    for (auto& t : loops) {
        t.join();
    }
    // "/t0/1" was last added at n = 296 and kept.
    int before = invoked;
    Events::InvokeCallback("/t0/1", "/t0/1", "p");
    EXPECT_EQ(invoked.load(), before + 1);
    // Of each thread's five patterns, those ending in 1 and 3 are still registered, since their
    // last rounds, 296 and 298, were even. Removing all five also covers the absent ones. The
    // callbacks refer to the local counter and must not outlive it.
    for (int i = 0; i < 2; ++i) {
        for (int n = 0; n < 5; ++n) {
            Events::RemoveCallback("/t" + std::to_string(i) + "/" + std::to_string(n));
        }
    }
    Events::RemoveEventHandler(&steady);
}

} // namespace
