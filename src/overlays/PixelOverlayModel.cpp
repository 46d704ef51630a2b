/*
 * Holds the pixels of an overlay model and pastes them into the output channels. The constructor
 * checks the record, sets the grid size and builds channelMap, with three entries per pixel, each
 * an offset into channelData or kNoChannel. Pixel writers go through that map and set dirtyBuffer;
 * doOverlay() pastes channelData as the state demands and clears the flag. An optional overlay
 * buffer in shared memory collects RGB frames, which reach channelData through
 * flushOverlayBuffer(). State, children, the running effect and the creation of that buffer have
 * their own mutexes; stateLock is taken before childLock.
 */
#include "overlays/PixelOverlayModel.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <thread>

#include <Magick++.h>

#include "Plugins.h"
#include "Sequence.h"
#include "common.h"
#include "effects.h"
#include "log.h"
#include "overlays/PixelOverlay.h"
#include "overlays/PixelOverlayEffects.h"
#include "settings.h"

namespace {

// Disabling waits this many steps of this long for the last write to be
// pasted, so that a frame written just before is not lost.
constexpr int kDisableWaitSteps = 10;
// Ten steps of 10 ms bound the wait to about 100 ms, so a model that is not being pasted can still
// be disabled.
constexpr auto kDisableWaitStep = std::chrono::milliseconds(10);
// A custom cell is a node number of at most this many digits.
constexpr size_t kMaxCellDigits = 10;
constexpr int64_t kCustomCellLimit = 8388616;

// Numbers with a fraction pass too. The range tests on doubles keep the cast in readInt() defined.
bool isInt(const Json::Value& v) {
    return v.isInt() || (v.isUInt() && v.asUInt() <= (unsigned)INT32_MAX) ||
           (v.isDouble() && std::isfinite(v.asDouble()) && v.asDouble() >= INT32_MIN &&
            v.asDouble() <= INT32_MAX);
}

// A numeric key; missing keys give `def`. False for a value that is not an
// int32 (a string, an object, a number out of range).
bool readInt(const Json::Value& record, const char* key, int64_t def, int64_t& out) {
    if (!record.isMember(key)) {
        out = def;
        return true;
    }
    const Json::Value& v = record[key];
    if (!isInt(v)) {
        return false;
    }
    // The cast drops a fraction: 2.9 is read as 2.
    out = v.isDouble() ? (int64_t)v.asDouble() : (int64_t)v.asInt64();
    return true;
}

// Falls back to `def` for a missing and for a malformed value alike, without a report; readInt()
// is the one to use where a bad value has to be refused.
int64_t intOr(const Json::Value& record, const char* key, int64_t def) {
    int64_t v = def;
    return readInt(record, key, def, v) ? v : def;
}

std::string stringOr(const Json::Value& record, const char* key, const std::string& def = "") {
    if (record.isMember(key) && record[key].isString()) {
        return record[key].asString();
    }
    return def;
}

bool isVerticalText(const std::string& o) {
    return o == "vertical" || o == "V";
}
bool isCustomText(const std::string& o) {
    return o == "custom" || o == "C";
}

// Layers are separated by '|', rows by ';' and cells by ','. Layers are stacked one below the
// other, so "1,2;3,4|5,6" gives three rows. Rows may differ in length.
std::vector<std::vector<std::string>> customRows(const std::string& data) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& layer : split(data, '|')) {
        for (const auto& row : split(layer, ';')) {
            rows.push_back(split(row, ','));
        }
    }
    return rows;
}

// Other types' size: "Width" and "Height", each divided by "PixelSize".
bool otherTypeSize(const Json::Value& record, int64_t& w, int64_t& h, std::string& error) {
    int64_t ps = 1;
    if (!readInt(record, "Width", 0, w) || !readInt(record, "Height", 0, h) ||
        !readInt(record, "PixelSize", 1, ps)) {
        error = "Width, Height and PixelSize must be integers";
        return false;
    }
    // This test rules out a division by zero; the one after the division catches a model that
    // shrinks to nothing. Remainders are dropped: Width 100 with PixelSize 8 gives 12, and Width 5
    // gives 0.
    if (w < 1 || h < 1 || ps < 1) {
        error = "Width, Height and PixelSize must be at least 1";
        return false;
    }
    w /= ps;
    h /= ps;
    if (w < 1 || h < 1) {
        error = "PixelSize is larger than the model";
        return false;
    }
    return true;
}

} // namespace

// ---- PixelOverlayState ------------------------------------------------------

PixelOverlayState::PixelOverlayState(int v) {
    // A number outside 1 to 3 becomes Disabled, so an unknown state pastes nothing.
    state = (v >= 1 && v <= 3) ? (PixelState)v : Disabled;
}

PixelOverlayState::PixelOverlayState(const std::string& text) {
    // The texts are matched exactly; an unknown one, "enabled" in lower case included, ends as
    // Disabled.
    if (text == "Enabled" || text == "true" || text == "True" || text == "1") {
        state = Enabled;
    } else if (text == "Transparent") {
        state = Transparent;
    } else if (text == "TransparentRGB" || text == "Transparent RGB") {
        state = TransparentRGB;
    } else {
        state = Disabled;
    }
}

// ---- construction -----------------------------------------------------------

