/*
 * Turns each frame of RGB channels into an enlarged picture in an X11 window. Init settles size
 * and scale, fixes the channel count to match and opens the window before the threaded base is
 * initialised. RawSendData then writes each frame straight into the window's pixel memory and has
 * it shown, so the window must outlive the send thread; Close and the destructor both stop that
 * thread first.
 */
#include "X11Matrix.h"

#include <cstring>

#include <X11/Xlib.h>

#include "MatrixConfig.h"
#include "Plugins.h"
#include "log.h"

namespace {
class X11MatrixPlugin : public RixPlugins::Plugin, public RixPlugins::ChannelOutputPlugin {
public:
    X11MatrixPlugin() : RixPlugins::Plugin("X11Matrix") {}
    ChannelOutput* createChannelOutput(unsigned int startChannel,
                                       unsigned int channelCount) override {
        return new X11MatrixOutput(startChannel, channelCount);
    }
};
} // namespace

// Unmangled so that it can be found by name; the panel output defines the same symbol, so the two
// cannot be linked into one library.
extern "C" RixPlugins::Plugin* createPlugin() {
    return new X11MatrixPlugin();
}

X11MatrixOutput::X11MatrixOutput(unsigned int start, unsigned int count)
    : ThreadedChannelOutput(start, count) {
    LogDebug(VB_CHANNELOUT, "X11MatrixOutput::X11MatrixOutput(%u, %u)\n", start, count);
    // Must come before the display is opened: the set-up and send threads share it, and
    // XLockDisplay has no effect without this call.
    XInitThreads();
    useDoubleBuffer = 1;
}

X11MatrixOutput::~X11MatrixOutput() {
    LogDebug(VB_CHANNELOUT, "X11MatrixOutput::~X11MatrixOutput()\n");
    if (threadId.joinable()) {
        StopOutputThread(); // it draws into the window
    }
    window.Close();
}

int X11MatrixOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "X11MatrixOutput::Init(JSON)\n");
    width = ConfigInt(config["width"]);
    height = ConfigInt(config["height"]);
    scale = ConfigInt(config["scale"]);
    // Also guards the size check below, which tests only upper limits on the scaled sides and
    // would let a negative scale through.
    if (scale < 1) {
        scale = 10;
    }
    title = ConfigString(config["title"], "X11Matrix");
    if (!X11MatrixWindow::ScaledSizeFits("X11Matrix", width, height, scale)) {
        return 0;
    }
    // The drawing reads the whole matrix from the frame copy, so the copy
    // must be exactly that large.
    channelCount = (uint32_t)(width * height * 3);
    scaledWidth = width * scale;
    scaledHeight = height * scale;
    if (!window.Open(scaledWidth, scaledHeight, title)) {
        return 0;
    }
    return ThreadedChannelOutput::Init(config);
}

int X11MatrixOutput::Close() {
    LogDebug(VB_CHANNELOUT, "X11MatrixOutput::Close()\n");
    int r = ThreadedChannelOutput::Close(); // the send thread stops before the window goes
    window.Close();
    return r;
}

void X11MatrixOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    addRange((int)startChannel, (int)(startChannel + channelCount - 1));
}

void X11MatrixOutput::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "X11MatrixOutput::DumpConfig()\n");
    LogDebug(VB_CHANNELOUT, "    Width         : %d\n", width);
    LogDebug(VB_CHANNELOUT, "    Height        : %d\n", height);
    LogDebug(VB_CHANNELOUT, "    Scale         : %d\n", scale);
    LogDebug(VB_CHANNELOUT, "    Scaled Width  : %d\n", scaledWidth);
    LogDebug(VB_CHANNELOUT, "    Scaled Height : %d\n", scaledHeight);
    ThreadedChannelOutput::DumpConfig();
}

void X11MatrixOutput::RawSendData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "X11MatrixOutput::RawSendData(%p)\n", channelData);
    if (!window.IsOpen()) {
        return;
    }
    uint8_t* img = window.Pixels();
    size_t rowBytes = (size_t)scaledWidth * 4;
    const unsigned char* c = channelData;
    for (int y = 0; y < height; y++) {
        // At width 64 and scale 10 a screen row is 2560 bytes, so matrix row 2 starts at byte
        // 51200. Only the first of its ten screen rows is built pixel by pixel, turning RGB into
        // blue, green, red; the other nine are copies.
        uint8_t* row = img + (size_t)y * scale * rowBytes;
        uint8_t* d = row;
        for (int x = 0; x < width; x++, c += 3) {
            for (int s = 0; s < scale; s++, d += 4) {
                d[0] = c[2];
                d[1] = c[1];
                d[2] = c[0];
                d[3] = 0;
            }
        }
        for (int s = 1; s < scale; s++) {
            memcpy(row + s * rowBytes, row, rowBytes);
        }
    }
    window.Show();
}
