#pragma once
// A real mosquitto broker for the tests, on 127.0.0.1 and a port of its own,
// with its configuration in a temporary directory; and an observer client
// that records what the broker delivers.

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;

// A port nobody listens on now, from the kernel.
int FreeLoopbackPort();

class TestBroker {
public:
    // `extraConfig` is appended to the listener's configuration.
    explicit TestBroker(const std::string& dir, const std::string& extraConfig = "",
                        int port = 0);
    ~TestBroker();
    TestBroker(const TestBroker&) = delete;
    TestBroker& operator=(const TestBroker&) = delete;

    // True once the broker accepts connections (bounded wait).
    bool Start();
    void Stop();
    bool Running() const { return pid > 0; }
    int Port() const { return port; }

private:
    std::string dir;
    std::string config;
    int port;
    pid_t pid = -1;
};

struct ObservedMessage {
    std::string topic;
    std::string payload;
    bool retain = false;
    int qos = 0;
};

class Observer {
public:
    // Subscribes to `subscription` (QoS 1) once connected.
    Observer(int port, const std::string& subscription);
    ~Observer();
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;

    bool WaitConnected(int timeoutMs = 5000);
    // Waits until a message satisfies `match`; the first such one.
    bool WaitFor(const std::function<bool(const ObservedMessage&)>& match, int timeoutMs,
                 ObservedMessage* found = nullptr);
    bool WaitForPayload(const std::string& topic, const std::string& payload, int timeoutMs,
                        ObservedMessage* found = nullptr);
    std::vector<ObservedMessage> Messages();
    std::vector<ObservedMessage> On(const std::string& topic);
    void Clear();
    bool Publish(const std::string& topic, const std::string& payload, bool retain = false);

    // Library callbacks.
    void Connected();
    void Received(const ObservedMessage& m);

private:
    struct mosquitto* mosq = nullptr;
    std::string subscription;
    std::mutex lock;
    std::condition_variable changed;
    bool subscribed = false;
    std::vector<ObservedMessage> messages;
};
