// The virtual display base (map file, scaling, background, dots) and the
// virtual display on an overlay model.
#include <gtest/gtest.h>

#include <fstream>

#include <Magick++.h>

#include "../overlays/FakeFrameBufferDevice.h"
#include "../overlays/OverlayTestUtil.h"
#include "FrameBuffer.h"
#include "channeloutput/VirtualDisplay.h"
#include "channeloutput/VirtualDisplayBase.h"
#include "settings.h"

using overlaytest::ChannelRecord;
using overlaytest::MediaDir;
using overlaytest::OverlayTest;
using overlaytest::Unique;

namespace {

// The base with a display buffer of the configured size, as the derived
// outputs give it.
class TestDisplay : public VirtualDisplayBaseOutput {
public:
    TestDisplay() : VirtualDisplayBaseOutput(0, 0) {}
    int SendData(unsigned char*) override { return 0; }
    // Init comes first because it sets the width and height that size the buffer, and the pixel
    // map comes last because it needs both. With previewSized the size is left at -1, so the map's
    // first line decides it and no buffer is handed over here. False means the configuration or
    // the map was refused.
    bool Start(Json::Value c, bool previewSized = false) {
        if (!Init(c)) return false;
        if (previewSized) {
            width = height = -1;
        } else {
            // Zeroed memory, so whatever is not drawn reads back as black.
            virtBuffer = (unsigned char*)calloc((size_t)width * height, 3);
        }
        return InitializePixelMap();
    }
    int pixelSizeValue() const { return pixelSize; }
};

class VirtualDisplayTest : public OverlayTest {
protected:
    void SetUp() override {
        OverlayTest::SetUp();
        // Settings are process-wide, so TearDown puts /dev back for the tests that follow.
        SetSetting("framebufferControlSocketPath", media.dir);
    }
    void TearDown() override {
        // Clears the default device, so that a later test does not pick up the one made here.
        FrameBuffer::SetDefaultDevice(nullptr);
        SetSetting("framebufferControlSocketPath", "/dev");
        OverlayTest::TearDown();
    }
    void writeMap(const std::string& text) {
        // Binary mode keeps the CRLF line ends as written. The temporary stream closes at the end
        // of the statement, so the file is complete before Start reads it, and a second call
        // replaces the first map.
        std::ofstream(media.path("/config/virtualdisplaymap"), std::ios::binary) << text;
    }
    // Models made here live in the process-wide manager until exit, so their
    // device must too.
    FakeFrameBufferDevice* keepDevice() {
        // The vector is deliberately never deleted: its devices stay valid even while static
        // objects are destroyed at exit.
        static auto* kept = new std::vector<std::unique_ptr<FakeFrameBufferDevice>>();
        kept->push_back(std::make_unique<FakeFrameBufferDevice>(media.dir));
        FrameBuffer::SetDefaultDevice(kept->back().get());
        return kept->back().get();
    }
    MediaDir media;
};

TEST_F(VirtualDisplayTest, ScaleCentringAndRows) {
    writeMap("800,600\n0,0,0,3,RGB\n");
    TestDisplay d;
    ASSERT_TRUE(d.Start(Json::Value(Json::objectValue)));
    EXPECT_EQ(d.Width(), 1280);
    EXPECT_EQ(d.Height(), 1024);
    // The smaller ratio wins so that the whole preview fits: 1280 / 800 = 1.6 against 1024 / 600 =
    // 1.71. The preview is then 960 high, and the 64 rows left over are split into margins of 32.
    EXPECT_FLOAT_EQ(d.Scale(), 1.6f);
    ASSERT_EQ(d.Pixels().size(), 1u);
    EXPECT_EQ(d.Pixels()[0].displayX, 0);
    EXPECT_EQ(d.Pixels()[0].displayY, 991); // 1024 - 32 - 1
    // Three bytes per pixel, whole rows of 1280 above it and x = 0.
    EXPECT_EQ(d.Pixels()[0].rOffset, 3 * 1280 * 991);
}

TEST_F(VirtualDisplayTest, MapRecords) {
    // CRLF lines, comments, short lines, 5 and 6 fields, a duplicate, a
    // fixed colour, lights outside the preview or the channels, an unknown
    // colour, and an unterminated last line that keeps its last character.
    writeMap("100,50\r\n"
             "# comment\r\n"
             "x\r\n"
             "1,2,10,3,GRB\r\n"
             "1,2,99,3,RGB\r\n"          // duplicate x, y: ignored
             "1,2,7,20,3,RGB\r\n"        // six fields, other z: kept
             "3,4,0,3,#FF8000\r\n"
             "101,4,0,3,RGB\r\n"         // outside the preview
             "-1,4,0,3,RGB\r\n"
             "5,5,8388607,3,RGB\r\n"     // past the channels
             "6,6,0,3,Purple\r\n"        // unknown colour
             "7,7,0,3,R\r\n"             // unknown colour
             "1,2,3\r\n"                 // too few fields
             "9,9,30,4,RGBW");
    TestDisplay d;
    // Preview sized, so the scale is 1 and the 100 x 50 from the first line becomes the display
    // size.
    ASSERT_TRUE(d.Start(Json::Value(Json::objectValue), true));
    EXPECT_EQ(d.Width(), 100);
    EXPECT_EQ(d.Height(), 50);
    EXPECT_FLOAT_EQ(d.Scale(), 1.0f);
    const auto& px = d.Pixels();
    // The kept lights stay in file order: the GRB one, the one with six fields, the fixed colour
    // and the unterminated RGBW one.
    ASSERT_EQ(px.size(), 4u);
    EXPECT_EQ(px[0].channel, 10);
    EXPECT_EQ(px[0].kind, kVDGRB);
    EXPECT_EQ(px[1].channel, 20);
    // Six fields put z before the channel, so 7 is the depth and 20 the channel. The duplicate
    // check therefore has to compare z as well as x and y.
    EXPECT_EQ(px[1].z, 7);
    EXPECT_EQ(px[2].kind, kVDFixed);
    EXPECT_EQ(px[2].fixedR, 0xFF);
    EXPECT_EQ(px[2].fixedG, 0x80);
    EXPECT_EQ(px[2].fixedB, 0x00);
    EXPECT_EQ(px[3].kind, kVDRGBW); // "RGBW" whole: the last character stays
    EXPECT_EQ(px[3].cpp, 4);

    std::vector<unsigned char> channels(64, 0);
    // In GRB order the first channel is green, so 1, 2, 3 must come out as r = 2, g = 1, b = 3.
    channels[10] = 1, channels[11] = 2, channels[12] = 3; // GRB light
    channels[30] = 9, channels[31] = 8, channels[32] = 7; // RGBW, white 0
    unsigned char r, g, b;
    VirtualDisplayBaseOutput::GetPixelColor(px[0], channels.data(), r, g, b);
    EXPECT_EQ((int)r, 2);
    EXPECT_EQ((int)g, 1);
    EXPECT_EQ((int)b, 3);
    // A fixed colour ignores the channel data: channels 0 to 2 are zero here and the light is
    // still FF8000.
    VirtualDisplayBaseOutput::GetPixelColor(px[2], channels.data(), r, g, b);
    EXPECT_EQ((int)r * 65536 + g * 256 + b, 0xFF8000);
    VirtualDisplayBaseOutput::GetPixelColor(px[3], channels.data(), r, g, b);
    EXPECT_EQ((int)r * 65536 + g * 256 + b, 0x090807);
    // A white channel above 0 replaces the colour instead of adding to it: 200 is 0xC8 in all
    // three components, with nothing left of 9, 8, 7.
    channels[33] = 200;
    VirtualDisplayBaseOutput::GetPixelColor(px[3], channels.data(), r, g, b);
    EXPECT_EQ((int)r * 65536 + g * 256 + b, 0xC8C8C8);

    int lo = -1, hi = -1;
    // One range spans all the lights, with an inclusive end. The fixed-colour light's channel 0
    // counts as the start, and the RGBW light ends at 30 + 4 - 1 = 33.
    d.GetRequiredChannelRanges([&](int a, int z) { lo = a, hi = z; });
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 33);
}

