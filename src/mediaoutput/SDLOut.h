#pragma once
/*
 * Stand-in for the SDL media output, which is built in its own unit and
 * replaces this file: only the video-overlay calls of frame composition and
 * the channel-output thread are here.
 */

#include <functional>

class SDLOutput {
public:
    // True while current media sends video to an overlay model.
    static bool IsOverlayingVideo();
    // Hands the video frame for media time `ms` to the model; always false.
    static bool ProcessVideoOverlay(unsigned int ms);

    // Probes of the stand-in; set them only while the channel-output thread
    // is not running.
    static std::function<bool()> overlayingProbe;
    static std::function<void(unsigned int)> processProbe;
};
