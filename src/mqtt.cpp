/*
 * Keeps a player linked to an MQTT broker. A network thread connects, retries with a growing pause
 * and drives the library, while publishing threads hand messages to the library when the link is
 * up and to a per-topic store when it is down. Incoming messages are cached, then matched against
 * the registered patterns and passed to the bus. Subscribing needs two events, in either order: an
 * accepted connection and SetReady(). Separate locks guard the run state, publishing, patterns and
 * cache, and a command holds liveClientLock while it takes publishLock.
 */
#include "mqtt.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "WarningHolder.h"
#include "command.h"
#include "common.h"
#include "log.h"
#include "settings.h"

MosquittoClient* mqtt = nullptr;

namespace {

const char* const kDisconnectedWarning = "MQTT Disconnected";
const char* const kSetPrefix = "/set/";
constexpr int kLoopTimeoutMS = 100; // a publication wakes the loop at once anyway
constexpr int kFirstRetryMS = 1000;
constexpr int kShutdownFlushMS = 1000;
constexpr size_t kMaxPayload = 268435455; // the protocol's limit

// The client the "MQTT" command publishes through. The command stays in the
// registry after the client is gone, so it never uses `mqtt` itself: the
// destructor clears this under the lock first, and a command running then
// finishes before the client goes.
std::mutex liveClientLock;
MosquittoClient* liveClient = nullptr;

class MQTTCommand : public Command {
public:
    MQTTCommand() : Command("MQTT") {
        args.emplace_back("topic", "string", "Topic");
        args.emplace_back("message", "string", "Message");
        args.emplace_back("retain", "bool", "Retain");
        args.back().defaultValue = "false";
    }

    std::unique_ptr<Result> run(const std::vector<std::string>& a) override {
        if (a.size() < 2) {
            return std::make_unique<ErrorResult>("MQTT Requires two arguments");
        }
        // Just the exact texts "true" and "1" ask for retention; "True" or "yes" publishes
        // unretained, as does leaving the argument out.
        bool retain = a.size() > 2 && (a[2] == "true" || a[2] == "1");
        std::lock_guard<std::mutex> l(liveClientLock);
        if (!liveClient) {
            LogWarn(VB_CONTROL, "MQTT command with no MQTT client\n");
            return std::make_unique<ErrorResult>("MQTT Not Configured");
        }
        liveClient->PublishRaw(a[0], a[1], retain, 1);
        return std::make_unique<Result>("OK");
    }
};

// The registry owns the command and keeps it until its own clean-up, and a
// replaced command would be neither deleted nor told: register it once.
void registerCommandOnce() {
    static std::once_flag once;
    std::call_once(once, [] { CommandManager::INSTANCE.addCommand(new MQTTCommand()); });
}

// Four digits that two players booting in the same second do not share.
std::string randomDigits() {
    std::random_device rd;
    std::uniform_int_distribution<int> digit(0, 9);
    std::string out;
    for (int i = 0; i < 4; ++i) {
        out += (char)('0' + digit(rd));
    }
    return out;
}

// The library knows plain functions only, so these four forward to the object. `obj` is the `this`
// that Init() gave to mosquitto_new().
void onConnect(struct mosquitto*, void* obj, int rc) {
    static_cast<MosquittoClient*>(obj)->HandleConnect(rc);
}

void onDisconnect(struct mosquitto*, void* obj, int) {
    static_cast<MosquittoClient*>(obj)->HandleDisconnect();
}

void onMessage(struct mosquitto*, void* obj, const struct mosquitto_message* message) {
    static_cast<MosquittoClient*>(obj)->MessageCallback(message);
}

void onLog(struct mosquitto*, void* obj, int level, const char* text) {
    static_cast<MosquittoClient*>(obj)->LogCallback(level, text);
}

// `err` is an errno value the caller saved right after the failing call, since logging in between
// may overwrite errno. It is added for MOSQ_ERR_ERRNO alone, as other codes do not refer to it.
std::string errorText(int rc, int err) {
    std::string text = mosquitto_strerror(rc);
    if (rc == MOSQ_ERR_ERRNO && err != 0) {
        text += std::string(" (") + strerror(err) + ")";
    }
    return text;
}

} // namespace

