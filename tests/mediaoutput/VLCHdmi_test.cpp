// Video to "--HDMI--" through real libvlc on a private Xvfb server: the clip
// plays in a window of its own, reports its position, and its window is
// gone once Stop returns. Its own binary, because the libvlc
// instance is made once per process from "VLCOptions".

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <thread>

#include "../panels/XvfbServer.h"
#include "MediaTestUtil.h"
#include "mediaoutput/VLCOut.h"
#include "mediaoutput/mediaoutput.h"
#include "settings.h"

using namespace rixtest;

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

off_t sizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The mapped windows on the display at least `minW` x `minH`, and the most
// distinct colours a sampled grid of one of them shows.
struct Shown {
    int windows = 0;
    int colours = 0;
};

void walk(Display* dpy, Window w, int minW, int minH, Shown& out) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable) {
        return;
    }
    Window root, parent, *kids = nullptr;
    unsigned int n = 0;
    if (XQueryTree(dpy, w, &root, &parent, &kids, &n)) {
        for (unsigned int i = 0; i < n; i++) {
            walk(dpy, kids[i], minW, minH, out);
        }
        if (kids) {
            XFree(kids);
        }
    }
    if (w == DefaultRootWindow(dpy) || a.width < minW || a.height < minH) {
        return;
    }
    out.windows++;
    XImage* img = XGetImage(dpy, w, 0, 0, (unsigned)a.width, (unsigned)a.height, AllPlanes, ZPixmap);
    if (!img) {
        return;
    }
    std::set<unsigned long> colours;
    for (int y = a.height / 8; y < a.height; y += a.height / 4) {
        for (int x = a.width / 16; x < a.width; x += a.width / 8) {
            colours.insert(XGetPixel(img, x, y));
        }
    }
    XDestroyImage(img);
    out.colours = std::max(out.colours, (int)colours.size());
}

Shown shown(const std::string& display) {
    Shown s;
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) {
        return s;
    }
    walk(dpy, DefaultRootWindow(dpy), 160, 120, s);
    XCloseDisplay(dpy);
    return s;
}

TEST(VLCHdmiTest, VideoPlaysInAWindowReportsItsPositionAndStopsAtOnce) {
    const std::string plugin = std::string(RIX_VLC_PLUGIN_DIR) + "/video_output/libxcb_x11_plugin.so";
    if (!exists(plugin)) {
        GTEST_SKIP() << "libvlc's X video output is not installed (" << plugin
                     << "; Debian package vlc-plugin-video-output)";
    }
    XvfbServer xvfb;
    ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";

    MediaDir& m = MediaDir::get();
    ASSERT_TRUE(m.make("videos", "bars.mp4",
                       "testsrc=size=160x120:rate=25:duration=3 -f lavfi -i "
                       "sine=frequency=440:duration=3",
                       "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest"));
    const std::string afile = m.root + "/tmp/hdmi.wav";
    SetSetting("VLCOptions", "--aout=afile --audiofile-file=" + afile +
                                 " --audiofile-format=s16 --vout=xcb_x11 --no-video-title-show"
                                 " --no-disable-screensaver");

    std::unique_ptr<MediaOutputBase> out(CreateMediaOutput("bars.mp4", "--HDMI--"));
    ASSERT_NE(out, nullptr);
    ASSERT_NE(dynamic_cast<VLCOutput*>(out.get()), nullptr) << "video to the display is libvlc's";
    ASSERT_EQ(out->Start(0), 1);

    // Bounded: well past a second of the clip, or give up after 6 s.
    const auto t0 = std::chrono::steady_clock::now();
    const auto until = t0 + std::chrono::seconds(6);
    float first = -1;
    std::chrono::steady_clock::time_point firstAt;
    Shown s;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(out->Process(), 1) << "ended early at " << mediaOutputStatus.mediaSeconds;
        const float pos = mediaOutputStatus.mediaSeconds;
        if (first < 0 && pos > 0.2f) {
            first = pos;
            firstAt = std::chrono::steady_clock::now();
        }
        if (first >= 0 && pos > 1.2f) {
            s = shown(xvfb.display);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(first, 0) << "the position never moved";
    const float pos = mediaOutputStatus.mediaSeconds;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - firstAt).count();
    EXPECT_NEAR(pos - first, wall, 0.4) << "the position moves with the clock";
    EXPECT_EQ(mediaOutputStatus.status, MEDIAOUTPUTSTATUS_PLAYING);
    EXPECT_EQ(mediaOutputStatus.minutesTotal, 0);
    EXPECT_EQ(mediaOutputStatus.secondsTotal, 3);
    EXPECT_EQ(mediaOutputStatus.secondsElapsed, (int)pos);
    EXPECT_GE(s.windows, 1) << "a window at least the clip's size";
    EXPECT_GE(s.colours, 4) << "showing the test pattern's bars";

    ASSERT_EQ(out->Stop(), 1);
    // Stop has returned: nothing more is played or shown.
    EXPECT_EQ(mediaOutputStatus.status, MEDIAOUTPUTSTATUS_IDLE);
    EXPECT_EQ(out->Process(), 0);
    const off_t written = sizeOf(afile);
    EXPECT_GT(written, 44100 * 2) << "its sound went to the file";
    EXPECT_EQ(shown(xvfb.display).windows, 0) << "the window went with the player";
    EXPECT_EQ(out->Close(), 0);
    out.reset();
    CleanupMediaOutput();
}

} // namespace
