// The crash handler in child processes: the small victim program and the
// daemon itself, in private /run and /tmp.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PrivateMounts.h"
#include "SocketDaemon.h"
#include "common.h"
#include "tiny_http_server.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The crash handler writes to this fixed path, so the tests need a private /tmp to keep runs
// apart.
constexpr const char* kTrace = "/tmp/rixd_crash.log";
// Distinctive text, so that finding it anywhere in an archive means a secret was left in. This one
// goes into the settings file, the next one into a plugin's configuration.
constexpr const char* kSecret = "hunter2-secret-value";
constexpr const char* kPluginSecret = "plugin-token-value";

// Returns what the command printed. The exit status is dropped, so callers judge by the text, and
// a failed start looks like no output.
std::string command(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) {
        out.append(buffer, n);
    }
    pclose(p);
    return out;
}

// A directory that does not exist gives an empty list, which lets a test count archives before the
// first one was made. The names are sorted because readdir() promises no order.
std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') {
                names.push_back(e->d_name);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::set<std::string> members(const std::string& zip) {
    std::set<std::string> out;
    // The listing has one member per line, and directories are members too, with a slash at the
    // end. An unreadable archive gives an empty set.
    for (const auto& line : split(command("unzip -Z1 '" + zip + "' 2>/dev/null"), '\n')) {
        if (!line.empty()) {
            out.insert(line);
        }
    }
    return out;
}

// status is the raw value from waitpid() and must be taken apart with WIFEXITED and WEXITSTATUS.
// ms is wall time and includes starting the program.
struct VictimRun {
    int status = -1;
    long ms = 0;
};

// Gives each test a media directory of its own with a small set of files. A test adjusts the
// settings, lets victim() crash a child process on that directory, and then inspects the trace,
// the log and the archives left behind.
class Crash : public ::testing::Test {
protected:
    void SetUp() override {
        // This has to come first, since the media directory and the trace are both under /tmp.
        REQUIRE_PRIVATE_MOUNTS();
        char dir[] = "/tmp/crash-media-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        media = dir;
        for (const char* sub : {"config", "logs", "playlists", "tmp"}) {
            mkdir((media + "/" + sub).c_str(), 0775);
        }
        // The token must be blanked and the city kept, so one file shows both sides of the filter.
        PutFileContents(media + "/config/plugin.weather",
                        std::string("apiToken = \"") + kPluginSecret + "\"\ncity = \"Oslo\"\n");
        PutFileContents(media + "/config/schedule.json", "[]\n");
        PutFileContents(media + "/playlists/show.json", "{}\n");
        PutFileContents(media + "/logs/rixd.log", "");
        // Level 3 puts the most into an archive. A test that needs less writes the settings again.
        settings(3);
        unlink(kTrace);
    }

    void settings(int share, const std::string& extra = "") {
        // The whole file is replaced on each call. The password stands directly before
        // ShareCrashData so that a test can see whether blanking it damages the next line, and
        // extra must consist of complete lines.
        PutFileContents(media + "/settings", std::string("MQTTHost = \"broker\"\n") +
                                                 "MQTTPassword = \"" + kSecret + "\"\n" +
                                                 "ShareCrashData = \"" + std::to_string(share) +
                                                 "\"\n" + extra);
    }