MosquittoClient::MosquittoClient(const std::string& h, int p, const std::string& pre)
    : host(h), port(p) {
    LogDebug(VB_CONTROL, "MosquittoClient::MosquittoClient('%s', %d, '%s')\n", h.c_str(), p,
             pre.c_str());
    // The warning stands from construction until SubscribeAll() removes it, so a broker that is
    // never reached stays visible.
    WarningHolder::AddWarning(kDisconnectedWarning);
    // A slash is added just for a non-empty prefix: "home" with no host name gives
    // "home/morvek/player/RIX", an empty prefix gives "morvek/player/RIX" with no leading slash.
    prefix = pre.empty() ? pre : pre + "/";
    std::string hostName = getSetting("HostName", "");
    topicBase = prefix + "morvek/player/" + (hostName.empty() ? std::string("RIX") : hostName);
}

// The order matters: commands are cut off first, then the thread is stopped and joined, and the
// handle is destroyed last because both of them use it.
MosquittoClient::~MosquittoClient() {
    {
        std::lock_guard<std::mutex> l(liveClientLock);
        if (liveClient == this) {
            liveClient = nullptr;
        }
    }
    {
        // Setting the flag under runLock keeps the wake-up from falling between the waiter's check
        // of `stopping` and its sleep.
        std::lock_guard<std::mutex> l(runLock);
        stopping = true;
        runSignal.notify_all();
    }
    // Not joinable when Init() never ran or failed before it started the thread.
    if (thread.joinable()) {
        thread.join();
    }
    if (mosq) {
        mosquitto_destroy(mosq);
        mosq = nullptr;
    }
    if (mqtt == this) {
        mqtt = nullptr;
    }
    if (libInitialised) {
        mosquitto_lib_cleanup();
    }
}

bool MosquittoClient::Init(const std::string& username, const std::string& password,
                           const std::string& caFile) {
    // A second run would overwrite the handle the network thread is using. An Init() that failed
    // after creating the handle also leaves `mosq` set, so it cannot be repeated on the same
    // object.
    if (mosq) {
        LogErr(VB_CONTROL, "MQTT client initialised twice\n");
        return false;
    }
    mosquitto_lib_init();
    libInitialised = true;

    clientId = getSetting("MQTTClientId", "");
    if (clientId.empty()) {
        std::string hostName = getSetting("HostName", "");
        // A broker drops the older of two sessions with the same client id, hence the random tail,
        // as in "porch_4821". An id from the settings is used as it is, without digits.
        clientId = (hostName.empty() ? std::string("RIX") : hostName) + "_" + randomDigits();
    }
    LogInfo(VB_CONTROL, "Using MQTT client id of %s \n", clientId.c_str());

    // Absent or 0: the standard port of the transport.
    if (port <= 0) {
        // 1883 without a CA file, 8883 with one; a port given explicitly is kept whether or not
        // TLS is used.
        port = caFile.empty() ? 1883 : 8883;
    }
    if (port > 65535) {
        LogErr(VB_CONTROL, "Error, MQTT port %d is out of range\n", port);
        return false;
    }

    // `true` asks for a clean session, so the broker forgets the subscriptions and SubscribeAll()
    // has to make them again. `this` comes back as `obj` in the callbacks.
    mosq = mosquitto_new(clientId.c_str(), true, this);
    if (!mosq) {
        LogErr(VB_CONTROL, "Error, unable to create new Mosquitto instance.\n");
        return false;
    }
    // Our own thread drives the loop; publishing threads only queue.
    mosquitto_threaded_set(mosq, true);
    mosquitto_log_callback_set(mosq, onLog);
    mosquitto_connect_callback_set(mosq, onConnect);
    mosquitto_disconnect_callback_set(mosq, onDisconnect);
    mosquitto_message_callback_set(mosq, onMessage);

    // A player that dies leaves "ready" 0 behind, not a stale 1.
    std::string readyTopic = topicBase + "/ready";
    // The will travels inside the connect request, so it must be set before the thread starts
    // connecting. It is retained with QoS 1, like the "ready" publication it replaces.
    int rc = mosquitto_will_set(mosq, readyTopic.c_str(), 1, "0", 1, true);
    if (rc != MOSQ_ERR_SUCCESS) {
        LogErr(VB_CONTROL, "Error, unable to set the MQTT last will: %s\n", mosquitto_strerror(rc));
        return false;
    }

    if (!username.empty()) {
        rc = mosquitto_username_pw_set(mosq, username.c_str(), password.c_str());
        if (rc != MOSQ_ERR_SUCCESS) {
            LogErr(VB_CONTROL, "Error, unable to set the MQTT user name: %s\n",
                   mosquitto_strerror(rc));
            return false;
        }
        if (caFile.empty()) {
            LogWarn(VB_CONTROL,
                    "MQTT user name and password travel in clear: no CA file is set\n");
        }
    }

    if (!caFile.empty()) {
        LogInfo(VB_CONTROL, "Using CA File: %s for MQTT\n", caFile.c_str());
        // The CA file is the one TLS input: no CA directory, client certificate, key or key
        // password callback is given.
        rc = mosquitto_tls_set(mosq, caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            LogErr(VB_CONTROL, "Error, unable to set MQTT_Ca_file. RC=  %d\n", rc);
            return false;
        }
    } else {
        LogInfo(VB_CONTROL, "No CA File specified for MQTT\n");
    }

    LogDebug(VB_CONTROL, "About to call MQTT Connect (%s, %d, %d)\n", host.c_str(), port,
             keepAlive);
    {
        std::lock_guard<std::mutex> l(runLock);
        stopping = false;
    }
    // From here on callbacks may run at any moment, so everything on the handle has been
    // configured above.
    thread = std::thread(&MosquittoClient::NetworkThread, this);

    {
        std::lock_guard<std::mutex> l(liveClientLock);
        // Set last, once the handle is complete, so a command sees either no client or one it can
        // publish through.
        liveClient = this;
    }
    registerCommandOnce();
    return true;
}

