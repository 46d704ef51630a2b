/*
 * Builds the bytes a pixel port sends while a test runs. A pattern number picks a shared instance,
 * whose createTestData is then called per port and frame. The simple patterns keep no state
 * between calls: walkPort steps through the segments and hands each pixel to a callback. The
 * current-based count skips that walk and is a state machine spread over many frames: darkness,
 * coarse search, fine search, report. Its members are shared by all ports, so it depends on ports
 * arriving in increasing order within a frame.
 */
#include "channeltester/PixelStringTester.h"

#include <algorithm>
#include <cstring>

#include "OutputMonitor.h"
#include "Timers.h"
#include "channeloutput/channeloutputthread.h"
#include "channeltester/ChannelTester.h"
#include "common.h"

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
CurrentBasedPixelCountPixelStringTester CurrentBasedPixelCountPixelStringTester::INSTANCE;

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
    // As unsigned, -1 becomes a huge number, so this one comparison sends negatives to the
    // fallback together with 8 and above.
    if ((unsigned)number < (unsigned)kTesterCount) {
        return table[number];
    }
    return &CurrentBasedPixelCountPixelStringTester::INSTANCE;
}

void PixelStringTester::fillInSmartReceiver(PixelString* port, VirtualString& segment,
                                            unsigned char* channelData, unsigned int& mapIndex,
                                            unsigned char*& out) const {
    unsigned int n = (unsigned)(segment.pixelCount * segment.channelsPerNode());
    // Each byte uses up one map entry and goes through the brightness table of that map position.
    // The second condition keeps a segment longer than the rest of the map from reading past its
    // end.
    for (unsigned int i = 0; i < n && mapIndex < port->outputMap.size(); i++) {
        *out++ = port->brightnessMaps[mapIndex][channelData[port->outputMap[mapIndex]]];
        mapIndex++;
    }
}

void PixelStringTester::walkPort(
    PixelString* port, unsigned char* channelData,
    const std::function<void(VirtualString&)>& segmentStart,
    const std::function<void(VirtualString&, int, unsigned char*)>& pixel) const {
    // out and mapIndex advance side by side: out over the bytes sent, mapIndex over the channel
    // map. Receiver segments move both inside fillInSmartReceiver, hence the continue below.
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
            // The callback has to write every byte it wants changed; out moves on by the full
            // width whatever it wrote, so later pixels keep their places.
            pixel(vs, i, out);
            out += width;
        }
        std::memset(out, 0, (size_t)vs.endNulls * width);
        out += vs.endNulls * width;
        // Pixel patterns never read the map, but the entries of this segment must still be
        // skipped, or the next receiver segment would send the selection bytes of the wrong
        // channels.
        mapIndex += (unsigned)vs.mapCount;
    }
}

