#pragma once
/*
 * The window of the X11 matrix outputs: a 24-bit image of 32-bit pixels
 * (byte 0 blue, 1 green, 2 red) put into a window at (100, 100) after every
 * frame. Open on the set-up thread, Show on the output's send thread, Close
 * after the send thread has stopped. All Xlib calls on the drawing path are
 * made with the display locked.
 */

#include <cstdint>
#include <string>
#include <vector>

typedef struct _XDisplay Display;
typedef struct _XGC* GC;
struct _XImage;

class X11MatrixWindow {
public:
    // Largest scaled side: X11 limits windows to 32767, and a larger picture
    // is no longer a preview but a memory hazard.
    static constexpr int kMaxSide = 16384;

    ~X11MatrixWindow();

    // Whether a width x height picture at scale fits a window: each side at
    // least 1 and, scaled, at most kMaxSide. When not, logged and warned
    // under the output's name.
    static bool ScaledSizeFits(const std::string& outputName, int width, int height, int scale);

    // False (logged) when the size is refused, the server cannot be reached
    // ("DISPLAY", else ":0") or no graphics context can be made.
    bool Open(int scaledWidth, int scaledHeight, const std::string& title);
    // Pixels of the image, 4 bytes each, row by row; zeroed at Open.
    uint8_t* Pixels() { return pixels.data(); }
    void Show();
    void Close();
    bool IsOpen() const { return display != nullptr; }

private:
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
    Display* display = nullptr;
    int screen = 0;
    unsigned long window = 0;
    unsigned long pixmap = 0;
    GC gc = nullptr;
    _XImage* image = nullptr;
};
