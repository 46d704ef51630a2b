/*
 * Sets up and tears down network namespaces by running the ip tool through the shell, and switches
 * threads into them with setns. The single-namespace constructor clears stale names, creates the
 * namespace and brings up its loopback; the pair and bridge constructors then wire such namespaces
 * together with veth links and poll until the links are up. A failing step leaves ok_ false with a
 * message in error_, and later steps are skipped. Enter and leave share savedNs_, which holds the
 * way back and doubles as the "inside" flag, so they must be called in turn on the same thread.
 */
#include "NetNamespace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

const char kPrefix[] = "rixt-";
const char kNetnsDir[] = "/run/netns/";

// Gives the exit code, or -1 when the shell was ended by a signal or could not be started, so a
// caller comparing with 0 treats these as failures too.
int shell(const std::string& command) {
    int status = system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Namespaces of earlier test processes that died before cleaning up.
void removeStale() {
    DIR* dir = opendir(kNetnsDir);
    if (!dir) {
        return;
    }
    // Names are gathered first and deleted after closedir, so the directory does not change while
    // it is being read.
    std::vector<std::string> stale;
    while (struct dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name.compare(0, sizeof(kPrefix) - 1, kPrefix) != 0) {
            continue;
        }
        // The process id follows the last dash, since a tag may hold dashes itself: "rixt-x-y-123"
        // gives 123. The prefix ends in a dash, so rfind finds one.
        size_t dash = name.rfind('-');
        pid_t pid = (pid_t)atoi(name.c_str() + dash + 1);
        // Signal 0 only probes. ESRCH alone proves that the process is gone; EPERM would mean that
        // it lives under another user, and its namespace must stay.
        if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) {
            stale.push_back(name);
        }
    }
    closedir(dir);
    for (const auto& name : stale) {
        shell("ip netns del " + name);
    }
}

// An address with its broadcast address on a link that is then brought up,
// and a multicast route over it.
bool addressLink(const NetNamespace& ns, const std::string& dev, const std::string& address) {
    // "brd +" derives the broadcast address from the /24. The link has to be up before the route
    // is added, because the kernel refuses a route over a link that is down.
    return ns.run("ip addr add " + address + "/24 brd + dev " + dev) == 0 &&
           ns.run("ip link set " + dev + " up") == 0 &&
           ns.run("ip route add 224.0.0.0/4 dev " + dev) == 0;
}

// ip netns exec mounts a /sys that shows the namespace's own devices, so this reads the right
// link. A failed cat gives an empty string and counts as not up.
bool linkUp(const NetNamespace& ns, const std::string& dev) {
    return ns.output("cat /sys/class/net/" + dev + "/operstate") == "up\n";
}

// Changes the calling thread only. A negative descriptor from a failed open is reported as false,
// so callers need no check of their own before this.
bool setNs(int fd) {
    return fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
}

} // namespace

NetNamespace::NetNamespace(const std::string& tag) {
    name_ = std::string(kPrefix) + tag + "-" + std::to_string(getpid());
    if (geteuid() != 0) {
        error_ = "network namespaces need root";
        return;
    }
    removeStale();
    // removeStale keeps names whose process id is alive, which includes our own, so a leftover
    // under a reused id is deleted here. Usually there is none and the failure is ignored.
    shell("ip netns del " + name_);
    if (shell("ip netns add " + name_) != 0) {
        error_ = "ip netns add " + name_ + " failed";
        return;
    }
    // No IPv6 chatter (router solicitations, MLD) on the test links.
    run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1");
    if (run("ip link set lo up") != 0) {
        error_ = "cannot bring up lo in " + name_;
        // The destructor deletes only when ok_ is set, so a half-made namespace has to go here.
        shell("ip netns del " + name_);
        return;
    }
    ok_ = true;
}

// leave() acts on the calling thread, so an object still entered must be destroyed on the thread
// that entered it.
NetNamespace::~NetNamespace() {
    if (savedNs_ >= 0) {
        leave();
    }
    if (ok_) {
        shell("ip netns del " + name_);
    }
}

// The command is wrapped in single quotes and so must not contain one; "&&" chains work because sh
// runs the whole text inside the namespace.
int NetNamespace::run(const std::string& command) const {
    return shell("ip netns exec " + name_ + " sh -c '" + command + "'");
}

std::string NetNamespace::output(const std::string& command) const {
    std::string text;
    FILE* p = popen(("ip netns exec " + name_ + " sh -c '" + command + "' 2>/dev/null").c_str(), "r");
    if (!p) {
        return text;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) {
        text.append(buffer, n);
    }
    pclose(p);
    return text;
}

bool NetNamespace::enter() {
    if (!ok_ || savedNs_ >= 0) {
        return false;
    }
    // Namespaces belong to threads: thread-self names the caller's, where /proc/self would name
    // the main thread's.
    savedNs_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = open((kNetnsDir + name_).c_str(), O_RDONLY | O_CLOEXEC);
    bool entered = setNs(fd);
    if (fd >= 0) {
        close(fd);
    }
    if (!entered) {
        // Back to -1, so that a later enter() is not taken for a nested one.
        close(savedNs_);
        savedNs_ = -1;
    }
    return entered;
}

