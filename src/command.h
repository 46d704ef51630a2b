#pragma once
/*
 * Stand-in for the command registry, holding only what the scheduler calls:
 * running a JSON command object and triggering a command preset. The real
 * unit replaces this file and command.cpp; the scheduler's tests read the
 * members marked "stand-in only".
 *
 * Thread-safe: scheduled commands run on their own threads.
 */

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

class Command {
public:
    // What a command answers; the caller of `run` owns it.
    class Result {
    public:
        explicit Result(const std::string& text) : m_result(text) {}
        virtual ~Result() = default;
        virtual bool isDone() { return true; }
        virtual bool isError() { return false; }
        virtual const std::string& get() { return m_result; }

    protected:
        std::string m_result;
    };
};

class CommandManager {
public:
    static CommandManager INSTANCE;

    // {"command", "args", "multisyncCommand", "multisyncHosts"}. Any thread.
    std::unique_ptr<Command::Result> run(const Json::Value& command);
    // False when there is no preset of that name. Runs on the calling thread.
    bool TriggerPreset(const std::string& name, const std::map<std::string, std::string>& keywords);

    // ---- stand-in only ------------------------------------------------------
    // Waits up to `timeout` until at least `count` commands have run; returns
    // a copy of all run so far, in the order they ran.
    std::vector<Json::Value> WaitForRuns(size_t count, std::chrono::milliseconds timeout);
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> Presets();
    void Reset();

private:
    std::mutex m_lock;
    std::condition_variable m_ran;
    std::vector<Json::Value> m_runs;
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> m_presets;
};
