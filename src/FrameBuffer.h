#pragma once
/*
 * A local display for RGB images: a DRM/KMS connector of the configured name
 * when one exists, else an fbdev device. Images are scaled by an integer
 * pixel size, converted to the display's format and shown by a draw thread
 * of our own ("FBDraw"), at once or through one of 13 transitions.
 *
 * Threads: the owner (the channel-output thread, through the frame-buffer
 * model) calls FBCopyData and FBStartDraw without waiting for a transition;
 * the draw thread takes the image under drawLock. The destructor stops and
 * joins the thread and releases the display.
 *
 * Every device call goes through a FrameBufferDevice; pauses of the
 * transitions through the sleeper, so tests run them without waiting.
 */

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "FrameBufferDevice.h"

typedef int ImageTransitionType;

class FrameBuffer {
public:
    static constexpr int kRandomTransition = -2;
    static constexpr int kConfiguredTransition = -1;
    static constexpr int kTransitionCount = 13;
    static constexpr int kMosaicSquare = 32;

    // Pauses of the transitions, in microseconds.
    using Sleeper = std::function<void(int64_t)>;

    // Null: the device set by SetDefaultDevice, else the system's.
    explicit FrameBuffer(FrameBufferDevice* device = nullptr, Sleeper sleeper = {});
    ~FrameBuffer();
    FrameBuffer(const FrameBuffer&) = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;

    // The device new frame buffers use when none is given (tests give a
    // fake); null restores the system's. Not while frame buffers are made.
    static void SetDefaultDevice(FrameBufferDevice* device);

    bool FBInit(const Json::Value& config);
    // An image of pixelsWide x pixelsHigh RGB pixels.
    void FBCopyData(const uint8_t* rgb, int draw = 0);
    // The same from an image of another size: the part that fits is taken.
    void FBCopyData(const uint8_t* rgb, int srcWidth, int srcHeight, int draw);
    void FBStartDraw(ImageTransitionType transition = kConfiguredTransition);
    void Clear();
    void ClearAllPages();
    void Dump();
    void NextPage(bool sync);
    void SyncDisplay(bool pageChanged);

    int getWidth() const { return width; }
    int getHeight() const { return height; }
    int getPixelsWide() const { return pixelsWide; }
    int getPixelsHigh() const { return pixelsHigh; }
    int getBpp() const { return bpp; }
    int getPageCount() const { return pageCount; }
    int getCurrentPage() const { return currentPage; }
    int getLineLength() const { return lineLength; }
    int getRowPadding() const { return rowPadding; }
    bool isUsingDRM() const { return usingDRM; }
    // A copy of a page / of the output buffer, taken under drawLock.
    std::vector<uint8_t> pageBytes(int page);
    std::vector<uint8_t> outputBytes();
    // Number of images the draw thread has shown (for tests and statistics).
    int drawsDone() const { return draws.load(); }

    static std::string ConnectorName(uint32_t type, uint32_t typeId);

private:
    bool InitializeFrameBuffer();
    bool InitializeFrameBufferDRM();
    bool InitializeFrameBufferIOCTL();
    void DestroyFrameBuffer();
    void DrawLoop();
    void SyncLoopFB();
    void DrawTransition(int transition);
    void DrawSquare(int x, int y, int w, int h, int srcX, int srcY);
    void copyRows(int first, int count);
    void copyColumn(int x);
    void copyAll();
    void pause(int64_t us);
    int rowStep() const { return height % 4 ? 2 : 4; }

    void FBDrawNormal();
    void FBDrawSlideUp();
    void FBDrawSlideDown();
    void FBDrawSlideLeft();
    void FBDrawSlideRight();
    void FBDrawWipeUp();
    void FBDrawWipeDown();
    void FBDrawWipeLeft();
    void FBDrawWipeRight();
    void FBDrawWipeToHCenter();
    void FBDrawWipeFromHCenter();
    void FBDrawHorzBlindsOpen();
    void FBDrawHorzBlindsClose();
    void FBDrawMosaic();

    FrameBufferDevice& dev;
    Sleeper sleeper;

    std::string name;
    std::string device;
    int fd = -1;
    int x = -1, y = -1;
    int width = 0, height = 0;
    int bpp = -1;
    std::vector<uint8_t> outputBuffer;
    uint8_t* pages[2] = {nullptr, nullptr};
    size_t pageSize = 0;
    int pixelSize = 1;
    int pixelsWide = 0, pixelsHigh = 0;
    int transitionType = 0;
    std::atomic<int> nextTransition{0};
    unsigned randomSeed = 0;
    bool running = false;
    std::atomic<bool> imageChanged{false};
    std::thread drawThread;
    bool autoSync = false;
    std::vector<uint8_t> dirtyPages;
    std::mutex drawLock;
    std::condition_variable drawCondition;
    int currentPage = 0;
    int syncPage = 0;
    int pageCount = 2;
    int lineLength = 0;
    int rowPadding = 0;
    std::vector<uint8_t> lastFrame;
    bool usingDRM = false;
    std::atomic<int> draws{0};

    // DRM state.
    uint32_t drmConnector = 0;
    uint32_t drmCrtc = 0;
    DrmMode drmMode;
    DrmDumb drmDumb[2];
    bool drmShown = false;

    // fbdev state.
    fb_var_screeninfo vInfo{};
    fb_fix_screeninfo fInfo{};
    size_t fbMapSize = 0;
    uint8_t* fbMap = nullptr;
    int consoleFd = -1;

    std::vector<uint16_t> rgb565Map; // [r 0-31][g 0-63][b 0-31]
};
