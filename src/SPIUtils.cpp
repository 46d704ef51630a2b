/*
 * Opens a spidev node, sets its mode, word size and clock, and moves each buffer as a single
 * kernel message. The constructor does not throw: on failure fd stays or returns to -1 and the
 * reason is kept in error, and later transfers then return -1. Callers normally come through Open,
 * which prefers an installed factory over the real device.
 */
#include "SPIUtils.h"

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "SysRoot.h"
#include "log.h"

namespace {
constexpr uint8_t kBitsPerWord = 8;
constexpr uint8_t kMode = SPI_MODE_0;
constexpr int kDefaultMaxMessage = 4096; // spidev's default "bufsiz"
// Upper bound for a believable "bufsiz": 4,194,304 bytes.
constexpr int kLargestMaxMessage = 1 << 22;

std::mutex factoryLock;
SPIUtils::Factory factory;
} // namespace

SPIUtils::SPIUtils(int channel, int speed) : speedHz(speed) {
    const std::string device = RixSysPath("/dev/spidev0." + std::to_string(channel));
    fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + device + ": " + strerror(errno);
        LogDebug(VB_CHANNELOUT, "%s\n", error.c_str());
        return;
    }
    // Only a device node: a plain file would swallow every frame unnoticed.
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISCHR(st.st_mode)) {
        error = device + " is not a character device";
        LogDebug(VB_CHANNELOUT, "%s\n", error.c_str());
        close(fd);
        fd = -1;
        return;
    }
    uint8_t mode = kMode;
    uint8_t bits = kBitsPerWord;
    uint32_t hz = (uint32_t)speedHz;
    // A speed of 0 keeps the driver's default clock.
    if (ioctl(fd, SPI_IOC_WR_MODE, &mode) < 0 || ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits) < 0 ||
        (hz != 0 && ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &hz) < 0)) {
        // The text is built before close(), which may overwrite the errno of the failed ioctl.
        error = "cannot set up " + device + " at " + std::to_string(speedHz) +
                " Hz: " + strerror(errno);
        LogErr(VB_CHANNELOUT, "%s\n", error.c_str());
        close(fd);
        fd = -1;
    }
}

SPIUtils::~SPIUtils() {
    if (fd >= 0) {
        close(fd);
    }
}

int SPIUtils::xfer(uint8_t* tx, uint8_t* rx, int count) {
    if (fd < 0 || count <= 0) {
        return -1;
    }
    struct spi_ioc_transfer t;
    // The kernel reads the whole structure, so fields not set here, such as delays and cs_change,
    // must be zero.
    memset(&t, 0, sizeof(t));
    t.tx_buf = (unsigned long)tx;
    t.rx_buf = (unsigned long)rx;
    t.len = (uint32_t)count;
    t.speed_hz = (uint32_t)speedHz;
    t.bits_per_word = kBitsPerWord;
    // On success the ioctl returns the total message length, which becomes the result.
    const int n = ioctl(fd, SPI_IOC_MESSAGE(1), &t);
    if (n < 0) {
        LogErr(VB_CHANNELOUT, "SPI transfer of %d bytes failed: %s\n", count, strerror(errno));
        return -1;
    }
    return n;
}

// Unlike xfer, a failure is not logged but left in errno for the caller; a count of zero or less
// reports EBADF just as a closed device does.
int SPIUtils::send(const uint8_t* tx, int count, bool keepSelected) {
    if (fd < 0 || count <= 0) {
        errno = EBADF;
        return -1;
    }
    struct spi_ioc_transfer t;
    memset(&t, 0, sizeof(t));
    t.tx_buf = (unsigned long)tx;
    t.len = (uint32_t)count;
    t.speed_hz = (uint32_t)speedHz;
    t.bits_per_word = kBitsPerWord;
    t.cs_change = keepSelected ? 1 : 0; // on the last transfer: stay selected
    return ioctl(fd, SPI_IOC_MESSAGE(1), &t) < 0 ? -1 : 0;
}

int SPIUtils::MaxMessage() {
    FILE* f = fopen(RixSysPath("/sys/module/spidev/parameters/bufsiz").c_str(), "re");
    if (!f) {
        return kDefaultMaxMessage;
    }
    int n = 0;
    // A missing, unreadable, non-positive or too large value falls back to 4,096.
    const bool ok = fscanf(f, "%d", &n) == 1 && n > 0 && n <= kLargestMaxMessage;
    fclose(f);
    return ok ? n : kDefaultMaxMessage;
}

std::unique_ptr<SPIUtils> SPIUtils::Open(int channel, int speedHz) {
    Factory f;
    {
        std::lock_guard<std::mutex> l(factoryLock);
        // Copied under the lock but called after its release, so a factory may itself call Open or
        // setFactory without deadlocking on this non-recursive mutex. Without a factory the result
        // is never null, even if the device did not open; isOk() tells.
        f = factory;
    }
    return f ? f(channel, speedHz) : std::make_unique<SPIUtils>(channel, speedHz);
}

void SPIUtils::setFactory(Factory f) {
    std::lock_guard<std::mutex> l(factoryLock);
    factory = std::move(f);
}
