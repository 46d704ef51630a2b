/*
 * Plays a file through a VLCPlayer and turns its position into the status record that the rest of
 * the program reads. Start begins playback, and repeated Process calls then copy time and length
 * into the record, detect the end, and pass the position on to MultiSync and the channel-output
 * delay. AdjustSpeed compares the position last stored by Process with the master's and changes
 * the rate in small steps, or jumps when more than ten seconds apart. Its rate history is shared
 * by all outputs, while the other control state belongs to the one output.
 */
#include "mediaoutput/VLCOut.h"

#include <cmath>
#include <cstdlib>
#include <deque>

#include "MultiSync.h"
#include "WarningHolder.h"
#include "channeloutput/channeloutputthread.h"
#include "common.h"
#include "log.h"
#include "settings.h"

std::function<std::unique_ptr<VLCPlayer>(const std::string&, const VLCPlayerEvents&)>
    VLCOutput::playerFactory = CreateVLC3Player;

// State of one output. lengthMS is 0 until the length is known, and currentRate is the rate last
// set on the player. lastDiff is the last stored distance to the master in ms, with -1 as its
// starting value. rateDiff is the number of rate steps in force, positive when slowed down.
// sawPlaying tells a player that has ended from one that hasn't begun.
struct VLCInternalData {
    VLCOutput* owner = nullptr;
    std::unique_ptr<VLCPlayer> player;
    std::string fullPath;
    int64_t lengthMS = 0;
    float currentRate = 1.0f;
    int lastDiff = -1;
    int rateDiff = 0;
    bool sawPlaying = false;
};

namespace {
constexpr int kWarningSeconds = 60;
constexpr size_t kMaxRates = 20;

// Only AdjustSpeed touches these; they feed its statistics line.
std::deque<float> lastRates;
float rateSum = 0;

// Keeps rateSum equal to the sum of the entries: the 21st rate pushes out the oldest, which is
// subtracted again.
void pushRate(float r) {
    lastRates.push_back(r);
    rateSum += r;
    if (lastRates.size() > kMaxRates) {
        rateSum -= lastRates.front();
        lastRates.pop_front();
    }
}

void resetRates() {
    lastRates.assign(1, 1.0f);
    rateSum = 1.0f;
}

// Compares rates at the precision they are logged with: 0.9996 and 1.0 both give 1000 and count as
// equal.
int thousandths(float r) {
    return (int)std::lround(r * 1000.0);
}
} // namespace

VLCOutput::VLCOutput(const std::string& mediaFilename, MediaOutputStatus* status,
                     const std::string&) {
    LogExcess(VB_MEDIAOUT, "VLCOutput::VLCOutput(%s)\n", mediaFilename.c_str());
    followMaster = getSettingInt("remoteIgnoreSync", 0) == 0;
    const std::string path = OpenMedia(mediaFilename, status);
    if (path.empty()) {
        // data stays null here, and the methods that need a player test for that.
        return;
    }
    data = new VLCInternalData();
    data->owner = this;
    data->fullPath = path;
    VLCPlayerEvents ev;
    ev.stopped = [this] { Stopped(); };
    ev.starting = [this] { Starting(); };
    ev.failed = [this] {
        // Set before Stopped runs, so an override can already tell a failure from a normal end
        // through HasFailed.
        failed = true;
        Stopped();
    };
    data->player = playerFactory ? playerFactory(path, ev) : nullptr;
    if (data->player) {
        // The length is often still unknown before playback; Start and Process ask again.
        data->lengthMS = data->player->getLength();
    }
    if (startsWith(getSetting("AudioCardType", ""), "Dummy")) {
        WarningHolder::AddWarningTimeout("Outputting Audio to Dummy device.", kWarningSeconds);
    }
}

VLCOutput::~VLCOutput() {
    LogExcess(VB_MEDIAOUT, "VLCOutput::~VLCOutput(%p) %0.3f\n", (void*)data,
              m_mediaOutputStatus->mediaSeconds);
    // The player must be stopped while this object is intact, since its callbacks capture `this`.
    Close();
    delete data;
}

// Sets the totals and the remaining time as if at the start of the media. For 125300 ms that is
// 125 seconds remaining and a total of 2 minutes 5 seconds.
void VLCOutput::fillTotals(int64_t lengthMS) {
    MediaOutputStatus* s = m_mediaOutputStatus;
    const int64_t sec = lengthMS / 1000;
    s->secondsRemaining = (int)sec;
    s->subSecondsRemaining = 0;
    s->minutesTotal = (int)(sec / 60);
    s->secondsTotal = (int)(sec % 60);
}

