#pragma once
// Little-endian field access for sequence-file headers. Callers check the
// bounds; these only assemble and split the bytes.

#include <cstdint>
#include <cstdlib>

namespace mseq {

inline uint32_t get16(const uint8_t* p) { return p[0] | (p[1] << 8); }
inline uint32_t get24(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16); }
inline uint32_t get32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
inline uint64_t get64(const uint8_t* p) { return (uint64_t)get32(p) | ((uint64_t)get32(p + 4) << 32); }

inline void put16(uint8_t* p, uint32_t v) {
    p[0] = v & 0xFF;
    p[1] = (v >> 8) & 0xFF;
}
inline void put24(uint8_t* p, uint32_t v) {
    put16(p, v);
    p[2] = (v >> 16) & 0xFF;
}
inline void put32(uint8_t* p, uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}
inline void put64(uint8_t* p, uint64_t v) {
    put32(p, (uint32_t)v);
    put32(p + 4, (uint32_t)(v >> 32));
}

inline uint64_t roundTo4(uint64_t v) { return (v + 3) & ~(uint64_t)3; }

// A malloc'ed byte buffer that frees itself; move-only.
class Buffer {
public:
    Buffer() = default;
    explicit Buffer(uint64_t size) { allocate(size); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& o) noexcept : m_data(o.m_data), m_size(o.m_size) {
        o.m_data = nullptr;
        o.m_size = 0;
    }
    Buffer& operator=(Buffer&& o) noexcept {
        if (this != &o) {
            free(m_data);
            m_data = o.m_data;
            m_size = o.m_size;
            o.m_data = nullptr;
            o.m_size = 0;
        }
        return *this;
    }
    ~Buffer() { free(m_data); }

    // False when the allocation failed; the old contents are then kept.
    bool allocate(uint64_t size) {
        uint8_t* p = (uint8_t*)malloc(size ? size : 1);
        if (!p) {
            return false;
        }
        free(m_data);
        m_data = p;
        m_size = size;
        return true;
    }
    // Grows keeping the contents; false when the allocation failed.
    bool grow(uint64_t size) {
        if (size <= m_size) {
            return true;
        }
        uint8_t* p = (uint8_t*)realloc(m_data, size);
        if (!p) {
            return false;
        }
        m_data = p;
        m_size = size;
        return true;
    }
    void reset() {
        free(m_data);
        m_data = nullptr;
        m_size = 0;
    }

    uint8_t* data() const { return m_data; }
    uint64_t size() const { return m_size; }

private:
    uint8_t* m_data = nullptr;
    uint64_t m_size = 0;
};

} // namespace mseq
