#pragma once
// Byte orders of RGB pixels as lights and panels expect them. The numeric
// values are stored in configurations and maps; do not renumber.

#include <string>

enum RixColorOrder {
    kColorOrderRGB = 0,
    kColorOrderRBG = 1,
    kColorOrderGRB = 2,
    kColorOrderGBR = 3,
    kColorOrderBRG = 4,
    kColorOrderBGR = 5,
};

// "RGB" for values outside the table, which also map like RGB.
inline std::string ColorOrderToString(RixColorOrder order) {
    switch (order) {
    case kColorOrderRBG: return "RBG";
    case kColorOrderGRB: return "GRB";
    case kColorOrderGBR: return "GBR";
    case kColorOrderBRG: return "BRG";
    case kColorOrderBGR: return "BGR";
    default: return "RGB";
    }
}

// Unknown texts give RGB.
inline RixColorOrder ColorOrderFromString(const std::string& text) {
    if (text == "RBG") return kColorOrderRBG;
    if (text == "GRB") return kColorOrderGRB;
    if (text == "GBR") return kColorOrderGBR;
    if (text == "BRG") return kColorOrderBRG;
    if (text == "BGR") return kColorOrderBGR;
    return kColorOrderRGB;
}

// Position in an R, G, B triple of the colour carried by byte k (0-2) of a
// pixel in the given order.
inline int ColorOrderSourceIndex(RixColorOrder order, int k) {
    static const int kTable[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2},
                                     {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    int o = (order >= 0 && order <= 5) ? (int)order : 0;
    return kTable[o][k];
}
