/*
 * Keeps one constant table of the board's GPIO header pins and turns its rows into pin objects
 * that can be multiplexed and driven. The lookups scan the table and hand out pointers into it, so
 * the rows are shared and callers must not free them. Configuring a pin first writes the mode word
 * to the kernel's state file and then, for the GPIO modes only, lets the base class request the
 * line.
 */
#include "BBBPinTable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "SysRoot.h"
#include "log.h"

namespace {

// Zero cannot mark a missing PRU output, as bit 0 is a real one (P8-45 and P9-31).
constexpr int8_t kNoPru = -1;
constexpr size_t kMaxModeLength = 32; // the kernel's state names are short words

// Bank and bit from the processor's pin names (gpioB_N); the PRU bits are
// those of the PRU output registers (PRU 0 for P9-25 to P9-31, P9-91,
// P9-92, P8-11 and P8-12; PRU 1 for the others that have one).
const BBBPinRow kRows[] = {
    {"P8-03", 1, 6, kNoPru},   {"P8-04", 1, 7, kNoPru},   {"P8-05", 1, 2, kNoPru},
    {"P8-06", 1, 3, kNoPru},   {"P8-07", 2, 2, kNoPru},   {"P8-08", 2, 3, kNoPru},
    {"P8-09", 2, 5, kNoPru},   {"P8-10", 2, 4, kNoPru},   {"P8-11", 1, 13, 15},
    {"P8-12", 1, 12, 14},      {"P8-13", 0, 23, kNoPru},  {"P8-14", 0, 26, kNoPru},
    {"P8-15", 1, 15, kNoPru},  {"P8-16", 1, 14, kNoPru},  {"P8-17", 0, 27, kNoPru},
    {"P8-18", 2, 1, kNoPru},   {"P8-19", 0, 22, kNoPru},  {"P8-20", 1, 31, 13},
    {"P8-21", 1, 30, 12},      {"P8-22", 1, 5, kNoPru},   {"P8-23", 1, 4, kNoPru},
    {"P8-24", 1, 1, kNoPru},   {"P8-25", 1, 0, kNoPru},   {"P8-26", 1, 29, kNoPru},
    {"P8-27", 2, 22, 8},       {"P8-28", 2, 24, 10},      {"P8-29", 2, 23, 9},
    {"P8-30", 2, 25, 11},      {"P8-31", 0, 10, kNoPru},  {"P8-32", 0, 11, kNoPru},
    {"P8-33", 0, 9, kNoPru},   {"P8-34", 2, 17, kNoPru},  {"P8-35", 0, 8, kNoPru},
    {"P8-36", 2, 16, kNoPru},  {"P8-37", 2, 14, kNoPru},  {"P8-38", 2, 15, kNoPru},
    {"P8-39", 2, 12, 6},       {"P8-40", 2, 13, 7},       {"P8-41", 2, 10, 4},
    {"P8-42", 2, 11, 5},       {"P8-43", 2, 8, 2},        {"P8-44", 2, 9, 3},
    {"P8-45", 2, 6, 0},        {"P8-46", 2, 7, 1},
    {"P9-11", 0, 30, kNoPru},  {"P9-12", 1, 28, kNoPru},  {"P9-13", 0, 31, kNoPru},
    {"P9-14", 1, 18, kNoPru},  {"P9-15", 1, 16, kNoPru},  {"P9-16", 1, 19, kNoPru},
    {"P9-17", 0, 5, kNoPru},   {"P9-18", 0, 4, kNoPru},   {"P9-19", 0, 13, kNoPru},
    {"P9-20", 0, 12, kNoPru},  {"P9-21", 0, 3, kNoPru},   {"P9-22", 0, 2, kNoPru},
    {"P9-23", 1, 17, kNoPru},  {"P9-24", 0, 15, kNoPru},  {"P9-25", 3, 21, 7},
    {"P9-26", 0, 14, kNoPru},  {"P9-27", 3, 19, 5},       {"P9-28", 3, 17, 3},
    {"P9-29", 3, 15, 1},       {"P9-30", 3, 16, 2},       {"P9-31", 3, 14, 0},
    {"P9-41", 0, 20, kNoPru},  {"P9-42", 0, 7, kNoPru},   {"P9-91", 3, 20, 6},
    {"P9-92", 3, 18, 4},
};

// The match is exact. Another valid word, such as "i2c", changes only the multiplexing and
// requests no line.
bool IsGpioMode(const std::string& mode) {
    return mode == "gpio" || mode == "gpio_pu" || mode == "gpio_pd";
}

// Modes come from configuration files too: only a short word goes to the
// kernel's state file.
bool IsModeWord(const std::string& mode) {
    // A mode of 32 characters passes and one of 33 does not. An empty mode would send a bare line
    // end to the driver.
    if (mode.empty() || mode.size() > kMaxModeLength) {
        return false;
    }
    // The loop variable is unsigned because isalnum is undefined for negative values, which a
    // plain char can hold.
    for (unsigned char c : mode) {
        if (!isalnum(c) && c != '_') {
            return false;
        }
    }
    return true;
}

} // namespace

