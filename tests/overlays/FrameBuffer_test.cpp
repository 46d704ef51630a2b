// The frame buffer over a fake display: page bytes, scaling, transitions,
// fall-backs and the DRM connector search; and the frame-buffer model.

#include <chrono>
#include <thread>

#include "FakeFrameBufferDevice.h"
#include "FrameBuffer.h"
#include "OverlayTestUtil.h"
#include "WarningHolder.h"
#include "overlays/PixelOverlayModelFB.h"
#include "settings.h"

using overlaytest::MediaDir;
using overlaytest::OverlayTest;
using overlaytest::Unique;

namespace {

// Each test builds a FrameBuffer through make over the same fake device, sends RGB images with
// show, then compares page bytes, pans and pauses with values worked out by hand. The device is
// held here and handed over as a raw pointer, so it has to outlive each buffer made from it.
class FrameBufferTest : public OverlayTest {
protected:
    void SetUp() override {
        OverlayTest::SetUp();
        // The device name in a configuration is looked up below this folder, so "fb0" becomes the
        // very path given to the fake as fbPath.
        SetSetting("framebufferControlSocketPath", media.dir);
        dev = std::make_unique<FakeFrameBufferDevice>(media.dir);
        dev->fbPath = media.dir + "/fb0";
    }
    void TearDown() override {
        SetSetting("framebufferControlSocketPath", "/dev");
        OverlayTest::TearDown();
    }
    // The pause callback only notes its microseconds and returns at once, so transitions run
    // without their real delays. The buffer is returned even when FBInit refuses the
    // configuration, and a wrong result marks the test failed without stopping it.
    std::unique_ptr<FrameBuffer> make(const Json::Value& config, bool expectOk = true) {
        auto fb = std::make_unique<FrameBuffer>(dev.get(), [this](int64_t us) { pauses.push_back(us); });
        EXPECT_EQ(fb->FBInit(config), expectOk);
        return fb;
    }
    static Json::Value config(int w, int h, int pixelSize = 1) {
        Json::Value c;
        c["Name"] = "fb";
        c["Device"] = "fb0";
        c["Width"] = w;
        c["Height"] = h;
        c["PixelSize"] = pixelSize;
        return c;
    }
    // Shows an image and waits (bounded) for the draw thread to finish it.
    static bool show(FrameBuffer& fb, const std::vector<uint8_t>& rgb, int transition) {
        // The count is read before the draw starts; read afterwards, it could already include this
        // draw and the loop would wait for another one until it gave up.
        const int before = fb.drawsDone();
        fb.FBCopyData(rgb.data(), 0);
        fb.FBStartDraw(transition);
        for (int i = 0; i < 2000 && fb.drawsDone() == before; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return fb.drawsDone() > before;
    }
    // Steps of 7 wrap at 256 but never give two neighbouring bytes the same value, so swapped
    // colours or shifted pixels show up. The first pixel is 1, 8, 15.
    static std::vector<uint8_t> image(int w, int h) {
        std::vector<uint8_t> rgb((size_t)w * h * 3);
        for (size_t i = 0; i < rgb.size(); ++i) {
            rgb[i] = (uint8_t)(i * 7 + 1);
        }
        return rgb;
    }

    MediaDir media;
    std::unique_ptr<FakeFrameBufferDevice> dev;
    std::vector<int64_t> pauses;
};

TEST_F(FrameBufferTest, TwentyFourBitPagesHoldBlueGreenRed) {
    dev->linePadding = 8;
    auto fb = make(config(8, 4));
    ASSERT_EQ(fb->getBpp(), 24);
    EXPECT_EQ(fb->getLineLength(), 8 * 3 + 8);
    EXPECT_EQ(fb->getRowPadding(), 8);
    ASSERT_EQ(fb->getPageCount(), 2);
    auto rgb = image(8, 4);
    ASSERT_TRUE(show(*fb, rgb, 0));
    EXPECT_EQ(fb->getCurrentPage(), 1) << "a normal draw shows the other page";
    // Pages lie one below the other in the virtual screen, so page 1 of a 4-row display starts at
    // row 4.
    EXPECT_EQ(dev->panList().back(), 4u);
    auto page = fb->pageBytes(1);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 8; ++x) {
            const uint8_t* s = &rgb[(size_t)(y * 8 + x) * 3];
            // Source rows are packed at 24 bytes while page rows are 32 bytes apart. Pixel (2, 1)
            // is read at byte 30 and written at byte 38, with red and blue exchanged.
            const uint8_t* d = &page[(size_t)y * 32 + x * 3];
            EXPECT_EQ(d[0], s[2]);
            EXPECT_EQ(d[1], s[1]);
            EXPECT_EQ(d[2], s[0]);
        }
        for (int p = 24; p < 32; ++p) {
            EXPECT_EQ(page[(size_t)y * 32 + p], 0) << "row padding is left alone";
        }
    }
}

