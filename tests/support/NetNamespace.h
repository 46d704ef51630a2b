#pragma once
/*
 * Network namespaces for tests that need a network of their own.
 *
 * NetNamespace is one namespace with its loopback up; NetNamespacePair is two
 * of them, side A and side B, joined by a veth pair whose ends get
 * 192.0.2.1/24 and 192.0.2.2/24 (TEST-NET-1, a documentation range, used
 * only inside these namespaces, so no datagram ever leaves them);
 * NetNamespaceBridge is three, A, B and C with 192.0.2.1, .2 and .3, each on
 * a veth into a bridge in a fourth namespace, so one datagram can reach two
 * others. Every address has its broadcast address (192.0.2.255) and every
 * test link a route for multicast (224.0.0.0/4), so broadcast and multicast
 * senders find their way without a default route. Names carry
 * the test process's id; namespaces left behind by a test process that has
 * died are removed by the next one. Destructors remove everything.
 *
 * Needs root (ip netns). When the namespaces cannot be made, ok() is false
 * and error() says why: the test should GTEST_SKIP.
 *
 * A thread that enter()s a namespace, and every thread and socket it makes
 * afterwards, lives in that namespace; leave() brings the thread back.
 */

#include <sys/types.h>

#include <string>
#include <vector>

class NetNamespace {
public:
    explicit NetNamespace(const std::string& tag);
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    const std::string& error() const { return error_; }

    // Runs a shell command inside the namespace; its exit status.
    int run(const std::string& command) const;
    // The command's standard output (run inside the namespace).
    std::string output(const std::string& command) const;

    // Moves the calling thread into the namespace / back to where it was.
    bool enter();
    bool leave();

    // A socket made inside the namespace; the calling thread stays put.
    int openSocket(int domain, int type, int protocol) const;

    // Starts a program inside the namespace with its output going to
    // `logFile`; the child's process id, or -1.
    pid_t spawn(const std::vector<std::string>& argv, const std::string& logFile) const;
    // Ends a child started by spawn: SIGTERM, then SIGKILL after 3 s.
    static void stop(pid_t pid);

private:
    std::string name_;
    std::string error_;
    bool ok_ = false;
    int savedNs_ = -1;
};

class NetNamespacePair {
public:
    static constexpr const char* kAddressA = "192.0.2.1";
    static constexpr const char* kAddressB = "192.0.2.2";
    static constexpr const char* kInterfaceA = "rixa0";
    static constexpr const char* kInterfaceB = "rixb0";

    explicit NetNamespacePair(const std::string& tag);

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

    NetNamespace a;
    NetNamespace b;

private:
    bool ok_ = false;
    std::string error_;
};

class NetNamespaceBridge {
public:
    static constexpr const char* kAddressA = "192.0.2.1";
    static constexpr const char* kAddressB = "192.0.2.2";
    static constexpr const char* kAddressC = "192.0.2.3";
    static constexpr const char* kBroadcast = "192.0.2.255";
    // The link's name in each of A, B and C.
    static constexpr const char* kInterfaceA = "rixa0";
    static constexpr const char* kInterfaceB = "rixb0";
    static constexpr const char* kInterfaceC = "rixc0";

    explicit NetNamespaceBridge(const std::string& tag);

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

    NetNamespace hub; // holds the bridge; declared first, removed last
    NetNamespace a;
    NetNamespace b;
    NetNamespace c;

private:
    bool ok_ = false;
    std::string error_;
};
