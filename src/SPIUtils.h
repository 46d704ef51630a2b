#pragma once
/*
 * One SPI device of the kernel's spidev interface ("/dev/spidev0.<channel>"),
 * opened at a clock speed, moving whole frames in one transfer. The Morvek
 * unit talks to its boards only through this class, so tests replace it
 * with a scripted fake.
 */

#include <cstdint>
#include <string>

class SPIUtils {
public:
    // Opens the device of `channel` on bus 0 at `speedHz`; isOk() tells
    // whether it opened (the reason is logged).
    SPIUtils(int channel, int speedHz);
    virtual ~SPIUtils();
    SPIUtils(const SPIUtils&) = delete;
    SPIUtils& operator=(const SPIUtils&) = delete;

    virtual bool isOk() const { return fd >= 0; }
    int speed() const { return speedHz; }
    // Sends `count` bytes of `tx` and, unless `rx` is null, receives as many
    // into `rx` (which may be `tx`). The bytes moved, or -1 (logged).
    virtual int xfer(uint8_t* tx, uint8_t* rx, int count);

protected:
    // For fakes: no device.
    explicit SPIUtils(int speedHz) : speedHz(speedHz) {}

    int fd = -1;
    int speedHz = 0;
};