bool PixelOverlayModel::CheckRecord(const Json::Value& record, std::string& error) {
    // The constructor relies on these limits: it casts to int32 and multiplies without testing
    // again. The check stops at the first problem and describes it in `error`.
    if (!record.isObject()) {
        error = "model record is not an object";
        return false;
    }
    std::string n = stringOr(record, "Name");
    if (n.empty()) {
        error = "model has no Name";
        return false;
    }
    if (n.size() > kMaxNameLength) {
        error = "model name longer than " + std::to_string(kMaxNameLength) + " bytes";
        return false;
    }
    // The name becomes part of shared memory names, log lines and image file names.
    for (unsigned char c : n) {
        if (c < 0x20 || c == 0x7f) {
            error = "model name holds a control character";
            return false;
        }
    }
    int64_t cpn = 3;
    if (!readInt(record, "ChannelCountPerNode", 3, cpn) || cpn < 0) {
        error = "ChannelCountPerNode must be a non-negative integer";
        return false;
    }
    std::string t = stringOr(record, "Type", "Channel");
    if (t == "Channel") {
        int64_t start = 0, count = 0, strings = 0, strands = 0;
        if (!readInt(record, "StartChannel", 0, start) ||
            !readInt(record, "ChannelCount", 0, count) ||
            !readInt(record, "StringCount", 0, strings) ||
            !readInt(record, "StrandsPerString", 0, strands)) {
            error = "StartChannel, ChannelCount, StringCount and StrandsPerString must be integers";
            return false;
        }
        // The record counts channels from 1, so the last one is start - 1 + count: start 101 with
        // count 50 ends at 150. The int64 sum cannot overflow, as both values are int32.
        if (start < 1 || count < 1 || start - 1 + count > kMaxChannels) {
            error = "channels " + std::to_string(start) + " to " +
                    std::to_string(start - 1 + count) + " do not lie inside channels 1 to " +
                    std::to_string(kMaxChannels);
            return false;
        }
        // A product of 0 is allowed and later becomes one row. With more rows than channels, some
        // rows could not get even one channel.
        if (strings < 0 || strands < 0 || strings * strands > count) {
            error = "StringCount and StrandsPerString must be non-negative with no more rows "
                    "than channels";
            return false;
        }
        if (isCustomText(stringOr(record, "Orientation"))) {
            auto rows = customRows(stringOr(record, "data", ",;,"));
            size_t w = 1;
            for (const auto& r : rows) {
                w = std::max(w, r.size());
            }
            // The grid is as wide as its longest row, so a short text can ask for a large one: a
            // row of 1000 cells followed by 999 rows of one cell makes 1,000,000 pixels.
            if ((int64_t)w * (int64_t)std::max<size_t>(rows.size(), 1) > kMaxChannels) {
                error = "custom layout larger than the channel buffer";
                return false;
            }
        }
        return true;
    }
    int64_t w = 0, h = 0;
    if (!otherTypeSize(record, w, h, error)) {
        return false;
    }
    // Each side is bounded first, because two int32 values multiplied and then tripled could
    // overflow int64.
    if (w > kMaxChannels || h > kMaxChannels || w * h * 3 > kMaxChannels) {
        error = "model of " + std::to_string(w) + "x" + std::to_string(h) +
                " pixels is larger than the channel buffer";
        return false;
    }
    return true;
}

PixelOverlayModel::PixelOverlayModel(const Json::Value& record)
    : config(record), manager(&PixelOverlayManager::INSTANCE) {
    name = stringOr(record, "Name");
    // A slash would end up inside the shared memory names and the image file name built from this
    // name.
    std::replace(name.begin(), name.end(), '/', '_');
    type = stringOr(record, "Type", "Channel");
    sub = type == "Sub";

    std::string why;
    const bool valid = CheckRecord(record, why);
    if (!valid) {
        // An inert model: no channels, nothing pasted. Callers should have
        // refused the record; this keeps a direct construction safe.
        LogErr(VB_CHANNELOUT, "Overlay model '%s' refused: %s\n", name.c_str(), why.c_str());
        // With no channels and a one-pixel map that points nowhere, a writer that goes by the map
        // finds nothing to write to.
        channelCount = 0;
        channelMap.assign(3, kNoChannel);
        openDataArea();
        return;
    }

    // The record counts channels from 1; the code counts from 0.
    startChannel = (int32_t)intOr(record, "StartChannel", 0) - 1;
    channelCount = (int32_t)intOr(record, "ChannelCount", 0);
    int64_t strings = intOr(record, "StringCount", 0);
    int64_t strands = intOr(record, "StrandsPerString", 0);
    std::string orientation = stringOr(record, "Orientation");
    std::string corner = stringOr(record, "StartCorner");
    channelsPerNode = (int32_t)intOr(record, "ChannelCountPerNode", 3);
    // CheckRecord() lets 0 through, and the width below is divided by this value.
    if (channelsPerNode == 0) {
        channelsPerNode = 1;
    }

    bool top = true, left = true;
    if (type == "Channel") {
        // Each strand is one row. With 300 channels, 3 per node and 2 strings of 5 strands, there
        // are 10 rows of 300 / 3 / 10 = 10 nodes. Remainders are dropped, and both sides are at
        // least 1. buildChannelMap() changes these sizes again for vertical and custom layouts.
        int64_t h = strings * strands;
        height = (int32_t)(h == 0 ? 1 : h);
        int64_t w = channelCount / channelsPerNode / height;
        width = (int32_t)(w == 0 ? 1 : w);
        // The corner is two letters, such as "TL". A missing text, or other letters, counts as
        // bottom and right.
        top = corner.size() >= 2 && corner[0] == 'T';
        left = corner.size() >= 2 && corner[1] == 'L';
    } else {
        int64_t w = 1, h = 1;
        otherTypeSize(record, w, h, why);
        width = (int32_t)w;
        height = (int32_t)h;
        // These models hand their data on as RGB images.
        channelsPerNode = 3;
        // CheckRecord() has bounded width * height * 3, so the product fits.
        channelCount = width * height * channelsPerNode;
        startChannel = 0;
        strands = 1;
        orientation = "horizontal";
        // Written back so that config describes the layout in use, whatever the record said about
        // channels.
        config["ChannelCount"] = channelCount;
        config["StringCount"] = height;
        config["StrandsPerString"] = 1;
        config["StartChannel"] = 0;
        config["Orientation"] = "horizontal";
        config["StartCorner"] = "TL";
    }

    openDataArea();
    buildChannelMap(orientation, top, left, (int)std::max<int64_t>(strands, 1),
                    stringOr(record, "data", ",;,"));
}