TEST_F(VirtualDisplayTest, NoLightsNoRangeAndRefusedMaps) {
    // A size line alone is a valid map. With no light there is no range to report, so the callback
    // must not run at all.
    writeMap("10,10\n");
    TestDisplay empty;
    ASSERT_TRUE(empty.Start(Json::Value(Json::objectValue), true));
    bool called = false;
    empty.GetRequiredChannelRanges([&](int, int) { called = true; });
    EXPECT_FALSE(called);

    // Zero, too large and negative sizes must fail before a buffer is made from them. 262144 is 2
    // to the power of 18.
    for (const char* bad : {"0,10\n", "262144,10\n", "10,-3\n"}) {
        SCOPED_TRACE(bad);
        writeMap(bad);
        TestDisplay d;
        EXPECT_FALSE(d.Start(Json::Value(Json::objectValue), true));
    }
    unlink(media.path("/config/virtualdisplaymap").c_str());
    TestDisplay missing;
    EXPECT_FALSE(missing.Start(Json::Value(Json::objectValue), true));
}

TEST_F(VirtualDisplayTest, DotsWithNeighboursAtThreeQuarters) {
    // The second light is the one checked, at display row 10 - 1 - 5 = 4. The first sits in the
    // bottom left corner, at display (0, 9), and stays black because channels 0 to 2 are zero.
    writeMap("10,10\n0,0,0,3,RGB\n5,5,3,3,BGR\n");
    TestDisplay d;
    Json::Value c;
    c["pixelSize"] = 2;
    ASSERT_TRUE(d.Start(c, true));
    std::vector<unsigned char> channels = {0, 0, 0, 100, 200, 40};
    d.DrawPixels(channels.data());
    const unsigned char* buf = d.Buffer();
    auto at = [&](int x, int y) {
        const unsigned char* p = buf + 3 * (y * 10 + x);
        return p[0] * 65536 + p[1] * 256 + p[2];
    };
    // BGR light: r = 40, g = 200, b = 100 at display (5, 4).
    EXPECT_EQ(at(5, 4), 40 * 65536 + 200 * 256 + 100);
    // Three quarters of 40, 200 and 100. Size 2 draws a plus shape, so the four direct neighbours
    // get this and the diagonal (6, 5) stays black.
    const int q = 30 * 65536 + 150 * 256 + 75;
    EXPECT_EQ(at(4, 4), q);
    EXPECT_EQ(at(6, 4), q);
    EXPECT_EQ(at(5, 3), q);
    EXPECT_EQ(at(5, 5), q);
    EXPECT_EQ(at(6, 5), 0);
    // The corner light's neighbours off the display are not drawn (ASan).
}

