/*
 * Pastes a smaller model into the channels of its parent model. The constructor looks the parent
 * up in the manager, so the parent must be registered first, and keeps the pointer only if this
 * rectangle fits inside it. doOverlay then routes each pixel through the parent's channel map.
 */
#include "overlays/PixelOverlayModelSub.h"

#include "log.h"
#include "overlays/PixelOverlay.h"

PixelOverlayModelSub::PixelOverlayModelSub(const Json::Value& record, PixelOverlayManager* m)
    : PixelOverlayModel(record) {
    setManager(m);
    const std::string parentName =
        record["Parent"].isString() ? record["Parent"].asString() : std::string();
    xOffset = record["XOffset"].isInt() ? record["XOffset"].asInt() : 0;
    yOffset = record["YOffset"].isInt() ? record["YOffset"].asInt() : 0;
    PixelOverlayModel* p = parentName.empty() ? nullptr : m->getModel(parentName);
    if (!p || p->getType() != "Channel") {
        LogErr(VB_CHANNELOUT, "Sub-model '%s': parent model '%s' missing or not a Channel model\n",
               getName().c_str(), parentName.c_str());
        return;
    }
    // Adding in 64 bits keeps a huge offset from wrapping past the check.
    if (xOffset < 0 || yOffset < 0 || (int64_t)xOffset + width > p->getWidth() ||
        (int64_t)yOffset + height > p->getHeight()) {
        LogErr(VB_CHANNELOUT, "Sub-model '%s': %dx%d at %d,%d does not lie inside '%s' (%dx%d)\n",
               getName().c_str(), width, height, xOffset, yOffset, parentName.c_str(),
               p->getWidth(), p->getHeight());
        return;
    }
    parent = p;
}

void PixelOverlayModelSub::doOverlay(uint8_t* channels) {
    const uint8_t st = state.load();
    if (!parent || st == PixelOverlayState::Disabled) {
        dirtyBuffer = false;
        return;
    }
    // Our data is horizontal from the top left; the parent's map says where
    // each of those pixels sits in the channel buffer.
    uint8_t* dst = channels + parent->getStartChannel();
    const std::vector<uint32_t>& map = parent->getChannelMap();
    const int pw = parent->getWidth();
    const bool enabled = st == PixelOverlayState::Enabled;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint8_t* s = channelData + ((size_t)y * width + x) * 3;
            const bool any = s[0] || s[1] || s[2];
            // First entry of the pixel in the parent's map: with a parent 10 wide and offsets 2,1,
            // our pixel 3,0 gives (1 * 10 + 3 + 2) * 3 = 45.
            const size_t k = ((size_t)(y + yOffset) * pw + x + xOffset) * 3;
            for (int c = 0; c < 3; ++c) {
                const uint32_t off = map[k + c];
                if (off == kNoChannel) {
                    continue;
                }
                // Pixel 255,0,0 over 10,20,30 gives 255,20,30 when Transparent, which tests each
                // channel, but 255,0,0 when TransparentRGB, which tests the whole pixel; black
                // leaves the channels untouched in both.
                if (enabled || (st == PixelOverlayState::Transparent && s[c]) ||
                    (st == PixelOverlayState::TransparentRGB && any)) {
                    dst[off] = s[c];
                }
            }
        }
    }
    dirtyBuffer = false;
}
