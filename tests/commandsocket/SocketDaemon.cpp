/*
 * Runs the daemon as a child process and talks to its datagram socket through socat children, one
 * for each request. SocketDaemon::start() launches the program on a media directory whose files
 * must be there beforehand, then polls with Ask() until a reply proves the socket is served.
 * AskAll() starts a SocatClient for every request before collecting the first reply, while Ask()
 * and AskUntil() build on it. The process ids double as state: a positive value means a child
 * still to be reaped, and -1 means there is nothing to signal or wait for.
 */
#include "SocketDaemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "common.h"
#include "mseq/MSEQFile.h"

namespace rixtest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStartLimitMs = 15000;

// Numbers the client sockets, so two clients of this process do not bind the same path; the
// process id in the name keeps other test processes apart.
std::atomic<int> clientCount{0};

int64_t msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

} // namespace

SocatClient::SocatClient(const std::string& request, const std::string& path,
                         const std::string& socketPath)
    : bindPath(path) {
    // Close-on-exec keeps these ends out of other spawned programs, which could otherwise hold a
    // pipe open and hide its end of file. The copies dup2 makes on 0 and 1 do not carry the flag,
    // so socat keeps those.
    int in[2], outPipe[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) {
        return;
    }
    // Binding a Unix socket fails when its path already exists, so a leftover file has to go
    // first.
    unlink(bindPath.c_str());
    // Type 2 is a datagram socket on Linux. The client binds a path of its own because the daemon
    // needs an address to send the reply to.
    std::string address = "UNIX-CONNECT:" + socketPath + ",type=2,bind=" + bindPath;
    pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(outPipe[1], 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execlp("socat", "socat", "-", address.c_str(), (char*)nullptr);
        _exit(127);
    }
    // The parent drops the child's ends; while it held the write end of the output pipe, finish()
    // could not see end of file when socat exits early.
    close(in[0]);
    close(outPipe[1]);
    out = outPipe[0];
    in_ = in[1];
    // socat sends what it reads as one datagram; its input stays open so
    // that it waits for the answer only as long as the answer takes.
    if (!request.empty() && ::write(in_, request.data(), request.size()) < 0) {
        close(in_);
        in_ = -1;
    }
}

SocatClient::~SocatClient() {
    // After finish() the id is -1 and the child is already reaped. The guard matters, since
    // signalling -1 would reach every process the test may signal.
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (out >= 0) {
        close(out);
    }
    if (in_ >= 0) {
        close(in_);
    }
    unlink(bindPath.c_str());
}

