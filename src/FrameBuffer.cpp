/*
 * Puts RGB images on a Linux display, either through DRM dumb buffers or through a framebuffer
 * device mapped into memory. FBInit opens the display, settles size, depth and page count, and
 * then starts the one thread that draws. An image goes into outputBuffer first, which has the same
 * line layout as a display page, and FBStartDraw wakes the thread to bring it onto a page with a
 * transition. drawLock guards the pages and the page numbers, and the thread holds it for the
 * whole of a transition. In the AutoSync mode FBStartDraw fills the pages itself and the thread
 * shows those marked dirty, one per pass.
 */
#include "FrameBuffer.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "WarningHolder.h"
#include "log.h"
#include "settings.h"

namespace {

constexpr int kDrmCards = 10;
// The pauses are in microseconds, the unit the sleeper takes. A slide or wipe divides its value by
// the height or width to get the pause of one step.
constexpr int64_t kSlidePause = 1600000;
constexpr int64_t kWipePause = 3200000;
// Used undivided after each step. Both blinds take 16 steps, so they last about 0.8 s at any
// height.
constexpr int64_t kBlindsPause = 50000;
// Shared out over the squares of the mosaic, so the whole effect lasts about 0.8 s whatever their
// number.
constexpr int64_t kMosaicTime = 800000;
constexpr int kMosaicRounds = 10;
constexpr int kBlindsPeriod = 32;
// An idle vertical-sync wait on a device that cannot wait for one.
constexpr auto kNoVSyncWait = std::chrono::milliseconds(16);

// Not owned. It is read when a FrameBuffer is constructed, so a change does not reach buffers that
// already exist.
FrameBufferDevice* defaultDevice = nullptr;

// The order is the device given to the constructor, then the default one, then the system's.
FrameBufferDevice& chooseDevice(FrameBufferDevice* given) {
    if (given) {
        return *given;
    }
    return defaultDevice ? *defaultDevice : FrameBufferDevice::System();
}

// Takes a number or a string that starts with one, so "12", "12px" and 12 all give 12. A missing
// key, another type, a string without leading digits or a value outside 32 bits gives def.
int readInt(const Json::Value& c, const char* key, int def) {
    if (!c.isMember(key)) {
        return def;
    }
    const Json::Value& v = c[key];
    if (v.isInt()) {
        return v.asInt();
    }
    if (v.isString()) {
        char* end = nullptr;
        long r = strtol(v.asCString(), &end, 10);
        // strtol leaves end at the start when it found no digits, which tells "abc" from "0". The
        // range test comes before the cast so that a large long is not cut to a wrong int.
        if (end != v.asCString() && r >= INT32_MIN && r <= INT32_MAX) {
            return (int)r;
        }
    }
    return def;
}

} // namespace

// Passing null goes back to the system device for buffers constructed later.
void FrameBuffer::SetDefaultDevice(FrameBufferDevice* device) {
    defaultDevice = device;
}

// Touches no display; that is left to FBInit, which can report failure. An empty sleeper is
// replaced by a real sleep, while a given one receives each transition pause instead.
FrameBuffer::FrameBuffer(FrameBufferDevice* device, Sleeper s)
    : dev(chooseDevice(device)), sleeper(std::move(s)) {
    LogDebug(VB_CHANNELOUT, "FrameBuffer::FrameBuffer()\n");
    randomSeed = (unsigned)time(nullptr);
    if (!sleeper) {
        sleeper = [](int64_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); };
    }
}

FrameBuffer::~FrameBuffer() {
    // The thread exists only after a successful FBInit. It must be joined before the pages are
    // unmapped, because it writes to them.
    if (drawThread.joinable()) {
        {
            // Setting the flag under the lock keeps the change from falling between the thread's
            // test of it and its wait, where the notification would be lost.
            std::lock_guard<std::mutex> l(drawLock);
            running = false;
        }
        drawCondition.notify_all();
        drawThread.join();
    }
    if (fd >= 0) {
        DestroyFrameBuffer();
    }
}

// The position in the table is the DRM connector type number, so the order must not change. Type
// 11 with typeId 1 gives "HDMI-A-1", the form FBInit expects in "Device".
std::string FrameBuffer::ConnectorName(uint32_t type, uint32_t typeId) {
    static const char* const kTypes[] = {
        "unknown", "VGA",  "DVII",    "DVID",      "DVIA", "Composite", "SVIDEO",
        "LVDS",    "Component", "9PinDIN", "DisplayPort", "HDMI-A", "HDMI-B", "TV",
        "eDP",     "VIRTUAL",   "DSI",     "DPI",         "WRITEBACK", "SPI"};
    const char* t = type < sizeof(kTypes) / sizeof(kTypes[0]) ? kTypes[type] : "unknown";
    return std::string(t) + "-" + std::to_string(typeId);
}