void PixelOverlayModel::openDataArea() {
    dataAreaName = kDataAreaPrefix + name;
    overlayAreaName = kOverlayBufferPrefix + name;
    // channelCount must be final here and must not change later, because the destructor works out
    // the mapped size from it again. At least 1 byte is asked for, so a model without channels
    // still gets a buffer.
    const size_t size = (size_t)std::max(channelCount, 1);
    if (channelCount > 0) {
        // There is no O_TRUNC: a block that already exists under this name keeps its bytes, while
        // a new one starts out zeroed.
        int fd = shm_open(dataAreaName.c_str(), O_RDWR | O_CREAT, 0666);
        if (fd < 0) {
            LogWarn(VB_CHANNELOUT, "Could not create shared memory block for %s:  %s\n",
                    dataAreaName.c_str(), strerror(errno));
        } else {
            // A block that cannot be resized is removed and created once more. If that fails too,
            // the private memory at the end is used.
            if (ftruncate(fd, (off_t)size) != 0) {
                close(fd);
                shm_unlink(dataAreaName.c_str());
                fd = shm_open(dataAreaName.c_str(), O_RDWR | O_CREAT, 0666);
                if (fd >= 0 && ftruncate(fd, (off_t)size) != 0) {
                    close(fd);
                    fd = -1;
                }
            }
            if (fd >= 0) {
                void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                // The mapping outlives its descriptor, so the descriptor can be closed whether
                // mmap() worked or not.
                close(fd);
                if (p != MAP_FAILED) {
                    channelData = (uint8_t*)p;
                    dataIsShared = true;
                    return;
                }
            }
            LogWarn(VB_CHANNELOUT, "Could not map shared memory block for %s:  %s\n",
                    dataAreaName.c_str(), strerror(errno));
        }
    }
    // With private memory the model still draws and pastes, but other processes cannot open its
    // data by name. dataIsShared is not set on this path, which makes the destructor call free()
    // instead of munmap().
    channelData = (uint8_t*)calloc(size, 1);
}

PixelOverlayModel::~PixelOverlayModel() {
    {
        // The effect points back to this model and writes to its memory, so it goes before that
        // memory does. Taking effectLock also waits for an update in progress.
        std::lock_guard<std::mutex> l(effectLock);
        if (runningEffect) {
            manager->removePeriodicUpdate(this);
            runningEffect.reset();
        }
    }
    if (dataIsShared) {
        munmap(channelData, (size_t)std::max(channelCount, 1));
        shm_unlink(dataAreaName.c_str());
    } else {
        free(channelData);
    }
    uint8_t* ob = overlayBuffer.load();
    if (ob) {
        munmap(ob, overlaySize);
        shm_unlink(overlayAreaName.c_str());
    }
}

// Fills the three map entries that start at index k. Node 5 with 3 channels per node gives offsets
// 15, 16 and 17; with 1 channel per node the first entry is 5 and the other two are kNoChannel. A
// negative node gives three times kNoChannel.
void PixelOverlayModel::setNode(size_t k, int64_t node) {
    for (int c = 0; c < 3; ++c) {
        uint32_t entry = kNoChannel;
        if (node >= 0 && c < channelsPerNode) {
            int64_t off = node * channelsPerNode + c;
            // Whatever the layout claims, an entry never points outside the
            // model's own channels.
            if (off < channelCount) {
                entry = (uint32_t)off;
            }
        }
        channelMap[k + (size_t)c] = entry;
    }
}

void PixelOverlayModel::buildChannelMap(const std::string& orientation, bool top, bool left,
                                        int strands, const std::string& customData) {
    if (type == "Channel" && isCustomText(orientation)) {
        auto rows = customRows(customData);
        size_t w = 1;
        for (const auto& r : rows) {
            w = std::max(w, r.size());
        }
        // The longest row sets the width; the missing cells of shorter rows keep the kNoChannel
        // that assign() puts there.
        width = (int32_t)w;
        height = (int32_t)std::max<size_t>(rows.size(), 1);
        channelMap.assign((size_t)width * height * 3, kNoChannel);
        for (size_t y = 0; y < rows.size(); ++y) {
            for (size_t x = 0; x < rows[y].size(); ++x) {
                const std::string& cell = rows[y][x];
                // At most ten characters cannot overflow a long long. An empty cell is a gap in
                // the layout.
                if (cell.empty() || cell.size() > kMaxCellDigits) {
                    continue;
                }
                char* end = nullptr;
                long long v = strtoll(cell.c_str(), &end, 10);
                if (*end != '\0' || v < 0 || v > kCustomCellLimit) {
                    continue; // -1, beyond the buffer, or not a number: no channel
                }
                // Cells may repeat a node number; such pixels share channels, and setData() leaves
                // the value of the later one.
                setNode((y * w + x) * 3, v);
            }
        }
        return;
    }

    const bool vertical = type == "Channel" && isVerticalText(orientation);
    // Up to here width was the number of nodes in a strand and height the number of strands.
    // Strands are columns in a vertical layout, so the two change places; the number of pixels
    // stays the same.
    if (vertical) {
        std::swap(width, height);
    }
    channelMap.assign((size_t)width * height * 3, kNoChannel);
    const int64_t w = width, h = height;
    if (!vertical) {
        for (int64_t y = 0; y < h; ++y) {
            // Strands run back and forth, and the alternation starts afresh with each string. With
            // 4 nodes per row, 2 strands and a top left start, row 0 holds nodes 0 to 3 from left
            // to right and row 1 holds 4 to 7 from right to left, so pixel (0, 1) is node 7. With
            // 1 strand all rows run the same way.
            const bool odd = ((y % strands) & 1) != 0;
            const int64_t row = top ? y : h - 1 - y;
            for (int64_t x = 0; x < w; ++x) {
                const int64_t node = odd != left ? row * w + x : row * w + (w - 1 - x);
                setNode((size_t)((x + y * w) * 3), node);
            }
        }
    } else {
        for (int64_t x = 0; x < w; ++x) {
            // The same zigzag with columns in place of rows: with 4 nodes per column, 2 strands
            // and a top left start, node 4 sits at the bottom of column 1.
            const bool odd = ((x % strands) & 1) != 0;
            const int64_t col = left ? x : w - 1 - x;
            for (int64_t y = 0; y < h; ++y) {
                const int64_t node = odd != top ? col * h + y : col * h + (h - 1 - y);
                setNode((size_t)((x + y * w) * 3), node);
            }
        }
    }
}