// The count follows from the array, so a new row needs no other change here.
const BBBPinRow* BBBPinRows(size_t& count) {
    count = sizeof(kRows) / sizeof(kRows[0]);
    return kRows;
}

// The comparison is exact: "P8-03" is found, while "P8_03" and "p8-03" give null.
const BBBPinRow* FindBBBPinByName(const std::string& name) {
    for (const BBBPinRow& r : kRows) {
        if (name == r.name) {
            return &r;
        }
    }
    return nullptr;
}

// GPIO 38 is 32 x 1 + 6 and finds P8-03. No two rows share a number, so the first match is the
// only one.
const BBBPinRow* FindBBBPinByGPIO(int kernelGpio) {
    for (const BBBPinRow& r : kRows) {
        if (r.kernelGpio() == kernelGpio) {
            return &r;
        }
    }
    return nullptr;
}

BBBPin::BBBPin(const BBBPinRow& row)
    : GPIODCapabilities(row.name, row.kernelGpio(), row.bank, row.bit) {
    gpioBank = row.bank;
    gpioBit = row.bit;
    pruPin = row.pruOut;
}

bool BBBPin::setMux(const std::string& mode) const {
    if (!IsModeWord(mode)) {
        LogWarn(VB_GPIO, "Pin %s: refusing pin mode %s\n", name.c_str(),
                LogExcerpt(mode).c_str());
        return false;
    }
    // The multiplexing driver names its pins P8_03, not P8-03.
    std::string muxName = name;
    // Index 2 is the dash in every name of the table; a pin named differently would need another
    // rule here.
    muxName[2] = '_';
    const std::string path =
        RixSysPath("/sys/devices/platform/ocp/ocp:" + muxName + "_pinmux/state");
    // Without O_CREAT a missing state file makes the open fail instead of leaving a new file
    // behind.
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        LogInfo(VB_GPIO, "Pin %s: cannot select mode %s, no pin multiplexing here (%s: %s)\n",
                name.c_str(), mode.c_str(), path.c_str(), strerror(errno));
        return false;
    }
    const std::string text = mode + "\n";
    // The mode has to arrive in a single write, so a short count is treated like a refusal.
    const bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    // Saved at once, because close() may overwrite errno before it is logged.
    const int error = errno;
    close(fd);
    if (!ok) {
        LogWarn(VB_GPIO, "Pin %s: the kernel refused mode %s: %s\n", name.c_str(), mode.c_str(),
                strerror(error));
    }
    return ok;
}

bool BBBPin::configPin(const std::string& mode, bool output) const {
    bool ok = setMux(mode);
    if (IsGpioMode(mode)) {
        // The base class is called first in the expression, so the line is requested even when the
        // multiplexing failed. The result still reports that failure.
        ok = GPIODCapabilities::configPin(mode, output) && ok;
    }
    return ok;
}

std::vector<std::unique_ptr<BBBPin>> MakeBBBPins() {
    std::vector<std::unique_ptr<BBBPin>> pins;
    for (const BBBPinRow& r : kRows) {
        pins.push_back(std::make_unique<BBBPin>(r));
    }
    return pins;
}