int VLCOutput::Start(int msTime) {
    LogDebug(VB_MEDIAOUT, "VLCOutput::Start(%p, %d) %0.3f\n", (void*)data, msTime,
             m_mediaOutputStatus->mediaSeconds);
    if (!data || !data->player || !data->player->hasPlayer()) {
        m_mediaOutputStatus->status = MEDIAOUTPUTSTATUS_IDLE;
        return 0;
    }
    data->player->setVolume(getVolume());
    // A negative start time counts as the beginning.
    data->player->play(std::max(msTime, 0));
    data->lengthMS = data->player->getLength();
    fillTotals(data->lengthMS);
    m_mediaOutputStatus->status = MEDIAOUTPUTSTATUS_PLAYING;
    return 1;
}

int VLCOutput::Restart() {
    LogDebug(VB_MEDIAOUT, "VLCOutput::Restart(%p) %0.3f\n", (void*)data,
             m_mediaOutputStatus->mediaSeconds);
    if (!data) {
        m_mediaOutputStatus->status = MEDIAOUTPUTSTATUS_IDLE;
        return 0;
    }
    if (data->player && data->player->hasPlayer()) {
        // Without this, a time of 0 before the player is running again would look like the end of
        // the media to Process.
        data->sawPlaying = false;
        data->player->restart();
    }
    fillTotals(data->lengthMS);
    m_mediaOutputStatus->status = MEDIAOUTPUTSTATUS_PLAYING;
    return 1;
}

// Sorts the player's state into three cases: not begun yet, playing, and over. Returns nonzero
// while the status is PLAYING, so the call that finds the end returns 0.
int VLCOutput::Process() {
    if (!data || !data->player || !data->player->hasPlayer()) {
        return 0;
    }
    MediaOutputStatus* s = m_mediaOutputStatus;
    VLCPlayer& p = *data->player;
    const int64_t t = p.getTime();
    // libvlc learns the length only after opening the media, so this repeats until it is nonzero.
    if (data->lengthMS == 0) {
        data->lengthMS = p.getLength();
        fillTotals(data->lengthMS);
    }
    const int64_t len = data->lengthMS;
    const bool playing = p.isPlaying();
    bool over = false;
    // A time of 0 or less means waiting for the first picture or sound, unless playback was seen
    // before and has now stopped.
    if (t <= 0 && !(data->sawPlaying && !playing)) {
        // A position of -1 is libvlc's sign that nothing is loaded; after playback was seen, that
        // means the end.
        if (p.getPosition() < -0.5f && data->sawPlaying) {
            over = true;
        } else {
            s->mediaSeconds = 0;
            s->secondsElapsed = 0;
            s->subSecondsElapsed = 0;
            s->secondsRemaining = (int)(len / 1000);
            s->subSecondsRemaining = (int)((len / 10) % 100);
        }
    } else if (playing) {
        data->sawPlaying = true;
        // At 12345 ms this gives 12.345, then 12 seconds and 34 hundredths. With a length of 20000
        // ms, 7655 remain: 7 seconds and 65 hundredths.
        s->mediaSeconds = (float)(t / 1000.0);
        s->secondsElapsed = (int)(t / 1000);
        s->subSecondsElapsed = (int)((t / 10) % 100);
        // The time can run past the reported length, or the length may still be 0, so the
        // remainder is held at 0.
        const int64_t rem = std::max<int64_t>(len - t, 0);
        s->secondsRemaining = (int)(rem / 1000);
        s->subSecondsRemaining = (int)((rem / 10) % 100);
    } else {
        over = true;
    }
    // Reports the full length as elapsed, since the last time read may lie a little before the
    // end.
    if (over) {
        s->status = MEDIAOUTPUTSTATUS_IDLE;
        s->mediaSeconds = (float)(len / 1000.0);
        s->secondsElapsed = (int)(len / 1000);
        s->subSecondsElapsed = (int)((len / 10) % 100);
        s->secondsRemaining = 0;
        s->subSecondsRemaining = 0;
    }
    LogExcess(VB_MEDIAOUT, "Elapsed: %.2d.%.3d  Remaining: %.2d  Total %.2d:%.2d\n",
              s->secondsElapsed, s->subSecondsElapsed, s->secondsRemaining, s->minutesTotal,
              s->secondsTotal);
    // Comes after the record is filled, so the remotes and the delay calculation both get the
    // position of this call.
    if (multiSync && multiSync->sendingEnabled) {
        multiSync->SendMediaSyncPacket(m_mediaFilename, s->mediaSeconds);
    }
    CalculateNewChannelOutputDelay(s->mediaSeconds);
    return s->status == MEDIAOUTPUTSTATUS_PLAYING;
}

