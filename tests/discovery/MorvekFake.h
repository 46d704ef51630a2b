#pragma once
// A scripted SPI device for the Morvek tests: every handle the unit opens
// shares one script, which says whether opening works, what the probe
// answers and how many bytes a transfer moves, and records every frame
// sent with the speed of its handle.

#include <cstdint>
#include <memory>
#include <vector>

#include "SPIUtils.h"
#include "morvek.h"

struct SpiScript {
    struct Frame {
        int speed;
        std::vector<uint8_t> sent;
        bool received; // a receive buffer was given
    };
    bool opens = true;
    std::vector<uint8_t> answer; // the first bytes every receiving transfer gets
    int count = kMorvekFrameSize;
    std::vector<int> opened; // speeds, in order
    std::vector<Frame> frames;
};

class ScriptedSPI : public SPIUtils {
public:
    ScriptedSPI(int speedHz, std::shared_ptr<SpiScript> script)
        : SPIUtils(speedHz), script_(std::move(script)) {}
    bool isOk() const override { return script_->opens; }
    int xfer(uint8_t* tx, uint8_t* rx, int count) override {
        script_->frames.push_back({speedHz, std::vector<uint8_t>(tx, tx + count), rx != nullptr});
        if (rx) {
            for (int i = 0; i < count; ++i) {
                rx[i] = (size_t)i < script_->answer.size() ? script_->answer[(size_t)i] : 0;
            }
        }
        return script_->count;
    }

private:
    std::shared_ptr<SpiScript> script_;
};

// Makes the unit open ScriptedSPI handles on `script`.
inline void UseScriptedSPI(const std::shared_ptr<SpiScript>& script) {
    SetMorvekSPIFactory([script](int, int speed) {
        script->opened.push_back(speed);
        return std::unique_ptr<SPIUtils>(new ScriptedSPI(speed, script));
    });
}
