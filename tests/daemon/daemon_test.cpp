// Start-up and shut-down pieces of the daemon, in this process, and the
// restart by exec in a forked child running the whole daemon.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common.h"
#include "daemon.h"
#include "log.h"
#include "test_util.h"

namespace {

// Points the media directory somewhere else for one test.
class MediaDirOverride {
public:
    // Saves the present MEDIADIR before replacing it, so nested or later users of the variable get
    // their own value back. The text is copied into a string because setenv() may invalidate the
    // pointer getenv() returned.
    explicit MediaDirOverride(const std::string& dir) {
        const char* old = getenv("MEDIADIR");
        // Kept apart from the text, since an empty previous string alone could not tell an unset
        // variable from one set to nothing.
        hadOld = old != nullptr;
        if (old) {
            previous = old;
        }
        setenv("MEDIADIR", dir.c_str(), 1);
    }
    ~MediaDirOverride() {
        if (hadOld) {
            setenv("MEDIADIR", previous.c_str(), 1);
        } else {
            unsetenv("MEDIADIR");
        }
    }

private:
    bool hadOld = false;
    std::string previous;
};

// One entry for the "systems" array. The address is the only thing that varies, so two entries
// differ in nothing but the part that gets joined.
Json::Value localSystem(const std::string& address) {
    Json::Value s;
    s["type"] = "RIX (unknown hardware)";
    s["typeId"] = 1;
    s["address"] = address;
    s["hostname"] = "stage1";
    s["local"] = 1;
    return s;
}

// Waits for a child, killing it after timeoutMs. The exit status or -1.
int waitChild(pid_t pid, int timeoutMs) {
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // A blocking wait after SIGKILL reaps the child, so no zombie is left behind for later
            // tests.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Death by a signal becomes 128 plus its number, for example 139 for signal 11, so a crashed
    // child cannot pass for one that exited with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

struct RestartCase {
    RestartState state;
    std::vector<std::string> expected;
    const char* what;
};

// The playlist position in the state counts from 1 but the -P argument counts from 0: entry 4
// gives "3" and entry 1 gives "0". Playlist arguments appear only when the status is 1 and the
// playlist was scheduled; one started by hand or paused at status 5 restarts without them.
TEST(Restart, Arguments) {
    const std::string lv = "info:General;debug:Sync";
    const RestartCase cases[] = {
        {{false, lv, 0, false, "", 0}, {"-f", "--log-level", lv, "-r"}, "foreground, idle"},
        {{true, lv, 0, false, "", 0}, {"-d", "--log-level", lv, "-r"}, "daemon, idle"},
        {{false, lv, 1, true, "Show", 4},
         {"-f", "--log-level", lv, "-r", "-p", "Show", "-P", "3"},
         "scheduled playlist resumes at the current entry"},
        {{false, lv, 1, false, "Show", 4}, {"-f", "--log-level", lv, "-r"}, "started by hand"},
        {{false, lv, 5, true, "Show", 4}, {"-f", "--log-level", lv, "-r"}, "paused"},
        {{false, lv, 1, true, "Show", 1},
         {"-f", "--log-level", lv, "-r", "-p", "Show", "-P", "0"},
         "first entry"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RestartArguments(c.state), c.expected) << c.what;
    }
}

TEST(RuntimeInfoFile, WrittenFromLocalSystemsAndRemovedWithout) {
    TempDir media;
    MediaDirOverride env(media.path());
    std::string path = media / "rix-info.json";

    Json::Value systems;
    systems["systems"].append(localSystem("192.0.2.2"));
    systems["systems"].append(localSystem("198.51.100.7"));
    ASSERT_TRUE(WriteRuntimeInfoFile(systems));
    Json::Value info;
    ASSERT_TRUE(LoadJsonFromFile(path, info));
    // With two systems the addresses go into one comma-separated "addresses" string in input
    // order, and the single "address" key must be absent.
    EXPECT_FALSE(info.isMember("address"));
    EXPECT_EQ(info["addresses"].asString(), "192.0.2.2,198.51.100.7");
    EXPECT_EQ(info["hostname"].asString(), "stage1");
    EXPECT_EQ(info["typeId"].asInt(), 1);
    // Looks at the raw text, because the parsed value would not show whether the file is written
    // with one tab-indented key per line.
    EXPECT_NE(ReadFile(path).find("\n\t\"addresses\""), std::string::npos);

    Json::Value none;
    // An explicit empty array, so the input is a valid answer naming no systems; the file from the
    // previous step must then disappear.
    none["systems"] = Json::Value(Json::arrayValue);
    EXPECT_TRUE(WriteRuntimeInfoFile(none));
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    // Nothing to remove is no failure.
    EXPECT_TRUE(WriteRuntimeInfoFile(none));
}

TEST(ShutdownRequests, ReachTheRegisteredHandlerOnly) {
    std::vector<bool> seen;
    RegisterShutdownHandler(nullptr);
    ShutdownRIXD(true); // no handler: ignored
    RegisterShutdownHandler([&](bool restart) { seen.push_back(restart); });

    // "stopped" begins with "stop", so a handler that compared only the start of the topic would
    // fail here.
    struct {
        const char* topic;
        int calls;
        bool restart;
    } cases[] = {
        {"/system/rixd/stop", 1, false},
        {"/system/rixd/restart", 1, true},
        {"/system/rixd/reload", 0, false},
        {"/system/rixd/stopped", 0, false},
    };
    for (const auto& c : cases) {
        seen.clear();
        rixd_callback(c.topic, "ignored");
        // Must be fatal: seen[0] below may only be read once the size is known to be 1.
        ASSERT_EQ((int)seen.size(), c.calls) << c.topic;
        if (c.calls) {
            EXPECT_EQ(seen[0], c.restart) << c.topic;
        }
    }
    // The handler holds a reference to the local vector, so it has to be dropped before that
    // vector goes out of scope.
    RegisterShutdownHandler(nullptr);
}

TEST(ShutdownRequests, CallbackStopsTheLoopAndLastRequestDecides) {
    // The flag starts at 1 so that its change to 0 is visible. Restart is asked for first and
    // plain stop second, and the later request must win.
    runMainRIXDLoop = 1;
    ShutdownRIXDCallback(true);
    ShutdownRIXDCallback(false);
    EXPECT_EQ(runMainRIXDLoop.load(), 0);
    EXPECT_FALSE(restartRIXD.load());
    // These flags belong to the whole process. The loop flag is put back for later tests, and
    // restartRIXD is left false, which the sender thread of the exec test relies on to begin
    // sending.
    runMainRIXDLoop = 1;
}

// The operating-system requests go to the local web interface on port 80.
TEST(ShutdownRequests, SystemTopicsAskTheLocalWebInterface) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(80);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 80 may need privileges or already be in use, which says nothing about the daemon, so
    // the test is skipped then.
    if (bind(listener, (struct sockaddr*)&addr, sizeof(addr)) != 0 || listen(listener, 4) != 0) {
        close(listener);
        GTEST_SKIP() << "port 80 on loopback is not available here";
    }
    // Answers a single connection. The five-second limit returns an empty request if nobody
    // connects, so the comparison fails instead of the join hanging.
    auto serveOne = [listener]() {
        std::string request;
        struct pollfd p = {listener, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) {
            return request;
        }
        int c = accept(listener, nullptr, nullptr);
        char buf[2048];
        ssize_t n = read(c, buf, sizeof(buf));
        if (n > 0) {
            request.assign(buf, (size_t)n);
        }
        const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
        (void)!write(c, reply, sizeof(reply) - 1);
        close(c);
        return request;
    };
    struct {
        const char* topic;
        const char* requestLine;
    } cases[] = {
        {"/system/shutdown", "GET /api/system/shutdown "},
        {"/system/restart", "GET /api/system/reboot "},
    };
    for (const auto& c : cases) {
        std::string request;
        // The server runs beside the callback so that the request can be answered while the
        // callback is still in progress. Joining it first makes the captured string ready to read.
        std::thread server([&] { request = serveOne(); });
        mqtt_system_callback(c.topic, "");
        server.join();
        // The trailing space in the expected text marks the end of the path, so a longer path with
        // the same beginning does not match.
        EXPECT_EQ(request.compare(0, strlen(c.requestLine), c.requestLine), 0) << request;
    }
    close(listener);
}

// Run in a child: closing every descriptor would take gtest's with it.
TEST(CloseOpenFiles, ClosesEverythingFromThreeUp) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit(), which skips gtest's clean-up and exit handlers. The codes
    // 10 to 14 tell which step failed.
    if (pid == 0) {
        int fds[2];
        if (pipe(fds) != 0) {
            _exit(10);
        }
        int sock = socket(AF_INET, SOCK_DGRAM, 0);
        int file = open("/dev/null", O_RDONLY);
        // A high number, far from the others.
        int high = dup2(file, 200);
        if (sock < 0 || file < 0 || high != 200) {
            _exit(11);
        }
        // Two pipe ends, the socket, the file and its duplicate make five; descriptors inherited
        // from the parent can raise the count.
        if (CloseOpenFiles() < 5) {
            _exit(12);
        }
        for (int fd : {fds[0], fds[1], sock, file, high}) {
            if (fcntl(fd, F_GETFD) != -1) {
                _exit(13);
            }
        }
        for (int fd = 0; fd <= 2; ++fd) {
            if (fcntl(fd, F_GETFD) == -1) {
                _exit(14);
            }
        }
        _exit(0);
    }
    EXPECT_EQ(waitChild(pid, 10000), 0);
}

