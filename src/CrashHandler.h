#pragma once
/*
 * Crash handling and usage statistics.
 */

#include <string>

// First thing in main.
void setupExceptionHandlers();
// Main loop's statistics countdown: "Startup" the first time, then "normal".
void PublishStatsBackground(const std::string& reason);