TEST_F(FrameBufferTest, SixteenBitPagesAndUnchangedPixels) {
    Json::Value c = config(4, 2);
    c["BitsPerPixel"] = 16;
    auto fb = make(c);
    ASSERT_EQ(fb->getBpp(), 16);
    std::vector<uint8_t> rgb(4 * 2 * 3, 0);
    rgb[0] = 255;  // pixel 0 red
    rgb[4] = 255;  // pixel 1 green
    rgb[8] = 0x88; // pixel 2 blue 0x88
    fb->FBCopyData(rgb.data(), 0);
    auto out = fb->outputBytes();
    // Puts a 16-bit pixel together from its two bytes, low byte first. Red takes the top 5 bits,
    // green the middle 6 and blue the low 5, so blue 0x88 becomes 17.
    auto px = [](const std::vector<uint8_t>& b, int i) {
        return (uint16_t)(b[(size_t)i * 2] | b[(size_t)i * 2 + 1] << 8);
    };
    EXPECT_EQ(px(out, 0), 31 << 11);
    EXPECT_EQ(px(out, 1), 63 << 5);
    EXPECT_EQ(px(out, 2), 0x88 >> 3);
    // Unchanged input pixels are not converted again: drawn straight into
    // the (blank) page, only the pixel that changed arrives there.
    rgb[9] = 255; // pixel 3 red
    fb->FBCopyData(rgb.data(), 1);
    // Pixels 0 and 2 were converted by the first call, which wrote to the output buffer and not to
    // this page. Their zeros here show that the second call skipped them.
    auto page = fb->pageBytes(fb->getCurrentPage());
    EXPECT_EQ(px(page, 0), 0);
    EXPECT_EQ(px(page, 2), 0);
    EXPECT_EQ(px(page, 3), 31 << 11);
}

TEST_F(FrameBufferTest, ScalingKeepsRowPadding) {
    dev->linePadding = 12;
    // 64 x 32 is not a multiple of 5, so the area shrinks to whole image pixels: 64 / 5 = 12 and
    // 32 / 5 = 6, giving 60 x 30. The virtual height of 60 is two pages of 30 rows.
    auto fb = make(config(64, 32, 5));
    EXPECT_EQ(fb->getWidth(), 60);
    EXPECT_EQ(fb->getHeight(), 30);
    EXPECT_EQ(fb->getPixelsWide(), 12);
    EXPECT_EQ(fb->getPixelsHigh(), 6);
    EXPECT_TRUE(dev->called("put 60x30 virtual 60 bpp 24"));
    auto rgb = image(12, 6);
    fb->FBCopyData(rgb.data(), 0);
    auto out = fb->outputBytes();
    const int line = fb->getLineLength();
    ASSERT_EQ(line, 60 * 3 + 12);
    for (int dy = 0; dy < 30; ++dy) {
        for (int dx = 0; dx < 60; ++dx) {
            // Each image pixel covers a 5 x 5 block. Display position (13, 7) belongs to column 2
            // of row 1, which is image pixel 14.
            const uint8_t* s = &rgb[(size_t)((dy / 5) * 12 + dx / 5) * 3];
            ASSERT_EQ(out[(size_t)dy * line + dx * 3], s[2]) << dx << "," << dy;
            ASSERT_EQ(out[(size_t)dy * line + dx * 3 + 2], s[0]) << dx << "," << dy;
        }
        // Colour data ends at byte 180 of the 192-byte line; the 12 bytes after it have to stay
        // zero.
        for (int p = 180; p < line; ++p) {
            ASSERT_EQ(out[(size_t)dy * line + p], 0);
        }
    }
}

