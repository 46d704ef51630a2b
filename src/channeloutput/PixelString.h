#pragma once
/*
 * One physical pixel-string port (PixelString) and its segments
 * (VirtualString). Init builds, once, the port's output map (for every byte
 * that leaves the port, the channel-buffer index it comes from), a brightness
 * table per segment, the data-pin commands of smart-receiver selection and an
 * output buffer; prepareOutput then turns the channel buffer into the port's
 * bytes with one table lookup per byte.
 *
 * Init runs on the thread that creates the outputs, prepareOutput on the
 * channel-output thread; a port is only read after Init. No locks.
 */

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <jsoncpp/json/json.h>

#include "channeloutput/RixColorOrder.h"

// The most pixels of one segment, counting its start and end nulls.
constexpr int MAX_PIXEL_STRING_LENGTH = 1600;
// The size of the channel space: the highest start channel a segment may name.
constexpr int RIXD_MAX_CHANNELS = 8388608;
// Spare bytes after the channel buffer that always read 0 and 255.
constexpr uint32_t PIXEL_STRING_ZERO_SOURCE = 8388608;
constexpr uint32_t PIXEL_STRING_FULL_SOURCE = 8388612;
// Output buffers are never smaller than this, whatever the port's length.
constexpr int PIXEL_STRING_MIN_BUFFER = 2400;
// The segment lists of receivers A to F.
constexpr int MAX_SMART_RECEIVERS = 6;
extern const char* const SMART_RECEIVER_LABELS[MAX_SMART_RECEIVERS];

class VirtualString {
public:
    VirtualString();
    // A smart-receiver selection segment of the given kind (0-3).
    explicit VirtualString(int kind);

    // Bytes per pixel: 1 for a selection segment or a single-channel order,
    // else 3, or 4 with a white channel.
    int channelsPerNode() const;

    int32_t startChannel = 0;
    int32_t pixelCount = 0;
    int32_t groupCount = 0;
    int32_t reverse = 0;
    RixColorOrder colorOrder = RixColorOrder::kRGB;
    int32_t startNulls = 0;
    int32_t endNulls = 0;
    int32_t zigZag = 0;
    int32_t brightness = 100;
    float gamma = 1.0f;
    uint8_t brightnessTable[256];
    int32_t whiteOffset = -1;  // -1 none, 0 first, 3 last
    int8_t receiverType = -1;  // -1 pixels, 0-3 selection segment kind
    uint8_t offBytesBefore = 0;
    uint8_t onBytes = 0;
    uint8_t offBytesAfter = 0;
    std::string description;

    // The segment's part of the port map, set when the port is built.
    uint32_t* mapStart = nullptr;
    int32_t mapCount = 0;
};

struct GPIOCommand {
    int32_t port;
    int32_t offset;  // byte position within the port's output
    int32_t enable;  // 1: drive the data pin from this byte on, 0: stop
    int32_t unused;  // always 0
};

class PixelString {
public:
    explicit PixelString(bool supportsSmartReceivers = false);
    // The brightness-table pointers point into the port's own segments.
    PixelString(const PixelString&) = delete;
    PixelString& operator=(const PixelString&) = delete;

    // Reads the port and builds everything. The pin configuration (may be
    // null) is the port's entry of the board's string configuration.
    bool Init(Json::Value port, Json::Value* pinConfig = nullptr);

    bool ReadVirtualString(Json::Value& segment, VirtualString& out) const;
    void AddVirtualString(const VirtualString& vs);
    // One pixel of three zero bytes.
    void AddNullPixelString();
    void SetupMap(int position, const VirtualString& vs);
    void FlipPixels(int first, int last, int width);

    // Fills and returns outputBuffer (outputChannels valid bytes). channelData
    // is the channel buffer with its spare bytes.
    uint8_t* prepareOutput(uint8_t* channelData);

    void DumpConfig() const;
    void DumpMap(const char* label) const;

    // Offers the segments of one output's ports to the overlay manager as
    // models, one per name not known yet. Runs on the thread that sets up
    // the outputs.
    static void AutoCreateOverlayModels(const std::vector<PixelString*>& ports);

    // Makes one port per entry of outputs, entry i given entry i of
    // pinOutputs (when that is an array long enough) as its pin
    // configuration, and appends each to ports and ptrs in order. anyBytes
    // tells whether any port has channels. False when a port's configuration
    // is refused.
    static bool CreatePorts(const Json::Value& outputs, Json::Value* pinOutputs,
                            bool supportsSmartReceivers,
                            std::vector<std::unique_ptr<PixelString>>& ports,
                            std::vector<PixelString*>& ptrs, bool& anyBytes);

    // The name under which the port is handed to the output monitor.
    static std::string MonitorPortName(int portNumber);

    // Hands `addRange` the first and last source channel a map reads (the
    // always-0 and always-255 sources do not count); nothing when it reads
    // none. A single channel is a range too, else the sequence never reads it.
    static void AddMapSourceRange(const uint32_t* map, size_t count,
                                  const std::function<void(int, int)>& addRange);

    int32_t portNumber = 0;
    int32_t outputChannels = 0;
    std::unique_ptr<uint8_t[]> outputBuffer;
    std::vector<VirtualString> virtualStrings;
    std::vector<GPIOCommand> gpioCommands;
    std::vector<uint32_t> outputMap;
    std::vector<uint8_t*> brightnessMaps;
    bool supportsSmartReceivers;

private:
    // Reads one receiver's segment list; false when a segment is invalid.
    bool readSegmentList(Json::Value& port, const char* key);
    void writePixelMap(int position, const VirtualString& vs);
    void writeSelectionMap(int position, const VirtualString& vs);
    void addOffRun(int& position, int count);
};
