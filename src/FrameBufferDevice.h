#pragma once
/*
 * Every call the frame buffer makes to a display device: files, the fbdev
 * ioctls, the console mode and the DRM/KMS calls of libdrm. The system
 * implementation talks to the kernel; tests put a recording fake in its
 * place, so the frame buffer's logic runs without a display.
 *
 * Errors: false, null or a negative errno-style code, as each call says;
 * nothing here logs.
 */

#include <linux/fb.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct DrmMode {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t refresh = 0;
    bool preferred = false;
    // The mode as libdrm gave it, for setting the CRTC (opaque here).
    std::vector<uint8_t> raw;
};

struct DrmConnector {
    uint32_t id = 0;
    uint32_t type = 0;   // DRM connector type number
    uint32_t typeId = 0; // its number among connectors of that type
    bool hasEncoder = false;
    uint32_t crtc = 0;
    std::vector<DrmMode> modes;
};

struct DrmDumb {
    uint32_t handle = 0;
    uint32_t pitch = 0;
    uint64_t size = 0;
    uint32_t fbId = 0;
};

class FrameBufferDevice {
public:
    virtual ~FrameBufferDevice() = default;

    // The kernel's device.
    static FrameBufferDevice& System();

    virtual bool exists(const std::string& path) = 0;
    // Read-write; a descriptor or -1.
    virtual int open(const std::string& path) = 0;
    virtual void close(int fd) = 0;
    // Shared read-write mapping of `length` bytes at `offset`; null on failure.
    virtual uint8_t* map(int fd, size_t length, uint64_t offset) = 0;
    virtual void unmap(uint8_t* address, size_t length) = 0;

    // fbdev. putVarInfo lets the driver adjust `info` to what it set.
    virtual bool getVarInfo(int fd, fb_var_screeninfo& info) = 0;
    virtual bool putVarInfo(int fd, fb_var_screeninfo& info) = 0;
    virtual bool getFixInfo(int fd, fb_fix_screeninfo& info) = 0;
    virtual bool panDisplay(int fd, fb_var_screeninfo& info) = 0;
    virtual bool waitForVSync(int fd) = 0;
    // KDSETMODE on a console descriptor: graphics or text.
    virtual bool setConsoleGraphics(int fd, bool graphics) = 0;

    // DRM/KMS.
    virtual bool drmAvailable() = 0;
    virtual bool setMaster(int fd, bool master) = 0;
    // The card's connectors with their encoder's CRTC and modes; false when
    // the resources cannot be read.
    virtual bool connectors(int fd, std::vector<DrmConnector>& out) = 0;
    // A dumb buffer of 32 bits per pixel with a frame buffer added for it:
    // 0, or a negative code.
    virtual int createDumb(int fd, uint32_t width, uint32_t height, DrmDumb& out) = 0;
    // The mapping offset of a dumb buffer: 0, or a negative code.
    virtual int mapDumb(int fd, const DrmDumb& dumb, uint64_t& offset) = 0;
    virtual void destroyDumb(int fd, const DrmDumb& dumb) = 0;
    virtual bool setCrtc(int fd, uint32_t crtc, uint32_t fbId, uint32_t connector,
                         const DrmMode& mode) = 0;
    virtual bool pageFlip(int fd, uint32_t crtc, uint32_t fbId) = 0;
};
