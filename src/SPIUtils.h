#pragma once
/*
 * One SPI device of the kernel's spidev interface ("/dev/spidev0.<channel>"),
 * opened at a clock speed, moving whole frames in one transfer. The Morvek
 * unit talks to its boards only through this class, so tests replace it
 * with a scripted fake.
 */

#include <cstdint>
#include <functional>
#include <memory>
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
    // Sends `count` bytes as one message, no receive; with `keepSelected`
    // chip select stays asserted after it, so that consecutive messages
    // form one frame on the wire (cs_change). 0, or -1 with errno set.
    virtual int send(const uint8_t* tx, int count, bool keepSelected);
    // Why the device did not open (path and reason); empty when it did.
    virtual std::string openError() const { return error; }

    // The largest message spidev takes: its "bufsiz" parameter (under
    // RIX_SYSROOT), else 4,096 bytes.
    static int MaxMessage();

    // Opens through the installed factory (tests, simulation), else spidev.
    using Factory = std::function<std::unique_ptr<SPIUtils>(int channel, int speedHz)>;
    static std::unique_ptr<SPIUtils> Open(int channel, int speedHz);
    // An empty factory restores spidev.
    static void setFactory(Factory factory);

protected:
    // For fakes: no device.
    explicit SPIUtils(int speedHz) : speedHz(speedHz) {}

    int fd = -1;
    int speedHz = 0;
    std::string error;
};
