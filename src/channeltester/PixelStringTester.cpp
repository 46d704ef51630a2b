#include "channeltester/PixelStringTester.h"

#include <cstring>

namespace {

constexpr int kFull = 255;
constexpr int kCountBlock = 10;   // pixels of one colour
constexpr int kCountMarker = 50;  // every 50th pixel is white
constexpr int kTesterCount = 8;   // patterns 0 (none) to 7

// The colour triple starting at c (0 green, 1 red, 2 blue).
const int kCountColors[5] = {0, 255, 0, 0, 255};
const int kPortColors[3][3] = {{0, 255, 0}, {255, 0, 0}, {0, 0, 255}};

}  // namespace

OutputPortNumberPixelStringTester OutputPortNumberPixelStringTester::INSTANCE;
PixelCountPixelStringTester PixelCountPixelStringTester::INSTANCE_BYPORT(false);
PixelCountPixelStringTester PixelCountPixelStringTester::INSTANCE_BYSTRING(true);
PixelFadeStringTester PixelFadeStringTester::INSTANCE_RED(0);
PixelFadeStringTester PixelFadeStringTester::INSTANCE_GREEN(1);
PixelFadeStringTester PixelFadeStringTester::INSTANCE_BLUE(2);
PixelFadeStringTester PixelFadeStringTester::INSTANCE_WHITE(3);

PixelStringTester::~PixelStringTester() = default;

PixelStringTester* PixelStringTester::getPixelStringTester(int number) {
    static PixelStringTester* const table[kTesterCount] = {
        nullptr,
        &OutputPortNumberPixelStringTester::INSTANCE,
        &PixelCountPixelStringTester::INSTANCE_BYPORT,
        &PixelCountPixelStringTester::INSTANCE_BYSTRING,
        &PixelFadeStringTester::INSTANCE_RED,
        &PixelFadeStringTester::INSTANCE_GREEN,
        &PixelFadeStringTester::INSTANCE_BLUE,
        &PixelFadeStringTester::INSTANCE_WHITE,
    };
    if ((unsigned)number < (unsigned)kTesterCount) {
        return table[number];
    }
    return nullptr;
}

void PixelStringTester::fillInSmartReceiver(PixelString* port, VirtualString& segment,
                                            unsigned char* channelData, unsigned int& mapIndex,
                                            unsigned char*& out) const {
    unsigned int n = (unsigned)(segment.pixelCount * segment.channelsPerNode());
    for (unsigned int i = 0; i < n && mapIndex < port->outputMap.size(); i++) {
        *out++ = port->brightnessMaps[mapIndex][channelData[port->outputMap[mapIndex]]];
        mapIndex++;
    }
}

void PixelStringTester::walkPort(
    PixelString* port, unsigned char* channelData,
    const std::function<void(VirtualString&)>& segmentStart,
    const std::function<void(VirtualString&, int, unsigned char*)>& pixel) const {
    unsigned char* out = port->outputBuffer.get();
    unsigned int mapIndex = 0;
    for (auto& vs : port->virtualStrings) {
        if (vs.receiverType >= 0) {
            fillInSmartReceiver(port, vs, channelData, mapIndex, out);
            continue;
        }
        const int width = vs.channelsPerNode();
        segmentStart(vs);
        std::memset(out, 0, (size_t)vs.startNulls * width);
        out += vs.startNulls * width;
        for (int i = 0; i < vs.pixelCount; i++) {
            pixel(vs, i, out);
            out += width;
        }
        std::memset(out, 0, (size_t)vs.endNulls * width);
        out += vs.endNulls * width;
        mapIndex += (unsigned)vs.mapCount;
    }
}

void PixelStringTester::writeColor(const VirtualString& vs, unsigned char* pixel, int r, int g,
                                   int b) {
    const int width = vs.channelsPerNode();
    if (width == 1) {
        pixel[0] = vs.brightnessTable[r];
        return;
    }
    unsigned char* p = (width == 4 && vs.whiteOffset == 0) ? pixel + 1 : pixel;
    p[0] = vs.brightnessTable[r];
    p[1] = vs.brightnessTable[g];
    p[2] = vs.brightnessTable[b];
}

