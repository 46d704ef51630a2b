// The broker client against a real mosquitto broker on 127.0.0.1: topic
// base, retain and QoS, subscriptions only once ready, first-match dispatch,
// the message cache, the "MQTT" command, reconnects after a broker restart
// or a late broker, credentials and TLS.

#include <gtest/gtest.h>

#include <mosquitto.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <thread>

#include "Events.h"
#include "MqttTestBroker.h"
#include "WarningHolder.h"
#include "command.h"
#include "log.h"
#include "mqtt.h"
#include "playlist/Playlist.h"
#include "settings.h"
#include "test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

// Polls every 10 ms and tests `what` before it looks at the clock, so the condition is tried at
// least once, and once more after the last sleep. `what` may be called many times; some tests use
// that to publish again on each round.
bool waitUntil(const std::function<bool()>& what, int timeoutMs) {
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!what()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool hasWarning(const std::string& text) {
    for (const auto& w : WarningHolder::GetWarnings()) {
        if (w == text) {
            return true;
        }
    }
    return false;
}

// What a bus callback received.
struct Calls {
    // Guards both vectors, as a callback may add to them while the test thread polls count().
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> seen; // pattern, topic
    std::vector<std::string> payloads;

    // The pattern is copied into the callback, so `seen` tells which registration was served and
    // not just which topic came in.
    Events::Callback make(const std::string& pattern) {
        return [this, pattern](const std::string& topic, const std::string& payload) {
            std::lock_guard<std::mutex> l(lock);
            // Both vectors grow under one lock, so equal indexes belong to the same message.
            seen.emplace_back(pattern, topic);
            payloads.push_back(payload);
        };
    }
    size_t count() {
        std::lock_guard<std::mutex> l(lock);
        return seen.size();
    }
    std::vector<std::pair<std::string, std::string>> all() {
        // Returns a copy, so the caller can walk it while further messages arrive.
        std::lock_guard<std::mutex> l(lock);
        return seen;
    }
};

// Gives each test its own directory, log file, broker and, through makeClient(), client. `dir` is
// declared first and so destroyed last: the broker's configuration and log lie in it, and the
// broker is stopped before the directory object goes.
class MqttClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Settings outlive a single test and some tests change these, so they are put back before
        // any client is made. The topic base "morvek/player/stage1" rests on this host name.
        SetSetting("HostName", "stage1");
        SetSetting("MQTTSubscribe", "");
        SetSetting("MQTTClientId", "");
        logPath = dir / "rixd.log";
        SetLogFile(logPath, false);
        // Several tests search the log for lines of unstated level; TearDown() goes back to
        // warnings.
        RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_DEBUG);
        // brokerConfig() is called here and not in a constructor, so the override of a derived
        // fixture is reached. It runs before the broker starts and can therefore create the
        // password or certificate files its lines refer to.
        broker = std::make_unique<TestBroker>(dir.path(), brokerConfig());
        // A failure here skips the test body but still runs TearDown(), which for that reason
        // checks whether there is a client.
        ASSERT_TRUE(broker->Start());
    }

    void TearDown() override {
        for (const auto& p : patterns) {
            Events::RemoveCallback(p);
        }
        if (client) {
            // The bus was given the bare pointer, so it has to let go of it before the object is
            // destroyed. Tests that drop a client midway keep the same order.
            Events::RemoveEventHandler(client.get());
            client.reset();
        }
        // The log is detached while its directory still exists; `dir` goes only with the fixture.
        SetLogFile("", false);
        RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_WARN);
    }

    // Extra lines for the broker's configuration; with none, the broker takes anonymous clients
    // without TLS.
    virtual std::string brokerConfig() { return ""; }

    MosquittoClient* makeClient(const std::string& prefix = "", const std::string& user = "",
                                const std::string& password = "", const std::string& ca = "",
                                const std::string& host = "127.0.0.1") {
        client = std::make_unique<MosquittoClient>(host, broker->Port(), prefix);
        // Init() has to succeed even when no broker is listening, as some tests stop it first. The
        // link comes later, so callers wait on IsConnected(). EXPECT is used because ASSERT cannot
        // stand in a function that returns a value.
        EXPECT_TRUE(client->Init(user, password, ca));
        Events::AddEventHandler(client.get());
        return client.get();
    }

    void addCallback(const std::string& pattern, Calls& calls) {
        // Noted so that TearDown() can take the callback off the bus, which outlives the test.
        patterns.push_back(pattern);
        Events::AddCallback(pattern, calls.make(pattern));
    }

    // Publishes on `topic` until `calls` grows (subscriptions take a moment).
    bool deliver(Observer& o, const std::string& topic, Calls& calls, const std::string& payload = "x") {
        // Up to 50 publications with 100 ms for each, about 5 s in all. Growth by any callback
        // counts as success, and retries can arrive as duplicates, so callers must not rely on an
        // exact number of calls.
        size_t before = calls.count();
        for (int i = 0; i < 50; ++i) {
            o.Publish(topic, payload);
            if (waitUntil([&] { return calls.count() > before; }, 100)) {
                return true;
            }
        }
        return false;
    }

    // Reads the file afresh on each call, so it can be polled for a line still to be written.
    std::string log() { return ReadFile(logPath); }

    TempDir dir;
    std::string logPath;
    std::unique_ptr<TestBroker> broker;
    std::unique_ptr<MosquittoClient> client;
    std::vector<std::string> patterns;
};

} // namespace

