#pragma once
/*
 * The five overlay commands, registered by the manager when its first model
 * is added. Each run takes the manager's apiLock (the text command excepted:
 * it hands on to the effect command, which takes it).
 *
 * Ownership: the command registry owns them once registered; the manager
 * that made them deletes those still alive when it goes.
 */

#include <functional>

#include "command.h"

class PixelOverlayManager;
class PixelOverlayModel;

class OverlayCommand : public Command {
public:
    OverlayCommand(const std::string& name, PixelOverlayManager* m);
    ~OverlayCommand() override;

protected:
    friend class PixelOverlayManager;
    // Under the manager's apiLock: looks up every comma-separated name
    // (error "No model found: <name>" before anything changes), then runs
    // the action on each in order; the first false gives `failed`.
    std::unique_ptr<Command::Result> forModels(const std::string& names,
                                               const std::function<bool(PixelOverlayModel*)>& action,
                                               const std::string& done,
                                               const std::string& failed = "");
    PixelOverlayManager* manager;
};

class EnableOverlayCommand : public OverlayCommand {
public:
    explicit EnableOverlayCommand(PixelOverlayManager* m);
    std::unique_ptr<Command::Result> run(const std::vector<std::string>& args) override;
};

class FillOverlayCommand : public OverlayCommand {
public:
    explicit FillOverlayCommand(PixelOverlayManager* m);
    std::unique_ptr<Command::Result> run(const std::vector<std::string>& args) override;
};

class TextOverlayCommand : public OverlayCommand {
public:
    explicit TextOverlayCommand(PixelOverlayManager* m);
    bool hidden() const override { return true; }
    std::unique_ptr<Command::Result> run(const std::vector<std::string>& args) override;
};

class ClearOverlayCommand : public OverlayCommand {
public:
    explicit ClearOverlayCommand(PixelOverlayManager* m);
    std::unique_ptr<Command::Result> run(const std::vector<std::string>& args) override;
};

class ApplyEffectOverlayCommand : public OverlayCommand {
public:
    explicit ApplyEffectOverlayCommand(PixelOverlayManager* m);
    std::unique_ptr<Command::Result> run(const std::vector<std::string>& args) override;
};