// ---- state ------------------------------------------------------------------

bool PixelOverlayModel::isActiveLocked() const {
    // The caller holds stateLock. A disabled model with children counts as active, because
    // doOverlay() still has to paste their regions.
    return state.load() != PixelOverlayState::Disabled || childCount.load() != 0;
}

bool PixelOverlayModel::hasChildren() const {
    return childCount.load() != 0;
}

// Callers hold stateLock, a mutex that one thread cannot take twice, so modelStateChanged() must
// not set the state of this model.
void PixelOverlayModel::notifyActive(bool wasActive, bool isActive) {
    // The manager keeps models in its active list by activity, which
    // children give a disabled model too.
    manager->modelStateChanged(
        this, wasActive ? PixelOverlayState::Enabled : PixelOverlayState::Disabled,
        isActive ? PixelOverlayState::Enabled : PixelOverlayState::Disabled);
}

void PixelOverlayModel::setState(const PixelOverlayState& newState) {
    if (newState == getState()) {
        return;
    }
    if (newState == PixelOverlayState::Disabled) {
        // The wait comes before stateLock is taken, so it does not hold up other state changes.
        for (int i = 0; i < kDisableWaitSteps && needRefresh(); ++i) {
            std::this_thread::sleep_for(kDisableWaitStep);
        }
    }
    std::lock_guard<std::mutex> l(stateLock);
    // Asked again under the lock, as another thread may have set the same state in the meantime.
    if (newState == getState()) {
        return;
    }
    const bool wasActive = isActiveLocked();
    state = newState.getState();
    // Called even if the activity is the same: a change from Enabled to Transparent reports
    // Enabled twice.
    notifyActive(wasActive, isActiveLocked());
}

void PixelOverlayModel::setChildState(const std::string& childName,
                                      const PixelOverlayState& childState, int x, int y, int w,
                                      int h) {
    // Regions are known by child name: a repeated call replaces the region, Disabled removes it,
    // and disabling an unknown child changes nothing.
    std::lock_guard<std::mutex> l(stateLock);
    const bool wasActive = isActiveLocked();
    std::unique_lock<std::mutex> cl(childLock);
    auto it = std::find_if(children.begin(), children.end(),
                           [&](const ChildRegion& c) { return c.name == childName; });
    if (it != children.end()) {
        if (childState == PixelOverlayState::Disabled) {
            children.erase(it);
        } else {
            *it = ChildRegion{childName, childState, x, y, w, h};
        }
    } else if (childState != PixelOverlayState::Disabled) {
        children.push_back(ChildRegion{childName, childState, x, y, w, h});
    }
    // The count is kept apart from the list so that it can be read without childLock. It has to be
    // updated before the activity is worked out again below.
    childCount = children.size();
    // Released before the manager is called, so that pasteChildren() does not have to wait for it.
    cl.unlock();
    const bool isActive = isActiveLocked();
    if (wasActive != isActive) {
        notifyActive(wasActive, isActive);
    }
}

// ---- per frame ----------------------------------------------------------------

void PixelOverlayModel::pasteChildren(uint8_t* dst) {
    // Used while the model itself is disabled. The pixels come from this model's own channelData,
    // and just the listed rectangles are pasted.
    std::lock_guard<std::mutex> l(childLock);
    for (const auto& c : children) {
        if (c.state == PixelOverlayState::Disabled) {
            continue;
        }
        const bool enabled = c.state == PixelOverlayState::Enabled;
        const int x0 = std::max(c.x, 0), y0 = std::max(c.y, 0);
        // The far edges are added in 64 bits, so a large position and size cannot wrap. A child at
        // x = -5 with width 20 on a model 10 wide is clipped to columns 0 to 9.
        const int x1 = (int)std::min<int64_t>((int64_t)c.x + c.width, width);
        const int y1 = (int)std::min<int64_t>((int64_t)c.y + c.height, height);
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                const size_t k = ((size_t)y * width + x) * 3;
                for (int i = 0; i < 3; ++i) {
                    const uint32_t off = channelMap[k + i];
                    // An enabled child pastes its zeros too and so blacks out what lies below; in
                    // other states a zero byte leaves the output alone.
                    if (off != kNoChannel && (enabled || channelData[off])) {
                        dst[off] = channelData[off];
                    }
                }
            }
        }
    }
}

namespace {
// Each non-zero byte of src replaces the byte below it, a vector of bytes at
// a time in the compiler's vector types (SSE2 or NEON, AVX2 where the
// processor has it): one compare and two logic operations, no branch per
// byte.
template <typename V>
inline void pasteNonZeroVectors(uint8_t* dst, const uint8_t* src, size_t n, size_t& i) {
    constexpr size_t kStep = sizeof(V);
    auto one = [&](size_t at) {
        V s, d;
        // memcpy() because neither pointer has to be aligned to the vector size: a model may start
        // at any channel.
        memcpy(&s, src + at, kStep);
        memcpy(&d, dst + at, kStep);
        const V keep = (V)(s == 0); // 0xFF where the model has nothing
        // For each byte, 0 over 7 has keep 0xFF and gives 7, while 5 over 7 has keep 0 and gives
        // 5.
        d = s | (d & keep);
        memcpy(dst + at, &d, kStep);
    };
    // Four vectors per round, then single ones, until less than a vector is left. `i` belongs to
    // the caller, who goes on from where this stops.
    for (; i + kStep * 4 <= n; i += kStep * 4) {
        one(i);
        one(i + kStep);
        one(i + 2 * kStep);
        one(i + 3 * kStep);
    }
    for (; i + kStep <= n; i += kStep) {
        one(i);
    }
}

typedef uint8_t Bytes16 __attribute__((vector_size(16)));

#if defined(__x86_64__) && defined(__GNUC__)
typedef uint8_t Bytes32 __attribute__((vector_size(32)));
__attribute__((target("avx2"))) void pasteNonZeroAVX2(uint8_t* dst, const uint8_t* src,
                                                       size_t n, size_t& i) {
    pasteNonZeroVectors<Bytes32>(dst, src, n, i);
}
// Worked out once at program start. The AVX2 function must not run on a processor without it,
// which would fault on its instructions.
const bool kHasAVX2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
#endif
} // namespace

