/*
 * Emulates a framebuffer, a console and a DRM card in memory and in one temporary file, and
 * records what the code under test asks of them. A test sets the public fields first, lets the
 * code run, then reads the recorded lists. Framebuffer descriptors are real ones on the backing
 * file, while the console and the card have made-up numbers that the methods tell apart. A single
 * mutex guards the recorded lists and the buffers, so calls may come from another thread while a
 * test reads through panList or called.
 */
#pragma once
// A display device for tests: an fbdev whose memory is a memory-mapped
// temporary file, a console and a DRM card, all emulated and recorded. No
// call reaches a real device.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FrameBufferDevice.h"

class FakeFrameBufferDevice : public FrameBufferDevice {
public:
    // Far above the descriptors a test process normally gets, so neither number is mistaken for
    // one that ::open returned for the backing file.
    static constexpr int kConsoleFd = 100000;
    static constexpr int kCardFd = 100001;

    // fbdev: the device's path, its current mode and what the driver allows.
    std::string fbPath;
    uint32_t xres = 64, yres = 32, bitsPerPixel = 24;
    uint32_t maxXres = 4096, maxYres = 4096;
    uint32_t maxVirtualYres = 8192;
    uint32_t linePadding = 0; // bytes beyond the pixels in each row
    // The constructor sizes the file with this default of 4 MiB. A test that changes it later
    // moves only the limit in map and the length reported by getFixInfo, not the file.
    size_t memory = 4 << 20;
    // Offset, length and bit order of each colour: red is in the highest of the three bytes, blue
    // in the lowest.
    fb_bitfield red{16, 8, 0}, green{8, 8, 0}, blue{0, 8, 0};

    // DRM: the card exists with these connectors.
    bool drm = false;
    std::vector<DrmConnector> drmConnectors;

    // Recorded.
    std::vector<std::string> calls;
    std::vector<uint32_t> pans;
    std::vector<bool> consoleModes;
    std::vector<uint32_t> crtcFbIds, flips;

