#pragma once
/*
 * The daemon's connection to an MQTT broker, an event handler of the bus.
 * The global `mqtt` is null unless "MQTTHost" is set.
 *
 * Every topic the client builds lies under one topic base,
 * "<MQTTPrefix>/morvek/player/<HostName, else RIX>". Publications go out
 * with QoS 1; subscriptions (QoS 0) are made only once the bus is ready, and
 * again after every reconnect (clean sessions keep nothing).
 *
 * Threads: the client owns one network thread ("rix-mqtt") that connects,
 * reconnects by itself whenever the broker is unreachable or the link drops,
 * and runs every library callback, so every bus callback too. Nothing here
 * ever waits on the broker: publishing only queues, and while the link is
 * down only the latest publication per topic is kept, to be sent on
 * reconnect. The destructor stops and joins the thread.
 */

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Events.h"

struct mosquitto;
struct mosquitto_message;

class MosquittoClient : public EventHandler {
public:
    MosquittoClient(const std::string& host, int port, const std::string& prefix);
    virtual ~MosquittoClient();
    MosquittoClient(const MosquittoClient&) = delete;
    MosquittoClient& operator=(const MosquittoClient&) = delete;

    // Creates the library handle, starts the network thread (which keeps
    // trying to reach the broker in the background) and registers the
    // "MQTT" command. False only when the client cannot be set up at all;
    // the daemon then runs without MQTT.
    bool Init(const std::string& username, const std::string& password,
              const std::string& caFile);

    // `topic` verbatim. True when handed to the library, or kept to be sent
    // once the link is back.
    bool PublishRaw(const std::string& topic, const std::string& payload, bool retain, int qos);
    // Under the topic base.
    bool Publish(const std::string& topic, const std::string& payload, bool retain, int qos);
    bool Publish(const std::string& topic, int value, bool retain, int qos);

    bool Publish(const std::string& topic, const std::string& payload) override;
    bool Publish(const std::string& topic, int value) override;
    void RegisterCallback(const std::string& topic) override;
    void RemoveCallback(const std::string& topic) override;
    void PrepareForShutdown() override;

    void SetReady();
    // Whether the broker accepted the connection and it is still up.
    bool IsConnected() const { return connected; }

    // The last payload received on every topic, for playlist branch tests.
    void CacheSetMessage(const std::string& topic, const std::string& payload);
    bool CacheCheckMessage(const std::string& topic, const std::string& value);

    const std::string& GetTopicBase() const { return topicBase; }
    const std::string& GetClientId() const { return clientId; }

    // Library callbacks, on the network thread.
    void HandleConnect(int result);
    void HandleDisconnect();
    void MessageCallback(const struct mosquitto_message* message);
    void LogCallback(int level, const char* text);

    // Bounds on what outside parties make the client keep.
    static constexpr size_t kMaxPendingTopics = 256;
    static constexpr size_t kMaxPendingBytes = 4 * 1024 * 1024;
    static constexpr size_t kMaxCacheTopics = 4096;
    static constexpr size_t kMaxCachedPayload = 64 * 1024;
    // Longest wait between two connection attempts, in ms.
    static constexpr int kMaxRetryMS = 5000;

private:
    struct Pending {
        std::string payload;
        bool retain = false;
        int qos = 0;
    };

    void NetworkThread();
    // One connection attempt; false when it failed at once.
    bool Connect(bool first);
    // Waits up to `ms`, or less when stopping; false when stopping.
    bool WaitBeforeRetry(int ms);
    // Subscribes what the bus asked for; `ready` set and the link up.
    void SubscribeAll();
    void Subscribe(const std::string& topic);
    void Unsubscribe(const std::string& topic);
    // Sends what was kept while the link was down; `publishLock` held.
    void FlushPendingLocked();
    bool PublishLocked(const std::string& topic, const std::string& payload, bool retain, int qos);
    std::vector<std::string> CallbackTopics();

    std::atomic<bool> ready{false};
    std::atomic<bool> connected{false};
    std::string host;
    int port;
    int keepAlive = 60;
    std::string prefix;
    std::string topicBase;
    std::string clientId;

    mutable std::mutex subscribeLock;
    std::string subscribeTopic; // "MQTTSubscribe" as read by the last subscribing connect

    struct mosquitto* mosq = nullptr;
    bool libInitialised = false;

    // Serialises publishing and guards the link state and what is kept for it.
    std::mutex publishLock;
    bool linkUp = false; // the broker accepted us and what was kept is sent
    std::map<std::string, Pending> pending;
    size_t pendingBytes = 0;
    bool pendingFullLogged = false;
    // The retained state under the base ("ready", "version", "branch",
    // "warnings"), sent again after each reconnect: a broker restarted
    // without persistence has lost it.
    std::map<std::string, std::string> retainedState;

    std::mutex topicsLock;
    std::vector<std::string> callbackTopics;

    std::mutex cacheLock;
    std::map<std::string, std::string> messageCache;
    bool cacheFullLogged = false;

    // The network thread.
    std::thread thread;
    std::mutex runLock;
    std::condition_variable runSignal;
    bool stopping = false;
    int lastConnectError = 0;   // logged once until it changes
    int lastRefusal = 0;
};

extern MosquittoClient* mqtt;
