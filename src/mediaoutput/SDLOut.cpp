/*
 * Plays media files: FFmpeg reads and decodes them, audio is resampled into a ring and queued to
 * one SDL device, and video is scaled into a list of frames shown on a pixel overlay model. An
 * SDLOutput opens its file and decodes ahead in the constructor; Start skips to the offset, queues
 * the first audio and publishes the media as the manager's `current`. From then on the decode
 * thread refills ring and list, Process derives position and end, and ProcessVideoOverlay picks
 * the frame to show. Stop withdraws the media before Close releases the device.
 */
#include "mediaoutput/SDLOut.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <SDL2/SDL.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "MultiSync.h"
#include "WarningHolder.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/channeloutputthread.h"
#include "common.h"
#include "log.h"
#include "overlays/PixelOverlay.h"
#include "overlays/PixelOverlayModel.h"
#include "settings.h"

namespace {
// The outputs are driven from threads SDL did not make (HTTP workers, the
// main loop); SDL's per-thread data (its error text) would outlive them.
struct SDLThreadDataRelease {
    ~SDLThreadDataRelease() { SDL_TLSCleanup(); }
};
} // namespace

// When set, these two functions replace IsOverlayingVideo and ProcessVideoOverlay, so callers can
// be exercised without any media playing.
std::function<bool()> SDLOutput::overlayingProbe;
std::function<void(unsigned int)> SDLOutput::processProbe;

namespace {

// Buffer size asked of the device, in samples per channel: 2048 at 44100 Hz last about 46 ms.
// Process also uses it to allow for audio that has left the queue but is not yet heard.
constexpr int kDeviceSamples = 2048;
// decodeStep does nothing once more than this many frames wait, which bounds the memory held by
// decoded pictures.
constexpr int kMaxVideoFrames = 30;
constexpr int kMaxRefusals = 1000;
// Calls of Process in a row that find the same play position before the audio is reported as
// stalled.
constexpr int kStallRepeats = 50;
constexpr int kWarningSeconds = 60;
// The decode thread sleeps until the device queue is due to fall below its
// low-water mark, judged by how fast the device drained since the last
// hand-over (never slower than the nominal rate). The cap keeps a device
// that plays several times faster than real time fed before its speed is
// known; the floor keeps one that drains at once from spinning.
constexpr int kMaxAudioSleepMS = 250;
constexpr int kMinAudioSleepMS = 10;
// Longest sleep without media; wake() ends it early, so this does not delay a start.
constexpr int kIdleSleepMS = 250;

// The order of the values matters: openAudio takes SDL_OPENED and above, except SDL_THREAD_ENDED,
// to mean that the device has been dealt with. Start moves to SDL_PLAYING, stopPlaying to
// SDL_STOPPING, and closeAudio back to SDL_INITIALISED.
enum ManagerState : int {
    SDL_UNINIT = 0,
    SDL_INITIALISED = 1,
    SDL_OPENED = 2,
    SDL_PLAYING = 3,
    SDL_STOPPING = 4,
    SDL_THREAD_ENDED = 5,
};

} // namespace

// One decoded picture in a singly linked list, oldest first. The node owns `data`, which comes
// from av_malloc and is released together with it in freeFramesBefore. `next` is atomic because
// the decode thread appends while the overlay side walks the list.
struct VideoFrame {
    int timestampMS = 0;
    int size = 0;
    uint8_t* data = nullptr;
    std::atomic<VideoFrame*> next{nullptr};
};

// Everything that belongs to one open media file: container, decoders, converters, audio ring and
// frame list. The SDLOutput owns it; the decode thread reaches it through the manager's `current`.
struct SDLInternalData {
    SDLInternalData(int rate_, int bps, int ch, bool isFloat_)
        : rate(rate_), bytesPerSample(bps), channels(ch), isFloat(isFloat_) {
        // The low mark is two seconds of audio and the high mark that times the channel count. For
        // 44100 Hz, 16 bit and stereo: 2 * 44100 * 2 * 2 = 352800 bytes low, 705600 high and a
        // ring of 2116800.
        lowWater = 2 * rate * bytesPerSample * channels;
        highWater = lowWater * channels;
        // Room for the high-water mark of pending audio and, behind it,
        // twice that of history.
        const int64_t size = 3 * (int64_t)highWater;
        // Sizes and positions in the ring are ints, so a size beyond INT_MAX gets no ring; the
        // SDLOutput constructor then gives up on the media.
        if (highWater > 0 && size <= INT_MAX) {
            ringSize = (int)size;
            ring = (uint8_t*)av_malloc(ringSize);
        }
        pkt = av_packet_alloc();
        frame = av_frame_alloc();
    }
    ~SDLInternalData();

    // Bytes of one sample for all channels, the unit in which the ring is filled and read: 4 for
    // 16-bit stereo.
    int frameBytes() const { return bytesPerSample * channels; }

    // Non-zero until the constructor has succeeded, and again after Stop. Start refuses such
    // media, so a stopped object can't be started a second time.
    std::atomic<int> stopped{1};
    AVFormatContext* fmt = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;

    AVCodecContext* audioCtx = nullptr;
    int audioStreamIdx = -1;
    AVStream* audioStream = nullptr;
    SwrContext* swr = nullptr;
    float lengthSeconds = 0;
    // The device this media feeds, or 0 when it has no audio or no device opened. With 0 its
    // pending audio is dropped instead of queued.
    SDL_AudioDeviceID device = 0;

    int rate;
    int bytesPerSample;
    int channels;
    bool isFloat;
    int lowWater = 0;
    int highWater = 0;
    // One ring for the decoded audio: the resampler writes straight into
    // it, the device is handed its bytes from it and the samples playing now
    // are read back from it, so no byte is copied on our side. The pending
    // bytes (decoded, not yet handed over) start at pendingAt; right before
    // them lie the historyBytes newest bytes handed over. History is kept
    // to ringSize - highWater bytes, so the pending bytes, which never
    // exceed the high-water mark, never overwrite it.
    uint8_t* ring = nullptr;
    int ringSize = 0;
    int pendingAt = 0;
    int pendingBytes = 0;
    int historyBytes = 0;

    AVCodecContext* videoCtx = nullptr;
    int videoStreamIdx = -1;
    AVStream* videoStream = nullptr;
    AVFrame* rgb = nullptr;
    SwsContext* sws = nullptr;
    int videoWidth = 0;
    int videoHeight = 0;

    // While the media plays, the decode thread alone links and frees nodes. The overlay side only
    // moves displayFrame forward, and nodes before displayFrame may be freed.
    VideoFrame* firstFrame = nullptr;
    VideoFrame* lastFrame = nullptr;
    std::atomic<VideoFrame*> displayFrame{nullptr};
    std::atomic<int> frameCount{0};
    uint32_t videoLengthMS = 0;

    int64_t startTimeMS = 0;
    PixelOverlayModel* model = nullptr;
    // Set when reading a packet fails, whether at the end of the file or through an error;
    // decodeStep does nothing afterwards.
    bool eof = false;
    int64_t totalHanded = 0; // 64-bit: an int overflows after 3.4 h of CD audio
    // Held while the decode thread hands audio over or drops it, and while Process and
    // GetAudioSamples read the device queue, so queue size, byte total and history belong
    // together.
    std::mutex mutex;

    bool hasVideo() const { return videoStreamIdx >= 0; }
    bool hasAudio() const { return audioStreamIdx >= 0; }
    // False after a failed open, which leaves no container, and for a file in which no usable
    // stream was found.
    bool playable() const { return fmt && (hasAudio() || hasVideo()); }
};

