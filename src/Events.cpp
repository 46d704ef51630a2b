#include "Events.h"

#include "log.h"

// Holds no handlers or callbacks yet: nothing delivers messages to the bus.

void Events::AddEventHandler(EventHandler* handler) {
    LogDebug(VB_CONTROL, "Events::AddEventHandler(%p)\n", (void*)handler);
}

void Events::RemoveEventHandler(EventHandler* handler) {
    LogDebug(VB_CONTROL, "Events::RemoveEventHandler(%p)\n", (void*)handler);
}

void Events::AddCallback(const std::string& pattern,
                         std::function<void(const std::string&, const std::string&)>&&) {
    LogDebug(VB_CONTROL, "Events::AddCallback(%s)\n", pattern.c_str());
}

void Events::Ready() {
    LogDebug(VB_CONTROL, "Events::Ready()\n");
}

void Events::PrepareForShutdown() {
    LogDebug(VB_CONTROL, "Events::PrepareForShutdown()\n");
}
