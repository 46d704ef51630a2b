/*
 * Puts the panel driver on a recording bus in a fresh temporary folder and reads the recording
 * back as drawing calls, bus log lines or decoded frames. Decoding also compares every frame,
 * pixel by pixel, with the picture saved for it. The driver's state is static and is reset both
 * when a panel is built and when it is destroyed, so two panels must not exist at once.
 */
#include "OledTestUtil.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "OLEDPage.h"

namespace {
// A file that cannot be opened gives an empty list, just as an empty file does.
std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}
}  // namespace

RecordedPanel::RecordedPanel(int type, bool flipped) : type(type) {
    std::string tmpl = "/tmp/rixoled-test-XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl holds the real path afterwards.
    char* d = mkdtemp(&tmpl[0]);
    EXPECT_NE(d, nullptr);
    dir = tmpl;
    auto b = std::make_unique<RecordingDisplayBus>(dir);
    // Taken before the bus is moved into the driver, which owns it from then on.
    bus = b.get();
    OLEDPage::oledForcedOff = false;
    OLEDPage::SetCurrentPage(nullptr);
    OLEDPage::SetupDisplay(type, flipped, 2, 0x3c, std::move(b));
}

RecordedPanel::~RecordedPanel() {
    OLEDPage::SetCurrentPage(nullptr);
    OLEDPage::ReleaseRetiredPages();
    OLEDPage::CloseDisplay();
    OLEDPage::oledForcedOff = false;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

std::vector<std::string> RecordedPanel::primitives(int frame) const {
    char name[16];
    snprintf(name, sizeof(name), "%06d.txt", frame);
    return ReadLines(dir + "/" + name);
}

std::vector<std::string> RecordedPanel::logLines() const { return ReadLines(dir + "/i2c.log"); }

std::vector<OledDecodedFrame> DecodeAndCompareRecording(const std::string& dir, bool sh1107) {
    std::vector<OledDecodedFrame> frames;
    std::string error;
    EXPECT_TRUE(DecodeOledLog(dir + "/i2c.log", sh1107, frames, error)) << error;
    for (const auto& f : frames) {
        char name[16];
        snprintf(name, sizeof(name), "%06d.pbm", f.number);
        int w = 0, h = 0;
        std::vector<uint8_t> pixels;
        EXPECT_TRUE(ReadPbm(dir + "/" + name, w, h, pixels)) << name;
        EXPECT_EQ(w, f.width) << name;
        EXPECT_EQ(h, f.height) << name;
        EXPECT_TRUE(pixels == f.pixels) << name << " differs from the stream";
    }
    return frames;
}

std::vector<OledDecodedFrame> RecordedPanel::decodeAndCompare() const {
    return DecodeAndCompareRecording(dir, type == 4);
}