void PixelOverlayModel::pasteNonZero(uint8_t* dst, const uint8_t* src, size_t n) {
    size_t i = 0;
#if defined(__x86_64__) && defined(__GNUC__)
    if (kHasAVX2) {
        pasteNonZeroAVX2(dst, src, n, i);
    }
#endif
    // Each stage takes over where the one before stopped. With AVX2 and n = 100, the 32-byte
    // vectors cover 96 bytes, no 16-byte vector fits any more, and the loop copies the last 4.
    pasteNonZeroVectors<Bytes16>(dst, src, n, i);
    for (; i < n; ++i) {
        if (src[i]) {
            dst[i] = src[i];
        }
    }
}

void PixelOverlayModel::doOverlay(uint8_t* channels) {
    uint8_t* dst = channels + startChannel;
    // Read once, so that one state holds for the whole frame even if another thread changes it
    // meanwhile.
    const uint8_t st = state.load();
    const size_t n = (size_t)channelCount;
    if (st == PixelOverlayState::Disabled) {
        if (hasChildren()) {
            pasteChildren(dst);
        }
    } else if (st == PixelOverlayState::Enabled) {
        memcpy(dst, channelData, n);
    } else {
        const bool underlay = IsEffectRunning() || (sequence && sequence->IsSequenceRunning()) ||
                              PluginManager::INSTANCE.hasPlugins();
        // With nothing playing below, the zeros are copied as well. If they were skipped, channels
        // the model has turned off would keep whatever the buffer held before.
        if (!underlay) {
            memcpy(dst, channelData, n);
        } else if (st == PixelOverlayState::Transparent) {
            pasteNonZero(dst, channelData, n);
        } else {
            // A group of three is copied whole when any of its bytes is set: (0, 5, 0) over (9, 9,
            // 9) gives (0, 5, 0), where Transparent gives (9, 5, 9). The last group may be
            // shorter; with n = 8 it has 2 bytes.
            for (size_t i = 0; i < n; i += 3) {
                const size_t g = std::min<size_t>(3, n - i);
                bool any = false;
                for (size_t j = 0; j < g; ++j) {
                    any |= channelData[i + j] != 0;
                }
                if (any) {
                    memcpy(dst + i, channelData + i, g);
                }
            }
        }
    }
    // setState() polls this flag through needRefresh() before it disables a model, so it is
    // cleared after the paste and not before.
    dirtyBuffer = false;
}

// ---- writing and reading pixels ---------------------------------------------

void PixelOverlayModel::setData(const uint8_t* rgb) {
    // `rgb` must hold width * height * 3 bytes, one for each map entry; the length cannot be
    // tested here.
    const size_t n = channelMap.size();
    for (size_t i = 0; i < n; ++i) {
        const uint32_t off = channelMap[i];
        if (off != kNoChannel) {
            channelData[off] = rgb[i];
        }
    }
    dirtyBuffer = true;
}

void PixelOverlayModel::setData(const uint8_t* rgb, int x, int y, int w, int h,
                                const PixelOverlayState& st) {
    if (st == PixelOverlayState::Disabled) {
        return;
    }
    // A region that sticks out is refused as a whole, not clipped. The sums are made in 64 bits so
    // that a large x and w cannot wrap past the test.
    if (x < 0 || y < 0 || w < 0 || h < 0 || (int64_t)x + w > width || (int64_t)y + h > height) {
        LogErr(VB_CHANNELOUT,
               "Error: region is out of bounds, model is %dx%d, region is %dx%d @ %d,%d\n", width,
               height, w, h, x, y);
        return;
    }
    // A full opaque frame takes the one-argument form, so a class that overrides that form
    // receives it there.
    if (w == width && h == height && x == 0 && y == 0 && st == PixelOverlayState::Enabled) {
        setData(rgb);
        return;
    }
    for (int row = 0; row < h; ++row) {
        for (int col = 0; col < w; ++col) {
            const size_t k = ((size_t)(y + row) * width + x + col) * 3;
            const uint8_t* s = rgb + ((size_t)row * w + col) * 3;
            const bool any = s[0] || s[1] || s[2];
            for (int c = 0; c < 3; ++c) {
                const uint32_t off = channelMap[k + c];
                if (off == kNoChannel) {
                    continue;
                }
                // Transparent decides per channel and TransparentRGB per pixel: for (0, 5, 0) the
                // first writes the middle channel alone, the second all three. This governs what
                // enters channelData; the model's own state governs the paste later.
                if (st == PixelOverlayState::Enabled ||
                    (st == PixelOverlayState::Transparent && s[c]) ||
                    (st == PixelOverlayState::TransparentRGB && any)) {
                    channelData[off] = s[c];
                }
            }
        }
    }
    dirtyBuffer = true;
}

bool PixelOverlayModel::setPixelValue(int x, int y, int r, int g, int b) {
    if (x < 0 || y < 0 || x >= width || y >= height) {
        return false;
    }
    const size_t k = ((size_t)y * width + x) * 3;
    // The tests can be nested because setNode() fills a node's channels in order: without the
    // first there is no second. A pixel without channels still returns true. The casts keep the
    // low 8 bits, so 256 is stored as 0.
    if (channelMap[k] != kNoChannel) {
        channelData[channelMap[k]] = (uint8_t)r;
        if (channelsPerNode > 1 && channelMap[k + 1] != kNoChannel) {
            channelData[channelMap[k + 1]] = (uint8_t)g;
            if (channelsPerNode > 2 && channelMap[k + 2] != kNoChannel) {
                channelData[channelMap[k + 2]] = (uint8_t)b;
            }
        }
    }
    dirtyBuffer = true;
    return true;
}

