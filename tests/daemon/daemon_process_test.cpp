// The real rixd program as a child process on a temporary media directory.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include <json/json.h>

#include "NetNamespace.h"
#include "test_util.h"

extern char** environ;

namespace {

constexpr int kStartTimeoutMs = 10000;
constexpr int kStopTimeoutMs = 10000;

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One rixd child with its standard output and error read through pipes.
// With root it runs in a network namespace of its own, with one address on a
// veth pair inside it: what it sends or joins (sync, multicast) stays there.
class Rixd {
public:
    Rixd(const std::vector<std::string>& args, const std::map<std::string, std::string>& envOverrides) {
        int nsFd = -1;
        if (geteuid() == 0) {
            ns.reset(new NetNamespace("rixd"));
            // The API is also reached over IPv6 loopback.
            if (ns->ok() && ns->run("sysctl -qw net.ipv6.conf.lo.disable_ipv6=0") == 0 &&
                ns->run("ip link add rixd0 type veth peer name rixd1 && "
                        "ip addr add 192.0.2.50/24 brd + dev rixd0 && ip link set rixd1 up && "
                        "ip link set rixd0 up") == 0) {
                nsFd = open(("/run/netns/" + ns->name()).c_str(), O_RDONLY | O_CLOEXEC);
            }
            if (nsFd < 0) {
                ADD_FAILURE() << "no network namespace for rixd: " << ns->error();
                return;
            }
        }
        int outPipe[2], errPipe[2];
        if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            std::string key = entry.substr(0, entry.find('='));
            if (!envOverrides.count(key)) {
                env.push_back(entry);
            }
        }
        for (const auto& kv : envOverrides) {
            env.push_back(kv.first + "=" + kv.second);
        }
        std::vector<char*> argv{const_cast<char*>(RIXD_BINARY)};
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(const_cast<char*>(e.c_str()));
        }
        envp.push_back(nullptr);

        pid = fork();
        if (pid == 0) {
            if (nsFd >= 0 && setns(nsFd, CLONE_NEWNET) != 0) {
                _exit(126);
            }
            dup2(outPipe[1], 1);
            dup2(errPipe[1], 2);
            int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, 0);
            execve(RIXD_BINARY, argv.data(), envp.data());
            _exit(127);
        }
        close(outPipe[1]);
        close(errPipe[1]);
        if (nsFd >= 0) {
            close(nsFd);
        }
        outFd = outPipe[0];
        errFd = errPipe[0];
    }

    ~Rixd() {
        if (pid > 0 && !exited) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (outFd >= 0) {
            close(outFd);
        }
        if (errFd >= 0) {
            close(errFd);
        }
    }

    // Reads what the pipes hold, waiting at most timeoutMs for the first byte.
    void pump(int timeoutMs) {
        struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
        if (poll(fds, 2, timeoutMs) <= 0) {
            return;
        }
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
                ssize_t n = read(fds[i].fd, buf, sizeof(buf));
                if (n > 0) {
                    (i == 0 ? out : err).append(buf, (size_t)n);
                } else {
                    close(fds[i].fd);
                    (i == 0 ? outFd : errFd) = -1;
                }
            }
        }
    }

    bool waitForOutput(const std::string& text, int timeoutMs = kStartTimeoutMs) {
        int64_t deadline = nowMs() + timeoutMs;
        while (out.find(text) == std::string::npos) {
            if (nowMs() > deadline || (outFd < 0 && errFd < 0)) {
                return false;
            }
            pump(20);
        }
        return true;
    }

    // The exit status, or -1 (after killing it) when it does not end in time.
    int wait(int timeoutMs = kStopTimeoutMs) {
        int64_t deadline = nowMs() + timeoutMs;
        int status = 0;
        while (true) {
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                break;
            }
            if (nowMs() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                exited = true;
                return -1;
            }
            pump(20);
        }
        exited = true;
        while (outFd >= 0 || errFd >= 0) {
            pump(200);
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    void signal(int sig) { kill(pid, sig); }

    // Prefixed to a shell command that talks to the daemon.
    std::string inside() const { return ns ? "ip netns exec " + ns->name() + " " : ""; }
    // A TCP socket where the daemon's network is.
    int tcpSocket() const {
        return ns ? ns->openSocket(AF_INET6, SOCK_STREAM, 0) : socket(AF_INET6, SOCK_STREAM, 0);
    }

    std::unique_ptr<NetNamespace> ns; // removed after the child is reaped (declared first)
    pid_t pid = -1;
    std::string out, err;

private:
    int outFd = -1, errFd = -1;
    bool exited = false;
};

