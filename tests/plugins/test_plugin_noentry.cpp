// Exports a C function but no createPlugin for a loader to find.
extern "C" int notTheEntryPoint() {
    return 1;
}