// The base is the prefix with a slash, if there is one, then "morvek/player/" and the host name,
// or "RIX" when that is empty: "home" with no host gives "home/morvek/player/RIX".
TEST_F(MqttClientTest, TopicBaseAndClientId) {
    struct Case {
        const char* prefix;
        const char* host;
        const char* base;
    } cases[] = {
        {"", "stage1", "morvek/player/stage1"},
        {"a/b", "stage1", "a/b/morvek/player/stage1"},
        {"home", "", "home/morvek/player/RIX"},
        {"", "", "morvek/player/RIX"},
    };
    for (const auto& c : cases) {
        SetSetting("HostName", c.host);
        // Never initialised: the base is complete after construction, with no connection needed.
        MosquittoClient m("127.0.0.1", broker->Port(), c.prefix);
        EXPECT_EQ(m.GetTopicBase(), c.base) << c.prefix << " " << c.host;
    }
    SetSetting("HostName", "");
    MosquittoClient* m = makeClient();
    // With neither a client id nor a host name set, the id is "RIX_" and four digits; a set
    // "MQTTClientId" is taken as it stands.
    EXPECT_TRUE(std::regex_match(m->GetClientId(), std::regex("RIX_[0-9]{4}"))) << m->GetClientId();
    Events::RemoveEventHandler(client.get());
    client.reset();
    SetSetting("MQTTClientId", "fixed-id");
    EXPECT_EQ(makeClient()->GetClientId(), "fixed-id");
}

// Only "ready", "version", "branch" and "warnings" are retained; all QoS 1.
TEST_F(MqttClientTest, PublishesUnderTheBaseWithRetainAndQoS) {
    MosquittoClient* m = makeClient("a/b");
    const std::string base = "a/b/morvek/player/stage1";
    Observer live(broker->Port(), base + "/#");
    // The observer's subscription must be in force before the first publication: "status" is not
    // retained and would be missed for good.
    ASSERT_TRUE(live.WaitConnected());
    ASSERT_TRUE(waitUntil([&] { return m->IsConnected(); }, 5000));

    EXPECT_TRUE(m->Publish("ready", 1));
    EXPECT_TRUE(m->Publish("version", "v9"));
    EXPECT_TRUE(m->Publish("branch", "b1"));
    EXPECT_TRUE(m->Publish("warnings", "[]"));
    EXPECT_TRUE(m->Publish("status", "playing"));
    EXPECT_TRUE(m->Publish("playlist/position/status", -3));
    ObservedMessage got;
    ASSERT_TRUE(live.WaitForPayload(base + "/playlist/position/status", "-3", 3000, &got));
    // The broker delivers at the lower of the publisher's and the subscriber's QoS. The observer
    // subscribes with 1, so a 1 here shows that the client published with at least 1.
    EXPECT_EQ(got.qos, 1);
    ASSERT_TRUE(live.WaitForPayload(base + "/status", "playing", 3000, &got));
    EXPECT_EQ(got.qos, 1);

    // Retention shows only to a newcomer: a subscriber that was already there gets the message
    // with the retain flag off, while one that joins later is sent just what the broker kept.
    Observer late(broker->Port(), base + "/#");
    ASSERT_TRUE(late.WaitConnected());
    ASSERT_TRUE(late.WaitForPayload(base + "/warnings", "[]", 3000));
    std::map<std::string, std::string> retained;
    // Retained messages come in no promised order, so "warnings" may arrive before the others; the
    // pause lets the rest in, and also a "status" that should not be there.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const auto& msg : late.Messages()) {
        EXPECT_TRUE(msg.retain) << msg.topic;
        retained[msg.topic] = msg.payload;
    }
    std::map<std::string, std::string> expected{{base + "/ready", "1"},
                                                {base + "/version", "v9"},
                                                {base + "/branch", "b1"},
                                                {base + "/warnings", "[]"}};
    EXPECT_EQ(retained, expected);
}

