#pragma once
// A pseudo-terminal pair for the serial outputs' tests: the output opens the
// slave by its name below /dev ("pts/N"), the test reads and writes the
// master as the device at the far end would.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

class SerialTestPort {
public:
    SerialTestPort() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
            const char* name = ptsname(master);
            if (name && std::string(name).rfind("/dev/", 0) == 0) {
                slavePath = name;
                deviceName = slavePath.substr(5);
            }
        }
        // The slave stays open here too, so that the master reads no hang-up
        // while the output is between a close and a reopen.
        if (!slavePath.empty()) {
            holder = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        }
    }
    ~SerialTestPort() {
        CloseMaster();
        if (holder >= 0) {
            close(holder);
        }
    }
    bool ok() const { return master >= 0 && holder >= 0; }
    void CloseMaster() {
        if (master >= 0) {
            close(master);
            master = -1;
        }
    }

    // Bytes until `count` have come or `timeoutMS` has passed.
    std::vector<uint8_t> Read(size_t count, int timeoutMS = 2000) {
        std::vector<uint8_t> out;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMS);
        while (out.size() < count) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                           end - std::chrono::steady_clock::now())
                           .count();
            if (left <= 0) {
                break;
            }
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) {
                break;
            }
            uint8_t buf[4096];
            ssize_t n = read(master, buf, std::min(sizeof(buf), count - out.size()));
            if (n <= 0) {
                break;
            }
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
    // Whatever arrives within `ms`.
    std::vector<uint8_t> Drain(int ms) { return Read(SIZE_MAX / 2, ms); }
    bool Write(const std::vector<uint8_t>& bytes) {
        return write(master, bytes.data(), bytes.size()) == (ssize_t)bytes.size();
    }

    int master = -1;
    int holder = -1;
    std::string slavePath;  // "/dev/pts/N"
    std::string deviceName; // "pts/N"
};
