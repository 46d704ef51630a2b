/*
 * Remaps columns for LED panels that fold several rows into one longer line.
 * CreateInterleaveHandler picks a handler from a text code and the panel's size; its mapCol then
 * rewrites `col` in place. The handlers split the column into a block number and an offset, move
 * the block according to the row, and in some layouts mirror the offset.
 */
#include "InterleaveHandler.h"

#include <cstdlib>

namespace {
constexpr int kDefaultInterleave = 8;  // panels that need one but name none
}  // namespace

void SimpleInterleaveHandler::mapCol(int row, int& col) {
    const int I = interleave, H = panelHeight, S = panelScan;
    const int q = col / I;
    const int r = col % I;
    int e;
    if (!flip) {
        e = row / S;
    } else {
        // Swaps the two row groups: with S = 4, rows 0-3 get 1 and rows 4-7 get 0.
        e = (row & S) ? 0 : (row | S) / S;
    }
    // With I = 8, H = 16 and S = 4, row 5 and column 10 give q = 1, r = 2, e = 1, so 2 + 8 * (2 -
    // 1 - 1 + 2) = 18. Row 1 lands one block later, at 26.
    col = r + I * ((H / S) / 2 - e - 1 + (q * H / S) / 2);
}

void ZigZagInterleaveHandler::mapCol(int row, int& col) {
    const int I = interleave, H = panelHeight, S = panelScan;
    const int q = col / I;
    int r = col % I;
    int e = row / S;
    if (S == 2) {
        if (!(row & 2)) {
            r = I - 1 - r;
        }
    } else if (I == 4) {
        if (q & 1) {
            // Odd blocks of width 4 trade row groups: with S = 4, row 1 gives 1 and row 5 gives 0.
            e = (row < S ? S + row : row - S) / S;
        }
    } else if (!((2 * row / S) & 2)) {
        // With S = 4, rows 0-3 run backwards and rows 4-7 forwards. For I = 8 and H = 16, column
        // 10 becomes 21 in row 1 and 26 in row 5.
        r = I - 1 - r;
    }
    col = r + I * (e + (q * H / S) / 2);
}

void ZigZagClusterInterleaveHandler::mapCol(int row, int& col) {
    if (panelScan != 2) {
        ZigZagInterleaveHandler::mapCol(row, col);
        return;
    }
    const int q = col / interleave;
    const int v = q | ((2 * row) & 12);
    // Rearranges the four bits of v into a block number, inverting the top one. Row 2, column 10
    // gives v = 5 and t = 11, so the column becomes 2 + 88 = 90.
    const int t = ((~v & 8)) | ((v & 2) << 1) | ((v & 1) << 1) | ((v & 4) >> 2);
    col = ((col & 7) ^ ((row & 2) ? 0 : 7)) + 8 * t;
}

const int StripeClusterInterleaveHandler::MAPPING[32] = {
    32, 48, 96, 112, 32, 48, 96, 112, 40, 56, 104, 120, 40, 56, 104, 120,
    0,  16, 64, 80,  0,  16, 64, 80,  8,  24, 72,  88,  8,  24, 72,  88};

void StripeClusterInterleaveHandler::mapCol(int row, int& col) {
    const int q = col / interleave;
    const int r = col % interleave;
    // Four table entries per row, repeating every eight rows. Row 5, column 10 reads entry 21,
    // which is 16, and gives 18.
    col = r + MAPPING[4 * (row % 8) + (q % 4)];
}

std::unique_ptr<InterleaveHandler> CreateInterleaveHandler(const std::string& code,
                                                           int panelWidth, int panelHeight,
                                                           int panelScan, int& interleave) {
    enum Kind { kSimple, kZigZag, kZigZagCluster, kStripeCluster } kind = kSimple;
    bool flip = false;
    interleave = 0;
    if (code == "8z" || code == "16z" || code == "4z") {
        kind = kZigZag;
        interleave = atoi(code.c_str());
    } else if (code == "8f" || code == "16f" || code == "32f" || code == "64f") {
        flip = true;
        interleave = atoi(code.c_str());
    } else if (code == "8c") {
        kind = kZigZagCluster;
        interleave = 8;
    } else if (code == "8s") {
        kind = kStripeCluster;
        interleave = 8;
    } else {
        // Any other text is a plain width; text without digits reads as 0.
        interleave = (int)strtol(code.c_str(), nullptr, 10);
    }
    // A panel twice as high as its scan has nothing to fold: 32 rows at scan 16 get the plain
    // handler whatever the code says, though `interleave` still returns the parsed width.
    const bool interleaved = panelHeight != 2 * panelScan;
    if (interleaved && interleave == 0) {
        // So a 32-row panel at scan 8 with code "0" gets the simple layout with blocks of 8.
        interleave = kDefaultInterleave;
        kind = kSimple;
        flip = false;
    }
    if (interleave == 0 || !interleaved) {
        return std::make_unique<NoInterleaveHandler>();
    }
    switch (kind) {
    case kZigZag:
        return std::make_unique<ZigZagInterleaveHandler>(interleave, panelWidth, panelHeight,
                                                         panelScan);
    case kZigZagCluster:
        return std::make_unique<ZigZagClusterInterleaveHandler>(interleave, panelWidth,
                                                                panelHeight, panelScan);
    case kStripeCluster:
        return std::make_unique<StripeClusterInterleaveHandler>(interleave, panelWidth,
                                                                panelHeight, panelScan);
    case kSimple:
        break;
    }
    return std::make_unique<SimpleInterleaveHandler>(interleave, panelWidth, panelHeight,
                                                     panelScan, flip);
}
