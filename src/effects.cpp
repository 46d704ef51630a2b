/*
 * Keeps a table of open sequence files and, once per composed frame, copies one frame of each onto
 * the channel buffer. The start functions validate a name, open the file and end in the overload
 * that takes a file and fills a slot. A stop frees the slot at once but leaves the channels to be
 * zeroed in clearRanges, which OverlayEffects drains before it draws. The table, its count and
 * those ranges change together under effectsLock. That mutex is not recursive, so functions that
 * lock it themselves must not be called while it is held.
 */
#include "effects.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Events.h"
#include "Sequence.h"
#include "channeloutput/channeloutputthread.h"
#include "common.h"
#include "log.h"
#include "mseq/MSEQFile.h"
#include "settings.h"

namespace {

// Signed and 64 bits wide, so that sums of a start and a count can be compared with it without
// wrapping.
constexpr int64_t kChannels = (int64_t)RIX_CHANNEL_COUNT;

// One occupied slot. It owns the open file, so resetting the slot closes it. currentFrame is the
// next frame to read, not the one last shown.
struct EffectEntry {
    std::string name;
    std::unique_ptr<MSEQFile> file;
    int loop = 0;
    bool background = false;
    int currentFrame = 0;
};

std::unique_ptr<EffectEntry> effects[kMaxEffects];
int effectCount = 0;
// Filled when effects stop and emptied by the next overlay. While it holds anything,
// IsEffectRunning reports activity even with no effect left.
std::vector<std::pair<int64_t, int64_t>> clearRanges; // (0-based start, count)
int pauseBackgroundEffects = 0;
std::mutex effectsLock;

bool sequenceRunning() {
    return sequence && sequence->IsSequenceRunning();
}

// Must be called without effectsLock, because IsEffectRunning takes it. Ranges still waiting to be
// zeroed count as activity, so a stop that has just queued some sends no blanking from here.
void blankIfIdle() {
    if (!IsEffectRunning() && sequence && !sequence->IsSequenceRunning()) {
        sequence->SendBlankingData();
    }
}

// Callers hold effectsLock.
void clearPending(char* channelData) {
    for (const auto& r : clearRanges) {
        // A range is cut to the channel buffer: files may claim any range.
        const int64_t start = std::max<int64_t>(r.first, 0);
        // A range that starts 10 channels before the end of the buffer and claims 50 is cut to 10.
        // One that starts past the end gives end <= start and is skipped.
        const int64_t end = std::min<int64_t>(r.first + r.second, kChannels);
        if (end > start) {
            memset(channelData + start, 0, (size_t)(end - start));
        }
    }
    clearRanges.clear();
}

// Callers hold effectsLock.
void stopEffectLocked(int id) {
    // An empty slot is accepted, which lets StopAllEffects pass every index without checking.
    EffectEntry* e = effects[id].get();
    if (!e) {
        return;
    }
    // The ranges are copied out before the slot is reset, since they live in the file object. Both
    // the sparse ranges and the ranges to read are queued; where they overlap, zeroing twice
    // changes nothing.
    V2MSEQFile* v2 = dynamic_cast<V2MSEQFile*>(e->file.get());
    if (v2 && !v2->m_sparseRanges.empty()) {
        for (const auto& r : v2->m_sparseRanges) {
            clearRanges.emplace_back(r.first, r.second);
        }
        for (const auto& r : v2->m_rangesToRead) {
            clearRanges.emplace_back(r.first, r.second);
        }
    } else {
        // Without sparse ranges the file counts as covering the buffer from channel 0 up to its
        // own channel count.
        clearRanges.emplace_back(0, (int64_t)e->file->seqChannelCount);
    }
    effects[id].reset();
    effectCount--;
}

int nextFreeLocked() {
    for (int i = 0; i < kMaxEffects; ++i) {
        if (!effects[i]) {
            return i;
        }
    }
    return -1;
}

// The end of the topic selects the action and the payload is the effect name. For a stop the
// payload goes to the overload taking patterns, so "3" stops an effect named 3, not the one in
// slot 3. An empty payload stops everything.
void effectCallback(const std::string& topic, const std::string& payload) {
    LogDebug(VB_CONTROL, "System Callback for %s\n", topic.c_str());
    if (endsWith(topic, "/stop")) {
        if (payload.empty()) {
            StopAllEffects();
        } else {
            StopEffect(payload);
        }
    } else if (endsWith(topic, "/startbg")) {
        StartEffect(payload, 0, 0, true);
    } else if (endsWith(topic, "/start")) {
        StartEffect(payload, 0, 0, false);
    }
}

} // namespace

