#pragma once
/*
 * Common base of the virtual displays: every light of the user's layout
 * (media "config/virtualdisplaymap") is a dot at its preview position,
 * scaled and centred into a display buffer and coloured from its channels.
 *
 * Threads: Init and InitializePixelMap on the set-up thread; DrawPixels and
 * the derived frame operations on the channel-output thread.
 */

#include <cstdint>
#include <string>
#include <vector>

#include "ChannelOutput.h"

struct virtualDisplayPixel {
    int x;
    int y;
    int z;
    int displayX;
    int displayY;
    int spare;
    int channel;  // 0-based, in the whole channel buffer
    int rOffset;
    int gOffset;
    int bOffset;
    int cpp;      // channels per light: 1, 3 or 4
    uint8_t fixedR;
    uint8_t fixedG;
    uint8_t fixedB;
    int kind;
};

enum VirtualDisplayPixelKind {
    kVDRGB = 0,
    kVDRBG = 1,
    kVDGRB = 2,
    kVDGBR = 3,
    kVDBRG = 4,
    kVDBGR = 5,
    kVDRGBW = 6,
    kVDRed = 7,
    kVDWhite = 8,
    kVDBlue = 9,
    kVDGreen = 10,
    kVDFixed = 11,
};

class VirtualDisplayBaseOutput : public ChannelOutput {
public:
    // Preview sides: the event stream's longest positions hold 18 bits.
    static constexpr int kMaxPreviewSide = 262143;
    // Lights reading channels at or past this index have no source.
    static constexpr int kNoChannel = 8388608;

    VirtualDisplayBaseOutput(unsigned int startChannel, unsigned int channelCount);
    virtual ~VirtualDisplayBaseOutput();

    virtual int Init(Json::Value config) override;
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    virtual void DumpConfig() override;
    virtual void DrawPixels(unsigned char* channelData);

    bool InitializePixelMap();
    void LoadBackgroundImage();
    void DrawPixel(int rOffset, int gOffset, int bOffset, unsigned char r, unsigned char g,
                   unsigned char b);
    // The light's colour from the whole channel buffer.
    static void GetPixelColor(const virtualDisplayPixel& p, const unsigned char* channelData,
                              unsigned char& r, unsigned char& g, unsigned char& b);

    // Read by tests and the derived outputs.
    int Width() const { return width; }
    int Height() const { return height; }
    float Scale() const { return scale; }
    const std::vector<virtualDisplayPixel>& Pixels() const { return pixels; }
    const unsigned char* Buffer() const { return virtBuffer; }

protected:
    // Frees the display buffer once; safe to call again.
    void FreeBuffer();

    std::string backgroundFilename = "virtualdisplaybackground.jpg";
    float backgroundBrightness = 0.5f;
    int width = 1280;
    int height = 1024;
    int bytesPerPixel = 3;
    int bitsPerPixel = 24;
    float scale = 1.0f;
    int previewWidth = 800;
    int previewHeight = 600;
    std::string unusedText;
    std::string colorOrder = "RGB";
    unsigned char* virtBuffer = nullptr; // malloc'd; released by FreeBuffer
    int pixelSize = 2;
    std::vector<virtualDisplayPixel> pixels;

private:
    bool ParseLight(const std::vector<std::string>& fields, int xOffset, int yOffset,
                    virtualDisplayPixel& p);
    void DrawLight(const virtualDisplayPixel& p, unsigned char r, unsigned char g,
                   unsigned char b);
};