namespace {

// File-local state beside the manager.
std::mutex currentFileLock;
// Guarded by currentFileLock, because ffmpegLog reads it from whichever thread FFmpeg logs on.
std::string currentMediaFilename;
char lastLogLine[256] = "";
// Played bytes are at least 0, so the -1 that Start stores makes the first Process call count as
// progress.
int64_t lastPlayedBytes = -1;
int repeatCount = 0;
// Raised by Process when the position stands still and by drainAudio when the ring is full;
// cleared by Process once the position moves. While it is set, decodeStep logs a warning.
std::atomic<bool> audioStalled{false};
// Stays set after the first failed open, so that error is logged once. Start shows the stored text
// as a warning each time it fails.
bool noDevice = false;
std::string deviceError;

void setCurrentFile(const std::string& name) {
    std::lock_guard<std::mutex> l(currentFileLock);
    currentMediaFilename = name;
}

std::string currentFile() {
    std::lock_guard<std::mutex> l(currentFileLock);
    return currentMediaFilename;
}

// FFmpeg's log callback. Its decoder threads may call it at the same time, so one lock covers the
// prefix state and the last line.
void ffmpegLog(void* avcl, int level, const char* fmt, va_list vl) {
    if (level > av_log_get_level()) {
        return;
    }
    static std::mutex lock;
    static int printPrefix = 1;
    char line[256];
    std::lock_guard<std::mutex> l(lock);
    av_log_format_line(avcl, level, fmt, vl, line, sizeof(line), &printPrefix);
    // A line equal to the one before is dropped, whatever file or level it belongs to.
    if (strcmp(line, lastLogLine) == 0) {
        return;
    }
    snprintf(lastLogLine, sizeof(lastLogLine), "%s", line);
    const std::string file = currentFile();
    // FFmpeg's levels grow with detail: 48 is debug, 40 verbose, 32 info, 24 warning, 16 error. So
    // 48 and up become excess, 40 to 47 debug, 32 to 39 info, 24 to 31 warnings and anything lower
    // an error. Two known warning texts are lowered to debug.
    if (level > 47) {
        LogExcess(VB_MEDIAOUT, "Debug: \"%s\" - %s", file.c_str(), line);
    } else if (level >= 40) {
        LogDebug(VB_MEDIAOUT, "Verbose: \"%s\" - %s", file.c_str(), line);
    } else if (level >= 32) {
        LogInfo(VB_MEDIAOUT, "Info: \"%s\" - %s", file.c_str(), line);
    } else if (level < 24) {
        LogErr(VB_MEDIAOUT, "\"%s\" - %s", file.c_str(), line);
    } else if (strstr(line, "Could not update timestamps") ||
               strstr(line, "Estimating duration from bitrate")) {
        LogDebug(VB_MEDIAOUT, "Verbose: \"%s\" - %s", file.c_str(), line);
    } else {
        LogWarn(VB_MEDIAOUT, "Warn: \"%s\" - %s", file.c_str(), line);
    }
}

// The number of bits set in a mask equals layoutChannels for the same setting: layout 12 gives
// 0x03F, six bits, and 6 channels. Keep the two in step, or the resampler's output would not match
// frameBytes. Values outside 1 to 15 mean plain stereo.
uint64_t layoutMask(int layout) {
    static const uint64_t masks[] = {0x003, 0x00B, 0x103, 0x007, 0x00F, 0x107, 0x603, 0x033,
                                     0x10F, 0x607, 0x037, 0x60F, 0x03F, 0x70F, 0x637, 0x63F};
    if (layout >= 1 && layout <= 15) {
        return masks[layout];
    }
    return 0x003;
}

int layoutChannels(int layout) {
    if (layout >= 1 && layout <= 3) return 3;
    if (layout >= 4 && layout <= 7) return 4;
    if (layout >= 8 && layout <= 10) return 5;
    if (layout == 11 || layout == 12) return 6;
    if (layout == 13 || layout == 14) return 7;
    if (layout == 15) return 8;
    return 2;
}

// The one audio device and the decode thread.
class SDL {
public:
    ~SDL() { shutdown(); }

    bool initSDL();
    bool openAudio();
    void closeAudio();
    void ensureThread();
    void stopPlaying();
    void shutdown();
    // Wakes the decode thread (new media, shut-down).
    void wake();