    // The victim with `mode`, PATH `path` (empty: the test's own) and short
    // debugger bounds when `quick`.
    VictimRun victim(const std::string& mode, const std::string& path = "", bool quick = false) {
        std::vector<std::string> args = {CRASH_VICTIM, media, mode};
        if (quick) {
            args.push_back("300");
            args.push_back("600");
        }
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            // The inherited PATH is left out only when another one is given, so the child never
            // sees two.
            if (strncmp(*e, "PATH=", 5) != 0 || path.empty()) {
                env.push_back(*e);
            }
        }
        if (!path.empty()) {
            env.push_back("PATH=" + path);
        }
        // execve() takes arrays of pointers that end in null. These point into args and env, so
        // neither vector may change from here on. All of it is built before the fork, which leaves
        // the child only a few system calls.
        std::vector<char*> argv, envp;
        for (auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        for (auto& e : env) {
            envp.push_back(const_cast<char*>(e.c_str()));
        }
        envp.push_back(nullptr);
        auto start = Clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            execve(CRASH_VICTIM, argv.data(), envp.data());
            // Reached only if execve() fails. _exit() keeps the child from running the test
            // program's own cleanup, and 127 differs from the 0 and 255 the tests expect.
            _exit(127);
        }
        VictimRun run;
        waitpid(pid, &run.status, 0);
        run.ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                     .count();
        return run;
    }

    // A PATH of its own: zip, pkill and curl, and `gdb` when given.
    std::string toolDir(const std::string& gdbScript = "", bool withGdb = false) {
        // Without arguments the directory has no gdb at all, which forces the handler to do
        // without it. A script takes precedence over withGdb.
        std::string dir = media + "/bin";
        mkdir(dir.c_str(), 0755);
        for (const char* tool : {"zip", "pkill", "curl", "sleep"}) {
            // The tools are looked up through the test's own PATH. The newline in the output has
            // to be trimmed, or it would become part of the link's target.
            std::string from = command(std::string("command -v ") + tool);
            TrimWhiteSpace(from);
            symlink(from.c_str(), (dir + "/" + tool).c_str());
        }
        if (!gdbScript.empty()) {
            PutFileContents(dir + "/gdb", gdbScript);
            chmod((dir + "/gdb").c_str(), 0755);
        } else if (withGdb) {
            symlink("/usr/bin/gdb", (dir + "/gdb").c_str());
        }
        return dir;
    }

    std::vector<std::string> archives() { return listDir(media + "/crashes"); }

    std::string archiveText(const std::string& zip) {
        return command("unzip -p '" + media + "/crashes/" + zip + "' 2>/dev/null");
    }

    std::string media;
};

void expectPrivateTrace() {
    struct stat st;
    // lstat() does not follow links, so a link left at this path fails the regular file check
    // below. The wider mask also covers the set-id and sticky bits.
    ASSERT_EQ(lstat(kTrace, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_GT(st.st_size, 0);
}

TEST_F(Crash, SegvTracesEveryThreadByGdbIntoAPrivateFileNotThroughAPlantedLink) {
    PutFileContents("/tmp/victim-file", "keep\n");
    // A link already waits where the trace will go. The handler must put a file of its own there
    // and leave the link's target alone.
    ASSERT_EQ(symlink("/tmp/victim-file", kTrace), 0);
    VictimRun run = victim("segv");
    // A normal exit shows that the handler ended the process itself and the signal did not. 255 is
    // how a status of -1 reaches the parent.
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 255);
    expectPrivateTrace();
    EXPECT_EQ(GetFileContents("/tmp/victim-file"), "keep\n");
    std::string trace = GetFileContents(kTrace);
    // The numbered thread heading comes from gdb, and the handler's own name shows that the
    // crashing stack was captured.
    EXPECT_NE(trace.find("Thread 1"), std::string::npos) << trace.substr(0, 2000);
    EXPECT_NE(trace.find("handleCrash"), std::string::npos);
    std::string log = GetFileContents(media + "/logs/rixd.log");
    // 11 is the number of SIGSEGV on Linux.
    EXPECT_NE(log.find("Crash handler called:  11"), std::string::npos) << log;
    EXPECT_NE(log.find("Stack: "), std::string::npos);
}

TEST_F(Crash, WithoutGdbTheOwnBacktraceIsTheTrace) {
    VictimRun run = victim("segv", toolDir());
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 255);
    expectPrivateTrace();
    std::string trace = GetFileContents(kTrace);
    EXPECT_NE(trace.find("handleCrash"), std::string::npos) << trace;
    // With no gdb in the PATH its thread heading must be absent, while the handler's name is still
    // found.
    EXPECT_EQ(trace.find("Thread 1"), std::string::npos);
}

TEST_F(Crash, AHangingDebuggerIsCutByItsBounds) {
    // Silent, and neither it nor its first child ends in time by itself:
    // the child goes at the first bound, the debugger at the second.
    VictimRun run =
        victim("segv", toolDir("#!/bin/sh\nexec 2>/dev/null\nsleep 30\nsleep 3\n"), true);
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 255);
    // The script alone would sleep for 33 seconds, so ending within five proves that the handler
    // cut it off.
    EXPECT_LT(run.ms, 5000);
    expectPrivateTrace();
    EXPECT_NE(GetFileContents(kTrace).find("handleCrash"), std::string::npos) << GetFileContents(kTrace);
}

TEST_F(Crash, Usr1DumpsAndStopsInOrder) {
    VictimRun run = victim("usr1", toolDir());
    ASSERT_TRUE(WIFEXITED(run.status));
    // Unlike a crash, this signal ends in a status of 0, although the trace and the archive are
    // still made.
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    expectPrivateTrace();
    EXPECT_EQ(archives().size(), 1u);
}