bool NetNamespace::leave() {
    if (savedNs_ < 0) {
        return false;
    }
    bool left = setNs(savedNs_);
    close(savedNs_);
    savedNs_ = -1;
    return left;
}

// A socket stays in the namespace it was created in, so the caller can use it from outside and
// must close it. The result is -1 when the namespace cannot be opened or the socket not made.
int NetNamespace::openSocket(int domain, int type, int protocol) const {
    int result = -1;
    std::string path = kNetnsDir + name_;
    // A thread of its own, so the caller's namespace never changes.
    std::thread worker([&]() {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (setNs(fd)) {
            result = socket(domain, type, protocol);
        }
        if (fd >= 0) {
            close(fd);
        }
    });
    worker.join();
    return result;
}

pid_t NetNamespace::spawn(const std::vector<std::string>& argv, const std::string& logFile) const {
    std::vector<std::string> full = {"ip", "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    // The pointers refer to the strings in `full`, which must not change until execvp. Building
    // them before the fork spares the child from allocating memory, which can deadlock after a
    // fork in a threaded process.
    std::vector<char*> args;
    for (auto& a : full) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) {
            dup2(null, 0);
        }
        // ip replaces itself with the program, so the returned process id is the program's own and
        // stop() signals it directly.
        execvp(args[0], args.data());
        // _exit skips the exit handlers and stdio buffers inherited from the test process.
        _exit(127);
    }
    return pid;
}

void NetNamespace::stop(pid_t pid) {
    if (pid <= 0) {
        return;
    }
    kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Polling with WNOHANG reaps the child soon after it ends, while a child that ignores SIGTERM
    // cannot hold the test beyond the deadline.
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

NetNamespacePair::NetNamespacePair(const std::string& tag) : a(tag + "a"), b(tag + "b") {
    if (!a.ok() || !b.ok()) {
        error_ = !a.ok() ? a.error() : b.error();
        return;
    }
    // The peer is created straight inside b's namespace, so the single command run in a gives each
    // side its end.
    std::string link = std::string("ip link add ") + kInterfaceA + " type veth peer name " +
                       kInterfaceB + " netns " + b.name();
    bool made = a.run(link) == 0 && addressLink(a, kInterfaceA, kAddressA) &&
                addressLink(b, kInterfaceB, kAddressB);
    if (!made) {
        error_ = "cannot set up the veth pair";
        return;
    }
    // Until both ends report carrier the first datagrams may be dropped.
    for (int i = 0; i < 100; ++i) {
        if (linkUp(a, kInterfaceA) && linkUp(b, kInterfaceB)) {
            ok_ = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error_ = "veth pair did not come up";
}

NetNamespaceBridge::NetNamespaceBridge(const std::string& tag)
    : hub(tag + "h"), a(tag + "a"), b(tag + "b"), c(tag + "c") {
    for (const NetNamespace* ns : {&hub, &a, &b, &c}) {
        if (!ns->ok()) {
            error_ = ns->error();
            return;
        }
    }
    // With snooping off the bridge floods multicast to its ports instead of limiting it to those
    // where it has seen a join.
    if (hub.run("ip link add br0 type bridge mcast_snooping 0 && ip link set br0 up") != 0) {
        error_ = "cannot make the bridge";
        return;
    }
    struct Side {
        NetNamespace* ns;
        const char* dev;
        const char* address;
        // The three hub ends share one namespace, so their names must differ.
        const char* hubEnd;
    } sides[] = {{&a, kInterfaceA, kAddressA, "rixha"},
                 {&b, kInterfaceB, kAddressB, "rixhb"},
                 {&c, kInterfaceC, kAddressC, "rixhc"}};
    for (const auto& side : sides) {
        std::string hubEnd = side.hubEnd;
        bool made = hub.run("ip link add " + hubEnd + " type veth peer name " + side.dev +
                            " netns " + side.ns->name()) == 0 &&
                    hub.run("ip link set " + hubEnd + " master br0 && ip link set " + hubEnd +
                            " up") == 0 &&
                    addressLink(*side.ns, side.dev, side.address);
        if (!made) {
            error_ = std::string("cannot attach ") + side.dev + " to the bridge";
            return;
        }
    }
    // About 3 s at most, plus the time of the commands. Both ends of each veth and the bridge
    // itself must be up in the same round.
    for (int i = 0; i < 150; ++i) {
        bool up = linkUp(hub, "br0");
        for (const auto& side : sides) {
            up = up && linkUp(*side.ns, side.dev) && linkUp(hub, side.hubEnd);
        }
        if (up) {
            ok_ = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error_ = "bridge links did not come up";
}
