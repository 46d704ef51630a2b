// The rixoled program beside a real rixd in a test namespace: its recorded
// frames show the daemon's state, and button presses walk into the menu.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "NetNamespace.h"
#include "OledTestUtil.h"
#include "PipelineFixture.h"
#include "RixdInNamespace.h"

namespace {

// The text of the newest complete N.txt in `dir`, or empty.
std::string NewestFrame(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) {
        return "";
    }
    long newest = 0;
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() == 10 && n.compare(6, 4, ".txt") == 0) {
            newest = std::max(newest, strtol(n.substr(0, 6).c_str(), nullptr, 10));
        }
    }
    closedir(d);
    if (newest == 0) {
        return "";
    }
    char name[32];
    snprintf(name, sizeof(name), "/%06ld.txt", newest);
    std::ifstream in(dir + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits (at most 15 s) for a frame that `want` accepts; the last frame seen.
std::string WaitForFrame(const std::string& dir, const std::function<bool(const std::string&)>& want) {
    std::string frame;
    for (int i = 0; i < 300; ++i) {
        frame = NewestFrame(dir);
        if (want(frame)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return frame;
}

bool Has(const std::string& frame, const std::string& line) {
    return frame.find(line + "\n") != std::string::npos;
}

TEST(OledEndToEnd, StatusLinesFollowTheDaemonAndButtonsOpenTheMenu) {
    // A second namespace on a veth, so the player has a network to show.
    NetNamespacePair net("oled");
    if (!net.ok()) {
        GTEST_SKIP() << net.error();
    }
    NetNamespace& ns = net.a;
    RixdInNamespace daemon(ns, RIXD_BINARY);
    pipeline_test::writeSequence(daemon.dir(), "show.mseq", 2400, 8, 25);  // a minute long
    WriteTextFile(daemon.dir() + "/playlists/show.json",
                  R"({"name": "show", "mainPlaylist": [
                      {"type": "sequence", "sequenceName": "show.mseq"}]})");
    ASSERT_TRUE(daemon.start("player")) << daemon.log();

    std::string frames = daemon.dir() + "/frames";
    std::string fifo = daemon.dir() + "/buttons";
    ASSERT_EQ(mkdir(frames.c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct stat st;
    bool hadBlock = stat("/dev/shm/rixoled", &st) == 0;
    setenv("MEDIADIR", daemon.dir().c_str(), 1);
    pid_t oled = ns.spawn({RIXOLED_BINARY, "--type", "2", "--frames", frames, "--buttons", fifo},
                          daemon.dir() + "/oled.log");
    unsetenv("MEDIADIR");
    ASSERT_GT(oled, 0);

    std::string frame = WaitForFrame(frames, [](const std::string& f) { return Has(f, "text 0 17 1 Player: idle"); });
    EXPECT_TRUE(Has(frame, "text 0 17 1 Player: idle")) << frame;
    EXPECT_TRUE(Has(frame, "line 0 16 127 16 1")) << frame;
    EXPECT_EQ(frame.rfind("text 0 0 1 Host: ", 0), 0u) << frame;
    EXPECT_TRUE(Has(frame, "text 0 8 1 rixa0:192.0.2.1")) << frame;

    EXPECT_NE(daemon.get("command/Start%20Playlist/show").find("Playlist Started"), std::string::npos)
        << daemon.log();
    frame = WaitForFrame(frames, [](const std::string& f) {
        return Has(f, "text 0 17 1 Player: playing") && f.find(" PL: show\n") != std::string::npos;
    });
    EXPECT_TRUE(Has(frame, "text 0 17 1 Player: playing")) << frame;
    EXPECT_TRUE(Has(frame, "text 0 25 1 show.mseq")) << frame;
    EXPECT_NE(frame.find(" PL: show\n"), std::string::npos) << frame;

    // Enter on the status page opens the main menu (after the sensor page
    // when the machine reports sensors); Down moves its bar.
    int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    auto inMenu = [](const std::string& f) { return f.find("Main Menu") != std::string::npos; };
    for (int press = 0; press < 2 && !inMenu(frame); ++press) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past the 70 ms between presses
        ASSERT_EQ(write(writer, "Enter\n", 6), 6);
        frame = WaitForFrame(frames, [&](const std::string& f) {
            return inMenu(f) || !Has(f, "text 0 17 1 Player: playing");
        });
    }
    EXPECT_NE(frame.find("Main Menu"), std::string::npos) << frame;
    std::string firstBar = frame.substr(0, frame.find("\n", frame.find("fill ")));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past the 70 ms between presses
    ASSERT_EQ(write(writer, "Down\n", 5), 5);
    std::string moved = WaitForFrame(frames, [&](const std::string& f) {
        return f.find("Main Menu") != std::string::npos && f.find("fill ") != std::string::npos &&
               f.substr(0, f.find("\n", f.find("fill "))) != firstBar;
    });
    EXPECT_NE(moved.substr(0, moved.find("\n", moved.find("fill "))), firstBar) << moved;
    close(writer);

    NetNamespace::stop(oled);
    daemon.stop();
    // What went over the bus is what the pictures show.
    EXPECT_GE(DecodeAndCompareRecording(frames, false).size(), 3u);
    if (!hadBlock) {
        shm_unlink("/rixoled");
    }
}

}  // namespace