TEST_F(Crash, ArchiveMembersFollowShareCrashDataWithSecretsBlanked) {
    const struct {
        int share;
        std::set<std::string> expected;
    } cases[] = {
        {0, {}},
        {1, {"tmp/rixd_crash.log"}},
        {2, {"tmp/rixd_crash.log", "settings"}},
        {3,
         {"tmp/rixd_crash.log", "settings", "config/", "config/plugin.weather",
          "config/schedule.json", "tmp/", "logs/rixd.log", "playlists/", "playlists/show.json"}},
    };
    std::string tools = toolDir();
    for (const auto& c : cases) {
        SCOPED_TRACE("ShareCrashData " + std::to_string(c.share));
        // The archive of the previous round would count as very recent and keep this round from
        // making one.
        ASSERT_EQ(system(("rm -rf '" + media + "/crashes'").c_str()), 0);
        settings(c.share);
        VictimRun run = victim("segv", tools);
        EXPECT_EQ(WEXITSTATUS(run.status), 255);
        std::vector<std::string> made = archives();
        // Level 0 stops only the archive. The crash itself is still handled and exits with 255.
        if (c.share == 0) {
            EXPECT_TRUE(made.empty());
            continue;
        }
        ASSERT_EQ(made.size(), 1u);
        EXPECT_TRUE(startsWith(made[0], "rix-Linux-")) << made[0];
        EXPECT_EQ(members(media + "/crashes/" + made[0]), c.expected);
        // The text of all members is joined, so one search covers every file in the archive.
        std::string text = archiveText(made[0]);
        EXPECT_EQ(text.find(kSecret), std::string::npos);
        EXPECT_EQ(text.find(kPluginSecret), std::string::npos);
        if (c.share >= 2) {
            // Only the value is gone. The quotes, the line break and the following setting are
            // intact.
            EXPECT_NE(text.find("MQTTPassword = \"\"\nShareCrashData"), std::string::npos) << text;
            // Equal offsets mean that the first mention of the password is already the blanked
            // one. The check above rules out that both searches simply failed.
            EXPECT_EQ(text.find("MQTTPassword = \"\"\n"), text.find("MQTTPassword"));
        }
        if (c.share >= 3) {
            EXPECT_NE(text.find("apiToken = \"\"\ncity = \"Oslo\""), std::string::npos);
        }
        struct stat st;
        ASSERT_EQ(stat((media + "/crashes/" + made[0]).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0664u);
        // These settings name no report server, so the log has to say that the archive stayed
        // local.
        EXPECT_NE(GetFileContents(media + "/logs/rixd.log").find("not uploaded"), std::string::npos);
    }
}

TEST_F(Crash, PruningKeepsTheNewestByTimeStampAcrossAVersionChange) {
    mkdir((media + "/crashes").c_str(), 0775);
    // 9.x in January, 10.x in February: by name 10.x would go first.
    std::vector<std::string> old;
    for (int i = 1; i <= 6; ++i) {
        old.push_back("rix-Linux-9.9-2026-01-0" + std::to_string(i) + "_10-00-00.zip");
        old.push_back("rix-Linux-10.0-2026-02-0" + std::to_string(i) + "_10-00-00.zip");
    }
    // An hour is old enough not to block a new archive. All the files get the same time, so their
    // order can come only from the stamps in their names.
    struct timeval hourAgo[2];
    gettimeofday(&hourAgo[0], nullptr);
    hourAgo[0].tv_sec -= 3600;
    hourAgo[1] = hourAgo[0];
    for (const auto& name : old) {
        std::string path = media + "/crashes/" + name;
        PutFileContents(path, "old");
        utimes(path.c_str(), hourAgo);
    }
    VictimRun run = victim("segv", toolDir());
    EXPECT_EQ(WEXITSTATUS(run.status), 255);
    std::vector<std::string> left = archives();
    // Twelve old archives and the new one make 13, and pruning removes the two with the oldest
    // stamps. Both are 9.9 archives from January, though sorting by plain name would put 10.0
    // first.
    EXPECT_EQ(left.size(), 11u);
    std::set<std::string> kept(left.begin(), left.end());
    EXPECT_FALSE(kept.count("rix-Linux-9.9-2026-01-01_10-00-00.zip"));
    EXPECT_FALSE(kept.count("rix-Linux-9.9-2026-01-02_10-00-00.zip"));
    for (int i = 1; i <= 6; ++i) {
        EXPECT_TRUE(kept.count("rix-Linux-10.0-2026-02-0" + std::to_string(i) + "_10-00-00.zip"));
    }
}

TEST_F(Crash, NoArchiveWithinAMinuteOfTheLast) {
    mkdir((media + "/crashes").c_str(), 0775);
    // The stamp in the name is old but the file has just been written, so it is the file's time
    // that makes it recent.
    PutFileContents(media + "/crashes/rix-Linux-1.0-2026-01-01_10-00-00.zip", "fresh");
    VictimRun run = victim("segv", toolDir());
    EXPECT_EQ(WEXITSTATUS(run.status), 255);
    // The one archive left is the planted one.
    EXPECT_EQ(archives().size(), 1u);
    EXPECT_NE(GetFileContents(media + "/logs/rixd.log")
                  .find("Very recent crash report found, not uploading"),
              std::string::npos);
}

TEST_F(Crash, TheArchiveIsUploadedWhereCrashReportServerPoints) {
    TinyHttpServer server;
    ASSERT_TRUE(server.ok());
    // The server's address is given with a slash at the end, and the request line below shows that
    // the path still has just one.
    settings(1, "CrashReportServer = \"" + server.url("") + "/\"\n");
    VictimRun run = victim("segv", toolDir());
    EXPECT_EQ(WEXITSTATUS(run.status), 255);
    ASSERT_EQ(archives().size(), 1u);
    TinyHttpServer::Request r = server.waitForRequest(1, 5000);
    EXPECT_EQ(r.requestLine, "POST /crashUpload/index.php HTTP/1.1");
    // The archive travels as a form field and keeps its own file name. Zip data carries the
    // letters PK in its signatures.
    EXPECT_NE(r.body.find("name=\"userfile\"; filename=\"" + archives()[0] + "\""),
              std::string::npos)
        << r.headers;
    EXPECT_NE(r.body.find("PK"), std::string::npos);
}

TEST_F(Crash, TheDaemonLeavesATraceAndAnArchiveAndExits255OnSegv) {
    rixtest::SocketDaemon daemon;
    if (!daemon.ok()) {
        // A daemon that cannot be set up here is a reason to skip, not a failure.
        GTEST_SKIP() << daemon.error();
    }
    // The settings must be in place before the start. They set no ShareCrashData, yet the archive
    // below contains the settings file, so the daemon's default level includes it.
    daemon.write("settings", std::string("MQTTPassword = \"") + kSecret + "\"\n");
    ASSERT_TRUE(daemon.start());
    ASSERT_EQ(kill(daemon.pid(), SIGSEGV), 0);
    int status = daemon.wait(30000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 255);
    expectPrivateTrace();
    std::vector<std::string> made = listDir(daemon.media() + "/crashes");
    ASSERT_EQ(made.size(), 1u);
    std::string text = command("unzip -p '" + daemon.media() + "/crashes/" + made[0] + "'");
    EXPECT_NE(text.find("MQTTPassword = \"\""), std::string::npos);
    // The secret has to be absent from the whole archive, not only from the settings line checked
    // above.
    EXPECT_EQ(text.find(kSecret), std::string::npos);
}

} // namespace

namespace {

TEST(CrashDaemon, Usr1DumpsARunningDaemonWhichThenStopsWithStatusZero) {
    // This test does not use the Crash fixture, so it has to ask for the private mounts itself.
    REQUIRE_PRIVATE_MOUNTS();
    rixtest::SocketDaemon daemon;
    if (!daemon.ok()) {
        GTEST_SKIP() << daemon.error();
    }
    // Level 1 limits the archive to the trace, which lets the member list below be compared
    // exactly.
    daemon.write("settings", "ShareCrashData = \"1\"\n");
    ASSERT_TRUE(daemon.start());
    ASSERT_EQ(kill(daemon.pid(), SIGUSR1), 0);
    int status = daemon.wait(30000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // A requested dump is an orderly stop, so the status is 0 here and not the 255 of a crash.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    expectPrivateTrace();
    std::vector<std::string> made = listDir(daemon.media() + "/crashes");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(members(daemon.media() + "/crashes/" + made[0]),
              std::set<std::string>{"tmp/rixd_crash.log"});
}

} // namespace
