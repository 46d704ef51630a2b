// FBMatrix: the model it fills (named, or created for a device), the copy
// with and without invert, and the refused configurations.
#include <gtest/gtest.h>

#include "../overlays/FakeFrameBufferDevice.h"
#include "../overlays/OverlayTestUtil.h"
#include "FrameBuffer.h"
#include "channeloutput/FBMatrix.h"
#include "settings.h"

using overlaytest::ChannelRecord;
using overlaytest::MediaDir;
using overlaytest::OverlayTest;
using overlaytest::Unique;

namespace {

// Runs FBMatrixOutput from Init through PrepData and SendData to Close, over a fake device placed
// in a temporary media directory. What was drawn is read back by model name from the process-wide
// PixelOverlayManager, not from the output itself. SetUp installs the device as the default before
// a test calls Init, and TearDown takes it away again, so one test's device does not serve the
// next.
class FBMatrixTest : public OverlayTest {
protected:
    void SetUp() override {
        OverlayTest::SetUp();
        SetSetting("framebufferControlSocketPath", media.dir);
        // Models made here live in the process-wide manager until exit, so
        // their device must too; the media directory's removal unlinks its
        // memory file.
        devices().push_back(std::make_unique<FakeFrameBufferDevice>(media.dir));
        dev = devices().back().get();
        FrameBuffer::SetDefaultDevice(dev);
    }
    void TearDown() override {
        FrameBuffer::SetDefaultDevice(nullptr);
        SetSetting("framebufferControlSocketPath", "/dev");
        OverlayTest::TearDown();
    }
    static std::vector<std::unique_ptr<FakeFrameBufferDevice>>& devices() {
        // Allocated with new and not deleted, so no static destructor frees the devices at exit,
        // whatever order other statics are destroyed in.
        static auto* kept = new std::vector<std::unique_ptr<FakeFrameBufferDevice>>();
        return *kept;
    }
    MediaDir media;
    FakeFrameBufferDevice* dev = nullptr;
};

TEST_F(FBMatrixTest, FillsANamedModelRowsInvertedAndFromItsStartChannel) {
    std::string name = Unique("fbm-model");
    ASSERT_TRUE(PixelOverlayManager::INSTANCE.addModel(ChannelRecord(name, 1, 2 * 3 * 3, 3)));
    PixelOverlayModel* model = PixelOverlayManager::INSTANCE.getModel(name);
    ASSERT_TRUE(model);
    const int w = model->getWidth(), h = model->getHeight();
    ASSERT_EQ(w * h, 6);
    for (int invert = 0; invert < 2; invert++) {
        SCOPED_TRACE(invert);
        const unsigned start = 1000; // not the first channel
        FBMatrixOutput out(start, 5); // the model's size wins over this count
        Json::Value c;
        c["modelName"] = name;
        c["invert"] = invert;
        ASSERT_TRUE(out.Init(c));
        EXPECT_EQ(out.channelCount, (unsigned)(w * h * 3));
        // Zeros fill everything outside the output's range, so a read from the wrong start shows
        // as 0 where the row check expects 1 and up.
        std::vector<unsigned char> channels(start + out.channelCount + 16, 0);
        for (unsigned i = 0; i < out.channelCount; i++) channels[start + i] = (unsigned char)(i + 1);
        // PrepData takes the base of the whole channel array, SendData a pointer already moved to
        // the start channel.
        out.PrepData(channels.data());
        out.SendData(channels.data() + start);
        Json::Value data;
        model->getDataJson(data, false);
        ASSERT_EQ(data.size(), out.channelCount);
        const int rowBytes = w * 3;
        // Inverted, the first row sent lands in the model's last row: with w = 3 and h = 2 it
        // begins at byte (2 - 1) * 9 = 9.
        int firstRowAt = invert ? (h - 1) * rowBytes : 0;
        for (int i = 0; i < rowBytes; i++) {
            EXPECT_EQ(data[firstRowAt + i].asInt(), i + 1);
        }
        bool found = false;
        // Both ends are inclusive: 18 channels from 1000 give 1000 to 1017.
        out.GetRequiredChannelRanges([&](int a, int b) {
            found = a == (int)start && b == (int)(start + out.channelCount - 1);
        });
        EXPECT_TRUE(found);
        out.Close();
    }
}

TEST_F(FBMatrixTest, CreatesAFrameBufferModelForTheDevice) {
    dev->fbPath = media.dir + "/fb1";
    FBMatrixOutput out(0, 0);
    Json::Value c;
    c["width"] = 16;
    c["height"] = 8;
    c["scaling"] = "x"; // not numeric: 1
    c["device"] = "/dev/fb1";
    ASSERT_TRUE(out.Init(c));
    // The name is "FB - " plus the device without its "/dev/" prefix.
    EXPECT_EQ(out.ModelName(), "FB - fb1");
    PixelOverlayModel* m = PixelOverlayManager::INSTANCE.getModel("FB - fb1");
    ASSERT_TRUE(m);
    EXPECT_EQ(out.channelCount, (unsigned)(m->getWidth() * m->getHeight() * 3));
    std::vector<unsigned char> channels(out.channelCount, 0x40);
    out.PrepData(channels.data());
    out.SendData(channels.data());
    out.Close();
}

TEST_F(FBMatrixTest, RefusedConfigurations) {
    const char* cases[] = {
        R"({})",
        R"({"width": 16, "height": 8, "device": "fb9"})",
        R"({"width": 0, "height": 8, "scaling": 1, "device": "fb9"})",
        R"({"width": 16, "height": 8, "scaling": 1, "device": "/dev/"})",
        R"({"modelName": "no such model"})",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        Json::Value c;
        // Asserted apart from Init, so a malformed literal cannot pass for a refused
        // configuration.
        ASSERT_TRUE(Json::Reader().parse(text, c));
        FBMatrixOutput out(0, 0);
        EXPECT_FALSE(out.Init(c));
        std::vector<unsigned char> channels(64, 0);
        out.PrepData(channels.data()); // harmless after a failed Init
        out.SendData(channels.data());
    }
}

} // namespace
