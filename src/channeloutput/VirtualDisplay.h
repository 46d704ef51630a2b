#pragma once
// The virtual display on a frame-buffer device: the background once, then
// every frame each light's dot set in a frame-buffer overlay model.

#include <string>

#include "VirtualDisplayBase.h"

class PixelOverlayModel;

class VirtualDisplayOutput : public VirtualDisplayBaseOutput {
public:
    VirtualDisplayOutput(unsigned int startChannel, unsigned int channelCount);
    virtual ~VirtualDisplayOutput();

    virtual int Init(Json::Value config) override;
    virtual int Close() override;
    virtual int SendData(unsigned char* channelData) override;

private:
    std::string modelName;
    PixelOverlayModel* model = nullptr; // the overlay manager's
};
