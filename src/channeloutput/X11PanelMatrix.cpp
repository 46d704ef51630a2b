/*
 * Draws a layout of LED panels, enlarged, into an X11 window. Init builds things in order of need:
 * the panel map gives the canvas size, which sets the channel count, the sub-matrix target and the
 * window size, and the threaded base comes last. For each frame RawSendData pastes the
 * sub-matrices, then follows each panel's map from pixel to channels, passes the values through
 * the gamma table and fills one square per pixel. Close and the destructor stop the send thread
 * before the window goes.
 */
#include "X11PanelMatrix.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <X11/Xlib.h>

#include "MatrixConfig.h"
#include "Plugins.h"
#include "WarningHolder.h"
#include "log.h"

namespace {
class X11PanelMatrixPlugin : public RixPlugins::Plugin, public RixPlugins::ChannelOutputPlugin {
public:
    X11PanelMatrixPlugin() : RixPlugins::Plugin("X11PanelMatrix") {}
    ChannelOutput* createChannelOutput(unsigned int startChannel,
                                       unsigned int channelCount) override {
        return new X11PanelMatrixOutput(startChannel, channelCount);
    }
};

constexpr float kDefaultGamma = 2.2f;
} // namespace

extern "C" RixPlugins::Plugin* createPlugin() {
    return new X11PanelMatrixPlugin();
}

X11PanelMatrixOutput::X11PanelMatrixOutput(unsigned int start, unsigned int count)
    : ThreadedChannelOutput(start, count) {
    LogDebug(VB_CHANNELOUT, "X11PanelMatrixOutput::X11PanelMatrixOutput(%u, %u)\n", start, count);
    XInitThreads();
    useDoubleBuffer = 1;
}

X11PanelMatrixOutput::~X11PanelMatrixOutput() {
    LogDebug(VB_CHANNELOUT, "X11PanelMatrixOutput::~X11PanelMatrixOutput()\n");
    // Stopped here because the base destructor runs only after the window, the matrix and the
    // panel map have been destroyed.
    if (threadId.joinable()) {
        StopOutputThread(); // it draws into the window
    }
    window.Close();
}

int X11PanelMatrixOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "X11PanelMatrixOutput::Init(JSON)\n");
    panelWidth = ConfigInt(config["panelWidth"]);
    panelHeight = ConfigInt(config["panelHeight"]);
    if (panelWidth <= 0) {
        panelWidth = 32;
    }
    if (panelHeight <= 0) {
        panelHeight = 16;
    }
    invertedData = ConfigInt(config["invertedData"]);
    colorOrder = ConfigString(config["colorOrder"], "RGB");
    if (colorOrder.empty()) {
        colorOrder = "RGB";
    }
    panelMatrix = std::make_unique<PanelMatrix>(panelWidth, panelHeight, invertedData);
    if (!panelMatrix->AddPanels(config["panels"], colorOrder, outputs, longestChain)) {
        WarningHolder::AddWarning("X11PanelMatrix: invalid panel configuration");
        return 0;
    }
    panels = panelMatrix->PanelCount();
    // The canvas size comes from the placed panels, so it is read only once AddPanels has
    // succeeded.
    width = panelMatrix->Width();
    height = panelMatrix->Height();
    channelCount = (uint32_t)(width * height * 3);

    matrix = std::make_unique<Matrix>((int)startChannel, width, height);
    matrix->AddSubMatrices(config["subMatrices"]);

    float gamma = kDefaultGamma;
    if (config.isMember("gamma")) {
        // Text such as "abc" reads as 0 and so falls back to 2.2, as do numbers below 0.01 or
        // above 50.
        gamma = (float)atof(ConfigString(config["gamma"]).c_str());
        if (gamma < 0.01f || gamma > 50.0f) {
            gamma = kDefaultGamma;
        }
    }
    // Worked out once so that drawing needs only a lookup per channel. The ends stay at 0 and 255;
    // at gamma 2.2 a value of 128 becomes 56, and at 1.0 the table changes nothing.
    for (int i = 0; i < 256; i++) {
        float g = std::pow((float)i / 255.0f, gamma) * 255.0f;
        gammaCurve[i] = g > 255.0f ? 255 : (g < 0.0f ? 0 : (unsigned char)std::lround(g));
    }

    scale = config.isMember("scale") ? ConfigInt(config["scale"]) : 10;
    // Needed before the size check, which does not itself refuse a scale of 0 or less.
    if (scale < 1) {
        scale = 10;
    }
    title = ConfigString(config["title"], "X11PanelMatrix");
    if (!X11MatrixWindow::ScaledSizeFits("X11PanelMatrix", width, height, scale)) {
        return 0;
    }
    scaledWidth = width * scale;
    scaledHeight = height * scale;
    if (!window.Open(scaledWidth, scaledHeight, title)) {
        return 0;
    }
    return ThreadedChannelOutput::Init(config);
}