TEST_F(FrameBufferTest, EveryTransitionEndsWithTheImage) {
    // 33 x 31 is odd both ways and divides into no even blocks or bands, so a transition that
    // forgets the remainder leaves old pixels at an edge.
    struct Size {
        int w, h;
    } sizes[] = {{40, 30}, {64, 32}, {16, 8}, {33, 31}};
    for (const auto& sz : sizes) {
        for (int t = 0; t <= 13; ++t) {
            SCOPED_TRACE("transition " + std::to_string(t) + " on " + std::to_string(sz.w) + "x" +
                         std::to_string(sz.h));
            Json::Value c = config(sz.w, sz.h);
            // With a single page the transition draws into the page being shown, so page 0 has to
            // equal the complete output buffer at the end.
            c["Pages"] = 1;
            c["TransitionType"] = std::to_string(t);
            auto fb = make(c);
            ASSERT_EQ(fb->getPageCount(), 1);
            auto rgb = image(sz.w, sz.h);
            ASSERT_TRUE(show(*fb, rgb, FrameBuffer::kConfiguredTransition));
            auto out = fb->outputBytes();
            EXPECT_EQ(fb->pageBytes(0), out);
        }
    }
}

TEST_F(FrameBufferTest, WipePausesFollowTheHeight) {
    // A height of 30 takes 15 steps of 2 rows with 53333 microseconds each, and 32 takes 8 steps
    // of 4 rows with 100000. Both wipes last about 0.8 seconds in total.
    struct Case {
        int h;
        size_t steps;
        int64_t pause;
    } cases[] = {{30, 15, 1600000 / 30}, {32, 8, 3200000 / 32}};
    for (const auto& c : cases) {
        Json::Value cfg = config(8, c.h);
        cfg["TransitionType"] = "5";
        auto fb = make(cfg);
        pauses.clear();
        ASSERT_TRUE(show(*fb, image(8, c.h), FrameBuffer::kConfiguredTransition));
        EXPECT_EQ(pauses, std::vector<int64_t>(c.steps, c.pause)) << c.h;
    }
}

TEST_F(FrameBufferTest, RandomTransitionsDrawToo) {
    Json::Value cfg = config(40, 30);
    cfg["TransitionType"] = "-2";
    auto fb = make(cfg);
    for (int i = 0; i < 5; ++i) {
        auto rgb = image(40, 30);
        // A different byte is flipped in each round, so no image equals the one before it and each
        // draw has changed pixels to bring in.
        rgb[(size_t)i] ^= 0xFF;
        ASSERT_TRUE(show(*fb, rgb, FrameBuffer::kRandomTransition));
        EXPECT_EQ(fb->pageBytes(fb->getCurrentPage()), fb->outputBytes());
    }
}

TEST_F(FrameBufferTest, AutoSyncShowsMarkedPagesAtVerticalSync) {
    Json::Value c = config(8, 4);
    c["AutoSync"] = true;
    auto fb = make(c);
    ASSERT_EQ(fb->getPageCount(), 2);
    auto rgb = image(8, 4);
    ASSERT_TRUE(show(*fb, rgb, 0));
    // Here the first image lands in page 0 and that page is panned to, unlike a normal draw, which
    // shows page 1 first. The second image then goes to page 1, at row 4.
    EXPECT_EQ(fb->pageBytes(0), fb->outputBytes()) << "the image went into the next page";
    auto pans = dev->panList();
    ASSERT_FALSE(pans.empty());
    EXPECT_EQ(pans.front(), 0u) << "and that page was shown";
    rgb[0] ^= 0xFF;
    ASSERT_TRUE(show(*fb, rgb, 0));
    EXPECT_EQ(fb->pageBytes(1), fb->outputBytes());
    EXPECT_EQ(dev->panList().back(), 4u);
}

