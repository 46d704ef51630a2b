/*
 * Maps a PRU's memories into this process and loads, starts and stops its program. The constructor
 * picks one of two backings, the file named by RIX_PRU_IMAGE or the real memory through /dev/mem,
 * and both fill the same public pointers. After a failed mapping the pointers stay null, ok() is
 * false and run() refuses. run() checks the program, installs it as firmware and drives the
 * kernel's state file; the destructor stops a running PRU before it unmaps anything.
 */
#include "BBBPru.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "log.h"

namespace {
// Layout of the test image.
constexpr size_t kImageRam1 = 0x2000;
// The two data RAMs of 0x2000 bytes fill the space below. The shared RAM needs 0x3000 bytes and so
// ends at 0x7000, before the DDR area.
constexpr size_t kImageShared = 0x4000;
constexpr size_t kImageDdr = 0x8000;
constexpr uint32_t kImageDdrDefault = 8 * 1024 * 1024;
// Only reported as ddr_addr in image mode; nothing is mapped at this address.
constexpr uint32_t kImageDdrPhysical = 0x80000000u;

// The PRU subsystem of the processor, in physical memory.
constexpr off_t kPrussBase = 0x4A300000;
// One mapping covers both data RAMs and the shared RAM, whose last byte lies below 0x10000 +
// 0x3000 = 0x13000.
constexpr size_t kPrussSize = 0x40000;
constexpr size_t kPrussRam1 = 0x2000;
constexpr size_t kPrussShared = 0x10000;
// The DDR area the PRU driver reserves for its programs.
constexpr const char* kExtRamAddr = "/sys/class/uio/uio0/maps/map1/addr";
constexpr const char* kExtRamSize = "/sys/class/uio/uio0/maps/map1/size";
constexpr const char* kFirmwareDir = "/lib/firmware/";

bool ReadHex(const char* path, unsigned long& value) {
    std::string text = GetFileContents(path);
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    // Base 0 takes hexadecimal with a 0x prefix as well as decimal. The line end after the number
    // is ignored, as only the start of the text has to parse.
    value = strtoul(text.c_str(), &end, 0);
    return end != text.c_str();
}

bool WriteSys(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    return ok;
}
} // namespace

// With a number other than 0 or 1 nothing is mapped, so ok() stays false and the object can only
// be destroyed.
BBBPru::BBBPru(int p, bool otherRam, bool sharedRam) : pru(p) {
    if (pru != 0 && pru != 1) {
        LogErr(VB_CHANNELOUT, "There is no PRU %d\n", pru);
        return;
    }
    const char* image = getenv("RIX_PRU_IMAGE");
    // A variable that is set but empty counts as not set and leads to the device.
    if (image && image[0]) {
        imageMode = true;
        MapImage(image, otherRam, sharedRam);
    } else {
        MapDevice(otherRam, sharedRam);
    }
}

BBBPru::~BBBPru() {
    if (running) {
        stop();
    }
    // Image mode fills only imageMap and device mode only the other two, so each pointer is tested
    // on its own.
    if (imageMap) {
        munmap(imageMap, imageSize);
    }
    if (ramMap) {
        munmap(ramMap, ramMapSize);
    }
    if (ddrMap) {
        munmap(ddrMap, ddr_size);
    }
}

