#pragma once
/*
 * A pixel overlay model: a named rectangle of RGB pixels laid over a run of
 * channels. Its pixels live as channel bytes in node order in a POSIX
 * shared-memory area ("/Rix-Model-Data-<name>"), reached through a channel
 * map computed once from the layout. Other processes may also deliver whole
 * frames through a second area, the overlay buffer
 * ("/Rix-Model-Overlay-Buffer-<name>"), whose flags word says a new frame
 * waits (bit 0).
 *
 * Threads: the channel-output thread pastes the model (doOverlay) under the
 * manager's overlay lock; writers (HTTP workers, commands, the effect thread,
 * media, other processes) store bytes into the fixed-size areas without a lock
 * of the model's own, and a torn frame is accepted. State changes are
 * serialised by the model's state lock, which is taken before the manager's
 * locks.
 *
 * Ownership: the manager owns its models; a model owns its running effect.
 */

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

class PixelOverlayManager;
class PixelOverlayModel;

class PixelOverlayState {
public:
    enum PixelState : uint8_t {
        Disabled = 0,
        Enabled = 1,
        Transparent = 2,
        TransparentRGB = 3,
    };

    constexpr PixelOverlayState() : state(Disabled) {}
    constexpr PixelOverlayState(PixelState s) : state(s) {}
    // 1-3 give that state; every other value is Disabled, so no paste rule
    // ever meets an unknown state.
    explicit PixelOverlayState(int v);
    // The text forms: exact and case-sensitive; anything unknown is Disabled.
    explicit PixelOverlayState(const std::string& text);

    PixelState getState() const { return state; }
    bool operator==(const PixelOverlayState& o) const { return state == o.state; }
    bool operator!=(const PixelOverlayState& o) const { return state != o.state; }

private:
    PixelState state;
};

// An effect in progress on one model.
class RunningEffect {
public:
    explicit RunningEffect(PixelOverlayModel* m) : model(m) {}
    virtual ~RunningEffect() = default;
    // Milliseconds until the next update (> 0), the next frame (< 0), or
    // finished (0). Runs on the effect thread or the channel-output thread,
    // under the model's effect lock.
    virtual int32_t update() { return 0; }
    virtual const std::string& name() const = 0;

protected:
    PixelOverlayModel* model;
};

class PixelOverlayModel {
public:
    // The marker of a map entry without a channel.
    static constexpr uint32_t kNoChannel = 0x800000;
    // Models lie inside the channel buffer, whose size this is.
    static constexpr int64_t kMaxChannels = 0x800000;
    // Names become shared-memory object names; keep them short and printable.
    static constexpr size_t kMaxNameLength = 200;
    static constexpr const char* kDataAreaPrefix = "/Rix-Model-Data-";
    static constexpr const char* kOverlayBufferPrefix = "/Rix-Model-Overlay-Buffer-";
    // Overlay buffer: width, height, flags, then the pixels.
    static constexpr size_t kOverlayHeaderSize = 12;
    static constexpr size_t kOverlayTrailerSize = 4;
    static constexpr uint32_t kOverlayNewFrame = 0x1;

    // A record the constructor can build a model from: false with the reason
    // when it would not lie inside the channel buffer, has no usable size or
    // name. The manager refuses such records.
    static bool CheckRecord(const Json::Value& record, std::string& error);

    explicit PixelOverlayModel(const Json::Value& record);
    virtual ~PixelOverlayModel();
    PixelOverlayModel(const PixelOverlayModel&) = delete;
    PixelOverlayModel& operator=(const PixelOverlayModel&) = delete;

    const std::string& getName() const { return name; }
    const std::string& getType() const { return type; }
    bool isSub() const { return sub; }
    int getWidth() const { return width; }
    int getHeight() const { return height; }
    PixelOverlayState getState() const { return PixelOverlayState((int)state.load()); }
    int getStartChannel() const { return startChannel; }
    int getChannelCount() const { return channelCount; }
    int getChannelsPerNode() const { return channelsPerNode; }
    void toJson(Json::Value& out) const { out = config; }
    const std::vector<uint32_t>& getChannelMap() const { return channelMap; }
    // The model's channel bytes (channelCount of them).
    uint8_t* getChannelData() const { return channelData; }

    // The manager this model reports to; set by the manager that adds it.
    void setManager(PixelOverlayManager* m) { manager = m; }
    PixelOverlayManager* getManager() const { return manager; }

    // May block up to about 100 ms when disabling a model whose last write
    // has not been pasted yet.
    virtual void setState(const PixelOverlayState& newState);
    void setChildState(const std::string& childName, const PixelOverlayState& childState, int x,
                       int y, int w, int h);
    bool hasChildren() const;