TEST_F(FrameBufferTest, FallBacksAndRefusals) {
    // No room for two pages: one page, with a warning.
    dev->maxVirtualYres = 32;
    {
        auto fb = make(config(64, 32));
        EXPECT_EQ(fb->getPageCount(), 1);
        EXPECT_TRUE(dev->called("put 64x32 virtual 64"));
        EXPECT_TRUE(dev->called("put 64x32 virtual 32"));
    }
    // The driver sets a smaller mode than asked: the image follows it.
    dev->maxVirtualYres = 8192;
    dev->maxXres = 32;
    dev->maxYres = 16;
    {
        // 128 x 64 is asked for but 32 x 16 is set. At a pixel size of 2 the image therefore
        // becomes 16 x 8, and show has to be given an image of that size.
        auto fb = make(config(128, 64, 2));
        EXPECT_EQ(fb->getWidth(), 32);
        EXPECT_EQ(fb->getHeight(), 16);
        EXPECT_EQ(fb->getPixelsWide(), 16);
        EXPECT_EQ(fb->getPixelsHigh(), 8);
        EXPECT_GE(fb->getRowPadding(), 0);
        ASSERT_TRUE(show(*fb, image(16, 8), 0));
    }
    dev->maxXres = dev->maxYres = 4096;
    dev->xres = 64;
    dev->yres = 32;
    // A 32-bit device runs at 24; 32 asked for is refused.
    dev->bitsPerPixel = 32;
    {
        Json::Value c = config(0, 0);
        auto fb = make(c);
        EXPECT_EQ(fb->getBpp(), 24);
        EXPECT_EQ(fb->getWidth(), 64) << "0 takes the device's resolution";
        c["BitsPerPixel"] = 32;
        make(c, false);
    }
    Json::Value c = config(8, 8);
    c["Device"] = "x11";
    make(c, false);
    bool warned = false;
    for (const auto& w : WarningHolder::GetWarnings()) {
        warned |= w == "X11 FrameBuffer configured, but Rix is not compiled with X11 support";
    }
    EXPECT_TRUE(warned);
    // The name becomes part of a path, so anything with a separator, an empty name and ".." are
    // turned down.
    for (const char* bad : {"../fb0", "sub/fb0", "", ".."}) {
        c["Device"] = bad;
        make(c, false);
    }
    c["Device"] = "fb0";
    c["PixelSize"] = 0;
    make(c, false);
    // A pixel size of 16 is larger than the 8 x 8 area, and 8 / 16 leaves not even one whole image
    // pixel.
    c["PixelSize"] = 16;
    make(c, false) ;
    c["PixelSize"] = 1;
    c["Device"] = "fb9";
    make(c, false);
}

TEST_F(FrameBufferTest, ConsoleSwitchesToGraphicsForTheFirstDevice) {
    SetSetting("framebufferControlSocketPath", "/dev");
    dev->fbPath = "/dev/fb0";
    {
        // The inner scope destroys the buffer before the check, because the console's return to
        // text mode is the second entry expected in the list.
        auto fb = make(config(8, 8));
    }
    EXPECT_EQ(dev->consoleModes, (std::vector<bool>{true, false}));
}

