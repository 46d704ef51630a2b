#include "command.h"

CommandManager CommandManager::INSTANCE;

std::unique_ptr<Command::Result> CommandManager::run(const Json::Value& command) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_runs.push_back(command);
    }
    m_ran.notify_all();
    return std::make_unique<Command::Result>("OK");
}

bool CommandManager::TriggerPreset(const std::string& name,
                                   const std::map<std::string, std::string>& keywords) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_presets.emplace_back(name, keywords);
    return false; // the stand-in has no presets
}

std::vector<Json::Value> CommandManager::WaitForRuns(size_t count,
                                                     std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_lock);
    m_ran.wait_for(lock, timeout, [&] { return m_runs.size() >= count; });
    return m_runs;
}

std::vector<std::pair<std::string, std::map<std::string, std::string>>> CommandManager::Presets() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_presets;
}

void CommandManager::Reset() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_runs.clear();
    m_presets.clear();
}