// Checks the configuration, opens the display, derives the sizes and buffers from what the display
// really gave, and starts the thread last. On false no thread is running.
bool FrameBuffer::FBInit(const Json::Value& config) {
    name = config["Name"].isString() ? config["Name"].asString() : "";
    device = config["Device"].isString() ? config["Device"].asString() : "";
    x = readInt(config, "X", -1);
    y = readInt(config, "Y", -1);
    // A width or height of 0 means that the display decides.
    width = readInt(config, "Width", 0);
    height = readInt(config, "Height", 0);
    pixelSize = readInt(config, "PixelSize", 1);
    transitionType = readInt(config, "TransitionType", 0);
    // Only one or two pages exist: 0 or 1 gives one, 5 gives two. Initialization may still lower
    // two to one.
    pageCount = readInt(config, "Pages", 2) <= 1 ? 1 : 2;
    // -1 leaves the depth to the device. The DRM path ignores the setting and uses 32.
    bpp = readInt(config, "BitsPerPixel", -1);
    autoSync = config["AutoSync"].isBool() && config["AutoSync"].asBool();

    // pixelSize is a divisor below, so this test has to come first.
    if (pixelSize < 1 || width < 0 || height < 0) {
        LogErr(VB_CHANNELOUT, "FrameBuffer %s: PixelSize must be at least 1 and the size "
                              "not negative\n", name.c_str());
        return false;
    }
    if (device == "x11") {
        const std::string msg = "X11 FrameBuffer configured, but Rix is not compiled with X11 support";
        WarningHolder::AddWarning(msg);
        LogErr(VB_CHANNELOUT, "%s\n", msg.c_str());
        return false;
    }
    // The device name becomes a path under the device folder: one component.
    if (device.empty() || device.find('/') != std::string::npos || device == "." ||
        device == "..") {
        LogErr(VB_CHANNELOUT, "FrameBuffer device name '%s' is not a single name\n",
               device.c_str());
        return false;
    }
    if ((width > 0 && width < pixelSize) || (height > 0 && height < pixelSize)) {
        LogErr(VB_CHANNELOUT, "FrameBuffer %s: %dx%d is smaller than one pixel of size %d\n",
               name.c_str(), width, height, pixelSize);
        return false;
    }
    // The size is rounded down to whole image pixels: a width of 101 with PixelSize 10 gives 10
    // pixels and a width of 100. A size of 0 stays 0 and still means that the display decides.
    pixelsWide = width / pixelSize;
    width = pixelSize * pixelsWide;
    pixelsHigh = height / pixelSize;
    height = pixelSize * pixelsHigh;

    // This may change width, height, bpp and pageCount, so everything sized from them is computed
    // only afterwards.
    if (!InitializeFrameBuffer()) {
        return false;
    }
    // The display may be smaller than asked for; the image follows it.
    pixelsWide = width / pixelSize;
    width = pixelSize * pixelsWide;
    pixelsHigh = height / pixelSize;
    height = pixelSize * pixelsHigh;
    if (pixelsWide < 1 || pixelsHigh < 1) {
        LogErr(VB_CHANNELOUT, "FrameBuffer %s: display smaller than one pixel of size %d\n",
               device.c_str(), pixelSize);
        // The display is open and mapped by now, so it has to be released here. The draw thread
        // does not exist yet, so nothing else uses the pages.
        DestroyFrameBuffer();
        return false;
    }
    // One flag per page, sized only now because the page count may have dropped to 1.
    if (autoSync) {
        dirtyPages.assign((size_t)pageCount, 0);
    }
    // A full page including the padding at the line ends, so that parts of it can be copied to a
    // page at the same offsets.
    outputBuffer.assign(pageSize, 0);
    // Holds the source bytes of the last copied image at 16 bpp. All zero agrees with the black
    // outputBuffer, so skipping a black pixel in the first image is correct.
    if (bpp == 16) {
        lastFrame.assign((size_t)pixelsWide * pixelsHigh * 3, 0);
    }
    LogDebug(VB_CHANNELOUT, "Initialized %s frame buffer at %dx%d resolution.\n", device.c_str(),
             width, height);
    Dump();
    // Must be set before the thread starts, or its loop could see false and end at once.
    running = true;
    drawThread = std::thread([this] {
        pthread_setname_np(pthread_self(), "FBDraw");
        DrawLoop();
    });
    return true;
}

bool FrameBuffer::InitializeFrameBuffer() {
    LogDebug(VB_CHANNELOUT, "Using FrameBuffer device %s\n", device.c_str());
    // DRM is tried first. When no card yields a usable connector of that name, the same name is
    // tried as a framebuffer device file.
    if (InitializeFrameBufferDRM()) {
        return true;
    }
    return InitializeFrameBufferIOCTL();
}

