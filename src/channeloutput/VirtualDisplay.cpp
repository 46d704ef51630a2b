/*
 * Shows the lights of the virtual display map in a pixel overlay model. Init finds the model by
 * name, or gets one for a frame-buffer device, and makes the model's size the display size. It
 * then allocates the picture buffer, has the base class read the map and paint the background into
 * it, and passes the buffer to the model last. SendData works out each light's colour with the
 * base class, sets its dot through the model and marks the model dirty once per frame.
 */
#include "VirtualDisplay.h"

#include <cstdlib>

#include "MatrixConfig.h"
#include "Plugins.h"
#include "log.h"
#include "overlays/PixelOverlay.h"

namespace {
class VirtualDisplayPlugin : public RixPlugins::Plugin, public RixPlugins::ChannelOutputPlugin {
public:
    VirtualDisplayPlugin() : RixPlugins::Plugin("VirtualDisplay") {}
    ChannelOutput* createChannelOutput(unsigned int startChannel,
                                       unsigned int channelCount) override {
        return new VirtualDisplayOutput(startChannel, channelCount);
    }
};
} // namespace

extern "C" RixPlugins::Plugin* createPlugin() {
    return new VirtualDisplayPlugin();
}

VirtualDisplayOutput::VirtualDisplayOutput(unsigned int start, unsigned int count)
    : VirtualDisplayBaseOutput(start, count) {
    LogDebug(VB_CHANNELOUT, "VirtualDisplayOutput::VirtualDisplayOutput(%u, %u)\n", start, count);
}

VirtualDisplayOutput::~VirtualDisplayOutput() {
    LogDebug(VB_CHANNELOUT, "VirtualDisplayOutput::~VirtualDisplayOutput()\n");
    Close();
}

// Returns 0 on failure and 1 when the display is ready. Where both spellings of the model name are
// present, the one starting in lower case wins.
int VirtualDisplayOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "VirtualDisplayOutput::Init()\n");
    if (config.isMember("ModelName")) modelName = ConfigString(config["ModelName"]);
    if (config.isMember("modelName")) modelName = ConfigString(config["modelName"]);
    if (config.isMember("PixelSize")) pixelSize = ConfigInt(config["PixelSize"]);
    if (config.isMember("pixelSize")) pixelSize = ConfigInt(config["pixelSize"]);

    // Without a model name, the device and both sides are needed to get a model for the frame
    // buffer.
    if (modelName.empty()) {
        if (!config.isMember("width") || !config.isMember("height") ||
            !config.isMember("device")) {
            LogErr(VB_CHANNELOUT, "Empty Pixel Overlay Model name\n");
            return 0;
        }
        modelName = EnsureFBModel(ConfigString(config["device"]), ConfigInt(config["width"]),
                                  ConfigInt(config["height"]), 1);
        if (modelName.empty()) {
            LogErr(VB_CHANNELOUT, "Empty Pixel Overlay Model name\n");
            return 0;
        }
    }
    model = PixelOverlayManager::INSTANCE.getModel(modelName);
    if (!model) {
        LogErr(VB_CHANNELOUT, "Invalid Pixel Overlay Model: '%s'\n", modelName.c_str());
        return 0;
    }
    model->setState(PixelOverlayState(PixelOverlayState::Enabled));
    // The model's size wins over the configured one.
    config["width"] = model->getWidth();
    config["height"] = model->getHeight();
    if (!VirtualDisplayBaseOutput::Init(config)) {
        return 0;
    }
    if (width < 1 || height < 1) {
        LogErr(VB_CHANNELOUT, "Invalid Pixel Overlay Model: '%s'\n", modelName.c_str());
        return 0;
    }
    // The buffer has to exist before InitializePixelMap, which allocates one itself only for a
    // side of -1 and skips the background when there is none. Freeing first keeps a repeated Init
    // from leaking.
    FreeBuffer();
    virtBuffer = (unsigned char*)calloc((size_t)width * height, 3);
    if (!virtBuffer) {
        LogErr(VB_CHANNELOUT, "Unable to malloc buffer\n");
        return 0;
    }
    if (!InitializePixelMap()) {
        return 0;
    }
    // Comes after InitializePixelMap, so the background is already painted in the buffer.
    model->setData(virtBuffer);
    return 1;
}

int VirtualDisplayOutput::Close() {
    LogDebug(VB_CHANNELOUT, "VirtualDisplayOutput::Close()\n");
    // Close runs at set-up's shut-down and again from the destructor: the
    // buffer is freed once and forgotten.
    FreeBuffer();
    return VirtualDisplayBaseOutput::Close();
}

int VirtualDisplayOutput::SendData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "VirtualDisplayOutput::SendData(%p)\n", channelData);
    // Without a model, as when Init found none, the frame is ignored but still counted as taken.
    if (!model) {
        return (int)channelCount;
    }
    // Light channels count from the start of the whole channel buffer.
    const unsigned char* all = channelData - startChannel;
    // Lights are drawn in map order, so where dots overlap the later light shows.
    for (const virtualDisplayPixel& p : pixels) {
        unsigned char r, g, b;
        GetPixelColor(p, all, r, g, b);
        model->setPixelValue(p.displayX, p.displayY, r, g, b);
        if (pixelSize > 1) {
            // At size 2 the four neighbours are dimmed to about three quarters: 255 / 4 * 3 = 189
            // in integer steps. Larger sizes draw the same cross at full colour.
            if (pixelSize == 2) {
                r = (unsigned char)(r / 4 * 3);
                g = (unsigned char)(g / 4 * 3);
                b = (unsigned char)(b / 4 * 3);
            }
            // The edge tests drop neighbours outside the display; a light in a corner sets three
            // dots instead of five.
            if (p.displayX > 0) model->setPixelValue(p.displayX - 1, p.displayY, r, g, b);
            if (p.displayX < width - 1) model->setPixelValue(p.displayX + 1, p.displayY, r, g, b);
            if (p.displayY > 0) model->setPixelValue(p.displayX, p.displayY - 1, r, g, b);
            if (p.displayY < height - 1) model->setPixelValue(p.displayX, p.displayY + 1, r, g, b);
        }
    }
    model->setBufferIsDirty(true);
    return (int)channelCount;
}