    std::atomic<int> state{SDL_UNINIT};
    SDL_AudioSpec wanted{};
    // The format the device really runs at, taken over by openAudio. If no device opens, the
    // values here stay as they were, so media can still be set up and its video played.
    int rate = 44100;
    int bytesPerSample = 2;
    int channels = 2;
    bool isFloat = false;
    SDL_AudioDeviceID device = 0;
    // Raised before runDecode reads `current` and lowered when the decoding of that pass is done;
    // stopPlaying waits for it to fall.
    std::atomic<bool> decoding{false};
    // The media being played, or null. At most one SDLOutput is published here at a time.
    std::atomic<SDLInternalData*> current{nullptr};

private:
    // How fast the device took the audio of the current media.
    struct DrainClock {
        // Compared with the current media to tell when a new one has begun, which restarts the
        // measurement.
        SDLInternalData* media = nullptr;
        std::chrono::steady_clock::time_point handedAt;
        int64_t queuedAt = 0;     // device queue right after the last hand-over
        double bytesPerSecond = 0;
    };
    void runDecode();
    std::chrono::milliseconds audioPass(SDLInternalData* d, DrainClock& clock);
    void waitForWake(uint64_t seen, std::chrono::milliseconds timeout);
    std::mutex wakeLock;
    std::condition_variable wakeCond;
    uint64_t wakeCount = 0; // guarded by wakeLock
    // Serialises starting and joining the decode thread, so no thread can be started halfway
    // through a shut-down.
    std::mutex threadLock;
    std::thread decodeThread;
    std::atomic<bool> threadRun{false};
};

SDL sdlManager;

// Frees from the oldest node up to `keep`, which itself stays. A null `keep`, or one that is not
// in the list, empties the list.
void freeFramesBefore(SDLInternalData* d, VideoFrame* keep) {
    while (d->firstFrame && d->firstFrame != keep) {
        VideoFrame* f = d->firstFrame;
        d->firstFrame = f->next.load();
        // With the last node gone lastFrame must be cleared too, or drainVideo would append to
        // freed memory.
        if (!d->firstFrame) {
            d->lastFrame = nullptr;
        }
        av_free(f->data);
        delete f;
        d->frameCount--;
    }
}

void freeAllFrames(SDLInternalData* d) {
    // Cleared first, so that displayFrame does not point at a node that is about to be freed.
    d->displayFrame = nullptr;
    freeFramesBefore(d, nullptr);
}

// Audio: every frame the decoder has ready, resampled behind the pending
// bytes. Returns the number of frames taken out.
int drainAudio(SDLInternalData* d) {
    int frames = 0;
    while (avcodec_receive_frame(d->audioCtx, d->frame) == 0) {
        frames++;
        if (d->swr) {
            const int fb = d->frameBytes();
            // Rounded down to whole sample frames: 4099 free bytes with 4-byte frames give 4096.
            // The ring size is a multiple of the frame size too, so no frame is ever split across
            // the ring's end.
            const int freeBytes = (d->highWater - d->pendingBytes) / fb * fb;
            if (freeBytes > 0) {
                const int at = (d->pendingAt + d->pendingBytes) % d->ringSize;
                // The first conversion may write up to the ring's end at most; the rest goes to
                // the start in a second call.
                const int room = std::min(freeBytes, d->ringSize - at);
                uint8_t* out = d->ring + at;
                int n = swr_convert(d->swr, &out, room / fb,
                                    (const uint8_t**)d->frame->extended_data,
                                    d->frame->nb_samples);
                // swr_convert returns samples per channel, or a negative error, which leaves the
                // pending bytes unchanged.
                if (n > 0) {
                    d->pendingBytes += n * fb;
                }
                if (n * fb == room && room < freeBytes) {
                    // The ring's end: the resampler kept what did not fit
                    // (no input given, so nothing is flushed) for its start.
                    out = d->ring;
                    n = swr_convert(d->swr, &out, (freeBytes - room) / fb,
                                    (const uint8_t**)d->frame->extended_data, 0);
                    if (n > 0) {
                        d->pendingBytes += n * fb;
                    }
                }
            } else {
                // No room: the resampler keeps the input for later calls.
                swr_convert(d->swr, nullptr, 0, (const uint8_t**)d->frame->extended_data,
                            d->frame->nb_samples);
            }
        }
        av_frame_unref(d->frame);
    }
    // Full means that not even one more whole sample frame fits.
    if (d->pendingBytes > d->highWater - d->frameBytes()) {
        audioStalled = true;
    }
    return frames;
}

// Video: every ready frame, scaled into a new node at the end of the list.
int drainVideo(SDLInternalData* d, int64_t dts) {
    int frames = 0;
    while (avcodec_receive_frame(d->videoCtx, d->frame) == 0) {
        frames++;
        auto* node = new VideoFrame();
        // The frame's own best estimate comes first, then the packet's decoding time, then 0.
        int64_t ts = d->frame->best_effort_timestamp != AV_NOPTS_VALUE
                         ? d->frame->best_effort_timestamp
                         : dts;
        if (ts == AV_NOPTS_VALUE) {
            ts = 0;
        }
        // From stream units to milliseconds: 180000 in units of 1/90000 s gives 2000. The result
        // is then limited to 0 up to INT_MAX, because the node keeps an int.
        const int64_t ms = av_rescale_q(ts, d->videoStream->time_base, AVRational{1, 1000});
        node->timestampMS = (int)std::max<int64_t>(0, std::min<int64_t>(ms, INT_MAX));
        if (d->sws && d->rgb) {
            sws_scale(d->sws, d->frame->data, d->frame->linesize, 0, d->frame->height,
                      d->rgb->data, d->rgb->linesize);
            node->size = d->videoWidth * d->videoHeight * 3;
            node->data = (uint8_t*)av_malloc(node->size);
            // Copied row by row, because the scaler's rows may be wider than the picture; the node
            // holds packed rows of width * 3 bytes.
            for (int y = 0; y < d->videoHeight; y++) {
                memcpy(node->data + y * d->videoWidth * 3, d->rgb->data[0] + y * d->rgb->linesize[0],
                       d->videoWidth * 3);
            }
        } else {
            // Without a scaler the first plane is kept as it is. ProcessVideoOverlay compares the
            // size before it shows a frame.
            node->size = d->frame->linesize[0] * d->frame->height;
            node->data = (uint8_t*)av_malloc(std::max(node->size, 1));
            if (node->size > 0) {
                memcpy(node->data, d->frame->data[0], node->size);
            }
        }
        av_frame_unref(d->frame);
        // The node is filled in completely before it is linked, because the overlay side may
        // follow the link at once.
        if (!d->lastFrame) {
            d->firstFrame = node;
            d->lastFrame = node;
            d->displayFrame = node;
        } else {
            d->lastFrame->next = node;
            d->lastFrame = node;
            if (!d->displayFrame.load()) {
                d->displayFrame = node;
            }
        }
        d->frameCount++;
    }
    return frames;
}

// Offers the packet to the decoder; a packet it keeps refusing without
// giving frames is dropped after kMaxRefusals tries.
int offerPacket(SDLInternalData* d, AVCodecContext* ctx, AVPacket* pkt, bool audio) {
    int frames = 0;
    int refusals = 0;
    while (true) {
        int ret = avcodec_send_packet(ctx, pkt);
        // EAGAIN means the decoder wants its finished frames taken out before it accepts more
        // input. Any other result, an error included, ends the offering.
        if (ret != AVERROR(EAGAIN)) {
            break;
        }
        int n = audio ? drainAudio(d) : drainVideo(d, pkt ? pkt->dts : AV_NOPTS_VALUE);
        frames += n;
        // Only rounds that yield no frame count as refusals, so a decoder that keeps delivering is
        // never cut off.
        if (n == 0 && ++refusals > kMaxRefusals) {
            LogWarn(VB_MEDIAOUT, "Dropping a %s packet the decoder keeps refusing\n",
                    audio ? "audio" : "video");
            break;
        }
    }
    // Takes out what the packet just sent has produced. A null packet puts the decoder into
    // draining, and this call then collects its last frames.
    frames += audio ? drainAudio(d) : drainVideo(d, pkt ? pkt->dts : AV_NOPTS_VALUE);
    return frames;
}

// One unit of decoding, used by the constructor, Start and the decode thread. For audio-only media
// it ends after one audio packet. With video it goes on until a video packet has given a frame,
// decoding the audio packets it meets on the way.
void decodeStep(SDLInternalData* d) {
    if (!d->fmt) {
        d->eof = true;
        return;
    }
    // Nothing is read at the end of the file or with more than 30 frames waiting, so callers that
    // loop have to test both conditions themselves.
    if (d->eof || d->frameCount > kMaxVideoFrames) {
        if (audioStalled) {
            LogWarn(VB_MEDIAOUT, "Stalled audio, buffers are full.  %d\n", (int)d->eof);
        }
        return;
    }
    if (audioStalled) {
        LogWarn(VB_MEDIAOUT, "Stalled audio, buffers still filling.\n");
    }
    while (true) {
        // A read error counts as the end of the file: what was decoded so far still plays out.
        if (av_read_frame(d->fmt, d->pkt) < 0) {
            d->eof = true;
            // The decoders still hold the last frames.
            if (d->audioCtx) {
                // A null packet tells the decoder that no more input follows.
                offerPacket(d, d->audioCtx, nullptr, true);
            }
            if (d->videoCtx) {
                offerPacket(d, d->videoCtx, nullptr, false);
            }
            return;
        }
        const int idx = d->pkt->stream_index;
        if (idx == d->audioStreamIdx && d->audioCtx) {
            offerPacket(d, d->audioCtx, d->pkt, true);
            av_packet_unref(d->pkt);
            if (!d->hasVideo()) {
                return;
            }
        } else if (idx == d->videoStreamIdx && d->videoCtx) {
            int frames = offerPacket(d, d->videoCtx, d->pkt, false);
            av_packet_unref(d->pkt);
            if (frames > 0) {
                return;
            }
        } else {
            // Packets of streams that are not played, such as subtitles or a second audio track,
            // are released unread.
            av_packet_unref(d->pkt);
        }
    }
}

// Scales what is handed over by the volume; 100 leaves the samples as they are.
void applyVolume(SDLInternalData* d, uint8_t* buf, int bytes) {
    // Scales in place inside the ring, so the samples that GetAudioSamples reads back carry the
    // volume as well.
    const int vol = getVolume();
    if (vol >= 100) {
        return;
    }
    const float f = vol / 100.0f;
    if (d->isFloat) {
        float* s = (float*)buf;
        for (int i = 0; i < bytes / 4; i++) {
            s[i] *= f;
        }
    } else if (d->bytesPerSample == 4) {
        int32_t* s = (int32_t*)buf;
        for (int i = 0; i < bytes / 4; i++) {
            // Multiplied in 64 bits, because a full-scale 32-bit sample times the volume would
            // overflow an int32_t. At volume 50 a sample of 20000 becomes 10000.
            s[i] = (int32_t)((int64_t)s[i] * vol / 100);
        }
    } else {
        int16_t* s = (int16_t*)buf;
        for (int i = 0; i < bytes / 2; i++) {
            s[i] = (int16_t)((int32_t)s[i] * vol / 100);
        }
    }
}

// Takes `bytes` from the front of the pending bytes without handing them
// over (a skip, or no device): the history no longer ends with what the
// device holds, so it starts anew.
void skipPending(SDLInternalData* d, int bytes) {
    d->pendingAt = (d->pendingAt + bytes) % d->ringSize;
    d->pendingBytes -= bytes;
    d->historyBytes = 0;
}

// Without a device the pending bytes count as handed over and are dropped.
void dropPending(SDLInternalData* d) {
    d->totalHanded += d->pendingBytes;
    skipPending(d, d->pendingBytes);
}

// Caller holds the media mutex.
void handOver(SDLInternalData* d) {
    if (d->pendingBytes <= 0) {
        return;
    }
    // At most two runs: up to the ring's end, then from its start.
    uint8_t* runs[2] = {d->ring + d->pendingAt, d->ring};
    // With a ring of 2116800 bytes, 200000 pending bytes at 2000000 make one run of 116800 and one
    // of 83200 from the start, and pendingAt ends up at 83200.
    const int first = std::min(d->pendingBytes, d->ringSize - d->pendingAt);
    const int sizes[2] = {first, d->pendingBytes - first};
    for (int i = 0; i < 2 && sizes[i] > 0; i++) {
        applyVolume(d, runs[i], sizes[i]);
        // SDL copies the bytes into its own queue, so the ring may be overwritten later without
        // harm to what is still to be played.
        if (SDL_QueueAudio(d->device, runs[i], sizes[i]) < 0) {
            LogWarnLimited(VB_MEDIAOUT, "Could not queue audio - %s\n", SDL_GetError());
        }
    }
    d->totalHanded += d->pendingBytes;
    d->pendingAt = (d->pendingAt + d->pendingBytes) % d->ringSize;
    // Capped at the part of the ring that pending bytes can't reach, which is twice the high-water
    // mark.
    d->historyBytes = std::min(d->historyBytes + d->pendingBytes, d->ringSize - d->highWater);
    d->pendingBytes = 0;
}

bool SDL::initSDL() {
    if (state == SDL_UNINIT) {
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) < 0) {
            LogErr(VB_MEDIAOUT, "Could not initialize SDL - %s\n", SDL_GetError());
            return false;
        }
        state = SDL_INITIALISED;
    }
    return true;
}

