/*
 * Describes the overlay commands' arguments and turns each command's list of strings into calls on
 * overlay models. A constructor declares the arguments, and the matching run reads them purely by
 * position, so the two must change together. Runs that act on models check the argument count,
 * prepare what all models share, then pass a lambda to forModels, which finds the models and
 * applies it under the manager's lock. The text command touches no model itself: it rearranges its
 * arguments and runs the effect command through the command registry.
 */
#include "overlays/PixelOverlayCommands.h"

#include <mutex>

#include "common.h"
#include "overlays/PixelOverlay.h"
#include "overlays/PixelOverlayModel.h"

namespace {

Command::CommandArg arg(const std::string& name, const std::string& type,
                        const std::string& description) {
    return Command::CommandArg(name, type, description);
}

// The argument's name serves as its description too, and the choices come from a URL rather than a
// fixed list.
Command::CommandArg modelArg(const std::string& name, const std::string& type) {
    Command::CommandArg a = arg(name, type, name);
    a.contentListUrl = "api/models?simple=true";
    return a;
}

Command::CommandArg listArg(const std::string& name, const std::string& description,
                            std::vector<std::string> contents, const std::string& def = "") {
    Command::CommandArg a = arg(name, "string", description);
    a.contentList = std::move(contents);
    a.defaultValue = def;
    return a;
}

// The bounds only describe the argument; the run methods below don't check them, and text commands
// pass the value on as a string.
Command::CommandArg intArg(const std::string& name, const std::string& description, int min,
                           int max, const std::string& def) {
    Command::CommandArg a = arg(name, "int", description);
    a.min = min;
    a.max = max;
    a.defaultValue = def;
    return a;
}

Command::CommandArg boolArg(const std::string& name, const std::string& description) {
    Command::CommandArg a = arg(name, "bool", description);
    a.defaultValue = "false";
    return a;
}

Command::CommandArg colorArg() {
    Command::CommandArg a = arg("Color", "color", "Color");
    a.defaultValue = "#FF0000";
    return a;
}

std::unique_ptr<Command::Result> error(const std::string& text) {
    return std::make_unique<Command::ErrorResult>(text);
}

} // namespace

OverlayCommand::OverlayCommand(const std::string& name, PixelOverlayManager* m)
    : Command(name), manager(m) {}

std::unique_ptr<Command::Result> OverlayCommand::forModels(
    const std::string& names, const std::function<bool(PixelOverlayModel*)>& action,
    const std::string& done, const std::string& failed) {
    // Held until return, so the raw pointers gathered below are used under the same lock as the
    // lookup. An action must not take apiLock itself: a std::mutex cannot be locked twice by one
    // thread.
    std::lock_guard<std::mutex> l(manager->apiLock);
    // Every name is looked up before any model changes.
    std::vector<PixelOverlayModel*> models;
    for (const auto& n : split(names, ',')) {
        PixelOverlayModel* m = manager->getModel(n);
        if (!m) {
            return error("No model found: " + n);
        }
        // A name given twice is stored twice, so its action runs twice.
        models.push_back(m);
    }
    for (auto* m : models) {
        if (!action(m)) {
            // Stops at the first failure; models handled earlier are not rolled back and later
            // ones are not touched.
            return error(failed);
        }
    }
    return std::make_unique<Command::Result>(done);
}

OverlayCommand::~OverlayCommand() {
    // With a null manager there is nobody to tell. By now the derived part of the command is
    // already destroyed, so forgetCommand must not rely on anything beyond this base object.
    if (manager) {
        manager->forgetCommand(this);
    }
}

EnableOverlayCommand::EnableOverlayCommand(PixelOverlayManager* m)
    : OverlayCommand("Overlay Model State", m) {
    args.push_back(modelArg("Model", "multistring"));
    args.push_back(
        listArg("State", "State", {"Disabled", "Enabled", "Transparent", "TransparentRGB"}));
}

std::unique_ptr<Command::Result> EnableOverlayCommand::run(const std::vector<std::string>& a) {
    if (a.size() != 2) {
        return error("Command needs 2 arguments, found " + std::to_string(a.size()));
    }
    // Built once, before the lock is taken. The lambda may capture it by reference because
    // forModels finishes with the action before it returns.
    const PixelOverlayState state(a[1]);
    return forModels(a[0], [&](PixelOverlayModel* m) {
        m->setState(state);
        return true;
    }, "Model State Set");
}

FillOverlayCommand::FillOverlayCommand(PixelOverlayManager* m)
    : OverlayCommand("Overlay Model Fill", m) {
    args.push_back(modelArg("Model", "multistring"));
    args.push_back(
        listArg("State", "State", {"Don't Set", "Enabled", "Transparent", "TransparentRGB"}));
    args.push_back(colorArg());
}

