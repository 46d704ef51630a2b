#include "channeloutput/RixColorOrder.h"

namespace {

// Index = colour-order value; the last entry is the single-channel order.
const char* const kNames[] = {"RGB", "RBG", "GRB", "GBR", "BRG", "BGR", "W"};
constexpr int kNameCount = sizeof(kNames) / sizeof(kNames[0]);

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