// Opens the device once; later calls while it is open just report success. A device that can't be
// opened still leads to SDL_OPENED and true, with `device` 0, so that video can play without
// sound.
bool SDL::openAudio() {
    if (state != SDL_INITIALISED) {
        return state >= SDL_OPENED && state != SDL_THREAD_ENDED;
    }
    int freq = 0;
    SDL_AudioFormat format = 0;
    // Chooses the rate and sample format to ask for. An unknown setting leaves both at 0, for
    // which SDL puts in its own defaults.
    switch (getSettingInt("AudioFormat", 0)) {
        case 0: case 1: freq = 44100; format = AUDIO_S16SYS; break;
        case 2: freq = 44100; format = AUDIO_S32SYS; break;
        case 3: freq = 44100; format = AUDIO_F32SYS; break;
        case 4: freq = 48000; format = AUDIO_S16SYS; break;
        case 5: freq = 48000; format = AUDIO_S32SYS; break;
        case 6: freq = 48000; format = AUDIO_F32SYS; break;
        case 7: freq = 96000; format = AUDIO_S16SYS; break;
        case 8: freq = 96000; format = AUDIO_S32SYS; break;
        case 9: freq = 96000; format = AUDIO_F32SYS; break;
        default: break;
    }
    wanted = SDL_AudioSpec{};
    wanted.freq = freq;
    wanted.format = format;
    wanted.channels = (Uint8)layoutChannels(getSettingInt("AudioLayout", 0));
    wanted.silence = 0;
    wanted.samples = kDeviceSamples;
    // Without a callback the device works in queue mode, which SDL_QueueAudio and
    // SDL_GetQueuedAudioSize need.
    wanted.callback = nullptr;
    wanted.userdata = nullptr;

    std::string deviceName;
    std::string idFile = "/sys/class/sound/card" + getSetting("AudioOutput", "0") + "/id";
    // The setting becomes part of a path, so it has to pass as a relative name before the card's
    // id is read.
    if (IsSafeRelativeName(getSetting("AudioOutput", "0")) && FileExists(idFile)) {
        std::string cardId = GetFileContents(idFile);
        TrimWhiteSpace(cardId);
        if (!cardId.empty()) {
            const int n = SDL_GetNumAudioDevices(0);
            for (int i = 0; i < n; i++) {
                const char* name = SDL_GetAudioDeviceName(i, 0);
                // SDL's name for a card is expected to start with the card's id. If several match,
                // the last one wins; if none does, the empty name below selects the default
                // device.
                if (name && startsWith(name, cardId)) {
                    deviceName = name;
                }
            }
        }
    }
    LogDebug(VB_MEDIAOUT, "Using output device: %s\n", deviceName.c_str());

    SDL_AudioSpec have{};
    auto fail = [&]() {
        if (!noDevice) {
            deviceError = std::string("Could not open audio device - ") + SDL_GetError();
            LogErr(VB_MEDIAOUT, "%s\n", deviceError.c_str());
            noDevice = true;
        }
    };
    // The device may settle on another rate, format or channel count; `have` tells which, and the
    // resampler later converts to that.
    device = SDL_OpenAudioDevice(deviceName.empty() ? nullptr : deviceName.c_str(), 0, &wanted,
                                 &have,
                                 SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_FORMAT_CHANGE |
                                     SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
    if (device == 0) {
        fail();
    } else {
        LogDebug(VB_MEDIAOUT,
                 "Opened Audio Device -  Rates:  %d -> %d     AudioFormat:  %X -> %X    Channels: %d -> %d\n",
                 wanted.freq, have.freq, wanted.format, have.format, wanted.channels, have.channels);
        // applyVolume and GetAudioSamples handle just these three formats. For any other, the
        // default device is opened with 16-bit samples and SDL converts; only the rate may still
        // differ then.
        if (have.format != AUDIO_S16SYS && have.format != AUDIO_S32SYS &&
            have.format != AUDIO_F32SYS) {
            LogDebug(VB_MEDIAOUT, "    Format not supported, will reopen\n");
            SDL_CloseAudioDevice(device);
            wanted.format = AUDIO_S16SYS;
            device = SDL_OpenAudioDevice(nullptr, 0, &wanted, &have,
                                         SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
            if (device == 0) {
                fail();
            } else {
                LogDebug(VB_MEDIAOUT,
                         "Repened Audio Device -  Rates:  %d -> %d     AudioFormat:  %X -> %X \n",
                         wanted.freq, have.freq, wanted.format, have.format);
            }
        }
    }
    if (device != 0) {
        rate = have.freq;
        channels = have.channels;
        // Two of the three accepted formats take 4 bytes a sample, so isFloat is needed to tell
        // them apart.
        bytesPerSample = have.format == AUDIO_S16SYS ? 2 : 4;
        isFloat = have.format == AUDIO_F32SYS;
    }
    state = SDL_OPENED;
    if (startsWith(getSetting("AudioCardType", ""), "Dummy")) {
        WarningHolder::AddWarningTimeout("Outputting Audio to Dummy device.", kWarningSeconds);
    }
    return true;
}

// Going back to SDL_INITIALISED lets the next openAudio open a device again, with the settings of
// that moment.
void SDL::closeAudio() {
    if (state != SDL_UNINIT && state != SDL_INITIALISED) {
        if (device) {
            SDL_CloseAudioDevice(device);
            device = 0;
        }
        state = SDL_INITIALISED;
    }
}

// Starts the decode thread on the first call. It then serves one media after another until
// shutdown joins it.
void SDL::ensureThread() {
    std::lock_guard<std::mutex> l(threadLock);
    if (decodeThread.joinable()) {
        return;
    }
    threadRun = true;
    decodeThread = std::thread([this] {
        pthread_setname_np(pthread_self(), "SDLDecode");
        runDecode();
    });
}

void SDL::stopPlaying() {
    if (state == SDL_PLAYING) {
        if (device) {
            SDL_PauseAudioDevice(device, 1);
            SDL_ClearQueuedAudio(device);
        }
        // Cleared before the wait: a pass that begins from now on finds no media, and the loop
        // below lets a pass already under way finish. It depends on runDecode raising `decoding`
        // before it reads `current`.
        current = nullptr;
        state = SDL_STOPPING;
        while (decoding) {
            sched_yield();
        }
    }
}

// Playing stops before the device is closed, and the thread is joined before SDL is quit, because
// a decode pass may use both. A second call finds nothing left to stop, so the destructor may run
// after an explicit Shutdown.
void SDL::shutdown() {
    stopPlaying();
    closeAudio();
    {
        std::lock_guard<std::mutex> l(threadLock);
        // Has to be cleared before wake(), because the woken thread tests it to decide whether to
        // end.
        threadRun = false;
        wake();
        if (decodeThread.joinable()) {
            decodeThread.join();
        }
    }
    if (state != SDL_UNINIT) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        state = SDL_UNINIT;
    }
    // This module is the daemon's only SDL user; SDL keeps tables of its own
    // (hints, device lists) until it is quit.
    SDL_Quit();
}

void SDL::wake() {
    std::lock_guard<std::mutex> l(wakeLock);
    wakeCount++;
    wakeCond.notify_all();
}

void SDL::waitForWake(uint64_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(wakeLock);
    // `seen` is the count read before the pass. A wake that arrives during the pass has already
    // changed the count, so the wait returns at once and the wake is not lost. The predicate also
    // absorbs spurious wake-ups.
    wakeCond.wait_for(l, timeout, [&] { return wakeCount != seen || !threadRun; });
}

// One pass over audio-only media: when the device queue (with what is
// pending) is below the low-water mark, decode up to the high-water mark in
// one go and hand it over in large pieces; then tell how long the queue
// lasts above the mark.
std::chrono::milliseconds SDL::audioPass(SDLInternalData* d, DrainClock& clock) {
    using namespace std::chrono;
    // Bytes a second at normal speed, such as 44100 * 4 = 176400 for 16-bit stereo.
    const double nominal = (double)d->rate * d->frameBytes();
    const auto now = steady_clock::now();
    int64_t queued = 0;
    {
        std::lock_guard<std::mutex> l(d->mutex);
        if (d->device) {
            queued = SDL_GetQueuedAudioSize(d->device);
        } else {
            dropPending(d);
        }
    }
    // A new media starts with the nominal speed, since nothing has been measured for it yet.
    if (clock.media != d) {
        clock = DrainClock{d, now, queued, nominal};
    } else {
        const double dt = duration<double>(now - clock.handedAt).count();
        // An interval under 10 ms, or a queue that has not shrunk, says nothing useful about the
        // speed; the earlier value then stays.
        if (dt * 1000 >= kMinAudioSleepMS && clock.queuedAt > queued) {
            // A queue found empty only bounds the speed from below; the
            // next pass then measures a shorter interval.
            clock.bytesPerSecond = std::max(nominal, (clock.queuedAt - queued) / dt);
        }
    }
    // Hand-overs in pieces of a second: large enough that the device lock
    // is taken a few times a refill, small enough that a queue found nearly
    // empty is fed again soon.
    const int piece = std::max(d->lowWater / 2, d->frameBytes());
    // Refilling starts below the low mark but runs up to the high one. The distance between them
    // gives long pauses between short bursts of decoding.
    const bool refill = d->pendingBytes + queued < d->lowWater;
    if (refill || d->eof) {
        // Testing `current` lets a stop request end a long refill after the step under way.
        while (!d->eof && d->pendingBytes + queued < d->highWater && current.load() == d) {
            decodeStep(d);
            // Hands audio over during the refill already, so a nearly empty device does not wait
            // for the whole burst.
            if (d->pendingBytes >= piece) {
                std::lock_guard<std::mutex> l(d->mutex);
                if (d->device) {
                    handOver(d);
                    queued = SDL_GetQueuedAudioSize(d->device);
                }
            }
        }
        std::lock_guard<std::mutex> l(d->mutex);
        if (d->device) {
            handOver(d);
            queued = SDL_GetQueuedAudioSize(d->device);
        } else {
            dropPending(d);
        }
        clock.handedAt = steady_clock::now();
        clock.queuedAt = queued;
    }
    if (!d->device) {
        return milliseconds(kMinAudioSleepMS);
    }
    // At the end of the file nothing is left to decode: the queue drains
    // to empty, which Process sees.
    const int64_t above = d->pendingBytes + queued - (d->eof ? 0 : d->lowWater);
    // Sleeps nine tenths of the time until the low mark, as a margin. With 35280 bytes above it at
    // 176400 bytes a second that is 200 ms, so 180. The limits below turn a negative result into
    // 10 ms and a long one into 250.
    const double ms = 0.9 * 1000.0 * (double)above / clock.bytesPerSecond;
    return milliseconds(
        (int)std::max<double>(kMinAudioSleepMS, std::min<double>(ms, kMaxAudioSleepMS)));
}

// The decode thread's loop. Audio-only media sleeps for as long as audioPass computes; media with
// video is looked at every few milliseconds. Without media the thread sleeps until it is woken.
void SDL::runDecode() {
    using namespace std::chrono;
    DrainClock clock;
    while (threadRun) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> l(wakeLock);
            // Read before `current`, so media published after this point changes the count and
            // cuts the wait at the end of the pass short.
            seen = wakeCount;
        }
        decoding = true;
        SDLInternalData* d = current;
        if (!d) {
            decoding = false;
            clock = DrainClock{};
            waitForWake(seen, milliseconds(kIdleSleepMS));
            continue;
        }
        if (!d->hasVideo()) {
            const milliseconds pause = audioPass(d, clock);
            decoding = false;
            waitForWake(seen, pause);
            continue;
        }
        // Video: the channel-output thread takes the frames, so the list is
        // kept between its marks by looking at it often.
        enum { LOW, HIGH, FULL } level = LOW;
        // The overlay side has moved past the frames before displayFrame. The one on display is
        // kept, since it may be shown again.
        freeFramesBefore(d, d->displayFrame.load());
        const int n = d->frameCount;
        // Up to 23 waiting frames are LOW, 24 to 29 HIGH, and 30 or the end of the file FULL, for
        // which nothing is decoded.
        level = (d->eof || n >= kMaxVideoFrames) ? FULL : (n > 23 ? HIGH : LOW);
        int queued = 0;
        {
            std::lock_guard<std::mutex> l(d->mutex);
            if (d->device) {
                queued = (int)SDL_GetQueuedAudioSize(d->device);
                // Handed over only when the queue runs low, or at the end of the file, when the
                // rest has to go out whatever the level.
                if (d->pendingBytes && (queued < d->lowWater || d->eof)) {
                    handOver(d);
                    queued = (int)SDL_GetQueuedAudioSize(d->device);
                }
            } else {
                dropPending(d);
            }
        }
        const bool startedLow = d->pendingBytes + queued < d->lowWater;
        bool hitEnd = false;
        // One decoding step and the hand-over it makes possible. Decoding runs outside the lock,
        // so Process and GetAudioSamples are not held up by it.
        auto step = [&]() {
            decodeStep(d);
            std::lock_guard<std::mutex> l(d->mutex);
            if (d->device) {
                queued = (int)SDL_GetQueuedAudioSize(d->device);
                if (queued < d->lowWater || d->eof) {
                    handOver(d);
                    queued = (int)SDL_GetQueuedAudioSize(d->device);
                }
            } else {
                dropPending(d);
            }
            hitEnd = hitEnd || d->eof;
        };
        // Adds audio when there are already enough pictures: five steps at most, ending early at
        // the high mark or once more than a tenth of a second is gained, 17640 bytes for 44100 Hz
        // 16-bit stereo.
        auto topUp = [&]() {
            const int tenth = d->rate * d->frameBytes() / 10;
            const int before = d->pendingBytes + queued;
            for (int i = 0; i < 5 && !d->eof; i++) {
                if (d->pendingBytes + queued >= d->highWater ||
                    d->pendingBytes + queued - before > tenth) {
                    break;
                }
                // When more than the low mark is already pending, one step is enough.
                const bool last = d->pendingBytes > d->lowWater;
                step();
                if (last) {
                    break;
                }
            }
        };
        if (!d->eof) {
            if (level == LOW) {
                for (int i = 0; i < 5 && !d->eof && d->frameCount <= 23; i++) {
                    step();
                }
                topUp();
            } else if (level == HIGH) {
                topUp();
            }
        }
        decoding = false;
        // With 14 frames or fewer the list could run out, so the next pass follows without a
        // sleep.
        if (d->frameCount <= 14 && !d->eof) {
            continue;
        }
        // The short wait applies when audio or pictures were low, or when the end was reached in
        // this pass.
        waitForWake(seen, milliseconds((startedLow || level == LOW || hitEnd) ? 10 : 25));
    }
}

