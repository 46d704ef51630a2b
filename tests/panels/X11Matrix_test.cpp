// The X11 matrix outputs on a private Xvfb server: window geometry, the
// colours of drawn cells, panels in their own wiring order, and no server.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "XvfbServer.h"
#include "channeloutput/X11Matrix.h"
#include "channeloutput/X11PanelMatrix.h"
#include "log.h"

namespace {

// A second client that looks at what the output drew.
class Viewer {
public:
    // Opens a connection of its own on the server that DISPLAY names, so it sees only what the
    // output has really sent there. Tests check d themselves when they need to.
    Viewer() : d(XOpenDisplay(nullptr)) {}
    ~Viewer() {
        if (d) XCloseDisplay(d);
    }
    // The top-level window of that size, 0 when none.
    Window find(int w, int h) {
        // Only direct children of the root are looked at, which is enough on a server without a
        // window manager to reparent them. The size compared excludes the border. If several
        // windows match, the last in the list wins, which is the topmost.
        Window root = DefaultRootWindow(d), parent, *kids = nullptr;
        unsigned int n = 0;
        Window found = 0;
        if (XQueryTree(d, root, &root, &parent, &kids, &n)) {
            for (unsigned i = 0; i < n; i++) {
                XWindowAttributes a;
                if (XGetWindowAttributes(d, kids[i], &a) && a.width == w && a.height == h) {
                    found = kids[i];
                }
            }
            XFree(kids);
        }
        return found;
    }
    unsigned long pixel(Window w, int x, int y) {
        XImage* img = XGetImage(d, w, x, y, 1, 1, AllPlanes, ZPixmap);
        // Wider than 24 bits, so it can never equal a masked pixel and a failed read cannot pass
        // for a colour.
        if (!img) return 0xDEADBEEF;
        unsigned long p = XGetPixel(img, 0, 0) & 0xFFFFFF;
        XDestroyImage(img);
        return p;
    }
    // Bounded wait for the send thread to draw.
    bool waitFor(Window w, int x, int y, unsigned long rgb) {
        // At most 200 pauses of 10 ms, about 2 seconds. Returns false instead of hanging when the
        // colour never shows.
        for (int i = 0; i < 200; i++) {
            if (pixel(w, x, y) == rgb) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    Display* d;
};

class X11Test : public ::testing::Test {
protected:
    void SetUp() override {
        RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_WARN);
        // The server is a fixture member, so it outlives the outputs and viewers that the test
        // bodies create as locals.
        ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
    }
    XvfbServer xvfb;
};

TEST_F(X11Test, MatrixWindowAndCells) {
    X11MatrixOutput out(0, 0);
    Json::Value c;
    c["width"] = 32;
    c["height"] = 16;
    // Scale 0 falls back to 10, which gives the 320 x 160 window expected below.
    c["scale"] = 0;
    ASSERT_TRUE(out.Init(c));
    // The output was constructed with a count of 0, so Init must work out 32 * 16 * 3 = 1536
    // itself.
    EXPECT_EQ(out.channelCount, 32u * 16 * 3); // the frame copy covers what is drawn
    EXPECT_EQ(out.ScaledWidth(), 320);
    EXPECT_EQ(out.ScaledHeight(), 160);
    Viewer v;
    ASSERT_TRUE(v.d);
    Window w = 0;
    // The viewer uses another connection, so the new window may not be visible to it at once.
    // Waits for about a second at most.
    for (int i = 0; i < 100 && !w; i++) {
        w = v.find(320, 160);
        if (!w) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(w, 0u);
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(v.d, w, &a));
    EXPECT_EQ(a.x, 100);
    EXPECT_EQ(a.y, 100);
    EXPECT_EQ(a.border_width, 5);
    char* name = nullptr;
    ASSERT_TRUE(XFetchName(v.d, w, &name));
    EXPECT_STREQ(name, "X11Matrix");
    XFree(name);

    std::vector<unsigned char> frame(32 * 16 * 3, 0);
    auto set = [&](int x, int y, int r, int g, int b) {
        frame[3 * (y * 32 + x)] = r;
        frame[3 * (y * 32 + x) + 1] = g;
        frame[3 * (y * 32 + x) + 2] = b;
    };
    set(0, 0, 0x11, 0x22, 0x33);
    set(31, 15, 0xFF, 0x00, 0x80);
    set(5, 7, 0x01, 0x02, 0x03);
    out.SendData(frame.data());
    // Cell (31, 15) covers x 310 to 319 and y 150 to 159. Waiting for its outermost corner means
    // the frame has been drawn, so the checks after it read once without waiting.
    EXPECT_TRUE(v.waitFor(w, 319, 159, 0xFF0080));
    EXPECT_EQ(v.pixel(w, 0, 0), 0x112233u);
    EXPECT_EQ(v.pixel(w, 9, 9), 0x112233u);
    // The first pixel of cell (1, 0), still black, shows that cell (0, 0) ends at x = 9.
    EXPECT_EQ(v.pixel(w, 10, 0), 0u);
    // Cell (5, 7) covers x 50 to 59 and y 70 to 79, so this is a pixel in its last row.
    EXPECT_EQ(v.pixel(w, 55, 79), 0x010203u);
    EXPECT_EQ(v.pixel(w, 310, 150), 0xFF0080u);
    out.Close();
}

TEST_F(X11Test, PanelsDrawnInWiringOrderWithGamma) {
    X11PanelMatrixOutput out(0, 0);
    Json::Value c;
    c["gamma"] = "1.0";
    c["scale"] = 2;
    c["title"] = "Panels";
    Json::Value p0;
    p0["outputNumber"] = 0;
    p0["panelNumber"] = 0;
    p0["orientation"] = "N";
    p0["xOffset"] = 0;
    p0["yOffset"] = 0;
    p0["colorOrder"] = "";
    // Copied from p0, so only the fields that differ are set below. The second panel sits to the
    // right of the first, upside down.
    Json::Value p1 = p0;
    p1["outputNumber"] = 1;
    p1["orientation"] = "U";
    p1["xOffset"] = 32;
    p1["colorOrder"] = "GRB";
    c["panels"].append(p0);
    c["panels"].append(p1);
    ASSERT_TRUE(out.Init(c));
    // Two panels of 32 x 16 side by side make a canvas of 64 x 16, and at scale 2 a window of 128
    // x 32.
    EXPECT_EQ(out.channelCount, 64u * 16 * 3);
    // Gamma 1.0, given as text, must leave the values unchanged, or the colours compared below
    // would shift.
    EXPECT_EQ(out.GammaTable()[1], 1);
    EXPECT_EQ(out.GammaTable()[200], 200);
    Viewer v;
    Window w = 0;
    for (int i = 0; i < 100 && !w; i++) {
        w = v.find(128, 32);
        if (!w) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(w, 0u);

    std::vector<unsigned char> frame(64 * 16 * 3, 0);
    auto set = [&](int x, int y, int r, int g, int b) {
        frame[3 * (y * 64 + x)] = r;
        frame[3 * (y * 64 + x) + 1] = g;
        frame[3 * (y * 64 + x) + 2] = b;
    };
    set(1, 0, 10, 20, 30);   // upright RGB panel, native pixel (1, 0)
    set(63, 15, 10, 20, 30); // turned GRB panel: its native pixel (0, 0)
    out.SendData(frame.data());
    EXPECT_TRUE(v.waitFor(w, 2, 0, 0x0A141E));
    EXPECT_EQ(v.pixel(w, 3, 1), 0x0A141Eu);
    // The second panel starts at window x = 32 * 2 = 64 and is drawn unturned. Its bytes leave in
    // GRB order, so 10, 20, 30 appear as 20, 10, 30.
    EXPECT_EQ(v.pixel(w, 64, 0), 0x140A1Eu); // byte 0 (green) shown as red
    out.Close();
}

TEST_F(X11Test, TurnedPanelsAreClippedToTheWindow) {
    // A 16 x 32 panel turned R is 16 high on the canvas but drawn 32 high:
    // no write past the image (AddressSanitizer watches the pixel buffer).
    X11PanelMatrixOutput out(0, 0);
    Json::Value c;
    c["scale"] = 1;
    c["panelWidth"] = 16;
    c["panelHeight"] = 32;
    Json::Value p;
    p["outputNumber"] = 0;
    p["panelNumber"] = 0;
    p["orientation"] = "R";
    p["xOffset"] = 0;
    p["yOffset"] = 0;
    c["panels"].append(p);
    ASSERT_TRUE(out.Init(c));
    // The turn swaps the sides on the canvas, so the window is 32 x 16 although the panel itself
    // is 16 x 32.
    EXPECT_EQ(out.ScaledWidth(), 32);
    EXPECT_EQ(out.ScaledHeight(), 16);
    std::vector<unsigned char> frame(16 * 32 * 3, 0xFF);
    Viewer v;
    Window w = v.find(32, 16);
    ASSERT_NE(w, 0u);
    out.SendData(frame.data());
    // The last pixel of the panel that fits: column 15 of 16, and row 15, the window's bottom row.
    // Rows 16 to 31 of the panel fall outside.
    EXPECT_TRUE(v.waitFor(w, 15, 15, 0xFFFFFF));
    out.Close();
}

TEST_F(X11Test, RefusedConfigurations) {
    // Each case builds its own output and configuration. The fixture's server is running, so a
    // refusal comes from the configuration and not from a missing display.
    const std::vector<std::function<bool()>> cases = {
        [] {
            X11MatrixOutput o(0, 0);
            Json::Value c;
            c["width"] = 2000;
            c["height"] = 1;
            c["scale"] = 10; // 20000 screen pixels wide
            return (bool)o.Init(c);
        },
        [] {
            X11MatrixOutput o(0, 0);
            Json::Value c;
            c["width"] = 0;
            c["height"] = 16;
            return (bool)o.Init(c);
        },
        [] {
            X11PanelMatrixOutput o(0, 0);
            Json::Value c, p;
            // An output number below 0 must be refused, even though no other panel field is given.
            p["outputNumber"] = -1;
            c["panels"].append(p);
            return (bool)o.Init(c);
        },
    };
    for (size_t i = 0; i < cases.size(); i++) {
        EXPECT_FALSE(cases[i]()) << i;
    }
}

// A plain TEST without the fixture, so no Xvfb is started and DISPLAY is handled by hand.
TEST(X11NoServer, InitFails) {
    RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_WARN);
    const char* old = getenv("DISPLAY");
    // Copied, because the pointer from getenv may no longer be valid after setenv. Later on old
    // only tells whether the variable was set.
    std::string saved = old ? old : "";
    setenv("DISPLAY", ":64999", 1); // no server listens there
    X11MatrixOutput out(0, 0);
    Json::Value c;
    // A small, valid size, so that the connection is the only thing that can make Init fail.
    c["width"] = 4;
    c["height"] = 4;
    EXPECT_FALSE(out.Init(c));
    // An unset variable is unset again, not left as an empty string, so later tests find the
    // environment as it was.
    if (old) setenv("DISPLAY", saved.c_str(), 1); else unsetenv("DISPLAY");
}

} // namespace
