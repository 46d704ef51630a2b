#pragma once
/*
 * The five overlay commands, registered by the manager when its first model
 * is added. Each run takes the manager's apiLock (the text command excepted:
 * it hands on to the effect command, which takes it).
 *
 * Ownership: the command registry owns them once registered; the manager
 * that made them deletes those still alive when it goes.
 */

#include "command.h"

class PixelOverlayManager;

class OverlayCommand : public Command {
public:
    OverlayCommand(const std::string& name, PixelOverlayManager* m);
    ~OverlayCommand() override;

protected:
    friend class PixelOverlayManager;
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
