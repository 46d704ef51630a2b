#pragma once
/*
 * Test patterns for pixel-string ports: while the channel tester runs on a
 * string output, the output asks the tester chosen by the test's pattern
 * number for each port's bytes instead of converting the channel data.
 * Selection segments of smart receivers are always sent as in normal output
 * so the receivers stay selected; null pixels stay dark and keep their
 * places, so the patterns line up with the pixels and later segments.
 *
 * Testers are single static instances, called on the channel-output thread
 * only; they write only the given port's output buffer.
 */

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "channeloutput/PixelString.h"

class PixelStringTester {
public:
    virtual ~PixelStringTester();
    // One port, one frame: fills and returns the port's outputBuffer and sets
    // newLength to the bytes to send. cycle is the test's frame counter,
    // percent its progress (0-1) within the cycle, channelData the channel
    // buffer with its spare bytes.
    virtual unsigned char* createTestData(PixelString* port, int cycle, float percent,
                                          unsigned char* channelData, unsigned int& newLength) = 0;

    // Writes the selection segment's bytes exactly as prepareOutput does,
    // from map position mapIndex; advances out and mapIndex.
    void fillInSmartReceiver(PixelString* port, VirtualString& segment, unsigned char* channelData,
                             unsigned int& mapIndex, unsigned char*& out) const;

    // None for 0; 8 and above and every negative number give the
    // current-based pixel count.
    static PixelStringTester* getPixelStringTester(int number);

protected:
    // Walks the port's segments in order: selection segments are filled in,
    // null pixels cleared, and pixel(segment, index in segment, first byte)
    // is called for every pixel; segmentStart(segment) before each pixel
    // segment. Returns the bytes walked.
    void walkPort(PixelString* port, unsigned char* channelData,
                  const std::function<void(VirtualString&)>& segmentStart,
                  const std::function<void(VirtualString&, int, unsigned char*)>& pixel) const;
    // A colour triple in the pixel's byte order through the segment's table;
    // the white byte of four-byte pixels is left alone, one-byte pixels take
    // the first component.
    static void writeColor(const VirtualString& vs, unsigned char* pixel, int r, int g, int b);
    static void writeAll(const VirtualString& vs, unsigned char* pixel, int value);
};

// Shows the port number as lit pixels: port 0 one pixel, port 5 six.
class OutputPortNumberPixelStringTester : public PixelStringTester {
public:
    static OutputPortNumberPixelStringTester INSTANCE;
    unsigned char* createTestData(PixelString* port, int cycle, float percent,
                                  unsigned char* channelData, unsigned int& newLength) override;
};

// Blocks of ten pixels in turning colours with a white pixel every 50, along
// the whole port or restarting at every segment.
class PixelCountPixelStringTester : public PixelStringTester {
public:
    static PixelCountPixelStringTester INSTANCE_BYPORT;
    static PixelCountPixelStringTester INSTANCE_BYSTRING;
    explicit PixelCountPixelStringTester(bool byString) : byString(byString) {}
    unsigned char* createTestData(PixelString* port, int cycle, float percent,
                                  unsigned char* channelData, unsigned int& newLength) override;

    const bool byString;
};

// One colour channel (0 red, 1 green, 2 blue, 3 white) fades up and down.
class PixelFadeStringTester : public PixelStringTester {
public:
    static PixelFadeStringTester INSTANCE_RED;
    static PixelFadeStringTester INSTANCE_GREEN;
    static PixelFadeStringTester INSTANCE_BLUE;
    static PixelFadeStringTester INSTANCE_WHITE;
    explicit PixelFadeStringTester(int colorIndex) : colorIndex(colorIndex) {}
    unsigned char* createTestData(PixelString* port, int cycle, float percent,
                                  unsigned char* channelData, unsigned int& newLength) override;

    const int colorIndex;
};

// Counts the pixels of every port from its current draw: after a quarter
// second of darkness that fixes each port's idle current, blocks of ten
// pixels are lit upward until a port draws nothing more, then single pixels
// find the last one; the counts go to the output-port monitor and the test
// stops itself. One instance shared by all ports, called for the ports of a
// frame in increasing port order.
class CurrentBasedPixelCountPixelStringTester : public PixelStringTester {
public:
    static CurrentBasedPixelCountPixelStringTester INSTANCE;
    unsigned char* createTestData(PixelString* port, int cycle, float percent,
                                  unsigned char* channelData, unsigned int& newLength) override;

    static constexpr unsigned int kOutputBytes = 2000;

protected:
    // The board: port currents in mA, count reports, the clock, the stop of
    // the test and the frame rate. Tests script them.
    virtual std::vector<float> readCurrents();
    virtual void reportPixelCount(int port, int count);
    virtual int64_t nowMS();
    virtual void stopTesting();
    virtual void setRefreshRate(float fps);

private:
    float currentOf(int port) const;
    void lightPixels(PixelString* port, int first, int count);

    int phase = 0;
    int64_t startTime = 0;
    int64_t frameTime = 0;
    int step = -1;
    int changes = 0;
    int stableRounds = 0;
    int previousTarget = 0;
    int lastPort = 65535;
    int target = -1;
    std::vector<float> currents;
    std::vector<float> baseline;
    std::vector<int> counts;
    std::vector<int> active;
    int firstPort = 65535;
};
