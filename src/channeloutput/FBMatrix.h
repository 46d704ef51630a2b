#pragma once
// Copies a width x height RGB block into a frame-buffer pixel overlay model,
// which shows it on its display device. Set up as "VirtualMatrix" too.

#include <string>
#include <vector>

#include "ChannelOutput.h"

class PixelOverlayModel;

class FBMatrixOutput : public ChannelOutput {
public:
    FBMatrixOutput(unsigned int startChannel, unsigned int channelCount);
    virtual ~FBMatrixOutput();

    virtual int Init(Json::Value config) override;
    virtual int Close() override;
    virtual void PrepData(unsigned char* channelData) override;
    virtual int SendData(unsigned char* channelData) override;
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    virtual void DumpConfig() override;

    const std::string& ModelName() const { return modelName; }

private:
    std::string modelName;
    PixelOverlayModel* model = nullptr; // the overlay manager's
    std::vector<unsigned char> picture;
    int width = 0;
    int height = 0;
    int invert = 0;
};
