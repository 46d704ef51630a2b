/*
 * Builds a throwaway player around each pipeline test and records what comes out of it. Numbered
 * frames are written to a real sequence file, played through `sequence` and the output thread, and
 * arrive in a RecordingOutput, where frameOf() turns the channel bytes back into frame numbers.
 * Presets and sync packets are caught by observers that store them under probeLock_, while the
 * outputs guard their frames with a lock of their own. Much of the state is global, so SetUp and
 * TearDown both reset it, and the output thread is stopped before `sequence` is deleted.
 */
#include "PipelineFixture.h"

#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "MultiSync.h"
#include "NetNamespace.h"
#include "RecordingSyncPlugin.h"
#include "Player.h"
#include "Plugins.h"
#include "WarningHolder.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/channeloutputthread.h"
#include "channeltester/ChannelTester.h"
#include "command.h"
#include "common.h"
#include "effects.h"
#include "log.h"
#include "mediaoutput/SDLOut.h"
#include "overlays/PixelOverlay.h"
#include "settings.h"

namespace pipeline_test {

namespace {
// Steady time, so a clock change can't disturb it. The output thread tests read the same clock in
// the same unit and may subtract their own stamps from a stored one.
int64_t steadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Appends the low byte first on any host: 300 becomes 44, 1, 0, 0.
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back((uint8_t)(v >> (8 * i)));
    }
}
} // namespace

// Frame 300 gives 44 on channel 0, 1 on channel 1 and 46 on channel 2. The number in the first two
// channels repeats after 65536 frames, the other channels after 256.
uint8_t channelValue(int frame, int channel) {
    if (channel == 0) {
        return (uint8_t)(frame & 0xff);
    }
    if (channel == 1) {
        return (uint8_t)((frame >> 8) & 0xff);
    }
    return (uint8_t)((frame + channel) & 0xff);
}

// Needs two readable bytes, so an output must keep at least two channels for its frames to be
// identified.
int frameOf(const uint8_t* channels) {
    return channels[0] | (channels[1] << 8);
}

// Each name ends with a zero byte and is followed by its range count and the start and end pairs.
// One item "A" with one range takes 20 bytes: 6 up to the empty text, 2 for the name, 4 for the
// count and 8 for the pair.
std::vector<uint8_t> triggerPayload(const std::vector<Trigger>& items) {
    std::vector<uint8_t> out;
    out.push_back(1);
    put32(out, (uint32_t)items.size());
    out.push_back(0); // the unused text
    for (const auto& item : items) {
        out.insert(out.end(), item.name.begin(), item.name.end());
        out.push_back(0);
        put32(out, (uint32_t)item.ranges.size());
        for (const auto& r : item.ranges) {
            put32(out, r.first);
            put32(out, r.second);
        }
    }
    return out;
}

// Exactly the first two characters of the code are used; a longer code is cut.
MSEQFile::VariableHeader header(const char* code, const std::vector<uint8_t>& data) {
    MSEQFile::VariableHeader h;
    h.code[0] = code[0];
    h.code[1] = code[1];
    h.data = data;
    return h;
}

std::string writeSequence(const std::string& mediaDir, const std::string& name, int frames,
                          int channels, int stepMS, int version,
                          const std::vector<MSEQFile::VariableHeader>& headers) {
    std::string path = mediaDir + "/sequences/" + name;
    MSEQFile* f = MSEQFile::createMSEQFile(path, version, MSEQFile::CompressionType::none, 0);
    EXPECT_NE(f, nullptr) << path;
    // The expectation above has already failed the test, but doesn't end it: the caller still gets
    // the path, with no file written there.
    if (!f) {
        return path;
    }
    // These fields describe the file and must be filled in before writeHeader() runs.
    f->seqNumPeriods = (uint32_t)frames;
    f->seqChannelCount = (uint32_t)channels;
    f->seqStepTime = stepMS;
    f->variableHeaders = headers;
    f->writeHeader();
    std::vector<uint8_t> data((size_t)channels);
    for (int fr = 0; fr < frames; ++fr) {
        for (int c = 0; c < channels; ++c) {
            data[(size_t)c] = channelValue(fr, c);
        }
        f->addFrame((uint32_t)fr, data.data());
    }
    f->finalize();
    delete f;
    return path;
}

// The condition is tested before the clock, so one that already holds succeeds even with a zero
// time-out, and it is tested once more after the last sleep. It runs on the calling thread with no
// lock held, so it may call count() or packets().
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// ---- RecordingOutput ----------------------------------------------------------

RecordingOutput::RecordingOutput(uint32_t start, uint32_t count, size_t k)
    : ChannelOutput(start, count), keep(std::min<size_t>(k, count)) {}

// Runs on the output thread during playback. The constructor limits `keep` to the channel count,
// so the copy stays within this output's channels.
int RecordingOutput::SendData(unsigned char* channelData) {
    {
        std::lock_guard<std::mutex> l(lock);
        stored.push_back({steadyMicros(), channelOutputFrame,
                          std::vector<uint8_t>(channelData, channelData + keep)});
    }
    // The lock is released by now: a woken waiter can take it at once, and sendProbe may call
    // frames() or count() without a deadlock.
    cond.notify_all();
    if (sendProbe) {
        sendProbe();
    }
    return 1;
}

