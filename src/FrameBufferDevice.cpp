/*
 * Turns each display call into one or a few kernel or libdrm calls and their results into the
 * bool, null or negative code the interface promises. The class has no fields, so the caller owns
 * each descriptor, mapping and dumb buffer and gives it back through close, unmap or destroyDumb.
 * On the DRM path, connectors supplies a CRTC and a mode, createDumb makes a buffer, mapDumb
 * yields the offset that map needs, and setCrtc and pageFlip show the buffer by its fbId.
 */
#include "FrameBufferDevice.h"

#include <fcntl.h>
#include <linux/kd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <xf86drm.h>
#include <xf86drmMode.h>

namespace {

class SystemFrameBufferDevice : public FrameBufferDevice {
public:
    bool exists(const std::string& path) override {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }
    int open(const std::string& path) override {
        return ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    }
    void close(int fd) override { ::close(fd); }
    uint8_t* map(int fd, size_t length, uint64_t offset) override {
        void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (off_t)offset);
        // mmap reports failure as MAP_FAILED, which is not a null pointer, so it is translated
        // here; a caller testing for null would otherwise write through it.
        return p == MAP_FAILED ? nullptr : (uint8_t*)p;
    }
    void unmap(uint8_t* address, size_t length) override { munmap(address, length); }

    bool getVarInfo(int fd, fb_var_screeninfo& info) override {
        return ioctl(fd, FBIOGET_VSCREENINFO, &info) == 0;
    }
    bool putVarInfo(int fd, fb_var_screeninfo& info) override {
        return ioctl(fd, FBIOPUT_VSCREENINFO, &info) == 0;
    }
    bool getFixInfo(int fd, fb_fix_screeninfo& info) override {
        return ioctl(fd, FBIOGET_FSCREENINFO, &info) == 0;
    }
    bool panDisplay(int fd, fb_var_screeninfo& info) override {
        return ioctl(fd, FBIOPAN_DISPLAY, &info) == 0;
    }
    bool waitForVSync(int fd) override {
        uint32_t screen = 0;
        return ioctl(fd, FBIO_WAITFORVSYNC, &screen) == 0;
    }
    bool setConsoleGraphics(int fd, bool graphics) override {
        return ioctl(fd, KDSETMODE, graphics ? KD_GRAPHICS : KD_TEXT) == 0;
    }

    // The leading :: selects libdrm's function; without it the method would call itself without
    // end.
    bool drmAvailable() override { return ::drmAvailable() != 0; }
    bool setMaster(int fd, bool master) override {
        return (master ? drmSetMaster(fd) : drmDropMaster(fd)) == 0;
    }
    // Appends to out without clearing it. Values are copied before each libdrm object is freed, so
    // nothing in out points into libdrm's memory.
    bool connectors(int fd, std::vector<DrmConnector>& out) override {
        drmModeRes* res = drmModeGetResources(fd);
        if (!res) {
            return false;
        }
        for (int i = 0; i < res->count_connectors; ++i) {
            // The "Current" call returns what the kernel already knows and does not probe the
            // connector, which can be slow.
            drmModeConnector* c = drmModeGetConnectorCurrent(fd, res->connectors[i]);
            if (!c) {
                continue;
            }
            DrmConnector dc;
            dc.id = c->connector_id;
            dc.type = c->connector_type;
            dc.typeId = c->connector_type_id;
            // A connector with no encoder attached has encoder_id 0; the lookup then gives null,
            // and hasEncoder stays false with crtc 0.
            if (drmModeEncoder* e = drmModeGetEncoder(fd, c->encoder_id)) {
                dc.hasEncoder = true;
                dc.crtc = e->crtc_id;
                drmModeFreeEncoder(e);
            }
            for (int m = 0; m < c->count_modes; ++m) {
                DrmMode mode;
                mode.width = c->modes[m].hdisplay;
                mode.height = c->modes[m].vdisplay;
                mode.refresh = c->modes[m].vrefresh;
                mode.preferred = (c->modes[m].type & DRM_MODE_TYPE_PREFERRED) != 0;
                // The whole mode is kept byte for byte because setCrtc needs the full timings, not
                // just size and refresh.
                mode.raw.resize(sizeof(drmModeModeInfo));
                memcpy(mode.raw.data(), &c->modes[m], sizeof(drmModeModeInfo));
                dc.modes.push_back(std::move(mode));
            }
            drmModeFreeConnector(c);
            out.push_back(std::move(dc));
        }
        drmModeFreeResources(res);
        return true;
    }
    int createDumb(int fd, uint32_t width, uint32_t height, DrmDumb& out) override {
        struct drm_mode_create_dumb create;
        memset(&create, 0, sizeof(create));
        create.width = width;
        create.height = height;
        create.bpp = 32;
        int r = drmIoctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &create);
        if (r < 0) {
            return -errno;
        }
        out.handle = create.handle;
        // The driver chooses the pitch and may pad rows: 1920 pixels need 7680 bytes, but the
        // pitch can be larger, so rows must be addressed by it.
        out.pitch = create.pitch;
        out.size = create.size;
        // Depth 24 in 32 bits per pixel: the fourth byte of a pixel carries no colour.
        r = drmModeAddFB(fd, width, height, 24, 32, create.pitch, create.handle, &out.fbId);
        if (r != 0) {
            // The buffer exists already, so it is released before the error is returned. out keeps
            // the old handle, which must not be destroyed again.
            destroyDumb(fd, out);
            return r < 0 ? r : -r;
        }
        return 0;
    }
    int mapDumb(int fd, const DrmDumb& dumb, uint64_t& offset) override {
        struct drm_mode_map_dumb map;
        memset(&map, 0, sizeof(map));
        map.handle = dumb.handle;
        if (drmIoctl(fd, DRM_IOCTL_MODE_MAP_DUMB, &map) < 0) {
            return -errno;
        }
        // This is no memory address but a token to pass as the offset of map on the same
        // descriptor.
        offset = map.offset;
        return 0;
    }
    void destroyDumb(int fd, const DrmDumb& dumb) override {
        // The frame buffer goes before the memory it refers to; fbId 0 means none was added.
        if (dumb.fbId) {
            drmModeRmFB(fd, dumb.fbId);
        }
        struct drm_mode_destroy_dumb d;
        memset(&d, 0, sizeof(d));
        d.handle = dumb.handle;
        drmIoctl(fd, DRM_IOCTL_MODE_DESTROY_DUMB, &d);
    }
    bool setCrtc(int fd, uint32_t crtc, uint32_t fbId, uint32_t connector,
                 const DrmMode& mode) override {
        // A mode not filled by connectors has no raw bytes, and the copy below would read past its
        // end.
        if (mode.raw.size() != sizeof(drmModeModeInfo)) {
            return false;
        }
        drmModeModeInfo info;
        memcpy(&info, mode.raw.data(), sizeof(info));
        return drmModeSetCrtc(fd, crtc, fbId, 0, 0, &connector, 1, &info) == 0;
    }
    bool pageFlip(int fd, uint32_t crtc, uint32_t fbId) override {
        // Without flags no completion event is sent: success means the flip is queued, not yet
        // visible. Another flip while one is pending fails.
        return drmModePageFlip(fd, crtc, fbId, 0, nullptr) == 0;
    }
};

} // namespace

FrameBufferDevice& FrameBufferDevice::System() {
    static SystemFrameBufferDevice device;
    return device;
}
