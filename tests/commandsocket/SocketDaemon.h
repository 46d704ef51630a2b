#pragma once
// The real rixd program in a network namespace of its own (its HTTP, sync
// and bridge ports clash with nothing), on a media directory under the
// private /tmp, and socat as the command socket's client.

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "NetNamespace.h"

namespace rixtest {

// Longest wait for a reply; commands that answer nothing cost this much.
constexpr int kReplyWaitMs = 1500;

// What socat printed for one request: the reply datagram's text.
struct SocatResult {
    bool ran = false;
    std::string reply;
};

// socat - UNIX-CONNECT:/run/rixd/RIXD,type=2,bind=<own path>, the request
// on its standard input. Several may run at once, each with its own path.
class SocatClient {
public:
    SocatClient(const std::string& request, const std::string& bindPath,
                const std::string& socketPath = "/run/rixd/RIXD");
    ~SocatClient();
    // Waits at most waitMs for the reply, then ends socat; what it printed.
    SocatResult finish(int waitMs = kReplyWaitMs);

private:
    pid_t pid = -1;
    int in_ = -1;
    int out = -1;
    std::string bindPath;
};

// One request, one reply; an empty reply once waitMs have passed.
std::string Ask(const std::string& request, int waitMs = kReplyWaitMs);
// Every request at once, each by its own socat; the replies in order.
std::vector<std::string> AskAll(const std::vector<std::string>& requests,
                                int waitMs = kReplyWaitMs);
// Asks until the reply matches `pattern` (see Matches) or the time is up;
// the last reply.
std::string AskUntil(const std::string& request, const std::string& pattern, int timeoutMs = 5000);

// `pattern` equals `text` where each '#' stands for one or more digits
// (with an optional minus sign) and each '*' for any text of one field.
bool Matches(const std::string& pattern, const std::string& text);

class SocketDaemon {
public:
    // A fresh media directory under /tmp; files go in with write().
    SocketDaemon();
    ~SocketDaemon();

    const std::string& media() const { return mediaDir; }
    void write(const std::string& relative, const std::string& text);
    // A version 2 sequence of `frames` frames of 50 ms and 8 channels.
    void writeSequence(const std::string& name, int frames);

    // Starts rixd in the foreground with `args`; false when its socket did
    // not answer in time.
    bool start(const std::vector<std::string>& args = {},
               const std::map<std::string, std::string>& env = {});
    // Waits (bounded) for the daemon to end; its wait status, -1 on time-out.
    int wait(int timeoutMs);
    // SIGKILL and reap, when still running.
    void kill();
    pid_t pid() const { return child; }
    std::string log() const;
    NetNamespace& ns() { return *net; }
    bool ok() const { return net && net->ok(); }
    std::string error() const { return net ? net->error() : "no namespace"; }

private:
    std::unique_ptr<NetNamespace> net;
    std::string mediaDir;
    std::string logFile;
    pid_t child = -1;
};

} // namespace rixtest