int StartEffect(const std::string& name, int startChannel, int loop, bool background) {
    LogInfo(VB_EFFECT, "Starting effect %s at channel %d\n", name.c_str(), startChannel);
    if (!IsSafeRelativeName(name)) {
        LogErr(VB_EFFECT, "Refusing effect name '%s': not a name inside the effects folder\n",
               name.c_str());
        return -1;
    }
    const std::string path = getRixMediaDir("/effects/" + name + ".eseq");
    MSEQFile* opened = MSEQFile::openMSEQFile(path);
    if (!opened) {
        LogErr(VB_EFFECT, "Unable to open effect: %s\n", path.c_str());
        return -1;
    }
    // Owns the file from here, so each early return below closes it.
    std::unique_ptr<MSEQFile> file(opened);
    V2MSEQFile* v2 = dynamic_cast<V2MSEQFile*>(file.get());
    if (!v2) {
        LogErr(VB_EFFECT, "Effect file not a correct eseq file: %s\n", path.c_str());
        return -1;
    }
    if (v2->m_sparseRanges.empty()) {
        LogErr(VB_EFFECT, "eseq file must have at least one model range.");
        return -1;
    }
    // The 1-based channel becomes a 0-based start: channel 101 with a first range of 50 channels
    // gives 100 and covers 100 to 149. Negative channels fail the start < 0 test. Further ranges
    // of the file stay where they are.
    if (startChannel != 0) {
        const int64_t start = (int64_t)startChannel - 1;
        const int64_t count = v2->m_sparseRanges[0].second;
        if (start < 0 || start + count > kChannels) {
            LogErr(VB_EFFECT,
                   "Effect %s of %lld channels cannot start at channel %d: outside channels 1-%lld\n",
                   name.c_str(), (long long)count, startChannel, (long long)kChannels);
            return -1;
        }
        v2->m_sparseRanges[0].first = (uint32_t)start;
        // Frames copy to the ranges to read, which follow the sparse ones.
        v2->prepareRead(v2->m_sparseRanges, 0);
    }
    // release() hands the file to the overload, which closes it if no slot is free.
    return StartEffect(file.release(), name, loop, background);
}

// Unlike StartEffect by name, this accepts a file without sparse ranges and offers no start
// channel.
int StartMSEQAsEffect(const std::string& name, int loop, bool background) {
    LogInfo(VB_EFFECT, "Starting MSEQ %s as effect\n", name.c_str());
    if (!IsSafeRelativeName(name)) {
        LogErr(VB_EFFECT, "Refusing sequence name '%s': not a name inside the sequences folder\n",
               name.c_str());
        return -1;
    }
    const std::string path = getRixMediaDir("/sequences/" + name + ".mseq");
    MSEQFile* file = MSEQFile::openMSEQFile(path);
    if (!file) {
        LogErr(VB_EFFECT, "Unable to open effect: %s\n", path.c_str());
        return -1;
    }
    return StartEffect(file, name, loop, background);
}

int StartEffect(MSEQFile* opened, const std::string& name, int loop, bool background) {
    std::unique_ptr<MSEQFile> file(opened);
    if (!file) {
        return -1;
    }
    bool first = false;
    int id = -1;
    // Read before the file moves into its slot. After that the local pointer is null, and another
    // thread may already have stopped the effect.
    int stepTime = file->seqStepTime;
    {
        std::lock_guard<std::mutex> lock(effectsLock);
        if (effectCount >= kMaxEffects) {
            LogErr(VB_EFFECT,
                   "Unable to start effect %s, maximum number of effects already running\n",
                   name.c_str());
            return -1;
        }
        id = nextFreeLocked();
        if (id < 0) {
            LogErr(VB_EFFECT, "Unable to start effect %s, unable to determine next effect ID\n",
                   name.c_str());
            return -1;
        }
        auto e = std::make_unique<EffectEntry>();
        e->name = name;
        e->file = std::move(file);
        e->loop = loop;
        e->background = background;
        effects[id] = std::move(e);
        // Taken before the count goes up, so it is true just for the effect that ends an idle
        // table.
        first = effectCount == 0;
        effectCount++;
    }
    StartChannelOutputThread();
    // A running sequence keeps its own rate, and later effects do not change the one set here. The
    // division is in integers: a 25 ms step gives 40 frames per second, a 30 ms step gives 33. The
    // test for a positive step avoids dividing by zero.
    if (first && !sequenceRunning() && stepTime > 0) {
        SetChannelOutputRefreshRate((float)(1000 / stepTime));
    }
    return id;
}

int StopEffect(int id) {
    LogDebug(VB_EFFECT, "StopEffect(%d)\n", id);
    int stopped = 0;
    {
        std::lock_guard<std::mutex> lock(effectsLock);
        if (id >= 0 && id < kMaxEffects && effects[id]) {
            stopEffectLocked(id);
            stopped = 1;
        }
    }
    blankIfIdle();
    return stopped;
}

int StopEffect(const std::string& names) {
    LogDebug(VB_EFFECT, "StopEffect(%s)\n", names.c_str());
    {
        std::lock_guard<std::mutex> lock(effectsLock);
        for (const auto& pattern : split(names, ',')) {
            for (int i = 0; i < kMaxEffects; ++i) {
                // The plain comparison comes first so that a name containing wildcard characters,
                // such as brackets, still matches itself. FNM_NOESCAPE makes a backslash an
                // ordinary character. A slot emptied by an earlier pattern is skipped by the null
                // test.
                if (effects[i] && (effects[i]->name == pattern ||
                                   fnmatch(pattern.c_str(), effects[i]->name.c_str(),
                                           FNM_NOESCAPE) == 0)) {
                    stopEffectLocked(i);
                }
            }
        }
    }
    blankIfIdle();
    return 1;
}

