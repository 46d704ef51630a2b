/*
 * Data flows from files to observations here: a test writes playlists and sequences into the
 * folders that SetUp made, starts them through Player::INSTANCE, and reads back positions, command
 * runs, warnings or recorded frames. The player, the command manager, the warnings and the current
 * sequence are global and outlive a test, so SetUp and TearDown must leave them in a known state
 * for the next one. RecorderTest adds a channel output whose bytes carry the marks that
 * writeSequence put into the frames. Its useRecorder has to run before framesSent.
 */
#pragma once
// A temporary media directory with real playlist and sequence files, the
// event bus and the command manager observed through their own interfaces,
// and helpers that drive the player the way the main loop does.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Events.h"
#include "Player.h"
#include "Plugins.h"
#include "Sequence.h"
#include "WarningHolder.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/channeloutputthread.h"
#include "command.h"
#include "common.h"
#include "log.h"
#include "playlist/Playlist.h"

namespace rixtest {

// Keeps every publication of the bus, in order.
class RecordingHandler : public EventHandler {
public:
    bool Publish(const std::string& topic, const std::string& payload) override {
        std::lock_guard<std::mutex> l(lock);
        published.emplace_back(topic, payload);
        return true;
    }
    bool Publish(const std::string& topic, int value) override {
        // Forwards without taking the lock itself: std::mutex is not recursive, and the string
        // version locks it.
        return Publish(topic, std::to_string(value));
    }
    void RegisterCallback(const std::string&) override {}
    void RemoveCallback(const std::string&) override {}
    void PrepareForShutdown() override {}

    // Returns a copy made under the lock, oldest first, and an empty list for a topic that was not
    // published.
    std::vector<std::string> valuesOf(const std::string& topic) {
        std::lock_guard<std::mutex> l(lock);
        std::vector<std::string> out;
        for (const auto& p : published) {
            if (p.first == topic) {
                out.push_back(p.second);
            }
        }
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> l(lock);
        published.clear();
    }

    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> published;
};

} // namespace rixtest

class CommandManagerTestAccess {
public:
    // Hands out a reference, so what a test appends or assigns changes the presets the command
    // manager really uses.
    static Json::Value& presets() { return CommandManager::INSTANCE.presets; }
};

