#pragma once
// Media made for the tests with ffmpeg and sox in a temporary media
// directory, SDL's disk audio driver writing what it plays to a file, and
// readers that measure that file (length, frequency, silent markers).

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace rixtest {

inline bool RunQuiet(const std::string& cmd) {
    return system(("{ " + cmd + "; } >/dev/null 2>&1").c_str()) == 0;
}

// Each second k of the song is a tone of 200 + 100·k Hz; from 1 s on each
// whole second starts with 80 ms of silence (a marker).
inline std::string SongExpr() {
    return "aevalsrc='if(gte(t\\,1)*lt(mod(t\\,1)\\,0.08)\\,0\\,0.5*sin(2*PI*(200+100*floor(t))*t))'";
}

// The media directory of one test binary, made once.
class MediaDir {
public:
    static MediaDir& get() {
        static MediaDir d;
        return d;
    }
    std::string root;
    std::string music() const { return root + "/music"; }
    std::string videos() const { return root + "/videos"; }

    // Makes `name` in music with an ffmpeg lavfi source, once.
    bool make(const std::string& folder, const std::string& name, const std::string& source,
              const std::string& extra = "") {
        const std::string path = root + "/" + folder + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) == 0) {
            return true;
        }
        return RunQuiet("ffmpeg -nostdin -y -f lavfi -i " + source + " " + extra + " '" + path +
                        "'");
    }

private:
    MediaDir() {
        char tmpl[] = "/tmp/rix-media-XXXXXX";
        root = mkdtemp(tmpl);
        for (const char* f : {"/music", "/videos", "/sequences", "/playlists", "/config",
                              "/logs", "/tmp"}) {
            mkdir((root + f).c_str(), 0775);
        }
        setenv("MEDIADIR", root.c_str(), 1);
    }
    ~MediaDir() { RunQuiet("rm -rf '" + root + "'"); }
};

// Interleaved samples as read back from the disk driver's file, channel 0 only.
struct WrittenAudio {
    std::vector<float> ch0;
    int rate = 44100;
    int channels = 2;

    // Reads `path` written in `format` ("s16", "s32", "f32").
    bool read(const std::string& path, const std::string& format, int rate_, int channels_) {
        rate = rate_;
        channels = channels_;
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            return false;
        }
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A WAV file: the samples follow the "data" chunk's header.
        if (bytes.size() >= 12 && memcmp(bytes.data(), "RIFF", 4) == 0) {
            size_t pos = 12;
            while (pos + 8 <= bytes.size() && memcmp(bytes.data() + pos, "data", 4) != 0) {
                uint32_t len;
                memcpy(&len, bytes.data() + pos + 4, 4);
                pos += 8 + len;
            }
            bytes.erase(bytes.begin(), bytes.begin() + (long)std::min(pos + 8, bytes.size()));
        }
        const int bps = format == "s16" ? 2 : 4;
        const size_t frames = bytes.size() / (bps * channels);
        ch0.resize(frames);
        for (size_t i = 0; i < frames; i++) {
            const char* p = bytes.data() + i * bps * channels;
            if (format == "s16") {
                int16_t v;
                memcpy(&v, p, 2);
                ch0[i] = v / 32768.0f;
            } else if (format == "s32") {
                int32_t v;
                memcpy(&v, p, 4);
                ch0[i] = (float)(v / 2147483648.0);
            } else {
                memcpy(&ch0[i], p, 4);
            }
        }
        return true;
    }
    // First and one past the last sample louder than the threshold.
    size_t firstSound(size_t from = 0) const {
        for (size_t i = from; i < ch0.size(); i++) {
            if (std::fabs(ch0[i]) > 0.01f) {
                return i;
            }
        }
        return ch0.size();
    }
    size_t lastSound() const {
        for (size_t i = ch0.size(); i > 0; i--) {
            if (std::fabs(ch0[i - 1]) > 0.01f) {
                return i;
            }
        }
        return 0;
    }
    // Frequency from upward zero crossings over [from, from + n).
    double frequency(size_t from, size_t n) const {
        int crossings = 0;
        for (size_t i = from + 1; i < from + n && i < ch0.size(); i++) {
            if (ch0[i - 1] < 0 && ch0[i] >= 0) {
                crossings++;
            }
        }
        return crossings * (double)rate / (double)n;
    }
    double peak(size_t from, size_t n) const {
        float m = 0;
        for (size_t i = from; i < from + n && i < ch0.size(); i++) {
            m = std::max(m, std::fabs(ch0[i]));
        }
        return m;
    }
    // Start samples of silent runs longer than `minMs` inside [from, to).
    std::vector<size_t> silences(size_t from, size_t to, int minMs) const {
        std::vector<size_t> out;
        const size_t minLen = (size_t)rate * minMs / 1000;
        size_t run = 0;
        for (size_t i = from; i < to && i < ch0.size(); i++) {
            if (std::fabs(ch0[i]) <= 0.01f) {
                run++;
            } else {
                if (run >= minLen) {
                    out.push_back(i - run);
                }
                run = 0;
            }
        }
        return out;
    }
};

} // namespace rixtest