void StopAllEffects() {
    LogDebug(VB_EFFECT, "Stopping all effects\n");
    {
        std::lock_guard<std::mutex> lock(effectsLock);
        for (int i = 0; i < kMaxEffects; ++i) {
            stopEffectLocked(i);
        }
    }
    blankIfIdle();
}

int OverlayEffects(char* channelData) {
    int shown = 0;
    {
        std::lock_guard<std::mutex> lock(effectsLock);
        // Old ranges are zeroed before any effect draws; done later, this would wipe fresh data of
        // effects that share those channels.
        clearPending(channelData);
        if (effectCount == 0) {
            return 0;
        }
        // Paused background effects keep their slot and currentFrame, so they resume where they
        // stopped once the sequence ends.
        const bool pauseBackground = pauseBackgroundEffects && sequenceRunning();
        for (int i = 0; i < kMaxEffects; ++i) {
            EffectEntry* e = effects[i].get();
            if (!e || (pauseBackground && e->background)) {
                continue;
            }
            // A null frame is taken as the end of the file. With three frames and loop set, the
            // calls show 0, 1, 2, then 3 fails, 0 is shown again and 1 comes next. Any non-zero
            // loop repeats without limit; it is not a count.
            std::unique_ptr<MSEQFile::FrameData> frame(e->file->getFrame((uint32_t)e->currentFrame));
            if (frame) {
                e->currentFrame++;
            } else if (e->loop) {
                e->currentFrame = 0;
                frame.reset(e->file->getFrame(0));
                e->currentFrame = 1;
            } else {
                // The finished effect's channels are zeroed in this same frame, so its last
                // picture does not linger, and the slots after it still draw on top.
                stopEffectLocked(i);
                clearPending(channelData);
                continue;
            }
            if (frame) {
                frame->readFrame((uint8_t*)channelData, (uint32_t)kChannels);
                shown++;
            }
        }
    }
    // Reached with the lock released, as blankIfIdle requires. If effects are merely paused, the
    // count is still above zero and nothing is blanked.
    if (!shown) {
        blankIfIdle();
    }
    return 1;
}

int IsEffectRunning() {
    std::lock_guard<std::mutex> lock(effectsLock);
    return effectCount + (clearRanges.empty() ? 0 : 1);
}

// With prefix "P" and an effect "snow" in slot 2 the text is "P;2,snow" plus a newline, length 9;
// the terminating zero is not counted. A null out asks for the length alone. If memory runs out,
// *out is null and the result 0.
int GetRunningEffects(const std::string& prefix, char** out) {
    std::string text = prefix;
    {
        std::lock_guard<std::mutex> lock(effectsLock);
        for (int i = 0; i < kMaxEffects; ++i) {
            if (effects[i]) {
                text += ";" + std::to_string(i) + "," + effects[i]->name;
            }
        }
    }
    text += "\n";
    if (!out) {
        return (int)text.size();
    }
    *out = (char*)malloc(text.size() + 1);
    if (!*out) {
        LogErr(VB_EFFECT, "Out of memory listing the running effects\n");
        return 0;
    }
    memcpy(*out, text.c_str(), text.size() + 1);
    return (int)text.size();
}

Json::Value GetRunningEffectsJson() {
    Json::Value list(Json::arrayValue);
    std::lock_guard<std::mutex> lock(effectsLock);
    for (int i = 0; i < kMaxEffects; ++i) {
        if (effects[i]) {
            Json::Value e(Json::objectValue);
            e["id"] = i;
            e["name"] = effects[i]->name;
            list.append(e);
        }
    }
    return list;
}

// Reserves nothing: another thread can take the slot as soon as the lock is released, so the id
// returned by StartEffect is the one to use.
int GetNextEffectID() {
    std::lock_guard<std::mutex> lock(effectsLock);
    return nextFreeLocked();
}

int InitEffects() {
    std::string background = getRixMediaDir("/effects/background.eseq");
    std::string variant = background;
    const std::string host = getSetting("HostName");
    if (getRixmode() == REMOTE_MODE && !host.empty() && CheckForHostSpecificFile(host, variant)) {
        std::string name = variant.substr(variant.rfind('/') + 1);
        LogInfo(VB_EFFECT, "Automatically starting background effect sequence %s\n", name.c_str());
        // Cuts the five characters of ".eseq", because StartEffect adds the folder and extension
        // again: "background.eseq" would become "background".
        StartEffect(name.substr(0, name.size() - 5), 0, 1, true);
    } else if (FileExists(background)) {
        LogInfo(VB_EFFECT, "Automatically starting background effect sequence background.eseq\n");
        StartEffect("background", 0, 1, true);
    }
    // Read once here, so a changed setting takes effect at the next start-up.
    pauseBackgroundEffects = getSettingInt("pauseBackgroundEffects", 0);
    Events::AddCallback("/set/effect/#", effectCallback);
    return 1;
}

void CloseEffects() {}
