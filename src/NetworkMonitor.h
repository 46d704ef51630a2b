#pragma once
/*
 * Network interface events from the kernel (netlink), handed to registered
 * callbacks on the main loop.
 */

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

class NetworkMonitor {
public:
    enum class NetEventType {
        NEW_LINK = 0, // up: the link is up
        DEL_LINK = 1, // up: false, the interface went away
        NEW_ADDR = 2, // up: true, the interface got an address
        DEL_ADDR = 3, // up: false, the interface lost an address
    };
    using Callback = std::function<void(NetEventType, int up, const std::string& interfaceName)>;
    using CallbackFunction = Callback;

    static NetworkMonitor INSTANCE;

    ~NetworkMonitor();

    // Opens the netlink socket and adds it to the main loop's map. False,
    // logged, when the socket cannot be opened; the daemon runs without it.
    bool Init(std::map<int, std::function<bool(int)>>& callbacks);
    void Close();

    // Any thread. Callbacks run on the main loop.
    int registerCallback(Callback&& callback);
    int registerCallback(const Callback& callback) { return registerCallback(Callback(callback)); }
    // Hands one interface event to every registered callback, as a received
    // netlink message would.
    void callCallbacks(NetEventType type, int up, const std::string& name) { dispatch(type, up, name); }
    void removeCallback(int id);

    // Reads what the socket holds and calls back for each event. Main loop.
    void ReceiveEvents();
    // Walks one buffer of netlink messages; every length in it is checked
    // before use, and a malformed message ends the walk.
    void ProcessMessages(const unsigned char* data, size_t length);

    int descriptor() const { return sock; }

private:
    void dispatch(NetEventType type, int up, const std::string& name);

    int sock = -1;
    std::mutex callbackLock;
    int nextId = 1;
    std::map<int, Callback> callbacks;
};

using NetEventType = NetworkMonitor::NetEventType;
