#include "gpio.h"

#include "log.h"

GPIOManager GPIOManager::INSTANCE;

// Sets up no inputs yet, so there is nothing to watch, poll or release.

void GPIOManager::Initialize(std::map<int, std::function<bool(int)>>&) {
    LogDebug(VB_GPIO, "GPIOManager::Initialize()\n");
}

void GPIOManager::CheckGPIOInputs() {}

void GPIOManager::Cleanup() {
    LogDebug(VB_GPIO, "GPIOManager::Cleanup()\n");
}
