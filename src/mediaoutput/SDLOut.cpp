#include "mediaoutput/SDLOut.h"

std::function<bool()> SDLOutput::overlayingProbe;
std::function<void(unsigned int)> SDLOutput::processProbe;

bool SDLOutput::IsOverlayingVideo() {
    return overlayingProbe ? overlayingProbe() : false;
}

bool SDLOutput::ProcessVideoOverlay(unsigned int ms) {
    if (processProbe) {
        processProbe(ms);
    }
    return false;
}