// Returns 1 even when there was nothing to stop. The libvlc player is released here, so a later
// Start on this output returns 0.
int VLCOutput::Stop() {
    LogDebug(VB_MEDIAOUT, "VLCOutput::Stop(%p) %0.3f\n", (void*)data,
             m_mediaOutputStatus->mediaSeconds);
    if (data && data->player) {
        data->player->stop();
    }
    m_mediaOutputStatus->status = MEDIAOUTPUTSTATUS_IDLE;
    return 1;
}

int VLCOutput::Close() {
    LogDebug(VB_MEDIAOUT, "VLCOutput::Close() %0.3f\n", m_mediaOutputStatus->mediaSeconds);
    Stop();
    return 0;
}

int VLCOutput::IsPlaying() {
    LogExcess(VB_MEDIAOUT, "VLCOutput::IsPlaying() %0.3f\n", m_mediaOutputStatus->mediaSeconds);
    return m_mediaOutputStatus->status == MEDIAOUTPUTSTATUS_PLAYING;
}

// Moves the pre-amplification by a percentage of the room left towards +20 or -20 dB. From 12 dB,
// 50 gives 12 + 50 * 8 / 100 = 16 and -50 gives 12 - 50 * 32 / 100 = -4. It starts from the
// present value, so repeated calls add up, and 0 changes nothing.
void VLCOutput::SetVolumeAdjustment(int adj) {
    if (!data || !data->player || adj == 0) {
        return;
    }
    adj = std::max(-100, std::min(100, adj));
    LogDebug(VB_MEDIAOUT, "Volume Adjustment:\t%d\n", adj);
    const float p = data->player->getPreamp();
    float n;
    if (adj > 0) {
        n = p + adj * (20.0f - p) / 100.0f;
    } else {
        n = p + adj * (p + 20.0f) / 100.0f;
    }
    data->player->setPreamp(n);
}