bool BBBPru::MapImage(const char* image, bool otherRam, bool sharedRam) {
    uint32_t ddrSize = kImageDdrDefault;
    const char* sizeText = getenv("RIX_PRU_DDR_SIZE");
    if (sizeText && sizeText[0]) {
        char* end = nullptr;
        unsigned long v = strtoul(sizeText, &end, 0);
        // The whole text must be a number: "0x800000" passes, "8M" does not. The upper limit is 1
        // GiB.
        if (*end != '\0' || v == 0 || v > 0x40000000ul) {
            LogErr(VB_CHANNELOUT, "RIX_PRU_DDR_SIZE %s is not a size\n", sizeText);
            return false;
        }
        ddrSize = (uint32_t)v;
    }
    int fd = open(image, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    // The file must already have its full size, 0x8000 + 8 MiB = 8421376 bytes by default, because
    // touching mapped pages past a file's end raises SIGBUS.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (size_t)st.st_size < kImageDdr + ddrSize) {
        LogErr(VB_CHANNELOUT, "PRU image %s is not a file of %zu bytes\n", image,
               kImageDdr + ddrSize);
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    imageSize = kImageDdr + ddrSize;
    // MAP_SHARED carries the writes into the file, where another process can read them.
    void* m = mmap(nullptr, imageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED) {
        LogErr(VB_CHANNELOUT, "Could not map PRU image %s: %s\n", image, strerror(errno));
        return false;
    }
    imageMap = m;
    uint8_t* base = (uint8_t*)m;
    // For PRU 1 its own RAM is at 0x2000 and the other one at 0; for PRU 0 it is the reverse.
    data_ram = base + (pru ? kImageRam1 : 0);
    if (otherRam) {
        other_data_ram = base + (pru ? 0 : kImageRam1);
    }
    if (sharedRam) {
        shared_ram = base + kImageShared;
    }
    ddr = base + kImageDdr;
    ddr_addr = kImageDdrPhysical;
    ddr_size = ddrSize;
    return true;
}

bool BBBPru::MapDevice(bool otherRam, bool sharedRam) {
    int fd = open("/dev/mem", O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        LogErr(VB_CHANNELOUT, "Could not open /dev/mem for the PRU: %s\n", strerror(errno));
        return false;
    }
    unsigned long extAddr = 0, extSize = 0;
    // Checked before mapping, since mmap refuses a length of 0.
    if (!ReadHex(kExtRamAddr, extAddr) || !ReadHex(kExtRamSize, extSize) || extSize == 0) {
        LogErr(VB_CHANNELOUT, "The PRU driver offers no DDR area (%s)\n", kExtRamAddr);
        close(fd);
        return false;
    }
    void* m = mmap(nullptr, kPrussSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, kPrussBase);
    void* d = mmap(nullptr, extSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (off_t)extAddr);
    close(fd);
    // Both mappings are needed. If one fails the other is undone, and no member has been set yet.
    if (m == MAP_FAILED || d == MAP_FAILED) {
        LogErr(VB_CHANNELOUT, "Could not map the PRU memories: %s\n", strerror(errno));
        if (m != MAP_FAILED) {
            munmap(m, kPrussSize);
        }
        if (d != MAP_FAILED) {
            munmap(d, extSize);
        }
        return false;
    }
    // The start of the mapping is kept apart from data_ram, which for PRU 1 points 0x2000 bytes
    // into it, while munmap needs the start.
    ramMap = m;
    ramMapSize = kPrussSize;
    ddrMap = d;
    uint8_t* base = (uint8_t*)m;
    data_ram = base + (pru ? kPrussRam1 : 0);
    if (otherRam) {
        other_data_ram = base + (pru ? 0 : kPrussRam1);
    }
    if (sharedRam) {
        shared_ram = base + kPrussShared;
    }
    ddr = (uint8_t*)d;
    ddr_addr = (uint32_t)extAddr;
    ddr_size = (uint32_t)extSize;
    return true;
}

std::string BBBPru::RemoteProcDir() const {
    // The two PRUs follow the processor's own remote processor.
    return "/sys/class/remoteproc/remoteproc" + std::to_string(pru + 1);
}

bool BBBPru::ProgramIsTrusted(const std::string& program) {
    struct stat st;
    // lstat judges a symbolic link as a link, so the test for a regular file below refuses it.
    // Mode 0644 passes, 0664 does not.
    if (lstat(program.c_str(), &st) != 0) {
        LogErr(VB_CHANNELOUT, "PRU program %s: %s\n", program.c_str(), strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        LogErr(VB_CHANNELOUT,
               "PRU program %s is not a regular file of root's that only root may write\n",
               program.c_str());
        return false;
    }
    return true;
}

bool BBBPru::run(const std::string& program) {
    if (!ok()) {
        LogErr(VB_CHANNELOUT, "PRU %d has no memory mapped; not starting %s\n", pru,
               program.c_str());
        return false;
    }
    if (!ProgramIsTrusted(program)) {
        return false;
    }
    if (imageMode) {
        LogDebug(VB_CHANNELOUT, "PRU %d (image): program %s accepted\n", pru, program.c_str());
        running = true;
        return true;
    }
    // The kernel loads firmware by name from its firmware folder.
    std::string name = "rix-pru" + std::to_string(pru) + "-fw";
    std::string contents = GetFileContents(program);
    std::string dir = RemoteProcDir();
    // The result is ignored, because stopping a PRU that is not running fails. A running one has
    // to stop first, as the kernel refuses a new firmware name until then.
    WriteSys(dir + "/state", "stop");
    // The order matters: the firmware file must be in place before its name is set, and the name
    // before the start. The first failure ends the chain.
    if (contents.empty() || !PutFileContents(kFirmwareDir + name, contents) ||
        !WriteSys(dir + "/firmware", name) || !WriteSys(dir + "/state", "start")) {
        LogErr(VB_CHANNELOUT, "Could not start PRU %d with %s: %s\n", pru, program.c_str(),
               strerror(errno));
        return false;
    }
    running = true;
    return true;
}

void BBBPru::stop() {
    if (!running) {
        return;
    }
    // Cleared before the write, so a later call or the destructor does not try again even if this
    // stop fails.
    running = false;
    if (!imageMode && !WriteSys(RemoteProcDir() + "/state", "stop")) {
        LogErr(VB_CHANNELOUT, "Could not stop PRU %d: %s\n", pru, strerror(errno));
    }
}