// Works once per client: it ends and reaps socat, so a second call returns a result with ran still
// false.
SocatResult SocatClient::finish(int waitMs) {
    SocatResult result;
    if (pid <= 0) {
        return result;
    }
    auto start = Clock::now();
    char buffer[4096];
    // One reply datagram is one write of socat's; a little more time only
    // catches what should not be there.
    int pollMs = waitMs;
    // The first poll may take the whole wait, later ones 20 ms. With 1500 ms and a reply after 30
    // ms this returns after about 50 ms; a silent command costs the full 1500 ms. If socat exits
    // early, read() returns 0 and the loop ends at once.
    while (msSince(start) < waitMs) {
        pollfd p{out, POLLIN, 0};
        if (poll(&p, 1, pollMs) <= 0) {
            break;
        }
        ssize_t n = read(out, buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        result.reply.append(buffer, (size_t)n);
        pollMs = 20;
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    result.ran = true;
    return result;
}

// The replies are collected one after another and each wait starts afresh, so two silent requests
// at the default limit take about 3 seconds.
std::vector<std::string> AskAll(const std::vector<std::string>& requests, int waitMs) {
    std::vector<std::unique_ptr<SocatClient>> clients;
    for (const auto& r : requests) {
        std::string path = "/tmp/socat-client-" + std::to_string(getpid()) + "-" +
                           std::to_string(clientCount++) + ".sock";
        clients.push_back(std::make_unique<SocatClient>(r, path));
    }
    std::vector<std::string> replies;
    for (auto& c : clients) {
        replies.push_back(c->finish(waitMs).reply);
    }
    return replies;
}

std::string Ask(const std::string& request, int waitMs) {
    return AskAll({request}, waitMs)[0];
}

// Asks at least once, even with a zero timeout. The last reply is returned whether or not it
// matched, so the caller has to check it again.
std::string AskUntil(const std::string& request, const std::string& pattern, int timeoutMs) {
    auto start = Clock::now();
    std::string reply;
    do {
        reply = Ask(request);
        if (Matches(pattern, reply)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (msSince(start) < timeoutMs);
    return reply;
}

// Walks both strings once without backtracking. "2,0,#,*,*\n" matches "2,0,40,No playlist
// scheduled.,\n": '#' takes 40, the first '*' takes the text up to the comma and the second takes
// nothing.
bool Matches(const std::string& pattern, const std::string& text) {
    size_t t = 0;
    for (size_t p = 0; p < pattern.size(); ++p) {
        if (pattern[p] == '*') {
            while (t < text.size() && text[t] != ',' && text[t] != '\n') {
                ++t;
            }
            continue;
        }
        if (pattern[p] != '#') {
            if (t >= text.size() || text[t] != pattern[p]) {
                return false;
            }
            ++t;
            continue;
        }
        if (t < text.size() && text[t] == '-') {
            ++t;
        }
        // Counted after the optional minus sign, so a lone "-" is no number.
        size_t digits = t;
        while (t < text.size() && isdigit((unsigned char)text[t])) {
            ++t;
        }
        if (t == digits) {
            return false;
        }
    }
    // Text left over after the pattern is a mismatch, not a prefix match.
    return t == text.size();
}

SocketDaemon::SocketDaemon() {
    net = std::make_unique<NetNamespace>("cmdsock");
    char dir[] = "/tmp/rixd-media-XXXXXX";
    if (mkdtemp(dir)) {
        mediaDir = dir;
        // mkdtemp creates the directory with mode 0700; this opens it for reading by other users.
        chmod(dir, 0755);
    }
    for (const char* sub : {"config", "playlists", "sequences", "logs", "tmp"}) {
        mkdir((mediaDir + "/" + sub).c_str(), 0775);
    }
    logFile = mediaDir + "/rixd.out";
}

SocketDaemon::~SocketDaemon() {
    // The daemon has to be gone before its directory is removed, or it could still write there
    // during the removal.
    kill();
    if (!mediaDir.empty()) {
        std::string cmd = "rm -rf '" + mediaDir + "'";
        if (system(cmd.c_str()) != 0) {
            // Left for the tmpfs to take with it.
        }
    }
}

void SocketDaemon::write(const std::string& relative, const std::string& text) {
    PutFileContents(mediaDir + "/" + relative, text);
}

void SocketDaemon::writeSequence(const std::string& name, int frames) {
    constexpr int kChannels = 8;
    std::unique_ptr<MSEQFile> file(MSEQFile::createMSEQFile(
        mediaDir + "/sequences/" + name, 2, MSEQFile::CompressionType::none, 0));
    if (!file) {
        return;
    }
    // These fields describe the file and have to be set before writeHeader() writes them out. At
    // 50 ms a frame, 1200 frames last 60 seconds.
    file->seqNumPeriods = frames;
    file->seqChannelCount = kChannels;
    file->seqStepTime = 50;
    if (!file->writeHeader()) {
        return;
    }
    uint8_t frame[kChannels] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int f = 0; f < frames; ++f) {
        file->addFrame((uint32_t)f, frame);
    }
    file->finalize();
}

bool SocketDaemon::start(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env) {
    if (!ok()) {
        return false;
    }
    std::vector<std::string> argv = {RIXD_BINARY, "-f", "-l", mediaDir + "/logs/rixd.log"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The child inherits this process's environment, so the variables are set just for the spawn
    // and removed right after it, which keeps them from the next daemon.
    setenv("MEDIADIR", mediaDir.c_str(), 1);
    std::vector<std::string> set;
    for (const auto& kv : env) {
        setenv(kv.first.c_str(), kv.second.c_str(), 1);
        set.push_back(kv.first);
    }
    child = net->spawn(argv, logFile);
    unsetenv("MEDIADIR");
    for (const auto& key : set) {
        unsetenv(key.c_str());
    }
    auto begin = Clock::now();
    while (msSince(begin) < kStartLimitMs) {
        struct stat st;
        // The file alone does not show that anyone is reading the socket, so a reply is required
        // too; the stat spares a socat run while the file is absent.
        if (stat("/run/rixd/RIXD", &st) == 0 && !Ask("GetRIXDUptime").empty()) {
            return true;
        }
        // An early exit is reaped here and the id forgotten, so kill() cannot hit a reused id. On
        // a plain time-out the id stays, and the destructor ends the daemon.
        if (waitpid(child, nullptr, WNOHANG) == child) {
            child = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Returns the raw wait status, to be read with WIFEXITED and the like. It is also -1 when there is
// no child; after a time-out the daemon keeps running and can be waited for again.
int SocketDaemon::wait(int timeoutMs) {
    if (child <= 0) {
        return -1;
    }
    auto begin = Clock::now();
    int status = 0;
    while (msSince(begin) < timeoutMs) {
        if (waitpid(child, &status, WNOHANG) == child) {
            child = -1;
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

void SocketDaemon::kill() {
    if (child > 0) {
        ::kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        child = -1;
    }
}

std::string SocketDaemon::log() const {
    return GetFileContents(logFile) + GetFileContents(mediaDir + "/logs/rixd.log");
}

} // namespace rixtest
