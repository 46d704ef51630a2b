/*
 * Drives GPIO lines through libgpiod and offers the named ones as pins. The provider's Init scans
 * the chips through the current backend and builds a pin for each named line; a pin fetches its
 * line handle on first use and requests the line when it is configured, read or written. The
 * kernel backend opens a chip once and shares it by reference count with the line handles, so a
 * handle outlives closeChips. Replacing the backend does not touch handles that pins already hold.
 */
#include "GPIODCapabilities.h"

#include <gpiod.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "log.h"

namespace {

constexpr int kMaxChips = 8;

// A chip stays open while the backend or any of its lines holds it.
using ChipRef = std::shared_ptr<gpiod_chip>;

// The gpiod_line belongs to its chip and is freed with it, so the handle holds a ChipRef. The
// destructor releases the line in its body, before the members, and with them perhaps the last
// chip reference, go away.
class KernelLine : public GpioLine {
public:
    KernelLine(ChipRef c, gpiod_line* l) : chip(std::move(c)), line(l) {}
    ~KernelLine() override { release(); }
    bool requestInput(const std::string& consumer, Bias bias) override {
        // libgpiod refuses to request a line that is already requested, so each request method
        // drops the earlier request first. If the new one fails, the line is left unrequested.
        release();
        // Flags of 0 leave the line's bias as it is.
        int flags = bias == kBiasPullUp     ? GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_UP
                    : bias == kBiasPullDown ? GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_DOWN
                                            : 0;
        requested = gpiod_line_request_input_flags(line, consumer.c_str(), flags) == 0;
        return requested;
    }
    bool requestOutput(const std::string& consumer, int value) override {
        release();
        requested = gpiod_line_request_output(line, consumer.c_str(), value) == 0;
        return requested;
    }
    bool requestEvents(const std::string& consumer, bool rising, bool falling) override {
        release();
        int r = rising && falling ? gpiod_line_request_both_edges_events(line, consumer.c_str())
                : rising          ? gpiod_line_request_rising_edge_events(line, consumer.c_str())
                                  : gpiod_line_request_falling_edge_events(line, consumer.c_str());
        requested = r == 0;
        return requested;
    }
    int eventFd() override { return requested ? gpiod_line_event_get_fd(line) : -1; }
    // Blocks until an edge arrives when none is queued, so a caller that must not wait polls
    // eventFd first.
    int readEvent() override {
        struct gpiod_line_event ev;
        int fd = eventFd();
        if (fd < 0 || gpiod_line_event_read_fd(fd, &ev) != 0) {
            return -1;
        }
        return ev.event_type == GPIOD_LINE_EVENT_RISING_EDGE ? 1 : 0;
    }
    // An unrequested line or a failed read gives 0, the same as a low line.
    int getValue() override {
        int v = requested ? gpiod_line_get_value(line) : -1;
        return v < 0 ? 0 : v;
    }
    bool setValue(int value) override { return requested && gpiod_line_set_value(line, value) == 0; }
    void release() override {
        if (requested) {
            gpiod_line_release(line);
            requested = false;
        }
    }
    bool isRequested() const override { return requested; }

private:
    ChipRef chip;
    gpiod_line* line;
    bool requested = false;
};

// The lock guards only the chip table. open returns a copy of the reference, so a chip stays open
// during a call even if closeChips runs meanwhile.
class KernelChips : public GpioChipBackend {
public:
    int lineCount(int chip) override {
        ChipRef c = open(chip);
        return c ? (int)gpiod_chip_num_lines(c.get()) : -1;
    }
    std::string lineName(int chip, unsigned offset) override {
        ChipRef c = open(chip);
        gpiod_line* l = c ? gpiod_chip_get_line(c.get(), offset) : nullptr;
        const char* n = l ? gpiod_line_name(l) : nullptr;
        // An unnamed line has a null name, from which a std::string must not be built.
        return n ? n : "";
    }
    std::string chipLabel(int chip) override {
        ChipRef c = open(chip);
        const char* l = c ? gpiod_chip_label(c.get()) : nullptr;
        return l ? l : "";
    }
    std::unique_ptr<GpioLine> line(int chip, unsigned offset) override {
        ChipRef c = open(chip);
        gpiod_line* l = c ? gpiod_chip_get_line(c.get(), offset) : nullptr;
        return l ? std::make_unique<KernelLine>(c, l) : nullptr;
    }
    // Drops only the table's references; a chip with live line handles closes when the last of
    // them goes. Clearing tried lets chips that were absent before be looked for again.
    void closeChips() override {
        std::lock_guard<std::mutex> g(lock);
        for (int i = 0; i < kMaxChips; ++i) {
            chips[i].reset();
            tried[i] = false;
        }
    }

private:
    ChipRef open(int chip) {
        if (chip < 0 || chip >= kMaxChips) {
            return nullptr;
        }
        std::lock_guard<std::mutex> g(lock);
        // tried remembers failures as well, so a missing chip costs one open attempt and not one
        // per call, until closeChips.
        if (!chips[chip] && !tried[chip]) {
            tried[chip] = true;
            gpiod_chip* c = gpiod_chip_open_by_number((unsigned)chip);
            if (c) {
                chips[chip] = ChipRef(c, gpiod_chip_close);
            }
        }
        return chips[chip];
    }
    std::mutex lock;
    ChipRef chips[kMaxChips];
    bool tried[kMaxChips] = {};
};

std::unique_ptr<GpioChipBackend>& backendSlot() {
    static std::unique_ptr<GpioChipBackend> slot;
    return slot;
}

GpioLine::Bias biasOf(const std::string& mode) {
    if (mode == "gpio_pu") {
        return GpioLine::kBiasPullUp;
    }
    if (mode == "gpio_pd") {
        return GpioLine::kBiasPullDown;
    }
    return GpioLine::kBiasNone;
}

} // namespace

