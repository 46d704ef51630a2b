#pragma once
/*
 * A small show for tests that play one through the daemon: a sequence file
 * whose channel values come from a function of frame and channel, so a
 * receiver can tell every frame's bytes, and a playlist of that sequence.
 * Header only: the tests that use it link the core library already.
 */

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "common.h"
#include "mseq/MSEQFile.h"

// A fresh media directory made from `tmpl` (ending in "XXXXXX") with the
// folders `subdirs` ("/config", "/sequences", ...) in it; "" when the
// directory could not be made.
inline std::string MakeMediaDir(std::string tmpl, std::initializer_list<const char*> subdirs) {
    if (!mkdtemp(&tmpl[0])) {
        return "";
    }
    for (const char* d : subdirs) {
        mkdir((tmpl + d).c_str(), 0775);
    }
    return tmpl;
}

// Writes `frames` frames of `channels` channels, `stepMs` apart, compressed
// with zstd. False when the file could not be written.
inline bool WriteTestSequence(const std::string& path, uint32_t frames, uint32_t channels,
                              int stepMs, const std::function<uint8_t(uint32_t, uint32_t)>& value) {
    std::unique_ptr<MSEQFile> f(
        MSEQFile::createMSEQFile(path, 2, MSEQFile::CompressionType::zstd, 1));
    if (!f) {
        return false;
    }
    f->seqNumPeriods = frames;
    f->seqChannelCount = channels;
    f->seqStepTime = stepMs;
    if (!f->writeHeader()) {
        return false;
    }
    std::vector<uint8_t> frame(channels);
    for (uint32_t fr = 0; fr < frames; ++fr) {
        for (uint32_t c = 0; c < channels; ++c) {
            frame[c] = value(fr, c);
        }
        f->addFrame(fr, frame.data());
    }
    return f->finalize();
}

// "<mediaDir>/playlists/<name>.json": one entry playing `sequence`.
inline bool WriteOneSequencePlaylist(const std::string& mediaDir, const std::string& name,
                                     const std::string& sequence) {
    return PutFileContents(mediaDir + "/playlists/" + name + ".json",
                           "{\"name\": \"" + name + "\", \"mainPlaylist\": [\n"
                           "    {\"type\": \"sequence\", \"sequenceName\": \"" +
                               sequence + "\"}]}");
}
