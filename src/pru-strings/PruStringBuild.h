#pragma once
/*
 * The build of the PRU string programs: the pin table and the chain of
 * data-pin switching routines the program sources include, the build flags,
 * and the build itself (a script run as a child, waited for by its pid);
 * and the wait for a string program to stop.
 * The generated files go to $RIX_PRU_TMPDIR, else /tmp, which the build
 * script inherits.
 *
 * Runs only on the thread that sets up the outputs.
 */

#include <cstdint>
#include <string>
#include <vector>

class PixelString;

namespace prustrings {

// Slot counts go up in fours to the program's 48: 0 stays 0, 1-4 give 4,
// 41-44 give 44, 45 and more give 48.
int RoundSlotCount(int count);

// The directory of the generated headers and the built programs.
std::string GeneratedDir();

struct PinSlot {
    bool used = false;  // the slot holds an output
    uint8_t bank = 0;
    uint8_t bit = 0;
};

// The pin table of one program; an empty slot j adds "-DNOOUT<j>" to flags.
std::string PinConfigurationText(const std::vector<PinSlot>& slots,
                                 std::vector<std::string>& flags);

// The switching routines of one group (slot s holds the output index
// slots[s], -1 when empty) and, appended to flags, the "-DFIRST_CHECK="
// flag. suffix is "" for the main program and "GPIO0_" for the bank-0 one.
std::string OutputLengthsText(const std::vector<int>& slots, int longestString,
                              const std::vector<PixelString*>& ports, const std::string& suffix,
                              std::vector<std::string>& flags);

// Writes a generated file anew: an old file or a planted link is removed
// first and the file is created exclusively, never followed. False (logged)
// when it cannot be written.
bool WriteGeneratedFile(const std::string& path, const std::string& text);

// Runs "/bin/bash script <extra> <common flags> <program flags>" after
// removing the old program, waits for that child, and is true only when
// the build ended with status 0 and left the program file. logName names
// the output in the debug line.
bool CompilePRUCode(const std::string& logName, const std::string& script,
                    const std::vector<std::string>& extraArgs,
                    const std::vector<std::string>& commonFlags,
                    const std::vector<std::string>& programFlags,
                    const std::string& programFile);
// The same for a build that makes several programs: all are removed first
// and all must be there afterwards.
bool CompilePRUCode(const std::string& logName, const std::string& script,
                    const std::vector<std::string>& extraArgs,
                    const std::vector<std::string>& commonFlags,
                    const std::vector<std::string>& programFlags,
                    const std::vector<std::string>& programFiles);

// Waits, at most 25 ms in 1 ms steps, for a program told to stop to put
// ack into word 2 of its control block.
void WaitForStopAck(const uint32_t* control, uint32_t ack);

}  // namespace prustrings
