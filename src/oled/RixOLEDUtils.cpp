/*
 * Turns button presses from GPIO pins, expander lines, analog channels and a named pipe into
 * action names for the current OLED page, and keeps the display's on and off state in a shared
 * memory block. The constructor maps the block; the parse functions, the control pin and the
 * button pipe are to be set up next, since setup() judges by the inputs and flags they leave.
 * After that runOnce() repeats: it follows force-off requests, lets the page draw, waits for
 * input, sends names through dispatch() and blanks an idle display. Times are microseconds from
 * one clock.
 */
#include "RixOLEDUtils.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "GPIODCapabilities.h"
#include "OLEDPage.h"
#include "PinCapabilities.h"
#include "SysRoot.h"
#include "common.h"

namespace {

// The monotonic clock keeps a change of the system time from upsetting repeat, press and idle
// intervals. The seconds are widened before multiplying so that the product can't overflow a
// 32-bit type; 2 s and 500000 ns give 2000500.
int64_t MonotonicMicros() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// Opens the shared block: 0600, ours, not writable by group or others; an
// object that is not is removed and made afresh so nobody else can steer
// the display.
int OpenStatusObject(const std::string& name) {
    // Without O_EXCL an existing block is taken over, so a program that has it mapped goes on
    // sharing the same memory after a restart here.
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        struct stat st;
        // 022 covers the group and other write bits: a mode of 0644 passes, while 0664 has 020 set
        // and is turned down.
        if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 022) == 0) {
            return fd;
        }
        close(fd);
        printf("Shared block %s is not ours alone, making it anew\n", name.c_str());
        shm_unlink(name.c_str());
    }
    // O_EXCL makes this fail if an object of that name is still there or has just reappeared. The
    // caller then gets -1 and falls back to private memory.
    fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        fchmod(fd, 0600);  // the umask may have cut it further
    }
    return fd;
}

}  // namespace

namespace {
// checkAction() returns a reference, so "nothing fired" needs a string that outlives the call.
const std::string kNoAction;
constexpr int64_t kAnalogRepeatUs = 250000;
constexpr int64_t kDigitalRepeatUs = 100000;
const char* const kConsumer = "RIXOLED";
constexpr int kMaxIioChannel = 255;
// Also the limit on expander actions under one input.
constexpr size_t kMaxInputs = 64;  // entries of one input file used
constexpr int kMaxChipNumber = 64;  // chips looked at for a label or name
}  // namespace

// Fires when the value lies within the range, both ends included, and the repeat interval has
// passed. An expander action reads its own line and ignores the value handed in. With an interval
// of 100000, firing at 1000000 sets nextTime to 1100000; a call at that very time is refused and
// one at 1100001 may fire again.
bool RixOLEDUtils::Action::checkAction(int value, int64_t now) {
    if (expanderLine) {
        value = expanderLine->getValue();
    }
    if (value < minValue || value > maxValue || nextTime >= now) {
        return false;
    }
    nextTime = now + repeatInterval;
    return true;
}

RixOLEDUtils::InputAction::~InputAction() {
    // A line's event descriptor belongs to the line; only IIO files are ours.
    if (file >= 0 && mode == "ain") {
        close(file);
    }
    for (auto& a : actions) {
        if (a.expanderLine) {
            printf("Release %s\n", a.name.c_str());
            a.expanderLine->release();
        }
    }
    if (line) {
        line->release();
    }
}

// Returns the name of the first action, in configured order, that accepts the value, so one call
// yields at most one name. An action still within its repeat interval is passed over and the
// search goes on to the later ones.
const std::string& RixOLEDUtils::InputAction::checkAction(int value, int64_t now) {
    if (pinCaps) {
        // Read every pass, not woken by an edge: a change of level is the
        // press (or release), and it is used up whether or not an action
        // fires, so a held button is one press however far apart passes are.
        value = pinCaps->getValue();
        if (value == lastValue) {
            return kNoAction;
        }
        printf("Val %d     LastVal: %d\n", value, lastValue);
        lastValue = value;
    }
    for (auto& a : actions) {
        if (a.checkAction(value, now)) {
            return a.name;
        }
    }
    return kNoAction;
}

