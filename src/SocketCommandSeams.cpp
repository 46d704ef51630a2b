// Stand-ins until the GPIO unit provides these calls of the command socket:
// delete this file when its own definitions land.

#include "gpio.h"
#include "log.h"

// ---- GPIO: no pin can be driven yet ---------------------------------------------
int SetupExtGPIO(int gpio, const char* mode) {
    LogDebug(VB_GPIO, "GPIO %d invalid mode %s\n", gpio, mode);
    return 1;
}

int ExtGPIO(int gpio, const char* mode, int) {
    LogDebug(VB_GPIO, "GPIO %d invalid mode %s\n", gpio, mode);
    return -1;
}
