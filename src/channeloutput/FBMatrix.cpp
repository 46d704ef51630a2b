/*
 * Turns a block of RGB channels into the pixels of one overlay model. Init finds that model by
 * name, or has EnsureFBModel provide one from the device and size keys, and takes the block's
 * dimensions from it. Per frame, PrepData has to run before SendData: the first copies the channel
 * rows into picture, the second hands picture to the model. A null model marks an output that is
 * not set up, and both then leave the frame alone.
 */
#include "FBMatrix.h"

#include <cstring>

#include "ChannelOutputSetup.h"
#include "MatrixConfig.h"
#include "Plugins.h"
#include "WarningHolder.h"
#include "log.h"
#include "overlays/PixelOverlay.h"

namespace {
class FBMatrixPlugin : public RixPlugins::Plugin, public RixPlugins::ChannelOutputPlugin {
public:
    FBMatrixPlugin() : RixPlugins::Plugin("FBMatrix") {}
    ChannelOutput* createChannelOutput(unsigned int startChannel,
                                       unsigned int channelCount) override {
        return new FBMatrixOutput(startChannel, channelCount);
    }
};

// Returns false so that Init can report and leave in one statement; it converts to 0, the value
// Init gives for failure.
bool EmptyName() {
    LogErr(VB_CHANNELOUT, "Empty Pixel Overlay Model name\n");
    WarningHolder::AddWarning("VirtualMatrix: Empty Pixel Overlay Model name");
    return false;
}
} // namespace

extern "C" RixPlugins::Plugin* createPlugin() {
    return new FBMatrixPlugin();
}

FBMatrixOutput::FBMatrixOutput(unsigned int start, unsigned int count)
    : ChannelOutput(start, count) {
    LogDebug(VB_CHANNELOUT, "FBMatrixOutput::FBMatrixOutput(%u, %u)\n", start, count);
}

FBMatrixOutput::~FBMatrixOutput() {
    LogDebug(VB_CHANNELOUT, "FBMatrixOutput::~FBMatrixOutput()\n");
}

int FBMatrixOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "FBMatrixOutput::Init()\n");
    modelName = ConfigString(config["modelName"]);
    if (modelName.empty()) {
        // Without a name, all four keys must be present, though a scaling of 0 still counts as 1.
        if (!config.isMember("width") || !config.isMember("height") ||
            !config.isMember("scaling") || !config.isMember("device")) {
            return EmptyName();
        }
        int scaling = ConfigInt(config["scaling"], 1);
        if (scaling == 0) {
            scaling = 1;
        }
        modelName = EnsureFBModel(ConfigString(config["device"]), ConfigInt(config["width"]),
                                  ConfigInt(config["height"]), scaling);
        if (modelName.empty()) {
            return EmptyName();
        }
    }
    model = PixelOverlayManager::INSTANCE.getModel(modelName);
    if (!model) {
        LogErr(VB_CHANNELOUT, "Invalid Pixel Overlay Model: '%s'\n", modelName.c_str());
        WarningHolder::AddWarning("VirtualMatrix: Invalid Pixel Overlay Model: " + modelName);
        return 0;
    }
    width = model->getWidth();
    height = model->getHeight();
    // Worked out in 64 bits, because 40000 x 40000 x 3 is 4,800,000,000 and would wrap in 32.
    // Passing this test also bounds the int product below.
    if (width <= 0 || height <= 0 ||
        (uint64_t)startChannel + (uint64_t)width * height * 3 > RIX_CHANNEL_COUNT) {
        LogErr(VB_CHANNELOUT, "Model '%s' of %dx%d does not fit the channels from %u\n",
               modelName.c_str(), width, height, startChannel + 1);
        WarningHolder::AddWarning("VirtualMatrix: Invalid Pixel Overlay Model: " + modelName);
        model = nullptr;
        return 0;
    }
    // The model's size replaces the configured count: 64 x 32 gives 6144 channels.
    channelCount = (uint32_t)(width * height * 3);
    invert = ConfigInt(config["invert"]);
    picture.assign(channelCount, 0);

    if (PixelOverlayManager::INSTANCE.isAutoCreate()) {
        std::string base = ConfigString(config["description"], "VirtualMatrix");
        if (base.empty()) {
            base = "VirtualMatrix";
        }
        std::string name = base;
        // Tries the plain name first, then VirtualMatrix-1, VirtualMatrix-2 and so on until no
        // model has it, so two outputs with one description don't clash.
        for (int i = 1; PixelOverlayManager::INSTANCE.getModel(name); i++) {
            name = base + "-" + std::to_string(i);
        }
        PixelOverlayManager::INSTANCE.addAutoOverlayModel(name, startChannel, channelCount, 3, "H",
                                                          "TL", height, 1);
    }
    return ChannelOutput::Init(config);
}

int FBMatrixOutput::Close() {
    LogDebug(VB_CHANNELOUT, "FBMatrixOutput::Close()\n");
    return ChannelOutput::Close();
}

void FBMatrixOutput::PrepData(unsigned char* channelData) {
    if (!model) {
        return;
    }
    unsigned char* c = channelData + startChannel;
    LogExcess(VB_CHANNELOUT, "FBMatrixOutput::SendData(%p)\n", c);
    size_t rowBytes = (size_t)width * 3;
    for (int y = 0; y < height; y++) {
        // Flips top to bottom only; pixels keep their order within a row. With height 4, row 0
        // lands in row 3 and row 3 in row 0.
        int dest = invert ? height - 1 - y : y;
        memcpy(picture.data() + dest * rowBytes, c + y * rowBytes, rowBytes);
    }
}

int FBMatrixOutput::SendData(unsigned char* channelData) {
    if (!model) {
        return (int)channelCount;
    }
    model->setData(picture.data());
    // The pixels come from picture; channelData matters just for a Disabled model, which is
    // overlaid from here.
    if (model->getState().getState() == PixelOverlayState::Disabled) {
        model->doOverlay(channelData);
    }
    return (int)channelCount;
}

void FBMatrixOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    // The last channel is inclusive: start 0 with 64 x 32 asks for 0 to 6143.
    addRange((int)startChannel, (int)(startChannel + (uint32_t)(width * height * 3) - 1));
}

void FBMatrixOutput::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "VirtualMatrixOutput::DumpConfig()\n");
    LogDebug(VB_CHANNELOUT, "    model  : %s\n", modelName.c_str());
    LogDebug(VB_CHANNELOUT, "    width  : %d\n", width);
    LogDebug(VB_CHANNELOUT, "    height : %d\n", height);
    ChannelOutput::DumpConfig();
}
