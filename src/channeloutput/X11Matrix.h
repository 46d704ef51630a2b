#pragma once
// Shows a width x height RGB block, each pixel a scale x scale square, in an
// X11 window; drawn on the threaded base's send thread from a frame copy.

#include <string>

#include "ThreadedChannelOutput.h"
#include "X11MatrixWindow.h"

class X11MatrixOutput : public ThreadedChannelOutput {
public:
    X11MatrixOutput(unsigned int startChannel, unsigned int channelCount);
    virtual ~X11MatrixOutput();

    virtual int Init(Json::Value config) override;
    virtual int Close() override;
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    virtual void DumpConfig() override;
    virtual void RawSendData(unsigned char* channelData) override;

    int ScaledWidth() const { return scaledWidth; }
    int ScaledHeight() const { return scaledHeight; }

private:
    int width = 0;
    int height = 0;
    int scale = 10;
    int scaledWidth = 0;
    int scaledHeight = 0;
    std::string title = "X11Matrix";
    X11MatrixWindow window;
};