bool hasNonLoopbackIPv4() {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return false;
    }
    bool found = false;
    for (struct ifaddrs* a = list; a; a = a->ifa_next) {
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && !(a->ifa_flags & IFF_LOOPBACK) &&
            strncmp(a->ifa_name, "usb", 3)) {
            found = true;
        }
    }
    freeifaddrs(list);
    return found;
}

// Positions of each text in `log`, in the order given; fails on a missing one.
void expectInOrder(const std::string& log, const std::vector<std::string>& texts) {
    size_t pos = 0;
    for (const auto& t : texts) {
        size_t found = log.find(t, pos);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << t;
        pos = found + t.size();
    }
}

// Gone, or a zombie that nobody has reaped yet (the daemon's parent is init).
bool processGone(pid_t pid) {
    if (kill(pid, 0) != 0) {
        return true;
    }
    std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    return status.find("State:\tZ") != std::string::npos || status.empty();
}

const char* const kReady = "Starting main processing loop";

} // namespace

struct ExitCase {
    std::vector<std::string> args;
    int status;
    const char* stdoutHas;
    const char* stderrHas;
    const char* what;
};

TEST(RixdProcess, CommandLineExitStatuses) {
    const ExitCase cases[] = {
        {{"-V"}, 0, "RIX ", "", "version"},
        {{"--disp"}, 0, "Branch: ", "", "abbreviated long option"},
        {{"-h"}, 0, "Usage: ", "", "help"},
        {{"--help"}, 0, "Options:", "", "long help"},
        {{"-m", "bridge"}, 1, "", "Error parsing mode\n", "bridge is not a command-line mode"},
        {{"--mode=loud"}, 1, "", "Error parsing mode\n", "unknown mode"},
        {{"--bogus"}, 1, "Usage: ", "", "unknown long option"},
        {{"-x"}, 1, "Usage: ", "", "unknown short option"},
        {{"-v"}, 1, "Usage: ", "", "missing argument"},
        {{"-H"}, 0, "", "", "hardware probe finds nothing here"},
        {{"-C"}, 0, "", "", "configuring probe finds nothing here"},
    };
    for (const auto& c : cases) {
        TempDir media;
        Rixd rixd(c.args, {{"MEDIADIR", media.path()}});
        EXPECT_EQ(rixd.wait(), c.status) << c.what;
        EXPECT_NE(rixd.out.find(c.stdoutHas), std::string::npos) << c.what << ": " << rixd.out;
        EXPECT_NE(rixd.err.find(c.stderrHas), std::string::npos) << c.what << ": " << rixd.err;
        // Leaving at the command line touches nothing in the media directory.
        EXPECT_FALSE(access((media / "logs").c_str(), F_OK) == 0) << c.what;
    }
}

TEST(RixdProcess, UsageListsOptionsAndCategories) {
    TempDir media;
    Rixd rixd({"-h"}, {{"MEDIADIR", media.path()}});
    ASSERT_EQ(rixd.wait(), 0);
    expectInOrder(rixd.out, {"Usage: " RIXD_BINARY " [OPTION...]", "Options:", "-f, --foreground",
                             "-d, --daemonize", "-v, --volume", "-m, --mode", "-l, --log-file",
                             "-H, --detect-hardware", "-C, --configure-hardware", "-h, --help",
                             "--log-level", "General", "general messages", "HTTP",
                             "HTTP API requests", "default levels come from the settings"});
}

