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

#include "OLEDPage.h"
#include "SysRoot.h"
#include "common.h"

namespace {

int64_t MonotonicMicros() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// Opens the shared block: 0600, ours, not writable by group or others; an
// object that is not is removed and made afresh so nobody else can steer
// the display.
int OpenStatusObject(const std::string& name) {
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 022) == 0) {
            return fd;
        }
        close(fd);
        printf("Shared block %s is not ours alone, making it anew\n", name.c_str());
        shm_unlink(name.c_str());
    }
    fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        fchmod(fd, 0600);  // the umask may have cut it further
    }
    return fd;
}

}  // namespace

namespace {
const std::string kNoAction;
constexpr int64_t kAnalogRepeatUs = 250000;
constexpr int kMaxIioChannel = 255;
constexpr size_t kMaxInputs = 64;  // entries of one input file used
}  // namespace

bool RixOLEDUtils::Action::checkAction(int value, int64_t now) {
    if (value < minValue || value > maxValue || nextTime >= now) {
        return false;
    }
    nextTime = now + repeatInterval;
    return true;
}

RixOLEDUtils::InputAction::~InputAction() {
    if (file >= 0) {
        close(file);
    }
}

const std::string& RixOLEDUtils::InputAction::checkAction(int value, int64_t now) {
    for (auto& a : actions) {
        if (a.checkAction(value, now)) {
            return a.name;
        }
    }
    return kNoAction;
}

bool RixOLEDUtils::parseInputActions(const std::string& path) {
    Json::Value root;
    if (!FileExists(path) || !LoadJsonFromFile(path, root) || !root.isObject() ||
        !root.isMember("inputs") || !root["inputs"].isArray()) {
        return false;
    }
    auto text = [](const Json::Value& v, const char* key) {
        return v.isObject() && v.isMember(key) && v[key].isString() ? v[key].asString() : std::string();
    };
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
            printf("Input %s of mode \"%s\" is not read by this build\n", pin.c_str(), mode.c_str());
            continue;
        }
        int channel = -1;
        if (!number(e, "input", channel) || channel < 0 || channel > kMaxIioChannel) {
            printf("Analog input %s without a valid \"input\"\n", pin.c_str());
            continue;
        }
        char name[256];
        snprintf(name, sizeof(name), "/sys/bus/iio/devices/iio:device0/in_voltage%d_raw", channel);
        std::string file = RixSysPath(name);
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
                if (act.name.empty() || !number(a, "minValue", act.minValue) ||
                    !number(a, "maxValue", act.maxValue)) {
                    continue;
                }
                act.repeatInterval = kAnalogRepeatUs;
                printf("Configuring AIN input of type %s  with range %d-%d\n", act.name.c_str(),
                       act.minValue, act.maxValue);
                static const std::pair<const char*, int> bits[] = {
                    {"Up", 0x01}, {"Down", 0x02}, {"Back", 0x04}, {"Enter", 0x08}, {"Test", 0x10},
                    {"Test/Down", 0x12}};
                for (const auto& [n, bit] : bits) {
                    if (act.name == n) {
                        flags |= bit;
                    }
                }
                input->actions.push_back(act);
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

RixOLEDUtils::RixOLEDUtils(int ledType, const std::string& shmName, Clock c)
    : ledType(ledType), clock(c ? std::move(c) : Clock(MonotonicMicros)) {
    int fd = OpenStatusObject(shmName);
    void* map = MAP_FAILED;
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
        close(fd);
    }
    currentStatus = static_cast<OLEDStatus*>(map);
    currentStatus->i2cBus = OLEDPage::GetI2CBus();
    currentStatus->displayOn = 1;
    currentStatus->forceOff = 0;
}

RixOLEDUtils::~RixOLEDUtils() {
    if (OLEDPage::currentPage == statusPage.get()) {
        OLEDPage::SetCurrentPage(nullptr);
    }
    statusPage.reset();
    OLEDPage::ReleaseRetiredPages();
    if (buttonFd >= 0) {
        close(buttonFd);
    }
    if (statusMapped) {
        munmap(currentStatus, kStatusBlockSize);
    }
}