// Goes through card0 to card9 for a connector whose name equals the device name, sets a mode on it
// and maps one or two buffers. The card that worked stays open in fd; the others are closed again.
bool FrameBuffer::InitializeFrameBufferDRM() {
    if (!dev.drmAvailable()) {
        return false;
    }
    for (int card = 0; card < kDrmCards; ++card) {
        const std::string path = "/dev/dri/card" + std::to_string(card);
        if (!dev.exists(path)) {
            continue;
        }
        int cfd = dev.open(path);
        if (cfd < 0) {
            continue;
        }
        // Setting a mode needs DRM master. It is given back after the card was looked at, and
        // SyncDisplay takes it again for each page change.
        dev.setMaster(cfd, true);
        std::vector<DrmConnector> conns;
        bool ok = false;
        if (dev.connectors(cfd, conns)) {
            for (const DrmConnector& c : conns) {
                // Once a connector is set up, the remaining ones are passed over.
                if (ok || ConnectorName(c.type, c.typeId) != device) {
                    continue;
                }
                LogDebug(VB_CHANNELOUT, "Using FrameBuffer for %s\n", device.c_str());
                LogDebug(VB_CHANNELOUT, "  Modes:\n");
                if (!c.hasEncoder || c.modes.empty()) {
                    LogWarn(VB_CHANNELOUT, "DRM Could not get encoder.\n");
                    WarningHolder::AddWarning("Could not initialize framebuffer for " + device);
                    continue;
                }
                size_t chosen = 0; // the first when none is large enough
                for (size_t m = 0; m < c.modes.size(); ++m) {
                    const DrmMode& mode = c.modes[m];
                    LogDebug(VB_CHANNELOUT, "    %d x %d   %d   %s\n", mode.width, mode.height,
                             mode.refresh, mode.preferred ? "(preferred)" : "");
                    // There is no break, so the last mode that covers the requested size wins.
                    // With 1920x1080, 1280x720 and 640x480 in that order and 800x600 requested,
                    // the choice moves to 1280x720 and stays there.
                    if ((int64_t)mode.width >= width && (int64_t)mode.height >= height) {
                        chosen = m;
                    }
                }
                drmMode = c.modes[chosen];
                // The area never exceeds the mode that is set.
                if (width == 0 || width > (int)drmMode.width) {
                    width = (int)drmMode.width;
                }
                if (height == 0 || height > (int)drmMode.height) {
                    height = (int)drmMode.height;
                }
                // The buffer covers the whole mode even when the image area is smaller; the image
                // then sits in the upper left corner.
                int err = dev.createDumb(cfd, drmMode.width, drmMode.height, drmDumb[0]);
                uint64_t offset = 0;
                if (err) {
                    LogWarn(VB_CHANNELOUT, "DRM Create framebuffer failed (err=%d)\n", err);
                } else if ((err = dev.mapDumb(cfd, drmDumb[0], offset)) != 0) {
                    LogWarn(VB_CHANNELOUT, "DRM map framebuffer failed (err=%d)\n", err);
                } else if (!(pages[0] = dev.map(cfd, drmDumb[0].size, offset))) {
                    LogWarn(VB_CHANNELOUT, "DRM mmap framebuffer failed (err=%d)\n", errno);
                    err = -1;
                }
                if (err) {
                    // A handle shows that the buffer was created before a later step failed.
                    // Resetting the record afterwards keeps DestroyFrameBuffer from destroying it
                    // again.
                    if (drmDumb[0].handle) {
                        dev.destroyDumb(cfd, drmDumb[0]);
                    }
                    drmDumb[0] = DrmDumb();
                    WarningHolder::AddWarning("Could not initialize framebuffer for " + device);
                    break;
                }
                // The second page is optional: any failure here releases what it had created and
                // goes on with a single page.
                if (pageCount == 2) {
                    int e2 = dev.createDumb(cfd, drmMode.width, drmMode.height, drmDumb[1]);
                    uint64_t off2 = 0;
                    if (e2) {
                        LogWarn(VB_CHANNELOUT,
                                "DRM Create framebuffer failed (err=%d). Using single page.\n", e2);
                    } else if ((e2 = dev.mapDumb(cfd, drmDumb[1], off2)) != 0 ||
                               !(pages[1] = dev.map(cfd, drmDumb[1].size, off2))) {
                        LogWarn(VB_CHANNELOUT,
                                "DRM mmap framebuffer failed (err=%d). Using single page.\n",
                                e2 ? e2 : errno);
                        dev.destroyDumb(cfd, drmDumb[1]);
                        // mmap can fail while e2 is still 0, so it is set here to make the test
                        // below drop to one page.
                        e2 = -1;
                    }
                    if (e2) {
                        drmDumb[1] = DrmDumb();
                        pageCount = 1;
                    }
                }
                lineLength = (int)drmDumb[0].pitch;
                rowPadding = lineLength - width * 4;
                // The size of the whole buffer, which can be more than lineLength * height when
                // the image is lower than the mode.
                pageSize = (size_t)drmDumb[0].size;
                bpp = 32;
                currentPage = syncPage = 0;
                usingDRM = true;
                drmConnector = c.id;
                drmCrtc = c.crtc;
                // The pages are blackened before the first of them is put on the screen.
                for (int p = 0; p < pageCount; ++p) {
                    memset(pages[p], 0, pageSize);
                }
                dev.setCrtc(cfd, drmCrtc, drmDumb[0].fbId, drmConnector, drmMode);
                ok = true;
            }
        }
        dev.setMaster(cfd, false);
        if (ok) {
            fd = cfd;
            return true;
        }
        dev.close(cfd);
    }
    return false;
}