// A fresh media directory: start in the foreground, run until SIGTERM, stop
// in order with status 0, echoing the log file's lines on standard output.
TEST(RixdProcess, ForegroundStartAndOrderlyStop) {
    TempDir media;
    Rixd rixd({"-f", "--log-level", "debug:General"}, {{"MEDIADIR", media.path()}});
    ASSERT_TRUE(rixd.waitForOutput(kReady)) << rixd.out << rixd.err;

    for (const char* folder : {"logs", "tmp", "config", "sequences", "playlists", "effects"}) {
        struct stat st;
        EXPECT_EQ(stat((media / folder).c_str(), &st), 0) << folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
    }
    std::string infoPath = media / "rix-info.json";
    if (hasNonLoopbackIPv4()) {
        Json::Value info;
        std::string text = ReadFile(infoPath);
        Json::CharReaderBuilder b;
        std::string errs;
        std::istringstream in(text);
        ASSERT_TRUE(Json::parseFromStream(b, in, &info, &errs)) << text;
        EXPECT_FALSE(info.isMember("address"));
        EXPECT_FALSE(info["addresses"].asString().empty());
        EXPECT_EQ(info["local"].asInt(), 1);
        EXPECT_NE(text.find("\n\t\""), std::string::npos) << "written with tabs";
    } else {
        EXPECT_NE(access(infoPath.c_str(), F_OK), 0);
    }

    rixd.signal(SIGTERM);
    EXPECT_EQ(rixd.wait(), 0) << rixd.out << rixd.err;

    // The level text comes first, once, before anything is logged.
    std::string levels = "debug:General;info:ChannelOut,";
    EXPECT_EQ(rixd.out.compare(0, levels.size(), levels), 0) << rixd.out.substr(0, 200);
    EXPECT_EQ(rixd.out.find(levels, 1), std::string::npos);

    std::string log = ReadFile(media / "logs/rixd.log");
    ASSERT_FALSE(log.empty());
    // Foreground: every line of the file is also on standard output.
    EXPECT_NE(rixd.out.find(log.substr(0, log.find('\n'))), std::string::npos);
    EXPECT_NE(rixd.out.find("rixd stopped"), std::string::npos);

    expectInOrder(log, {
        "=========================================", "RIX ", "Branch: ",
        "Selecting the GPIO pin provider", "Initializing the command manager",
        "Starting MQTT when configured", "Registering the system event callbacks",
        "Starting the warning notification thread", "Creating Scheduler, Playlist, and Sequence",
        "Creation of Scheduler, Playlist, and Sequence Complete", "Initializing MultiSync",
        "Loading sensors", "Initializing the player", "Initializing the plug-in manager",
        "Initializing media output", "Initializing pixel overlays", "Initializing channel outputs",
        "Loading user plug-ins", "Sending blanking data", "Initializing effects",
        "Registering the channel tester commands", "Writing the runtime information file",
        "Triggering the RIXD_STARTED preset", "MainLoop()", "Command socket: ",
        "Multisync socket: ", kReady, "Caught signal 15", "Shutting down main loop.",
        "Stopping channel output thread.", "Main Loop complete, shutting down.",
        "Triggering the RIXD_STOPPED preset", "Preparing the event bus for shut-down",
        "Cleaning up media output", "Closing effects", "Closing channel outputs",
        "Cleaning up the command manager", "Shutting down MultiSync", "Cleaning up plug-ins",
        "Cleaning up GPIO", "Deleting the scheduler and the sequence", "Closing sensors",
        "Stopping the warning notification thread", "Releasing GraphicsMagick and libcurl",
        "Closing the command socket and open files", "rixd stopped"});
    // An orderly stop is not a restart: the runtime information stays.
    EXPECT_EQ(log.find("Performing Restart."), std::string::npos);
}

// The restart marker makes this start a restart: it is removed and the
// outputs are not blanked. SIGINT stops like SIGTERM.
TEST(RixdProcess, RestartMarkerAndInterrupt) {
    TempDir media;
    ASSERT_EQ(mkdir((media / "tmp").c_str(), 0775), 0);
    WriteFile(media / "tmp/rixd_restarted", "");
    Rixd rixd({"-f", "--log-level", "debug:General"}, {{"MEDIADIR", media.path()}});
    ASSERT_TRUE(rixd.waitForOutput(kReady)) << rixd.out << rixd.err;
    EXPECT_NE(access((media / "tmp/rixd_restarted").c_str(), F_OK), 0);
    rixd.signal(SIGINT);
    EXPECT_EQ(rixd.wait(), 0);
    EXPECT_NE(rixd.out.find("Restarted: not sending blanking data"), std::string::npos);
    EXPECT_EQ(rixd.out.find("Sending blanking data"), std::string::npos);
    EXPECT_NE(rixd.out.find("Caught signal 2"), std::string::npos);
}