// The whole daemon in a forked child: a restart request after the main loop
// has started shuts down and execs the install directory's program, here a
// script that records its arguments.
TEST(Restart, ExecsTheInstalledProgramWithTheRestartCommandLine) {
    TempDir media;
    TempDir install;
    ASSERT_EQ(mkdir((install / "src").c_str(), 0755), 0);
    WriteFile(install / "src/rixd",
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$MEDIADIR/restart-args\"\n",
              0755);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Set after the fork, so the parent's environment stays as it was. The script started by
        // exec inherits MEDIADIR and finds its output directory through it.
        setenv("MEDIADIR", media.path().c_str(), 1);
        setenv("RIXDIR", install.path().c_str(), 1);
        int out = open((media / "child-output").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_INFO);
        // With glibc, 0 makes getopt start afresh, whatever argument list was parsed earlier in
        // this process.
        optind = 0;
        std::thread([] {
            // Requests before the loop registers its handler are dropped, so repeat.
            while (!restartRIXD) {
                ShutdownRIXD(true);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }).detach();
        // Running in the foreground keeps the daemon in the forked process. Exec keeps the process
        // number too, so waitChild() receives the script's exit status.
        char* argv[] = {const_cast<char*>("rixd"), const_cast<char*>("-f"),
                        const_cast<char*>("--log-level"), const_cast<char*>("debug:Sync"), nullptr};
        int rc = rixdMain(4, argv);
        // Reached only if rixdMain() returns instead of being replaced by exec, and the offset
        // sets that apart from the script's own 0.
        _exit(100 + rc);
    }
    ASSERT_EQ(waitChild(pid, 20000), 0) << ReadFile(media / "child-output");

    std::string args = ReadFile(media / "restart-args");
    // The debug level given for Sync splits the info list in two, because categories keep their
    // order. No playlist arguments follow -r, as nothing was playing.
    EXPECT_EQ(args,
              "-f\n--log-level\n"
              "info:General,ChannelOut,ChannelData,Command,E131Bridge,Effect,MediaOut,Playlist,"
              "Schedule,Sequence,Settings,Control;debug:Sync;info:Plugin,GPIO,HTTP\n-r\n");
    std::string log = ReadFile(media / "logs/rixd.log");
    EXPECT_NE(log.find("Shutting down main loop."), std::string::npos);
    EXPECT_NE(log.find("Performing Restart."), std::string::npos);
    // The restart removes the runtime information; the new process writes it.
    EXPECT_NE(access((media / "rix-info.json").c_str(), F_OK), 0);
}
