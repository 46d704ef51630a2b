/*
 * Shows the model on a local display: setData stores a whole frame and marks it dirty, and
 * doOverlay copies and draws it. If the display fails to start, frames are still stored but not
 * drawn.
 */
#include "overlays/PixelOverlayModelFB.h"

#include <cstring>

#include "log.h"

PixelOverlayModelFB::PixelOverlayModelFB(const Json::Value& record) : PixelOverlayModel(record) {
    if (channelCount == 0) {
        return; // a refused record: no display either
    }
    frameBuffer = std::make_unique<FrameBuffer>();
    if (!frameBuffer->FBInit(config)) {
        LogErr(VB_CHANNELOUT,
               "Error initialzing underlying FrameBuffer for Pixel Overlay Model '%s'\n",
               name.c_str());
        frameBuffer.reset();
    }
}

PixelOverlayModelFB::~PixelOverlayModelFB() {
    frameBuffer.reset();
}

void PixelOverlayModelFB::setData(const uint8_t* rgb) {
    memcpy(channelData, rgb, (size_t)width * height * 3);
    dirtyBuffer = true;
}

void PixelOverlayModelFB::doOverlay(uint8_t*) {
    if (!frameBuffer) {
        return;
    }
    if (!hasChildren() && !dirtyBuffer.load()) {
        return;
    }
    // Cleared before the copy, so a frame stored meanwhile is drawn on the next pass.
    dirtyBuffer = false;
    frameBuffer->FBCopyData(channelData, width, height, 0);
    frameBuffer->FBStartDraw(FrameBuffer::kConfiguredTransition);
}