namespace rixtest {

// A command that calls back into the test and counts its runs.
class TestCommand : public Command {
public:
    TestCommand(const std::string& n, std::function<void(const std::vector<std::string>&)> f)
        : Command(n), action(std::move(f)) {}
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override {
        // Recorded before the action, so the run is already counted if the action starts or stops
        // a playlist.
        runs.push_back(args);
        // Commands added without an action hold an empty std::function, and calling that would
        // throw.
        if (action) {
            action(args);
        }
        return std::make_unique<Result>("done");
    }
    std::function<void(const std::vector<std::string>&)> action;
    std::vector<std::vector<std::string>> runs;
};

// Pause entries: `seconds` 0 finishes at the first pass, so that each pass
// of the player moves one entry on.
inline std::string pauses(int count, double seconds = 0) {
    std::string out = "[";
    for (int i = 0; i < count; i++) {
        // The std::string is needed because two plain character pointers cannot be added. No comma
        // precedes the first entry, and a count of 0 gives "[]".
        out += std::string(i ? "," : "") + "{\"type\": \"pause\", \"duration\": " +
               std::to_string(seconds) + "}";
    }
    return out + "]";
}

class MediaDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = ::testing::TempDir() + "/rixplXXXXXX";
        // mkdtemp replaces the X characters in the buffer itself, which is why it gets writable
        // storage and not a constant.
        dir = mkdtemp(&tmpl[0]);
        // Set before the player is initialised, so that paths taken from the environment lead into
        // the temporary directory.
        setenv("MEDIADIR", dir.c_str(), 1);
        for (const char* d : {"/playlists", "/sequences", "/music", "/videos", "/config"}) {
            mkdir((dir + d).c_str(), 0775);
        }
        SetLogFile("", true);
        RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_WARN);
        // Created once for the whole test program and kept; TearDown only closes its file.
        if (!sequence) {
            sequence = new Sequence();
        }
        Player::INSTANCE.Init();
        Events::AddEventHandler(&bus);
        srand(1);
    }

    void TearDown() override {
        Player::INSTANCE.StopNow(0);
        // Stops again for as long as something still plays, with a limit so that a player that
        // never becomes idle cannot hang the run.
        for (int i = 0; i < 8 && Player::INSTANCE.IsPlaying(); i++) {
            Player::INSTANCE.StopNow(0);
        }
        Player::INSTANCE.Process(); // deletes the playlists that ended
        if (sequence) {
            sequence->CloseSequenceFile();
        }
        // The thread goes first, as it must not send to outputs that are being closed.
        StopChannelOutputThread();
        CloseChannelOutputs();
        PluginManager::INSTANCE.Cleanup();
        Events::RemoveEventHandler(&bus);
        for (auto* c : commands) {
            // Taken out of the manager before the delete, which would otherwise leave it with a
            // dangling pointer.
            CommandManager::INSTANCE.removeCommand(c);
            delete c;
        }
        CommandManagerTestAccess::presets() = Json::Value();
        // Warnings left behind could satisfy hasWarning in a later test.
        for (const auto& w : WarningHolder::GetWarnings()) {
            WarningHolder::RemoveWarning(w);
        }
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        unsetenv("MEDIADIR");
    }

    void writePlaylist(const std::string& name, const std::string& body) {
        std::string path = dir + "/playlists/" + name + ".json";
        size_t slash = path.rfind('/');
        // Makes one folder level, enough for a name like "sub/inner". For a plain name the folder
        // already exists, and the failure of mkdir does no harm.
        mkdir(path.substr(0, slash).c_str(), 0775);
        ASSERT_TRUE(PutFileContents(path, body));
    }

    // A version 1 sequence file: frame f holds {id, f + 1, 0x5A, 0...}.
    void writeSequence(const std::string& name, uint8_t id, uint32_t frames, uint8_t stepMS,
                       uint32_t channels = 8, const std::string& mediaFile = "") {
        std::string vh;
        if (!mediaFile.empty()) {
            // The length counts itself (2 bytes), the two-letter code, the text and its closing
            // zero. A path of 17 characters gives 4 + 17 + 1 = 22, stored low byte first.
            uint16_t len = (uint16_t)(4 + mediaFile.size() + 1);
            vh += (char)(len & 0xFF);
            vh += (char)(len >> 8);
            vh += "mf";
            vh += mediaFile;
            vh += '\0';
        }
        // Rounds the header up to a multiple of 4: 28 + 22 = 50 becomes 52, while 28 without a
        // media file stays 28. The zero fill of the string below provides the padding.
        uint32_t headerLen = (uint32_t)((28 + vh.size() + 3) & ~3u);
        std::string data(headerLen, '\0');
        memcpy(&data[0], "PSEQ", 4);
        data[4] = (char)(headerLen & 0xFF);
        data[5] = (char)(headerLen >> 8);
        data[7] = 1;
        data[8] = 28;
        for (int i = 0; i < 4; i++) {
            data[10 + i] = (char)((channels >> (8 * i)) & 0xFF);
            data[14 + i] = (char)((frames >> (8 * i)) & 0xFF);
        }
        data[18] = (char)stepMS;
        data[24] = 1;
        data[25] = 2;
        memcpy(&data[28], vh.data(), vh.size());
        for (uint32_t f = 0; f < frames; f++) {
            std::string frame(channels, '\0');
            frame[0] = (char)id;
            // Only the low byte of the number fits. It starts at 1, so that the first frame
            // differs from a blank one.
            if (channels > 1) frame[1] = (char)((f + 1) & 0xFF);
            if (channels > 2) frame[2] = 0x5A;
            data += frame;
        }
        ASSERT_TRUE(PutFileContents(dir + "/sequences/" + name, data));
    }

    TestCommand* addCommand(const std::string& name,
                            std::function<void(const std::vector<std::string>&)> f = nullptr) {
        auto* c = new TestCommand(name, std::move(f));
        CommandManager::INSTANCE.addCommand(c);
        // The fixture owns the command, and the returned pointer is good until TearDown. The order
        // is that of the calls, so commands[0] is the first one added.
        commands.push_back(c);
        return c;
    }

    // Makes the preset `preset` run the command `commandName` with the
    // playlist's name.
    void presetRuns(const std::string& preset, const std::string& commandName) {
        Json::Value cmd;
        cmd["command"] = commandName;
        cmd["args"].append("%PLAYLIST_NAME%");
        // Appends, so a second call for the same preset adds another command and keeps the first.
        CommandManagerTestAccess::presets()[preset].append(cmd);
    }

    // Runs main-loop passes while the player plays; returns the 1-based
    // position seen before each pass.
    std::vector<int> drive(int maxPasses) {
        std::vector<int> seen;
        for (int i = 0; i < maxPasses && Player::INSTANCE.IsPlaying(); i++) {
            // Noted before the pass: two entries of 0 s give {1, 2}, and the pass that ends the
            // list adds nothing more.
            seen.push_back(Player::INSTANCE.GetPosition());
            Player::INSTANCE.Process();
        }
        return seen;
    }

    // The same with the running playlist's name.
    std::vector<std::pair<std::string, int>> driveNamed(int maxPasses) {
        std::vector<std::pair<std::string, int>> seen;
        for (int i = 0; i < maxPasses && Player::INSTANCE.IsPlaying(); i++) {
            seen.emplace_back(Player::INSTANCE.GetPlaylistName(), Player::INSTANCE.GetPosition());
            Player::INSTANCE.Process();
        }
        return seen;
    }

    bool hasWarning(const std::string& text) {
        for (const auto& w : WarningHolder::GetWarnings()) {
            // Compares the whole text; part of a warning is not enough.
            if (w == text) {
                return true;
            }
        }
        return false;
    }

    std::string dir;
    RecordingHandler bus;
    std::vector<TestCommand*> commands;
};