int X11PanelMatrixOutput::Close() {
    LogDebug(VB_CHANNELOUT, "X11PanelMatrixOutput::Close()\n");
    int r = ThreadedChannelOutput::Close(); // the send thread stops before the window goes
    window.Close();
    return r;
}

void X11PanelMatrixOutput::GetRequiredChannelRanges(
    const std::function<void(int, int)>& addRange) {
    // Both ends are inclusive: start 0 with a 64x32 canvas asks for 0 to 6143. The range fits the
    // canvas only after Init, which replaces the count given at construction.
    addRange((int)startChannel, (int)(startChannel + channelCount - 1));
}

void X11PanelMatrixOutput::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "X11PanelMatrixOutput::DumpConfig()\n");
    LogDebug(VB_CHANNELOUT, "    Panels        : %d\n", panels);
    LogDebug(VB_CHANNELOUT, "    Width         : %d\n", width);
    LogDebug(VB_CHANNELOUT, "    Height        : %d\n", height);
    LogDebug(VB_CHANNELOUT, "    Scale         : %d\n", scale);
    LogDebug(VB_CHANNELOUT, "    Scaled Width  : %d\n", scaledWidth);
    LogDebug(VB_CHANNELOUT, "    Scaled Height : %d\n", scaledHeight);
    ThreadedChannelOutput::DumpConfig();
}

void X11PanelMatrixOutput::RawSendData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "X11PanelMatrixOutput::RawSendData(%p)\n", channelData);
    // Init opens the window only after both the panel map and the matrix exist, so the matrix
    // needs no test of its own.
    if (!window.IsOpen() || !panelMatrix) {
        return;
    }
    matrix->OverlaySubMatrices(channelData);
    uint8_t* img = window.Pixels();
    for (int out = 0; out < PanelMatrix::kMaxOutputs; out++) {
        for (int index : panelMatrix->OutputPanels(out)) {
            const LEDPanel& p = panelMatrix->Panel(index);
            for (int y = 0; y < panelHeight; y++) {
                for (int x = 0; x < panelWidth; x++) {
                    // Three channel indexes per pixel, row by row within the panel: on a 32-wide
                    // panel, x 3 and y 1 start at entry 105. The first is shown as red, the second
                    // as green, the third as blue.
                    const int* m = &p.pixelMap[3 * ((size_t)y * panelWidth + x)];
                    unsigned char v0 = gammaCurve[channelData[m[0]]];
                    unsigned char v1 = gammaCurve[channelData[m[1]]];
                    unsigned char v2 = gammaCurve[channelData[m[2]]];
                    // Panels are drawn unrotated, so a turned panel's square
                    // may fall off the canvas: clip it.
                    int x0 = (p.xOffset + x) * scale;
                    int y0 = (p.yOffset + y) * scale;
                    // With scale 10 and a canvas 16 pixels wide, a pixel at column 20 gives x0 200
                    // and x1 160, so the inner loop draws nothing.
                    int x1 = std::min(x0 + scale, scaledWidth);
                    int y1 = std::min(y0 + scale, scaledHeight);
                    for (int sy = y0; sy < y1; sy++) {
                        uint8_t* d = img + 4 * ((size_t)sy * scaledWidth + x0);
                        for (int sx = x0; sx < x1; sx++, d += 4) {
                            // The fourth byte is left at the 0 set by Open; areas that no panel
                            // covers likewise stay black.
                            d[0] = v2;
                            d[1] = v1;
                            d[2] = v0;
                        }
                    }
                }
            }
        }
    }
    window.Show();
}
