#include "OutputMonitor.h"

OutputMonitor OutputMonitor::INSTANCE;

void OutputMonitor::AutoEnableOutputs() {}

void OutputMonitor::AutoDisableOutputs() {}
