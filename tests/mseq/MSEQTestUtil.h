#pragma once
// Helpers of the sequence-file tests: a temporary directory, little-endian
// byte building for hand-made files, and reading every frame back.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "mseq/MSEQFile.h"

namespace mseqtest {

typedef std::vector<uint8_t> Bytes;

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/mseqtest.XXXXXX";
        char* p = mkdtemp(tmpl);
        EXPECT_NE(p, nullptr);
        path = p ? p : "/tmp";
    }
    ~TempDir() {
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0) {
            ADD_FAILURE() << "could not remove " << path;
        }
    }
    std::string file(const std::string& name) const { return path + "/" + name; }

    std::string path;
};

inline void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char*)bytes.data(), (std::streamsize)bytes.size());
}

inline Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Appends little-endian numbers and text to a byte vector.
struct ByteWriter {
    Bytes b;
    ByteWriter& u8(uint32_t v) {
        b.push_back((uint8_t)v);
        return *this;
    }
    ByteWriter& u16(uint32_t v) { return u8(v & 0xFF).u8((v >> 8) & 0xFF); }
    ByteWriter& u24(uint32_t v) { return u16(v & 0xFFFF).u8((v >> 16) & 0xFF); }
    ByteWriter& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    ByteWriter& u64(uint64_t v) { return u32((uint32_t)v).u32((uint32_t)(v >> 32)); }
    ByteWriter& text(const std::string& s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    ByteWriter& bytes(const Bytes& d) {
        b.insert(b.end(), d.begin(), d.end());
        return *this;
    }
    ByteWriter& padTo(size_t n) {
        b.resize(std::max(b.size(), n), 0);
        return *this;
    }
};

// A version 2 fixed header (32 bytes) as the format's table lays it out.
inline ByteWriter v2Header(uint32_t dataOffset, uint8_t minor, uint32_t varStart,
                           uint32_t channels, uint32_t frames, uint8_t step, uint8_t compression,
                           uint32_t slots, uint8_t ranges, uint64_t id) {
    ByteWriter w;
    w.text("PSEQ").u16(dataOffset).u8(minor).u8(2).u16(varStart).u32(channels).u32(frames);
    w.u8(step).u8(0).u8(compression | ((slots >> 4) & 0xF0)).u8(slots & 0xFF).u8(ranges).u8(0);
    w.u64(id);
    return w;
}

// A frame pattern that compresses like light data: runs and ramps.
inline uint8_t patternByte(uint32_t frame, uint32_t channel) {
    return (uint8_t)((channel / 3 + frame * 5) % 64 + ((channel % 3) == 0 ? 128 : 0));
}

// Every frame of `file`, read into a `width`-byte channel buffer each time.
inline std::vector<Bytes> readAll(MSEQFile& file, uint32_t width) {
    std::vector<Bytes> out;
    for (uint32_t f = 0; f < file.seqNumPeriods; ++f) {
        Bytes buf(width, 0);
        std::unique_ptr<MSEQFile::FrameData> fd(file.getFrame(f));
        EXPECT_TRUE(fd) << "frame " << f;
        if (fd) {
            EXPECT_TRUE(fd->readFrame(buf.data(), width)) << "frame " << f;
        }
        out.push_back(buf);
    }
    return out;
}

} // namespace mseqtest
