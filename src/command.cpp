#include "command.h"

#include <memory>

#include "common.h"
#include "log.h"

CommandManager CommandManager::INSTANCE;

CommandManager::~CommandManager() {
    Cleanup();
}

void CommandManager::addCommand(Command* cmd) {
    if (cmd) {
        commands[cmd->name] = cmd;
    }
}

void CommandManager::removeCommand(Command* cmd) {
    if (!cmd) {
        return;
    }
    auto it = commands.find(cmd->name);
    if (it != commands.end() && it->second == cmd) {
        commands.erase(it);
    }
}

void CommandManager::Cleanup() {
    while (!commands.empty()) {
        Command* c = commands.begin()->second;
        commands.erase(commands.begin());
        delete c;
    }
}

Command::Result* CommandManager::run(const std::string& name, const std::vector<std::string>& args) {
    auto it = commands.find(name);
    if (it == commands.end()) {
        LogWarn(VB_COMMAND, "No command found for \"%s\"\n", name.c_str());
        return new Command::ErrorResult("No Command: " + name);
    }
    LogDebug(VB_COMMAND, "Running command \"%s\"\n", name.c_str());
    return it->second->run(args);
}

Command::Result* CommandManager::run(const std::string& name, const Json::Value& args) {
    std::vector<std::string> texts;
    if (args.isArray()) {
        for (Json::ArrayIndex i = 0; i < args.size(); i++) {
            texts.push_back(args[i].isNull() ? std::string() : args[i].asString());
        }
    }
    return run(name, texts);
}

Command::Result* CommandManager::run(const Json::Value& command) {
    if (!command.isObject()) {
        return new Command::ErrorResult("Invalid command");
    }
    std::string name = command.isMember("command") && command["command"].isString()
                           ? command["command"].asString()
                           : std::string();
    return run(name, command.isMember("args") ? command["args"] : Json::Value());
}

bool CommandManager::TriggerPreset(const std::string& name,
                                   const std::map<std::string, std::string>& keywords) {
    if (!presets.isObject() || !presets.isMember(name) || !presets[name].isArray()) {
        return false;
    }
    Json::Value list = presets[name];
    for (Json::ArrayIndex i = 0; i < list.size(); i++) {
        Json::Value cmd = list[i];
        if (cmd.isObject() && cmd.isMember("args") && cmd["args"].isArray()) {
            for (Json::ArrayIndex a = 0; a < cmd["args"].size(); a++) {
                if (cmd["args"][a].isString()) {
                    cmd["args"][a] = ReplaceKeywords(cmd["args"][a].asString(), keywords);
                }
            }
        }
        std::unique_ptr<Command::Result> r(run(cmd));
    }
    return true;
}

bool CommandManager::TriggerPreset(const std::string& name) {
    return TriggerPreset(name, {});
}
