#pragma once
/*
 * The SDL media output: decodes one audio or video file with FFmpeg, plays
 * its audio through the one SDL audio device in queued mode and hands its
 * video, scaled once at decode time, to a pixel overlay model. The played
 * audio is the clock: every Process fills the status record from the bytes
 * the device has played and feeds the channel-output delay servo.
 *
 * One process-wide manager owns SDL's audio subsystem, the device and the
 * decode thread; one media plays at a time.
 */

#include <functional>
#include <string>

#include "mediaoutput/mediaoutput.h"

struct SDLInternalData;

class SDLOutput : public MediaOutputBase {
public:
    // Never throws for a bad file: one that can't be used leaves the output
    // without media data and Start then fails.
    SDLOutput(const std::string& mediaFilename, MediaOutputStatus* status,
              const std::string& videoOut);
    ~SDLOutput() override;

    int Start(int msTime = 0) override;
    int Stop() override;
    int Process() override;
    int Close() override;
    int IsPlaying() override;

    // True while current media sends video to an overlay model. Channel-output
    // thread, every composed frame.
    static bool IsOverlayingVideo();
    // Hands the video frame for media time `ms` to the model; always false.
    static bool ProcessVideoOverlay(unsigned int ms);
    // `count` samples of the first channel from the one the device plays now,
    // as -1..1; `rate` = the sample rate. False when nothing plays.
    static bool GetAudioSamples(float* samples, int count, int& rate);

    // Stops playback, closes the device, shuts SDL's audio down and joins
    // the decode thread. At shut-down; also run at exit.
    static void Shutdown();

    // Test probes that stand for overlaid video; set them only while the
    // channel-output thread is not running.
    static std::function<bool()> overlayingProbe;
    static std::function<void(unsigned int)> processProbe;

private:
    SDLInternalData* data = nullptr;
};
