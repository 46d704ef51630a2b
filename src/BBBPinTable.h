#pragma once
/*
 * The BeagleBone Black's header pins that carry a GPIO: name ("P8-03"),
 * GPIO bank and bit (kernel GPIO number 32 x bank + bit, line `bit` of GPIO
 * chip `bank`) and, for pins a PRU can drive, the bit of the PRU's output
 * register. P9-91 and P9-92 are the second processor balls wired to P9-41
 * and P9-42.
 *
 * BBBPin drives one of them: configPin selects the pin's function through
 * the kernel's pin-multiplexing state file of that pin, and for the GPIO
 * modes also requests the line; values go through the GPIO line.
 */

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "GPIODCapabilities.h"

struct BBBPinRow {
    const char* name;
    uint8_t bank;
    uint8_t bit;
    int8_t pruOut; // -1 when no PRU drives the pin

    int kernelGpio() const { return 32 * bank + bit; }
};

// All rows, P8 then P9, in header order.
const BBBPinRow* BBBPinRows(size_t& count);
// Null when the board has no such pin.
const BBBPinRow* FindBBBPinByName(const std::string& name);
const BBBPinRow* FindBBBPinByGPIO(int kernelGpio);

class BBBPin : public GPIODCapabilities {
public:
    explicit BBBPin(const BBBPinRow& row);
    // False with a log line when the pin's mode could not be set (no pin
    // multiplexing on this machine, or a mode the kernel refuses).
    bool configPin(const std::string& mode = "gpio", bool output = true) const override;

private:
    bool setMux(const std::string& mode) const;
};

// One pin object per row, in table order; the caller owns them.
std::vector<std::unique_ptr<BBBPin>> MakeBBBPins();
