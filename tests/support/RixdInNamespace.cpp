/*
 * Runs a daemon inside a network namespace on a throwaway media directory, and offers helpers to
 * start other programs there, send them HTTP requests, reap them and time datagrams. The
 * constructor makes the directory, start() spawns the daemon and polls its log file for the
 * main-loop message, and get() can then query its API. Readiness is judged from the log text
 * alone, so a change to that message in the daemon makes start() time out. HTTP goes through curl
 * run in the namespace, because the test process's own loopback is a different one.
 */
#include "RixdInNamespace.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace {
constexpr int kStartPolls = 1000; // 10 ms each
constexpr int kApiPort = 32322;
} // namespace

RixdInNamespace::RixdInNamespace(const NetNamespace& ns, const std::string& binary)
    : ns_(ns), binary_(binary) {
    // mkdtemp rewrites the X's in place, hence a writable array. On failure dir_ stays empty,
    // which makes start() return false and the destructor skip its removal.
    char tmpl[] = "/tmp/rixdnsXXXXXX";
    if (mkdtemp(tmpl)) {
        dir_ = tmpl;
        for (const char* d : {"/config", "/sequences", "/playlists", "/logs"}) {
            mkdir((dir_ + d).c_str(), 0775);
        }
    }
}

RixdInNamespace::~RixdInNamespace() {
    // The daemon is stopped first because it writes its log into the directory removed next.
    stop();
    if (!dir_.empty() && system(("rm -rf '" + dir_ + "'").c_str()) != 0) {
        fprintf(stderr, "could not remove %s\n", dir_.c_str());
    }
}

bool RixdInNamespace::start(const std::string& mode) {
    if (dir_.empty()) {
        return false;
    }
    // The child takes the environment at its fork.
    setenv("MEDIADIR", dir_.c_str(), 1);
    pid_ = ns_.spawn({binary_, "-f", "-m", mode}, dir_ + "/out.log");
    unsetenv("MEDIADIR");
    // A failed spawn skips the loop. After a timeout the child stays in pid_ for stop() or the
    // destructor to end.
    for (int i = 0; i < kStartPolls && pid_ > 0; ++i) {
        if (log().find("Starting main processing loop") != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void RixdInNamespace::stop() {
    NetNamespace::stop(pid_);
    // Forgetting the id keeps a second stop(), such as the destructor's, from signalling a process
    // that has since reused it.
    pid_ = -1;
}

std::string RixdInNamespace::log() const {
    std::ifstream in(dir_ + "/out.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string RixdInNamespace::get(const std::string& path) const {
    return ns_.output("curl -s --max-time 3 http://127.0.0.1:" + std::to_string(kApiPort) + "/" +
                      path);
}

std::string E131UniverseOutputs(const std::string& interfaceName, int universe,
                                const std::string& address) {
    // Both strings are pasted in unescaped, so they must hold no quotes or backslashes.
    return R"({"channelOutputs": [{"type": "universes", "enabled": 1, "startChannel": 1,
        "channelCount": -1, "interface": ")" +
           interfaceName + R"(", "universes": [{"description": "all", "id": )" +
           std::to_string(universe) +
           R"(, "universeCount": 1, "startChannel": 1, "channelCount": 512, "type": 1,
            "priority": 100, "address": ")" +
           address + R"("}]}]})";
}

pid_t SpawnWithEnvironment(const NetNamespace& ns, const std::vector<std::string>& argv,
                           const std::vector<std::pair<std::string, std::string>>& env,
                           const std::string& logFile) {
    for (const auto& e : env) {
        setenv(e.first.c_str(), e.second.c_str(), 1);
    }
    pid_t pid = ns.spawn(argv, logFile);
    for (const auto& e : env) {
        unsetenv(e.first.c_str());
    }
    return pid;
}

bool WaitForHttp(const NetNamespace& ns, int port, const std::string& path) {
    // With -f curl fails on HTTP status 400 and above, so an error reply counts as not ready. The
    // path needs its leading slash, unlike the one for get().
    const std::string command =
        "curl -s -f -o /dev/null http://127.0.0.1:" + std::to_string(port) + path;
    for (int i = 0; i < 200; ++i) {
        if (ns.run(command) == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string CurlInNamespace(const NetNamespace& ns, int port, const std::string& method,
                            const std::string& path, const std::string& bodyFile) {
    return ns.output("curl -s -m 5 -X " + method + " --data-binary @" + bodyFile +
                     " http://127.0.0.1:" + std::to_string(port) + path);
}

bool ReapWithin(pid_t pid, int timeoutMs, int& status) {
    status = -1;
    if (pid <= 0) {
        return false;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // WNOHANG gives 0 while the child runs. The deadline is checked after each attempt, so a
    // timeout of 0 still reaps a child that has already ended.
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

int ExitCode(int status) {
    // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void WriteTextFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

ssize_t ReceiveWithTime(int fd, uint8_t* buffer, size_t size, int64_t& ns, int timeoutMs) {
    // Stays 0 when the datagram carries no timestamp; the caller must have enabled SO_TIMESTAMPNS
    // on the socket.
    ns = 0;
    struct pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) <= 0) {
        return -1;
    }
    char control[256];
    struct iovec iov = {buffer, size};
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    // Linux may drop a datagram after poll reported it, for instance on a bad checksum; this flag
    // then gives -1 instead of blocking.
    ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
    // After a failed receive the control buffer is unfilled, so n is tested before any header is
    // read.
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); n >= 0 && c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            struct timespec ts;
            memcpy(&ts, CMSG_DATA(c), sizeof(ts));
            ns = (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
        }
    }
    return n;
}
