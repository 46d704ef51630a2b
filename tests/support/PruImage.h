#pragma once
/*
 * The file that stands in for the PRU memories and the DDR area in tests:
 * the code under test maps it through RIX_PRU_IMAGE, the test maps it too
 * and reads what was published. Header only.
 */

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Creates `path` (zeros, `size` bytes) and maps it shared; the mapping, to be
// released with munmap(mapping, size), or nullptr when any step failed.
inline uint8_t* MapPruImage(const std::string& path, size_t size) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0) {
        return nullptr;
    }
    void* m = ftruncate(fd, (off_t)size) == 0
                  ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                  : MAP_FAILED;
    close(fd);
    return m == MAP_FAILED ? nullptr : (uint8_t*)m;
}