// Before "ready" 1 nothing is subscribed, so nothing is delivered or cached;
// afterwards "/set/..." arrives through base + "/set/#", other patterns on
// their own subscriptions, and the first matching pattern alone is served.
TEST_F(MqttClientTest, SubscribesOnlyWhenReadyAndServesTheFirstMatch) {
    Calls calls;
    addCallback("/set/t", calls);
    addCallback("/set/t/#", calls);
    addCallback("/system/x", calls);
    MosquittoClient* m = makeClient();
    const std::string base = m->GetTopicBase();
    ASSERT_TRUE(waitUntil([&] { return m->IsConnected(); }, 5000));
    // The link alone does not clear the warning; publishing "ready" 1 does, as checked further
    // down.
    EXPECT_TRUE(hasWarning("MQTT Disconnected"));

    Observer o(broker->Port(), "");
    ASSERT_TRUE(o.WaitConnected());
    // Sent without retain, so the broker drops them for lack of a subscriber and cannot hand them
    // over once the client subscribes. The later check of the first recorded call depends on that.
    o.Publish(base + "/set/t/early", "1");
    o.Publish(base + "/system/x", "1");
    // That nothing arrives can only be shown by giving it time.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(calls.count(), 0u);
    EXPECT_FALSE(m->CacheCheckMessage(base + "/set/t/early", "1"));

    m->Publish("ready", 1);
    EXPECT_FALSE(hasWarning("MQTT Disconnected"));
    ASSERT_TRUE(deliver(o, base + "/set/t/Volume Set", calls, "50"));
    // In MQTT "/set/t/#" also covers its parent level "/set/t", so both patterns fit this topic.
    // The exact one must be served and the wildcard one must stay silent, which the loop below
    // checks on each recorded call.
    ASSERT_TRUE(deliver(o, base + "/set/t", calls));
    ASSERT_TRUE(deliver(o, base + "/system/x", calls));
    auto seen = calls.all();
    ASSERT_GE(seen.size(), 3u);
    // Callbacks get the topic with the base cut off, while the cache is asked with the full topic.
    EXPECT_EQ(seen[0], std::make_pair(std::string("/set/t/#"), std::string("/set/t/Volume Set")));
    EXPECT_EQ(seen.back(), std::make_pair(std::string("/system/x"), std::string("/system/x")));
    bool exact = false;
    for (const auto& s : seen) {
        // Retries may have recorded this pair more than once, at no fixed index, so one occurrence
        // anywhere is enough.
        exact |= s == std::make_pair(std::string("/set/t"), std::string("/set/t"));
        EXPECT_NE(s, std::make_pair(std::string("/set/t/#"), std::string("/set/t")));
    }
    EXPECT_TRUE(exact);
    EXPECT_TRUE(m->CacheCheckMessage(base + "/set/t/Volume Set", "50"));

    // Under the base but matching nothing: logged, still cached.
    o.Publish(base + "/set/unknown", "zz");
    // One publication is enough here: the deliveries above have shown that the "/set/#"
    // subscription is working.
    ASSERT_TRUE(waitUntil([&] { return m->CacheCheckMessage(base + "/set/unknown", "zz"); }, 3000));
    EXPECT_NE(log().find("No match found for Mosquitto topic '" + base + "/set/unknown'"),
              std::string::npos);

    // After shut-down's preparation nothing is taken in any more.
    m->PrepareForShutdown();
    o.Publish(base + "/set/t/late", "1");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(m->CacheCheckMessage(base + "/set/t/late", "1"));
}

