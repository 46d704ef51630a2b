#pragma once
/*
 * The pixel-overlay manager. No overlay models exist yet, so nothing is
 * ever active; frame composition and the channel-output thread ask it every
 * frame. Tests may act as an overlay through the probes.
 */

#include <cstdint>
#include <functional>
#include <string>

class PixelOverlayModel;

class PixelOverlayManager {
public:
    static PixelOverlayManager INSTANCE;

    // Any thread, no lock.
    void Initialize();
    bool hasActiveOverlays();
    // The model of that name, or null; the manager owns it.
    PixelOverlayModel* getModel(const std::string& name);
    // Writes the active models into the channel buffer.
    void doOverlays(uint8_t* channelData);

    // Test probes; set them only while the channel-output thread
    // is not running.
    std::function<bool()> activeProbe;
    std::function<void(uint8_t*)> overlayProbe;
};
