#pragma once
/*
 * A real rixd program inside a test namespace, on a temporary media
 * directory of its own ("config", "sequences", "playlists", "logs"), for
 * tests and benchmarks that run several daemons against one another. The
 * daemon's output goes to "out.log" in the media directory; everything is
 * removed at destruction.
 */

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "NetNamespace.h"

class RixdInNamespace {
public:
    RixdInNamespace(const NetNamespace& ns, const std::string& binary);
    ~RixdInNamespace();
    RixdInNamespace(const RixdInNamespace&) = delete;
    RixdInNamespace& operator=(const RixdInNamespace&) = delete;

    // Starts "rixd -f -m <mode>" and waits (at most 10 s) until its main
    // loop runs.
    bool start(const std::string& mode);
    void stop();

    const std::string& dir() const { return dir_; }
    std::string log() const;
    // The body of a GET on the daemon's API ("command/...", "player/status").
    std::string get(const std::string& path) const;

private:
    const NetNamespace& ns_;
    std::string binary_;
    std::string dir_;
    pid_t pid_ = -1;
};

// "co-universes.json" with one E1.31 unicast universe of 512 channels from
// channel 1, sent from `interfaceName` to `address`.
std::string E131UniverseOutputs(const std::string& interfaceName, int universe,
                                const std::string& address);

// Starts `argv` inside `ns` with `env` set for it (the child takes the
// environment at its fork; the variables are unset again afterwards), its
// output going to `logFile`; the child's process id, or -1.
pid_t SpawnWithEnvironment(const NetNamespace& ns, const std::vector<std::string>& argv,
                           const std::vector<std::pair<std::string, std::string>>& env,
                           const std::string& logFile);

// Whether a GET of http://127.0.0.1:<port><path> inside `ns` succeeds within
// about 10 s (200 tries, 50 ms apart).
bool WaitForHttp(const NetNamespace& ns, int port, const std::string& path);

// The body of an HTTP request to http://127.0.0.1:<port><path> made with
// curl inside `ns` (at most 5 s), its request body read from `bodyFile`, so
// nothing of it passes through a shell command.
std::string CurlInNamespace(const NetNamespace& ns, int port, const std::string& method,
                            const std::string& path, const std::string& bodyFile);

// Reaps the child `pid` once it ends, within `timeoutMs`, putting its wait
// status in `status`. False when it has not ended by then: the child is left
// as it is, for the caller to kill.
bool ReapWithin(pid_t pid, int timeoutMs, int& status);

// A wait status as a shell reports it: the exit code, or 128 + the signal.
int ExitCode(int status);

void WriteTextFile(const std::string& path, const std::string& text);

// One datagram of `fd` with its kernel receive time (SO_TIMESTAMPNS, CLOCK_REALTIME ns);
// -1 when none arrived within timeoutMs.
ssize_t ReceiveWithTime(int fd, uint8_t* buffer, size_t size, int64_t& ns, int timeoutMs);