// Returns 1 in every case. It works from the mediaSeconds that Process stored, so its view of the
// local position is as old as the last Process call.
int VLCOutput::AdjustSpeed(float master) {
    if (!data || !data->player || !data->player->hasPlayer() || !followMaster) {
        return 1;
    }
    VLCInternalData& d = *data;
    const float local = m_mediaOutputStatus->mediaSeconds;
    if (local < 0.01f) {
        LogDebug(VB_MEDIAOUT, "Can't adjust speed if not playing yet (%0.3f/%0.3f)\n", master, local);
        return 1;
    }
    if (lastRates.empty()) {
        resetRates();
    }
    // Positive when this player is ahead: local 12.5 and master 12.0 give 500.
    const int diff = (int)(local * 1000) - (int)(master * 1000);
    const int absDiff = std::abs(diff);
    const int sign = diff < 0 ? -1 : 1;
    if (local < 1.0f || absDiff > 3000) {
        LogDebug(VB_MEDIAOUT, "Diff: %d\tMaster: %0.3f  Local: %0.3f  Rate: %0.3f\n", diff, master,
                 local, d.currentRate);
    } else {
        LogExcess(VB_MEDIAOUT, "Diff: %d\tMaster: %0.3f  Local: %0.3f  Rate: %0.3f\n", diff, master,
                  local, d.currentRate);
    }
    // True when the difference has changed sign since the stored one. A stored 0 never counts as a
    // flip, while the starting value -1 makes a first difference of 0 or more count as one.
    const bool flip = d.lastDiff >= 0 ? (d.lastDiff > 0 && diff < 0) : (diff >= 0);
    bool skipClose = false;
    if (flip) {
        // The correction has overshot, so the rate returns to normal and the next call judges the
        // distance anew.
        if (d.currentRate != 1.0f) {
            LogDebug(VB_MEDIAOUT, "Diff: %d\tFlipped, reset speed to normal\t(%0.3f)\n", diff, 1.0);
            d.player->setRate(1.0f);
            resetRates();
            d.currentRate = 1.0f;
            d.lastDiff = diff;
            d.rateDiff = 0;
            return 1;
        }
        if (absDiff <= 29) {
            return 1;
        }
        skipClose = true;
    }
    // Within 29 ms the players count as in step, and a correction still in force ends here.
    if (!skipClose && absDiff <= 29) {
        if (d.currentRate == 1.0f) {
            return 1;
        }
        LogDebug(VB_MEDIAOUT, "Diff: %d\tVery close, use normal rate\t(%0.3f)\n", diff, 1.0);
        d.player->setRate(1.0f);
        pushRate(1.0f);
        d.currentRate = 1.0f;
        d.lastDiff = diff;
        d.rateDiff = 0;
        return 1;
    }
    // Small rate steps would take too long over such a distance. After the jump the control state
    // is back at its starting values.
    if (absDiff > 10000) {
        const int64_t target = std::llround(master * 1000.0);
        LogDebug(VB_MEDIAOUT, "Diff: %d\tVery far, jumping to: %0.3f\t(currently at %0.3f)\n", diff,
                 master, local);
        d.player->setTime(target);
        d.player->setRate(1.0f);
        pushRate(1.0f);
        d.currentRate = 1.0f;
        d.lastDiff = -1;
        d.rateDiff = 0;
        return 1;
    }
    // After a stored difference of exactly 0, a gap of 30 to 99 ms is only noted; if it persists,
    // the next call acts on it.
    if (absDiff <= 99 && d.lastDiff == 0) {
        LogDebug(VB_MEDIAOUT, "Diff: %d\tVery close but could be transient, wait till next time\n",
                 diff);
        d.lastDiff = diff;
        return 1;
    }
    // Early on the correction is stronger: one step per 50 ms, at most 20, against one per 100 ms,
    // at most 10, once past ten seconds. A lead of 500 ms gives 10 steps at 5 seconds and 5 steps
    // at 12 seconds.
    const float stepF = local > 10.0f ? sign * std::min(absDiff / 100.0f, 10.0f)
                                      : sign * std::min(absDiff / 50.0f, 20.0f);
    const int step = (int)std::lround(stepF);
    LogExcess(VB_MEDIAOUT, "Diff: %d\trateDiffI: %d  data->rateDiff: %d\n", diff, step, d.rateDiff);
    // The rate already in force suits this distance; applying the step again would compound it.
    if (step == d.rateDiff) {
        LogExcess(VB_MEDIAOUT, "Diff: %d\tno rate change\n", diff);
        return 1;
    }
    float newRate = d.currentRate;
    // Only the change in steps is applied, to the present rate. From 1.0, step 5 gives 0.98 five
    // times, about 0.904; if the next step is 2, three factors of 1.02 bring it to about 0.959.
    if (d.rateDiff > step) {
        for (int i = 0; i < d.rateDiff - step; i++) {
            newRate = (float)((double)newRate * 1.02);
        }
        LogDebug(VB_MEDIAOUT, "Diff: %d\tSpeedUp  %0.3f/%0.3f [goal/current]\n", diff, newRate,
                 d.currentRate);
    } else {
        for (int i = 0; i < step - d.rateDiff; i++) {
            newRate = (float)((double)newRate * 0.98);
        }
        LogDebug(VB_MEDIAOUT, "Diff: %d\tSlowDown %0.3f/%0.3f [goal/current]\n", diff, newRate,
                 d.currentRate);
    }
    pushRate(newRate);
    auto stats = [&](float shown) {
        LogExcess(VB_MEDIAOUT,
                  "Diff: %d\toldDiff: %d\tnewRate: %0.3f oldRate: %0.3f avgRate: %0.3f rateSum: %0.3f/%d \n",
                  diff, d.lastDiff, lastRates.back(), d.currentRate, shown, rateSum,
                  (int)lastRates.size());
    };
    // A change that would pass from slow to fast or back stops at normal speed instead.
    if ((newRate > 1.0f && d.currentRate < 1.0f) || (newRate < 1.0f && d.currentRate > 1.0f)) {
        d.rateDiff = 0;
        stats(1.0f);
        // The player's rate already rounds to normal, so it isn't called again.
        if (thousandths(d.currentRate) == 1000) {
            d.lastDiff = diff;
        } else {
            LogDebug(VB_MEDIAOUT, "Diff: %d\tlibvlc_media_player_set_rate\t(%0.3f)\n", diff, 1.0);
            d.player->setRate(1.0f);
            d.currentRate = 1.0f;
            d.rateDiff = 0;
            d.lastDiff = diff;
        }
        return 1;
    }
    stats(newRate);
    newRate = std::max(0.5f, std::min(2.0f, newRate));
    // Too small a change to send. currentRate and rateDiff both keep their old values, so they
    // still belong together on the next call.
    if (thousandths(newRate) == thousandths(d.currentRate)) {
        d.lastDiff = diff;
        return 1;
    }
    LogDebug(VB_MEDIAOUT, "Diff: %d\tlibvlc_media_player_set_rate\t(%0.3f)\n", diff, newRate);
    d.player->setRate(newRate);
    d.currentRate = newRate;
    // Remembers the steps behind this rate, so the next call can work out how many to add or take
    // back.
    d.rateDiff = newRate == 1.0f ? 0 : step;
    d.lastDiff = diff;
    return 1;
}
