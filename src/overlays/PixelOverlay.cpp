#include "overlays/PixelOverlay.h"

PixelOverlayManager PixelOverlayManager::INSTANCE;

bool PixelOverlayManager::hasActiveOverlays() {
    return activeProbe ? activeProbe() : false;
}

void PixelOverlayManager::doOverlays(uint8_t* channelData) {
    if (overlayProbe) {
        overlayProbe(channelData);
    }
}
