#include <unistd.h>

#include "PipelineFixture.h"

#include <sys/stat.h>

#include "../effects/EffectFiles.h"
#include "Plugins.h"
#include "channeloutput/channeloutputthread.h"
#include "channeltester/ChannelTester.h"
#include "common.h"
#include "effects.h"
#include "mediaoutput/SDLOut.h"
#include "overlays/PixelOverlay.h"

namespace pipeline_test {
namespace {

// Channel 0 lies under bridge data, channel 8 only under the frame.
constexpr int kBridged = 0;
constexpr int kFrameOnly = 8;

struct Step {
    std::string who;
    int ms;
    uint8_t sawBridged;
    uint8_t sawFrameOnly;
};

class ComposeTest : public PipelineTest {
public:
    // Records what a step saw, then paints its own marker over both channels.
    void mark(const std::string& who, int ms, uint8_t* data, uint8_t marker) {
        steps.push_back(
            {who, ms, data ? data[kBridged] : (uint8_t)0, data ? data[kFrameOnly] : (uint8_t)0});
        if (data) {
            data[kBridged] = marker;
            data[kFrameOnly] = marker;
        }
    }
    std::vector<std::string> order() const {
        std::vector<std::string> out;
        for (const auto& s : steps) {
            out.push_back(s.who);
        }
        return out;
    }
    std::vector<Step> steps;
};

class MarkerPlugin : public RixPlugins::Plugin, public RixPlugins::ChannelDataPlugin {
public:
    explicit MarkerPlugin(ComposeTest* t) : Plugin("marker"), test(t) {}
    void modifySequenceData(int ms, uint8_t* data) override;
    void modifyChannelData(int ms, uint8_t* data) override;
    ComposeTest* test;
};

void MarkerPlugin::modifySequenceData(int ms, uint8_t* data) {
    test->mark("plugin-sequence", ms, data, 0xA1);
}
void MarkerPlugin::modifyChannelData(int ms, uint8_t* data) {
    test->mark("plugin-channel", ms, data, 0xA5);
}

TEST_F(ComposeTest, LayersInTheirFixedOrder) {
    // Channel 4 lies under every layer.
    constexpr int kAll = 4;
    writeSeq("c.mseq", 10, 200);
    ASSERT_EQ(sequence->OpenSequenceFile("c.mseq", 0, -1), 1);
    // The real layers. A looping one-frame effect paints 0xA2 over channels
    // 1-9; it starts the output thread, which the test then stops to
    // compose by hand.
    ASSERT_EQ(mkdir((dir_ + "/effects").c_str(), 0775), 0);
    ASSERT_TRUE(writeESEQ(dir_ + "/effects/mark.eseq", kBridged + 1,
                          {std::vector<uint8_t>(kFrameOnly + 1, 0xA2)}));
    const int effect = StartEffect("mark", 0, 1, false);
    ASSERT_GE(effect, 0);
    ASSERT_EQ(StopChannelOutputThread(), 0);
    // The thread composed the layers into the buffer: take a frame afresh.
    sequence->ReadSequenceData(true);
    const int frame = frameInBuffer();
    ASSERT_GE(frame, 0);
    const uint8_t frameValue = channelValue(frame, kFrameOnly);

    PluginManager::INSTANCE.addPlugin(new MarkerPlugin(this));
    bool layersActive = true;
    SDLOutput::overlayingProbe = [&] { return layersActive; };
    SDLOutput::processProbe = [this](unsigned int ms) { mark("video", (int)ms, nullptr, 0); };
    // A transparent overlay model over channels 1-9 paints 0xA3 on channels
    // 0 and 4 (its other bytes are 0 and leave the layers below alone).
    auto& overlays = PixelOverlayManager::INSTANCE;
    auto savedStart = overlays.startOutput;
    overlays.startOutput = nullptr;
    const std::string modelName = "compose-" + std::to_string(getpid());
    Json::Value record;
    record["Name"] = modelName;
    record["StartChannel"] = kBridged + 1;
    record["ChannelCount"] = kFrameOnly + 1;
    record["ChannelCountPerNode"] = 1;
    ASSERT_TRUE(overlays.addModel(record));
    PixelOverlayModel* model = overlays.getModel(modelName);
    ASSERT_NE(model, nullptr);
    model->clearData();
    model->getChannelData()[kBridged] = 0xA3;
    model->getChannelData()[kAll] = 0xA3;
    model->setState(PixelOverlayState(PixelOverlayState::Transparent));
    // A fill test paints 0xA4 over channels 4-8 (1-based 5-9).
    ASSERT_EQ(ChannelTester::INSTANCE.SetupTest(
                  std::string(R"({"enabled": 1, "mode": "RGBFill", "cycleMS": 1000,
                      "channelSet": "5-9", "color1": 164, "color2": 164, "color3": 164})")),
              1);
    out_->prepProbe = [this](unsigned char* d) { mark("output-prep", -1, d, 0xA6); };

    std::vector<uint8_t> bridge(4, 0xB0);
    sequence->SetBridgeData(bridge.data(), 0, 4, (uint64_t)GetTimeMS() + 60000);

    // Twice: the second pass starts again from the frame, so markers of the
    // first do not leak into it.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        steps.clear();
        sequence->ProcessSequenceData(1234);
        EXPECT_EQ(order(), (std::vector<std::string>{"plugin-sequence", "video", "plugin-channel",
                                                     "output-prep"}));
        ASSERT_EQ(steps.size(), 4u);
        EXPECT_EQ(steps[0].ms, 1234);
        EXPECT_EQ(steps[1].ms, 1234);
        EXPECT_EQ(steps[2].ms, 1234);
        // Bridge data lies over the frame; every layer sees the one before:
        // the overlay over the effect (channel 0), the test over the effect
        // (channel 8) and over the overlay (channel 4); the effect alone
        // over the plug-ins' sequence step (channel 2).
        EXPECT_EQ(steps[0].sawBridged, 0xB0);
        EXPECT_EQ(steps[0].sawFrameOnly, frameValue);
        EXPECT_EQ(steps[2].sawBridged, 0xA3);
        EXPECT_EQ(steps[2].sawFrameOnly, 0xA4);
        EXPECT_EQ((uint8_t)sequence->seqData[kAll], 0xA4);
        EXPECT_EQ((uint8_t)sequence->seqData[2], 0xA2);
        EXPECT_EQ(steps[3].sawBridged, 0xA5);
        EXPECT_TRUE(sequence->dataProcessed);
    }
    const size_t sent = out_->count();
    sequence->SendSequenceData();
    ASSERT_EQ(out_->count(), sent + 1);
    EXPECT_EQ(out_->frames().back().channels[kBridged], 0xA6);

    // Inactive layers are skipped; plug-ins and outputs always take part.
    // The stopped effect's channels are cleared in the next frame.
    layersActive = false;
    model->setBufferIsDirty(false);
    model->setState(PixelOverlayState(PixelOverlayState::Disabled));
    EXPECT_FALSE(overlays.hasActiveOverlays());
    EXPECT_EQ(StopEffect(effect), 1);
    ChannelTester::INSTANCE.StopTest();
    EXPECT_FALSE(ChannelTester::INSTANCE.Testing());
    steps.clear();
    sequence->ProcessSequenceData(0);
    EXPECT_EQ(order(),
              (std::vector<std::string>{"plugin-sequence", "plugin-channel", "output-prep"}));
    EXPECT_EQ(steps[1].sawFrameOnly, 0) << "the effect's range is cleared, nothing painted";
    EXPECT_EQ(IsEffectRunning(), 0);
    overlays.startOutput = savedStart;
}

} // namespace
} // namespace pipeline_test
