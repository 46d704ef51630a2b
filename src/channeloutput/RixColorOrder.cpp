/*
 * Translates colour-order values to and from their names and finds where a colour sits within a
 * pixel. Both directions use kNames, whose index is the order's value, so entries and enum values
 * must stay in step.
 */
#include "channeloutput/RixColorOrder.h"

namespace {

// Index = colour-order value; the last entry is the single-channel order.
const char* const kNames[] = {"RGB", "RBG", "GRB", "GBR", "BRG", "BGR", "W"};
constexpr int kNameCount = sizeof(kNames) / sizeof(kNames[0]);

// An unknown value recurses once with RGB, and the single-channel order gives 0. For GBR the
// letter R gives 2.
int letterOffset(RixColorOrder order, char letter) {
    int v = (int)order.value;
    if (v < 0 || v >= RixColorOrder::kSingle) {
        return v == RixColorOrder::kSingle ? 0 : letterOffset(RixColorOrder::kRGB, letter);
    }
    for (int i = 0; i < 3; i++) {
        if (kNames[v][i] == letter) {
            return i;
        }
    }
    return 0;
}

}  // namespace

int RixColorOrder::redOffset() const {
    return letterOffset(*this, 'R');
}
int RixColorOrder::greenOffset() const {
    return letterOffset(*this, 'G');
}
int RixColorOrder::blueOffset() const {
    return letterOffset(*this, 'B');
}

RixColorOrder ColorOrderFromString(const std::string& text) {
    for (int i = 0; i < kNameCount; i++) {
        if (text == kNames[i]) {
            return RixColorOrder((RixColorOrder::Value)i);
        }
    }
    return RixColorOrder::kRGB;
}

std::string ColorOrderToString(RixColorOrder order) {
    int v = (int)order.value;
    if (v < 0 || v >= kNameCount) {
        return kNames[0];
    }
    return kNames[v];
}

// The inverse of letterOffset: byte 0 of a GBR pixel gives 1, green. k outside 0-2 gives 0.
int ColorOrderSourceIndex(RixColorOrder order, int k) {
    static const int kTable[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2},
                                     {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    int o = (int)order.value;
    if (o < 0 || o > 5) {
        o = 0;
    }
    return k >= 0 && k < 3 ? kTable[o][k] : 0;
}
