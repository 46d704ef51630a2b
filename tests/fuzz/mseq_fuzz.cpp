// Fuzz target for sequence files: open a file of arbitrary bytes, read its
// frames as the player and the utility do, and write what was read into a
// memory file. Built with libFuzzer (clang), see scripts/fuzz-mseq.sh.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "log.h"
#include "mseq/MSEQFile.h"

namespace {

// Frames are copied into a buffer this wide; files may claim more.
constexpr uint32_t kChannels = 65536;
// Frames read per input: enough to cross several blocks.
constexpr uint32_t kFramesRead = 24;

int memFd = -1;
std::string memPath;
std::vector<uint8_t> channelData(kChannels);

void readFrame(MSEQFile& file, uint32_t frame) {
    std::unique_ptr<MSEQFile::FrameData> fd(file.getFrame(frame));
    if (fd) {
        fd->readFrame(channelData.data(), kChannels);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every message is formatted (so bad format arguments show) but not written.
    SetLogFile("", false);
    RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_EXCESS);
    memFd = memfd_create("mseq-fuzz", 0);
    if (memFd < 0) {
        return 1;
    }
    memPath = "/proc/self/fd/" + std::to_string(memFd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (ftruncate(memFd, 0) != 0 || pwrite(memFd, data, size, 0) != (ssize_t)size) {
        return 0;
    }
    std::unique_ptr<MSEQFile> file(MSEQFile::openMSEQFile(memPath));
    if (!file) {
        return 0;
    }
    file->getMediaFilename();
    std::vector<MSEQFile::FrameTrigger> triggers;
    for (const auto& h : file->variableHeaders) {
        if (h.code[0] == 'F' && (h.code[1] == 'C' || h.code[1] == 'E')) {
            MSEQFile::parseFrameTriggers(h, triggers);
        }
    }
    uint32_t frames = file->seqNumPeriods;
    file->prepareRead({{0, kChannels}}, 0);
    for (uint32_t f = 0; f < frames && f < kFramesRead; ++f) {
        readFrame(*file, f);
    }
    if (frames) {
        readFrame(*file, frames - 1); // a seek to the end
        readFrame(*file, frames / 2); // and back
    }
    readFrame(*file, frames); // past the end

    // What was read can be written again (into memory), whatever the header said.
    if (file->getMaxChannel() <= kChannels) {
        for (auto type : {MSEQFile::CompressionType::none, MSEQFile::CompressionType::zstd}) {
            std::unique_ptr<MSEQFile> out(MSEQFile::createMSEQFile("-memory-", 2, type, 1));
            out->enableMinorVersionFeatures(2);
            out->initializeFromMSEQ(*file);
            if (out->writeHeader()) {
                for (uint32_t f = 0; f < frames && f < 3; ++f) {
                    out->addFrame(f, channelData.data());
                }
                out->finalize();
            }
        }
    }
    return 0;
}