TEST_F(VirtualDisplayTest, BackgroundAtHalfBrightness) {
    // The image has the preview's size and a single colour, so scaling cannot alter the pixel read
    // below.
    Magick::Image img(Magick::Geometry(40, 30), Magick::Color("rgb(200,100,50)"));
    img.write(media.path("/images/bg.png"));
    writeMap("40,30\n");
    TestDisplay d;
    Json::Value c;
    c["backgroundFilename"] = "bg.png";
    c["backgroundBrightness"] = 50;
    ASSERT_TRUE(d.Start(c, true));
    // Pixel (7, 10), an arbitrary one. There are no lights in this map, so the buffer holds the
    // background alone, at 200 * 50 / 100 = 100 and so on.
    const unsigned char* p = d.Buffer() + 3 * (10 * 40 + 7);
    EXPECT_EQ(p[0], 100);
    EXPECT_EQ(p[1], 50);
    EXPECT_EQ(p[2], 25);

    // Only a name inside the images folder is read.
    TestDisplay escaped;
    // This path leads back to the same existing file, so a black buffer shows that the name was
    // refused and not that the file was missing. Start still succeeds without a background.
    c["backgroundFilename"] = "../images/bg.png";
    ASSERT_TRUE(escaped.Start(c, true));
    EXPECT_EQ(escaped.Buffer()[0], 0);
}

