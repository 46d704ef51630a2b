#pragma once
/*
 * Effects: short sequence files run on top of the show.
 */

// Always 1.
int InitEffects();
// Running effects are not stopped at shut-down.
void CloseEffects();
