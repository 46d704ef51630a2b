#include "effects.h"

#include "log.h"

int InitEffects() {
    LogDebug(VB_EFFECT, "InitEffects()\n");
    return 1;
}

void CloseEffects() {}
