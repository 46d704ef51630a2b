/*
 * Keeps a picture in ordinary memory and sends it whole to an X11 window on request. Open sizes
 * the memory, wraps it in an image and creates the server objects; callers write through Pixels
 * and then call Show. A non-null display marks the window as open and Close clears it, so a
 * repeated Close or a late Show does nothing.
 */
#include "X11MatrixWindow.h"

#include <cstdlib>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "WarningHolder.h"
#include "log.h"

X11MatrixWindow::~X11MatrixWindow() {
    Close();
}

bool X11MatrixWindow::ScaledSizeFits(const std::string& outputName, int width, int height,
                                     int scale) {
    // Multiplied in 64 bits so that huge settings cannot wrap round below the limit. At scale 10 a
    // width of 1638 gives 16380 and passes, while 1639 gives 16390 and is refused.
    if (width < 1 || height < 1 || (long long)width * scale > kMaxSide ||
        (long long)height * scale > kMaxSide) {
        LogErr(VB_CHANNELOUT, "%s size %dx%d at scale %d refused\n", outputName.c_str(), width,
               height, scale);
        WarningHolder::AddWarning(outputName + ": invalid size");
        return false;
    }
    return true;
}

bool X11MatrixWindow::Open(int w, int h, const std::string& title) {
    if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide) {
        LogErr(VB_CHANNELOUT, "Window size %dx%d refused (sides 1 to %d)\n", w, h, kMaxSide);
        return false;
    }
    width = w;
    height = h;
    // The image made below points straight into this vector, so it must not be resized while the
    // window is open.
    pixels.assign((size_t)w * h * 4, 0);

    const char* env = getenv("DISPLAY");
    std::string name = env ? env : ":0";
    display = XOpenDisplay(name.c_str());
    if (!display) {
        LogErr(VB_CHANNELOUT, "Unable to connect to X Server: %s\n", name.c_str());
        return false;
    }
    screen = DefaultScreen(display);
    image = XCreateImage(display, CopyFromParent, 24, ZPixmap, 0, (char*)pixels.data(), w, h, 32,
                         w * 4);
    Window root = XDefaultRootWindow(display);
    // Serves only to create the graphics context before the window exists. A context works with
    // drawables of its own depth, so this 24 must match the window's.
    pixmap = XCreatePixmap(display, root, w, h, 24);
    gc = XCreateGC(display, pixmap, 0, nullptr);
    if (!gc || !image) {
        LogErr(VB_CHANNELOUT, "Unable to create GC\n");
        Close();
        return false;
    }
    XSetWindowAttributes attributes;
    attributes.background_pixel = BlackPixel(display, screen);
    window = XCreateWindow(display, root, 100, 100, w, h, 5, 24, InputOutput,
                           DefaultVisual(display, screen), CWBackPixel, &attributes);
    XMapWindow(display, window);
    XStoreName(display, window, title.c_str());
    XSetIconName(display, window, title.c_str());
    XFlush(display);
    return true;
}

void X11MatrixWindow::Show() {
    if (!display) {
        return;
    }
    XLockDisplay(display);
    XPutImage(display, window, gc, image, 0, 0, 0, 0, width, height);
    // Waits until the server has handled the picture and discards queued events, which nothing
    // here reads.
    XSync(display, True);
    XFlush(display);
    XUnlockDisplay(display);
}

void X11MatrixWindow::Close() {
    if (!display) {
        return;
    }
    XLockDisplay(display);
    if (window) {
        XDestroyWindow(display, window);
        window = 0;
    }
    if (pixmap) {
        XFreePixmap(display, pixmap);
        pixmap = 0;
    }
    if (gc) {
        XFreeGC(display, gc);
        gc = nullptr;
    }
    if (image) {
        image->data = nullptr; // the pixels are ours, not Xlib's
        XDestroyImage(image);
        image = nullptr;
    }
    XUnlockDisplay(display);
    XCloseDisplay(display);
    display = nullptr;
}