GpioChipBackend& GpioBackend() {
    auto& slot = backendSlot();
    // Made on first use, and again after SetGpioBackend was given null.
    if (!slot) {
        slot = std::make_unique<KernelChips>();
    }
    return *slot;
}

void SetGpioBackend(std::unique_ptr<GpioChipBackend> backend) {
    // The old backend is destroyed here, so references obtained earlier from GpioBackend end with
    // it.
    backendSlot() = std::move(backend);
}

GPIODCapabilities::GPIODCapabilities(const std::string& n, int gpio, int chip, unsigned line)
    : PinCapabilities(n, gpio) {
    gpioChip = chip;
    gpioLine = line;
}

GPIODCapabilities::~GPIODCapabilities() = default;

// Usable on a const pin because handle and isOutput are mutable. An output starts at 0, and mode
// matters only for inputs. When no handle could be had, the next call tries again.
bool GPIODCapabilities::configPin(const std::string& mode, bool output) const {
    if (!handle) {
        handle = GpioBackend().line(gpioChip, gpioLine);
    }
    if (!handle) {
        return false;
    }
    isOutput = output;
    bool ok = output ? handle->requestOutput("RIXD", 0) : handle->requestInput("RIXD", biasOf(mode));
    if (!ok) {
        LogDebug(VB_GPIO, "Could not configure %s (%s)\n", name.c_str(), strerror(errno));
    }
    return ok;
}

int GPIODCapabilities::getValue() const {
    // A line already requested is read as it is, even as an output; only an unrequested one is
    // configured, as an input without bias.
    if (!handle || !handle->isRequested()) {
        configPin("gpio", false);
    }
    return handle ? handle->getValue() : 0;
}

void GPIODCapabilities::setValue(bool value) const {
    // A line in use as input is requested anew as output, first at 0 and then set to the value.
    // Later calls skip this step.
    if (!handle || !handle->isRequested() || !isOutput) {
        configPin("gpio", true);
    }
    if (handle) {
        handle->setValue(value ? 1 : 0);
    }
}

Json::Value GPIODCapabilities::toJSON() const {
    Json::Value v = PinCapabilities::toJSON();
    v["type"] = "gpiod";
    return v;
}

void GPIODPinProvider::Init(const std::string& processTag) {
    // Destroys the earlier pins, so pointers handed out by the lookups are invalid after a second
    // Init.
    pins.clear();
    for (int chip = 0; chip < kMaxChips; ++chip) {
        int count = GpioBackend().lineCount(chip);
        // A missing chip reports -1 and the loop does not run.
        for (int off = 0; off < count && off < 1024; ++off) {
            std::string n = GpioBackend().lineName(chip, (unsigned)off);
            if (!n.empty()) {
                pins.push_back(std::make_unique<GPIODCapabilities>(n, chip * 32 + off, chip, (unsigned)off));
            }
        }
    }
    LogInfo(VB_GPIO, "%s: %zu named GPIO line(s)\n", processTag.c_str(), pins.size());
}

// When several lines share a name, the one on the lowest chip, then the lowest offset, is
// returned. The provider keeps ownership.
const PinCapabilities* GPIODPinProvider::getPinByName(const std::string& n) {
    for (const auto& p : pins) {
        if (p->name == n) {
            return p.get();
        }
    }
    return nullptr;
}

const PinCapabilities* GPIODPinProvider::getPinByGPIO(int gpio) {
    for (const auto& p : pins) {
        if (p->kernelGpio == gpio) {
            return p.get();
        }
    }
    return nullptr;
}

std::vector<std::string> GPIODPinProvider::getPinNames() {
    std::vector<std::string> names;
    for (const auto& p : pins) {
        names.push_back(p->name);
    }
    return names;
}