// ---- the network thread --------------------------------------------------------

bool MosquittoClient::Connect(bool first) {
    // Cleared so that a value left by an earlier call is not reported as the cause of this
    // failure.
    errno = 0;
    // The first call stores host, port and keep-alive in the handle and the later ones reuse them.
    // Success means only that the attempt has begun; whether the broker accepts is learned in
    // HandleConnect().
    int rc = first ? mosquitto_connect_async(mosq, host.c_str(), port, keepAlive)
                   : mosquitto_reconnect_async(mosq);
    if (rc == MOSQ_ERR_SUCCESS) {
        return true;
    }
    int err = errno;
    // A broker that is not there yet is normal at boot: logged once per
    // kind of failure, then retried quietly.
    if (rc != lastConnectError) {
        lastConnectError = rc;
        LogErr(VB_CONTROL, "Error, unable to connect to Mosquitto Broker at %s: %d\n",
               host.c_str(), rc);
        LogErr(VB_CONTROL, "MQTT Error: %s\n", errorText(rc, err).c_str());
    } else {
        LogDebug(VB_CONTROL, "MQTT connect to %s still failing: %s\n", host.c_str(),
                 errorText(rc, err).c_str());
    }
    return false;
}

bool MosquittoClient::WaitBeforeRetry(int ms) {
    std::unique_lock<std::mutex> l(runLock);
    // The predicate covers a stop requested before the wait begins as well as spurious wake-ups,
    // so the pause is cut short for a shutdown alone.
    runSignal.wait_for(l, std::chrono::milliseconds(ms), [this] { return stopping; });
    return !stopping;
}

