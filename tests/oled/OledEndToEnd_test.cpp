// The rixoled program beside a real rixd in a test namespace: its recorded
// frames show the daemon's state; button presses walk the menus while a
// recording server of the test's own stands in for the web interface; the
// display is forced off and given back through the shared block.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "../commands/tiny_http_server.h"
#include "NetNamespace.h"
#include "OledTestUtil.h"
#include "PipelineFixture.h"
#include "PrivateMounts.h"
#include "RixOLEDUtils.h"
#include "RixdInNamespace.h"
#include "common.h"

namespace {

using Lines = std::vector<std::string>;

std::string ReadTextFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The number of the newest complete N.txt in `dir`, 0 when none.
long NewestFrameNumber(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) {
        return 0;
    }
    long newest = 0;
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() == 10 && n.compare(6, 4, ".txt") == 0) {
            newest = std::max(newest, strtol(n.substr(0, 6).c_str(), nullptr, 10));
        }
    }
    closedir(d);
    return newest;
}

std::string FrameText(const std::string& dir, long number) {
    char name[32];
    snprintf(name, sizeof(name), "/%06ld.txt", number);
    std::ifstream in(dir + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The text of the newest complete N.txt in `dir`, or empty.
std::string NewestFrame(const std::string& dir) {
    long newest = NewestFrameNumber(dir);
    return newest ? FrameText(dir, newest) : "";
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

// The first line's text when it is a title at the top left.
std::string Title(const std::string& frame) {
    const std::string top = "text 0 0 1 ";
    return frame.rfind(top, 0) == 0 ? frame.substr(top.size(), frame.find('\n') - top.size()) : "";
}

// The item on the lit bar: the text drawn black.
std::string Selected(const std::string& frame) {
    std::istringstream in(frame);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, x, y, white;
        words >> kind >> x >> y >> white;
        if (kind == "text" && white == "0") {
            size_t at = 0;
            for (int i = 0; i < 4; ++i) at = line.find(' ', at) + 1;
            return line.substr(at);
        }
    }
    return "";
}

// The machine's /dev/shm stays untouched: this process already has mounts of
// its own, and a fresh tmpfs there holds the display's shared block for us
// and for the programs we start.
std::string PrivateShm() {
    static std::string error = [] {
        if (!rixtest::PrivateMountsError().empty()) {
            return "no private mounts: " + rixtest::PrivateMountsError();
        }
        if (mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
            return std::string("tmpfs on /dev/shm: ") + strerror(errno);
        }
        return std::string();
    }();
    return error;
}

// rixd playing a minute-long show in one namespace of a pair (so the player
// has a network to show), rixoled beside it recording its panel and reading
// the test's button pipe, and a recording server for the web interface.
struct OledBesideDaemon {
    NetNamespacePair net{"oled"};
    std::unique_ptr<RixdInNamespace> daemon;
    std::unique_ptr<TinyHttpServer> web;
    std::string frames, fifo;
    pid_t oled = -1;
    int writer = -1;
    std::chrono::steady_clock::time_point lastPress;

    // Empty when all is running, else why not (a skip) or what failed.
    std::string start(bool& skip) {
        skip = true;
        if (!net.ok()) {
            return net.error();
        }
        std::string shm = PrivateShm();
        if (!shm.empty()) {
            return shm;
        }
        skip = false;
        NetNamespace& ns = net.a;
        if (!ns.enter()) {
            return "cannot enter the namespace";
        }
        web = std::make_unique<TinyHttpServer>("127.0.0.1");
        ns.leave();
        if (!web->ok()) {
            return "no web interface stand-in";
        }
        web->setResponder([](const TinyHttpServer::Request& r) {
            TinyHttpServer::Reply reply;
            if (r.requestLine.rfind("GET /api/playlists/playable ", 0) == 0) {
                reply.contentType = "application/json";
                reply.body = R"(["show", "my show"])";
            }
            return reply;
        });
        daemon = std::make_unique<RixdInNamespace>(ns, RIXD_BINARY);
        pipeline_test::writeSequence(daemon->dir(), "show.mseq", 2400, 8, 25);  // a minute long
        WriteTextFile(daemon->dir() + "/playlists/show.json",
                      R"({"name": "show", "mainPlaylist": [
                          {"type": "sequence", "sequenceName": "show.mseq"}]})");
        if (!daemon->start("player")) {
            return "rixd did not start: " + daemon->log();
        }
        frames = daemon->dir() + "/frames";
        fifo = daemon->dir() + "/buttons";
        if (mkdir(frames.c_str(), 0700) != 0 || mkfifo(fifo.c_str(), 0600) != 0) {
            return "no frames folder or button pipe";
        }
        setenv("MEDIADIR", daemon->dir().c_str(), 1);
        oled = ns.spawn({RIXOLED_BINARY, "--type", "2", "--frames", frames, "--buttons", fifo, "--webui",
                         web->url("")},
                        daemon->dir() + "/oled.log");
        unsetenv("MEDIADIR");
        if (oled <= 0) {
            return "rixoled did not start";
        }
        // A pipe opens for writing once its reader has it open.
        for (int i = 0; i < 100 && writer < 0; ++i) {
            writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        if (writer < 0) {
            return "cannot write the button pipe";
        }
        std::string playing = daemon->get("command/Start%20Playlist/show");
        if (playing.find("Playlist Started") == std::string::npos) {
            return "no show playing: " + playing + daemon->log();
        }
        return "";
    }
    ~OledBesideDaemon() {
        if (writer >= 0) {
            close(writer);
        }
        if (oled > 0) {
            NetNamespace::stop(oled);
        }
        if (daemon) {
            daemon->stop();
        }
    }
    std::string log() const { return daemon ? ReadTextFile(daemon->dir() + "/oled.log") : ""; }

    // One button name down the pipe, at least 100 ms after the one before
    // (the loop drops a press within 70 ms of the last).
    void send(const std::string& name) {
        std::this_thread::sleep_until(lastPress + std::chrono::milliseconds(100));
        std::string line = name + "\n";
        EXPECT_EQ(write(writer, line.data(), line.size()), (ssize_t)line.size());
        lastPress = std::chrono::steady_clock::now();
    }
    // Presses `name` until `done` holds, waiting at most 1.5 s a time. A page
    // that has just woken the display counts as an action, so a press right
    // after it is dropped: such a press is sent again (three tries).
    bool press(const std::string& name, const std::function<bool()>& done) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            send(name);
            for (int i = 0; i < 30; ++i) {
                if (done()) {
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        return false;
    }
    // Presses until the page titled `title` shows `item` on its bar.
    bool pressTo(const std::string& name, const std::string& title, const std::string& item) {
        bool ok = press(name, [&] {
            std::string f = NewestFrame(frames);
            return Title(f) == title && Selected(f) == item;
        });
        EXPECT_TRUE(ok) << name << " to " << title << " / " << item << ":\n" << NewestFrame(frames);
        return ok;
    }
    // Presses until the web interface has had `count` requests in all.
    bool pressToRequest(const std::string& name, size_t count) {
        bool ok = press(name, [&] { return web->count() >= count; });
        EXPECT_TRUE(ok) << name << " for request " << count;
        return ok;
    }
    // Enter on the status page opens the main menu (after the sensor page
    // when the machine reports sensors). A press that the loop dropped, or
    // that opened the sensor page, is followed by another.
    bool openMainMenu() {
        for (int attempt = 0; attempt < 4; ++attempt) {
            long before = NewestFrameNumber(frames);
            send("Enter");
            for (int i = 0; i < 30; ++i) {
                std::string f = NewestFrame(frames);
                if (Title(f) == "Main Menu" && Selected(f) == "Start Playlist") {
                    return true;
                }
                if (NewestFrameNumber(frames) > before && !Has(f, "text 0 17 1 Player: playing")) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        ADD_FAILURE() << "no main menu:\n" << NewestFrame(frames);
        return false;
    }
    bool statusShown() { return Has(NewestFrame(frames), "text 0 17 1 Player: playing"); }

    // What the web interface was asked: "METHOD path", a test request with
    // its pattern and speed, any other body after a blank.
    Lines requests() {
        Lines out;
        for (size_t i = 1; i <= web->count(); ++i) {
            auto r = web->waitForRequest(i, 100);
            std::string line = r.requestLine.substr(0, r.requestLine.rfind(" HTTP/"));
            Json::Value v;
            if (line == "POST /api/testmode" && LoadJsonFromString(r.body, v)) {
                line += " " + v["mode"].asString() + " " + v["subMode"].asString() + " " +
                        std::to_string(v["cycleMS"].asInt()) + " " + std::to_string(v["enabled"].asInt());
            } else if (!r.body.empty()) {
                line += " " + r.body;
            }
            out.push_back(line);
        }
        return out;
    }
};

#define START_OR_SKIP(rig)                                  \
    do {                                                    \
        bool skip = false;                                  \
        std::string why = (rig).start(skip);                \
        if (skip) {                                         \
            GTEST_SKIP() << why;                            \
        }                                                   \
        ASSERT_TRUE(why.empty()) << why;                    \
    } while (0)

TEST(OledEndToEnd, StatusLinesFollowTheDaemon) {
    OledBesideDaemon rig;
    START_OR_SKIP(rig);
    std::string frame = WaitForFrame(rig.frames, [](const std::string& f) {
        return Has(f, "text 0 17 1 Player: playing") && f.find(" PL: show\n") != std::string::npos;
    });
    EXPECT_EQ(frame.rfind("text 0 0 1 Host: ", 0), 0u) << frame;
    EXPECT_TRUE(Has(frame, "text 0 8 1 rixa0:192.0.2.1")) << frame;
    EXPECT_TRUE(Has(frame, "line 0 16 127 16 1")) << frame;
    EXPECT_TRUE(Has(frame, "text 0 17 1 Player: playing")) << frame;
    EXPECT_TRUE(Has(frame, "text 0 25 1 show.mseq")) << frame;
    EXPECT_NE(frame.find(" PL: show\n"), std::string::npos) << frame;

    rig.daemon->get("command/Stop%20Playlist");
    frame = WaitForFrame(rig.frames, [](const std::string& f) { return Has(f, "text 0 17 1 Player: idle"); });
    EXPECT_TRUE(Has(frame, "text 0 17 1 Player: idle")) << frame;

    NetNamespace::stop(rig.oled);
    rig.oled = -1;
    // What went over the bus is what the pictures show.
    EXPECT_GE(DecodeAndCompareRecording(rig.frames, false).size(), 2u);
}

size_t LitCount(const OledDecodedFrame& f) {
    return (size_t)std::count(f.pixels.begin(), f.pixels.end(), 1);
}

TEST(OledEndToEnd, ButtonsWalkTheMenusAndTheDisplayIsForcedOff) {
    OledBesideDaemon rig;
    START_OR_SKIP(rig);
    ASSERT_FALSE(WaitForFrame(rig.frames, [&](const std::string&) { return rig.statusShown(); }).empty());

    // Start Playlist: the playable list, a name with a blank.
    ASSERT_TRUE(rig.openMainMenu());
    ASSERT_TRUE(rig.pressTo("Enter", "Playlist", "-Stop Now-"));
    rig.pressTo("Down", "Playlist", "-Stop Gracefully-");
    rig.pressTo("Down", "Playlist", "show");
    rig.pressTo("Down", "Playlist", "my show");
    EXPECT_TRUE(rig.press("Enter", [&] { return rig.web->count() >= 2 && rig.statusShown(); }));

    // Testing: a fill at the current speed, then off and back to the menu.
    ASSERT_TRUE(rig.openMainMenu());
    rig.pressTo("Down", "Main Menu", "RIX Mode");
    rig.pressTo("Down", "Main Menu", "Tethering");
    rig.pressTo("Down", "Main Menu", "Testing");
    ASSERT_TRUE(rig.pressTo("Enter", "Test", "Off"));
    rig.pressTo("Down", "Test", "White");
    rig.pressToRequest("Enter", 3);
    rig.pressTo("Up", "Test", "Off");
    EXPECT_TRUE(rig.press("Enter", [&] {
        std::string f = NewestFrame(rig.frames);
        return rig.web->count() >= 4 && Title(f) == "Main Menu";
    }));
    // Up from the first item wraps to "Back": the status page again.
    rig.pressTo("Up", "Main Menu", "Back");
    EXPECT_TRUE(rig.press("Enter", [&] { return rig.statusShown(); }));

    // The status page's own test buttons: a cycle, then faster three times.
    rig.pressToRequest("Test", 5);
    rig.pressToRequest("Down", 6);
    rig.pressToRequest("Down", 7);
    rig.pressToRequest("Down", 8);

    // Reset: two areas chosen, then "Yes" on the prompt.
    ASSERT_TRUE(rig.openMainMenu());
    rig.pressTo("Up", "Main Menu", "Back");
    rig.pressTo("Up", "Main Menu", "About");
    rig.pressTo("Up", "Main Menu", "Reset");
    ASSERT_TRUE(rig.pressTo("Enter", "Reset RIX", "Perform Reset"));
    for (const char* item : {"Back", "-------------", "All", "  Networking"}) {
        rig.pressTo("Down", "Reset RIX", item);
    }
    rig.pressTo("Enter", "Reset RIX", "* Networking");
    rig.pressTo("Down", "Reset RIX", "  Configuration");
    rig.pressTo("Enter", "Reset RIX", "* Configuration");
    for (const char* item : {"* Networking", "All", "-------------", "Back", "Perform Reset"}) {
        rig.pressTo("Up", "Reset RIX", item);
    }
    ASSERT_TRUE(rig.pressTo("Enter", "Reset RIX?", "No"));
    rig.pressTo("Down", "Reset RIX?", "Yes");
    EXPECT_TRUE(rig.press("Enter", [&] {
        return rig.web->count() >= 9 && Title(NewestFrame(rig.frames)) == "Main Menu";
    }));

    // Tethering on: two settings, then a reboot prompt that is cancelled.
    rig.pressTo("Down", "Main Menu", "RIX Mode");
    rig.pressTo("Down", "Main Menu", "Tethering");
    ASSERT_TRUE(rig.pressTo("Enter", "Tethering", "*Automatic"));
    rig.pressTo("Down", "Tethering", " On");
    ASSERT_TRUE(rig.pressTo("Enter", "Reboot?", "Cancel"));
    rig.pressTo("Enter", "Main Menu", "Start Playlist");

    // Reboot, OK: the message, and the command written down, never run.
    for (const char* item : {"RIX Mode", "Tethering", "Testing", "Reboot"}) {
        rig.pressTo("Down", "Main Menu", item);
    }
    ASSERT_TRUE(rig.pressTo("Enter", "Reboot?", "Cancel"));
    rig.pressTo("Up", "Reboot?", "OK");
    EXPECT_TRUE(rig.press("Enter", [&] { return NewestFrame(rig.frames) == "text 4 17 1 Rebooting...\n"; }));

    EXPECT_EQ(rig.requests(),
              (Lines{"GET /api/playlists/playable", "GET /api/playlist/my%20show/start",
                     "POST /api/testmode RGBFill  500 1", "POST /api/testmode SingleChase  500 0",
                     "POST /api/testmode RGBCycle RGBCycle-RGB 500 1",
                     "POST /api/testmode RGBCycle RGBCycle-RGB 250 1",
                     "POST /api/testmode RGBCycle RGBCycle-RGB 125 1",
                     "POST /api/testmode RGBCycle RGBCycle-RGB 100 1",
                     "GET /resetConfig.php?areas=networking,config", "PUT /api/settings/EnableTethering 1",
                     "PUT /api/settings/rebootFlag 1"}))
        << rig.log();

    // Another program takes the display away and gives it back.
    int fd = shm_open("/rixoled", O_RDWR, 0);
    ASSERT_GE(fd, 0) << strerror(errno);
    void* map = mmap(nullptr, RixOLEDUtils::kStatusBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(map, MAP_FAILED);
    volatile OLEDStatus* block = static_cast<OLEDStatus*>(map);
    EXPECT_EQ(block->i2cBus, 2);
    block->forceOff = 1;
    EXPECT_EQ(WaitForFrame(rig.frames, [](const std::string& f) { return f == "off\n"; }), "off\n");
    for (int i = 0; i < 40 && block->displayOn; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(block->displayOn, 0);
    long offFrame = NewestFrameNumber(rig.frames);
    rig.send("Enter");  // ignored while forced off: nothing drawn
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(NewestFrameNumber(rig.frames), offFrame);
    block->forceOff = 0;
    EXPECT_TRUE(Has(WaitForFrame(rig.frames, [&](const std::string&) { return rig.statusShown(); }),
                    "text 0 17 1 Player: playing"));
    EXPECT_EQ(block->displayOn, 1);
    munmap(map, RixOLEDUtils::kStatusBlockSize);

    // Shutdown, OK, on the status page given back.
    ASSERT_TRUE(rig.openMainMenu());
    for (const char* item : {"RIX Mode", "Tethering", "Testing", "Reboot", "Shutdown"}) {
        rig.pressTo("Down", "Main Menu", item);
    }
    ASSERT_TRUE(rig.pressTo("Enter", "Shutdown?", "Cancel"));
    rig.pressTo("Up", "Shutdown?", "OK");
    EXPECT_TRUE(rig.press("Enter", [&] { return NewestFrame(rig.frames) == "text 4 17 1 Shutdown...\n"; }));

    NetNamespace::stop(rig.oled);
    rig.oled = -1;
    EXPECT_EQ(ReadTextFile(rig.frames + "/power.log"), "/sbin/reboot\n/sbin/shutdown -h now\n");
    // Every page walked, not a word from the sanitizers.
    EXPECT_EQ(rig.log().find("Sanitizer"), std::string::npos) << rig.log();
    EXPECT_EQ(rig.log().find("runtime error"), std::string::npos) << rig.log();
    EXPECT_EQ(rig.requests().size(), 11u);

    // On the bus: the panel switched off with the one 0xAE, dark; the next
    // frame brings the full set-up before it lights again.
    auto decoded = DecodeAndCompareRecording(rig.frames, false);
    auto off = std::find_if(decoded.begin(), decoded.end(),
                            [&](const OledDecodedFrame& f) { return f.number == offFrame; });
    ASSERT_NE(off, decoded.end());
    ASSERT_NE(off + 1, decoded.end());
    EXPECT_FALSE(off->state.on);
    EXPECT_EQ(off->transactions, 1u);
    EXPECT_EQ(LitCount(*off), 0u);
    const OledDecodedFrame& back = *(off + 1);
    EXPECT_TRUE(back.state.on);
    EXPECT_TRUE(back.state.pump);
    EXPECT_EQ(back.state.setupCount, off->state.setupCount + 1);
    EXPECT_GT(LitCount(back), 0u);
    Lines log;
    std::istringstream in(ReadTextFile(rig.frames + "/i2c.log"));
    for (std::string l; std::getline(in, l);) log.push_back(l);
    auto mark = std::find(log.begin(), log.end(), "# frame " + std::to_string(offFrame));
    ASSERT_NE(mark, log.end());
    ASSERT_NE(mark, log.begin());
    EXPECT_EQ(*(mark - 1), "3c 00 ae");
    ASSERT_NE(mark + 1, log.end());
    EXPECT_EQ((mark + 1)->rfind("3c 00 ae d5 80 a8 3f", 0), 0u) << *(mark + 1);
}

}  // namespace