bool PixelOverlayModel::getPixelValue(int x, int y, int& r, int& g, int& b) const {
    if (x < 0 || y < 0 || x >= width || y >= height) {
        return false;
    }
    const size_t k = ((size_t)y * width + x) * 3;
    // A colour without a channel is left as the caller passed it in, so r, g and b need a value
    // beforehand; a node with one channel fills in r alone.
    if (channelMap[k] != kNoChannel) {
        r = channelData[channelMap[k]];
        if (channelsPerNode > 1 && channelMap[k + 1] != kNoChannel) {
            g = channelData[channelMap[k + 1]];
            if (channelsPerNode > 2 && channelMap[k + 2] != kNoChannel) {
                b = channelData[channelMap[k + 2]];
            }
        }
    }
    return true;
}

namespace {
// Nearest-pixel scaling with float steps; calls put(x, y, source pixel).
template <typename Put>
void scaleInto(const uint8_t* rgb, int srcWidth, int srcHeight, int width, int height, Put put) {
    if (!rgb || srcWidth < 1 || srcHeight < 1) {
        return;
    }
    // Steps are source pixels per target pixel: 4 source columns on 8 target columns step by 0.5,
    // so each is used twice. The repeated float additions may round upwards, and min() then keeps
    // the index on the last source pixel.
    const float stepX = (float)srcWidth / (float)width;
    const float stepY = (float)srcHeight / (float)height;
    float ay = 0;
    for (int y = 0; y < height; ++y, ay += stepY) {
        const int sy = std::min((int)ay, srcHeight - 1);
        float ax = 0;
        for (int x = 0; x < width; ++x, ax += stepX) {
            const int sx = std::min((int)ax, srcWidth - 1);
            put(x, y, rgb + ((size_t)srcWidth * sy + sx) * 3);
        }
    }
}
} // namespace

void PixelOverlayModel::setScaledData(const uint8_t* rgb, int srcWidth, int srcHeight) {
    scaleInto(rgb, srcWidth, srcHeight, width, height,
              [this](int x, int y, const uint8_t* s) { setPixelValue(x, y, s[0], s[1], s[2]); });
}

void PixelOverlayModel::fillData(int r, int g, int b) {
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            setPixelValue(x, y, r, g, b);
        }
    }
    dirtyBuffer = true;
}

void PixelOverlayModel::clearData() {
    // This goes by channel, not by pixel, so channels that no map entry points to are zeroed too;
    // fillData(0, 0, 0) would leave those as they are.
    memset(channelData, 0, (size_t)channelCount);
    dirtyBuffer = true;
}

void PixelOverlayModel::setValue(uint8_t value, int startCh, int endCh) {
    // A plain channel range, clipped to the model.
    int64_t first = startCh < 0 ? 0 : (int64_t)startCh - startChannel;
    // The arguments are zero-based channels of the whole output, and a negative one leaves that
    // end open. For a model starting at 100 with 50 channels, 120 to -1 sets offsets 20 to 49, and
    // 90 to 110 sets 0 to 10. A range wholly outside ends up with first above last, so nothing is
    // written.
    int64_t last = endCh < 0 ? (int64_t)channelCount - 1 : (int64_t)endCh - startChannel;
    first = std::max<int64_t>(first, 0);
    last = std::min<int64_t>(last, (int64_t)channelCount - 1);
    for (int64_t i = first; i <= last; ++i) {
        channelData[i] = value;
    }
    dirtyBuffer = true;
}

void PixelOverlayModel::getDataJson(Json::Value& out, bool rle) const {
    const size_t pixels = (size_t)width * height;
    if (!rle) {
        for (size_t i = 0; i < pixels * 3; ++i) {
            const uint32_t off = channelMap[i];
            out.append(off == kNoChannel ? 0 : channelData[off]);
        }
        return;
    }
    // Runs are written as count, r, g, b: two red pixels and a blue one give 2, 255, 0, 0, 1, 0,
    // 0, 255. The first run is taken to be black with a count of 0, which is why an empty run is
    // not written when the first pixel has a colour.
    int pr = 0, pg = 0, pb = 0;
    int count = 0;
    int r = 0, g = 0, b = 0;
    for (size_t p = 0; p < pixels; ++p) {
        const size_t k = p * 3;
        if (channelMap[k] != kNoChannel) {
            r = channelData[channelMap[k]];
        }
        if (channelMap[k + 1] != kNoChannel) {
            g = channelData[channelMap[k + 1]];
        }
        if (channelMap[k + 2] != kNoChannel) {
            b = channelData[channelMap[k + 2]];
        }
        if (r == pr && g == pg && b == pb) {
            ++count;
        } else {
            if (count) {
                out.append(count);
                out.append(pr);
                out.append(pg);
                out.append(pb);
            }
            pr = r;
            pg = g;
            pb = b;
            count = 1;
        }
    }
    // No colour change follows the last run to write it out, so that happens here.
    out.append(count);
    out.append(pr);
    out.append(pg);
    out.append(pb);
}

// A frame waiting in the overlay buffer counts as well, even though it has not reached channelData
// yet.
bool PixelOverlayModel::needRefresh() const {
    return dirtyBuffer.load() || overlayBufferIsDirty();
}

// ---- overlay buffer -----------------------------------------------------------