// The outer loop makes one connection attempt per pass and the inner one serves that connection
// until it fails. The pauses grow 1000, 2000, 4000 and then stay at 5000 ms.
void MosquittoClient::NetworkThread() {
    SetThreadName("rix-mqtt");
    bool first = true;
    int retryMS = kFirstRetryMS;
    while (true) {
        {
            std::lock_guard<std::mutex> l(runLock);
            if (stopping) {
                break;
            }
        }
        bool attempt = Connect(first);
        // Cleared even when the attempt failed, so later passes reconnect with the stored address.
        first = false;
        while (attempt) {
            bool stop;
            {
                // The flag is copied so that runLock is free during mosquitto_loop(); the
                // destructor needs it to request the stop.
                std::lock_guard<std::mutex> l(runLock);
                stop = stopping;
            }
            if (stop) {
                // Let "ready" 0 and the other queued publications out, then
                // leave cleanly; a link that will not drain is dropped and
                // the broker publishes the last will instead.
                mosquitto_disconnect(mosq);
                auto end = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(kShutdownFlushMS);
                // Ends at the deadline or as soon as the loop reports that the link is closed, so
                // a clean shutdown usually takes far less than the full second.
                while (std::chrono::steady_clock::now() < end &&
                       mosquitto_loop(mosq, 50, 1) == MOSQ_ERR_SUCCESS) {
                }
                return;
            }
            // runSignal does not wake this call, so a stop request is noticed when it returns,
            // after about 100 ms on an idle link.
            int rc = mosquitto_loop(mosq, kLoopTimeoutMS, 1);
            if (rc != MOSQ_ERR_SUCCESS) {
                // A link that never came up (TLS refused, ...) is worth one
                // error line per kind; a lost one is reported as disconnected.
                if (!connected && rc != lastConnectError && rc != MOSQ_ERR_CONN_REFUSED) {
                    lastConnectError = rc;
                    LogErr(VB_CONTROL, "MQTT connection to %s failed: %s\n", host.c_str(),
                           mosquitto_strerror(rc));
                } else {
                    LogDebug(VB_CONTROL, "MQTT network loop ended: %s\n", mosquitto_strerror(rc));
                }
                break;
            }
            // The pause is reset when the broker has accepted us, not when the socket opens. A
            // broker that answers and then refuses therefore still sees the pauses grow.
            if (connected) {
                retryMS = kFirstRetryMS;
            }
        }
        // If the library's disconnect callback has already run, `connected` is false and this is
        // skipped; otherwise the link state would stay up with no connection behind it.
        if (connected) {
            HandleDisconnect();
        }
        if (!WaitBeforeRetry(retryMS)) {
            break;
        }
        retryMS = std::min(retryMS * 2, kMaxRetryMS);
    }
}

// ---- library callbacks ---------------------------------------------------------

void MosquittoClient::HandleConnect(int result) {
    if (result != 0) {
        // Refused (bad credentials, not authorised, ...): still disconnected.
        if (result != lastRefusal) {
            lastRefusal = result;
            LogErr(VB_CONTROL, "MQTT broker %s refused the connection: %s\n", host.c_str(),
                   mosquitto_connack_string(result));
        } else {
            LogDebug(VB_CONTROL, "MQTT broker %s still refuses the connection: %s\n",
                     host.c_str(), mosquitto_connack_string(result));
        }
        return;
    }
    // Both memories are reset so that the next failure is logged as an error again, even if it is
    // of the same kind as before.
    lastRefusal = 0;
    lastConnectError = 0;
    connected = true;
    {
        // Flushing and raising linkUp happen under one lock. A concurrent publication is either
        // stored before the flush or sent after it, so an old kept value cannot overtake a newer
        // one on the same topic.
        std::lock_guard<std::mutex> l(publishLock);
        FlushPendingLocked();
        linkUp = true;
    }
    // `connected` is set before `ready` is read here, and SetReady() does the reverse. Whichever
    // side comes second sees both set, so the subscriptions cannot be missed; if both see it, they
    // are merely made twice.
    if (!ready) {
        LogWarn(VB_CONTROL,
                "HandleConnect() called before can process messages.  Won't Register topics yet.\n");
        return;
    }
    SubscribeAll();
}

void MosquittoClient::HandleDisconnect() {
    {
        // Lowered first, so that publications from now on are kept by PublishRaw() and not queued
        // in the library.
        std::lock_guard<std::mutex> l(publishLock);
        linkUp = false;
    }
    // The exchange lets one caller through per lost connection, so a second call, or a connection
    // that was never accepted, adds no log line.
    if (connected.exchange(false)) {
        LogWarn(VB_CONTROL, "Mosquitto Disconnected. Will try reconnect\n");
        WarningHolder::AddWarning(kDisconnectedWarning);
    }
}

void MosquittoClient::LogCallback(int level, const char* text) {
    if (level == MOSQ_LOG_WARNING || level == MOSQ_LOG_ERR) {
        LogDebug(VB_CONTROL, "Mosquitto Log: %d:%s\n", level, text ? text : "");
    }
}