void PixelStringTester::writeColor(const VirtualString& vs, unsigned char* pixel, int r, int g,
                                   int b) {
    const int width = vs.channelsPerNode();
    // One-byte pixels leave early because writing three components would spill into the following
    // pixels.
    if (width == 1) {
        pixel[0] = vs.brightnessTable[r];
        return;
    }
    // With the white byte in front the colours occupy bytes 1 to 3, otherwise they start at byte
    // 0.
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
    // Adding 3 before the second remainder keeps the index in 0-2 for negative cycles too: -1
    // gives -1, then 2.
    const int* color = kPortColors[((cycle % 3) + 3) % 3];
    int g = 0;
    walkPort(
        port, channelData, [](VirtualString&) {},
        [&](VirtualString& vs, int, unsigned char* pixel) {
            // g runs along the whole port and does not restart at a segment. On port 2, pixels 0
            // to 2 have all their bytes lit and pixel 3 onward shows the colour of this cycle.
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
            // Without byString, colour and position carry over from one segment to the next, so
            // the count spans the port.
            if (byString) {
                c = firstColor;
                n = 1;
            }
        },
        [&](VirtualString& vs, int, unsigned char* pixel) {
            // The marker replaces the tenth pixel of the fifth block. Starting with colour 0,
            // pixels 1-10 use 0, 11-20 use 1, 21-30 use 2, 31-40 use 0, 41-49 use 1, pixel 50 is
            // the marker and 51 starts colour 2. The early return leaves n at 1 for that next
            // pixel.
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
    // A triangle over the cycle: 0 gives 1, 0.25 gives 128, 0.5 gives 255 and 1 is back at 1.
    double level = p < 0.5 ? 1.0 + p * 508.0 : 255.0 - (p - 0.5) * 508.0;
    // Keeps the conversion defined for a progress outside 0-1.
    if (!(level > -1e15 && level < 1e15)) {
        level = 0.0;
    }
    // The mask keeps the table index in 0-255 when progress overruns the cycle: 1.1 gives about
    // -49.8, cut to -49, which becomes 207.
    const int v = (int)((long long)level & 0xFF);
    int target = 0;
    bool every = false;
    uint8_t b = 0;
    walkPort(
        port, channelData,
        [&](VirtualString& vs) {
            // Looked up once per segment, since each segment has its own brightness table.
            b = vs.brightnessTable[v];
            const int width = vs.channelsPerNode();
            // The colour offsets count within the three colour bytes, so a leading white byte
            // shifts them by one: red offset 1 means byte 2 of the pixel.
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
                    // Four-byte pixels fade their own white byte; narrower ones have none and fade
                    // all their bytes together.
                    if (width == 4) {
                        target = vs.whiteOffset == 0 ? 0 : 3;
                    } else {
                        every = true;
                    }
                    break;
            }
            // A one-byte pixel has only byte 0, so it fades whichever colour was chosen.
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

namespace {

constexpr int64_t kIdleMS = 250;          // darkness that fixes the idle currents
constexpr float kCountingRate = 40.0f;    // frames per second while counting
constexpr int kBlock = 10;                // pixels lit together in the coarse search
constexpr int kFramesPerBlock = 3;
constexpr int kCoarseLimit = 500;         // ports not ended by this pixel count 0
constexpr float kCoarseThreshold = 15.0f; // mA above idle that a lit block draws
constexpr float kFineThreshold = 12.0f;   // mA above idle that one lit pixel draws
constexpr int kFineFrames = 11;           // an evaluation every 12 frames
constexpr int kFirstFinePhase = 4;
constexpr int kLastFinePhase = 19;
constexpr int kDarkAfterFine = 20;
constexpr int kReportPhase = 21;
constexpr int kStableRounds = 2;
constexpr int64_t kStopInPastMS = 50;     // a timer already due

}  // namespace

std::vector<float> CurrentBasedPixelCountPixelStringTester::readCurrents() {
    return OutputMonitor::INSTANCE.GetPortCurrentValues();
}

void CurrentBasedPixelCountPixelStringTester::reportPixelCount(int port, int count) {
    OutputMonitor::INSTANCE.SetPixelCount(port, count);
}

int64_t CurrentBasedPixelCountPixelStringTester::nowMS() { return GetTimeMS(); }

// StopTest is handed to an already due timer instead of being run in the middle of building a
// frame, because disabling a test involves a 150 ms pause.
void CurrentBasedPixelCountPixelStringTester::stopTesting() {
    static const std::function<void()> STOP_TESTING = [] { ChannelTester::INSTANCE.StopTest(); };
    Timers::INSTANCE.addTimer("Stop Pixel Count", nowMS() - kStopInPastMS, STOP_TESTING);
}

void CurrentBasedPixelCountPixelStringTester::setRefreshRate(float fps) {
    SetChannelOutputRefreshRate(fps);
}

// A port past the monitor's list reads 0 mA.
float CurrentBasedPixelCountPixelStringTester::currentOf(int port) const {
    return port >= 0 && (size_t)port < currents.size() ? currents[port] : 0.0f;
}

// Positions count from the start of the buffer in the first segment's pixel width, ignoring
// segment borders and nulls. The bytes are full on, past any brightness table, so dimming does not
// lower the measured current. The range is cut at kOutputBytes: with three-byte pixels, pixel 666
// gets only bytes 1998 and 1999.
void CurrentBasedPixelCountPixelStringTester::lightPixels(PixelString* port, int first, int n) {
    const int width = port->virtualStrings.empty() ? 3 : port->virtualStrings[0].channelsPerNode();
    const int64_t from = (int64_t)first * width;
    const int64_t to = std::min<int64_t>((int64_t)(first + n) * width, kOutputBytes);
    if (from >= 0 && from < to) {
        std::memset(port->outputBuffer.get() + from, 0xFF, (size_t)(to - from));
    }
}

unsigned char* CurrentBasedPixelCountPixelStringTester::createTestData(PixelString* port,
                                                                       int cycle, float,
                                                                       unsigned char*,
                                                                       unsigned int& newLength) {
    const int p = std::max(port->portNumber, 0);
    // Ports rise within a frame, so a number not above the previous one opens a new frame: after
    // 0, 1, 2 comes 0. A lone port opens one at each call, and the initial 65535 makes the very
    // first call count too.
    const bool firstOfFrame = p <= lastPort;
    // The length is fixed, not taken from the port's configured channels, so pixels beyond the
    // configured count can be lit and found. The port's buffer must hold at least this many bytes.
    newLength = kOutputBytes;
    unsigned char* out = port->outputBuffer.get();
    std::memset(out, 0, kOutputBytes);
    auto cover = [&](std::vector<int>& v) {
        if (v.size() < (size_t)p + 1) {
            v.resize((size_t)p + 1, 0);
        }
    };
    // The baseline only ever falls, so an idle value that was read too high is corrected by a
    // later, lower reading.
    auto lowerBaseline = [&]() {
        for (size_t i = 0; i < baseline.size(); i++) {
            baseline[i] = std::min(baseline[i], currentOf((int)i));
        }
    };

    // Runs for every port while the cycle is 0, so the dark period is timed from the last such
    // call. In counts, -1 means still searching and any other value is the index of the last pixel
    // found so far.
    if (cycle == 0) {
        firstPort = std::min(firstPort, p);
        changes = 0;
        stableRounds = 0;
        phase = 0;
        startTime = frameTime = nowMS();
        baseline.clear();
        currents.clear();
        cover(counts);
        cover(active);
        counts[p] = -1;
        active[p] = 1;
        if (firstOfFrame) {
            setRefreshRate(kCountingRate);
        }
    }
    // The clock is read once per frame so that all its ports agree on whether the dark period is
    // over.
    if (firstOfFrame) {
        frameTime = nowMS();
    }
    if (frameTime - startTime < kIdleMS) {
        cover(active);
        cover(counts);
        active[p] = 1;
        if (firstOfFrame) {
            const std::vector<float> idle = readCurrents();
            // The first reading becomes the baseline and later ones keep the minimum per port:
            // 120, 90 and 100 mA leave 90.
            if (baseline.empty()) {
                baseline = idle;
                for (size_t i = 0; i < counts.size(); i++) {
                    reportPixelCount((int)i, -1);
                }
            } else {
                for (size_t i = 0; i < baseline.size(); i++) {
                    baseline[i] = std::min(baseline[i], i < idle.size() ? idle[i] : 0.0f);
                }
            }
        }
        target = -1;
        step = 0;
        lastPort = p;
        return out;
    }
    cover(counts);
    cover(active);
    // Ports that take no part get 0, since a -1 that nobody resolves would hold up the end of the
    // coarse search.
    if (phase == 0) {
        phase = 1;
        for (size_t i = 0; i < counts.size(); i++) {
            counts[i] = active[i] ? -1 : 0;
        }
    }
    if (phase == 1 && std::all_of(counts.begin(), counts.end(), [](int c) { return c >= 0; })) {
        phase = 2;
        // Starts at 1 because step 0 marks an evaluation in the fine search, and the currents at
        // hand still belong to the coarse blocks.
        step = 1;
    }
    if (phase == 1) {
        // Integer division holds a block for three steps: 0-2 light from pixel 0, 3-5 from pixel
        // 10, 6-8 from pixel 20.
        const int T = (step / kFramesPerBlock) * kBlock;
        if (firstOfFrame || currents.empty()) {
            step++;
            // The currents read next were caused by the block already lit, so that block's start
            // is kept for judging them.
            previousTarget = currents.empty() ? 0 : target;
            currents = readCurrents();
            lowerBaseline();
            target = T;
            // The last block tried starts at 500; ports still drawing current after it are given
            // up as 0.
            if (T > kCoarseLimit) {
                for (int& c : counts) {
                    if (c == -1) {
                        c = 0;
                    }
                }
                step = 1;
                phase = 2;
            }
        }
        // Judges a port only when the block has just moved on. If the block from 50 added less
        // than 15 mA, the last pixel is at most 49, and the fine search goes down from there. A
        // port without a baseline cannot be judged and gets 0.
        if (previousTarget >= 0 && previousTarget != T && counts[p] == -1 && !currents.empty()) {
            if ((size_t)p >= baseline.size()) {
                counts[p] = 0;
            } else if (currentOf(p) - baseline[p] < kCoarseThreshold) {
                counts[p] = previousTarget > 0 ? previousTarget - 1 : 0;
            }
        }
        if (phase == 1) {
            lightPixels(port, T, kBlock);
        }
    }
    // These phases light nothing and advance with each port call, not each frame.
    if (phase == 2 || phase == 3 || phase == kDarkAfterFine) {
        phase++;
    } else if (phase >= kFirstFinePhase && phase <= kLastFinePhase) {
        // Only the lowest port moves step and phase, so a round lasts 12 frames however many ports
        // there are.
        if (p == firstPort) {
            if (phase == kFirstFinePhase || changes != 0) {
                stableRounds = 0;
            } else {
                // Counted in frames, not rounds: after a round that moved no port, three calls in
                // a row see changes at 0. They take stableRounds to 1, then 2, and the third ends
                // the search.
                if (stableRounds == kStableRounds) {
                    phase = kDarkAfterFine;
                }
                stableRounds++;
            }
            if (step != kFineFrames) {
                step++;
            } else {
                // Read before any count moves, while the previous frames' pixels are what the
                // currents reflect; the other ports use the same reading later in this frame.
                // Raising phase each round also bounds the search, even if counts keep falling.
                currents = readCurrents();
                phase++;
                step = 0;
                changes = 0;
            }
        }
        int c = counts[p];
        if (c > 0) {
            const float base = (size_t)p < baseline.size() ? baseline[p] : 0.0f;
            // Steps down one pixel per round until one draws current. With 47 pixels the coarse
            // search leaves 49; pixels 49, 48 and 47 stay dark, and 46 holds.
            if (step == 0 && currentOf(p) - base < kFineThreshold) {
                c--;
                counts[p] = c;
                changes++;
            }
            lightPixels(port, c, 1);
        }
    } else if (phase == kReportPhase) {
        // Turns the last index into a count: 46 is reported as 47, while 0 or less is reported as
        // 0. The phase stays here, so reports and the stop request repeat until the test ends.
        for (size_t i = 0; i < active.size(); i++) {
            if (active[i]) {
                reportPixelCount((int)i, i < counts.size() && counts[i] > 0 ? counts[i] + 1 : 0);
            }
        }
        if (p == firstPort) {
            stopTesting();
        }
    }
    // The dark-period return stores this as well; an exit that skipped it would break the
    // detection of new frames.
    lastPort = p;
    return out;
}
