/*
 * Opens and configures serial ports by ioctl and bounds how long a write may wait.
 * SerialDevicePath turns a configured name into a device path, and SerialOpen turns a path into a
 * raw descriptor. SerialWriteBounded then alternates write and poll until the data is out, the
 * deadline passes, the wake descriptor fires or an error ends it. SerialPortIO puts virtual
 * methods in front of these functions.
 */
#include "serialutil.h"

// The kernel's termios2 carries any speed (BOTHER); glibc's <termios.h>
// cannot be included beside it, so this unit talks to the driver by ioctl.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "log.h"

namespace {
constexpr int kMinWriteBudgetMS = 100; // a frame may always wait this long for room
constexpr int kBitsPerByte = 10;       // start bit, 8 data bits, stop bit
constexpr int kSpeedTolerancePct = 3;  // a driver rounding a custom rate by more refuses it

struct SpeedCode {
    int baud;
    unsigned code;
};
constexpr SpeedCode kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// Only adds bits, so the caller passes cflag in as zero: 8N1 gives CS8 alone, 7E2 gives CS7,
// PARENB and CSTOPB. After false, cflag may already hold the bits of the characters that were
// accepted.
bool ParseMode(const char* mode, unsigned& cflag) {
    if (!mode || strlen(mode) != 3) {
        return false;
    }
    switch (mode[0]) {
    case '5': cflag |= CS5; break;
    case '6': cflag |= CS6; break;
    case '7': cflag |= CS7; break;
    case '8': cflag |= CS8; break;
    default: return false;
    }
    switch (mode[1]) {
    case 'N': case 'n': break;
    case 'E': case 'e': cflag |= PARENB; break;
    case 'O': case 'o': cflag |= PARENB | PARODD; break;
    default: return false;
    }
    switch (mode[2]) {
    case '1': break;
    case '2': cflag |= CSTOPB; break;
    default: return false;
    }
    return true;
}

// errno is set after the close because close may overwrite it, and callers read the cause from
// there. A negative fd means there is nothing to close.
int Fail(int fd, int err) {
    if (fd >= 0) {
        close(fd);
    }
    errno = err;
    return -1;
}
} // namespace

bool SerialDevicePath(const std::string& name, std::string& path) {
    if (!IsSafeRelativeName(name)) {
        LogErr(VB_CHANNELOUT, "Serial device name %s is not a name below /dev\n",
               LogExcerpt(name).c_str());
        return false;
    }
    std::string wanted = "/dev/" + name;
    char resolved[PATH_MAX];
    // realpath follows symbolic links, so a by-id name ends at its real node and the prefix test
    // below judges where a link leads, not where it lies.
    if (!realpath(wanted.c_str(), resolved)) {
        LogErr(VB_CHANNELOUT, "Serial device %s: %s\n", LogExcerpt(wanted).c_str(),
               strerror(errno));
        return false;
    }
    struct stat st;
    if (strncmp(resolved, "/dev/", 5) != 0 || stat(resolved, &st) != 0 || !S_ISCHR(st.st_mode)) {
        LogErr(VB_CHANNELOUT, "Serial device %s is not a character device under /dev\n",
               LogExcerpt(wanted).c_str());
        return false;
    }
    path = resolved;
    return true;
}

int SerialOpen(const char* device, int baud, const char* mode, bool nonBlocking) {
    unsigned frame = 0;
    if (!device || !ParseMode(mode, frame)) {
        LogErr(VB_CHANNELOUT, "Serial mode %s is not like 8N1\n", mode ? mode : "(none)");
        return Fail(-1, EINVAL);
    }
    if (baud <= 0) {
        LogErr(VB_CHANNELOUT, "Serial speed %d for %s is not a speed\n", baud, device);
        return Fail(-1, EINVAL);
    }
    // Non-blocking even for a blocking caller: without it, open could wait for a carrier signal on
    // a port that does not have CLOCAL set yet. The flag is taken off again at the end if the
    // caller wants that.
    int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        LogErr(VB_CHANNELOUT, "%s is not a character device\n", device);
        return Fail(fd, ENOTTY);
    }
    struct termios2 tio;
    if (ioctl(fd, TCGETS2, &tio) != 0) {
        int err = errno;
        LogErr(VB_CHANNELOUT, "%s is not a serial port: %s\n", device, strerror(err));
        return Fail(fd, err);
    }
    tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                     IXANY | INPCK | IUCLC | IMAXBEL);
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    // The old frame and both speed fields must go before new bits are added, or they would mix.
    // The input speed bits, shifted by IBSHIFT, stay zero, which makes input follow output.
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= frame | CLOCAL | CREAD;
    // A rate that is not in the table, such as 250000, keeps BOTHER, and the driver then takes the
    // number from c_ospeed.
    unsigned code = BOTHER;
    for (const auto& s : kSpeeds) {
        if (s.baud == baud) {
            code = s.code;
        }
    }
    tio.c_cflag |= code; // input speed follows the output speed
    tio.c_ispeed = tio.c_ospeed = (speed_t)baud;
    // With both at 0 a read returns at once with whatever has arrived, even on a blocking
    // descriptor.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (ioctl(fd, TCSETS2, &tio) != 0) {
        int err = errno;
        LogErr(VB_CHANNELOUT, "%s refused the speed %d: %s\n", device, baud, strerror(err));
        return Fail(fd, err);
    }
    // A driver may report success and still have set a nearby rate, so the result is read back.
    // For 250000 the limit is 7500 either way: 257500 passes, 257501 is refused.
    struct termios2 got;
    if (ioctl(fd, TCGETS2, &got) != 0 ||
        std::labs((long)got.c_ospeed - baud) * 100 > (long)baud * kSpeedTolerancePct) {
        LogErr(VB_CHANNELOUT, "%s refused the speed %d (set %u)\n", device, baud,
               (unsigned)got.c_ospeed);
        return Fail(fd, EINVAL);
    }
    if (!nonBlocking) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    return fd;
}

