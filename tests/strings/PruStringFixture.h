#pragma once
// The PRU string outputs' tests: pins and a board the test gives the output,
// and a fixture with a RIXDIR of the test's own for the stub build scripts,
// a directory for the generated files and the PRU memories in an image file
// the test maps too. Everything is removed and the environment put back at
// the end.

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <json/json.h>

#include "PinCapabilities.h"
#include "PruImage.h"
#include "log.h"

constexpr size_t kPru1Ram = 0x2000, kDdrStart = 0x8000;
constexpr uint32_t kPhysical = 0x80000000u;
constexpr uint32_t kDdrSize = 0x40000;

// A pin that remembers how it was configured.
class TestPin : public PinCapabilities {
public:
    explicit TestPin(const std::string& n) : PinCapabilities(n, 0) {}
    TestPin(const std::string& n, int bank, int bit) : PinCapabilities(n, bank * 32 + bit) {
        gpioBank = (uint8_t)bank;
        gpioBit = (uint8_t)bit;
    }
    bool configPin(const std::string& mode, bool output) const override {
        configured = mode + (output ? "/out" : "/in");
        return true;
    }
    int getValue() const override { return 0; }
    void setValue(bool) const override {}
    mutable std::string configured;
};

// `Output` reading its board's string configurations and pins from the test.
template <typename Output>
class BoardStubOutput : public Output {
public:
    using Output::Output;
    std::map<std::string, Json::Value> configs;
    std::map<std::string, std::unique_ptr<TestPin>> pins;

protected:
    bool GetStringConfig(const std::string& name, Json::Value& out) override {
        auto it = configs.find(name);
        if (it == configs.end()) return false;
        out = it->second;
        return true;
    }
    const PinCapabilities* GetPin(const std::string& name) override {
        auto it = pins.find(name);
        return it == pins.end() ? nullptr : it->second.get();
    }
};

class PruStringFixture : public ::testing::Test {
protected:
    // A fresh `dir` from `tmpl` with `scriptDir` (below it) and `tmp`.
    void makeDirs(const std::string& tmpl, const std::string& scriptDir) {
        RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_WARN);
        std::string name = tmpl;
        ASSERT_NE(mkdtemp(&name[0]), nullptr);
        dir = name;
        tmp = dir + "/gen";
        ASSERT_EQ(system(("mkdir -p " + dir + "/" + scriptDir + " " + tmp).c_str()), 0);
    }
    // Points the output at the scripts, the generated files and the image.
    void useDirsAndImage() {
        setenv("RIXDIR", dir.c_str(), 1);
        setenv("RIX_PRU_TMPDIR", tmp.c_str(), 1);
        unsetenv("RIX_TEST_BUILD_FAILS");
        image = dir + "/pru.img";
        mem = MapPruImage(image, kDdrStart + kDdrSize);
        ASSERT_NE(mem, nullptr);
        setenv("RIX_PRU_IMAGE", image.c_str(), 1);
        setenv("RIX_PRU_DDR_SIZE", std::to_string(kDdrSize).c_str(), 1);
    }
    void TearDown() override {
        if (acker.joinable()) {
            stopAcker = true;
            acker.join();
        }
        munmap(mem, kDdrStart + kDdrSize);
        ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
        unsetenv("RIX_PRU_IMAGE");
        unsetenv("RIX_PRU_DDR_SIZE");
        unsetenv("RIX_PRU_TMPDIR");
        unsetenv("RIXDIR");
    }

    std::string dir, tmp, image;
    uint8_t* mem = nullptr;
    // A test's stand-in for the PRU answering, ended at TearDown.
    std::thread acker;
    std::atomic<bool> stopAcker{false};
};
