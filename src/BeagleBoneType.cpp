/*
 * Reads the device tree's model text and sorts the board into one of the known types by the words
 * it holds.
 */
#include "BeagleBoneType.h"

#include <algorithm>
#include <cstdio>

#include "SysRoot.h"

namespace {
constexpr size_t kMaxModelText = 256;  // the model is one short line
}  // namespace

BeagleBoneType BeagleBoneTypeFromModel(const std::string& text) {
    // The length 2 keeps the NUL in the search set. Without a NUL or line end the search gives
    // npos, and the minimum is then 256.
    std::string model = text.substr(0, std::min(text.find_first_of(std::string("\n\0", 2)),
                                                kMaxModelText));
    // Longer names first: "Green Wireless" also holds "Green".
    if (model.find("PocketBeagle") != std::string::npos) {
        return kPocketBeagle;
    }
    if (model.find("Green Wireless") != std::string::npos) {
        return kBeagleBoneGreenWireless;
    }
    if (model.find("Green") != std::string::npos) {
        return kBeagleBoneGreen;
    }
    if (model.find("Black Wireless") != std::string::npos) {
        return kBeagleBoneBlackWireless;
    }
    return kBeagleBoneBlack;
}

std::string ReadBoardModel() {
    char buf[kMaxModelText];
    size_t n = 0;
    FILE* f = fopen(RixSysPath("/proc/device-tree/model").c_str(), "rb");
    if (f) {
        n = fread(buf, 1, sizeof(buf), f);
        fclose(f);
    }
    // When the file cannot be opened n is 0, so the model is empty and the type falls to
    // BeagleBone Black.
    std::string model(buf, n);
    return model.substr(0, model.find_first_of(std::string("\n\0", 2)));
}

BeagleBoneType getBeagleBoneType() {
    return BeagleBoneTypeFromModel(ReadBoardModel());
}
