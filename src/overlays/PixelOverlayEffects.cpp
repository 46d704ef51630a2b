/*
 * Draws a text message with Magick++ and shows it on a pixel overlay model, either still in the
 * middle or sliding across. A caller looks a kind up by name and calls apply(); the text kind
 * checks its eight arguments, renders the message once, and gives the model the finished picture
 * or a running effect that owns the image. The model calls update() on that effect, which works
 * out the position from the clock, writes a frame, and returns the milliseconds to the next call,
 * or 0 when it is over.
 */
#include "overlays/PixelOverlayEffects.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <memory>

#include <Magick++.h>

#include "common.h"
#include "log.h"
#include "overlays/PixelOverlay.h"
#include "overlays/PixelOverlayModel.h"

Json::Value PixelOverlayEffect::getDescription() const {
    Json::Value d;
    d["name"] = name;
    d["args"] = Json::Value(Json::arrayValue);
    return d;
}

// The base form refuses. A kind that overrides neither form ends up here from the text form as
// well, through the virtual call.
bool PixelOverlayEffect::apply(PixelOverlayModel*, bool, const std::vector<std::string>&) {
    return false;
}

bool PixelOverlayEffect::apply(PixelOverlayModel* model, const std::string& autoEnable,
                               const std::vector<std::string>& args) {
    // User interfaces offer "False"; the comparison ignores case so that it
    // means what it says.
    return apply(model, toLowerCopy(autoEnable) != "false", args);
}

