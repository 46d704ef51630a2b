// Stand-ins until the effects, channel-tester and GPIO units provide these
// calls of the command socket. Each unit's own definition replaces its part
// of this file: delete the part (or the file) when it lands.

#include <cstdlib>
#include <cstring>

#include "channeltester/ChannelTester.h"
#include "effects.h"
#include "gpio.h"
#include "log.h"

// ---- effects: none can run yet ------------------------------------------------
int StopEffect(int id) {
    LogDebug(VB_EFFECT, "StopEffect(%d)\n", id);
    return 0;
}

int GetRunningEffects(const std::string& prefix, char** out) {
    std::string text = prefix + "\n";
    *out = strdup(text.c_str());
    return *out ? (int)text.size() : 0;
}

// ---- channel tester: no test pattern exists yet -------------------------------
int ChannelTester::SetupTest(std::string configText) {
    LogDebug(VB_CHANNELOUT, "ChannelTester::SetupTest()\n");
    LogDebug(VB_CHANNELOUT, "     %s\n", configText.c_str());
    return 0;
}

std::string ChannelTester::GetConfig() {
    return "{ \"enabled\": 0 }";
}

// ---- GPIO: no pin can be driven yet ---------------------------------------------
int SetupExtGPIO(int gpio, const char* mode) {
    LogDebug(VB_GPIO, "GPIO %d invalid mode %s\n", gpio, mode);
    return 1;
}

int ExtGPIO(int gpio, const char* mode, int) {
    LogDebug(VB_GPIO, "GPIO %d invalid mode %s\n", gpio, mode);
    return -1;
}