TEST_F(FrameBufferTest, DrmConnectorsByName) {
    EXPECT_EQ(FrameBuffer::ConnectorName(11, 1), "HDMI-A-1");
    EXPECT_EQ(FrameBuffer::ConnectorName(1, 2), "VGA-2");
    EXPECT_EQ(FrameBuffer::ConnectorName(99, 1), "unknown-1");
    dev->drm = true;
    DrmConnector vga;
    vga.id = 30;
    vga.type = 1;
    vga.typeId = 1;
    vga.hasEncoder = true;
    vga.crtc = 5;
    // Copying the VGA connector keeps its encoder, so the two differ in id, type and CRTC, and the
    // test can tell from the "crtc 6 connector 31" call that the name picked the right one.
    DrmConnector hdmi = vga;
    hdmi.id = 31;
    hdmi.type = 11;
    hdmi.crtc = 6;
    for (auto m : {std::pair<int, int>{1920, 1080}, {800, 600}, {640, 480}}) {
        DrmMode mode;
        mode.width = (uint32_t)m.first;
        mode.height = (uint32_t)m.second;
        hdmi.modes.push_back(mode);
    }
    vga.modes = hdmi.modes;
    dev->drmConnectors = {vga, hdmi};
    // Of the three modes, 1920x1080 and 800x600 can hold 700 x 500 and 640x480 cannot, which makes
    // 800x600 the last that fits.
    Json::Value c = config(700, 500);
    c["Device"] = "HDMI-A-1";
    {
        auto fb = make(c);
        EXPECT_TRUE(fb->isUsingDRM());
        EXPECT_EQ(fb->getBpp(), 32);
        EXPECT_TRUE(dev->called("crtc 6 connector 31 mode 800x600"))
            << "the last mode large enough";
        // The line is 800 * 4 + 64 = 3264 bytes long and the 700 pixels in use take 2800 of them,
        // so 464 bytes remain as padding.
        EXPECT_EQ(fb->getRowPadding(), 800 * 4 + 64 - 700 * 4);
        ASSERT_TRUE(show(*fb, image(700, 500), 0));
        EXPECT_EQ(fb->getCurrentPage(), 1);
        ASSERT_FALSE(dev->crtcFbIds.empty());
    }
    // Larger than every mode: the first is set and the area clamps to it.
    c["Width"] = 4000;
    c["Height"] = 3000;
    {
        auto fb = make(c);
        EXPECT_EQ(fb->getWidth(), 1920);
        EXPECT_EQ(fb->getHeight(), 1080);
        EXPECT_GE(fb->getRowPadding(), 0);
    }
    c["Device"] = "HDMI-A-2";
    make(c, false); // no such connector, and no fbdev device of that name
}

TEST_F(FrameBufferTest, ModelDrawsWhenDirtyNeverIntoTheChannels) {
    // The model creates its own FrameBuffer and takes no device argument, so the fake is installed
    // as the default. It is taken out again at the end because the fixture destroys it after the
    // test.
    FrameBuffer::SetDefaultDevice(dev.get());
    Json::Value r = config(8, 4);
    r["Name"] = Unique("fbm");
    r["Type"] = "FB";
    {
        PixelOverlayModelFB m(r);
        ASSERT_NE(m.getFrameBuffer(), nullptr);
        EXPECT_EQ(m.getChannelCount(), 96);
        FrameBuffer* fb = m.getFrameBuffer();
        std::vector<uint8_t> channels(16, 0x5A);
        auto rgb = image(8, 4);
        m.setData(rgb.data());
        // setData only hands the image over; doOverlay is what starts the draw, and the draw
        // finishes on another thread, hence the bounded wait.
        m.doOverlay(channels.data());
        for (int i = 0; i < 2000 && fb->drawsDone() < 1; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(fb->drawsDone(), 1);
        m.doOverlay(channels.data()); // nothing new: not drawn again
        // A draw started by mistake would finish a little later, so the test gives it time to show
        // up before comparing the count.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(fb->drawsDone(), 1);
        EXPECT_EQ(channels, std::vector<uint8_t>(16, 0x5A));
        EXPECT_EQ(fb->pageBytes(fb->getCurrentPage())[0], rgb[2]);

        // The overlay buffer reaches the display through the model's setData.
        uint8_t* ob = m.getOverlayBuffer();
        ASSERT_NE(ob, nullptr);
        memset(ob, 0x11, 96);
        // The order matters: the dirty flag makes flushOverlayBuffer pass the bytes on to setData,
        // and only the next doOverlay draws them.
        m.setOverlayBufferDirty(true);
        m.flushOverlayBuffer();
        m.doOverlay(channels.data());
        for (int i = 0; i < 2000 && fb->drawsDone() < 2; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(fb->pageBytes(fb->getCurrentPage())[0], 0x11);
    }
    r["Device"] = "fb7";
    {
        PixelOverlayModelFB m(r);
        // When the device cannot be opened the model still exists but has no frame buffer. Setting
        // data and running the overlay must then do nothing, and the channels keep their 1s.
        EXPECT_EQ(m.getFrameBuffer(), nullptr);
        m.setData(image(8, 4).data());
        std::vector<uint8_t> channels(4, 1);
        m.doOverlay(channels.data());
        EXPECT_EQ(channels, std::vector<uint8_t>(4, 1));
    }
    FrameBuffer::SetDefaultDevice(nullptr);
}

} // namespace
