#pragma once
/*
 * The wire under the OLED panel: one I2C write per transaction, the panel's
 * 7-bit address and the bytes (a control byte, 0x00 for commands or 0x40
 * for display data, then the payload).
 *
 * KernelDisplayBus writes to "/dev/i2c-N" (under RIX_SYSROOT) with
 * I2C_SLAVE; RecordingDisplayBus writes no device and keeps every
 * transaction and every finished frame in a folder, so that what the panel
 * would show can be checked without one.
 */

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// What the panel shows after a frame's bytes: lit pixels row by row, one
// byte per pixel (0 dark, 1 lit), and the drawing calls that made it.
struct PanelFrame {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;          // width * height
    std::vector<std::string> primitives;  // "text 0 0 1 Hi", ... or "off"
};

class DisplayBus {
public:
    virtual ~DisplayBus() = default;
    // One transaction; false (and a message) when it did not go out.
    virtual bool write(uint8_t address, const std::vector<uint8_t>& bytes) = 0;
    // Called after the bytes of a frame or of a switch-off went out.
    virtual void frameDone(const PanelFrame& frame) { (void)frame; }
    // Gives the bus back to other users (the display is forced off); the
    // next write opens it again.
    virtual void release() {}
};

class KernelDisplayBus : public DisplayBus {
public:
    explicit KernelDisplayBus(int bus);
    ~KernelDisplayBus() override;
    bool write(uint8_t address, const std::vector<uint8_t>& bytes) override;
    void release() override;

private:
    bool open(uint8_t address);

    int busNumber;
    int fd = -1;
    int slaveAddress = -1;
    bool failureLogged = false;  // a missing panel is reported once, not per frame
};

class RecordingDisplayBus : public DisplayBus {
public:
    // The folder must exist; "i2c.log" in it is started afresh.
    explicit RecordingDisplayBus(const std::string& dir);
    ~RecordingDisplayBus() override;
    bool isOpen() const { return log != nullptr; }
    bool write(uint8_t address, const std::vector<uint8_t>& bytes) override;
    void frameDone(const PanelFrame& frame) override;
    int framesWritten() const { return frameNumber; }

private:
    bool writeFileInPlace(const std::string& name, const std::string& content);

    std::string folder;
    FILE* log = nullptr;
    int frameNumber = 0;
};
