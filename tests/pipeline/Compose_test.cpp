#include <unistd.h>

#include "PipelineFixture.h"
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
    writeSeq("c.mseq", 10, 200);
    ASSERT_EQ(sequence->OpenSequenceFile("c.mseq", 0, -1), 1);
    ASSERT_EQ(StopChannelOutputThread(), 0);
    ASSERT_EQ(frameInBuffer(), 0);
    const uint8_t frameValue = channelValue(0, kFrameOnly);

    PluginManager::INSTANCE.addPlugin(new MarkerPlugin(this));
    bool layersActive = true;
    effectsProbes.running = [&] { return layersActive ? 1 : 0; };
    effectsProbes.overlay = [this](char* d) { mark("effects", -1, (uint8_t*)d, 0xA2); };
    SDLOutput::overlayingProbe = [&] { return layersActive; };
    SDLOutput::processProbe = [this](unsigned int ms) { mark("video", (int)ms, nullptr, 0); };
    // A transparent overlay model over channels 1-9 paints its marker on
    // both channels (its other bytes are 0 and leave the frame alone).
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
    model->getChannelData()[kFrameOnly] = 0xA3;
    model->setState(PixelOverlayState(PixelOverlayState::Transparent));
    ChannelTester::INSTANCE.testingProbe = [&] { return layersActive; };
    ChannelTester::INSTANCE.overlayProbe = [this](char* d) {
        mark("tester", -1, (uint8_t*)d, 0xA4);
    };
    out_->prepProbe = [this](unsigned char* d) { mark("output-prep", -1, d, 0xA6); };

    std::vector<uint8_t> bridge(4, 0xB0);
    sequence->SetBridgeData(bridge.data(), 0, 4, (uint64_t)GetTimeMS() + 60000);

    // Twice: the second pass starts again from the frame, so markers of the
    // first do not leak into it.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        steps.clear();
        sequence->ProcessSequenceData(1234);
        EXPECT_EQ(order(),
                  (std::vector<std::string>{"plugin-sequence", "effects", "video", "tester",
                                            "plugin-channel", "output-prep"}));
        ASSERT_EQ(steps.size(), 6u);
        EXPECT_EQ(steps[0].ms, 1234);
        EXPECT_EQ(steps[2].ms, 1234);
        EXPECT_EQ(steps[4].ms, 1234);
        // Bridge data lies over the frame; every layer sees the one before.
        EXPECT_EQ(steps[0].sawBridged, 0xB0);
        EXPECT_EQ(steps[0].sawFrameOnly, frameValue);
        EXPECT_EQ(steps[1].sawBridged, 0xA1);
        // The overlay model painted between the effects and the tester.
        EXPECT_EQ(steps[3].sawBridged, 0xA3);
        EXPECT_EQ(steps[3].sawFrameOnly, 0xA3);
        EXPECT_EQ(steps[4].sawBridged, 0xA4);
        EXPECT_EQ(steps[5].sawBridged, 0xA5);
        EXPECT_TRUE(sequence->dataProcessed);
    }
    const size_t sent = out_->count();
    sequence->SendSequenceData();
    ASSERT_EQ(out_->count(), sent + 1);
    EXPECT_EQ(out_->frames().back().channels[kBridged], 0xA6);

    // Inactive layers are skipped; plug-ins and outputs always take part.
    layersActive = false;
    model->setBufferIsDirty(false);
    model->setState(PixelOverlayState(PixelOverlayState::Disabled));
    EXPECT_FALSE(overlays.hasActiveOverlays());
    steps.clear();
    sequence->ProcessSequenceData(0);
    EXPECT_EQ(order(),
              (std::vector<std::string>{"plugin-sequence", "plugin-channel", "output-prep"}));
    EXPECT_EQ(steps[1].sawFrameOnly, 0xA1) << "a disabled model still painted";
    overlays.startOutput = savedStart;
}

} // namespace
} // namespace pipeline_test
