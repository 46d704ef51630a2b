#pragma once
/*
 * The pixel overlay manager: models painted over the channel data.
 */

#include <atomic>

class PixelOverlayManager {
public:
    static PixelOverlayManager INSTANCE;

    // Loads the overlay models and fonts. Main thread, once.
    void Initialize();
    // Any thread; read without a lock.
    bool hasActiveOverlays() const { return numActive.load() > 0; }

private:
    std::atomic<int> numActive{0};
};
