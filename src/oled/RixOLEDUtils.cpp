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
    struct pollfd p = {buttonFd, POLLIN | POLLPRI, 0};
    int r = poll(&p, 1, pollTimeoutMs);
    now = clock();
    if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
        printf("Button pipe failed, no longer read\n");
        close(buttonFd);
        buttonFd = -1;
        haveInputs = false;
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
