#pragma once
/*
 * Which BeagleBone board this is, from the device tree's model text
 * ("/proc/device-tree/model" under RIX_SYSROOT). Outputs that pick a
 * platform's pinout ask it; a machine that is no known board reads as a
 * BeagleBone Black, the boards' common pin header.
 */

#include <string>

enum BeagleBoneType {
    kBeagleBoneBlack = 0,
    kBeagleBoneBlackWireless = 1,
    kBeagleBoneGreen = 2,
    kBeagleBoneGreenWireless = 3,
    kPocketBeagle = 4,
};

BeagleBoneType getBeagleBoneType();
// The model text up to its end (NUL or line end); empty when the machine has
// no device tree.
std::string ReadBoardModel();
// The same for a given model text (the device tree ends it with a NUL).
BeagleBoneType BeagleBoneTypeFromModel(const std::string& model);
