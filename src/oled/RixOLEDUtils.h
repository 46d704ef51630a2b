#pragma once
/*
 * The OLED program's input handling and main loop: the shared status block
 * through which another program forces the display off, button presses (here
 * from a named pipe, one action name a line), the page iteration once a
 * second, the 70 ms press rule, waking and the 180 s idle switch-off.
 * One thread; the clock is monotonic so that a wall-clock step cannot
 * swallow presses.
 */

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class GpioLine;
class OLEDPage;
class PinCapabilities;

// The block shared with other programs ("rixoled", 1024 bytes).
struct OLEDStatus {
    int32_t i2cBus;
    int32_t displayOn;
    int32_t forceOff;
};

class RixOLEDUtils {
public:
    // One named action of an input: fires for a value in [minValue, maxValue]
    // at most once per repeatInterval (a held button or steady level repeats).
    struct Action {
        std::string name;
        int minValue = 0;
        int maxValue = 0;
        int64_t repeatInterval = 0;  // microseconds
        int64_t nextTime = 0;
        // A button behind an I/O expander: its own line, read instead of
        // the value handed in (pressed reads 0).
        std::shared_ptr<GpioLine> expanderLine;
        bool checkAction(int value, int64_t now);
    };
    // One configured input and its actions, tried in order.
    struct InputAction {
        std::string pin;
        std::string mode;
        int file = -1;             // IIO file or the line's event descriptor
        int pollIndex = -1;        // entry in this pass's poll set
        bool pollFailed = false;   // the descriptor failed: no longer read
        std::vector<Action> actions;
        std::unique_ptr<GpioLine> line;        // the input's own line, when it has one
        const PinCapabilities* pinCaps = nullptr;  // a pin read by value each pass
        int lastValue = 0;
        int gpio = -1, gpioChip = -1, gpioLine = -1;
        ~InputAction();
        // The first action that fires, or the empty string. A pin read by
        // value fires once per change of its level, never while held.
        const std::string& checkAction(int value, int64_t now);
    };

    static constexpr size_t kStatusBlockSize = 1024;
    static constexpr int64_t kPressGapUs = 70000;
    static constexpr int64_t kIterationUs = 1000000;
    static constexpr int64_t kIdleUs = 180000000;
    static constexpr size_t kMaxButtonLine = 63;

    using Clock = std::function<int64_t()>;  // microseconds

    // `shmName`: the shared object ("/rixoled"); `clock`: monotonic by default.
    explicit RixOLEDUtils(int ledType, const std::string& shmName = "/rixoled", Clock clock = {});
    ~RixOLEDUtils();
    RixOLEDUtils(const RixOLEDUtils&) = delete;
    RixOLEDUtils& operator=(const RixOLEDUtils&) = delete;

    // Reads button names from a named pipe (opened read-write, non-blocking).
    bool addButtonFifo(const std::string& path);
    // The board's "cape-inputs.json": analog inputs (IIO, under RIX_SYSROOT),
    // digital pins and buttons behind an I/O expander. True when at least
    // one analog input was configured.
    bool parseInputActions(const std::string& path);
    // The daemon's "gpio.json": enabled pins whose rising or falling command
    // is "OLED Navigation". True when some such input is read by polling.
    bool parseInputActionFromGPIO(const std::string& path);
    // "cape-info.json": the pin ("controls"."I2CEnable") that enables the
    // display's I2C bus; driven high now, low while forced off.
    bool setupControlPin(const std::string& path);
    // Set-up with the home page (owned); false when there is nothing to do
    // (no input and no display): the program then ends with status 0.
    bool setup(std::unique_ptr<OLEDPage> statusPage);
    // One pass of the loop.
    void runOnce();
    // setup() then passes for ever.
    [[noreturn]] void run(std::unique_ptr<OLEDPage> statusPage);

    OLEDStatus* status() { return currentStatus; }
    int getFlags() const { return flags; }
    void setPollTimeoutMs(int ms) { pollTimeoutMs = ms; }  // tests

private:
    void dispatch(const std::string& name, int64_t now);
    void readButtons(int64_t now);
    void setInputFlag(const std::string& name);
    std::unique_ptr<InputAction> configureGPIOPin(const std::string& pin, const std::string& mode,
                                                  const std::string& edge);
    int getChip(const std::string& name);
    void driveControlPin(bool on);

    int ledType;
    Clock clock;
    OLEDStatus* currentStatus = nullptr;
    bool statusMapped = false;
    std::unique_ptr<uint8_t[]> privateBlock;  // when the shared block cannot be mapped
    std::unique_ptr<OLEDPage> statusPage;
    int flags = 0;
    int buttonFd = -1;
    std::string buttonLine;
    bool buttonLineTooLong = false;
    int pollTimeoutMs = 1000;
    int64_t lastActionTime = 0;
    int64_t lastIterationTime = 0;
    bool haveInputs = false;
    std::vector<std::unique_ptr<InputAction>> inputs;
    std::string controlPin;
};
