#pragma once
/*
 * The output list, built from the configuration at start-up.
 */

// Always 1.
int InitializeChannelOutputs();
// Closes and deletes every output; the output thread must have stopped.
void CloseChannelOutputs();