std::unique_ptr<Command::Result> FillOverlayCommand::run(const std::vector<std::string>& a) {
    if (a.size() != 2 && a.size() != 3) {
        return error("Command needs 2 or 3 arguments, found " + std::to_string(a.size()));
    }
    // The state is the optional middle argument: two arguments mean model and colour, three mean
    // model, state and colour. The colour is therefore the last one in both forms.
    const std::string state = a.size() == 3 ? a[1] : "Don't Set";
    const uint32_t color = PixelOverlayManager::mapColor(a.size() == 3 ? a[2] : a[1]);
    // Splits 0xRRGGBB into bytes: 0xFF8000 gives r 255, g 128, b 0.
    const int r = (color >> 16) & 0xFF, g = (color >> 8) & 0xFF, b = color & 0xFF;
    return forModels(a[0], [&](PixelOverlayModel* m) {
        if (state != "Don't Set") {
            m->setState(PixelOverlayState(state));
        }
        // The flush follows only a successful buffer fill; otherwise the colour goes straight to
        // the model's data.
        if (m->fillOverlayBuffer(r, g, b)) {
            m->flushOverlayBuffer();
        } else {
            m->fillData(r, g, b); // no shared area to be had: fill the model itself
        }
        return true;
    }, "Models Filled");
}

TextOverlayCommand::TextOverlayCommand(PixelOverlayManager* m)
    : OverlayCommand("Overlay Model Text", m) {
    // The six arguments from Color to Speed are copied as one block by run, so their order must
    // also suit the text effect.
    args.push_back(modelArg("Model", "string"));
    args.push_back(colorArg());
    Command::CommandArg font = arg("Font", "string", "Font");
    font.contentListUrl = "api/overlays/fonts";
    args.push_back(font);
    args.push_back(intArg("FontSize", "FontSize", 4, 100, "18"));
    args.push_back(boolArg("FontAntiAlias", "Anti-Aliased"));
    args.push_back(listArg("Position", "Position",
                           {"Center", "Right to Left", "Left to Right", "Bottom to Top",
                            "Top to Bottom"}));
    args.push_back(intArg("Speed", "Scroll Speed", 0, 200, "10"));
    args.push_back(boolArg("AutoEnable", "Auto Enable/Disable Model"));
    Command::CommandArg text = arg("Text", "string", "Text");
    text.adjustable = true;
    args.push_back(text);
}

std::unique_ptr<Command::Result> TextOverlayCommand::run(const std::vector<std::string>& a) {
    if (a.size() < 8) {
        return error("Command needs 9 arguments, found " + std::to_string(a.size()));
    }
    // The eight-argument form has no AutoEnable: a[7] is then the text, and "true" stands in for
    // the missing value. With nine, a[7] is AutoEnable and a[8] the text.
    const bool nine = a.size() >= 9;
    std::vector<std::string> effectArgs = {a[0], nine ? a[7] : "true", "Text"};
    // Copies a[1] to a[6], the end being exclusive. The result has 11 entries: models,
    // auto-enable, "Text", these six, "0" and the text. The effect command strips the first three
    // and hands the other eight to the effect.
    effectArgs.insert(effectArgs.end(), a.begin() + 1, a.begin() + 7);
    effectArgs.push_back("0");
    effectArgs.push_back(nine ? a[8] : a[7]);
    // The name must match the one ApplyEffectOverlayCommand passes to its base constructor.
    // apiLock must not be held here, since that command locks it.
    return CommandManager::INSTANCE.run("Overlay Model Effect", effectArgs);
}

ClearOverlayCommand::ClearOverlayCommand(PixelOverlayManager* m)
    : OverlayCommand("Overlay Model Clear", m) {
    args.push_back(modelArg("Model", "multistring"));
}

std::unique_ptr<Command::Result> ClearOverlayCommand::run(const std::vector<std::string>& a) {
    // Several models still count as one argument, because their names are joined by commas.
    if (a.size() != 1) {
        return error("Command needs 1 argument, found " + std::to_string(a.size()));
    }
    return forModels(a[0], [](PixelOverlayModel* m) {
        m->clear();
        return true;
    }, "Models Cleared");
}

ApplyEffectOverlayCommand::ApplyEffectOverlayCommand(PixelOverlayManager* m)
    : OverlayCommand("Overlay Model Effect", m) {
    args.push_back(modelArg("Models", "multistring"));
    args.push_back(listArg("AutoEnable", "Auto Enable/Disable",
                           {"False", "Enabled", "Transparent", "Transparent RGB"}, "Enabled"));
    // Declared last because the chosen effect's own arguments follow it, from index 3 on.
    Command::CommandArg effect = arg("Effect", "subcommand", "Effect");
    effect.contentListUrl = "api/overlays/effects/";
    args.push_back(effect);
}

std::unique_ptr<Command::Result> ApplyEffectOverlayCommand::run(
    const std::vector<std::string>& a) {
    if (a.size() < 3) {
        return error("Command needs at least 3 arguments, found " + std::to_string(a.size()));
    }
    // The size check above keeps begin() + 3 within range; exactly three arguments give an empty
    // list.
    const std::vector<std::string> effectArgs(a.begin() + 3, a.end());
    // Models before one that fails keep their effect.
    return forModels(a[0], [&](PixelOverlayModel* m) {
        return m->applyEffect(a[1], a[2], effectArgs);
    }, "Model Effect Started", "Could not start effect: " + a[2]);
}
