#pragma once
// A serial port that records what the outputs do with it and plays a
// device that vanishes, comes back or answers, for the tests of paths a
// pseudo-terminal cannot show (a device that returns after being pulled).

#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "serialutil.h"

class FakeSerialPort : public SerialPortIO {
public:
    struct Event {
        std::string what; // "open", "write", "close"
        std::vector<uint8_t> bytes;
        std::chrono::steady_clock::time_point when;
    };

    int Open(const std::string& path, int baud) override {
        std::lock_guard<std::mutex> l(lock);
        note("open");
        lastPath = path;
        lastBaud = baud;
        if (failOpens > 0) {
            --failOpens;
            errno = ENOENT;
            return -1;
        }
        return nextFd++;
    }
    SerialWrite Write(int, const uint8_t* data, size_t len, int, int, size_t& written,
                      int& err) override {
        std::lock_guard<std::mutex> l(lock);
        written = 0;
        err = 0;
        if (goneWrites > 0) {
            --goneWrites;
            err = EIO;
            return SerialWrite::Gone;
        }
        note("write").bytes.assign(data, data + len);
        written = len;
        return SerialWrite::Done;
    }
    int ReadByte(int, uint8_t& byte, int) override {
        std::lock_guard<std::mutex> l(lock);
        if (answers.empty()) {
            return 0;
        }
        byte = answers.front();
        answers.pop_front();
        return 1;
    }
    void Close(int) override {
        std::lock_guard<std::mutex> l(lock);
        note("close");
    }

    std::vector<Event> Events() {
        std::lock_guard<std::mutex> l(lock);
        return events;
    }
    size_t Count(const std::string& what) {
        size_t n = 0;
        for (const auto& e : Events()) {
            n += e.what == what;
        }
        return n;
    }

    std::mutex lock;
    int failOpens = 0;  // opens to fail
    int goneWrites = 0; // writes to answer as a vanished device
    std::deque<uint8_t> answers;
    std::string lastPath;
    int lastBaud = 0;

private:
    Event& note(const std::string& what) {
        events.push_back({what, {}, std::chrono::steady_clock::now()});
        return events.back();
    }
    std::vector<Event> events;
    int nextFd = 100;
};
