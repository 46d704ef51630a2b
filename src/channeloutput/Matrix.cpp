/*
 * Checks rectangles once at setup, then copies them over the canvas in each frame. Accepted
 * entries go to subs as byte offsets and sizes, and OverlaySubMatrices replays them in the order
 * they were added. Source and canvas are the same block, so a later rectangle can pick up pixels
 * an earlier one pasted.
 */
#include "Matrix.h"

#include <algorithm>
#include <cstring>

#include "channeloutput/MatrixConfig.h"
#include "log.h"

Matrix::Matrix(int start, int w, int h)
    : startChannel(start), width(std::max(0, w)), height(std::max(0, h)) {}

bool Matrix::AddSubMatrix(bool enabled, int start, int w, int h, int xOffset, int yOffset) {
    long long canvasBytes = (long long)width * height * 3;
    long long source = ((long long)start - startChannel);
    long long sourceBytes = (long long)w * h * 3;
    // The source must lie wholly inside the block, but the target may run over the right or bottom
    // edge, which is clipped per frame.
    if (w <= 0 || h <= 0 || xOffset < 0 || yOffset < 0 || source < 0 ||
        source + sourceBytes > canvasBytes) {
        LogErr(VB_CHANNELOUT,
               "Sub-matrix at channel %d, %dx%d at %dx%d does not fit the matrix's %d channels "
               "from %d; skipped\n",
               start + 1, w, h, xOffset, yOffset, (int)canvasBytes, startChannel + 1);
        return false;
    }
    subs.push_back({enabled, (int)source, w, h, xOffset, yOffset});
    // Grown to the largest source here, so that the copy in OverlaySubMatrices fits.
    if (scratch.size() < (size_t)sourceBytes) {
        scratch.resize((size_t)sourceBytes);
    }
    return true;
}

void Matrix::AddSubMatrices(const Json::Value& list) {
    if (!list.isArray()) {
        return;
    }
    for (const Json::Value& s : list) {
        if (!s.isObject()) {
            continue;
        }
        AddSubMatrix(ConfigInt(s["enabled"]) != 0, ConfigInt(s["startChannel"]) - 1, ConfigInt(s["width"]),
                     ConfigInt(s["height"]), ConfigInt(s["xOffset"]), ConfigInt(s["yOffset"]));
    }
}

void Matrix::OverlaySubMatrices(unsigned char* block) {
    for (const SubMatrix& s : subs) {
        if (!s.enabled || s.xOffset >= width || s.yOffset >= height) {
            continue;
        }
        size_t bytes = (size_t)s.width * s.height * 3;
        memcpy(scratch.data(), block + s.source, bytes);
        // With a 64-wide canvas, an 8-wide rectangle at xOffset 60 pastes 4 columns, yet its rows
        // in scratch stay 8 pixels apart.
        int cols = std::min(s.width, width - s.xOffset);
        int rows = std::min(s.height, height - s.yOffset);
        for (int r = 0; r < rows; r++) {
            memcpy(block + 3 * ((size_t)(s.yOffset + r) * width + s.xOffset),
                   scratch.data() + 3 * (size_t)r * s.width, (size_t)cols * 3);
        }
    }
}
