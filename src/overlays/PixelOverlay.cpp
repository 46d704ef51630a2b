#include "PixelOverlay.h"

#include "log.h"

PixelOverlayManager PixelOverlayManager::INSTANCE;

void PixelOverlayManager::Initialize() {
    // Has no models yet: "model-overlays.json" is read by the overlay models proper.
    LogDebug(VB_CHANNELOUT, "PixelOverlayManager::Initialize()\n");
}
