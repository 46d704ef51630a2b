/*
 * Runs a mosquitto process as a child of the test and watches its traffic through a separate
 * libmosquitto client. TestBroker writes its configuration once, on construction, and Start() and
 * Stop() may then alternate on the same port, with `pid` telling whether there is a child to reap.
 * In Observer the library's network thread runs the callbacks, which change `subscribed` and
 * `messages` under `lock` and signal `changed`; the waiting methods sleep on that in the test's
 * thread. WaitConnected() should precede any publication that is to be seen live.
 */
#include "MqttTestBroker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace {
bool canConnect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, (sockaddr*)&a, sizeof(a)) == 0;
    close(fd);
    return ok;
}

// Held as a function-local static in Observer's constructor, so the library is set up once per
// process, before the first client.
struct LibInit {
    LibInit() { mosquitto_lib_init(); }
};
} // namespace

int FreeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname() then reads the choice back. If either call
    // fails, the result is 0.
    a.sin_port = 0;
    socklen_t len = sizeof(a);
    int port = 0;
    if (bind(fd, (sockaddr*)&a, sizeof(a)) == 0 && getsockname(fd, (sockaddr*)&a, &len) == 0) {
        port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}

TestBroker::TestBroker(const std::string& d, const std::string& extraConfig, int p)
    : dir(d), port(p ? p : FreeLoopbackPort()) {
    config = dir + "/mosquitto.conf";
    std::ofstream out(config);
    // Without persistence, a restarted broker knows no earlier retained messages. When started as
    // root, mosquitto would switch to an unprivileged user, who may have no access to the test's
    // directory; "user root" prevents that.
    out << "per_listener_settings false\n"
        << "persistence false\n"
        << "log_dest file " << dir << "/mosquitto.log\n"
        << "log_type all\n"
        << (geteuid() == 0 ? "user root\n" : "")
        << "listener " << port << " 127.0.0.1\n";
    // Recent brokers refuse anonymous clients on a configured listener unless told otherwise, so
    // they are admitted here unless the extra lines settle the matter.
    if (extraConfig.find("allow_anonymous") == std::string::npos) {
        out << "allow_anonymous true\n";
    }
    out << extraConfig;
}

TestBroker::~TestBroker() {
    Stop();
}

bool TestBroker::Start() {
    if (pid > 0) {
        return true;
    }
    pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execl("/usr/sbin/mosquitto", "mosquitto", "-c", config.c_str(), (char*)nullptr);
        // Reached only if execl() fails; the parent then finds the child ended and Start() returns
        // false.
        _exit(127);
    }
    // 250 rounds of 20 ms, about 5 s. A child that ends early is reaped at once and `pid` reset,
    // so Start() can be tried again; after a timeout `pid` stays set, so Stop() still ends the
    // process.
    for (int i = 0; i < 250; ++i) {
        if (canConnect(port)) {
            return true;
        }
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void TestBroker::Stop() {
    if (pid <= 0) {
        return;
    }
    // SIGTERM leaves 150 rounds of 20 ms, about 3 s, for an orderly end before SIGKILL. Each way
    // out has reaped the child and set `pid` to -1, so a second call, such as the destructor's,
    // does nothing.
    kill(pid, SIGTERM);
    for (int i = 0; i < 150; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// ---- observer -------------------------------------------------------------------

Observer::Observer(int port, const std::string& sub) : subscription(sub) {
    static LibInit init;
    // No id and a clean session: the library makes up an id, and the broker keeps nothing for this
    // client between connections. `this` comes back as `obj` in the callbacks.
    mosq = mosquitto_new(nullptr, true, this);
    mosquitto_connect_callback_set(mosq, [](struct mosquitto*, void* obj, int rc) {
        if (rc == 0) {
            static_cast<Observer*>(obj)->Connected();
        }
    });
    mosquitto_subscribe_callback_set(
        mosq, [](struct mosquitto*, void* obj, int, int, const int*) {
            auto* o = static_cast<Observer*>(obj);
            std::lock_guard<std::mutex> l(o->lock);
            // Set on the broker's acknowledgement, not on sending the request, so WaitConnected()
            // means that the subscription is in force.
            o->subscribed = true;
            o->changed.notify_all();
        });
    mosquitto_message_callback_set(
        mosq, [](struct mosquitto*, void* obj, const struct mosquitto_message* m) {
            ObservedMessage om;
            om.topic = m->topic;
            // An empty message has a null payload; the string then stays empty.
            if (m->payload) {
                om.payload.assign((const char*)m->payload, (size_t)m->payloadlen);
            }
            om.retain = m->retain;
            om.qos = m->qos;
            static_cast<Observer*>(obj)->Received(om);
        });
    mosquitto_connect(mosq, "127.0.0.1", port, 60);
    mosquitto_loop_start(mosq);
}

Observer::~Observer() {
    // The disconnect comes first because it lets the network thread finish; stopping without force
    // waits for that, and only then may the handle be freed.
    mosquitto_disconnect(mosq);
    mosquitto_loop_stop(mosq, false);
    mosquitto_destroy(mosq);
}

void Observer::Connected() {
    if (!subscription.empty()) {
        mosquitto_subscribe(mosq, nullptr, subscription.c_str(), 1);
    } else {
        // Nothing to subscribe to, so no acknowledgement will come, and the connection alone
        // counts as ready.
        std::lock_guard<std::mutex> l(lock);
        subscribed = true;
        changed.notify_all();
    }
}

void Observer::Received(const ObservedMessage& m) {
    std::lock_guard<std::mutex> l(lock);
    messages.push_back(m);
    changed.notify_all();
}

bool Observer::WaitConnected(int timeoutMs) {
    std::unique_lock<std::mutex> l(lock);
    return changed.wait_for(l, std::chrono::milliseconds(timeoutMs), [this] { return subscribed; });
}

bool Observer::WaitFor(const std::function<bool(const ObservedMessage&)>& match, int timeoutMs,
                       ObservedMessage* found) {
    std::unique_lock<std::mutex> l(lock);
    // Looks through everything recorded so far, so a message that came before the call also ends
    // the wait, and the earliest match is the one returned.
    auto has = [&] {
        for (const auto& m : messages) {
            if (match(m)) {
                if (found) {
                    *found = m;
                }
                return true;
            }
        }
        return false;
    };
    return changed.wait_for(l, std::chrono::milliseconds(timeoutMs), has);
}

bool Observer::WaitForPayload(const std::string& topic, const std::string& payload, int timeoutMs,
                              ObservedMessage* found) {
    return WaitFor([&](const ObservedMessage& m) { return m.topic == topic && m.payload == payload; },
                   timeoutMs, found);
}

std::vector<ObservedMessage> Observer::Messages() {
    std::lock_guard<std::mutex> l(lock);
    return messages;
}

std::vector<ObservedMessage> Observer::On(const std::string& topic) {
    std::vector<ObservedMessage> out;
    // Works on the copy from Messages(), so `lock` is not held while filtering.
    for (const auto& m : Messages()) {
        if (m.topic == topic) {
            out.push_back(m);
        }
    }
    return out;
}

void Observer::Clear() {
    std::lock_guard<std::mutex> l(lock);
    messages.clear();
}

bool Observer::Publish(const std::string& topic, const std::string& payload, bool retain) {
    // Sent with QoS 1. Success means that the library accepted the message, not that the broker or
    // a subscriber has it.
    return mosquitto_publish(mosq, nullptr, topic.c_str(), (int)payload.size(), payload.data(), 1,
                             retain) == MOSQ_ERR_SUCCESS;
}