void MosquittoClient::MessageCallback(const struct mosquitto_message* message) {
    // Messages that arrive before SetReady() or after PrepareForShutdown() are dropped entirely,
    // not even cached.
    if (!ready || !message) {
        return;
    }
    std::string topic = message->topic ? message->topic : "";
    std::string payload;
    if (message->payload && message->payloadlen > 0) {
        const char* p = static_cast<const char*>(message->payload);
        // The payload carries a length and no terminator, so the length bounds the scan. Text ends
        // at the first zero byte: the five bytes "on", zero, "xx" become "on".
        payload.assign(p, strnlen(p, (size_t)message->payloadlen));
    }
    LogDebug(VB_CONTROL, "Received Mosquitto message: '%s' on topic '%s'\n", payload.c_str(),
             topic.c_str());
    // Cached before any matching, so topics outside the base and topics with no callback can be
    // tested with CacheCheckMessage() too.
    CacheSetMessage(topic, payload);

    if (!startsWith(topic, topicBase)) {
        bool subscribed;
        {
            std::lock_guard<std::mutex> l(subscribeLock);
            subscribed = !subscribeTopic.empty();
        }
        // With "MQTTSubscribe" in use, foreign topics are expected and end here, cached but not
        // passed to the bus. Without it, no subscription asks for them.
        if (!subscribed) {
            LogWarn(VB_CONTROL, "Topic '%s' doesn't match base. How is that possible?\n",
                    topic.c_str());
        }
        return;
    }

    // Works on a copy of the list, and the first match in order of registration wins. Patterns
    // carry their own leading slash: "/set/light/#" under the base matches "<base>/set/light/1",
    // and the callback receives "/set/light/1".
    for (const auto& pattern : CallbackTopics()) {
        std::string sub = topicBase + pattern;
        LogDebug(VB_CONTROL, "Testing Callback '%s'\n", sub.c_str());
        bool match = false;
        if (mosquitto_topic_matches_sub(sub.c_str(), topic.c_str(), &match) != MOSQ_ERR_SUCCESS ||
            !match) {
            continue;
        }
        // No lock held: the callback may register patterns itself.
        Events::InvokeCallback(pattern, topic.substr(topicBase.size()), payload);
        LogDebug(VB_CONTROL, "Found and Completed Callback for '%s'\n", sub.c_str());
        return;
    }
    LogWarn(VB_CONTROL, "No match found for Mosquitto topic '%s'\n", topic.c_str());
}

// ---- subscriptions -------------------------------------------------------------

std::vector<std::string> MosquittoClient::CallbackTopics() {
    std::lock_guard<std::mutex> l(topicsLock);
    return callbackTopics;
}

void MosquittoClient::Subscribe(const std::string& topic) {
    LogDebug(VB_CONTROL, "MQTT: Preparing to Subscribe to %s\n", topic.c_str());
    int rc = mosquitto_subscribe(mosq, nullptr, topic.c_str(), 0);
    if (rc != MOSQ_ERR_SUCCESS) {
        LogErr(VB_CONTROL, "Error, unable to subscribe to %s: %d\n", topic.c_str(), rc);
    }
}

void MosquittoClient::Unsubscribe(const std::string& topic) {
    LogDebug(VB_CONTROL, "MQTT: Preparing to Unsubscribe to %s\n", topic.c_str());
    int rc = mosquitto_unsubscribe(mosq, nullptr, topic.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
        LogErr(VB_CONTROL, "Error, unable to Unsubscribe to %s: %d\n", topic.c_str(), rc);
    }
}

// Runs on the network thread after a connect, or on the caller's thread from SetReady().
void MosquittoClient::SubscribeAll() {
    LogInfo(VB_CONTROL, "Mosquitto Connected.... Will Subscribe to Topics\n");
    std::vector<std::string> topics;
    topics.push_back(topicBase + "/set/#");
    std::string extra = getSetting("MQTTSubscribe", "");
    {
        std::lock_guard<std::mutex> l(subscribeLock);
        subscribeTopic = extra;
    }
    if (!extra.empty()) {
        LogDebug(VB_CONTROL, "MQTT Subscribing to topic: '%s'\n", extra.c_str());
        topics.push_back(extra);
    }
    for (const auto& p : CallbackTopics()) {
        // The "/set/#" subscription above already delivers these; a subscription of their own
        // would overlap with it and could deliver a message twice.
        if (!startsWith(p, kSetPrefix)) {
            topics.push_back(topicBase + p);
        }
    }
    for (const auto& t : topics) {
        Subscribe(t);
    }
    WarningHolder::RemoveWarning(kDisconnectedWarning);
    LogInfo(VB_CONTROL, "MQTT HandleConnect Complete\n");
}

