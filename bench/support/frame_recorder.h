#pragma once
// The frame benchmarks' pieces: a sequence whose first three channels carry
// the frame number, and a channel output that records when each frame was
// sent into room made up front, so recording costs the frame clock nothing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "channeloutput/ChannelOutput.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "mseq/MSEQFile.h"

namespace benchframes {

inline int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class ClockRecorder : public ChannelOutput {
public:
    struct Sent {
        int64_t ns;
        int frame;
    };
    ClockRecorder(uint32_t count, size_t capacity) : ChannelOutput(0, count), sent(capacity) {}

    int SendData(unsigned char* d) override {
        size_t i = used.load(std::memory_order_relaxed);
        if (i < sent.size()) {
            sent[i] = {steadyNanos(), d[0] | (d[1] << 8) | (d[2] << 16)};
            used.store(i + 1, std::memory_order_release);
        }
        return 1;
    }
    void GetRequiredChannelRanges(const std::function<void(int, int)>& add) override {
        add(0, (int)channelCount - 1);
    }

    std::vector<Sent> sent;
    std::atomic<size_t> used{0};
};

// Sets up the channel outputs with one recorder for `channels` channels as
// their only output (the outputs own it), room for `frames` frames sent a
// few times each.
inline ClockRecorder* InstallRecorder(int channels, int frames) {
    InitializeChannelOutputs();
    auto* rec = new ClockRecorder((uint32_t)channels, (size_t)frames * 4 + 1000);
    RixChannelOutputInstance inst;
    inst.startChannel = 0;
    inst.channelCount = (uint32_t)channels;
    inst.output = rec;
    channelOutputs.push_back(inst);
    rec->GetRequiredChannelRanges([](int a, int b) { addRange((uint32_t)a, (uint32_t)b); });
    sortRanges(GetOutputRanges(true), true);
    sortRanges(GetOutputRanges(false), false);
    return rec;
}

// Frame f holds f in its first three channels (little-endian) and f's low
// byte in all the others.
inline bool WriteNumberedSequence(const std::string& path, int frames, int channels, int stepMS) {
    MSEQFile* f = MSEQFile::createMSEQFile(path, 2, MSEQFile::CompressionType::none, 0);
    if (!f) {
        return false;
    }
    f->seqNumPeriods = (uint32_t)frames;
    f->seqChannelCount = (uint32_t)channels;
    f->seqStepTime = stepMS;
    f->writeHeader();
    std::vector<uint8_t> data((size_t)channels);
    for (int fr = 0; fr < frames; ++fr) {
        data[0] = fr & 0xff;
        data[1] = (fr >> 8) & 0xff;
        data[2] = (fr >> 16) & 0xff;
        memset(data.data() + 3, fr & 0xff, data.size() - 3);
        f->addFrame((uint32_t)fr, data.data());
    }
    f->finalize();
    delete f;
    return true;
}

} // namespace benchframes