// "-m" reaches what the daemon reports about itself.
TEST(RixdProcess, ModeOption) {
    if (!hasNonLoopbackIPv4()) {
        GTEST_SKIP() << "no address to describe in rix-info.json";
    }
    struct {
        const char* mode;
        int rixMode;
        bool multisync;
    } cases[] = {{"player", 2, false}, {"master", 2, true}, {"remote", 8, false}};
    for (const auto& c : cases) {
        TempDir media;
        Rixd rixd({"-f", "-m", c.mode}, {{"MEDIADIR", media.path()}});
        ASSERT_TRUE(rixd.waitForOutput(kReady)) << rixd.out << rixd.err;
        Json::Value info;
        Json::CharReaderBuilder b;
        std::string errs;
        std::istringstream in(ReadFile(media / "rix-info.json"));
        ASSERT_TRUE(Json::parseFromStream(b, in, &info, &errs)) << c.mode;
        EXPECT_EQ(info["rixMode"].asInt(), c.rixMode) << c.mode;
        EXPECT_EQ(info["multisync"].asBool(), c.multisync) << c.mode;
        rixd.signal(SIGTERM);
        EXPECT_EQ(rixd.wait(), 0) << c.mode;
    }
}

// "-l" moves the log; without a file target nothing is banner-logged, and
// info lines still reach standard output in the foreground.
TEST(RixdProcess, LogFileOption) {
    TempDir media;
    TempDir other;
    std::string logPath = other / "elsewhere.log";
    Rixd rixd({"-f", "-l", logPath}, {{"MEDIADIR", media.path()}});
    ASSERT_TRUE(rixd.waitForOutput(kReady)) << rixd.out << rixd.err;
    rixd.signal(SIGTERM);
    ASSERT_EQ(rixd.wait(), 0);
    std::string log = ReadFile(logPath);
    EXPECT_NE(log.find("Branch: "), std::string::npos);
    EXPECT_NE(log.find(kReady), std::string::npos);
    EXPECT_NE(access((media / "logs/rixd.log").c_str(), F_OK), 0);
    // Debug lines stay out at the default levels.
    EXPECT_EQ(log.find("Selecting the GPIO pin provider"), std::string::npos);
}