void RecordingOutput::PrepData(unsigned char* channelData) {
    if (prepProbe) {
        prepProbe(channelData);
    }
}

void RecordingOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    // The last channel is inclusive: start 0 with 32 channels reports 0 to 31.
    addRange((int)startChannel, (int)(startChannel + channelCount - 1));
}

std::vector<RecordingOutput::Frame> RecordingOutput::frames() {
    // The caller gets a copy and can walk through it while the output thread goes on adding
    // frames.
    std::lock_guard<std::mutex> l(lock);
    return stored;
}

size_t RecordingOutput::count() {
    std::lock_guard<std::mutex> l(lock);
    return stored.size();
}

bool RecordingOutput::waitFor(const std::function<bool(const std::vector<Frame>&)>& pred,
                              std::chrono::milliseconds timeout) {
    // The predicate runs with the lock held, so it must look at the vector it is given; calling
    // count() or frames() of this output from it would deadlock. Frames stored before the call
    // count too.
    std::unique_lock<std::mutex> l(lock);
    return cond.wait_for(l, timeout, [&] { return pred(stored); });
}

// ---- PipelineTest ------------------------------------------------------------

void PipelineTest::SetUp() {
    // mkdtemp() replaces the X's in place, so it needs a writable string.
    std::string tmpl = ::testing::TempDir() + "/rixpipeXXXXXX";
    dir_ = mkdtemp(&tmpl[0]);
    setenv("MEDIADIR", dir_.c_str(), 1);
    mkdir((dir_ + "/sequences").c_str(), 0775);
    mkdir((dir_ + "/config").c_str(), 0775);
    SetLogFile("", true);
    RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_WARN);
    LoadSettings(nullptr);
    // Set after loading, so the loaded settings don't decide the mode.
    settings.mode = PLAYER_MODE;

    // These globals outlive a test; without the reset, a skip or master position left by one test
    // would steer the next.
    OutputFrames = 1;
    FrameSkip = 0;
    MasterFramesPlayed = -1;
    outputForced = 0;
    BridgeLightDelay = 50000;
    // 20 frames a second is a period of 50000 µs, the same as the bridge period above.
    SetChannelOutputRefreshRate(20.0f);
    ResetChannelOutputFrameNumber();
    resetProbes();

    InitializeChannelOutputs();
    // Drops whatever ranges the set-up of the outputs left, so that only those added by
    // addOutput() remain.
    setOutputRanges({});
    out_ = addOutput(0, kChannels);
    sequence = new Sequence();
}

void PipelineTest::TearDown() {
    // The player goes first, so that it can't start anything again while the thread and the
    // sequence are taken down.
    setPlayerStatus(0);
    EXPECT_EQ(StopChannelOutputThread(), 0);
    delete sequence;
    sequence = nullptr;
    CloseChannelOutputs();
    channelOutputs.clear();
    PluginManager::INSTANCE.Cleanup();
    resetProbes();
    // resetProbes points the observers at this test: none may outlive it.
    CommandManager::INSTANCE.presetObserver = nullptr;
    MultiSync::INSTANCE.ShutdownSync();
    settings.mode = PLAYER_MODE;
    LoadSettings(nullptr);
    for (const auto& w : WarningHolder::GetWarnings()) {
        WarningHolder::RemoveWarning(w);
    }
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    unsetenv("MEDIADIR");
}

void PipelineTest::resetProbes() {
    CommandManager::INSTANCE.presetObserver =
        [this](const std::string& name, const std::map<std::string, std::string>& keywords) {
            // The output monitor's presets come with every output start and stop.
            if (name == "OUTPUTS_ENABLED" || name == "OUTPUTS_DISABLED") {
                return;
            }
            {
                // Presets can fire on another thread than the test's. Both lists grow under one
                // lock, so their order agrees.
                std::lock_guard<std::mutex> l(probeLock_);
                presets_.push_back({name, keywords});
                events_.push_back("preset:" + name);
            }
            probeCond_.notify_all();
        };
    MultiSync::INSTANCE.sendingEnabled = false;
    // Leaves the hook list empty and the sync sockets closed.
    MultiSync::INSTANCE.ShutdownSync();
    // The recorder may be replaced only after the shutdown above: setSyncMaster() registers it as
    // a plain pointer, which would otherwise be left dangling in the hook list.
    syncNet_.reset();
    syncHooks_.reset(new RecordingSyncPlugin());
    syncHooks_->onEvent = [this](const RecordingSyncPlugin::Event& e) {
        // Nobody is notified here, so a test waiting for a packet has to poll packets().
        std::lock_guard<std::mutex> l(probeLock_);
        packets_.push_back({e.what, e.file, e.frame});
    };
    setPlayerStatus(0);
    // Effects and tests a test left running go, with the channels they
    // would clear on the next frame.
    StopAllEffects();
    static std::vector<char> scratch(RIX_SEQ_DATA_SIZE);
    // This pass spends the pending clearing on a throwaway buffer instead of the next test's first
    // frame. The buffer is static so that it is allocated once.
    OverlayEffects(scratch.data());
    if (ChannelTester::INSTANCE.Testing()) {
        ChannelTester::INSTANCE.StopTest();
    }
    SDLOutput::overlayingProbe = nullptr;
    SDLOutput::processProbe = nullptr;
}

