/*
 * Looks pins up by name or GPIO number through one installed provider, and implements the provider
 * for the BeagleBone header. InitGPIO must run first; until then lookups give the shared kNoPin,
 * so callers get a valid reference either way. BBBPinProvider::Init fills its list only for a
 * board it accepts, and its lookups search that list. The list owns the pins, so a pin lasts only
 * until the provider is initialised again or replaced.
 */
#include "PinCapabilities.h"

#include <gpiod.h>

#include <cstdlib>
#include <cstring>

#include "BBBPinTable.h"
#include "BeagleBoneType.h"
#include "log.h"

namespace {
const NoPinCapabilities kNoPin;
// The registry's provider: set once by InitGPIO on the main thread during
// start-up, before other threads look pins up.
std::unique_ptr<PinCapabilitiesProvider> pinProvider;
} // namespace

void PinCapabilities::InitGPIO(const std::string& processTag,
                               std::unique_ptr<PinCapabilitiesProvider> provider) {
    // Replacing a provider destroys the former one. A null provider is allowed and leaves the
    // registry without pins.
    pinProvider = std::move(provider);
    if (pinProvider) {
        pinProvider->Init(processTag);
    }
}

const PinCapabilities& PinCapabilities::getPinByName(const std::string& name) {
    const PinCapabilities* pin = pinProvider ? pinProvider->getPinByName(name) : nullptr;
    // Code that must tell a real pin from the placeholder checks ptr() for null, as OutputMonitor
    // does.
    return pin ? *pin : kNoPin;
}

const PinCapabilities& PinCapabilities::getPinByGPIO(int kernelGpio) {
    const PinCapabilities* pin = pinProvider ? pinProvider->getPinByGPIO(kernelGpio) : nullptr;
    return pin ? *pin : kNoPin;
}

std::vector<std::string> PinCapabilities::getPinNames() {
    return pinProvider ? pinProvider->getPinNames() : std::vector<std::string>();
}

namespace {

const char* boardName(BeagleBoneType type) {
    switch (type) {
    case kBeagleBoneBlack: return "BeagleBone Black";
    case kBeagleBoneBlackWireless: return "BeagleBone Black Wireless";
    case kBeagleBoneGreen: return "BeagleBone Green";
    case kBeagleBoneGreenWireless: return "BeagleBone Green Wireless";
    case kPocketBeagle: return "PocketBeagle";
    }
    // Reached only for a value that is none of the cases above.
    return "BeagleBone";
}

} // namespace

void BBBPinProvider::Init(const std::string& processTag) {
    // Starting from empty keeps a repeated Init from listing pins twice.
    chips = 0;
    pins.clear();
    const char* board = getenv("RIX_BOARD");
    // A non-empty RIX_BOARD replaces detection altogether: "bbb" loads the table without looking
    // at chips or model, and any other value gives no pins.
    if (board && *board) {
        if (strcmp(board, "bbb") != 0) {
            LogWarn(VB_GPIO, "%s: RIX_BOARD %s is no board this provider knows; no pins available\n",
                    processTag.c_str(), LogExcerpt(board).c_str());
            return;
        }
        for (auto& pin : MakeBBBPins()) {
            pins.push_back(std::move(pin));
        }
        LogInfo(VB_GPIO, "%s: RIX_BOARD=bbb: the BeagleBone Black's %d header pins\n",
                processTag.c_str(), (int)pins.size());
        return;
    }
    struct gpiod_chip_iter* iter = gpiod_chip_iter_new();
    if (iter) {
        struct gpiod_chip* chip;
        // The iterator closes each chip as it moves on, so chips are only counted here and none
        // may be kept.
        gpiod_foreach_chip(iter, chip) {
            ++chips;
        }
        gpiod_chip_iter_free(iter);
    } else {
        LogWarn(VB_GPIO, "%s: cannot list GPIO chips\n", processTag.c_str());
    }

    // The type alone cannot tell a BeagleBone from another machine (that
    // reads as a Black), so the model must name the family: the Black and
    // Green boards share the header this table describes.
    const std::string model = ReadBoardModel();
    const BeagleBoneType type = BeagleBoneTypeFromModel(model);
    if (type == kPocketBeagle) {
        LogWarn(VB_GPIO, "%s: this is a PocketBeagle, which has no pin table here: no pins available\n",
                processTag.c_str());
        return;
    }
    // A substring match also accepts text around the name, such as a maker's prefix or "Wireless"
    // after it. The chip count plays no part in this choice and only appears in the log.
    if (model.find("BeagleBone Black") != std::string::npos ||
        model.find("BeagleBone Green") != std::string::npos) {
        for (auto& pin : MakeBBBPins()) {
            pins.push_back(std::move(pin));
        }
        LogInfo(VB_GPIO, "%s: %s: the BeagleBone Black's %d header pins, %d GPIO chip(s)\n",
                processTag.c_str(), boardName(type), (int)pins.size(), chips);
        return;
    }
    if (chips == 0) {
        LogInfo(VB_GPIO, "%s: no GPIO chips found, no pins available\n", processTag.c_str());
    } else {
        // The pin tables are the BeagleBone's; any other board gets none.
        LogInfo(VB_GPIO, "%s: %d GPIO chip(s) found, but this is no known board: no pins available\n",
                processTag.c_str(), chips);
    }
}

const PinCapabilities* BBBPinProvider::getPinByName(const std::string& name) {
    for (const auto& pin : pins) {
        // The match is exact, including case. The pointer returned still belongs to the list.
        if (pin->name == name) {
            return pin.get();
        }
    }
    return nullptr;
}

const PinCapabilities* BBBPinProvider::getPinByGPIO(int kernelGpio) {
    for (const auto& pin : pins) {
        // If two pins had the same number, the first in the table would win.
        if (pin->kernelGpio == kernelGpio) {
            return pin.get();
        }
    }
    return nullptr;
}

std::vector<std::string> BBBPinProvider::getPinNames() {
    std::vector<std::string> names;
    for (const auto& pin : pins) {
        names.push_back(pin->name);
    }
    return names;
}