// "-d": the starting process returns at once with 0; the daemon logs only to
// its file, has 0-2 on /dev/null and a 022 file-creation mask.
TEST(RixdProcess, DaemonizesSafely) {
    TempDir media;
    Rixd starter({"-d"}, {{"MEDIADIR", media.path()}});
    ASSERT_EQ(starter.wait(), 0);
    EXPECT_EQ(starter.out.find(kReady), std::string::npos) << "a daemon does not echo";

    std::string logPath = media / "logs/rixd.log";
    pid_t daemonPid = -1;
    int64_t deadline = nowMs() + kStartTimeoutMs;
    while (nowMs() < deadline) {
        std::string log = ReadFile(logPath);
        size_t at = log.find(kReady);
        if (at != std::string::npos) {
            // The main thread logs it, and its thread id is the process id.
            size_t open = log.rfind('(', at);
            ASSERT_NE(open, std::string::npos);
            daemonPid = (pid_t)atoi(log.c_str() + open + 1);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GT(daemonPid, 0) << ReadFile(logPath);

    for (int fd = 0; fd <= 2; ++fd) {
        char target[256] = {0};
        std::string link = "/proc/" + std::to_string(daemonPid) + "/fd/" + std::to_string(fd);
        ASSERT_GT(readlink(link.c_str(), target, sizeof(target) - 1), 0) << link;
        EXPECT_STREQ(target, "/dev/null") << "descriptor " << fd;
    }
    std::string status = ReadFile("/proc/" + std::to_string(daemonPid) + "/status");
    EXPECT_NE(status.find("Umask:\t0022"), std::string::npos) << status;

    kill(daemonPid, SIGTERM);
    deadline = nowMs() + kStopTimeoutMs;
    while (!processGone(daemonPid) && nowMs() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    bool gone = processGone(daemonPid);
    if (!gone) {
        kill(daemonPid, SIGKILL);
    }
    EXPECT_TRUE(gone);
    EXPECT_NE(ReadFile(logPath).find("rixd stopped"), std::string::npos);
}

namespace {
int freeTcpPort() {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    struct sockaddr_in6 a {};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    bind(fd, (struct sockaddr*)&a, sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, (struct sockaddr*)&a, &len);
    int port = ntohs(a.sin6_port);
    close(fd);
    return port;
}

bool portIsFree(const Rixd& rixd, int port) {
    int fd = rixd.tcpSocket();
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in6 a {};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    bool ok = bind(fd, (struct sockaddr*)&a, sizeof(a)) == 0;
    close(fd);
    return ok;
}
} // namespace

// The daemon's API answers on both address families and lets the port go.
TEST(RixdProcess, ServesHttpOnBothFamiliesAndReleasesThePort) {
    TempDir media;
    int port = freeTcpPort();
    WriteFile(media / "settings", "HTTPPort = \"" + std::to_string(port) + "\"\n");
    Rixd rixd({"-f"}, {{"MEDIADIR", media.path()}});
    ASSERT_TRUE(rixd.waitForOutput(kReady)) << rixd.out << rixd.err;
    for (const std::string host : {"127.0.0.1", "[::1]"}) {
        std::string answer;
        std::string url = "http://" + host + ":" + std::to_string(port) + "/no/such/resource";
        std::string cmd = rixd.inside() + "curl -s -g -w ' %{http_code}' '" + url + "'";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[256];
        while (fgets(buf, sizeof(buf), p)) {
            answer += buf;
        }
        pclose(p);
        EXPECT_EQ(answer, "Not Found 404") << host;
    }
    rixd.signal(SIGTERM);
    EXPECT_EQ(rixd.wait(), 0);
    EXPECT_TRUE(portIsFree(rixd, port));
}

namespace {
// The body of a GET on the daemon's API, empty when it does not answer.
std::string httpGet(const Rixd& rixd, int port, const std::string& path) {
    std::string cmd = rixd.inside() + "curl -s --max-time 2 'http://127.0.0.1:" + std::to_string(port) + path + "'";
    std::string body;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        return body;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        body.append(buf, n);
    }
    pclose(p);
    return body;
}

// A media directory with the playlist "show" (five long pauses) and a
// schedule entry for it whose window covers now, in the time zone the
// daemon is given.
struct ScheduledMedia {
    ScheduledMedia() {
        const time_t now = time(nullptr);
        struct tm utc;
        gmtime_r(&now, &utc);
        // Keep the window away from local midnight.
        const bool nearMidnight = utc.tm_hour == 0 || utc.tm_hour == 23;
        tz = nearMidnight ? "Etc/GMT+6" : "UTC";
        const time_t offset = nearMidnight ? -6 * 3600 : 0;
        auto hms = [&](time_t t) {
            t += offset;
            struct tm tm;
            gmtime_r(&t, &tm);
            char buf[16];
            strftime(buf, sizeof(buf), "%H:%M:%S", &tm);
            return std::string(buf);
        };
        for (const char* d : {"config", "playlists"}) {
            mkdir((media / d).c_str(), 0775);
        }
        std::string pauses;
        for (int i = 0; i < 5; ++i) {
            pauses += std::string(i ? "," : "") + R"({"type":"pause","duration":3600})";
        }
        WriteFile(media / "playlists/show.json",
                  R"({"name":"show","mainPlaylist":[)" + pauses + "]}");
        WriteFile(media / "config/schedule.json",
                  R"([{"enabled":1,"playlist":"show","day":7,"startTime":")" + hms(now - 60) +
                      R"(","endTime":")" + hms(now + 600) + R"("}])");
        port = freeTcpPort();
        WriteFile(media / "settings", "HTTPPort = \"" + std::to_string(port) + "\"\n");
    }
    // The playlist part of the player's status, null when the API gave none.
    Json::Value playerStatus(const Rixd& rixd) {
        Json::Value root;
        Json::CharReaderBuilder b;
        std::string errs;
        std::istringstream in(httpGet(rixd, port, "/player/status"));
        if (!Json::parseFromStream(b, in, &root, &errs) || !root["playlists"].isArray() ||
            root["playlists"].empty()) {
            return Json::Value();
        }
        return root["playlists"][0];
    }

    TempDir media;
    std::string tz;
    int port = 0;
};
} // namespace

