#pragma once
/*
 * The brand's controller hardware on the SPI bus.
 */

// True when the hardware was found; with configure set it is also configured.
bool DetectMorvekHardware(bool configure);
