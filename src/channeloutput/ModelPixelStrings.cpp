/*
 * Renders configured pixel strings into rows of RGB bytes and passes them to an overlay model.
 * Init looks up the model, builds the strings and sizes two equal buffers. For each frame PrepData
 * writes modelBuffer, SendData copies it to sendBuffer under sendBufferLock, and RawSendData gives
 * that copy to the model under the same lock. PrepData has to run before SendData, or the previous
 * rows are sent again.
 */
#include "channeloutput/ModelPixelStrings.h"

#include <algorithm>
#include <cstring>

#include "Plugins.h"
#include "WarningHolder.h"
#include "log.h"
#include "overlays/PixelOverlay.h"
#include "overlays/PixelOverlayModel.h"

namespace {

// Map entries above this are the spare bytes (the always-zero and always-full
// sources), which are no channels the sequence must supply.
constexpr uint32_t kHighestRealSource = 8388604;

class ModelPixelStringsPlugin : public RixPlugins::Plugin, public RixPlugins::ChannelOutputPlugin {
public:
    ModelPixelStringsPlugin() : RixPlugins::Plugin("ModelPixelStrings") {}
    ChannelOutput* createChannelOutput(unsigned int startChannel,
                                       unsigned int channelCount) override {
        return new ModelPixelStringsOutput(startChannel, channelCount);
    }
};

}  // namespace

extern "C" RixPlugins::Plugin* createPlugin() {
    return new ModelPixelStringsPlugin();
}

ModelPixelStringsOutput::ModelPixelStringsOutput(unsigned int start, unsigned int count)
    : ThreadedChannelOutput(start, count) {
    LogDebug(VB_CHANNELOUT, "ModelPixelStringsOutput::ModelPixelStringsOutput(%u, %u)\n", start,
             count);
}

ModelPixelStringsOutput::~ModelPixelStringsOutput() {
    LogDebug(VB_CHANNELOUT, "ModelPixelStringsOutput::~ModelPixelStringsOutput()\n");
    // The send thread reads the buffers: it ends before they go.
    if (threadId.joinable()) {
        // Waiting for the base destructor would be too late: the members of this class are
        // destroyed before it runs.
        StopOutputThread();
    }
}

int ModelPixelStringsOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "ModelPixelStringsOutput::Init(JSON)\n");
    if (config.isMember("modelName")) {
        modelName = config["modelName"].isString() ? config["modelName"].asString() : "";
    }
    if (modelName.empty()) {
        LogErr(VB_CHANNELOUT, "Empty Pixel Overlay Model name\n");
        WarningHolder::AddWarning("ModelPixelStringsOutput: Empty Pixel Overlay Model name");
        return 0;
    }
    model = PixelOverlayManager::INSTANCE.getModel(modelName);
    if (!model) {
        LogErr(VB_CHANNELOUT, "Invalid Pixel Overlay Model: '%s'\n", modelName.c_str());
        WarningHolder::AddWarning("ModelPixelStringsOutput: Invalid Pixel Overlay Model: " +
                                  modelName);
        return 0;
    }
    model->setState(PixelOverlayState(PixelOverlayState::Enabled));

    const int width = std::max(model->getWidth(), 0);
    const int height = std::max(model->getHeight(), 0);
    const Json::Value& outputs = config["outputs"];
    if (outputs.isArray()) {
        for (Json::ArrayIndex i = 0; i < outputs.size(); i++) {
            auto ps = std::make_unique<PixelString>(false);
            if (!ps->Init(outputs[i], nullptr)) {
                // One string that fails to set up ends the whole Init, whereas one that is too
                // long is only left out.
                return 0;
            }
            // outputChannels counts bytes, three to a pixel: 152 bytes on a 50-pixel row divide to
            // 50 and pass, and PrepData then cuts them to 150.
            if (ps->outputChannels / 3 > width) {
                LogErr(VB_CHANNELOUT,
                       "ERROR, string length of %d is too long for model width of %d\n",
                       ps->outputChannels / 3, width);
                // A skipped string takes no row, so the next one moves up into its place.
                continue;
            }
            strings.push_back(std::move(ps));
        }
    }
    LogDebug(VB_CHANNELOUT, "   Found %d strings of pixels\n", (int)strings.size());
    // Surplus strings stay in the list: PrepData stops at the last row, but their channels are
    // still requested.
    if ((int)strings.size() > height) {
        LogWarn(VB_CHANNELOUT, "Model '%s' has %d rows for %d strings; the rest are not shown\n",
                modelName.c_str(), height, (int)strings.size());
    }
    // Three bytes per pixel, row after row. SendData copies modelBuffer.size() bytes, so both
    // buffers must keep the same length.
    modelBuffer.assign((size_t)width * height * 3, 0);
    sendBuffer.assign(modelBuffer.size(), 0);
    return ThreadedChannelOutput::Init(config);
}