uint8_t* PixelOverlayModel::getOverlayBuffer() {
    // Once the area exists this is a lock-free read. Otherwise the pointer is read again under the
    // lock, since another thread may have created the area meanwhile. After a failure it stays
    // null, and the next call tries again.
    uint8_t* area = overlayBuffer.load(std::memory_order_acquire);
    if (area) {
        return area + kOverlayHeaderSize;
    }
    std::lock_guard<std::mutex> l(overlayCreateLock);
    area = overlayBuffer.load(std::memory_order_acquire);
    if (area) {
        return area + kOverlayHeaderSize;
    }
    const size_t size = (size_t)width * height * 3 + kOverlayHeaderSize + kOverlayTrailerSize;
    int fd = shm_open(overlayAreaName.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0) {
        LogErr(VB_CHANNELOUT, "Could not create overlay buffer %s: %s\n", overlayAreaName.c_str(),
               strerror(errno));
        return nullptr;
    }
    if (ftruncate(fd, (off_t)size) != 0) {
        LogErr(VB_CHANNELOUT, "Could not size overlay buffer %s: %s\n", overlayAreaName.c_str(),
               strerror(errno));
        close(fd);
        return nullptr;
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) {
        LogErr(VB_CHANNELOUT, "Could not map overlay buffer %s: %s\n", overlayAreaName.c_str(),
               strerror(errno));
        return nullptr;
    }
    area = (uint8_t*)p;
    // An area already present under this name may hold old pixels or a set flag; zeroing it gives
    // a black picture and no pending frame.
    memset(area, 0, size);
    // The two int32 values fill bytes 0 to 7; the flag word follows at byte 8, where
    // overlayFlags() finds it.
    int32_t dims[2] = {width, height};
    memcpy(area, dims, sizeof(dims));
    overlaySize = size;
    // Published only once the header is written, so a reader on another
    // thread never sees a half-made area.
    overlayBuffer.store(area, std::memory_order_release);
    return area + kOverlayHeaderSize;
}

uint32_t* PixelOverlayModel::overlayFlags() const {
    // Gives null instead of creating the area, so asking for a pending frame does not allocate
    // shared memory.
    uint8_t* area = overlayBuffer.load(std::memory_order_acquire);
    return area ? (uint32_t*)(area + 8) : nullptr;
}

bool PixelOverlayModel::clearOverlayBuffer() {
    uint8_t* px = getOverlayBuffer();
    if (!px) {
        return false;
    }
    // Changes the buffer alone; the model's channels follow when the buffer is flushed.
    memset(px, 0, (size_t)width * height * 3);
    return true;
}

bool PixelOverlayModel::fillOverlayBuffer(int r, int g, int b) {
    uint8_t* px = getOverlayBuffer();
    if (!px) {
        return false;
    }
    const size_t pixels = (size_t)width * height;
    for (size_t i = 0; i < pixels; ++i) {
        px[i * 3] = (uint8_t)r;
        px[i * 3 + 1] = (uint8_t)g;
        px[i * 3 + 2] = (uint8_t)b;
    }
    return true;
}

bool PixelOverlayModel::setOverlayPixelValue(int x, int y, int r, int g, int b) {
    if (x < 0 || y < 0 || x >= width || y >= height) {
        return false;
    }
    uint8_t* px = getOverlayBuffer();
    if (!px) {
        return false;
    }
    uint8_t* p = px + ((size_t)y * width + x) * 3;
    p[0] = (uint8_t)r;
    p[1] = (uint8_t)g;
    p[2] = (uint8_t)b;
    return true;
}

void PixelOverlayModel::getOverlayPixelValue(int x, int y, int& r, int& g, int& b) {
    // The result is black for a point outside the model or when there is no buffer to be had. Like
    // the writers, this creates the buffer on first use.
    r = g = b = 0;
    if (x < 0 || y < 0 || x >= width || y >= height) {
        return;
    }
    uint8_t* px = getOverlayBuffer();
    if (!px) {
        return;
    }
    const uint8_t* p = px + ((size_t)y * width + x) * 3;
    r = p[0];
    g = p[1];
    b = p[2];
}

bool PixelOverlayModel::setOverlayBufferScaledData(const uint8_t* rgb, int srcWidth,
                                                   int srcHeight) {
    uint8_t* px = getOverlayBuffer();
    if (!px) {
        return false;
    }
    scaleInto(rgb, srcWidth, srcHeight, width, height, [&](int x, int y, const uint8_t* s) {
        memcpy(px + ((size_t)y * width + x) * 3, s, 3);
    });
    return true;
}

void PixelOverlayModel::setOverlayBufferDirty(bool dirty) {
    uint32_t* flags = overlayFlags();
    if (!flags) {
        return;
    }
    if (dirty) {
        // The word lies in shared memory, where another process may change it at the same moment,
        // so a plain read and write could lose its update. The other bits are kept.
        __atomic_fetch_or(flags, kOverlayNewFrame, __ATOMIC_SEQ_CST);
    } else {
        __atomic_fetch_and(flags, ~kOverlayNewFrame, __ATOMIC_SEQ_CST);
    }
}

bool PixelOverlayModel::overlayBufferIsDirty() const {
    uint32_t* flags = overlayFlags();
    return flags && (__atomic_load_n(flags, __ATOMIC_ACQUIRE) & kOverlayNewFrame) != 0;
}

void PixelOverlayModel::flushOverlayBuffer() {
    uint8_t* px = getOverlayBuffer();
    if (!px) {
        return;
    }
    // The bit is cleared before the copy: a frame flagged while we copy is
    // taken on the next frame instead of being lost.
    setOverlayBufferDirty(false);
    // A class with its own setData() gets the frame through that call; for the others the loop
    // below makes the same copy through the map as the base setData().
    if (overridesSetData()) {
        setData(px);
        return;
    }
    const size_t n = channelMap.size();
    for (size_t i = 0; i < n; ++i) {
        const uint32_t off = channelMap[i];
        if (off != kNoChannel) {
            channelData[off] = px[i];
        }
    }
    dirtyBuffer = true;
}

void PixelOverlayModel::clear() {
    // hasOverlayBuffer() is asked first so that clearing does not create a buffer. Where there is
    // one, both copies are cleared; otherwise the next flush would bring the old picture back.
    if (hasOverlayBuffer() && clearOverlayBuffer()) {
        flushOverlayBuffer();
    } else {
        clearData();
    }
}

