#pragma once
/*
 * A sub-model: a rectangle of a parent Channel model, with pixels of its own.
 * Record: "Name", "Type" "Sub", "Parent" (the parent model's name, added
 * before this one), "XOffset", "YOffset" (the rectangle's top left corner in
 * parent pixels, default 0), "Width", "Height". Its pixels are pasted
 * through the parent's channel map, so they land where the parent's pixels
 * of that rectangle are; the manager pastes sub-models before plain models.
 * A sub-model whose parent is missing or whose rectangle leaves the parent
 * pastes nothing (logged at construction).
 */

#include "overlays/PixelOverlayModel.h"

class PixelOverlayModelSub : public PixelOverlayModel {
public:
    PixelOverlayModelSub(const Json::Value& record, PixelOverlayManager* manager);

    void doOverlay(uint8_t* channels) override;

    PixelOverlayModel* getParent() const { return parent; }

private:
    PixelOverlayModel* parent = nullptr;
    int xOffset = 0;
    int yOffset = 0;
};
