#pragma once
/*
 * An overlay model of type "FB": shown on a local display through its own
 * FrameBuffer instead of being pasted into the channel buffer. The record
 * configures both the model and the frame buffer ("Width", "Height",
 * "PixelSize", "Device", "TransitionType", "Pages", "BitsPerPixel",
 * "AutoSync", "X", "Y"). Without a working display the model still takes
 * data and shows nothing.
 */

#include <memory>

#include "FrameBuffer.h"
#include "overlays/PixelOverlayModel.h"

class PixelOverlayModelFB : public PixelOverlayModel {
public:
    explicit PixelOverlayModelFB(const Json::Value& record);
    ~PixelOverlayModelFB() override;

    // Channel-output thread: draws when the image changed; the channel
    // buffer is never written.
    void doOverlay(uint8_t* channels) override;
    void setData(const uint8_t* rgb) override;
    using PixelOverlayModel::setData;

    FrameBuffer* getFrameBuffer() const { return frameBuffer.get(); }

protected:
    bool overridesSetData() const override { return true; }

private:
    std::unique_ptr<FrameBuffer> frameBuffer;
};
