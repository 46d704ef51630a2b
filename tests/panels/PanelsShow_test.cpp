// A show from end to end on the previews: the real rixd, in a network
// namespace of its own, plays a playlist through an HTTP virtual display and
// an X11 matrix on a private Xvfb server. A raw client on the event port
// checks that every event's 6-bit colours are one frame's channels, a client
// that never reads stalls nothing, and the window shows the frames' colours.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "NetNamespace.h"
#include "XvfbServer.h"
#include "common.h"
#include "mseq/MSEQFile.h"

namespace {

// Starts a daemon with a 4 x 8 RGB sequence of 40 generated frames and compares what leaves it
// over HTTP and on an X window with the formula that made those frames. The fixture writes
// settings, outputs, map, sequence and playlist into a temporary media folder, then spawns the
// daemon and waits until its status page answers. The test connects its event clients before it
// starts the playlist, then alternates between decoding events and sampling one window pixel. Both
// checks recompute channel values with level(), so the sequence, the map and the decoder must
// agree on the channel order 3 * (row * kW + x).
constexpr int kW = 4, kH = 8;
constexpr int kChannels = kW * kH * 3;
constexpr int kFrames = 40;
const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/";

// Channel c of frame f; its 6-bit value moves every frame.
uint8_t level(int f, int c) {
    // The low two bits stay 0, so >> 2 gives the 6-bit value back without loss. Frame 13, channel
    // 0 gives 65 & 63 = 1, stored as 4. A step of 5 is odd, so a channel does not repeat a value
    // within 64 frames and the 40 frames here all differ.
    return (uint8_t)(((f * 5 + c) & 63) << 2);
}

// The members ns and xvfb are built before SetUp runs, so DISPLAY already names the private server
// when the daemon is spawned. TearDown stops the daemon before the member destructors take the X
// server and the namespace away.
class PanelsShowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // gtest still calls TearDown after a skip, which is why that checks pid and dir before it
        // uses them.
        if (!ns.ok()) GTEST_SKIP() << ns.error();
        ASSERT_TRUE(xvfb.ok());
        std::string tmpl = ::testing::TempDir() + "/rixpsXXXXXX";
        dir = mkdtemp(&tmpl[0]);
        for (const char* d : {"/config", "/sequences", "/playlists"}) {
            mkdir((dir + d).c_str(), 0775);
        }
        ASSERT_TRUE(PutFileContents(dir + "/settings", "HTTPPort = \"32322\"\n"));
        // The literals repeat the constants: 96 is kChannels, and 4 x 8 at scale 10 makes the 40 x
        // 80 window that the test looks for. Change them together.
        ASSERT_TRUE(PutFileContents(dir + "/config/co-other.json", R"({"channelOutputs": [
            {"type": "HTTPVirtualDisplay", "enabled": 1, "startChannel": 1, "channelCount": 96},
            {"type": "X11Matrix", "enabled": 1, "startChannel": 1, "channelCount": 96,
             "width": 4, "height": 8, "scale": 10, "title": "show"}]})"));
        std::string map = std::to_string(kW) + "," + std::to_string(kH) + "\n";
        for (int y = 0; y < kH; y++) {
            for (int x = 0; x < kW; x++) {
                // Preview y grows upwards: matrix row y is preview row kH-1-y.
                map += std::to_string(x) + "," + std::to_string(kH - 1 - y) + "," +
                       std::to_string(3 * (y * kW + x)) + ",3,RGB\n";
            }
        }
        ASSERT_TRUE(PutFileContents(dir + "/config/virtualdisplaymap", map));
        std::unique_ptr<MSEQFile> f(MSEQFile::createMSEQFile(
            dir + "/sequences/show.mseq", 2, MSEQFile::CompressionType::zstd, 1));
        ASSERT_NE(f, nullptr);
        f->seqNumPeriods = kFrames;
        f->seqChannelCount = kChannels;
        f->seqStepTime = 50;
        ASSERT_TRUE(f->writeHeader());
        std::vector<uint8_t> frame(kChannels);
        for (int fr = 0; fr < kFrames; fr++) {
            for (int c = 0; c < kChannels; c++) frame[c] = level(fr, c);
            f->addFrame(fr, frame.data());
        }
        ASSERT_TRUE(f->finalize());
        ASSERT_TRUE(PutFileContents(dir + "/playlists/show.json", R"({"name": "show",
            "mainPlaylist": [{"type": "sequence", "sequenceName": "show.mseq"}]})"));

        // Set only around the spawn: the daemon takes its media folder from the environment it
        // starts with, and this process does not keep the variable.
        setenv("MEDIADIR", dir.c_str(), 1);
        pid = ns.spawn({RIXD_BINARY, "-f"}, dir + "/rixd.log");
        unsetenv("MEDIADIR");
        ASSERT_GT(pid, 0);
        bool up = false;
        for (int i = 0; i < 200 && !up; ++i) {
            // curl has to run inside the namespace, whose loopback is not the host's. With -f an
            // HTTP error also counts as not up yet.
            up = ns.run("curl -s -f -o /dev/null http://127.0.0.1:32322/rixd/status") == 0;
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(up) << GetFileContents(dir + "/rixd.log");
    }
    void TearDown() override {
        // The daemon goes first, because its log and media files are in the folder removed next.
        if (pid > 0) NetNamespace::stop(pid);
        if (!dir.empty()) {
            ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
        }
    }
    // Returns a connected socket that the caller closes, or -1. The socket is opened through ns
    // because a plain socket() would belong to the test's own namespace and not reach the daemon's
    // loopback port.
    int connectEvents(int rcvbuf = 0) {
        int fd = ns.openSocket(AF_INET, SOCK_STREAM, 0);
        // Must come before connect(), since TCP settles its window scaling during the handshake.
        if (rcvbuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(32328);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, (struct sockaddr*)&a, sizeof(a)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    NetNamespace ns{"pshow"};
    XvfbServer xvfb;
    std::string dir;
    pid_t pid = -1;
};

// Position in the 64-character alphabet: '0' is 0, 'A' is 10, 'a' is 36, '/' is 63. The character
// must be one of these, as strchr returns null for others.
int valueOf(char c) {
    return (int)(strchr(kAlphabet, c) - kAlphabet);
}

TEST_F(PanelsShowTest, PlaylistReachesBrowsersAndTheWindow) {
    // With so small a receive buffer the daemon's sends to this client soon have nowhere to go.
    // The other client must still get its events.
    int stalled = connectEvents(1024); // never read
    ASSERT_GE(stalled, 0);
    int fd = connectEvents();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(PutFileContents(dir + "/body.json", R"(["show", "false"])"));
    std::string cmd = "curl -s -m 5 -X POST --data-binary @" + dir + "/body.json " +
                      "http://127.0.0.1:32322/command/Start%20Playlist";
    std::string started = ns.output(cmd);

    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    std::set<unsigned long> frameColours; // matrix pixel (1, 2) in every frame
    for (int f = 0; f < kFrames; f++) {
        // c is 27 here, so frame 0 gives the levels 108, 112, 116 and the colour 0x6C7074.
        int c = 3 * (2 * kW + 1);
        frameColours.insert((unsigned long)level(f, c) << 16 | level(f, c + 1) << 8 |
                            level(f, c + 2));
    }
    int windowHits = 0;

    std::string data;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    int events = 0, matched = 0;
    std::string header;
    // Half the frames are enough, so a preview that skips some still passes. The deadline ends the
    // loop when events stop coming.
    while (std::chrono::steady_clock::now() < deadline && events < kFrames / 2) {
        struct pollfd p = {fd, POLLIN, 0};
        // The short timeout lets the window be sampled even while no event arrives.
        if (poll(&p, 1, 20) > 0) {
            char buf[65536];
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) break;
            data.append(buf, (size_t)n);
        }
        if (header.empty()) {
            size_t e = data.find("\r\n\r\n");
            if (e == std::string::npos) continue;
            header = data.substr(0, e + 4);
            data.erase(0, e + 4);
        }
        // Whole chunks: each one event.
        for (;;) {
            size_t eol = data.find("\r\n");
            if (eol == std::string::npos) break;
            size_t len = strtoul(data.substr(0, eol).c_str(), nullptr, 16);
            // Size line, CRLF, payload, CRLF: "5", CRLF, "hello", CRLF needs 1 + 2 + 5 + 2 = 10
            // bytes. An incomplete chunk stays in data until a later recv completes it.
            if (data.size() < eol + 2 + len + 2) break;
            std::string ev = data.substr(eol + 2, len);
            data.erase(0, eol + 2 + len + 2);
            size_t at = ev.find("data: ");
            ASSERT_NE(at, std::string::npos) << ev;
            std::string groups = ev.substr(at + 6, ev.find("\r\n", at) - at - 6);
            // light (x, preview y) -> 6-bit colour
            std::map<std::pair<int, int>, int> seen;
            for (const std::string& g : split(groups, '|')) {
                // Three digits of 6 bits make an 18-bit key. "RST" is 27, 28, 29, the colour of
                // matrix pixel (1, 2) in frame 0. The character after them is a separator, so the
                // positions start at index 4.
                int key = valueOf(g[0]) << 12 | valueOf(g[1]) << 6 | valueOf(g[2]);
                for (const std::string& pos : split(g.substr(4), ';')) {
                    ASSERT_EQ(pos.size(), 4u) << ev;
                    int x = valueOf(pos[0]) * 64 + valueOf(pos[1]);
                    int v = valueOf(pos[2]) * 64 + valueOf(pos[3]);
                    // The wire counts y from the top, starting at kH - preview y. "0103" is x = 1,
                    // v = 3, hence preview row 8 - 3 = 5.
                    seen[{x, kH - v}] = key;
                }
            }
            events++;
            // Some frame's channels give every listed light its colour.
            bool any = false;
            // One frame has to explain all the listed lights together. An event mixing two frames
            // finds no match, because each channel moves from frame to frame.
            for (int f = 0; f < kFrames && !any; f++) {
                bool all = true;
                for (const auto& s : seen) {
                    // Undoes the flip made in the map: preview row 5 is matrix row 2, which leads
                    // back to channel 27.
                    int row = kH - 1 - s.first.second;
                    int c = 3 * (row * kW + s.first.first);
                    int key = (level(f, c) >> 2) << 12 | (level(f, c + 1) >> 2) << 6 |
                              (level(f, c + 2) >> 2);
                    all = all && key == s.second;
                }
                // With no lights the inner loop leaves all true, so an empty event is explicitly
                // kept from counting as a match.
                any = all && !seen.empty();
            }
            matched += any;
        }
        // The window: somewhere in the show it shows a frame's colour.
        Window root = DefaultRootWindow(d), parent, *kids = nullptr;
        unsigned int nk = 0;
        if (XQueryTree(d, root, &root, &parent, &kids, &nk)) {
            for (unsigned i = 0; i < nk; i++) {
                XWindowAttributes a;
                if (XGetWindowAttributes(d, kids[i], &a) && a.width == 40 && a.height == 80) {
                    // At scale 10 cell (1, 2) covers x 10 to 19 and y 20 to 29, so (15, 25) lies
                    // inside it, clear of its edges.
                    XImage* img = XGetImage(d, kids[i], 15, 25, 1, 1, AllPlanes, ZPixmap);
                    if (img) {
                        windowHits += frameColours.count(XGetPixel(img, 0, 0) & 0xFFFFFF) > 0;
                        XDestroyImage(img);
                    }
                }
            }
            XFree(kids);
        }
    }
    XCloseDisplay(d);
    EXPECT_EQ(header.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream", 0), 0u) << header;
    EXPECT_GE(events, kFrames / 2) << started << "\n" << GetFileContents(dir + "/rixd.log");
    // Not one decoded event may fail to match a frame.
    EXPECT_EQ(matched, events);
    EXPECT_GT(windowHits, 0);
    close(fd);
    close(stalled);
}

} // namespace
