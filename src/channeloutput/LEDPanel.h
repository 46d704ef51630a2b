#pragma once
/*
 * Layout of a matrix of identical LED panels: where each panel hangs (output
 * connector, position in its daisy chain), how it is turned and which byte
 * order it takes, and for each byte the panel expects, in its own wiring
 * order, the canvas byte (RGB, 3 bytes per pixel, row by row) that feeds it.
 *
 * Built once by the owning output during Init, read-only afterwards.
 */

#include <string>
#include <vector>

#include <json/json.h>

#include "RixColorOrder.h"
#include "channeloutput/MatrixConfig.h"

class LEDPanel {
public:
    int output = 0;
    int chain = 0;
    // Extent on the canvas after rotation.
    int width = 0;
    int height = 0;
    char orientation = 'N';
    int xOffset = 0;
    int yOffset = 0;
    RixColorOrder colorOrder = kColorOrderRGB;
    // width * height * 3 entries: entry 3m+k is the canvas byte offset of
    // byte k of native pixel m.
    std::vector<int> pixelMap;

    // Native grid: for R and L the extent is turned a quarter.
    int nativeWidth() const { return (orientation == 'R' || orientation == 'L') ? height : width; }
    int nativeHeight() const { return (orientation == 'R' || orientation == 'L') ? width : height; }

    // The canvas is the output's channel block; it must span the whole
    // layout canvas. testType is accepted for callers and not used.
    void drawTestPattern(unsigned char* canvas, int cycle, int testType);
    // Draws in white at native (x, y); pixels off the panel are not drawn.
    void drawNumber(int number, int x, int y, unsigned char* canvas);

private:
    void setPixel(unsigned char* canvas, int x, int y, int b0, int b1, int b2);
    void setByte(unsigned char* canvas, int x, int y, int k, unsigned char v);
    void drawDigit(int digit, int x, int y, unsigned char* canvas);
};

class PanelMatrix {
public:
    static constexpr int kMaxOutputs = 16;
    static constexpr int kMaxPanels = 384;
    static constexpr int kMaxPanelsPerOutput = 24;

    PanelMatrix(int panelWidth, int panelHeight, int invertedData = 0);

    // False (logged) for an invalid orientation, a negative output, chain or
    // offset, or an output above 15; the layout is then unchanged. A panel
    // past the capacity limits is dropped and the call still succeeds.
    bool AddPanel(int output, int chain, char orientation, int xOffset, int yOffset,
                  RixColorOrder colorOrder);
    // "output:chain:orientation:x:y", colour order RGB.
    bool AddPanel(std::string config);
    // Text forms separated by '|'.
    bool ConfigurePanels(std::string config);
    bool CalculateMaps();
    // The "panels" array of a panel output: "outputNumber", "panelNumber",
    // "orientation", "xOffset", "yOffset", "colorOrder" (empty: defaultOrder,
    // written back). outputs and longestChain get the largest output and
    // chain numbers plus one. False when any panel was refused.
    bool AddPanels(Json::Value& panelList, const std::string& defaultOrder, int& outputs,
                   int& longestChain);

    int Width() const { return width; }
    int Height() const { return height; }
    int PixelCount() const { return pixelCount; }
    int PanelCount() const { return panelCount; }
    int PanelWidth() const { return panelWidth; }
    int PanelHeight() const { return panelHeight; }
    int HighestOutput() const { return highestOutput; }
    const std::vector<int>& OutputPanels(int output) const { return outputPanels[output]; }
    LEDPanel& Panel(int index) { return panels[index]; }
    const LEDPanel& Panel(int index) const { return panels[index]; }

private:
    std::vector<int> outputPanels[kMaxOutputs];
    LEDPanel panels[kMaxPanels];
    int width = 0;
    int height = 0;
    int highestOutput = 0;
    int pixelCount = 0;
    int panelCount = 0;
    int panelWidth;
    int panelHeight;
    int inverted;
};
