#pragma once
/*
 * Stand-in for the pixel-overlay manager, which is built in its own unit and
 * replaces this file: only what frame composition and the channel-output
 * thread call is here.
 */

#include <cstdint>
#include <functional>

class PixelOverlayManager {
public:
    static PixelOverlayManager INSTANCE;

    // Any thread, no lock.
    void Initialize();
    bool hasActiveOverlays();
    // Writes the active models into the channel buffer.
    void doOverlays(uint8_t* channelData);

    // Probes of the stand-in; set them only while the channel-output thread
    // is not running.
    std::function<bool()> activeProbe;
    std::function<void(uint8_t*)> overlayProbe;
};