int ModelPixelStringsOutput::Close() {
    LogDebug(VB_CHANNELOUT, "ModelPixelStringsOutput::Close()\n");
    return ThreadedChannelOutput::Close();
}

void ModelPixelStringsOutput::PrepData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "ModelPixelStringsOutput::PrepData(%p)\n", channelData);
    if (!model) {
        return;
    }
    const size_t rowBytes = (size_t)std::max(model->getWidth(), 0) * 3;
    // The row count follows from the buffer, not from the model's present height, so a changed
    // width cannot lead past its end: the 600 bytes of a 50 by 4 model hold 2 rows at width 100.
    const size_t rows = rowBytes ? modelBuffer.size() / rowBytes : 0;
    for (size_t i = 0; i < strings.size() && i < rows; i++) {
        const PixelString& ps = *strings[i];
        uint8_t* row = modelBuffer.data() + i * rowBytes;
        const size_t n = std::min((size_t)ps.outputChannels, rowBytes);
        const uint32_t* map = ps.outputMap.data();
        uint8_t* const* tables = ps.brightnessMaps.data();
        for (size_t j = 0; j < n; j++) {
            // map holds indexes into the whole channel data, with no startChannel added, and each
            // output byte has its own brightness table.
            row[j] = tables[j][channelData[map[j]]];
        }
    }
}

int ModelPixelStringsOutput::SendData(unsigned char* channelData) {
    {
        // Held only for the copy and released before the base call, so RawSendData is not shut out
        // while that runs.
        std::lock_guard<std::mutex> lock(sendBufferLock);
        std::memcpy(sendBuffer.data(), modelBuffer.data(), modelBuffer.size());
    }
    return ThreadedChannelOutput::SendData(channelData);
}

void ModelPixelStringsOutput::RawSendData(unsigned char*) {
    LogExcess(VB_CHANNELOUT, "ModelPixelStringsOutput::RawSendData()\n");
    if (!model) {
        return;
    }
    std::lock_guard<std::mutex> lock(sendBufferLock);
    // The lock stays held across the call, so SendData cannot overwrite the rows while the model
    // is being given them.
    model->setData(sendBuffer.data());
}

void ModelPixelStringsOutput::GetRequiredChannelRanges(
    const std::function<void(int, int)>& addRange) {
    // The starting values are crossed on purpose: with no real source found, lowest stays above
    // highest and no range is added.
    uint32_t lowest = kHighestRealSource;
    uint32_t highest = 0;
    for (const auto& ps : strings) {
        for (uint32_t entry : ps->outputMap) {
            if (entry > kHighestRealSource) {
                continue;
            }
            lowest = std::min(lowest, entry);
            highest = std::max(highest, entry);
        }
    }
    // A single source channel is a range too, else the sequence never reads it.
    if (lowest <= highest) {
        addRange((int)lowest, (int)highest);
    }
}

void ModelPixelStringsOutput::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "ModelPixelStringsOutput::DumpConfig()\n");
    for (size_t i = 0; i < strings.size(); i++) {
        LogDebug(VB_CHANNELOUT, "    String #%d\n", (int)i);
        strings[i]->DumpConfig();
    }
    ThreadedChannelOutput::DumpConfig();
}