// Opens the device file, asks for the depth and for a virtual screen tall enough for all pages,
// then reads back what the driver granted and maps that. Losing the second page is accepted with a
// fallback; other failures end in false.
bool FrameBuffer::InitializeFrameBufferIOCTL() {
    const std::string path = getSetting("framebufferControlSocketPath", "/dev") + "/" + device;
    fd = dev.open(path);
    if (fd < 0) {
        LogErr(VB_CHANNELOUT, "Error opening FrameBuffer device: %s\n", path.c_str());
        return false;
    }
    // Setting fd to -1 tells the destructor that there is nothing left to destroy.
    auto fail = [this]() {
        dev.close(fd);
        fd = -1;
        return false;
    };
    if (!dev.getVarInfo(fd, vInfo)) {
        LogErr(VB_CHANNELOUT, "Error getting FrameBuffer info for device: %s\n", path.c_str());
        return fail();
    }
    // A 32-bit device is asked for 24 bits. Should the driver stay at 32, the value read back
    // below is accepted as well.
    if (bpp == -1) {
        bpp = vInfo.bits_per_pixel == 32 ? 24 : (int)vInfo.bits_per_pixel;
    }
    if (bpp != 16 && bpp != 24) {
        LogErr(VB_CHANNELOUT, "Do not know how to handle %d BPP\n", bpp);
        return fail();
    }
    vInfo.bits_per_pixel = (uint32_t)bpp;
    if (bpp == 16) {
        LogExcess(VB_CHANNELOUT, "Current Bitfield offset info:\n");
        LogExcess(VB_CHANNELOUT, " R: %d (%d bits)\n", vInfo.red.offset, vInfo.red.length);
        LogExcess(VB_CHANNELOUT, " G: %d (%d bits)\n", vInfo.green.offset, vInfo.green.length);
        LogExcess(VB_CHANNELOUT, " B: %d (%d bits)\n", vInfo.blue.offset, vInfo.blue.length);
        // The usual 5-6-5 layout is requested here. The colour table is built later from the
        // layout the driver reports, which may differ.
        vInfo.red.offset = 11;
        vInfo.red.length = 5;
        vInfo.green.offset = 5;
        vInfo.green.length = 6;
        vInfo.blue.offset = 0;
        vInfo.blue.length = 5;
        vInfo.transp.offset = 0;
        vInfo.transp.length = 0;
        LogExcess(VB_CHANNELOUT, "New Bitfield offset info should be:\n");
        LogExcess(VB_CHANNELOUT, " R: %d (%d bits)\n", vInfo.red.offset, vInfo.red.length);
        LogExcess(VB_CHANNELOUT, " G: %d (%d bits)\n", vInfo.green.offset, vInfo.green.length);
        LogExcess(VB_CHANNELOUT, " B: %d (%d bits)\n", vInfo.blue.offset, vInfo.blue.length);
    }
    // The configured size counts only when both values are given; otherwise both come from the
    // device.
    if (width && height) {
        vInfo.xres = (uint32_t)width;
        vInfo.yres = (uint32_t)height;
    } else {
        width = (int)vInfo.xres;
        height = (int)vInfo.yres;
    }
    vInfo.xres_virtual = vInfo.xres;
    // The pages lie one below the other: with 600 rows and two pages the virtual height is 1200
    // and page 1 begins at row 600.
    vInfo.yres_virtual = (uint32_t)height * (uint32_t)pageCount;
    vInfo.yoffset = 0;
    // With two pages the first FBStartDraw steps syncPage from 1 to 0, so the first image goes
    // into the upper page.
    if (autoSync) {
        currentPage = syncPage = 1;
    }
    // The retry starts from this copy, whatever the failed call left in vInfo.
    fb_var_screeninfo wanted = vInfo;
    if (!dev.putVarInfo(fd, vInfo)) {
        vInfo = wanted;
        vInfo.yres_virtual = (uint32_t)height;
        pageCount = 1;
        currentPage = syncPage = 0;
        if (!dev.putVarInfo(fd, vInfo)) {
            LogErr(VB_CHANNELOUT, "Error setting FrameBuffer info\n");
            return fail();
        }
        LogWarn(VB_CHANNELOUT, "Unable to allocate enough memory for double buffering, using "
                               "single buffered framebuffer\n");
    }
    // Read after the mode is set, because the line length depends on it.
    if (!dev.getFixInfo(fd, fInfo)) {
        LogErr(VB_CHANNELOUT, "Error getting fixed FrameBuffer info\n");
        return fail();
    }
    // What the driver set, not what we asked for.
    fb_var_screeninfo actual;
    if (dev.getVarInfo(fd, actual)) {
        vInfo = actual;
    }
    bpp = (int)vInfo.bits_per_pixel;
    if (bpp != 16 && bpp != 24 && bpp != 32) {
        LogErr(VB_CHANNELOUT, "Do not know how to handle %d BPP\n", bpp);
        return fail();
    }
    width = std::min(width, (int)vInfo.xres);
    height = std::min(height, (int)vInfo.yres);
    lineLength = (int)fInfo.line_length;
    // Keeps a row within its line: 1920 bytes per line at 16 bpp hold at most 960 pixels.
    width = std::min(width, lineLength * 8 / bpp);
    if (width < 1 || height < 1) {
        LogErr(VB_CHANNELOUT, "FrameBuffer %s has no usable resolution\n", path.c_str());
        return fail();
    }
    // A driver can accept the request and still grant less virtual height, so the result is
    // checked as well as the return value.
    if (pageCount == 2 && vInfo.yres_virtual < (uint32_t)height * 2) {
        pageCount = 1;
        currentPage = syncPage = 0;
        LogWarn(VB_CHANNELOUT, "Unable to allocate enough memory for double buffering, using "
                               "single buffered framebuffer\n");
    }
    // Only this exact path takes over the console. DestroyFrameBuffer switches it back and closes
    // it.
    if (path == "/dev/fb0") {
        consoleFd = dev.open("/dev/console");
        if (consoleFd < 0) {
            LogErr(VB_CHANNELOUT, "Error, unable to open /dev/console\n");
            return fail();
        }
        dev.setConsoleGraphics(consoleFd, true);
    }
    pageSize = (size_t)lineLength * height;
    // At 24 bpp a width of 800 needs 2400 bytes, so a line of 2432 bytes leaves a padding of 32.
    rowPadding = lineLength - bpp * width / 8;
    // The mapping must fit the device memory, or a page write would fault.
    if (fInfo.smem_len && pageSize * pageCount > fInfo.smem_len) {
        if (pageCount == 2 && pageSize <= fInfo.smem_len) {
            pageCount = 1;
            currentPage = syncPage = 0;
        } else {
            LogErr(VB_CHANNELOUT, "Error, unable to map framebuffer device %s\n", path.c_str());
            return fail();
        }
    }
    fbMapSize = pageSize * pageCount;
    fbMap = dev.map(fd, fbMapSize, 0);
    if (!fbMap) {
        LogErr(VB_CHANNELOUT, "Error, unable to map framebuffer device %s\n", path.c_str());
        return fail();
    }
    memset(fbMap, 0, fbMapSize);
    pages[0] = fbMap;
    // Page 1 is a place inside the one mapping, not a mapping of its own, so only fbMap may be
    // unmapped.
    pages[1] = pageCount > 1 ? fbMap + pageSize : nullptr;

    if (bpp == 16) {
        LogExcess(VB_CHANNELOUT, "Generating RGB565Map for Bitfield offset info:\n");
        LogExcess(VB_CHANNELOUT, " R: %d (%d bits)\n", vInfo.red.offset, vInfo.red.length);
        LogExcess(VB_CHANNELOUT, " G: %d (%d bits)\n", vInfo.green.offset, vInfo.green.length);
        LogExcess(VB_CHANNELOUT, " B: %d (%d bits)\n", vInfo.blue.offset, vInfo.blue.length);
        // Each component scaled to its field's width and put at its offset.
        auto place = [](uint32_t v, uint32_t maxIn, const fb_bitfield& f) -> uint32_t {
            // A field that is absent or wider than 16 bits contributes nothing, since the table
            // entries have 16 bits.
            if (f.length == 0 || f.length > 16) {
                return 0;
            }
            const uint32_t maxOut = (1u << f.length) - 1;
            // Adding maxIn / 2 rounds to the nearest value: 16 of 31 in a 4-bit field gives (16 *
            // 15 + 15) / 31 = 8.
            return ((v * maxOut + maxIn / 2) / maxIn) << f.offset;
        };
        // One entry for each 5-6-5 colour, 65536 in all. FBCopyData must use the same index
        // formula, (r * 64 + g) * 32 + b.
        rgb565Map.assign(32 * 64 * 32, 0);
        for (uint32_t r = 0; r < 32; ++r) {
            for (uint32_t g = 0; g < 64; ++g) {
                for (uint32_t b = 0; b < 32; ++b) {
                    rgb565Map[(r * 64 + g) * 32 + b] =
                        (uint16_t)(place(r, 31, vInfo.red) | place(g, 63, vInfo.green) |
                                   place(b, 31, vInfo.blue));
                }
            }
        }
    }
    return true;
}

