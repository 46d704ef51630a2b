#include "Sequence.h"

#include <cstring>

#include "WarningHolder.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/channeloutputthread.h"
#include "command.h"
#include "common.h"
#include "log.h"
#include "mseq/MSEQFile.h"
#include "settings.h"

Sequence* sequence = nullptr;

Sequence::Sequence() : seqDataBuffer(new uint8_t[RIX_SEQ_DATA_SIZE]()) {
    seqData = seqDataBuffer.get();
    seqData[8388612] = 255;
}

Sequence::~Sequence() {
    seqFile.reset();
}

int Sequence::OpenSequenceFile(const std::string& filename, int startFrame, int startSecond) {
    LogDebug(VB_SEQUENCE, "OpenSequenceFile(%s, %d, %d)\n", filename.c_str(), startFrame,
             startSecond);
    if (filename.empty()) {
        LogErr(VB_SEQUENCE, "Empty Sequence Filename!\n");
        return 0;
    }
    std::lock_guard<std::recursive_mutex> lock(sequenceLock);
    if (seqFile && seqFilename == filename && seqStarting) {
        return 1;
    }
    if (IsSequenceRunning()) {
        CloseSequenceFile();
    }
    seqFile.reset();
    seqMSDuration = seqMSElapsed = seqMSRemaining = 0;
    seqPaused = 0;
    seqFilename = filename;
    std::string path = getRixMediaDir("/sequences/" + filename);
    if (!FileExists(path)) {
        LogErr(VB_SEQUENCE, "Sequence file %s does not exist\n", path.c_str());
        WarningHolder::AddWarningTimeout("Sequence file " + path + " does not exist\n", 60);
        seqFilename.clear();
        seqStarting = 0;
        return 0;
    }
    MSEQFile* f = MSEQFile::openMSEQFile(path);
    if (!f) {
        LogErr(VB_SEQUENCE,
               "Error opening sequence file: %s. MSEQFile::openMSEQFile returned NULL\n",
               path.c_str());
        seqFilename.clear();
        seqStarting = 0;
        return 0;
    }
    seqFile.reset(f);
    seqStepTime = f->seqStepTime;
    nextFrame = startFrame > 0 ? (uint32_t)startFrame : 0;
    if (startSecond >= 0) {
        nextFrame = (uint32_t)(((int64_t)startSecond * 1000) / seqStepTime);
    }
    seqMSDuration = seqMSRemaining = (int)(f->seqNumPeriods * (uint32_t)seqStepTime);
    SetChannelOutputRefreshRate(1000.0f / seqStepTime);
    seqStarting = 1;
    ReadSequenceData(true);
    StartChannelOutputThread();
    return 1;
}

void Sequence::StartSequence() {
    {
        std::lock_guard<std::recursive_mutex> lock(sequenceLock);
        if (!IsSequenceRunning() && seqFile) {
            seqStarting = 0;
        }
    }
    StartChannelOutputThread();
    CommandManager::INSTANCE.TriggerPreset("SEQUENCE_STARTED", {{"SEQUENCE_NAME", seqFilename}});
}

void Sequence::StartSequence(const std::string& filename, int startFrame) {
    std::lock_guard<std::recursive_mutex> lock(sequenceLock);
    if (seqFilename != filename) {
        CloseSequenceFile();
        OpenSequenceFile(filename, startFrame, -1);
        if (seqFilename != filename) {
            return;
        }
    }
    StartSequence();
}

void Sequence::CloseSequenceFile() {
    LogDebug(VB_SEQUENCE, "CloseSequenceFile() %s\n", seqFilename.c_str());
    std::lock_guard<std::recursive_mutex> lock(sequenceLock);
    if (seqFile) {
        seqFile.reset();
        CommandManager::INSTANCE.TriggerPreset("SEQUENCE_STOPPED", {{"SEQUENCE_NAME", seqFilename}});
    }
    seqFilename.clear();
    seqPaused = 0;
}

int Sequence::IsSequenceRunning() {
    return seqFile && seqStarting == 0 ? 1 : 0;
}

int Sequence::IsSequenceRunning(const std::string& filename) {
    std::lock_guard<std::recursive_mutex> lock(sequenceLock);
    return seqFilename == filename && IsSequenceRunning();
}

int Sequence::SequenceIsPaused() {
    return seqPaused;
}

void Sequence::ToggleSequencePause() {
    seqPaused = seqPaused ? 0 : 1;
}

void Sequence::ReadSequenceData(bool forceFirstFrame) {
    std::lock_guard<std::recursive_mutex> lock(sequenceLock);
    if (!forceFirstFrame && (seqStarting || !seqFile || seqPaused)) {
        return;
    }
    if (!seqFile) {
        return;
    }
    std::unique_ptr<MSEQFile::FrameData> frame(seqFile->getFrame(nextFrame));
    if (!frame) {
        seqMSElapsed = seqMSDuration;
        seqMSRemaining = 0;
        CloseSequenceFile();
        return;
    }
    frame->readFrame(seqData, RIX_CHANNEL_COUNT);
    SetChannelOutputFrameNumber((int)frame->frame);
    seqMSElapsed = (int)(frame->frame * (uint32_t)seqStepTime);
    seqMSRemaining = seqMSDuration - seqMSElapsed;
    nextFrame++;
}

void Sequence::SendSequenceData() {
    PrepareChannelData((char*)seqData);
    SendChannelData((const char*)seqData);
}

void Sequence::SendBlankingData() {
    std::lock_guard<std::recursive_mutex> lock(sequenceLock);
    for (const auto& r : GetOutputRanges(true)) {
        if (r.first < RIX_CHANNEL_COUNT) {
            uint32_t n = r.second;
            if (n > RIX_CHANNEL_COUNT - r.first) {
                n = RIX_CHANNEL_COUNT - r.first;
            }
            memset(seqData + r.first, 0, n);
        }
    }
    SendSequenceData();
}