    explicit FakeFrameBufferDevice(const std::string& dir) : backing(dir + "/fb-memory") {
        int fd = ::open(backing.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            // The file must have its full length before it is mapped, as touching a mapped page
            // beyond the end of a file raises SIGBUS.
            if (ftruncate(fd, (off_t)memory) != 0) {
                ::close(fd);
                fd = -1;
            }
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    ~FakeFrameBufferDevice() override { unlink(backing.c_str()); }

    bool exists(const std::string& path) override {
        record("exists " + path);
        return (drm && path == "/dev/dri/card0") || path == fbPath;
    }
    int open(const std::string& path) override {
        record("open " + path);
        if (path == "/dev/console") {
            return kConsoleFd;
        }
        if (drm && path == "/dev/dri/card0") {
            return kCardFd;
        }
        if (path == fbPath) {
            // Each open gives a new descriptor on the same file, so what was drawn stays there
            // after a close and reopen.
            return ::open(backing.c_str(), O_RDWR | O_CLOEXEC);
        }
        return -1;
    }
    void close(int fd) override {
        record("close");
        // The two made-up numbers belong to no open file and must not reach the real close.
        if (fd != kConsoleFd && fd != kCardFd) {
            ::close(fd);
        }
    }
    uint8_t* map(int fd, size_t length, uint64_t offset) override {
        record("map " + std::to_string(length));
        if (fd == kCardFd) {
            std::lock_guard<std::mutex> l(lock);
            // For the card the offset is the buffer's handle, as mapDumb hands it out. An unknown
            // handle or a length beyond the buffer gives null.
            auto it = dumbs.find((uint32_t)offset);
            return it == dumbs.end() || it->second.size() < length ? nullptr : it->second.data();
        }
        if (length > memory) {
            return nullptr;
        }
        void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (off_t)offset);
        return p == MAP_FAILED ? nullptr : (uint8_t*)p;
    }
    void unmap(uint8_t* address, size_t length) override {
        record("unmap");
        std::lock_guard<std::mutex> l(lock);
        for (auto& d : dumbs) {
            // A dumb buffer is vector memory and not a mapping, so it must not go to munmap;
            // destroyDumb frees it.
            if (d.second.data() == address) {
                return;
            }
        }
        munmap(address, length);
    }

    bool getVarInfo(int, fb_var_screeninfo& info) override {
        std::lock_guard<std::mutex> l(lock);
        info = current();
        return true;
    }
    bool putVarInfo(int, fb_var_screeninfo& info) override {
        std::lock_guard<std::mutex> l(lock);
        calls.push_back("put " + std::to_string(info.xres) + "x" + std::to_string(info.yres) +
                        " virtual " + std::to_string(info.yres_virtual) + " bpp " +
                        std::to_string(info.bits_per_pixel));
        // Too tall a virtual screen is refused before anything is changed, so the current mode
        // stays.
        if (info.yres_virtual > maxVirtualYres) {
            return false;
        }
        // The driver sets what it can.
        xres = std::min(info.xres, maxXres);
        yres = std::min(info.yres, maxYres);
        virtualYres = std::min(info.yres_virtual, maxVirtualYres);
        bitsPerPixel = info.bits_per_pixel == 32 ? 32 : info.bits_per_pixel;
        // Only a 16-bit mode takes over the caller's colour layout; at other depths the present
        // one is kept.
        if (bitsPerPixel == 16) {
            red = info.red;
            green = info.green;
            blue = info.blue;
        }
        // The caller gets back what was really set: a request for 5000 columns with a limit of
        // 4096 returns 4096.
        info = current();
        return true;
    }
    bool getFixInfo(int, fb_fix_screeninfo& info) override {
        std::lock_guard<std::mutex> l(lock);
        memset(&info, 0, sizeof(info));
        // A row of 64 pixels at 24 bits is 192 bytes, plus the padding.
        info.line_length = xres * bitsPerPixel / 8 + linePadding;
        info.smem_len = (uint32_t)memory;
        return true;
    }
    bool panDisplay(int, fb_var_screeninfo& info) override {
        std::lock_guard<std::mutex> l(lock);
        pans.push_back(info.yoffset);
        return true;
    }
    bool waitForVSync(int) override {
        // The short sleep keeps a loop that waits for the sync from spinning.
        usleep(1000);
        return true;
    }
    bool setConsoleGraphics(int fd, bool graphics) override {
        std::lock_guard<std::mutex> l(lock);
        // Mode changes asked of other descriptors succeed but are not recorded.
        if (fd == kConsoleFd) {
            consoleModes.push_back(graphics);
        }
        return true;
    }

    bool drmAvailable() override { return drm; }
    bool setMaster(int, bool) override { return true; }
    bool connectors(int, std::vector<DrmConnector>& out) override {
        out = drmConnectors;
        return true;
    }
    int createDumb(int, uint32_t w, uint32_t h, DrmDumb& out) override {
        std::lock_guard<std::mutex> l(lock);
        out.handle = ++lastHandle;
        // Rows are 64 bytes longer than their pixels, so code that takes width * 4 as the pitch
        // draws askew. A 64 x 32 buffer has a pitch of 320 and a size of 10240.
        out.pitch = w * 4 + 64;
        out.size = (uint64_t)out.pitch * h;
        // Differs from the handle, so mixing up the two numbers shows: the first buffer has handle
        // 1 and id 101.
        out.fbId = 100 + out.handle;
        // Filled with a value other than zero, so pixels that were never cleared can be told from
        // black ones.
        dumbs[out.handle] = std::vector<uint8_t>((size_t)out.size, 0xCC);
        calls.push_back("dumb " + std::to_string(w) + "x" + std::to_string(h));
        return 0;
    }
    int mapDumb(int, const DrmDumb& d, uint64_t& offset) override {
        offset = d.handle;
        return 0;
    }
    void destroyDumb(int, const DrmDumb& d) override {
        std::lock_guard<std::mutex> l(lock);
        // Frees the memory as well, so a pointer that map returned for this buffer is invalid from
        // here on.
        dumbs.erase(d.handle);
    }
    bool setCrtc(int, uint32_t crtc, uint32_t fbId, uint32_t connector, const DrmMode& mode) override {
        std::lock_guard<std::mutex> l(lock);
        crtcFbIds.push_back(fbId);
        calls.push_back("crtc " + std::to_string(crtc) + " connector " + std::to_string(connector) +
                        " mode " + std::to_string(mode.width) + "x" + std::to_string(mode.height));
        return true;
    }
    bool pageFlip(int, uint32_t, uint32_t fbId) override {
        std::lock_guard<std::mutex> l(lock);
        flips.push_back(fbId);
        return true;
    }

    std::vector<uint32_t> panList() {
        // Returns a copy made under the lock, so the caller can read it while further pans are
        // recorded.
        std::lock_guard<std::mutex> l(lock);
        return pans;
    }
    bool called(const std::string& prefix) {
        std::lock_guard<std::mutex> l(lock);
        return std::any_of(calls.begin(), calls.end(),
                           [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
    }

private:
    // Takes the lock itself, and the mutex is not recursive. Methods that already hold it add to
    // calls directly.
    void record(const std::string& c) {
        std::lock_guard<std::mutex> l(lock);
        calls.push_back(c);
    }
    // Reads the mode without locking; getVarInfo and putVarInfo call it with the lock held.
    fb_var_screeninfo current() const {
        fb_var_screeninfo v;
        memset(&v, 0, sizeof(v));
        v.xres = xres;
        v.yres = yres;
        v.xres_virtual = xres;
        // Until a mode has been set the virtual height is 0 and the visible height stands in for
        // it.
        v.yres_virtual = virtualYres ? virtualYres : yres;
        v.bits_per_pixel = bitsPerPixel;
        v.red = red;
        v.green = green;
        v.blue = blue;
        return v;
    }

    std::string backing;
    uint32_t virtualYres = 0;
    std::mutex lock;
    uint32_t lastHandle = 0;
    // Keyed by handle. Adding or removing one buffer does not move the others, so their mapped
    // addresses stay valid.
    std::map<uint32_t, std::vector<uint8_t>> dumbs;
};