// May run only while no draw thread exists: FBInit calls it before starting one, the destructor
// after joining it. The display is blackened while the memory is still mapped, and fd is closed
// only after the buffers that were created through it are gone.
void FrameBuffer::DestroyFrameBuffer() {
    if (usingDRM) {
        for (int p = 0; p < 2; ++p) {
            if (pages[p]) {
                memset(pages[p], 0, (size_t)drmDumb[p].size);
                // Needs the size from the drmDumb record, so the record is reset only afterwards.
                dev.unmap(pages[p], (size_t)drmDumb[p].size);
                pages[p] = nullptr;
            }
            if (drmDumb[p].handle) {
                dev.destroyDumb(fd, drmDumb[p]);
                drmDumb[p] = DrmDumb();
            }
        }
    } else if (fbMap) {
        memset(fbMap, 0, fbMapSize);
        dev.unmap(fbMap, fbMapSize);
        fbMap = nullptr;
        pages[0] = pages[1] = nullptr;
    }
    if (fd >= 0) {
        dev.close(fd);
        fd = -1;
    }
    if (consoleFd >= 0) {
        dev.setConsoleGraphics(consoleFd, false);
        dev.close(consoleFd);
        consoleFd = -1;
    }
    rgb565Map.clear();
    lastFrame.clear();
}

void FrameBuffer::Dump() {
    LogDebug(VB_CHANNELOUT, "Device         : %s\n", device.c_str());
    LogDebug(VB_CHANNELOUT, "Width          : %d\n", width);
    LogDebug(VB_CHANNELOUT, "Height         : %d\n", height);
    LogDebug(VB_CHANNELOUT, "PixelSize      : %d\n", pixelSize);
    LogDebug(VB_CHANNELOUT, "Pixels Wide    : %d\n", pixelsWide);
    LogDebug(VB_CHANNELOUT, "Pixels High    : %d\n", pixelsHigh);
    LogDebug(VB_CHANNELOUT, "bpp            : %d\n", bpp);
    LogDebug(VB_CHANNELOUT, "Transition Type: %d\n", transitionType);
}

// ---- images -----------------------------------------------------------------

void FrameBuffer::FBCopyData(const uint8_t* rgb, int draw) {
    // The image must hold pixelsWide * pixelsHigh * 3 bytes.
    FBCopyData(rgb, pixelsWide, pixelsHigh, draw);
}

// The source is packed R, G, B with srcWidth pixels per row. What exceeds the display is cut off,
// and a smaller image leaves the rest of the target unchanged. Each source pixel becomes a square
// of pixelSize by pixelSize display pixels.
void FrameBuffer::FBCopyData(const uint8_t* rgb, int srcWidth, int srcHeight, int draw) {
    if (outputBuffer.empty() || !rgb) {
        return;
    }
    std::unique_lock<std::mutex> l(drawLock, std::defer_lock);
    uint8_t* target = outputBuffer.data();
    // Direct drawing writes to the current page, so it takes the lock and may have to wait for a
    // running transition to end.
    if (draw && pixelSize == 1 && pages[currentPage]) {
        l.lock();
        target = pages[currentPage];
    }
    const int w = std::min(srcWidth, pixelsWide);
    const int h = std::min(srcHeight, pixelsHigh);
    const int bytes = bpp / 8;
    for (int iy = 0; iy < h; ++iy) {
        uint8_t* row = target + (size_t)iy * pixelSize * lineLength;
        for (int ix = 0; ix < w; ++ix) {
            // The source index uses the image's own width, while lastFrame below is indexed by the
            // display's width, so images of different sizes still compare at the right place.
            const size_t si = ((size_t)iy * srcWidth + ix) * 3;
            const uint8_t* s = rgb + si;
            uint8_t* d = row + (size_t)ix * pixelSize * bytes;
            if (bpp == 16) {
                const size_t li = ((size_t)iy * pixelsWide + ix) * 3;
                // Three equal source bytes mean that this pixel has not changed since the last
                // copy, so the lookup and the write are skipped.
                if (!lastFrame.empty() && memcmp(&lastFrame[li], s, 3) == 0) {
                    continue;
                }
                // The low bits are dropped to reach 5-6-5: (255, 128, 0) becomes (31, 32, 0) and
                // index (31 * 64 + 32) * 32 + 0 = 64512.
                const uint16_t v = rgb565Map[((s[0] >> 3) * 64 + (s[1] >> 2)) * 32 + (s[2] >> 3)];
                for (int p = 0; p < pixelSize; ++p) {
                    memcpy(d + p * 2, &v, 2);
                }
            } else {
                for (int p = 0; p < pixelSize; ++p) {
                    uint8_t* px = d + p * bytes;
                    // The device order is blue, green, red. At 32 bpp the fourth byte is not
                    // written.
                    px[0] = s[2];
                    px[1] = s[1];
                    px[2] = s[0];
                }
            }
        }
        // Only the first display row of an image row is computed; the other pixelSize - 1 rows are
        // copies of it.
        for (int r = 1; r < pixelSize; ++r) {
            memcpy(row + (size_t)r * lineLength, row, (size_t)width * bytes);
        }
    }
    if (bpp == 16 && !lastFrame.empty()) {
        for (int iy = 0; iy < h; ++iy) {
            memcpy(&lastFrame[(size_t)iy * pixelsWide * 3], rgb + (size_t)iy * srcWidth * 3,
                   (size_t)w * 3);
        }
    }
    // The flag alone does not wake a waiting draw thread, so FBStartDraw has to follow.
    if (!draw) {
        imageChanged = true;
    }
}

