#include "PinCapabilities.h"

namespace {
const NoPinCapabilities noPin;
}

const PinCapabilities& PinCapabilities::getPinByName(const std::string&) {
    return noPin;
}

const PinCapabilities& PinCapabilities::getPinByGPIO(int) {
    return noPin;
}

std::vector<std::string> PinCapabilities::getPinNames() {
    return {};
}