// Without "MQTTSubscribe" nothing outside the base is subscribed; should a
// message from there arrive anyway, it is cached and logged as odd.
TEST_F(MqttClientTest, MessageOutsideTheBaseWithoutMQTTSubscribe) {
    MosquittoClient* m = makeClient();
    m->Publish("ready", 1);
    char topic[] = "sensors/door";
    char payload[] = "open\0tail";
    mosquitto_message msg{};
    msg.topic = topic;
    msg.payload = payload;
    // sizeof counts the closing zero, so 10 - 1 = 9 bytes are announced: "open", the inner zero
    // and "tail". The length thus reaches past the point where the text ends.
    msg.payloadlen = sizeof(payload) - 1;
    // Called directly, because the broker would not deliver a topic the client has not subscribed
    // to.
    m->MessageCallback(&msg);
    // Taken as text up to the first zero byte.
    EXPECT_TRUE(m->CacheCheckMessage("sensors/door", "open"));
    EXPECT_NE(log().find("Topic 'sensors/door' doesn't match base. How is that possible?"),
              std::string::npos);
}

// A playlist made while the bus has a broker registers the deprecated
// playlist topics, subscribed on their own (they lie outside "/set/").
TEST_F(MqttClientTest, PlaylistsRegisterTheDeprecatedTopics) {
    MosquittoClient* m = makeClient();
    const std::string base = m->GetTopicBase();
    m->Publish("ready", 1);
    ASSERT_TRUE(waitUntil([&] { return m->IsConnected(); }, 5000));
    for (const char* t : {"/playlist/name/set", "/playlist/repeat/set", "/playlist/sectionPosition/set"}) {
        // The playlist adds these callbacks itself, not through addCallback(), so they are noted
        // by hand for TearDown().
        patterns.push_back(t);
    }
    { Playlist p; }
    Observer o(broker->Port(), "");
    ASSERT_TRUE(o.WaitConnected());
    ASSERT_TRUE(waitUntil(
        [&] {
            // Published on each round, since the moment the subscription takes effect is not
            // visible from here.
            o.Publish(base + "/playlist/repeat/set", "1");
            return m->CacheCheckMessage(base + "/playlist/repeat/set", "1");
        },
        5000));
    // The cache and the callback's log line are two separate effects, so the line gets a wait of
    // its own.
    EXPECT_TRUE(waitUntil(
        [&] { return log().find("Received deprecated MQTT Topic: '/playlist/repeat/set'") != std::string::npos; },
        3000));
}

TEST_F(MqttClientTest, CachesTopicsOfMQTTSubscribe) {
    // Set before the client is made and "ready" is published, so that the topic is among its
    // subscriptions.
    SetSetting("MQTTSubscribe", "sensors/#");
    MosquittoClient* m = makeClient();
    m->Publish("ready", 1);
    Observer o(broker->Port(), "");
    ASSERT_TRUE(o.WaitConnected());
    // A topic that never arrived does not match even an empty payload: absent and empty are
    // different answers.
    EXPECT_FALSE(m->CacheCheckMessage("sensors/door", ""));
    ASSERT_TRUE(waitUntil(
        [&] {
            o.Publish("sensors/door", "open");
            return m->CacheCheckMessage("sensors/door", "open");
        },
        5000));
    EXPECT_FALSE(m->CacheCheckMessage("sensors/door", "closed"));
    EXPECT_FALSE(m->CacheCheckMessage("sensors/window", ""));
    o.Publish("sensors/door", "closed");
    // The newer payload becomes the cached one; the topic is already subscribed, so a single
    // publication is enough.
    ASSERT_TRUE(waitUntil([&] { return m->CacheCheckMessage("sensors/door", "closed"); }, 3000));
    EXPECT_EQ(log().find("doesn't match base"), std::string::npos);
}