// To be called after FBCopyData. Outside the AutoSync mode a call without a newly copied image
// draws nothing, since the thread waits for imageChanged as well as for the wake-up.
void FrameBuffer::FBStartDraw(ImageTransitionType transition) {
    nextTransition = transition == kConfiguredTransition ? transitionType : transition;
    if (autoSync) {
        // Pages of the sync mode: the image goes into the next page, which
        // the sync loop shows at the next vertical sync.
        std::lock_guard<std::mutex> l(drawLock);
        if (pageCount > 1 && !outputBuffer.empty()) {
            // syncPage is where the next image is written, currentPage is what the sync loop looks
            // at; they move separately so that filling and showing can take turns.
            NextPage(true);
            memcpy(pages[syncPage], outputBuffer.data(), pageSize);
            dirtyPages[(size_t)syncPage] = 1;
        }
        imageChanged = false;
        return;
    }
    { std::lock_guard<std::mutex> l(drawLock); }
    // Having held the lock just before, the caller knows that the thread is either still ahead of
    // its test of imageChanged or already waiting, so the wake-up cannot be lost. It also means
    // that this call waits for a running transition.
    drawCondition.notify_all();
}

// Blackens only the page; outputBuffer keeps its image, so the next transition brings that back.
void FrameBuffer::Clear() {
    std::lock_guard<std::mutex> l(drawLock);
    if (pages[currentPage]) {
        memset(pages[currentPage], 0, pageSize);
    }
}

void FrameBuffer::ClearAllPages() {
    std::lock_guard<std::mutex> l(drawLock);
    for (int p = 0; p < pageCount; ++p) {
        if (pages[p]) {
            memset(pages[p], 0, pageSize);
        }
    }
}

// Returns a copy made under the lock, so no half-finished transition is seen. A page that does not
// exist gives an empty vector.
std::vector<uint8_t> FrameBuffer::pageBytes(int page) {
    std::lock_guard<std::mutex> l(drawLock);
    if (page < 0 || page >= pageCount || !pages[page]) {
        return {};
    }
    return std::vector<uint8_t>(pages[page], pages[page] + pageSize);
}

std::vector<uint8_t> FrameBuffer::outputBytes() {
    std::lock_guard<std::mutex> l(drawLock);
    return outputBuffer;
}

void FrameBuffer::NextPage(bool sync) {
    if (pageCount == 1) {
        return;
    }
    if (sync) {
        syncPage = (syncPage + 1) % pageCount;
    } else {
        currentPage = (currentPage + 1) % pageCount;
    }
}

// Makes currentPage the visible page. Steps that draw into the page already shown pass false, and
// then nothing is done, as with a single page. Callers hold drawLock.
void FrameBuffer::SyncDisplay(bool pageChanged) {
    if (device == "x11" || fd < 0 || !pageChanged || pageCount == 1) {
        return;
    }
    if (usingDRM) {
        dev.setMaster(fd, true);
        // The first change sets the mode with the page's buffer; later ones only flip to another
        // buffer.
        if (!drmShown) {
            dev.setCrtc(fd, drmCrtc, drmDumb[currentPage].fbId, drmConnector, drmMode);
            drmShown = true;
        } else {
            dev.pageFlip(fd, drmCrtc, drmDumb[currentPage].fbId);
        }
        dev.setMaster(fd, false);
        return;
    }
    // Moves the visible window down the virtual screen: with 600 rows page 1 is shown at offset
    // 600.
    vInfo.yoffset = (uint32_t)(currentPage * height);
    dev.panDisplay(fd, vInfo);
}

// ---- the draw thread -----------------------------------------------------------

void FrameBuffer::DrawLoop() {
    // In the AutoSync mode the thread never reaches the transitions below.
    if (autoSync) {
        SyncLoopFB();
        return;
    }
    // Held through every transition and released only inside the wait, so no other thread touches
    // the pages halfway through one.
    std::unique_lock<std::mutex> l(drawLock);
    while (running) {
        // The flag is taken under the lock before drawing, so an image copied
        // in while a transition runs is drawn next instead of being dropped.
        drawCondition.wait(l, [this] { return !running || imageChanged.load(); });
        if (!running) {
            break;
        }
        imageChanged = false;
        int t = nextTransition.load();
        if (t == kRandomTransition) {
            // Transition numbers start at 1, hence the shift of the remainder.
            t = (int)(rand_r(&randomSeed) % kTransitionCount) + 1;
        }
        DrawTransition(t);
        ++draws;
    }
}