void PixelOverlayModel::fill(int r, int g, int b) {
    if (hasOverlayBuffer() && fillOverlayBuffer(r, g, b)) {
        flushOverlayBuffer();
    } else {
        fillData(r, g, b);
    }
}

// ---- effects ------------------------------------------------------------------

bool PixelOverlayModel::applyEffect(const std::string& autoEnable, const std::string& effectName,
                                    const std::vector<std::string>& args) {
    PixelOverlayEffect* effect = PixelOverlayEffect::GetPixelOverlayEffect(effectName);
    if (!effect) {
        LogWarn(VB_CHANNELOUT, "Unknown overlay effect '%s'\n", effectName.c_str());
        return false;
    }
    return effect->apply(this, autoEnable, args);
}

void PixelOverlayModel::setRunningEffect(RunningEffect* effect, int32_t firstUpdateMs) {
    std::lock_guard<std::mutex> l(effectLock);
    if (runningEffect) {
        // Takes ownership of `effect`; null just stops the running one. If the same object is
        // passed again it is released, not deleted, because reset() below would otherwise adopt a
        // deleted object.
        if (runningEffect.get() != effect) {
            runningEffect.reset();
        } else {
            runningEffect.release();
        }
        // The old schedule is dropped before the new one is added, so the new first delay takes
        // its place.
        manager->removePeriodicUpdate(this);
    }
    runningEffect.reset(effect);
    if (effect) {
        manager->addPeriodicUpdate(firstUpdateMs, this);
    }
}

int32_t PixelOverlayModel::updateRunningEffects() {
    std::lock_guard<std::mutex> l(effectLock);
    if (!runningEffect) {
        return 0;
    }
    // effectLock is held during the call, so an effect must not call setRunningEffect() or
    // isEffectRunning() from update(). The result is the delay to the next update; with 0 the
    // effect has finished and is deleted here.
    int32_t r = runningEffect->update();
    if (r == 0) {
        runningEffect.reset();
    }
    return r;
}

bool PixelOverlayModel::isEffectRunning() {
    std::lock_guard<std::mutex> l(effectLock);
    return runningEffect != nullptr;
}

std::string PixelOverlayModel::runningEffectName() {
    std::lock_guard<std::mutex> l(effectLock);
    // Returned by value, since the effect and its name may be gone once the lock is released.
    return runningEffect ? runningEffect->name() : std::string();
}

// ---- images -------------------------------------------------------------------

bool PixelOverlayModel::saveOverlayAsImage(std::string fileName) {
    if (fileName.empty()) {
        time_t t = time(nullptr);
        struct tm tm;
        localtime_r(&t, &tm);
        char stamp[32];
        // The fields are padded with zeros, so the names of one model's images sort by time.
        snprintf(stamp, sizeof(stamp), "%4d%02d%02d_%02d%02d%02d", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        fileName = name + "-" + stamp + ".png";
    }
    // A bare file name of one of the image kinds: the name comes from HTTP
    // clients and must stay inside the images folder.
    static const char* const kKinds[] = {"png", "jpg", "gif", "bmp"};
    std::string ext = toLowerCopy(GetFileExtension(fileName));
    const bool knownKind =
        std::find_if(std::begin(kKinds), std::end(kKinds),
                     [&](const char* k) { return ext == k; }) != std::end(kKinds);
    // The generated name passes through here too, so a model whose name starts with a dot cannot
    // be saved under it.
    if (fileName.find('/') != std::string::npos || !IsSafeRelativeName(fileName) ||
        fileName[0] == '.' || !knownKind) {
        LogWarn(VB_CHANNELOUT, "Refusing to save overlay image as '%s'\n", fileName.c_str());
        return false;
    }
    const std::string path = getRixMediaDir("/images/") + fileName;
    LogDebug(VB_CHANNELOUT, "Saving %dx%d PixelOverlayModel image to: %s\n", width, height,
             path.c_str());

    // Pixels without a channel stay black.
    std::vector<uint8_t> rgb((size_t)width * height * 3, 0);
    for (size_t i = 0; i < rgb.size(); ++i) {
        if (channelMap[i] != kNoChannel) {
            rgb[i] = channelData[channelMap[i]];
        }
    }
    // The image is encoded in memory before the file is opened, so a failure to encode leaves an
    // existing file of that name as it was.
    Magick::Blob blob;
    try {
        Magick::Image image(Magick::Geometry(width, height), Magick::Color("black"));
        image.quiet(true);
        image.depth(8);
        image.read(width, height, "RGB", Magick::CharPixel, rgb.data());
        // A blob has no file name to take the format from, so it is set by hand; "jpg" becomes
        // "JPEG".
        image.magick(toUpperCopy(ext == "jpg" ? "jpeg" : ext));
        image.write(&blob);
    } catch (const std::exception& e) {
        LogErr(VB_CHANNELOUT, "Could not encode overlay image %s: %s\n", path.c_str(), e.what());
        return false;
    }
    // Written by us, not by the image library, so that a link planted under
    // the name is not followed.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0664);
    if (fd < 0) {
        LogErr(VB_CHANNELOUT, "Could not write overlay image %s: %s\n", path.c_str(),
               strerror(errno));
        return false;
    }
    const uint8_t* data = (const uint8_t*)blob.data();
    size_t left = blob.length();
    bool ok = true;
    // write() may take fewer bytes than offered, so the loop goes on with the rest. A call
    // interrupted by a signal is repeated; any other error, or 0 bytes written, ends the loop as a
    // failure.
    while (left > 0) {
        ssize_t n = write(fd, data, left);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            ok = false;
            break;
        }
        data += n;
        left -= (size_t)n;
    }
    close(fd);
    if (!ok) {
        LogErr(VB_CHANNELOUT, "Could not write overlay image %s\n", path.c_str());
        return false;
    }
    SetFilePerms(path);
    return true;
}