// Finds the best stream of one kind and opens its decoder. On failure `idx` is -1, which is how
// hasAudio and hasVideo learn that the stream can't be used.
bool openDecoder(AVFormatContext* fmt, AVMediaType type, int& idx, AVStream*& stream,
                 AVCodecContext*& ctx) {
    const char* typeName = av_get_media_type_string(type);
    idx = av_find_best_stream(fmt, type, -1, -1, nullptr, 0);
    // A file without such a stream is ordinary, so nothing is logged.
    if (idx < 0) {
        idx = -1;
        return false;
    }
    stream = fmt->streams[idx];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    auto failed = [&](const char* what) {
        fprintf(stderr, what, typeName);
        LogErr(VB_MEDIAOUT, what, typeName);
        // Frees a half-prepared context and sets the pointer to null; decodeStep tests that
        // pointer before it offers packets.
        avcodec_free_context(&ctx);
        idx = -1;
        stream = nullptr;
        return false;
    };
    if (!codec) {
        return failed("Failed to find %s codec\n");
    }
    ctx = avcodec_alloc_context3(codec);
    if (!ctx) {
        return failed("Failed to allocate the %s codec context\n");
    }
    if (avcodec_parameters_to_context(ctx, stream->codecpar) < 0) {
        return failed("Failed to copy %s codec parameters to decoder context\n");
    }
    // One thread more than there are processors: 5 on four cores, and 1 when the count is unknown
    // and reported as 0.
    ctx->thread_count = (int)std::thread::hardware_concurrency() + 1;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "refcounted_frames", "0", 0);
    const int ret = avcodec_open2(ctx, codec, &opts);
    // avcodec_open2 leaves the entries it did not use in the dictionary, so it has to be freed
    // whether or not the open succeeded.
    av_dict_free(&opts);
    if (ret < 0) {
        return failed("Failed to open %s codec\n");
    }
    return true;
}

} // namespace