void MosquittoClient::SetReady() {
    LogInfo(VB_CONTROL, "Mosquitto SetReady()\n");
    // Must be set before `connected` is read; HandleConnect() relies on that order.
    ready = true;
    if (connected) {
        SubscribeAll();
    }
}

void MosquittoClient::RegisterCallback(const std::string& pattern) {
    LogDebug(VB_CONTROL, "MQTT: In AddCallback with %s\n", pattern.c_str());
    {
        // Listed once: every playlist registers its topics again, and one
        // RemoveCallback removes the pattern whatever its count.
        std::lock_guard<std::mutex> l(topicsLock);
        if (std::find(callbackTopics.begin(), callbackTopics.end(), pattern) !=
            callbackTopics.end()) {
            return;
        }
        callbackTopics.push_back(pattern);
    }
    // While not ready or not connected, listing the pattern is enough, because SubscribeAll() goes
    // through the list later. The lock is released by now, so no library call is made under it.
    if (ready && connected && !startsWith(pattern, kSetPrefix)) {
        Subscribe(topicBase + pattern);
    }
}

void MosquittoClient::RemoveCallback(const std::string& pattern) {
    if (ready && connected && !startsWith(pattern, kSetPrefix)) {
        Unsubscribe(topicBase + pattern);
    }
    std::lock_guard<std::mutex> l(topicsLock);
    callbackTopics.erase(std::remove(callbackTopics.begin(), callbackTopics.end(), pattern),
                         callbackTopics.end());
}

// Patterns are taken from the front one at a time because RemoveCallback() locks topicsLock
// itself. It erases every copy of the pattern, so the list shrinks on each pass and the loop ends.
void MosquittoClient::PrepareForShutdown() {
    while (true) {
        std::string first;
        {
            std::lock_guard<std::mutex> l(topicsLock);
            if (callbackTopics.empty()) {
                break;
            }
            first = callbackTopics.front();
        }
        RemoveCallback(first);
    }
    if (ready && connected && mosq) {
        mosquitto_unsubscribe(mosq, nullptr, (topicBase + "/set/#").c_str());
    }
    // Cleared last, since the unsubscribing above is done only while `ready` is set. Publishing
    // does not depend on it, so a final "ready" 0 can still go out.
    ready = false;
}

// ---- publishing ----------------------------------------------------------------

bool MosquittoClient::PublishLocked(const std::string& topic, const std::string& payload,
                                    bool retain, int qos) {
    // The length is passed along, so payloads may contain zero bytes. PublishRaw() has checked
    // kMaxPayload, which fits in an int.
    int rc = mosquitto_publish(mosq, nullptr, topic.c_str(), (int)payload.size(), payload.data(),
                               qos, retain);
    if (rc != MOSQ_ERR_SUCCESS) {
        LogErr(VB_CONTROL, "Error running mosquitto_publish: %d\n", rc);
        return false;
    }
    return true;
}

void MosquittoClient::FlushPendingLocked() {
    // If the link dropped, the last will has set "ready" to 0 on the broker; sending the
    // remembered 1 again corrects that. A topic also found in `pending` is skipped here and sent
    // once, from there.
    for (const auto& r : retainedState) {
        if (!pending.count(r.first)) {
            PublishLocked(r.first, r.second, true, 1);
        }
    }
    for (const auto& p : pending) {
        PublishLocked(p.first, p.second.payload, p.second.retain, p.second.qos);
    }
    pending.clear();
    pendingBytes = 0;
    pendingFullLogged = false;
}

