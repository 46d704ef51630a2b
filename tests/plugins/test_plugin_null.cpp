/*
 * Exports a createPlugin whose result is null instead of a plug-in.
 */
#include "Plugins.h"
extern "C" RixPlugins::Plugin* createPlugin() {
    return nullptr;
}
