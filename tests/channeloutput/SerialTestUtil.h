#pragma once
// Log capture for the serial and USB outputs' tests: each test's lines go
// to a file of its own, read back to check what a user would see.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "WarningHolder.h"
#include "common.h"
#include "log.h"

class LogCapture {
public:
    explicit LogCapture(int level = LOG_LEVEL_INFO) {
        char tmpl[] = "/tmp/rix-serial-log-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0) {
            close(fd);
        }
        path = tmpl;
        SetLogFile(path, false);
        RixLogger::INSTANCE.SetAllLevel(level);
    }
    ~LogCapture() {
        SetLogFile("", true);
        unlink(path.c_str());
        for (const auto& w : WarningHolder::GetWarnings()) {
            WarningHolder::RemoveWarning(w);
        }
    }
    std::string Text() const { return GetFileContents(path); }
    size_t Count(const std::string& part) const {
        std::string text = Text();
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++n;
        }
        return n;
    }
    static bool HasWarning(const std::string& text) {
        for (const auto& w : WarningHolder::GetWarnings()) {
            if (w == text) {
                return true;
            }
        }
        return false;
    }

    std::string path;
};