// With the recording output on channels 1-8: what the playlists sent.
class RecorderTest : public MediaDirTest {
protected:
    // Configures the recording output on channels 1-8 and loads it.
    void useRecorder() {
        PutFileContents(dir + "/config/co-other.json",
                        R"({"channelOutputs": [{"type": "Recorder", "enabled": 1,
                            "startChannel": 1, "channelCount": 8}]})");
        ASSERT_EQ(InitializeChannelOutputs(), 1);
        ASSERT_EQ(channelOutputs.size(), 1u);
        // RTLD_NOLOAD yields a handle only if the library is already loaded. It thus proves that
        // the configuration loaded the output, and reaches that same instance.
        void* lib = dlopen("librix-co-Recorder.so", RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(lib, nullptr);
        take = (void (*)(std::vector<uint8_t>*))dlsym(lib, "RecorderTake");
        // Gives back only the reference taken above; the function stays usable while the output
        // keeps the library loaded.
        dlclose(lib);
        ASSERT_NE(take, nullptr);
    }
    // The frames sent, as (sequence id, frame number), repeats of one frame
    // and blank frames left out.
    std::vector<std::pair<int, int>> framesSent() {
        std::vector<uint8_t> bytes;
        take(&bytes);
        std::vector<std::pair<int, int>> frames;
        // Three bytes make one frame: id, number + 1 and the mark. The bytes 2, 1, 0x5A become (2,
        // 0). An incomplete rest at the end is ignored.
        for (size_t i = 0; i + 2 < bytes.size(); i += 3) {
            if (bytes[i] == 0 || bytes[i + 2] != 0x5A) {
                continue;
            }
            std::pair<int, int> f(bytes[i], bytes[i + 1] - 1);
            // Drops only direct repeats, so a sequence that starts over shows its first frame
            // again.
            if (frames.empty() || frames.back() != f) {
                frames.push_back(f);
            }
        }
        return frames;
    }
    // Null until useRecorder has found the function, so framesSent must not be called before that.
    void (*take)(std::vector<uint8_t>*) = nullptr;
};

} // namespace rixtest