// With the link up the message goes to the library; with it down it is stored under the limits,
// replacing the topic's earlier one. False means it was neither handed over nor kept.
bool MosquittoClient::PublishRaw(const std::string& topic, const std::string& payload,
                                 bool retain, int qos) {
    LogDebug(VB_CONTROL, "Publishing message '%s' on topic '%s'\n", payload.c_str(),
             topic.c_str());
    if (!mosq) {
        LogErr(VB_CONTROL, "Error running mosquitto_publish: %d\n", MOSQ_ERR_INVAL);
        return false;
    }
    if (payload.size() > kMaxPayload) {
        LogErr(VB_CONTROL, "Error running mosquitto_publish: %d\n", MOSQ_ERR_PAYLOAD_SIZE);
        return false;
    }
    std::lock_guard<std::mutex> l(publishLock);
    if (linkUp) {
        return PublishLocked(topic, payload, retain, qos);
    }
    // The link is down: keep the latest per topic. The library would keep
    // every QoS-1 message and send a flood of stale ones on reconnect.
    auto it = pending.find(topic);
    size_t oldBytes = it == pending.end() ? 0 : it->first.size() + it->second.payload.size();
    size_t newBytes = topic.size() + payload.size();
    // The replaced entry is subtracted before the new one is counted: 1000 bytes kept, 100
    // replaced by 150, gives 1050. A topic already present may be replaced even when all 256
    // places are taken.
    bool fits = pendingBytes - oldBytes + newBytes <= kMaxPendingBytes &&
                (it != pending.end() || pending.size() < kMaxPendingTopics);
    if (!fits) {
        // One warning per outage; FlushPendingLocked() arms it again.
        if (!pendingFullLogged) {
            pendingFullLogged = true;
            LogWarn(VB_CONTROL, "MQTT link down and too much kept to send; dropping '%s'\n",
                    topic.c_str());
        }
        return false;
    }
    pending[topic] = Pending{payload, retain, qos};
    pendingBytes = pendingBytes - oldBytes + newBytes;
    return true;
}

bool MosquittoClient::Publish(const std::string& topic, const std::string& payload, bool retain,
                              int qos) {
    return PublishRaw(topicBase + "/" + topic, payload, retain, qos);
}

bool MosquittoClient::Publish(const std::string& topic, int value, bool retain, int qos) {
    return Publish(topic, std::to_string(value), retain, qos);
}

bool MosquittoClient::Publish(const std::string& topic, const std::string& payload) {
    // These topics describe state, so a late subscriber should find the current value. They are
    // also remembered for sending again after a reconnect; other topics are events and go out
    // once.
    bool retain = topic == "version" || topic == "branch" || topic == "warnings";
    if (retain) {
        std::lock_guard<std::mutex> l(publishLock);
        retainedState[topicBase + "/" + topic] = payload;
    }
    return Publish(topic, payload, retain, 1);
}

bool MosquittoClient::Publish(const std::string& topic, int value) {
    bool isReady = topic == "ready";
    // The bus is marked ready before the value is published, so on a live link the subscriptions
    // are requested before others can read "ready" 1. Zero is published without touching the flag.
    if (isReady && value != 0) {
        SetReady();
    }
    if (isReady) {
        std::lock_guard<std::mutex> l(publishLock);
        retainedState[topicBase + "/" + topic] = std::to_string(value);
    }
    return Publish(topic, value, isReady, 1);
}

// ---- the message cache ---------------------------------------------------------

void MosquittoClient::CacheSetMessage(const std::string& topic, const std::string& payload) {
    std::lock_guard<std::mutex> l(cacheLock);
    LogDebug(VB_CONTROL, "MosquittoClient::CacheSetMessage('%s', '%s')\n", topic.c_str(),
             payload.c_str());
    auto it = messageCache.find(topic);
    // Exactly 65536 bytes are still cached, one more is not.
    if (payload.size() > kMaxCachedPayload) {
        // Too large to keep: forget the older payload, which is stale now.
        if (it != messageCache.end()) {
            messageCache.erase(it);
        }
        LogWarn(VB_CONTROL, "MQTT message on '%s' too large to cache (%zu bytes)\n", topic.c_str(),
                payload.size());
        return;
    }
    // Known topics are handled before the size check, so a full cache keeps following them and
    // refuses new topics only.
    if (it != messageCache.end()) {
        it->second = payload;
        return;
    }
    if (messageCache.size() >= kMaxCacheTopics) {
        if (!cacheFullLogged) {
            cacheFullLogged = true;
            LogWarn(VB_CONTROL, "MQTT message cache full (%zu topics); not caching '%s'\n",
                    messageCache.size(), topic.c_str());
        }
        return;
    }
    messageCache.emplace(topic, payload);
}

bool MosquittoClient::CacheCheckMessage(const std::string& topic, const std::string& value) {
    std::lock_guard<std::mutex> l(cacheLock);
    auto it = messageCache.find(topic);
    // A topic that was never cached matches nothing, not even an empty value.
    return it != messageCache.end() && it->second == value;
}