// Shows dirty pages in turn. With both page numbers starting at 1, the first image marks page 0;
// the loop steps to 0, shows it, clears its flag and moves on to 1, where the second image will
// arrive.
void FrameBuffer::SyncLoopFB() {
    if (pageCount == 1) {
        return;
    }
    while (true) {
        {
            // The lock covers only this test, so that FBStartDraw can fill a page during the wait
            // for the vertical sync.
            std::lock_guard<std::mutex> l(drawLock);
            if (!running) {
                return;
            }
        }
        // DRM does not use the wait call; there, and when the call fails, a 16 ms sleep keeps the
        // loop from spinning.
        if (usingDRM || !dev.waitForVSync(fd)) {
            std::this_thread::sleep_for(kNoVSyncWait);
        }
        std::lock_guard<std::mutex> l(drawLock);
        const int next = (currentPage + 1) % pageCount;
        // Steps on only when the current page has nothing new and the next one has. With both
        // dirty, the current one is shown first and the other on the next pass.
        if (!dirtyPages[(size_t)currentPage] && dirtyPages[(size_t)next]) {
            currentPage = next;
        }
        if (dirtyPages[(size_t)currentPage]) {
            SyncDisplay(true);
            dirtyPages[(size_t)currentPage] = 0;
            ++draws;
            currentPage = (currentPage + 1) % pageCount;
        }
    }
}

// Runs with drawLock held, so other callers of the lock wait through these sleeps too.
void FrameBuffer::pause(int64_t us) {
    if (us > 0) {
        sleeper(us);
    }
}

// Rows outside the display are cut off, so callers may pass strips that overlap the edge: first -2
// with count 4 copies rows 0 and 1.
void FrameBuffer::copyRows(int first, int count) {
    const int a = std::max(first, 0);
    const int b = std::min(first + count, height);
    if (b <= a) {
        return;
    }
    memcpy(pages[currentPage] + (size_t)a * lineLength, outputBuffer.data() + (size_t)a * lineLength,
           (size_t)(b - a) * lineLength);
}

void FrameBuffer::copyColumn(int cx) {
    const int bytes = bpp / 8;
    for (int r = 0; r < height; ++r) {
        const size_t o = (size_t)r * lineLength + (size_t)cx * bytes;
        memcpy(pages[currentPage] + o, outputBuffer.data() + o, (size_t)bytes);
    }
}

void FrameBuffer::copyAll() {
    memcpy(pages[currentPage], outputBuffer.data(), (size_t)lineLength * height);
}

// Copies a rectangle from outputBuffer to the current page. A source coordinate of -1 means the
// same place as the target. With a width of 800, a 32 wide square at column 780 is cut to 20.
void FrameBuffer::DrawSquare(int dx, int dy, int w, int h, int srcX, int srcY) {
    if (srcX == -1) {
        srcX = dx;
    }
    if (srcY == -1) {
        srcY = dy;
    }
    const int bytes = bpp / 8;
    // Clipped to the display, source and destination alike.
    if (dx < 0 || dy < 0 || srcX < 0 || srcY < 0) {
        return;
    }
    w = std::min({w, width - dx, width - srcX});
    h = std::min({h, height - dy, height - srcY});
    // A negative h skips the loop. A negative w has to be raised to 0, as it would otherwise turn
    // into a huge size.
    for (int r = 0; r < h; ++r) {
        memcpy(pages[currentPage] + (size_t)(dy + r) * lineLength + (size_t)dx * bytes,
               outputBuffer.data() + (size_t)(srcY + r) * lineLength + (size_t)srcX * bytes,
               (size_t)std::max(w, 0) * bytes);
    }
}

void FrameBuffer::DrawTransition(int t) {
    // The transitions divide by height and width, so neither may be 0 here.
    if (!pages[currentPage] || height < 1 || width < 1) {
        return;
    }
    switch (t) {
    case 1: FBDrawSlideUp(); break;
    case 2: FBDrawSlideDown(); break;
    case 3: FBDrawSlideLeft(); break;
    case 4: FBDrawSlideRight(); break;
    case 5: FBDrawWipeUp(); break;
    case 6: FBDrawWipeDown(); break;
    case 7: FBDrawWipeLeft(); break;
    case 8: FBDrawWipeRight(); break;
    case 9: FBDrawWipeToHCenter(); break;
    case 10: FBDrawWipeFromHCenter(); break;
    case 11: FBDrawHorzBlindsOpen(); break;
    case 12: FBDrawHorzBlindsClose(); break;
    case 13: FBDrawMosaic(); break;
    // Covers 0 and unknown numbers. It returns at once because FBDrawNormal has already copied and
    // shown the whole image.
    default: FBDrawNormal(); return;
    }
    // Whatever the steps left (an odd height), the page ends as the image.
    copyAll();
    SyncDisplay(false);
}

// With two pages the image is completed on the hidden page before it is shown; the other
// transitions change the visible page step by step.
void FrameBuffer::FBDrawNormal() {
    NextPage(false);
    copyAll();
    SyncDisplay(true);
}

// The image rises from the bottom edge: at row c the page shows its first height - c rows. With
// 480 rows and a step of 2, the first pass puts image rows 0 and 1 at rows 478 and 479.
void FrameBuffer::FBDrawSlideUp() {
    const int step = rowStep();
    for (int c = height - step; c >= 0; c -= step) {
        memcpy(pages[currentPage] + (size_t)c * lineLength, outputBuffer.data(),
               (size_t)(height - c) * lineLength);
        SyncDisplay(false);
        pause(kSlidePause / height);
    }
}

