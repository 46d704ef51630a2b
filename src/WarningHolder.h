#pragma once
/*
 * User-visible warnings: texts shown in the status answers and handed to the
 * registered listeners (the event bus) by a notification thread whenever the
 * list changes. A warning may carry a time-out after which it goes away.
 * Every call is thread-safe; listeners are called on the notification thread.
 */

#include <list>
#include <string>

class WarningListener {
public:
    virtual ~WarningListener() = default;
    virtual void handleWarnings(const std::list<std::string>& warnings) = 0;
};

class WarningHolder {
public:
    static void AddWarning(const std::string& text);
    static void AddWarningTimeout(const std::string& text, int seconds);
    // Also called for texts that may not be present.
    static void RemoveWarning(const std::string& text);
    static std::list<std::string> GetWarnings();

    // The holder does not own the listener.
    static void AddWarningListener(WarningListener* listener);
    static void RemoveWarningListener(WarningListener* listener);

    static void StartNotifyThread();
    static void StopNotifyThread();
};