void PipelineTest::newSequence() {
    // A failed assertion leaves only this function: the old sequence stays in place and the
    // calling test goes on.
    ASSERT_EQ(StopChannelOutputThread(), 0);
    delete sequence;
    sequence = new Sequence();
}

std::string PipelineTest::writeSeq(const std::string& name, int frames, int stepMS, int version,
                                   const std::vector<MSEQFile::VariableHeader>& headers) {
    return writeSequence(dir_, name, frames, kChannels, stepMS, version, headers);
}

// Changes the output list and the ranges without a lock, so call it while the output thread is
// stopped. Earlier ranges stay: addOutput(40, 8) adds 40 to 47 to them.
RecordingOutput* PipelineTest::addOutput(uint32_t start, uint32_t count) {
    auto* out = new RecordingOutput(start, count);
    RixChannelOutputInstance inst;
    inst.startChannel = start;
    inst.channelCount = count;
    inst.output = out;
    channelOutputs.push_back(inst);
    out->GetRequiredChannelRanges([](int first, int last) { addRange(first, last); });
    sortRanges(GetOutputRanges(true), true);
    sortRanges(GetOutputRanges(false), false);
    return out;
}

void PipelineTest::setOutputRanges(const std::vector<ChannelRange>& ranges) {
    GetOutputRanges(true) = ranges;
    GetOutputRanges(false) = ranges;
}

std::vector<FiredPreset> PipelineTest::presets() {
    std::lock_guard<std::mutex> l(probeLock_);
    return presets_;
}

std::vector<std::string> PipelineTest::presetNames() {
    std::vector<std::string> names;
    // presets() returns a copy, so the lock isn't held while the names are collected.
    for (const auto& p : presets()) {
        names.push_back(p.name);
    }
    return names;
}

bool PipelineTest::waitForPreset(const std::string& name, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(probeLock_);
    // Searches everything recorded since the test began. A preset that fired before the call is
    // found at once, so this can't be used to wait for a second firing of the same name.
    return probeCond_.wait_for(l, timeout, [&] {
        for (const auto& p : presets_) {
            if (p.name == name) {
                return true;
            }
        }
        return false;
    });
}

std::vector<SyncPacket> PipelineTest::packets() {
    std::lock_guard<std::mutex> l(probeLock_);
    return packets_;
}

// The real player: a playlist holding one long pause plays (status 1)
// until it is stopped.
void PipelineTest::setPlayerStatus(int status) {
    // Any status other than 1 means stop.
    if (status == 1) {
        mkdir((dir_ + "/playlists").c_str(), 0775);
        PutFileContents(dir_ + "/playlists/hold.json",
                        R"({"name": "hold", "repeat": 1, "mainPlaylist": )"
                        R"([{"type": "pause", "duration": 3600}]})");
        Player::INSTANCE.Init();
        Player::INSTANCE.StartPlaylist("hold");
        Player::INSTANCE.Process();
        EXPECT_EQ(Player::INSTANCE.GetStatus(), 1) << "the holding playlist did not start";
        return;
    }
    if (Player::INSTANCE.GetStatus() != 0) {
        Player::INSTANCE.StopNow(1);
        // Process() is called by hand until the player is idle; the limit of 100 passes keeps a
        // player that won't stop from hanging the test.
        for (int i = 0; i < 100 && Player::INSTANCE.GetStatus() != 0; ++i) {
            Player::INSTANCE.Process();
        }
        Player::INSTANCE.Cleanup();
    }
}

// A master's senders act only with their control socket open. It is made in
// a namespace of its own, sending to that namespace's loopback alone; the
// recording hooks see what was sent.
void PipelineTest::setSyncMaster(bool master) {
    // The sockets are opened by the first call that asks for a master. Later calls only switch
    // sending on or off, so a test can change roles as often as it likes.
    if (master && !syncNet_) {
        syncNet_.reset(new NetNamespace("pipe"));
        ASSERT_TRUE(syncNet_->ok()) << syncNet_->error();
        ASSERT_TRUE(syncNet_->enter());
        SetSetting("MultiSyncRemotes", "127.0.0.1");
        const bool opened = MultiSync::INSTANCE.OpenControlSockets();
        // Left before the result is checked: a failed assertion returns at once and would keep the
        // test's thread in the namespace. The open sockets still belong to the namespace they were
        // made in.
        syncNet_->leave();
        ASSERT_TRUE(opened);
        MultiSync::INSTANCE.addMultiSyncPlugin(syncHooks_.get());
    }
    MultiSync::INSTANCE.sendingEnabled = master;
}

} // namespace pipeline_test
