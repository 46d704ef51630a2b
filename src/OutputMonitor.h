#pragma once
/*
 * The output-port monitor of boards with switchable, fused pixel ports.
 * This build knows no such ports: enabling and disabling switch nothing.
 */

class OutputMonitor {
public:
    static OutputMonitor INSTANCE;

    void AutoEnableOutputs();
    void AutoDisableOutputs();
};
