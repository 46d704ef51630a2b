#pragma once
/*
 * The SDL media output's video overlay. No media is played yet, so video is
 * never overlaid; frame composition and the channel-output thread ask every
 * frame. Tests may act as overlaid video through the probes.
 */

#include <functional>

class SDLOutput {
public:
    // True while current media sends video to an overlay model.
    static bool IsOverlayingVideo();
    // Hands the video frame for media time `ms` to the model; always false.
    static bool ProcessVideoOverlay(unsigned int ms);

    // Test probes; set them only while the channel-output thread
    // is not running.
    static std::function<bool()> overlayingProbe;
    static std::function<void(unsigned int)> processProbe;
};