// Records which kinds of button exist; setup() wants the low four bits for four-direction control.
// "Test/Down" is 0x10 | 0x02 and so stands in for Down: with Up, Back and Enter the flags come to
// 0x1F. A name not in the table sets no bit, but its action can still fire.
void RixOLEDUtils::setInputFlag(const std::string& name) {
    static const std::pair<const char*, int> bits[] = {
        {"Up", 0x01}, {"Down", 0x02}, {"Back", 0x04}, {"Enter", 0x08}, {"Test", 0x10}, {"Test/Down", 0x12}};
    for (const auto& [n, bit] : bits) {
        if (name == n) {
            flags |= bit;
        }
    }
}

// An expander chip is named by its label (what its driver calls it, the
// same on every boot) or by "gpiochipN" or N; each chip's label is looked
// at before its name. -1 when there is no such chip.
int RixOLEDUtils::getChip(const std::string& name) {
    if (name.empty()) {
        return -1;
    }
    GpioChipBackend& chips = GpioBackend();
    for (int chip = 0; chip < kMaxChipNumber; ++chip) {
        // A negative count means there is no chip of this number. The search goes on, as later
        // numbers may still exist.
        if (chips.lineCount(chip) < 0) {
            continue;
        }
        if (chips.chipLabel(chip) == name || name == "gpiochip" + std::to_string(chip)) {
            return chip;
        }
    }
    // A bare number is tried last, so a chip whose label is made of digits wins over the chip of
    // that number. At most four digits are let through, which keeps stoi within range; "12a" is
    // refused.
    if (name.size() > 4 || name.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    int chip = std::stoi(name);
    return chips.lineCount(chip) >= 0 ? chip : -1;
}

// The result is never null. When both line and pinCaps are unset the pin could not be used, and
// the callers drop the input. Otherwise one of the two is set: pinCaps for a pin whose level is
// read on each pass, line for one that reports edges through a descriptor.
std::unique_ptr<RixOLEDUtils::InputAction> RixOLEDUtils::configureGPIOPin(const std::string& pin,
                                                                          const std::string& mode,
                                                                          const std::string& edge) {
    const PinCapabilities& caps = PinCapabilities::getPinByName(pin);
    auto input = std::make_unique<InputAction>();
    input->pin = pin;
    input->mode = mode;
    if (!caps.ptr()) {
        printf("No pin %s on this board\n", pin.c_str());
        return input;
    }
    caps.configPin(mode, false);
    if (dynamic_cast<const GPIODCapabilities*>(caps.ptr())) {
        // The pin provider holds the line: read its level every pass.
        input->pinCaps = caps.ptr();
        // Starting from the present level keeps the resting state, or a button held at startup,
        // from counting as a press on the first pass.
        input->lastValue = caps.getValue();
        return input;
    }
    input->line = GpioBackend().line(caps.gpioChip, caps.gpioLine);
    if (!input->line) {
        printf("No line %u on gpio chip %d for %s\n", caps.gpioLine, caps.gpioChip, pin.c_str());
        return input;
    }
    if (!input->line->requestInput(kConsumer, GpioLine::kBiasNone)) {
        printf("Could not config line as input.  Line %d    Offset: %u   Value:%d\n", caps.kernelGpio,
               caps.gpioLine, caps.getValue());
    }
    // The plain input request is given up first, because the event request below takes over the
    // same line.
    input->line->release();
    // Each test rules out the opposite edge, so "both" leaves both set, while "rising" clears
    // falling and the reverse.
    bool rising = edge != "falling";
    bool falling = edge != "rising";
    if (!input->line->requestEvents(kConsumer, rising, falling)) {
        printf("Could not config line edge for line %d\n", caps.kernelGpio);
    }
    input->file = input->line->eventFd();
    input->gpio = caps.kernelGpio;
    input->gpioChip = caps.gpioChip;
    input->gpioLine = (int)caps.gpioLine;
    return input;
}

// Adds inputs for enabled entries whose edges carry a navigation command. The result tells whether
// some input has to be read by polling, not whether loading worked: false comes back for a missing
// file as well as for a table of purely event-driven pins.
bool RixOLEDUtils::parseInputActionFromGPIO(const std::string& path) {
    Json::Value root;
    if (!FileExists(path) || !LoadJsonFromFile(path, root) || !root.isArray()) {
        return false;
    }
    // A missing key or a value of another type becomes an empty string, so a malformed entry is
    // skipped by the checks below instead of making the JSON library throw.
    auto text = [](const Json::Value& v, const char* key) {
        return v.isObject() && v.isMember(key) && v[key].isString() ? v[key].asString() : std::string();
    };
    // The first argument of an "OLED Navigation" command, else empty.
    auto navigation = [&](const Json::Value& e, const char* key) {
        if (!e.isMember(key) || text(e[key], "command") != "OLED Navigation") {
            return std::string();
        }
        const Json::Value& args = e[key]["args"];
        return args.isArray() && !args.empty() && args[0].isString() ? args[0].asString() : std::string();
    };
    bool polled = false;
    for (const auto& e : root) {
        // "enabled" has to be a JSON boolean; a 1 or the string "true" leaves the entry out.
        if (!e.isObject() || !e.isMember("enabled") || !e["enabled"].isBool() || !e["enabled"].asBool()) {
            continue;
        }
        if (inputs.size() >= kMaxInputs) {
            printf("Only the first %zu inputs are used\n", kMaxInputs);
            break;
        }
        std::string mode = text(e, "mode");
        if (mode.empty()) {
            mode = "gpio";
        }
        std::string pin = text(e, "pin");
        std::string fallingName = navigation(e, "falling");
        std::string risingName = navigation(e, "rising");
        if (pin.empty() || (fallingName.empty() && risingName.empty())) {
            continue;
        }
        // At least one name is set by now, so an empty falling name means rising alone, and the
        // reverse.
        std::string edge = fallingName.empty() ? "rising" : risingName.empty() ? "falling" : "both";
        auto input = configureGPIOPin(pin, mode, edge);
        if (!input->line && !input->pinCaps) {
            continue;  // no such pin: nothing would ever fire
        }
        // A rising edge leaves the pin at 1 and a falling edge at 0, so the level read afterwards
        // picks the action. With both names set, a press and its release can send two different
        // actions, each with its own repeat time.
        for (const auto& [name, level] : {std::make_pair(risingName, 1), std::make_pair(fallingName, 0)}) {
            if (name.empty()) {
                continue;
            }
            printf("Configuring pin %s as input of type %s   (mode: %s, gpio: %d,  file: %d)\n", pin.c_str(),
                   name.c_str(), mode.c_str(), input->gpio, input->file);
            setInputFlag(name);
            Action act;
            act.name = name;
            act.minValue = act.maxValue = level;
            act.repeatInterval = kDigitalRepeatUs;
            input->actions.push_back(std::move(act));
        }
        // Without a descriptor nothing can wake poll() for this input.
        polled = polled || input->file < 0;
        inputs.push_back(std::move(input));
        haveInputs = true;
    }
    if (polled) {
        // Bounds the wait, so that levels are looked at about ten times a second even when no
        // event arrives.
        pollTimeoutMs = 100;
    }
    fflush(stdout);
    return polled;
}

// Returns true once a known pin has been found and switched on. For an unknown pin the name is
// cleared again, since runOnce() takes a non-empty controlPin as one it can drive.
bool RixOLEDUtils::setupControlPin(const std::string& path) {
    Json::Value root;
    if (!FileExists(path) || !LoadJsonFromFile(path, root) || !root.isObject() || !root.isMember("controls") ||
        !root["controls"].isObject() || !root["controls"].isMember("I2CEnable") ||
        !root["controls"]["I2CEnable"].isString()) {
        return false;
    }
    controlPin = root["controls"]["I2CEnable"].asString();
    printf("Using control pin %s\n", controlPin.c_str());
    if (!PinCapabilities::getPinByName(controlPin).ptr()) {
        printf("No pin %s on this board\n", controlPin.c_str());
        controlPin.clear();
        return false;
    }
    // The bus is enabled right away; from then on runOnce() switches the pin as forceOff comes and
    // goes.
    driveControlPin(true);
    return true;
}

// Expects controlPin to name an existing pin; callers make sure of that. The pin is configured
// anew on each call before its level is set.
void RixOLEDUtils::driveControlPin(bool on) {
    const PinCapabilities& pin = PinCapabilities::getPinByName(controlPin);
    pin.configPin("gpio", true);
    pin.setValue(on);
}

// Adds the inputs of a file with an "inputs" array: "ain" entries become analog channels, entries
// with "gpio" in their mode become pins. The result is true when an analog channel was added, so
// false does not mean that loading failed.
bool RixOLEDUtils::parseInputActions(const std::string& path) {
    Json::Value root;
    if (!FileExists(path) || !LoadJsonFromFile(path, root) || !root.isObject() ||
        !root.isMember("inputs") || !root["inputs"].isArray()) {
        return false;
    }
    auto text = [](const Json::Value& v, const char* key) {
        return v.isObject() && v.isMember(key) && v[key].isString() ? v[key].asString() : std::string();
    };
    // Leaves out untouched on failure, so the caller's starting value, such as -1, stays in place.
    auto number = [](const Json::Value& v, const char* key, int& out) {
        if (!v.isObject() || !v.isMember(key) || !v[key].isInt()) {
            return false;
        }
        out = v[key].asInt();
        return true;
    };
    bool analog = false;
    for (const auto& e : root["inputs"]) {
        if (inputs.size() >= kMaxInputs) {
            printf("Only the first %zu inputs are used\n", kMaxInputs);
            break;
        }
        std::string pin = text(e, "pin");
        std::string mode = text(e, "mode");
        bool skip = false;
        // The first configuration of a pin wins, including one made by an earlier call of either
        // parse function, so the order of those calls matters. Entries without a pin name are not
        // compared, which lets several unnamed analog channels coexist.
        for (const auto& in : inputs) {
            if (!pin.empty() && in->pin == pin) {
                printf("Skipping %s.  Already configured for actions: ", pin.c_str());
                for (const auto& a : in->actions) {
                    printf("%s ", a.name.c_str());
                }
                printf("\n");
                skip = true;
            }
        }
        if (skip) {
            continue;
        }
        if (mode != "ain") {
            if (mode.find("gpio") == std::string::npos || pin.empty()) {
                continue;
            }
            std::string edge = text(e, "edge");
            // The level has to match the edge asked for: after a falling edge the pin reads 0.
            // Anything but "falling" is treated as rising.
            int level = edge == "falling" ? 0 : 1;
            auto input = configureGPIOPin(pin, mode, edge == "falling" ? "falling" : "rising");
            if (!input->line && !input->pinCaps) {
                continue;
            }
            std::string type = text(e, "type");
            // Here the pin merely signals that something changed on an expander chip. Its edge
            // leads to checkAction(), where each action reads its own expander line to find out
            // which button it was.
            if (type == "gpiod") {
                std::string chipName = text(e, "chip");
                int chip = getChip(chipName);
                if (chip < 0) {
                    printf("Could not find gpio chip for %s\n", chipName.c_str());
                } else if (e.isMember("actions") && e["actions"].isArray()) {
                    int lines = GpioBackend().lineCount(chip);
                    for (const auto& a : e["actions"]) {
                        if (input->actions.size() >= kMaxInputs) {
                            break;
                        }
                        Action act;
                        act.name = text(a, "action");
                        int offset = -1;
                        // Offsets count from 0, so a chip with 16 lines takes 0 to 15.
                        if (act.name.empty() || !number(a, "line", offset) || offset < 0 || offset >= lines) {
                            continue;
                        }
                        auto l = GpioBackend().line(chip, (unsigned)offset);
                        if (!l) {
                            continue;
                        }
                        if (!l->requestInput(kConsumer, GpioLine::kBiasNone)) {
                            printf("Could not config line as input\n");
                        }
                        printf("Configuring pin %s as input of type %s   (chip: %s, gpio: %d)\n", pin.c_str(),
                               act.name.c_str(), chipName.c_str(), offset);
                        setInputFlag(act.name);
                        // An expander button counts as pressed while its line reads 0, whatever
                        // the level of the signalling pin.
                        act.minValue = act.maxValue = 0;
                        act.repeatInterval = kDigitalRepeatUs;
                        // The action holds the line from here on, and ~InputAction() releases it.
                        act.expanderLine = std::move(l);
                        input->actions.push_back(std::move(act));
                    }
                }
            } else if (!type.empty()) {
                printf("Configuring pin %s as input of type %s   (mode: %s, gpio: %d)\n", pin.c_str(), type.c_str(),
                       mode.c_str(), PinCapabilities::getPinByName(pin).kernelGpio);
                Action act;
                act.name = type;
                act.minValue = act.maxValue = level;
                act.repeatInterval = kDigitalRepeatUs;
                input->actions.push_back(std::move(act));
                setInputFlag(type);
            }
            inputs.push_back(std::move(input));
            haveInputs = true;
            continue;
        }
        int channel = -1;
        // The channel becomes part of a file name, so it has to be a whole number from 0 to 255.
        if (!number(e, "input", channel) || channel < 0 || channel > kMaxIioChannel) {
            printf("Analog input %s without a valid \"input\"\n", pin.c_str());
            continue;
        }
        char name[256];
        snprintf(name, sizeof(name), "/sys/bus/iio/devices/iio:device0/in_voltage%d_raw", channel);
        std::string file = RixSysPath(name);
        // A channel this board doesn't have is passed over without a message.
        if (!FileExists(file)) {
            continue;
        }
        auto input = std::make_unique<InputAction>();
        input->pin = pin;
        input->mode = mode;
        input->file = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (input->file < 0) {
            printf("Could not open %s: %s\n", file.c_str(), strerror(errno));
            continue;
        }
        if (e.isMember("actions") && e["actions"].isArray()) {
            for (const auto& a : e["actions"]) {
                Action act;
                act.name = text(a, "action");
                // Both ends of the range are required; an action lacking one is dropped while its
                // neighbours stay.
                if (act.name.empty() || !number(a, "minValue", act.minValue) ||
                    !number(a, "maxValue", act.maxValue)) {
                    continue;
                }
                // Analog levels are not compared with the previous reading, so a held button fires
                // again after each interval: held for one second it can fire at the start and
                // shortly after 250, 500 and 750 ms.
                act.repeatInterval = kAnalogRepeatUs;
                printf("Configuring AIN input of type %s  with range %d-%d\n", act.name.c_str(),
                       act.minValue, act.maxValue);
                setInputFlag(act.name);
                input->actions.push_back(std::move(act));
            }
        }
        inputs.push_back(std::move(input));
        analog = true;
        haveInputs = true;
        pollTimeoutMs = 100;  // analog levels are read by polling
    }
    fflush(stdout);
    return analog;
}

// If the shared block can't be had, a zeroed private one takes its place, so the other methods can
// use currentStatus without a check. An empty clock argument selects MonotonicMicros.
RixOLEDUtils::RixOLEDUtils(int ledType, const std::string& shmName, Clock c)
    : ledType(ledType), clock(c ? std::move(c) : Clock(MonotonicMicros)) {
    int fd = OpenStatusObject(shmName);
    void* map = MAP_FAILED;
    // A new object has size 0, and touching a mapping beyond the object's end raises SIGBUS, so
    // the size is set before mapping.
    if (fd >= 0 && ftruncate(fd, kStatusBlockSize) == 0) {
        map = mmap(nullptr, kStatusBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (map == MAP_FAILED) {
        printf("Could not map the shared block %s: %s; the display cannot be forced off\n",
               shmName.c_str(), strerror(errno));
        privateBlock = std::make_unique<uint8_t[]>(kStatusBlockSize);
        memset(privateBlock.get(), 0, kStatusBlockSize);
        map = privateBlock.get();
    } else {
        statusMapped = true;
    }
    if (fd >= 0) {
        // The mapping stays valid after its descriptor is closed.
        close(fd);
    }
    currentStatus = static_cast<OLEDStatus*>(map);
    // A block taken over may still hold the last run's values. A forceOff left set there would
    // switch the display off on the first pass.
    currentStatus->i2cBus = OLEDPage::GetI2CBus();
    currentStatus->displayOn = 1;
    currentStatus->forceOff = 0;
}

RixOLEDUtils::~RixOLEDUtils() {
    // The current page pointer is cleared first, or it would point at the status page after that
    // is destroyed.
    if (OLEDPage::currentPage == statusPage.get()) {
        OLEDPage::SetCurrentPage(nullptr);
    }
    statusPage.reset();
    OLEDPage::ReleaseRetiredPages();
    if (buttonFd >= 0) {
        close(buttonFd);
    }
    // A private block is freed by its unique_ptr and must not be unmapped.
    if (statusMapped) {
        munmap(currentStatus, kStatusBlockSize);
    }
}

// Takes action names, one a line, from a named pipe that must already exist. It is opened
// non-blocking because readButtons() reads until nothing is left, which would otherwise stall the
// loop.
bool RixOLEDUtils::addButtonFifo(const std::string& path) {
    // Read-write, so that the pipe never reports a hang-up between writers.
    buttonFd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (buttonFd < 0) {
        printf("Could not open button pipe %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    // Names of all five kinds may come through the pipe, so every button bit is set and
    // four-direction control is assumed.
    flags |= 0x1F;
    haveInputs = true;
    return true;
}

// Takes ownership of the status page and shows it. It refuses when there is neither an input nor a
// display type, as there would be nothing to do; either one is enough.
bool RixOLEDUtils::setup(std::unique_ptr<OLEDPage> page) {
    if (!haveInputs && ledType == 0) {
        return false;
    }
    OLEDPage::has4DirectionControls = (flags & 0x0F) == 0x0F;
    statusPage = std::move(page);
    OLEDPage::SetCurrentPage(statusPage.get());
    lastActionTime = clock();
    // Zero makes the first pass let the page draw without waiting for the iteration interval.
    lastIterationTime = 0;
    return true;
}

// Does not return: it either ends the process with status 0 or loops for good.
void RixOLEDUtils::run(std::unique_ptr<OLEDPage> page) {
    if (!setup(std::move(page))) {
        exit(0);
    }
    while (true) {
        runOnce();
    }
}

// Decides by the display's state what a press does: when on, it goes to the current page; when
// idle and dark, it wakes the display and is used up; when forced off, it gets through for the two
// Test names alone.
void RixOLEDUtils::dispatch(const std::string& name, int64_t now) {
    bool handle = false;
    if (currentStatus->displayOn) {
        handle = true;
    } else if (currentStatus->forceOff) {
        handle = name == "Test" || name == "Test/Down";
    } else {
        // The first press only wakes the display.
        currentStatus->displayOn = 1;
        OLEDPage::SetCurrentPage(statusPage.get());
        lastIterationTime = 0;
        lastActionTime = now;
        return;
    }
    // One gap serves all inputs, so a different button pressed too soon after the last action is
    // dropped as well. The press that woke the display starts the gap too.
    if (!handle || now - lastActionTime <= kPressGapUs) {
        return;
    }
    printf("Action: %s\n", name.c_str());
    if (OLEDPage::currentPage) {
        OLEDPage::currentPage->doAction(name);
    }
    // Makes the next pass run the page at once, so the effect of the press shows without delay.
    lastIterationTime = 0;
    lastActionTime = now;
    // Pages made on demand and left by this action go once home is reached.
    OLEDPage* home = statusPage.get();
    // This waits until doAction() has returned, since the page it ran on may be one of those left.
    if (OLEDPage::currentPage == home || (OLEDPage::currentPage && !OLEDPage::currentPage->autoDelete)) {
        OLEDPage::ReleaseRetiredPages();
    }
}

// Collects bytes into lines and dispatches each finished one. An unfinished line stays in
// buttonLine for the next call: "En" now and "ter" with a newline later make one "Enter".
void RixOLEDUtils::readButtons(int64_t now) {
    char buf[256];
    while (true) {
        ssize_t n = read(buttonFd, buf, sizeof(buf));
        // An empty non-blocking pipe gives -1, which is the usual way out of the loop.
        if (n <= 0) {
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            char c = buf[i];
            if (c != '\n') {
                if (buttonLine.size() < kMaxButtonLine) {
                    buttonLine += c;
                } else {
                    // The rest of an overlong line is swallowed up to its newline, so its tail
                    // can't be taken for a button name.
                    buttonLineTooLong = true;
                }
                continue;
            }
            std::string name;
            // The swap also empties buttonLine for the line that follows.
            name.swap(buttonLine);
            if (!name.empty() && name.back() == '\r') {
                name.pop_back();
            }
            if (buttonLineTooLong) {
                printf("Button line over %zu bytes dropped\n", kMaxButtonLine);
            } else if (!name.empty()) {
                // Lines read in one pass share the same time, so once one has been acted on, the
                // rest fall within the press gap and are dropped.
                dispatch(name, now);
            }
            buttonLineTooLong = false;
        }
    }
}

// Does one pass in a fixed order: force-off requests, the page's turn to draw, waiting, reading
// the inputs, the idle check. Without inputs it ends after a short sleep.
void RixOLEDUtils::runOnce() {
    int64_t now = clock();
    // Forced off and back, by the other program's word.
    if (currentStatus->forceOff && !OLEDPage::oledForcedOff) {
        // The panel is blanked while the bus is still enabled, before the control pin cuts it off.
        if (currentStatus->displayOn && OLEDPage::oledType != 0) {
            OLEDPage::displayOff();
        }
        if (!controlPin.empty()) {
            printf("Disabling I2C Bus via pin: %s\n", controlPin.c_str());
            driveControlPin(false);
        }
        currentStatus->displayOn = 0;
        // Remembers that the request was carried out, so a change of forceOff is acted on once and
        // not on every pass.
        OLEDPage::oledForcedOff = true;
        // The panel driver lets go of the bus now and sets the panel up
        // afresh when it is given back (its power may go with the bus).
        OLEDPage::displayOff();
        OLEDPage::SetCurrentPage(statusPage.get());
    } else if (!currentStatus->forceOff && OLEDPage::oledForcedOff) {
        if (!controlPin.empty()) {
            printf("Re-enabling I2C Bus via pin: %s\n", controlPin.c_str());
            // The bus is enabled again before the display is marked on and the status page is set.
            driveControlPin(true);
        }
        currentStatus->displayOn = 1;
        OLEDPage::oledForcedOff = false;
        OLEDPage::SetCurrentPage(statusPage.get());
        // Starts the idle time afresh; otherwise the check at the end of this pass could blank the
        // display again.
        lastActionTime = clock();
    }
    if (now > lastIterationTime + kIterationUs) {
        bool on = currentStatus->displayOn != 0;
        if (OLEDPage::currentPage && OLEDPage::currentPage->doIteration(on)) {
            // A page that returns true counts as activity and puts off the idle blanking.
            lastActionTime = clock();
        }
        currentStatus->displayOn = on ? 1 : 0;
        lastIterationTime = now;
    }
    // With no input there is nothing to wake the display, so the pass ends before the idle check
    // and the display is not blanked for idleness.
    if (!haveInputs) {
        usleep(pollTimeoutMs * 1000);
        return;
    }
    // The poll set: the button pipe, then each input with an event descriptor.
    std::vector<struct pollfd> set;
    // The pipe has to go in first: the checks after the loop look for it at set[0].
    if (buttonFd >= 0) {
        set.push_back({buttonFd, POLLIN | POLLPRI, 0});
    }
    for (auto& in : inputs) {
        // The set is built anew on each pass, so an index from the last one no longer holds; -1
        // means not waited on.
        in->pollIndex = -1;
        if (in->mode != "ain" && in->file >= 0 && !in->pollFailed) {
            in->pollIndex = (int)set.size();
            set.push_back({in->file, POLLIN | POLLPRI, 0});
        }
    }
    int r = 0;
    // With no descriptor to wait on, this pause keeps the loop from spinning.
    if (set.empty()) {
        usleep(100 * 1000);
    } else {
        r = poll(set.data(), set.size(), pollTimeoutMs);
    }
    // The wait may have taken a while, so repeat and idle times are judged by a fresh reading.
    now = clock();
    const short failed = POLLERR | POLLHUP | POLLNVAL;
    for (auto& in : inputs) {
        std::string name;
        if (in->mode == "ain") {
            char buf[256];
            // The file stays open and is rewound for a fresh value, since a second read from the
            // old position would give end of file. One byte is kept free for the terminator.
            ssize_t n = lseek(in->file, 0, SEEK_SET) == 0 ? read(in->file, buf, sizeof(buf) - 1) : -1;
            if (n <= 0) {
                continue;
            }
            buf[n] = '\0';
            // Parsing stops at the newline: "1023" followed by one gives 1023.
            name = in->checkAction((int)strtol(buf, nullptr, 10), now);
        } else if (in->pinCaps) {
            name = in->checkAction(0, now);  // reads its pin itself
        } else if (r > 0 && in->pollIndex >= 0) {
            short ev = set[in->pollIndex].revents;
            if (ev & failed) {
                printf("Input %s failed, no longer read\n", in->pin.c_str());
                // A failed descriptor would make poll() return at once on each pass, so this input
                // is left out of later sets.
                in->pollFailed = true;
                continue;
            }
            // The event has to be read even though its content isn't used; left in the queue, it
            // would make the next poll() return immediately.
            if (!(ev & (POLLIN | POLLPRI)) || !in->line || in->line->readEvent() < 0) {
                continue;
            }
            // The level is the one found now, not the one at the edge, so a pin that has already
            // gone back is judged by where it is.
            name = in->checkAction(in->line->getValue(), now);
        }
        if (!name.empty()) {
            dispatch(name, now);
        }
    }
    if (r > 0 && buttonFd >= 0 && (set[0].revents & failed)) {
        printf("Button pipe failed, no longer read\n");
        close(buttonFd);
        buttonFd = -1;
        // If the pipe was the last input, later passes take the short way out above.
        haveInputs = !inputs.empty();
    } else if (r > 0 && buttonFd >= 0 && set[0].revents) {
        readButtons(now);
    }
    // The status page is put back before blanking, and clearing displayOn makes the next press a
    // mere wake-up.
    if (now > lastActionTime + kIdleUs) {
        if (OLEDPage::currentPage != statusPage.get()) {
            OLEDPage::SetCurrentPage(statusPage.get());
        }
        OLEDPage::displayOff();
        currentStatus->displayOn = 0;
    }
}
