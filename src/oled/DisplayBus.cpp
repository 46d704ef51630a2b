/*
 * Carries panel transactions either to a kernel I2C device or into a folder of recordings. On the
 * kernel side, a write opens the device on demand and keeps the descriptor for later writes until
 * release, so callers need no separate open step. On the recording side, writes append hex lines
 * to a log, and frameDone then marks the end of those lines and stores the frame as a bitmap and a
 * text list under the same number.
 */
#include "DisplayBus.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "SysRoot.h"

KernelDisplayBus::KernelDisplayBus(int bus) : busNumber(bus) {}

KernelDisplayBus::~KernelDisplayBus() { release(); }

void KernelDisplayBus::release() {
    if (fd >= 0) {
        close(fd);
    }
    fd = -1;
    slaveAddress = -1;
}

// The selected address belongs to the descriptor, so the two are cached as a pair; asking for
// another address closes the device and starts again.
bool KernelDisplayBus::open(uint8_t address) {
    if (fd >= 0 && slaveAddress == address) {
        return true;
    }
    release();
    std::string path = RixSysPath("/dev/i2c-" + std::to_string(busNumber));
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (!failureLogged) {
            printf("Could not open %s: %s\n", path.c_str(), strerror(errno));
            failureLogged = true;
        }
        return false;
    }
    if (ioctl(fd, I2C_SLAVE, (unsigned long)address) < 0) {
        if (!failureLogged) {
            printf("Could not select I2C address 0x%02x on %s: %s\n", address, path.c_str(),
                   strerror(errno));
            failureLogged = true;
        }
        release();
        return false;
    }
    slaveAddress = address;
    return true;
}

bool KernelDisplayBus::write(uint8_t address, const std::vector<uint8_t>& bytes) {
    if (bytes.empty() || !open(address)) {
        return false;
    }
    // The i2c-dev driver turns each write call into one bus transaction, so control byte and
    // payload must go together, and a short write counts as failure instead of being continued.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n != (ssize_t)bytes.size()) {
        if (!failureLogged) {
            printf("I2C write of %zu bytes to 0x%02x failed: %s\n", bytes.size(), address,
                   n < 0 ? strerror(errno) : "short write");
            failureLogged = true;
        }
        return false;
    }
    // Rearms the message, so a panel that worked and then fails is reported again.
    failureLogged = false;
    return true;
}

RecordingDisplayBus::RecordingDisplayBus(const std::string& dir) : folder(dir) {
    std::string path = folder + "/i2c.log";
    log = fopen(path.c_str(), "we");
    if (!log) {
        printf("Could not create %s: %s\n", path.c_str(), strerror(errno));
    }
}

RecordingDisplayBus::~RecordingDisplayBus() {
    if (log) {
        fclose(log);
    }
}

bool RecordingDisplayBus::write(uint8_t address, const std::vector<uint8_t>& bytes) {
    if (!log || bytes.empty()) {
        return false;
    }
    fprintf(log, "%02x", address);
    for (uint8_t b : bytes) {
        fprintf(log, " %02x", b);
    }
    fputc('\n', log);
    return true;
}

bool RecordingDisplayBus::writeFileInPlace(const std::string& name, const std::string& content) {
    std::string path = folder + "/" + name;
    std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "we");
    if (!f) {
        printf("Could not create %s: %s\n", tmp.c_str(), strerror(errno));
        return false;
    }
    bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
    // Closing flushes buffered bytes and can fail too; it comes first in the expression so the
    // file is closed even after a failed fwrite.
    ok = (fclose(f) == 0) && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        printf("Could not write %s: %s\n", path.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

void RecordingDisplayBus::frameDone(const PanelFrame& frame) {
    if (!log) {
        return;
    }
    ++frameNumber;
    fprintf(log, "# frame %d\n", frameNumber);
    fflush(log);

    char base[16];
    snprintf(base, sizeof(base), "%06d", frameNumber);

    // P4: rows of ceil(width / 8) bytes, most significant bit leftmost, 1 lit.
    std::string pbm = "P4\n" + std::to_string(frame.width) + " " + std::to_string(frame.height) + "\n";
    int rowBytes = (frame.width + 7) / 8;
    for (int y = 0; y < frame.height; ++y) {
        std::string row(rowBytes, '\0');
        for (int x = 0; x < frame.width; ++x) {
            if (frame.pixels[(size_t)y * frame.width + x]) {
                // For a width of 12, rowBytes is 2, and the pixel at x = 10 sets 0x80 >> 2 = 0x20
                // in byte 1.
                row[x / 8] |= (char)(0x80 >> (x % 8));
            }
        }
        pbm += row;
    }
    std::string txt;
    for (const auto& p : frame.primitives) {
        txt += p + "\n";
    }
    writeFileInPlace(std::string(base) + ".pbm", pbm);
    writeFileInPlace(std::string(base) + ".txt", txt);
}