namespace {

// Leading digits are enough: "18px" gives 18, while "px" gives `def`, since strtol then leaves
// `end` at the start. Values beyond 32 bits are clamped before the cast.
int toInt(const std::string& s, int def) {
    char* end = nullptr;
    long v = strtol(s.c_str(), &end, 10);
    if (end == s.c_str()) {
        return def;
    }
    return (int)std::max<long>(std::min<long>(v, INT32_MAX), INT32_MIN);
}

bool toBool(const std::string& s) {
    return s == "true" || s == "1";
}

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Text sizes a client may ask for; the renderer's work grows with them.
constexpr int kMinFontSize = 1;
constexpr int kMaxFontSize = 200;
constexpr int kMaxPixelsPerSecond = 1000;
constexpr size_t kMaxMessageLength = 1024;
// The rendered text is one image in memory: at most this many pixels.
constexpr int64_t kMaxTextPixels = 4 * 1024 * 1024;
// start() multiplies the duration by 1000 into an int; a full day gives 86,400,000 ms, which still
// fits.
constexpr int kMaxDurationSeconds = 24 * 3600;

// An RGB image of the text, white-on-black rendering in the text colour.
struct TextImage {
    int width = 0;
    int height = 0;
    // Three bytes per pixel, row after row from the top with no padding, so pixel (x, y) starts at
    // (y * width + x) * 3.
    std::vector<uint8_t> rgb;
};

struct TextSpec {
    uint32_t color = 0xFF0000;
    std::string font; // a path or a font name the renderer knows; "" for its default
    int fontSize = 18;
    bool antiAlias = false;
};

// renderText() uses this for both the probe and the final image; with different settings the
// measured size would not match the drawn text.
void setupText(Magick::Image& img, const TextSpec& spec) {
    img.quiet(true);
    if (!spec.font.empty()) {
        img.font(spec.font);
    }
    img.fontPointsize(spec.fontSize);
    img.antiAlias(spec.antiAlias);
    char color[16];
    // The mask keeps six hex digits, so 0xFF0000 becomes "#FF0000" and bits above the colour are
    // dropped.
    snprintf(color, sizeof(color), "#%06X", spec.color & 0xFFFFFF);
    img.fillColor(Magick::Color(color));
    img.strokeColor(Magick::Color("transparent"));
}

void readPixels(Magick::Image& img, TextImage& out) {
    out.width = (int)img.columns();
    out.height = (int)img.rows();
    out.rgb.assign((size_t)out.width * out.height * 3, 0);
    img.write(0, 0, out.width, out.height, "RGB", Magick::CharPixel, out.rgb.data());
}

// The message as the drawn text primitive: taken literally (no "@file", no
// "%" escapes), which drawing gives and annotating would not.
bool renderText(const std::string& message, const TextSpec& spec, int boxW, int boxH,
                TextImage& out) {
    try {
        Magick::Image probe(Magick::Geometry(1, 1), Magick::Color("black"));
        setupText(probe, spec);
        Magick::TypeMetric tm;
        probe.fontTypeMetrics(message, &tm);
        // Rounded, plus one spare pixel on either side: 40.3 gives 42. The 2 is taken off again
        // for x, so in a box 100 wide the text starts at (100 - 40) / 2 = 30, and in an image of
        // its own width at 1.
        int tw = (int)(tm.textWidth() + 0.5) + 2;
        int th = (int)(tm.textHeight() + 0.5);
        if (tw < 1) {
            tw = 1;
        }
        if (th < 1) {
            th = spec.fontSize;
        }
        const int w = boxW > 0 ? boxW : tw;
        const int h = boxH > 0 ? boxH : th;
        // Tested before the image is allocated, and in 64 bits because w * h could overflow an
        // int.
        if ((int64_t)w * h > kMaxTextPixels) {
            LogWarn(VB_CHANNELOUT, "Overlay text of %dx%d pixels is too large to draw\n", w, h);
            return false;
        }
        Magick::Image img(Magick::Geometry(w, h), Magick::Color("black"));
        setupText(img, spec);
        std::list<Magick::Drawable> draw;
        const double x = (w - (tw - 2)) / 2.0;
        const double baseline = (h - th) / 2.0 + tm.ascent();
        draw.push_back(Magick::DrawableText(x, baseline, message));
        img.draw(draw);
        readPixels(img, out);
        return true;
    } catch (const std::exception& e) {
        LogErr(VB_CHANNELOUT, "Could not render overlay text: %s\n", e.what());
        return false;
    }
}

enum class TextPosition { Center, RightToLeft, LeftToRight, BottomToTop, TopToBottom };

// The match is exact, including case. For an unknown text `out` stays as it was, which is how
// start() keeps its preset Center.
bool parsePosition(const std::string& text, TextPosition& out) {
    static const std::map<std::string, TextPosition> kPositions = {
        {"Center", TextPosition::Center},
        {"Right to Left", TextPosition::RightToLeft},
        {"Left to Right", TextPosition::LeftToRight},
        {"Bottom to Top", TextPosition::BottomToTop},
        {"Top to Bottom", TextPosition::TopToBottom},
    };
    auto it = kPositions.find(text);
    if (it == kPositions.end()) {
        return false;
    }
    out = it->second;
    return true;
}

// Blits `text` at (ox, oy) into a black frame of the model's size.
void compose(const TextImage& text, int ox, int oy, int w, int h, std::vector<uint8_t>& frame) {
    frame.assign((size_t)w * h * 3, 0);
    for (int y = 0; y < text.height; ++y) {
        const int fy = oy + y;
        // Skipping what lies outside lets a sliding text hang over an edge: with ox = -10 its
        // first ten columns are dropped.
        if (fy < 0 || fy >= h) {
            continue;
        }
        for (int x = 0; x < text.width; ++x) {
            const int fx = ox + x;
            if (fx < 0 || fx >= w) {
                continue;
            }
            memcpy(&frame[((size_t)fy * w + fx) * 3], &text.rgb[((size_t)y * text.width + x) * 3],
                   3);
        }
    }
}

// Moves a rendered text across the model or, for Center, waits for the duration to end. update()
// runs under the model's effectLock, so nothing here may call a model method that takes that lock.
class TextRunningEffect : public RunningEffect {
public:
    TextRunningEffect(PixelOverlayModel* m, TextImage img, TextPosition p, int pps, bool autoOff)
        : RunningEffect(m), text(std::move(img)), position(p), pixelsPerSecond(pps),
          autoDisable(autoOff), started(steadyMs()) {}

    const std::string& name() const override {
        static const std::string kName = "Text";
        return kName;
    }

