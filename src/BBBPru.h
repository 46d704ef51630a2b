#pragma once
/*
 * One PRU co-processor of the board's processor: its data RAM, the other
 * PRU's data RAM and the shared RAM, a DDR area the PRU reads frames from,
 * and loading, starting and stopping its program.
 *
 * The memories are mapped with mmap; the program is started and stopped
 * through the kernel's remote-processor interface. A test (or a machine
 * without PRUs) names one file in RIX_PRU_IMAGE instead: PRU 0's data RAM at
 * offset 0, PRU 1's at 0x2000, the shared RAM at 0x4000 and the DDR area
 * from 0x8000, RIX_PRU_DDR_SIZE bytes (default 8 MiB) at the physical base
 * 0x80000000; programs are then checked but not started.
 *
 * Not thread-safe: one owner sets it up, runs, stops and deletes it.
 */

#include <cstddef>
#include <cstdint>
#include <string>

class BBBPru {
public:
    // `otherRam` and `sharedRam` also map the other PRU's data RAM and the
    // shared RAM. ok() tells whether every mapping worked (logged if not).
    BBBPru(int pru, bool otherRam = false, bool sharedRam = false);
    ~BBBPru();
    BBBPru(const BBBPru&) = delete;
    BBBPru& operator=(const BBBPru&) = delete;

    bool ok() const { return data_ram != nullptr && ddr != nullptr; }

    // Loads `program` and starts the PRU. Only a regular file owned by
    // root and not writable by group or others is loaded, as the PRU
    // reaches all of memory. False with an error line otherwise.
    bool run(const std::string& program);
    void stop();

    // Checks a program file as run() does; public for the outputs' tests.
    static bool ProgramIsTrusted(const std::string& program);

    static constexpr size_t kDataRamSize = 0x2000;
    static constexpr size_t kSharedRamSize = 0x3000;

    int pru;
    uint8_t* data_ram = nullptr;       // this PRU's data RAM
    uint8_t* other_data_ram = nullptr; // the other PRU's, when asked for
    uint8_t* shared_ram = nullptr;     // when asked for
    uint8_t* ddr = nullptr;            // the DDR area, virtual address
    uint32_t ddr_addr = 0;             // its physical address
    uint32_t ddr_size = 0;

private:
    bool MapImage(const char* image, bool otherRam, bool sharedRam);
    bool MapDevice(bool otherRam, bool sharedRam);
    std::string RemoteProcDir() const;

    bool imageMode = false;
    bool running = false;
    void* imageMap = nullptr;
    size_t imageSize = 0;
    void* ramMap = nullptr; // the PRU subsystem's memories, device mode
    size_t ramMapSize = 0;
    void* ddrMap = nullptr; // device mode
};
