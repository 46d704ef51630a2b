#pragma once
/*
 * One pixel overlay model: a named block of channels. No model is loaded
 * yet; the commands that place effects on a model look models up by name.
 */

#include <string>

class PixelOverlayModel {
public:
    explicit PixelOverlayModel(const std::string& name, int startChannel)
        : name(name), startChannel(startChannel) {}
    // 0-based first channel in the channel buffer.
    int getStartChannel() const { return startChannel; }

    const std::string name;

private:
    int startChannel;
};