    int32_t update() override {
        if (position == TextPosition::Center) {
            // Due once, when the duration is over.
            finish();
            return 0;
        }
        const int w = model->getWidth(), h = model->getHeight();
        // The distance comes from the elapsed time, not from a count of calls, so a late update
        // skips ahead instead of slowing the text. At 10 pixels per second, 2500 ms gives 25.
        const int64_t moved = (steadyMs() - started) * pixelsPerSecond / 1000;
        int ox = 0, oy = 0;
        int64_t travel = 0;
        switch (position) {
        case TextPosition::RightToLeft:
            // From just outside one edge to just outside the other: with a model 64 wide and a
            // text 40 wide, ox runs from 64 to -40 over 104 pixels.
            travel = (int64_t)w + text.width;
            ox = (int)(w - std::min(moved, travel));
            oy = (h - text.height) / 2;
            break;
        case TextPosition::LeftToRight:
            travel = (int64_t)w + text.width;
            ox = (int)(-text.width + std::min(moved, travel));
            oy = (h - text.height) / 2;
            break;
        case TextPosition::BottomToTop:
            travel = (int64_t)h + text.height;
            oy = (int)(h - std::min(moved, travel));
            ox = (w - text.width) / 2;
            break;
        case TextPosition::TopToBottom:
        default:
            travel = (int64_t)h + text.height;
            oy = (int)(-text.height + std::min(moved, travel));
            ox = (w - text.width) / 2;
            break;
        }
        if (moved >= travel) {
            finish();
            return 0;
        }
        compose(text, ox, oy, w, h, frame);
        model->setData(frame.data());
        // About one call per pixel: 10 pixels per second gives 100 ms. start() lets a text move
        // only with a speed above 0, so the division is defined; a result of 0 would be read as
        // finished.
        return std::max(1, 1000 / pixelsPerSecond);
    }

private:
    void finish() {
        // Cleared before disabling: the write marks the model dirty, and setState() waits a short
        // while for the black frame to be pasted.
        model->clearData();
        if (autoDisable) {
            model->setState(PixelOverlayState(PixelOverlayState::Disabled));
        }
    }

    TextImage text;
    TextPosition position;
    int pixelsPerSecond;
    bool autoDisable;
    int64_t started;
    std::vector<uint8_t> frame;
};

class TextPixelOverlayEffect : public PixelOverlayEffect {
public:
    TextPixelOverlayEffect() : PixelOverlayEffect("Text") {}

    Json::Value getDescription() const override {
        Json::Value d;
        d["name"] = name;
        auto arg = [&](const char* n, const char* t, const char* def) {
            Json::Value a;
            a["name"] = n;
            a["type"] = t;
            a["description"] = n;
            a["default"] = def;
            d["args"].append(a);
        };
        // start() reads the arguments by index in this order, Color as 0 to Message as 7. Message
        // must stay last, because the commas inside it arrive as extra arguments.
        arg("Color", "color", "#FF0000");
        arg("Font", "string", "");
        arg("FontSize", "int", "18");
        arg("AntiAlias", "bool", "false");
        arg("Position", "string", "Center");
        arg("PixelsPerSecond", "int", "10");
        arg("Duration", "int", "0");
        arg("Message", "string", "");
        return d;
    }

    bool apply(PixelOverlayModel* model, const std::string& autoEnable,
               const std::vector<std::string>& args) override {
        const std::string a = toLowerCopy(autoEnable);
        PixelOverlayState st(PixelOverlayState::Enabled);
        bool on = true;
        // These texts leave the model's state alone. The two transparent names below choose how
        // the text is laid over other output, and anything else, such as "true", means Enabled.
        if (a == "false" || a == "0" || a.empty()) {
            on = false;
        } else if (a == "transparent") {
            st = PixelOverlayState(PixelOverlayState::Transparent);
        } else if (a == "transparent rgb" || a == "transparentrgb") {
            st = PixelOverlayState(PixelOverlayState::TransparentRGB);
        }
        return start(model, on, st, args);
    }

