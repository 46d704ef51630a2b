#pragma once
/*
 * Shared pieces of the pipeline tests: real sequence files in a temporary
 * media directory, a recording output that keeps every frame it is sent,
 * and recorders for what the running sequence hands to other units.
 *
 * The probes of the stand-in units (the members named "...Probe") are used
 * only by PipelineFixture.cpp and the fakes of the composition and trigger
 * tests; when the real units replace the stand-ins, those are what change.
 */

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Sequence.h"
#include "channeloutput/ChannelOutput.h"
#include "mseq/MSEQFile.h"
#include "NetNamespace.h"
#include "RecordingSyncPlugin.h"

namespace pipeline_test {

// Frames written by writeSequence: channels 0 and 1 hold the frame number
// (low byte first), channel i >= 2 holds (frame + i) & 0xff.
uint8_t channelValue(int frame, int channel);
int frameOf(const uint8_t* channels);

// A (start frame, end frame) trigger item of an "FC" or "FE" header.
struct Trigger {
    std::string name;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
};
std::vector<uint8_t> triggerPayload(const std::vector<Trigger>& items);
MSEQFile::VariableHeader header(const char* code, const std::vector<uint8_t>& data);

// Writes <media>/sequences/<name> through the sequence-file writer.
std::string writeSequence(const std::string& mediaDir, const std::string& name, int frames,
                          int channels, int stepMS, int version = 2,
                          const std::vector<MSEQFile::VariableHeader>& headers = {});

// Keeps every frame it is sent, with the steady time and the frame number.
class RecordingOutput : public ChannelOutput {
public:
    struct Frame {
        int64_t us;
        int outputFrame; // channelOutputFrame when sent
        std::vector<uint8_t> channels;
    };

    RecordingOutput(uint32_t start, uint32_t count, size_t keep = 8);

    int SendData(unsigned char* channelData) override;
    void PrepData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;

    std::vector<Frame> frames();
    size_t count();
    // True when pred(frames) held within the time-out.
    bool waitFor(const std::function<bool(const std::vector<Frame>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Called with the whole buffer from PrepData, when set.
    std::function<void(unsigned char*)> prepProbe;
    // Called from SendData after the frame is stored, when set.
    std::function<void()> sendProbe;

private:
    std::mutex lock;
    std::condition_variable cond;
    std::vector<Frame> stored;
    size_t keep;
};

struct FiredPreset {
    std::string name;
    std::map<std::string, std::string> keywords;
};

struct SyncPacket {
    std::string what;
    std::string file;
    int frame;
};

// A temporary media directory with a "sequences" folder, player mode,
// default settings, one recording output over channels 0..kChannels-1 and a
// fresh `sequence`. Everything is undone after each test.
class PipelineTest : public ::testing::Test {
protected:
    static constexpr int kChannels = 32;

    void SetUp() override;
    void TearDown() override;

    // Replaces `sequence` by a new one (settings are read by the constructor).
    void newSequence();
    std::string writeSeq(const std::string& name, int frames, int stepMS, int version = 2,
                         const std::vector<MSEQFile::VariableHeader>& headers = {});
    // Adds a recording output over [start, start + count) and the matching
    // output ranges.
    RecordingOutput* addOutput(uint32_t start, uint32_t count);
    void setOutputRanges(const std::vector<ChannelRange>& ranges);

    // Sets every probe of the stand-in units to its idle default.
    void resetProbes();

    std::vector<FiredPreset> presets();
    std::vector<std::string> presetNames();
    bool waitForPreset(const std::string& name,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::vector<SyncPacket> packets();
    void setPlayerStatus(int status);
    void setSyncMaster(bool master);

    int frameInBuffer() const { return frameOf((const uint8_t*)sequence->seqData); }

    std::string dir_;
    RecordingOutput* out_ = nullptr;

    std::mutex probeLock_;
    std::condition_variable probeCond_;
    std::vector<FiredPreset> presets_;
    std::vector<SyncPacket> packets_;
    std::unique_ptr<NetNamespace> syncNet_;
    std::unique_ptr<RecordingSyncPlugin> syncHooks_;
    // Appended to by tests' own probes (under probeLock_).
    std::vector<std::string> events_;
};

bool waitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace pipeline_test
