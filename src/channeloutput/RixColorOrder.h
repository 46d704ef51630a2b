#pragma once
/*
 * The order in which a pixel's red, green and blue source channels leave a
 * pixel-string port. The source pixel in the channel buffer is always red,
 * green, blue; the names ("RGB" … "BGR", "W") are the text form.
 */

#include <cstdint>
#include <string>

class RixColorOrder {
public:
    enum Value : int32_t {
        kRGB = 0,
        kRBG = 1,
        kGRB = 2,
        kGBR = 3,
        kBRG = 4,
        kBGR = 5,
        kSingle = 6,  // one channel per pixel ("W")
    };

    constexpr RixColorOrder(Value v = kRGB) : value(v) {}
    constexpr operator Value() const { return value; }

    // Position (0-2) of the colour's letter in the order's name; 0 for a
    // single-channel order, so a writer never leaves the one-byte pixel.
    int redOffset() const;
    int greenOffset() const;
    int blueOffset() const;

    Value value;
};
static_assert(sizeof(RixColorOrder) == 4, "colour orders are 32-bit values");

// The orders under the names the panels use.
constexpr RixColorOrder kColorOrderRGB = RixColorOrder::kRGB;
constexpr RixColorOrder kColorOrderRBG = RixColorOrder::kRBG;
constexpr RixColorOrder kColorOrderGRB = RixColorOrder::kGRB;
constexpr RixColorOrder kColorOrderGBR = RixColorOrder::kGBR;
constexpr RixColorOrder kColorOrderBRG = RixColorOrder::kBRG;
constexpr RixColorOrder kColorOrderBGR = RixColorOrder::kBGR;

// Six three-letter names and "W"; any other text gives "RGB".
RixColorOrder ColorOrderFromString(const std::string& text);
// "RGB" for values outside 0-6.
std::string ColorOrderToString(RixColorOrder order);

// Position in an R, G, B triple of the colour carried by byte k (0-2) of a
// pixel in the given order; orders outside the six map like RGB.
int ColorOrderSourceIndex(RixColorOrder order, int k);