TEST_F(VirtualDisplayTest, DrawsIntoAModelFromTheLightsChannels) {
    std::string name = Unique("vd-model");
    // A 16 x 12 model: its size wins over "width" and "height".
    ASSERT_TRUE(PixelOverlayManager::INSTANCE.addModel(ChannelRecord(name, 1, 16 * 12 * 3, 12)));
    PixelOverlayModel* m = PixelOverlayManager::INSTANCE.getModel(name);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->getWidth(), 16);
    writeMap("16,12\n2,11,5,3,RGB\n");
    const unsigned start = 1000;
    auto out = std::make_unique<VirtualDisplayOutput>(start, 3);
    Json::Value c;
    // Decoy key: the names differ only in the case of the first letter, and "modelName" must be
    // the one used.
    c["ModelName"] = "not this one";
    c["modelName"] = name;
    c["pixelSize"] = 1;
    c["width"] = 640;
    c["height"] = 480;
    ASSERT_TRUE(out->Init(c));
    int lo = -1;
    out->GetRequiredChannelRanges([&](int a, int) { lo = a; });
    // Absolute channel numbers: the light's 5 is reported as it stands, without the output's start
    // of 1000.
    EXPECT_EQ(lo, 5);
    std::vector<unsigned char> channels(start + 64, 0);
    channels[5] = 11, channels[6] = 22, channels[7] = 33;
    // SendData gets a pointer already moved on by the start channel, yet the light reads channel
    // 5, which lies 995 bytes before it. The buffer therefore has to begin at channel 0.
    out->SendData(channels.data() + start);
    Json::Value data;
    m->getDataJson(data, false);
    // Preview (2, 11) is display (2, 0).
    EXPECT_EQ(data[3 * 2].asInt(), 11);
    EXPECT_EQ(data[3 * 2 + 1].asInt(), 22);
    EXPECT_EQ(data[3 * 2 + 2].asInt(), 33);
    // Set-up closes the output, then deletes it: the buffer goes once.
    out->Close();
    out.reset();
}

TEST_F(VirtualDisplayTest, CreatesAFrameBufferModelAndRefusesEmptyNames) {
    FakeFrameBufferDevice* dev = keepDevice();
    std::string device = Unique("fbvd");
    // Set before Init, which opens the device that the model is made on.
    dev->fbPath = media.dir + "/" + device;
    writeMap("32,16\n1,1,0,3,RGB\n");
    {
        VirtualDisplayOutput out(0, 0);
        Json::Value c;
        c["width"] = 32;
        c["height"] = 16;
        c["device"] = "/dev/" + device;
        ASSERT_TRUE(out.Init(c));
        // The model is named after the device without its "/dev/" prefix.
        EXPECT_TRUE(PixelOverlayManager::INSTANCE.getModel("FB - " + device));
        std::vector<unsigned char> channels(16, 0x80);
        // No pixel is checked: this shows that drawing to the new model and closing it run
        // through.
        out.SendData(channels.data());
        out.Close();
    }
    // In turn: neither size nor target, a size without a device, a zero width with a device given,
    // and a model name that is not registered.
    for (const char* text : {R"({})", R"({"width": 32, "height": 16})",
                             R"({"width": 0, "height": 16, "device": "fb7"})",
                             R"({"modelName": "none such"})"}) {
        SCOPED_TRACE(text);
        Json::Value c;
        ASSERT_TRUE(Json::Reader().parse(text, c));
        VirtualDisplayOutput out(0, 0);
        EXPECT_FALSE(out.Init(c));
    }
}

} // namespace
