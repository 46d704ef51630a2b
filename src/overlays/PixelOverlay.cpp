#include "overlays/PixelOverlay.h"

#include "log.h"

PixelOverlayManager PixelOverlayManager::INSTANCE;

bool PixelOverlayManager::hasActiveOverlays() {
    return activeProbe ? activeProbe() : false;
}

void PixelOverlayManager::doOverlays(uint8_t* channelData) {
    if (overlayProbe) {
        overlayProbe(channelData);
    }
}

PixelOverlayModel* PixelOverlayManager::getModel(const std::string&) {
    return nullptr;
}

void PixelOverlayManager::Initialize() {
    // Has no models yet: "model-overlays.json" is read by the overlay models proper.
    LogDebug(VB_CHANNELOUT, "PixelOverlayManager::Initialize()\n");
}
