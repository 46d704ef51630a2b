#pragma once
/*
 * Effect kinds that animate overlay models. Each kind is one process-wide
 * object found by name; applying it to a model installs a RunningEffect that
 * the manager's effect thread updates.
 *
 * Kinds: "Text" (args: Color, Font, FontSize, AntiAlias, Position,
 * PixelsPerSecond, Duration in s, Message).
 */

#include <string>
#include <vector>

#include <json/json.h>

class PixelOverlayModel;

class PixelOverlayEffect {
public:
    explicit PixelOverlayEffect(const std::string& n) : name(n) {}
    virtual ~PixelOverlayEffect() = default;

    // The kind's arguments, for user interfaces (a command description).
    virtual Json::Value getDescription() const;

    virtual bool apply(PixelOverlayModel* model, bool autoEnable,
                       const std::vector<std::string>& args);
    // The auto-enable text: "False" (any case) leaves the state alone,
    // anything else is handed on as true to the other form. A kind that
    // can use the state the text names overrides this one.
    virtual bool apply(PixelOverlayModel* model, const std::string& autoEnable,
                       const std::vector<std::string>& args);

    const std::string name;

    // Null when unknown.
    static PixelOverlayEffect* GetPixelOverlayEffect(const std::string& name);
    static std::vector<std::string> GetPixelOverlayEffects();
};
