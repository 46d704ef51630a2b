/*
 * Gives command tests a throwaway media directory and fake commands whose runs can be inspected.
 * TempMediaDir points MEDIADIR at a new directory and puts the old value back at the end, so code
 * that relies on the variable must run within its life. RecordingCommand writes its runs to a
 * RunLog, while SlowCommand hands out results that a test finishes through the shared SlowState.
 * The commands hold only references, so the log or state must outlive them and their results.
 * waitFor() lets a test wait for work on other threads.
 */
#pragma once
// Shared fixtures of the command tests: a temporary media directory and
// commands that record what they were run with.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command.h"

// MEDIADIR points at a fresh directory (with "config" and "events") for the
// object's life.
class TempMediaDir {
public:
    TempMediaDir() {
        // mkdtemp() replaces the X's in place, so this must be a writable array.
        char tmpl[] = "/tmp/rix-cmd-test-XXXXXX";
        const char* made = mkdtemp(tmpl);
        EXPECT_NE(made, nullptr);
        dir = made ? made : "";
        std::filesystem::create_directories(dir + "/config");
        std::filesystem::create_directories(dir + "/events");
        const char* old = getenv("MEDIADIR");
        hadOld = old != nullptr;
        // Copied, because the setenv() below may invalidate the pointer from getenv().
        oldValue = old ? old : "";
        setenv("MEDIADIR", dir.c_str(), 1);
    }
    ~TempMediaDir() {
        if (hadOld) {
            setenv("MEDIADIR", oldValue.c_str(), 1);
        } else {
            unsetenv("MEDIADIR");
        }
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // Plain joining, so rel has to start with a slash.
    std::string path(const std::string& rel) const { return dir + rel; }
    void write(const std::string& rel, const std::string& text) const {
        std::ofstream out(path(rel), std::ios::binary);
        out << text;
    }
    // A file that is missing or cannot be opened reads as an empty string.
    std::string read(const std::string& rel) const {
        std::ifstream in(path(rel), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void writePresets(const std::string& commandsJson) const {
        write("/config/commandPresets.json", "{\"commands\": " + commandsJson + "}");
    }

    std::string dir;

private:
    bool hadOld = false;
    std::string oldValue;
};

// Every run of every recorder sharing a log, in order: "name(arg,arg)".
struct RunLog {
    std::mutex lock;
    std::vector<std::string> calls;
    std::vector<std::vector<std::string>> args;

    void add(const std::string& name, const std::vector<std::string>& a) {
        std::lock_guard<std::mutex> l(lock);
        std::string joined;
        for (size_t i = 0; i < a.size(); ++i) {
            // A comma goes before each item but the first: Other run with 2 and 3 gives
            // Other(2,3), and Rec without arguments gives Rec().
            joined += (i ? "," : "") + a[i];
        }
        calls.push_back(name + "(" + joined + ")");
        args.push_back(a);
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> l(lock);
        return calls;
    }
};

class RecordingCommand : public Command {
public:
    RecordingCommand(const std::string& n, RunLog& l, bool* destroyed = nullptr)
        : Command(n), log(l), destroyedFlag(destroyed) {}
    ~RecordingCommand() override {
        if (destroyedFlag) {
            *destroyedFlag = true;
        }
    }
    std::unique_ptr<Result> run(const std::vector<std::string>& a) override {
        log.add(name, a);
        return std::make_unique<Result>("ran " + name);
    }

private:
    RunLog& log;
    bool* destroyedFlag;
};

// A result that stays unfinished until the test lets it finish.
struct SlowState {
    // Atomic because a result may be polled and destroyed on a thread other than the test's.
    std::atomic<bool> finish{false};
    std::atomic<bool> destroyed{false};
    std::atomic<int> polls{0};
    std::atomic<int> runs{0};
};

class SlowResult : public Command::Result {
public:
    explicit SlowResult(SlowState& s) : Result("slow"), state(s) {}
    ~SlowResult() override { state.destroyed = true; }
    bool isDone() override {
        // The count lets a test see that something is still driving the result.
        ++state.polls;
        return state.finish;
    }

private:
    SlowState& state;
};

class SlowCommand : public Command {
public:
    SlowCommand(const std::string& n, SlowState& s) : Command(n), state(s) {}
    std::unique_ptr<Result> run(const std::vector<std::string>&) override {
        ++state.runs;
        return std::make_unique<SlowResult>(state);
    }

private:
    SlowState& state;
};

// Polls `condition` for up to `limit`; real threads need a moment.
inline bool waitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // The deadline is checked after the condition, so a condition that already holds returns
        // at once, and one last try follows the final sleep.
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
