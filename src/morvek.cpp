#include "morvek.h"

#include "common.h"
#include "log.h"

namespace {
constexpr const char* kSpiDevice = "/dev/spidev0.0";
} // namespace

bool DetectMorvekHardware(bool configure) {
    // The probe itself needs the controller's SPI protocol; without an SPI
    // bus there is nothing it could find.
    if (!FileExists(kSpiDevice)) {
        LogDebug(VB_SETTING, "No SPI bus (%s), no controller hardware\n", kSpiDevice);
        return false;
    }
    LogInfo(VB_SETTING, "SPI bus present but controller probing is not available%s\n",
            configure ? "; nothing configured" : "");
    return false;
}
