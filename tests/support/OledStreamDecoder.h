#pragma once
/*
 * Reads a recorded OLED I2C stream ("i2c.log": "3c 00 ae" a line, "# frame N"
 * after each frame) the way an SSD1306 or SH1107 panel controller would take
 * it, written from the controllers' command sets and not from our driver, and
 * gives what the panel shows at every frame mark. Also reads P4 bitmaps.
 */

#include <cstdint>
#include <string>
#include <vector>

struct OledPanelState {
    bool on = false;
    bool pump = false;
    bool segmentRemap = false;  // 0xA1
    bool comReverse = false;    // 0xC8
    int mux = -1;               // 0xA8 argument
    int comPins = -1;           // 0xDA argument
    int setupCount = 0;         // transactions that held a display-off with the multiplex ratio
};

struct OledDecodedFrame {
    int number = 0;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // width * height, 1 lit
    OledPanelState state;
    size_t transactions = 0;      // since the previous frame mark
};

// False with `error` on a line or command the controller would not take.
bool DecodeOledLog(const std::string& path, bool sh1107, std::vector<OledDecodedFrame>& frames,
                   std::string& error);

// A P4 file: width, height and one byte per pixel (1 lit).
bool ReadPbm(const std::string& path, int& width, int& height, std::vector<uint8_t>& pixels);
