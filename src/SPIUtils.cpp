#include "SPIUtils.h"

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"

namespace {
constexpr uint8_t kBitsPerWord = 8;
constexpr uint8_t kMode = SPI_MODE_0;
} // namespace

SPIUtils::SPIUtils(int channel, int speed) : speedHz(speed) {
    const std::string device = "/dev/spidev0." + std::to_string(channel);
    fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        LogDebug(VB_CHANNELOUT, "Could not open %s: %s\n", device.c_str(), strerror(errno));
        return;
    }
    uint8_t mode = kMode;
    uint8_t bits = kBitsPerWord;
    uint32_t hz = (uint32_t)speedHz;
    if (ioctl(fd, SPI_IOC_WR_MODE, &mode) < 0 || ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits) < 0 ||
        ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &hz) < 0) {
        LogErr(VB_CHANNELOUT, "Could not set up %s at %d Hz: %s\n", device.c_str(), speedHz,
               strerror(errno));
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
    memset(&t, 0, sizeof(t));
    t.tx_buf = (unsigned long)tx;
    t.rx_buf = (unsigned long)rx;
    t.len = (uint32_t)count;
    t.speed_hz = (uint32_t)speedHz;
    t.bits_per_word = kBitsPerWord;
    const int n = ioctl(fd, SPI_IOC_MESSAGE(1), &t);
    if (n < 0) {
        LogErr(VB_CHANNELOUT, "SPI transfer of %d bytes failed: %s\n", count, strerror(errno));
        return -1;
    }
    return n;
}