// The image comes in from the top with its last rows first: at c = 2 of 480, image rows 478 and
// 479 appear at rows 0 and 1.
void FrameBuffer::FBDrawSlideDown() {
    const int step = rowStep();
    for (int c = step; c <= height; c += step) {
        memcpy(pages[currentPage], outputBuffer.data() + (size_t)(height - c) * lineLength,
               (size_t)c * lineLength);
        SyncDisplay(false);
        pause(kSlidePause / height);
    }
}

void FrameBuffer::FBDrawSlideLeft() {
    // Stopping at width % 2 keeps i from going negative. With a width of 801 the last i is 1, and
    // the final copyAll in DrawTransition puts the image in its place.
    for (int i = width - 2; i >= width % 2; i -= 2) {
        DrawSquare(i, 0, width - i, height, 0, 0);
        SyncDisplay(false);
        pause(kSlidePause / width);
    }
}

void FrameBuffer::FBDrawSlideRight() {
    for (int i = 2; i <= width; i += 2) {
        // The last i columns of the image are shown at the left edge, so the image moves in to the
        // right.
        DrawSquare(0, 0, i, height, width - i, 0);
        SyncDisplay(false);
        pause(kSlidePause / width);
    }
}

void FrameBuffer::FBDrawWipeUp() {
    const int step = rowStep();
    // The height selects the pause: 480 gives 3200000 / 480 = 6666 microseconds per step, 481
    // gives 1600000 / 481 = 3326.
    const int64_t p = (height % 4 ? kSlidePause : kWipePause) / height;
    for (int b = height - step; b >= 0; b -= step) {
        copyRows(b, step);
        SyncDisplay(false);
        pause(p);
    }
}

void FrameBuffer::FBDrawWipeDown() {
    const int step = rowStep();
    const int64_t p = (height % 4 ? kSlidePause : kWipePause) / height;
    // The last strip may reach past the bottom; copyRows cuts it off.
    for (int c = 0; c < height; c += step) {
        copyRows(c, step);
        SyncDisplay(false);
        pause(p);
    }
}

void FrameBuffer::FBDrawWipeLeft() {
    // There is no pause between the columns, so this wipe runs as fast as memory allows. The same
    // holds for FBDrawWipeRight.
    for (int c = width - 1; c >= 0; --c) {
        copyColumn(c);
    }
    SyncDisplay(false);
}

void FrameBuffer::FBDrawWipeRight() {
    for (int c = 0; c < width; ++c) {
        copyColumn(c);
    }
    SyncDisplay(false);
}

void FrameBuffer::FBDrawWipeToHCenter() {
    const int step = rowStep();
    // Each pass draws two strips and only half the height is walked, so the pause is doubled to
    // keep the duration.
    const int64_t p = 2 * ((height % 4 ? kSlidePause : kWipePause) / height);
    for (int d = 0; d < height / 2; d += step) {
        copyRows(d, step);
        copyRows(height - d - step, step);
        SyncDisplay(false);
        pause(p);
    }
}

void FrameBuffer::FBDrawWipeFromHCenter() {
    int i = height / 2;
    int n = i - 2;
    while (i < height) {
        copyRows(i, 2);
        // The upper half can run out one pass before the lower. With 482 rows the strips at 241
        // and 239 end with n = -1, and row 0 is left to the final copyAll.
        if (n >= 0) {
            copyRows(n, 2);
        }
        SyncDisplay(false);
        pause(2 * (kSlidePause / height));
        i += 2;
        n -= 2;
    }
}

void FrameBuffer::FBDrawHorzBlindsOpen() {
    // Each blind opens from its lower edge upwards, two rows per step. The pairs start at odd rows
    // (31 and 32 down to 1 and 2), so row 0 is filled only by the final copyAll.
    for (int n = kBlindsPeriod - 1; n >= 1; n -= 2) {
        for (int r = n; r < height; r += kBlindsPeriod) {
            copyRows(r, 2);
        }
        SyncDisplay(false);
        pause(kBlindsPause);
    }
}

void FrameBuffer::FBDrawHorzBlindsClose() {
    // Pairs start at even rows from 0 to 30, so the 16 steps cover every row of each 32-row blind,
    // from top to bottom.
    for (int n = 0; n < kBlindsPeriod - 1; n += 2) {
        for (int r = n; r < height; r += kBlindsPeriod) {
            copyRows(r, 2);
        }
        SyncDisplay(false);
        pause(kBlindsPause);
    }
}

void FrameBuffer::FBDrawMosaic() {
    // The extra column and row take in what the division cuts off. When the size divides evenly
    // they lie outside the display, and DrawSquare copies nothing for them.
    const int cols = width / kMosaicSquare + 1;
    const int rows = height / kMosaicSquare + 1;
    const int n = cols * rows;
    std::vector<uint8_t> drawn((size_t)n, 0);
    const int64_t p = kMosaicTime / n;
    auto square = [&](int e) {
        // A square is drawn and paused for only once; random picks that hit it again cost no time.
        if (drawn[(size_t)e]) {
            return;
        }
        // Squares are numbered row by row: with 26 columns, number 30 is column 4 of row 1.
        DrawSquare((e % cols) * kMosaicSquare, (e / cols) * kMosaicSquare, kMosaicSquare,
                   kMosaicSquare, -1, -1);
        drawn[(size_t)e] = 1;
        SyncDisplay(false);
        pause(p);
    };
    // With one square there is nothing to choose at random.
    if (n > 1) {
        for (int i = 0; i < kMosaicRounds * n; ++i) {
            // Picks range from 0 to n - 2, and n - 1 would be a division by zero for a single
            // square, hence the test above.
            square((int)(rand_r(&randomSeed) % (unsigned)(n - 1)));
        }
    }
    // Random picks can miss squares, so the ones left are drawn here in order.
    for (int e = 0; e < n; ++e) {
        square(e);
    }
}
