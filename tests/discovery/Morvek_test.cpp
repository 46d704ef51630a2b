// The Morvek probe ("-H"/"-C") against a scripted SPI device, with the
// configuration files in a temporary media directory.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include "MorvekFake.h"
#include "log.h"
#include "settings.h"

namespace {

class MorvekProbe : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = ::testing::TempDir() + "/rixmvkXXXXXX";
        dir_ = mkdtemp(&tmpl[0]);
        setenv("MEDIADIR", dir_.c_str(), 1);
        mkdir((dir_ + "/config").c_str(), 0775);
        SetLogFile("", true);
        RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_WARN);
        LoadSettings(nullptr);
        script_ = std::make_shared<SpiScript>();
        UseScriptedSPI(script_);
    }
    void TearDown() override {
        CloseMorvekSPI();
        SetMorvekSPIFactory(nullptr);
        EXPECT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
        unsetenv("MEDIADIR");
    }
    void writeConfig(const std::string& name, size_t size) {
        std::ofstream out(dir_ + "/config/" + name, std::ios::binary);
        for (size_t i = 0; i < size; ++i) {
            out.put((char)(i * 7));
        }
    }
    std::string dir_;
    std::shared_ptr<SpiScript> script_;
};

} // namespace

TEST_F(MorvekProbe, NoBoardOrNoBus) {
    // Kind 0: no hardware, the handle is closed.
    script_->answer = {0, 1, 2};
    EXPECT_EQ(DetectMorvekHardware(0), 0);
    EXPECT_EQ(MorvekSPI(), nullptr);
    ASSERT_EQ(script_->frames.size(), 1u);
    EXPECT_EQ(script_->frames[0].sent, std::vector<uint8_t>(kMorvekFrameSize, 0));
    EXPECT_TRUE(script_->frames[0].received);
    EXPECT_EQ(script_->opened, std::vector<int>{8000000});

    // A short transfer is no board either; a bus that does not open neither.
    script_->answer = {2, 1, 0};
    script_->count = 100;
    EXPECT_EQ(DetectMorvekHardware(1), 0);
    EXPECT_EQ(MorvekSPI(), nullptr);
    script_->opens = false;
    script_->count = kMorvekFrameSize;
    EXPECT_EQ(DetectMorvekHardware(1), 0);
    EXPECT_EQ(MorvekSPI(), nullptr);
}

TEST_F(MorvekProbe, ConfigureByKind) {
    // 129 with "-C": 16 MHz, nothing configured, found.
    script_->answer = {129, 3, 4};
    EXPECT_EQ(DetectMorvekHardware(1), 1);
    EXPECT_EQ(script_->opened, (std::vector<int>{8000000, 16000000}));
    EXPECT_EQ(script_->frames.size(), 1u);
    ASSERT_NE(MorvekSPI(), nullptr) << "the handle stays open";
    CloseMorvekSPI();

    // A Zeb v1 with its 1024-byte file: two configuration frames at 8 MHz,
    // each the block at offset 0 and zeros after it.
    script_->opened.clear();
    script_->frames.clear();
    script_->answer = {2, 1, 0};
    writeConfig("MorvekZeb1.cfg", 1024);
    EXPECT_EQ(DetectMorvekHardware(1), 1);
    EXPECT_EQ(script_->opened, (std::vector<int>{8000000, 8000000}));
    ASSERT_EQ(script_->frames.size(), 3u);
    for (size_t f = 1; f < 3; ++f) {
        const auto& sent = script_->frames[f].sent;
        ASSERT_EQ(sent.size(), (size_t)kMorvekFrameSize);
        EXPECT_EQ(sent[1], 7);
        EXPECT_EQ(sent[1023], (uint8_t)(1023 * 7));
        EXPECT_EQ(std::count(sent.begin() + 1024, sent.end(), 0), kMorvekFrameSize - 1024);
    }
    CloseMorvekSPI();

    // Probe only ("-H"): found, nothing configured, the probe speed kept.
    script_->opened.clear();
    script_->frames.clear();
    EXPECT_EQ(DetectMorvekHardware(0), 1);
    EXPECT_EQ(script_->opened, std::vector<int>{8000000});
    EXPECT_EQ(script_->frames.size(), 1u);
    CloseMorvekSPI();

    // A 1023-byte file is refused: found, but no configuration frame.
    script_->frames.clear();
    writeConfig("MorvekZeb1.cfg", 1023);
    EXPECT_EQ(DetectMorvekHardware(1), 1);
    EXPECT_EQ(script_->frames.size(), 1u);
    EXPECT_EQ(MorvekConfigureHardware("MorvekZeb1.cfg"), -1);
    // A failing second transfer fails the configuration.
    writeConfig("MorvekZeb1.cfg", 1024);
    script_->count = 5;
    EXPECT_EQ(MorvekConfigureHardware("MorvekZeb1.cfg"), -1);
    script_->count = kMorvekFrameSize;
    EXPECT_EQ(MorvekConfigureHardware("MorvekZeb1.cfg"), 0);
}

TEST_F(MorvekProbe, ConfigFilesAreBounded) {
    std::string big(3000, 'x');
    EXPECT_EQ(MorvekWriteConfig("a.cfg", big.data(), (int)big.size()), 2048);
    char buffer[2048];
    EXPECT_EQ(MorvekReadConfig("a.cfg", buffer), 2048);
    EXPECT_EQ(MorvekReadConfig("missing.cfg", buffer), -1);
    CloseMorvekSPI();
    EXPECT_EQ(MorvekConfigureHardware("a.cfg"), -1) << "no SPI handle";
}
