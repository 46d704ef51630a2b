#pragma once
// Previews an LED panel layout in an X11 window: every panel is drawn in its
// own wiring order at its offsets, each pixel a scale x scale square, after
// the sub-matrices are pasted and the gamma table applied.

#include <memory>
#include <string>

#include "LEDPanel.h"
#include "Matrix.h"
#include "ThreadedChannelOutput.h"
#include "X11MatrixWindow.h"

class X11PanelMatrixOutput : public ThreadedChannelOutput {
public:
    X11PanelMatrixOutput(unsigned int startChannel, unsigned int channelCount);
    virtual ~X11PanelMatrixOutput();

    virtual int Init(Json::Value config) override;
    virtual int Close() override;
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    virtual void DumpConfig() override;
    virtual void RawSendData(unsigned char* channelData) override;

    int ScaledWidth() const { return scaledWidth; }
    int ScaledHeight() const { return scaledHeight; }
    const unsigned char* GammaTable() const { return gammaCurve; }

private:
    int panelWidth = 32;
    int panelHeight = 16;
    std::string colorOrder = "RGB";
    int invertedData = 0;
    int panels = 0;
    int width = 0;
    int height = 0;
    int outputs = 0;
    int longestChain = 0;
    std::unique_ptr<Matrix> matrix;
    std::unique_ptr<PanelMatrix> panelMatrix;
    unsigned char gammaCurve[256] = {};
    int scale = 10;
    int scaledWidth = 0;
    int scaledHeight = 0;
    std::string title = "X11PanelMatrix";
    X11MatrixWindow window;
};