SDLInternalData::~SDLInternalData() {
    freeAllFrames(this);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&audioCtx);
    avcodec_free_context(&videoCtx);
    sws_freeContext(sws);
    if (rgb) {
        // The picture buffer comes from av_image_alloc and does not belong to the frame, so
        // av_frame_free alone would leak it.
        av_freep(&rgb->data[0]);
        av_frame_free(&rgb);
    }
    avformat_close_input(&fmt);
    swr_free(&swr);
    av_free(ring);
}

// Opens the media and decodes ahead, so that Start can feed the device at once. An early return
// leaves media that Start refuses and for which Process returns 0.
SDLOutput::SDLOutput(const std::string& mediaFilename, MediaOutputStatus* status,
                     const std::string& videoOut) {
    SDLThreadDataRelease releaseThreadData;
    LogDebug(VB_MEDIAOUT, "SDLOutput::SDLOutput(%s)\n", mediaFilename.c_str());
    const std::string path = OpenMedia(mediaFilename, status);
    if (path.empty()) {
        setCurrentFile("");
        return;
    }
    setCurrentFile(mediaFilename);
    av_log_set_flags(AV_LOG_SKIP_REPEATED);
    av_log_set_callback(ffmpegLog);
    if (!sdlManager.initSDL() || !sdlManager.openAudio()) {
        return;
    }

    // Sized by the device's format, which is why the device has to be opened first.
    data = new SDLInternalData(sdlManager.rate, sdlManager.bytesPerSample, sdlManager.channels,
                               sdlManager.isFloat);
    SDLInternalData* d = data;
    if (!d->ring || !d->pkt || !d->frame) {
        // Without its buffers the media stays unplayable (no container).
        LogErr(VB_MEDIAOUT, "Could not allocate the buffers for %s\n", mediaFilename.c_str());
        setCurrentFile("");
        return;
    }
    // On failure the container pointer ends up null, so playable() is false.
    if (avformat_open_input(&d->fmt, path.c_str(), nullptr, nullptr) != 0 ||
        avformat_find_stream_info(d->fmt, nullptr) < 0) {
        LogErr(VB_MEDIAOUT, "Could not find suitable input stream!\n");
        avformat_close_input(&d->fmt);
        setCurrentFile("");
        return;
    }
    openDecoder(d->fmt, AVMEDIA_TYPE_AUDIO, d->audioStreamIdx, d->audioStream, d->audioCtx);
    // Video is decoded only for an overlay model; the names listed here mean that none is wanted.
    if (!videoOut.empty() && videoOut != "--Disabled--" && videoOut != "--HDMI--" &&
        videoOut != "HDMI") {
        PixelOverlayModel* model = PixelOverlayManager::INSTANCE.getModel(videoOut);
        // The model is tested before the decoder is opened, so a video stream index is set only
        // together with a usable model. The scaler set-up below relies on this.
        if (model && model->getWidth() > 0 && model->getHeight() > 0 &&
            openDecoder(d->fmt, AVMEDIA_TYPE_VIDEO, d->videoStreamIdx, d->videoStream,
                        d->videoCtx)) {
            d->model = model;
        }
    }

    int64_t seconds = 0;
    int64_t micros = 0;
    if (d->fmt->duration != AV_NOPTS_VALUE && d->fmt->duration > 0) {
        // 5 ms are added before rounding down, so a file just short of a full second shows that
        // second: 59996000 us count as 60 s, and the remainder of -4000 is taken as 0. The test
        // keeps the addition from overflowing.
        const int64_t dur = d->fmt->duration <= INT64_MAX - 5000 ? d->fmt->duration + 5000
                                                                 : d->fmt->duration;
        seconds = dur / 1000000;
        micros = d->fmt->duration - seconds * 1000000;
    }
    status->secondsRemaining = (int)seconds;
    status->subSecondsRemaining = 0;
    status->minutesTotal = (int)(seconds / 60);
    status->secondsTotal = (int)(seconds % 60);
    d->lengthSeconds = (float)seconds + std::max<int64_t>(micros, 0) / 1000000.0f;

    if (d->hasAudio()) {
        AVChannelLayout inLayout;
        av_channel_layout_default(&inLayout, d->audioCtx->ch_layout.nb_channels);
        AVChannelLayout outLayout;
        // The configured layout applies only if the device accepted its channel count; otherwise
        // FFmpeg's default layout for the actual count is used.
        if (d->channels == layoutChannels(getSettingInt("AudioLayout", 0))) {
            av_channel_layout_from_mask(&outLayout, layoutMask(getSettingInt("AudioLayout", 0)));
        } else {
            av_channel_layout_default(&outLayout, d->channels);
        }
        const AVSampleFormat outFmt = d->bytesPerSample == 2 ? AV_SAMPLE_FMT_S16
                                      : d->isFloat           ? AV_SAMPLE_FMT_FLT
                                                             : AV_SAMPLE_FMT_S32;
        if (swr_alloc_set_opts2(&d->swr, &outLayout, outFmt, d->rate, &inLayout,
                                d->audioCtx->sample_fmt, d->audioCtx->sample_rate, 0,
                                nullptr) < 0 ||
            swr_init(d->swr) < 0) {
            LogErr(VB_MEDIAOUT, "Could not set up the audio resampler\n");
            // Leaves `swr` null; drainAudio then still takes frames from the decoder but discards
            // them.
            swr_free(&d->swr);
        }
        av_channel_layout_uninit(&inLayout);
        av_channel_layout_uninit(&outLayout);
    }

    if (d->hasVideo()) {
        AVStream* vs = d->videoStream;
        const int64_t n = vs->nb_frames;
        const AVRational fr = vs->avg_frame_rate.num ? vs->avg_frame_rate : vs->r_frame_rate;
        if (n > 0 && fr.num > 0 && fr.den > 0) {
            // Frame count divided by frame rate: 750 frames at 25/1 give 750 * 1 * 1000 / 25 =
            // 30000 ms.
            d->videoLengthMS = (uint32_t)std::min<int64_t>(n * fr.den * 1000 / fr.num, UINT32_MAX);
        }
        if (d->videoLengthMS == 0) {
            // No frame count: the container's length stands for the video's.
            d->videoLengthMS = (uint32_t)std::min<double>(d->lengthSeconds * 1000.0, UINT32_MAX);
        }
        d->videoWidth = d->model->getWidth();
        d->videoHeight = d->model->getHeight();
        d->rgb = av_frame_alloc();
        if (d->rgb && av_image_alloc(d->rgb->data, d->rgb->linesize, d->videoWidth,
                                     d->videoHeight, AV_PIX_FMT_RGB24, 1) >= 0) {
            d->sws = sws_getContext(d->videoCtx->width, d->videoCtx->height,
                                    d->videoCtx->pix_fmt, d->videoWidth, d->videoHeight,
                                    AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
        }
        // Without a scaler the video is taken out again, so that a file with sound still plays.
        if (!d->sws) {
            LogErr(VB_MEDIAOUT, "Could not set up the video scaler, playing without video\n");
            avcodec_free_context(&d->videoCtx);
            d->videoStreamIdx = -1;
            d->videoStream = nullptr;
            d->model = nullptr;
        }
    }
    if (!d->playable()) {
        LogErr(VB_MEDIAOUT, "%s has no stream to play\n", mediaFilename.c_str());
        return;
    }

    d->stopped = 0;
    // Decodes ahead until more than the low mark of audio is pending, more than 30 frames wait, or
    // the file ends.
    while (!d->eof && d->pendingBytes <= d->lowWater && d->frameCount <= kMaxVideoFrames) {
        decodeStep(d);
    }
}

SDLOutput::~SDLOutput() {
    LogDebug(VB_MEDIAOUT, "SDLOutput::~SDLOutput() %p\n", (void*)data);
    // Close withdraws the media from the decode thread first; the data is deleted after that.
    Close();
    delete data;
}

// Returns 1 when playing has begun and 0 otherwise. Up to the point where the media is published
// the decode thread can't see it, so the skipping below needs no lock.
int SDLOutput::Start(int msTime) {
    SDLThreadDataRelease releaseThreadData;
    LogDebug(VB_MEDIAOUT, "SDLOutput::Start() %p\n", (void*)data);
    MediaOutputStatus* status = m_mediaOutputStatus;
    auto fail = [&]() {
        if (noDevice) {
            WarningHolder::AddWarningTimeout(deviceError, kWarningSeconds);
        }
        status->status = MEDIAOUTPUTSTATUS_IDLE;
        // Stop also withdraws the media if it was already published, and marks it as stopped for
        // good.
        Stop();
        return 0;
    };
    // A container that failed, or one with nothing to play, never starts.
    if (!data || !data->playable() || data->stopped) {
        status->status = MEDIAOUTPUTSTATUS_IDLE;
        return 0;
    }
    SDLInternalData* d = data;
    SetChannelOutputFrameNumber(0);
    if (!sdlManager.initSDL() || !sdlManager.openAudio()) {
        return fail();
    }
    // The ring and resampler were set up for the format found at construction. A device reopened
    // since then with another one would play the samples wrongly.
    if (d->hasAudio() && sdlManager.device &&
        (sdlManager.rate != d->rate || sdlManager.channels != d->channels ||
         sdlManager.bytesPerSample != d->bytesPerSample)) {
        LogErr(VB_MEDIAOUT, "The audio device reopened with another format\n");
        return fail();
    }
    {
        std::lock_guard<std::mutex> l(d->mutex);
        d->totalHanded = 0;
        d->historyBytes = 0;
    }
    if (msTime > 0) {
        const int fb = d->frameBytes();
        // The offset in bytes: 1500 ms at 44100 Hz with 4-byte frames give 264600. Cutting to
        // whole frames keeps the channels from being swapped.
        int64_t target = (int64_t)((double)d->rate * ((double)msTime * fb / 1000.0));
        target -= target % fb;
        while (d->totalHanded < target) {
            // The target lies within the pending bytes: only the part before it is dropped. The
            // video then moves to the first frame at or after the offset, or to the last one
            // decoded.
            if (d->totalHanded + d->pendingBytes > target) {
                const int drop = (int)(target - d->totalHanded);
                skipPending(d, drop);
                d->totalHanded = target;
                decodeStep(d);
                VideoFrame* f = d->firstFrame;
                while (f && f->timestampMS < msTime && f->next.load()) {
                    f = f->next.load();
                }
                d->displayFrame = f;
                freeFramesBefore(d, f);
                decodeStep(d);
            } else {
                // Everything pending lies before the target or ends exactly on it, so it goes
                // together with the frames decoded so far.
                const int bytes = d->pendingBytes;
                skipPending(d, bytes);
                d->totalHanded += bytes;
                freeAllFrames(d);
                decodeStep(d);
            }
            // The file is shorter than the offset; nothing more can be skipped.
            if (d->eof && d->pendingBytes == 0) {
                break;
            }
            if (!d->hasAudio() && d->hasVideo()) {
                // Video alone: drop frames up to the offset.
                VideoFrame* f = d->firstFrame;
                while (f && f->timestampMS < msTime && f->next.load()) {
                    f = f->next.load();
                }
                d->displayFrame = f;
                freeFramesBefore(d, f);
                // Without audio no bytes ever add up to the target, so the time stamps decide when
                // the skip is done.
                if (d->eof || (d->lastFrame && d->lastFrame->timestampMS >= msTime)) {
                    break;
                }
            }
        }
    }
    // The skip may leave little decoded: fill up as the constructor does, so
    // the device never runs dry right after the start.
    while (!d->eof && d->pendingBytes <= d->lowWater && d->frameCount <= kMaxVideoFrames) {
        decodeStep(d);
    }
    sdlManager.ensureThread();
    const int st = sdlManager.state;
    if (st == SDL_UNINIT || st == SDL_INITIALISED) {
        return fail();
    }
    d->device = d->hasAudio() ? sdlManager.device : 0;
    if (d->device) {
        std::lock_guard<std::mutex> l(d->mutex);
        SDL_ClearQueuedAudio(d->device);
        // Queued before the device is released from pause, so it has audio from the first moment.
        handOver(d);
        SDL_PauseAudioDevice(d->device, 0);
    } else {
        skipPending(d, d->pendingBytes);
    }
    // Without a device the position comes from the clock, so the start is set back by the offset:
    // begun at 5000 ms, Process reports 5 s right away. With a device the byte total already
    // includes the skip.
    d->startTimeMS = GetTimeMS() - (d->device ? 0 : std::max(msTime, 0));
    lastPlayedBytes = -1;
    repeatCount = 0;
    // Published once the media is completely set up, and followed by the state that stopPlaying
    // tests. The wake ends the decode thread's idle sleep.
    sdlManager.current = d;
    sdlManager.state = SDL_PLAYING;
    sdlManager.wake();
    if (d->device || d->hasVideo()) {
        if (d->hasVideo() && d->model) {
            StartChannelOutputThread();
        }
        status->status = MEDIAOUTPUTSTATUS_PLAYING;
        return 1;
    }
    // Neither sound nor picture can be put out, so the media just published is withdrawn again.
    return fail();
}

// Called repeatedly while playing: updates the status from the audio position, or from the clock
// without an audio device, and returns non-zero until the media has ended.
int SDLOutput::Process() {
    if (!data || !data->playable()) {
        return 0;
    }
    SDLInternalData* d = data;
    MediaOutputStatus* status = m_mediaOutputStatus;
    if (d->hasAudio() && d->device) {
        int64_t played;
        int queued;
        {
            std::lock_guard<std::mutex> l(d->mutex);
            queued = (int)SDL_GetQueuedAudioSize(d->device);
            played = std::max<int64_t>(0, d->totalHanded - queued - (int64_t)kDeviceSamples * d->channels);
        }
        if (played == lastPlayedBytes) {
            if (++repeatCount >= kStallRepeats) {
                LogWarn(VB_MEDIAOUT, "Audio has stalled   %d\n", (int)d->eof);
                audioStalled = true;
                repeatCount = 0;
            }
        } else {
            audioStalled = false;
            repeatCount = 0;
        }
        lastPlayedBytes = played;
        // Bytes to seconds: 264600 played bytes / 44100 / 4 = 1.5, stored as 1 s and 50
        // hundredths.
        const double pos = (double)played / d->rate / d->frameBytes();
        status->mediaSeconds = (float)pos;
        status->secondsElapsed = (int)pos;
        status->subSecondsElapsed = (int)((pos - (int)pos) * 100);
        const double rem = std::max(0.0, d->lengthSeconds - pos);
        status->secondsRemaining = (int)rem;
        status->subSecondsRemaining = (int)((rem - (int)rem) * 100);
        // The end of the file alone is not the end of playing: the pending bytes and the device
        // queue have to run empty first.
        if (d->eof && queued == 0 && d->pendingBytes == 0) {
            status->status = MEDIAOUTPUTSTATUS_IDLE;
        }
    } else if (d->hasVideo()) {
        const double pos = (GetTimeMS() - d->startTimeMS) / 1000.0;
        const double rem = d->videoLengthMS / 1000.0 - pos;
        status->mediaSeconds = (float)pos;
        status->secondsElapsed = (int)pos;
        status->subSecondsElapsed = (int)((pos - (int)pos) * 100);
        const double r = std::max(0.0, rem);
        status->secondsRemaining = (int)r;
        status->subSecondsRemaining = (int)((r - (int)r) * 100);
        // Both are needed: the clock may pass the computed length while the file still has frames
        // to decode.
        if (rem < 0 && d->eof) {
            status->status = MEDIAOUTPUTSTATUS_IDLE;
        }
    }
    LogExcess(VB_MEDIAOUT, "Elapsed: %.2d.%.3d  Remaining: %.2d Total %.2d:%.2d.\n",
              status->secondsElapsed, status->subSecondsElapsed, status->secondsRemaining,
              status->minutesTotal, status->secondsTotal);
    if (multiSync && multiSync->sendingEnabled) {
        multiSync->SendMediaSyncPacket(m_mediaFilename, status->mediaSeconds);
    }
    CalculateNewChannelOutputDelay(status->mediaSeconds);
    return status->status == MEDIAOUTPUTSTATUS_PLAYING;
}

int SDLOutput::Stop() {
    SDLThreadDataRelease releaseThreadData;
    LogDebug(VB_MEDIAOUT, "SDLOutput::Stop()\n");
    // Only the output that is playing may stop the manager, so stopping an older one does not
    // silence its successor.
    if (data && sdlManager.current.load() == data) {
        sdlManager.stopPlaying();
    }
    if (data) {
        data->stopped++;
        if (data->hasVideo() && data->model) {
            data->model->setState(PixelOverlayState(PixelOverlayState::Disabled));
        }
    }
    m_mediaOutputStatus->status = MEDIAOUTPUTSTATUS_IDLE;
    return 1;
}

int SDLOutput::Close() {
    SDLThreadDataRelease releaseThreadData;
    LogDebug(VB_MEDIAOUT, "SDLOutput::Close()\n");
    Stop();
    if (data) {
        const int st = sdlManager.state;
        // The device is shared, so it stays open while another media is current.
        if (st != SDL_UNINIT && st != SDL_INITIALISED && !sdlManager.current.load()) {
            sdlManager.closeAudio();
        }
        if (data->model) {
            // Blanks the model, so the last picture does not stay visible. With the pointer
            // cleared, a second Close skips this.
            data->model->clearOverlayBuffer();
            data->model->flushOverlayBuffer();
            data->model = nullptr;
        }
    }
    return 0;
}

int SDLOutput::IsPlaying() {
    return m_mediaOutputStatus->status == MEDIAOUTPUTSTATUS_PLAYING;
}

bool SDLOutput::IsOverlayingVideo() {
    if (overlayingProbe) {
        return overlayingProbe();
    }
    SDLInternalData* d = sdlManager.current;
    return d && !d->stopped && d->hasVideo() && d->model;
}

bool SDLOutput::ProcessVideoOverlay(unsigned int ms) {
    if (processProbe) {
        processProbe(ms);
        return false;
    }
    SDLInternalData* d = sdlManager.current;
    if (!d || d->stopped || !d->hasVideo() || !d->model) {
        return false;
    }
    VideoFrame* f = d->displayFrame;
    if (!f) {
        return false;
    }
    VideoFrame* next = f->next.load();
    // Moves to the latest frame that is due: with frames at 0, 40 and 80 ms, a time of 70 selects
    // the one at 40. If the next is not due yet, the same frame is shown again.
    while (next && next->timestampMS <= (int)std::min<unsigned int>(ms, INT_MAX)) {
        f = next;
        next = f->next.load();
    }
    // Frames before this one are now free for the decode thread to delete.
    d->displayFrame = f;
    if (d->videoLengthMS < ms) {
        return false;
    }
    // The model is given a picture of its full size, so a smaller frame is not shown.
    if (f->size >= d->videoWidth * d->videoHeight * 3) {
        d->model->setData(f->data);
        // Enabled with the first picture rather than at the start; a state other than Disabled is
        // left as it is.
        if (d->model->getState().getState() == PixelOverlayState::Disabled) {
            d->model->setState(PixelOverlayState(PixelOverlayState::Enabled));
        }
    }
    return false;
}

// Copies the first channel of the audio playing now into `samples` as floats. A false return
// leaves both outputs untouched.
bool SDLOutput::GetAudioSamples(float* samples, int count, int& rate) {
    SDLInternalData* d = sdlManager.current;
    if (!d || d->stopped || !d->device || count <= 0) {
        return false;
    }
    std::lock_guard<std::mutex> l(d->mutex);
    rate = d->rate;
    const int fb = d->frameBytes();
    const int64_t queued = SDL_GetQueuedAudioSize(d->device);
    // The history ends with what is queued; the device plays its start.
    int left = (int)std::min<int64_t>((queued + fb - 1) / fb * fb, d->historyBytes);
    // Steps back from the end of the history, wrapping at the ring's start: pendingAt 400 with
    // 1000 bytes left in a ring of 2116800 gives 2116200.
    int pos = (d->pendingAt - left + d->ringSize) % d->ringSize;
    for (int i = 0; i < count; i++) {
        // Past the newest audio the rest is filled with silence, so the caller gets `count` values
        // in any case.
        if (left < fb) {
            samples[i] = 0.0f;
            continue;
        }
        const uint8_t* p = d->ring + pos;
        if (d->isFloat) {
            float v;
            memcpy(&v, p, 4);
            samples[i] = v;
        } else if (d->bytesPerSample == 4) {
            int32_t v;
            memcpy(&v, p, 4);
            samples[i] = (float)(v / 2147483648.0);
        } else {
            int16_t v;
            memcpy(&v, p, 2);
            samples[i] = v / 32767.0f;
        }
        // Moves on by a whole sample frame, which passes over the other channels.
        pos = (pos + fb) % d->ringSize;
        left -= fb;
    }
    return true;
}

void SDLOutput::Shutdown() {
    sdlManager.shutdown();
}
