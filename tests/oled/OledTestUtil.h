#pragma once
// A panel on a recording bus in a folder of its own, and reading it back.

#include <string>
#include <vector>

#include "DisplayBus.h"
#include "OledStreamDecoder.h"

// Decodes DIR/i2c.log and checks every frame against its N.pbm.
std::vector<OledDecodedFrame> DecodeAndCompareRecording(const std::string& dir, bool sh1107);

class RecordedPanel {
public:
    RecordedPanel(int type, bool flipped);
    ~RecordedPanel();

    int frames() const { return bus->framesWritten(); }
    std::vector<std::string> primitives(int frame) const;  // lines of N.txt
    std::vector<std::string> lastPrimitives() const { return primitives(frames()); }
    std::vector<std::string> logLines() const;
    // Decodes i2c.log and checks every frame against its N.pbm.
    std::vector<OledDecodedFrame> decodeAndCompare() const;

    std::string dir;
    RecordingDisplayBus* bus = nullptr;  // owned by the panel driver
    int type;
};
