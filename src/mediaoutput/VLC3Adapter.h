#pragma once
/*
 * The libvlc player as the VLC output uses it, over libvlc 3.0: stop is
 * synchronous (never call it on libvlc's event thread), seeks are precise,
 * a start position is set as the media's start time, and the end of the
 * media (or its failure) is reported as the player stopping.
 *
 * VLCPlayer is the seam: VLCOutput drives any implementation, the tests a
 * recording one.
 */

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class VLCPlayer {
public:
    virtual ~VLCPlayer() = default;
    // Starts playing; `startMS` > 0 starts that far in.
    virtual void play(int startMS) = 0;
    // Gives the player its media again and plays it from the start.
    virtual void restart() = 0;
    // Synchronous; releases the player, its media and equaliser.
    virtual void stop() = 0;
    virtual bool hasPlayer() const = 0;
    virtual int64_t getTime() = 0;   // ms
    virtual int64_t getLength() = 0; // ms, 0 when not known yet
    virtual float getPosition() = 0;
    virtual bool isPlaying() = 0;
    virtual void setTime(int64_t ms) = 0;
    virtual void setRate(float rate) = 0;
    // The equaliser's pre-amplification in dB, made from preset 0 when there
    // is none yet; set applies it to the player.
    virtual float getPreamp() = 0;
    virtual void setPreamp(float dB) = 0;
    // 0 to 100.
    virtual void setVolume(int volume) = 0;
};

// libvlc's events the output reacts to, called on libvlc's event thread.
struct VLCPlayerEvents {
    std::function<void()> stopped;  // the media ended
    std::function<void()> failed;   // the media could not be played
    std::function<void()> starting; // the player opens its media
};

// A player for the file at `path`, or null when the libvlc instance can't be
// made. The instance is made on first use from `args`.
std::unique_ptr<VLCPlayer> CreateVLC3Player(const std::string& path, const VLCPlayerEvents& events);
// Releases the libvlc instance; every player must be stopped before.
void ReleaseVLCInstance();