// "rixd -f" with a schedule entry covering now plays its playlist as soon as
// the main loop runs; "-r" with "-p"/"-P" (how a restart carries on)
// resumes it at that position, and only for the playlist named.
TEST(RixdProcess, StartsTheScheduledPlaylistAndResumesAfterARestart) {
    struct Case {
        std::vector<std::string> args;
        int position; // 1-based, as the player reports it
        const char* what;
    } cases[] = {
        {{}, 1, "a fresh start"},
        {{"-r", "-p", "show", "-P", "2"}, 3, "a restart during the third entry"},
        {{"-r", "-p", "other", "-P", "2"}, 1, "a restart while another playlist played"},
        {{"-p", "show", "-P", "2"}, 1, "a position without a restart"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScheduledMedia m;
        std::vector<std::string> args = {"-f"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Rixd rixd(args, {{"MEDIADIR", m.media.path()}, {"TZ", m.tz}});
        ASSERT_TRUE(rixd.waitForOutput(kReady)) << rixd.out << rixd.err;
        const int64_t ready = nowMs();
        Json::Value status;
        while (status["status"].asInt() != 1 && nowMs() - ready < 1000) {
            status = m.playerStatus(rixd);
        }
        EXPECT_LT(nowMs() - ready, 1000);
        EXPECT_EQ(status["status"].asInt(), 1) << status;
        EXPECT_EQ(status["name"].asString(), "show") << status;
        EXPECT_TRUE(status["scheduled"].asBool()) << status;
        EXPECT_EQ(status["position"].asInt(), c.position) << status;
        rixd.signal(SIGTERM);
        EXPECT_EQ(rixd.wait(), 0);
    }
}

// The soft open-file limit is raised to the hard one at start-up; log
// rotation (the file moved away, then SIGHUP) neither ends the daemon nor
// loses its lines: the next ones go to a new file at the log's path.
TEST(RixdProcess, RaisesTheOpenFileLimitAndFollowsLogRotation) {
    TempDir media;
    const int port = freeTcpPort();
    WriteFile(media / "settings", "HTTPPort = \"" + std::to_string(port) + "\"\n");
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max <= 512) {
        GTEST_SKIP() << "hard open-file limit too low to lower the soft one";
    }
    struct rlimit low = saved;
    low.rlim_cur = 512; // the child inherits it
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    Rixd rixd({"-f"}, {{"MEDIADIR", media.path()}});
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(rixd.waitForOutput(kReady)) << rixd.out << rixd.err;

    std::string limits = ReadFile("/proc/" + std::to_string(rixd.pid) + "/limits");
    std::istringstream in(limits.substr(limits.find("Max open files")));
    std::string word;
    unsigned long long soft = 0, hard = 0;
    in >> word >> word >> word >> soft >> hard;
    EXPECT_EQ(soft, (unsigned long long)saved.rlim_max) << limits;
    EXPECT_EQ(hard, (unsigned long long)saved.rlim_max);
    EXPECT_NE(rixd.out.find("Open-file limit raised from 512 to"), std::string::npos);

    const std::string log = media / "logs/rixd.log";
    ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
    rixd.signal(SIGHUP);
    // A client's mistake makes the daemon log a line.
    httpGet(rixd, port, "/command/No%20Such%20Command");
    int64_t deadline = nowMs() + 2000;
    while (ReadFile(log).find("No command found") == std::string::npos && nowMs() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(ReadFile(log).find("No command found"), std::string::npos);
    EXPECT_NE(ReadFile(log + ".1").find(kReady), std::string::npos);

    rixd.signal(SIGTERM);
    EXPECT_EQ(rixd.wait(), 0) << "SIGHUP must not end the daemon";
    EXPECT_NE(ReadFile(log).find("rixd stopped"), std::string::npos);
}