bool RixOLEDUtils::addButtonFifo(const std::string& path) {
    // Read-write, so that the pipe never reports a hang-up between writers.
    buttonFd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (buttonFd < 0) {
        printf("Could not open button pipe %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    flags |= 0x1F;
    haveInputs = true;
    return true;
}

bool RixOLEDUtils::setup(std::unique_ptr<OLEDPage> page) {
    if (!haveInputs && ledType == 0) {
        return false;
    }
    OLEDPage::has4DirectionControls = (flags & 0x0F) == 0x0F;
    statusPage = std::move(page);
    OLEDPage::SetCurrentPage(statusPage.get());
    lastActionTime = clock();
    lastIterationTime = 0;
    return true;
}

void RixOLEDUtils::run(std::unique_ptr<OLEDPage> page) {
    if (!setup(std::move(page))) {
        exit(0);
    }
    while (true) {
        runOnce();
    }
}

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
    if (!handle || now - lastActionTime <= kPressGapUs) {
        return;
    }
    printf("Action: %s\n", name.c_str());
    if (OLEDPage::currentPage) {
        OLEDPage::currentPage->doAction(name);
    }
    lastIterationTime = 0;
    lastActionTime = now;
    // Pages made on demand and left by this action go once home is reached.
    OLEDPage* home = statusPage.get();
    if (OLEDPage::currentPage == home || (OLEDPage::currentPage && !OLEDPage::currentPage->autoDelete)) {
        OLEDPage::ReleaseRetiredPages();
    }
}

void RixOLEDUtils::readButtons(int64_t now) {
    char buf[256];
    while (true) {
        ssize_t n = read(buttonFd, buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            char c = buf[i];
            if (c != '\n') {
                if (buttonLine.size() < kMaxButtonLine) {
                    buttonLine += c;
                } else {
                    buttonLineTooLong = true;
                }
                continue;
            }
            std::string name;
            name.swap(buttonLine);
            if (!name.empty() && name.back() == '\r') {
                name.pop_back();
            }
            if (buttonLineTooLong) {
                printf("Button line over %zu bytes dropped\n", kMaxButtonLine);
            } else if (!name.empty()) {
                dispatch(name, now);
            }
            buttonLineTooLong = false;
        }
    }
}

void RixOLEDUtils::runOnce() {
    int64_t now = clock();
    // Forced off and back, by the other program's word.
    if (currentStatus->forceOff && !OLEDPage::oledForcedOff) {
        if (currentStatus->displayOn && OLEDPage::oledType != 0) {
            OLEDPage::displayOff();
        }
        currentStatus->displayOn = 0;
        OLEDPage::oledForcedOff = true;
        OLEDPage::SetCurrentPage(statusPage.get());
    } else if (!currentStatus->forceOff && OLEDPage::oledForcedOff) {
        currentStatus->displayOn = 1;
        OLEDPage::oledForcedOff = false;
        OLEDPage::SetCurrentPage(statusPage.get());
        lastActionTime = clock();
    }
    if (now > lastIterationTime + kIterationUs) {
        bool on = currentStatus->displayOn != 0;
        if (OLEDPage::currentPage && OLEDPage::currentPage->doIteration(on)) {
            lastActionTime = clock();
        }
        currentStatus->displayOn = on ? 1 : 0;
        lastIterationTime = now;
    }
    if (!haveInputs) {
        usleep(pollTimeoutMs * 1000);
        return;
    }
    int r = 0;
    struct pollfd p = {buttonFd, POLLIN | POLLPRI, 0};
    if (buttonFd >= 0) {
        r = poll(&p, 1, pollTimeoutMs);
    } else {
        usleep(pollTimeoutMs * 1000);
    }
    now = clock();
    for (auto& in : inputs) {
        char buf[256];
        ssize_t n = lseek(in->file, 0, SEEK_SET) == 0 ? read(in->file, buf, sizeof(buf) - 1) : -1;
        if (n <= 0) {
            continue;
        }
        buf[n] = '\0';
        const std::string& name = in->checkAction((int)strtol(buf, nullptr, 10), now);
        if (!name.empty()) {
            dispatch(name, now);
        }
    }
    if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
        printf("Button pipe failed, no longer read\n");
        close(buttonFd);
        buttonFd = -1;
        haveInputs = !inputs.empty();
    } else if (r > 0) {
        readButtons(now);
    }
    if (now > lastActionTime + kIdleUs) {
        if (OLEDPage::currentPage != statusPage.get()) {
            OLEDPage::SetCurrentPage(statusPage.get());
        }
        OLEDPage::displayOff();
        currentStatus->displayOn = 0;
    }
}