void PixelStringTester::writeAll(const VirtualString& vs, unsigned char* pixel, int value) {
    const int width = vs.channelsPerNode();
    for (int k = 0; k < width; k++) {
        pixel[k] = vs.brightnessTable[value];
    }
}

unsigned char* OutputPortNumberPixelStringTester::createTestData(PixelString* port, int cycle,
                                                                 float, unsigned char* channelData,
                                                                 unsigned int& newLength) {
    newLength = (unsigned)port->outputChannels;
    const int* color = kPortColors[((cycle % 3) + 3) % 3];
    int g = 0;
    walkPort(
        port, channelData, [](VirtualString&) {},
        [&](VirtualString& vs, int, unsigned char* pixel) {
            if (g <= port->portNumber) {
                writeAll(vs, pixel, kFull);
            } else {
                writeColor(vs, pixel, color[0], color[1], color[2]);
            }
            g++;
        });
    return port->outputBuffer.get();
}

unsigned char* PixelCountPixelStringTester::createTestData(PixelString* port, int cycle, float,
                                                           unsigned char* channelData,
                                                           unsigned int& newLength) {
    newLength = (unsigned)port->outputChannels;
    const int firstColor = ((cycle % 3) + 3) % 3;
    int c = firstColor;
    int n = 1;
    walkPort(
        port, channelData,
        [&](VirtualString&) {
            if (byString) {
                c = firstColor;
                n = 1;
            }
        },
        [&](VirtualString& vs, int, unsigned char* pixel) {
            if (n == kCountMarker) {
                writeAll(vs, pixel, kFull);
                c = (c + 1) % 3;
                n = 1;
                return;
            }
            writeColor(vs, pixel, kCountColors[c], kCountColors[c + 1], kCountColors[c + 2]);
            if (n % kCountBlock == 0) {
                c = (c + 1) % 3;
            }
            n++;
        });
    return port->outputBuffer.get();
}

unsigned char* PixelFadeStringTester::createTestData(PixelString* port, int, float percent,
                                                     unsigned char* channelData,
                                                     unsigned int& newLength) {
    newLength = (unsigned)port->outputChannels;
    std::memset(port->outputBuffer.get(), 0, (size_t)port->outputChannels);
    double p = (double)percent;
    double level = p < 0.5 ? 1.0 + p * 508.0 : 255.0 - (p - 0.5) * 508.0;
    // Keeps the conversion defined for a progress outside 0-1.
    if (!(level > -1e15 && level < 1e15)) {
        level = 0.0;
    }
    const int v = (int)((long long)level & 0xFF);
    int target = 0;
    bool every = false;
    uint8_t b = 0;
    walkPort(
        port, channelData,
        [&](VirtualString& vs) {
            b = vs.brightnessTable[v];
            const int width = vs.channelsPerNode();
            const int whiteFirst = (width == 4 && vs.whiteOffset == 0) ? 1 : 0;
            every = false;
            switch (colorIndex) {
                case 0:
                    target = vs.colorOrder.redOffset() + whiteFirst;
                    break;
                case 1:
                    target = vs.colorOrder.greenOffset() + whiteFirst;
                    break;
                case 2:
                    target = vs.colorOrder.blueOffset() + whiteFirst;
                    break;
                default:
                    if (width == 4) {
                        target = vs.whiteOffset == 0 ? 0 : 3;
                    } else {
                        every = true;
                    }
                    break;
            }
            if (width == 1) {
                target = 0;
            }
        },
        [&](VirtualString& vs, int, unsigned char* pixel) {
            const int width = vs.channelsPerNode();
            for (int k = 0; k < width; k++) {
                pixel[k] = (every || k == target) ? b : 0;
            }
        });
    return port->outputBuffer.get();
}