int SerialClose(int fd) {
    if (fd < 0) {
        return -1;
    }
    // Pending output is discarded rather than drained: a stalled adapter
    // would otherwise hold the close for as long as it likes.
    ioctl(fd, TCFLSH, TCOFLUSH);
    return close(fd);
}

bool SerialDeviceGone(int err) {
    return err == EIO || err == ENXIO || err == ENODEV;
}

int SerialWriteBudgetMS(size_t bytes, int baud) {
    if (baud <= 0) {
        return kMinWriteBudgetMS;
    }
    // Worked in 64 bits, since from 107375 bytes on the product no longer fits an int. 512 bytes
    // at 9600 baud give 10240000 / 9600 = 1066 ms; at 250000 baud they give 40 ms, which is raised
    // to 100.
    int64_t ms = (int64_t)bytes * kBitsPerByte * 1000 * 2 / baud;
    if (ms < kMinWriteBudgetMS) {
        return kMinWriteBudgetMS;
    }
    return ms > INT_MAX ? INT_MAX : (int)ms;
}

SerialWrite SerialWriteBounded(int fd, const uint8_t* data, size_t len, int timeoutMS, int wakeFd,
                               size_t& written, int& err) {
    written = 0;
    err = 0;
    // One deadline serves the whole call, so a partial write does not start the wait afresh. It is
    // looked at only when the port takes nothing; with a timeout of 0 a full port gives TimedOut
    // without a poll.
    int64_t deadline = GetTimeMS() + timeoutMS;
    while (written < len) {
        ssize_t n = write(fd, data + written, len - written);
        if (n > 0) {
            written += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            err = errno;
            return SerialDeviceGone(err) ? SerialWrite::Gone : SerialWrite::Failed;
        }
        int64_t left = deadline - GetTimeMS();
        if (left <= 0) {
            err = ETIMEDOUT;
            return SerialWrite::TimedOut;
        }
        struct pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
        // A poll that times out needs no branch of its own: the loop tries one more write, and if
        // that finds no room the deadline check ends the call.
        int r = poll(fds, wakeFd >= 0 ? 2 : 1, (int)left);
        if (r < 0 && errno != EINTR) {
            err = errno;
            return SerialWrite::Failed;
        }
        // Tested before the port's own events, so a wake wins even when room has appeared too. It
        // is seen only while waiting: data the port accepts at once goes out regardless of wakeFd.
        if (wakeFd >= 0 && (fds[1].revents & POLLIN)) {
            err = ECANCELED;
            return SerialWrite::Woken;
        }
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            // The next write tells which error it is.
            continue;
        }
    }
    return SerialWrite::Done;
}

// Non-blocking is fixed here because Write and ReadByte keep their time limits only on such a
// descriptor.
int SerialPortIO::Open(const std::string& path, int baud) {
    return SerialOpen(path.c_str(), baud, "8N1", true);
}

SerialWrite SerialPortIO::Write(int fd, const uint8_t* data, size_t len, int timeoutMS, int wakeFd,
                                size_t& written, int& err) {
    return SerialWriteBounded(fd, data, len, timeoutMS, wakeFd, written, err);
}

int SerialPortIO::ReadByte(int fd, uint8_t& byte, int timeoutMS) {
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, timeoutMS);
    // poll's 0 for a timeout and -1 for an error are already this method's results.
    if (r <= 0) {
        return r;
    }
    ssize_t n = read(fd, &byte, 1); // non-blocking descriptor: never waits
    // End of file and EAGAIN both count as no byte (0); other read errors give -1.
    return n == 1 ? 1 : (n < 0 && errno != EAGAIN ? -1 : 0);
}

void SerialPortIO::Close(int fd) {
    SerialClose(fd);
}

SerialPortIO& SerialPortIO::System() {
    static SerialPortIO system;
    return system;
}
