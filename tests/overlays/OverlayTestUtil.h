#pragma once
// Shared pieces of the overlay tests: a media directory of their own, model
// names no other test process uses (the shared-memory names are global), a
// manager that starts no channel output, and the image library set up once.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <Magick++.h>

#include "log.h"
#include "overlays/PixelOverlay.h"

namespace overlaytest {

class MagickEnvironment : public ::testing::Environment {
public:
    void SetUp() override { Magick::InitializeMagick(nullptr); }
};

// A name unique to this process: shared-memory areas are per machine.
inline std::string Unique(const std::string& base) {
    return base + "-" + std::to_string(getpid());
}

inline Json::Value ChannelRecord(const std::string& name, int start, int count, int strings = 1,
                                 int strands = 1, const std::string& corner = "TL") {
    Json::Value r;
    r["Name"] = name;
    r["Type"] = "Channel";
    r["StartChannel"] = start;
    r["ChannelCount"] = count;
    r["StringCount"] = strings;
    r["StrandsPerString"] = strands;
    r["StartCorner"] = corner;
    return r;
}

inline void RemoveTree(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (d) {
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") {
                continue;
            }
            std::string p = path + "/" + n;
            struct stat st;
            if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                RemoveTree(p);
            } else {
                unlink(p.c_str());
            }
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

// A temporary media directory with "config" and "images" folders.
class MediaDir {
public:
    MediaDir() {
        std::string tmpl = "/tmp/rix-overlay-XXXXXX";
        dir = mkdtemp(&tmpl[0]);
        mkdir((dir + "/config").c_str(), 0775);
        mkdir((dir + "/images").c_str(), 0775);
        setenv("MEDIADIR", dir.c_str(), 1);
    }
    ~MediaDir() {
        unsetenv("MEDIADIR");
        RemoveTree(dir);
    }
    std::string path(const std::string& rel) const { return dir + rel; }
    std::string dir;
};

// Each test gets managers that start no channel output; the process-wide
// one (which models built directly report to) is muted too.
class OverlayTest : public ::testing::Test {
protected:
    void SetUp() override {
        RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_WARN);
        savedStart = PixelOverlayManager::INSTANCE.startOutput;
        PixelOverlayManager::INSTANCE.startOutput = nullptr;
    }
    void TearDown() override { PixelOverlayManager::INSTANCE.startOutput = savedStart; }
    std::unique_ptr<PixelOverlayManager> makeManager() {
        auto m = std::make_unique<PixelOverlayManager>();
        m->startOutput = nullptr;
        return m;
    }
    std::function<void()> savedStart;
};

} // namespace overlaytest