TEST_F(MqttClientTest, MQTTCommand) {
    MosquittoClient* m = makeClient();
    // "ready" is not published in this test: the command needs the link, not the subscriptions.
    ASSERT_TRUE(waitUntil([&] { return m->IsConnected(); }, 5000));
    Observer live(broker->Port(), "lights/#");
    ASSERT_TRUE(live.WaitConnected());
    // The third argument asks for retention only as exactly "1" or "true"; "yes" and "01" do not
    // count. Arguments beyond the third are accepted and ignored.
    struct Case {
        std::vector<std::string> args;
        bool retained;
    } cases[] = {
        {{"lights/porch", "on"}, false},      {{"lights/a", "on", "1"}, true},
        {{"lights/b", "on", "true"}, true},   {{"lights/c", "on", "yes"}, false},
        {{"lights/d", "on", "01"}, false},    {{"lights/e", "on", "false", "extra"}, false},
    };
    for (const auto& c : cases) {
        auto r = CommandManager::INSTANCE.run("MQTT", c.args);
        EXPECT_FALSE(r->isError());
        EXPECT_EQ(r->get(), "OK");
        EXPECT_TRUE(live.WaitForPayload(c.args[0], "on", 3000)) << c.args[0];
    }
    Observer late(broker->Port(), "lights/#");
    ASSERT_TRUE(late.WaitConnected());
    ASSERT_TRUE(late.WaitForPayload("lights/b", "on", 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const auto& c : cases) {
        // The late observer sees only what was retained: one message for "lights/a" and
        // "lights/b", none for the other topics.
        EXPECT_EQ(late.On(c.args[0]).size(), c.retained ? 1u : 0u) << c.args[0];
    }

    auto r = CommandManager::INSTANCE.run("MQTT", std::vector<std::string>{"lights/porch"});
    EXPECT_TRUE(r->isError());
    EXPECT_EQ(r->get(), "MQTT Requires two arguments");

    Events::RemoveEventHandler(client.get());
    client.reset();
    // With no client on the bus the same two arguments, which worked above, give an error.
    r = CommandManager::INSTANCE.run("MQTT", std::vector<std::string>{"lights/porch", "on"});
    EXPECT_TRUE(r->isError());
}

// The broker goes away and comes back: the client reconnects by itself,
// its retained state is there again, "/set/" topics work again, and no
// publication meanwhile waited on the broker.
TEST_F(MqttClientTest, ComesBackAfterABrokerRestart) {
    Calls calls;
    addCallback("/set/command", calls);
    MosquittoClient* m = makeClient();
    const std::string base = m->GetTopicBase();
    m->Publish("ready", 1);
    m->Publish("version", "v1");
    ASSERT_TRUE(waitUntil([&] { return m->IsConnected(); }, 5000));
    {
        Observer o(broker->Port(), "");
        ASSERT_TRUE(o.WaitConnected());
        // Shows that the topic worked before the restart, so the same check afterwards is about
        // the reconnect.
        ASSERT_TRUE(deliver(o, base + "/set/command", calls));
    }

    broker->Stop();
    // The client has to notice the loss first; otherwise the publications below could still go to
    // a link it takes for alive.
    ASSERT_TRUE(waitUntil([&] { return !m->IsConnected(); }, 5000));
    EXPECT_TRUE(hasWarning("MQTT Disconnected"));
    auto slowest = Clock::duration::zero();
    for (int i = 0; i < 200; ++i) {
        // Each sample spans both calls, one not retained and one retained, and the slowest of 200
        // is kept: an average would hide a single blocking call.
        auto t0 = Clock::now();
        m->Publish("status", "playing");
        m->PublishRaw("x/latest", std::to_string(i), true, 1);
        slowest = std::max(slowest, Clock::now() - t0);
    }
    // Kept in memory, not waited for: far below any frame time.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count(), 20);

    // Same port, but the broker runs without persistence and so has forgotten its retained
    // messages and subscriptions. Whatever the checks below find must have been sent again by the
    // client.
    ASSERT_TRUE(broker->Start());
    ASSERT_TRUE(waitUntil([&] { return m->IsConnected(); }, 8000));
    Observer late(broker->Port(), "#");
    ASSERT_TRUE(late.WaitConnected());
    ObservedMessage got;
    EXPECT_TRUE(late.WaitForPayload(base + "/ready", "1", 3000, &got));
    EXPECT_TRUE(got.retain);
    EXPECT_TRUE(late.WaitForPayload(base + "/version", "v1", 3000));
    EXPECT_TRUE(late.WaitForPayload("x/latest", "199", 3000));
    // Values 0 to 199 were published while the link was down. A single message with "199" shows
    // that each replaced the one before it instead of queuing behind it.
    EXPECT_EQ(late.On("x/latest").size(), 1u);
    ASSERT_TRUE(deliver(late, base + "/set/command", calls));
    EXPECT_TRUE(waitUntil([] { return !hasWarning("MQTT Disconnected"); }, 3000));
}

// While the link is down the client keeps the latest publication per topic,
// within its bounds, so a long outage does not grow memory.
TEST_F(MqttClientTest, KeepsABoundedLatestPerTopicWhileDown) {
    // Stopped before the client exists, so it has no link at any time while the publications below
    // are made.
    broker->Stop();
    MosquittoClient* m = makeClient();
    for (int i = 0; i < 10000; ++i) {
        EXPECT_TRUE(m->PublishRaw("same/topic", std::to_string(i), true, 1));
    }
    // Starts at 1 for "same/topic", which holds a place already. Of the kMaxPendingTopics + 10 new
    // topics, kMaxPendingTopics - 1 still fit and the last 11 are refused, so the sum is the limit
    // itself.
    size_t kept = 1;
    for (size_t i = 0; i < MosquittoClient::kMaxPendingTopics + 10; ++i) {
        kept += m->PublishRaw("t/" + std::to_string(i), "v", true, 1) ? 1 : 0;
    }
    EXPECT_EQ(kept, MosquittoClient::kMaxPendingTopics);
    // Replacing a kept topic still works when full.
    EXPECT_TRUE(m->PublishRaw("same/topic", "last", true, 1));
    // Must be refused on either count: the topic is new while all places are taken, and the
    // payload alone is as long as the byte limit.
    EXPECT_FALSE(m->PublishRaw("big/topic", std::string(MosquittoClient::kMaxPendingBytes, 'x'), true, 1));

    ASSERT_TRUE(broker->Start());
    ASSERT_TRUE(waitUntil([&] { return m->IsConnected(); }, 8000));
    Observer late(broker->Port(), "same/topic");
    ObservedMessage got;
    // "last" took the place of "9999", the final value of the first loop.
    ASSERT_TRUE(late.WaitForPayload("same/topic", "last", 3000, &got));
    EXPECT_TRUE(got.retain);
}

TEST_F(MqttClientTest, BrokerStartedAfterTheClient) {
    broker->Stop();
    MosquittoClient* m = makeClient();
    // Published with no broker there; it has to be kept until the first connection and then sent
    // retained.
    m->Publish("ready", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(m->IsConnected());
    ASSERT_TRUE(broker->Start());
    ASSERT_TRUE(waitUntil([&] { return m->IsConnected(); }, 8000));
    Observer late(broker->Port(), m->GetTopicBase() + "/ready");
    EXPECT_TRUE(late.WaitForPayload(m->GetTopicBase() + "/ready", "1", 3000));
}

// The last will: a client that vanishes without a goodbye leaves "ready" 0.
TEST_F(MqttClientTest, LastWillLeavesReadyZero) {
    // Written out because the parent process has no client of its own to ask; it follows from the
    // host name set in SetUp().
    const std::string base = "morvek/player/stage1";
    // A stand-in for a crashed player: the will is set as the client sets it,
    // then the link is cut without a DISCONNECT.
    pid_t pid = fork();
    if (pid == 0) {
        MosquittoClient c("127.0.0.1", broker->Port(), "");
        c.Init("", "", "");
        c.Publish("ready", 1);
        waitUntil([&] { return c.IsConnected(); }, 5000);
        // Publishing may return before anything is sent, so "ready" 1 gets time to reach the
        // broker. The will then has a value to replace.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Leaving this way also skips the child's copy of the fixture, whose TestBroker would
        // otherwise stop the broker the parent still needs.
        _exit(0); // no destructor, no DISCONNECT
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    // Once the child has ended, the kernel has closed its socket, which is what makes the broker
    // publish the will.
    waitpid(pid, &status, 0);
    Observer late(broker->Port(), base + "/ready");
    ObservedMessage got;
    ASSERT_TRUE(late.WaitForPayload(base + "/ready", "0", 3000, &got));
    EXPECT_TRUE(got.retain);
}

namespace {
// Runs the tests against a broker that demands a name and password, with a password file made anew
// for each test.
class MqttCredentialsTest : public MqttClientTest {
protected:
    std::string brokerConfig() override {
        std::string file = dir / "passwd";
        std::string cmd = "mosquitto_passwd -c -b '" + file + "' player 'Pw-correct-7781' >/dev/null 2>&1";
        EXPECT_EQ(system(cmd.c_str()), 0);
        chmod(file.c_str(), 0644);
        // Since "allow_anonymous" appears here, TestBroker does not add its own line that would
        // admit everyone.
        return "allow_anonymous false\npassword_file " + file + "\n";
    }
};
} // namespace

TEST_F(MqttCredentialsTest, BadCredentialsRefusedAndNoPasswordLogged) {
    MosquittoClient* m = makeClient("", "player", "Pw-wrong-4409");
    // Waits for the refusal itself: IsConnected() is also false before any answer has come, so
    // checking it alone would prove nothing.
    ASSERT_TRUE(waitUntil([&] { return log().find("refused") != std::string::npos; }, 5000));
    EXPECT_FALSE(m->IsConnected());
    EXPECT_TRUE(hasWarning("MQTT Disconnected"));
    Events::RemoveEventHandler(client.get());
    client.reset();

    m = makeClient("", "player", "Pw-correct-7781");
    ASSERT_TRUE(waitUntil([&] { return m->IsConnected(); }, 5000));
    // Both clients wrote to the same log, so this one text covers the refused and the accepted
    // password.
    std::string text = log();
    EXPECT_EQ(text.find("Pw-wrong-4409"), std::string::npos);
    EXPECT_EQ(text.find("Pw-correct-7781"), std::string::npos);
    // A password without a CA goes over a plain connection, and the client has to say so in the
    // log.
    EXPECT_NE(text.find("travel in clear"), std::string::npos);
}

namespace {
// A CA, a server certificate for 127.0.0.1 signed by it, and an unrelated CA.
class MqttTlsTest : public MqttClientTest {
protected:
    std::string brokerConfig() override {
        std::string d = dir.path();
        std::string cmd =
            "cd '" + d + "' && "
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 "
            "-subj /CN=test-ca && "
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.crt -days 2 "
            "-subj /CN=other-ca && "
            "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
            "-subj /CN=127.0.0.1 && "
            "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
            "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial "
            "-out server.crt -days 2 -extfile ext.cnf && chmod 644 *.key";
        // The parentheses make the redirection apply to the output of all steps, not just the
        // last.
        EXPECT_EQ(system(("(" + cmd + ") >/dev/null 2>&1").c_str()), 0);
        return "cafile " + d + "/ca.crt\ncertfile " + d + "/server.crt\nkeyfile " + d +
               "/server.key\n";
    }
};
} // namespace

TEST_F(MqttTlsTest, ConnectsWithTheRightCAOnly) {
    // The server's certificate is signed by the other CA, so verification must fail although the
    // broker is up and reachable.
    MosquittoClient* m = makeClient("", "", "", dir / "other.crt");
    // TLS handshakes on a machine busy with other tests can take seconds:
    // the waits are generous, and end as soon as the outcome is there.
    EXPECT_TRUE(waitUntil([&] { return log().find("MQTT connection to 127.0.0.1 failed") != std::string::npos; },
                          15000));
    EXPECT_FALSE(m->IsConnected());
    Events::RemoveEventHandler(client.get());
    client.reset();

    // Same broker, only the CA file differs, so the failure above came from the certificate check.
    m = makeClient("", "", "", dir / "ca.crt");
    EXPECT_TRUE(waitUntil([&] { return m->IsConnected(); }, 15000));
}