    bool apply(PixelOverlayModel* model, bool autoEnable,
               const std::vector<std::string>& args) override {
        return start(model, autoEnable, PixelOverlayState(PixelOverlayState::Enabled), args);
    }

private:
    bool start(PixelOverlayModel* model, bool autoEnable, PixelOverlayState st,
               const std::vector<std::string>& args) {
        if (!model || args.size() < 8) {
            LogWarn(VB_CHANNELOUT, "Text effect needs 8 arguments, found %d\n",
                    (int)args.size());
            return false;
        }
        PixelOverlayManager* mgr = model->getManager();
        TextSpec spec;
        spec.color = mgr->mapColor(args[0]);
        mgr->loadFonts();
        if (!args[1].empty() && mgr->isKnownFont(args[1])) {
            spec.font = mgr->mapFont(args[1]);
        } else {
            if (!args[1].empty()) {
                LogWarn(VB_CHANNELOUT, "Unknown font '%s', using the default font\n",
                        args[1].c_str());
            }
            // A font file we know: the library's own default may be missing,
            // and measuring text without a font fails.
            spec.font = mgr->defaultFont();
        }
        spec.fontSize = std::min(std::max(toInt(args[2], 18), kMinFontSize), kMaxFontSize);
        spec.antiAlias = toBool(args[3]);
        TextPosition position = TextPosition::Center;
        if (!parsePosition(args[4], position)) {
            LogWarn(VB_CHANNELOUT, "Unknown text position '%s', using Center\n",
                    args[4].c_str());
        }
        int pps = std::min(toInt(args[5], 10), kMaxPixelsPerSecond);
        const int duration = std::min(std::max(toInt(args[6], 0), 0), kMaxDurationSeconds);
        std::string message = args[7];
        for (size_t i = 8; i < args.size(); ++i) {
            // "Hello, world" split at its comma arrives as "Hello" and " world"; the join restores
            // it, and the length limit applies to the joined text.
            message += "," + args[i]; // a message that held commas
        }
        if (message.size() > kMaxMessageLength) {
            message.resize(kMaxMessageLength);
        }
        if (pps <= 0) {
            position = TextPosition::Center; // a text that never moves stays in the middle
        }

        TextImage img;
        const bool centered = position == TextPosition::Center;
        // Rendering comes before any change to the model, so a failure leaves its state, pixels
        // and effect as they were. A centred text gets an image of the model's size, as setData()
        // needs; a moving one gets an image that just holds the text.
        if (!renderText(message, spec, centered ? model->getWidth() : 0,
                        centered ? model->getHeight() : 0, img)) {
            return false;
        }
        if (autoEnable) {
            model->setState(st);
        }
        if (centered) {
            // Drawn once; it stays until the model is written again, or the
            // duration ends it.
            model->setRunningEffect(nullptr, 0);
            // No update of the earlier effect can be in progress by now, since setRunningEffect()
            // waits for effectLock; it would otherwise draw over this text.
            model->setData(img.rgb.data());
            if (duration > 0) {
                // The speed of 0 does no harm, because update() returns early for Center. Its
                // first call comes when the duration is over. The duration counts for centred text
                // alone; a moving text ends once it has crossed.
                model->setRunningEffect(new TextRunningEffect(model, std::move(img), position, 0,
                                                              autoEnable),
                                        duration * 1000);
            }
            return true;
        }
        model->setRunningEffect(
            new TextRunningEffect(model, std::move(img), position, pps, autoEnable), 1);
        return true;
    }
};

// The table is built at the first call, thread-safely, and lives until the process ends, so the
// plain pointers handed out stay valid. The table keeps ownership of them.
std::map<std::string, std::unique_ptr<PixelOverlayEffect>>& effectTable() {
    static std::map<std::string, std::unique_ptr<PixelOverlayEffect>> table = [] {
        std::map<std::string, std::unique_ptr<PixelOverlayEffect>> t;
        t["Text"] = std::make_unique<TextPixelOverlayEffect>();
        return t;
    }();
    return table;
}

} // namespace

PixelOverlayEffect* PixelOverlayEffect::GetPixelOverlayEffect(const std::string& name) {
    auto& t = effectTable();
    auto it = t.find(name);
    return it == t.end() ? nullptr : it->second.get();
}

std::vector<std::string> PixelOverlayEffect::GetPixelOverlayEffects() {
    std::vector<std::string> out;
    for (const auto& e : effectTable()) {
        out.push_back(e.first);
    }
    return out;
}