    // Channel-output thread, under the manager's overlay lock.
    virtual void doOverlay(uint8_t* channels);

    virtual void setData(const uint8_t* rgb);
    virtual void setData(const uint8_t* rgb, int x, int y, int w, int h,
                         const PixelOverlayState& st);
    // x and y must lie inside the model: outside, nothing is done (false).
    bool setPixelValue(int x, int y, int r, int g, int b);
    bool getPixelValue(int x, int y, int& r, int& g, int& b) const;
    void setScaledData(const uint8_t* rgb, int srcWidth, int srcHeight);
    void fillData(int r, int g, int b);
    void clearData();
    // Channels startChannel to endChannel (absolute, 0-based, inclusive)
    // that lie inside the model take the value.
    void setValue(uint8_t value, int startCh = -1, int endCh = -1);
    void getDataJson(Json::Value& out, bool rle) const;

    void setBufferIsDirty(bool dirty) { dirtyBuffer = dirty; }
    bool needRefresh() const;

    // The overlay buffer's pixels, creating the area on first use; null when
    // it cannot be created (logged). Thread-safe.
    uint8_t* getOverlayBuffer();
    bool hasOverlayBuffer() const { return overlayBuffer.load(std::memory_order_acquire); }
    bool clearOverlayBuffer();
    bool fillOverlayBuffer(int r, int g, int b);
    bool setOverlayPixelValue(int x, int y, int r, int g, int b);
    void getOverlayPixelValue(int x, int y, int& r, int& g, int& b);
    bool setOverlayBufferScaledData(const uint8_t* rgb, int srcWidth, int srcHeight);
    void setOverlayBufferDirty(bool dirty);
    bool overlayBufferIsDirty() const;
    void flushOverlayBuffer();

    void clear();
    void fill(int r, int g, int b);

    bool applyEffect(const std::string& autoEnable, const std::string& effectName,
                     const std::vector<std::string>& args);
    // Takes ownership of the effect.
    void setRunningEffect(RunningEffect* effect, int32_t firstUpdateMs);
    int32_t updateRunningEffects();
    bool isEffectRunning();
    // "" when none runs.
    std::string runningEffectName();

    // Writes the pixels as an image under the media directory's "images"
    // folder: a bare file name ending ".png", ".jpg", ".gif" or ".bmp"; an
    // empty name gives "<model>-YYYYMMDD_HHMMSS.png". False when refused or
    // not written (logged).
    bool saveOverlayAsImage(std::string fileName);

protected:
    struct ChildRegion {
        std::string name;
        PixelOverlayState state;
        int x, y, width, height;
    };

    // Whole-frame writes go through setData(rgb) when a derived class takes
    // them over (the frame-buffer model).
    virtual bool overridesSetData() const { return false; }
    // Active for the manager: not Disabled, or with child regions.
    bool isActiveLocked() const;
    void notifyActive(bool wasActive, bool isActive);
    void pasteChildren(uint8_t* dst);
    static void pasteNonZero(uint8_t* dst, const uint8_t* src, size_t n);
    uint32_t mapEntry(size_t k) const { return channelMap[k]; }

    Json::Value config;
    std::string name;
    std::string type;
    bool sub = false; // type "Sub": pasted before the other models
    int32_t width = 1;
    int32_t height = 1;
    std::atomic<uint8_t> state{PixelOverlayState::Disabled};
    int32_t startChannel = 0;
    int32_t channelCount = 0;
    int32_t channelsPerNode = 3;
    std::vector<uint32_t> channelMap;
    uint8_t* channelData = nullptr;
    std::atomic<bool> dirtyBuffer{false};
    PixelOverlayManager* manager;

private:
    void buildChannelMap(const std::string& orientation, bool top, bool left, int strands,
                         const std::string& customData);
    void setNode(size_t k, int64_t node);
    void openDataArea();
    uint32_t* overlayFlags() const;

    bool dataIsShared = false;
    std::string dataAreaName;
    std::string overlayAreaName;
    std::mutex overlayCreateLock;
    std::atomic<uint8_t*> overlayBuffer{nullptr}; // the area's first byte
    size_t overlaySize = 0;

    // State and children change together with the manager's active list;
    // taken before the manager's locks.
    mutable std::mutex stateLock;
    // Guards the child list itself; a leaf lock, also taken while pasting.
    mutable std::mutex childLock;
    std::list<ChildRegion> children;
    std::atomic<size_t> childCount{0};

    std::mutex effectLock;
    std::unique_ptr<RunningEffect> runningEffect;
};
