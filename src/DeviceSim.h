#pragma once
/*
 * Trying a configuration without hardware: with RIX_DEVICE_SIM=<file> in
 * the environment every SPI device, I2C bus and GPIO pin is simulated, and
 * each operation appends one line to <file>:
 *
 *   <us> spi 0.<cs> open <hz>          <us> spi 0.<cs> tx <bytes>
 *   <us> i2c <bus> <aa> open           <us> i2c <bus> <aa> w <rr> <bytes>
 *   <us> i2c <bus> <aa> r <rr> <vv>    <us> gpio <n> mode <mode> out|in
 *   <us> gpio <n> set 0|1              <us> gpio <n> pwm-setup <period>
 *   <us> gpio <n> pwm <value>
 *
 * us is CLOCK_MONOTONIC microseconds, numbers are decimal, aa, rr, vv and
 * bytes lowercase hex, two digits a byte. A tx line is one whole transfer
 * (chip select asserted to released); a w line one byte write or one whole
 * block. Each line is one write(2) to a file opened with O_APPEND, so lines
 * from several threads never interleave.
 *
 * The simulated pins are GPIO 0 to 511, all with PWM; a simulated I2C read
 * gives the register's last written value (0 at start).
 */

#include <string>

namespace DeviceSim {

// When RIX_DEVICE_SIM is set: opens the trace, installs the simulated SPI,
// I2C and GPIO backends, raises a user warning and returns true. Otherwise
// installs nothing and returns false. Main thread, once, at start-up, in
// place of choosing the board's pin provider.
bool InstallFromEnvironment(const std::string& processTag);

// Appends "<us> <text>\n" to the trace (thread-safe; nothing without one).
void Trace(const std::string& text);

// Lowercase hex, two digits a byte.
std::string Hex(const unsigned char* data, size_t length);

} // namespace DeviceSim
