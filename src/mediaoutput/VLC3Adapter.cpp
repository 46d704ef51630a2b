/*
 * Plays media files through libvlc 3.0 behind the VLCPlayer interface. One shared libvlc instance
 * is made under a lock when the first player is asked for, with arguments taken partly from the
 * settings, and its messages are sorted into our own log levels. A player hands libvlc its own
 * address for the event callbacks, so stop detaches them before anything is released. After stop
 * the player pointer is null and the playback methods do nothing or return 0, so a stopped player
 * can't be started again.
 */
#include "mediaoutput/VLC3Adapter.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <vlc/vlc.h>

#include "WarningHolder.h"
#include "common.h"
#include "log.h"
#include "settings.h"

namespace {

constexpr int kWarningSeconds = 60;

std::mutex instanceLock;
libvlc_instance_t* instance = nullptr;

const char* const kDroppedErrors[] = {
    "cannot connect to session bus: Unable to autolaunch a dbus-daemon without a $DISPLAY for X11",
    "kms window error: cannot open /dev/dri/card0",
    "cannot open /dev/dri/card0",
    "cannot estimate delay: Input/output error",
    "buffer deadlock prevented",
};

// Asks WillLog before formatting, so a message the log would drop costs no vsnprintf. Errors
// become warnings, debug output goes to the excess level and the levels between become debug
// lines. Longer text is cut to fit the buffer.
void logBridge(void*, int level, const libvlc_log_t*, const char* fmt, va_list args) {
    if (level == LIBVLC_DEBUG) {
        if (!WillLog(LOG_LEVEL_EXCESS, VB_MEDIAOUT)) {
            return;
        }
        char buf[513];
        vsnprintf(buf, sizeof(buf), fmt, args);
        LogExcess(VB_MEDIAOUT, "%s\n", buf);
        return;
    }
    const int ours = level == LIBVLC_ERROR ? LOG_LEVEL_WARN : LOG_LEVEL_DEBUG;
    if (!WillLog(ours, VB_MEDIAOUT)) {
        return;
    }
    char buf[256];
    vsnprintf(buf, sizeof(buf), fmt, args);
    if (level == LIBVLC_ERROR) {
        for (const char* d : kDroppedErrors) {
            // The whole text has to match: a listed error with anything added to it is still
            // logged.
            if (strcmp(buf, d) == 0) {
                return;
            }
        }
        LogWarn(VB_MEDIAOUT, "%s\n", buf);
    } else {
        LogDebug(VB_MEDIAOUT, "%s\n", buf);
    }
}

// Holds the lock through creation, so two threads asking at once share one instance instead of
// making two.
libvlc_instance_t* getInstance() {
    std::lock_guard<std::mutex> l(instanceLock);
    if (instance) {
        return instance;
    }
    // DISPLAY has to be set before libvlc_new, because libvlc's X11 code finds its display through
    // it.
    if (FileExists("/etc/rix/desktop") && !getenv("DISPLAY")) {
        setenv("DISPLAY", ":0", 0);
    }
    std::vector<std::string> args = {"--no-osd"};
    if (getSettingInt("HardwareDecoding", 1) == 0) {
        // libvlc 3.0 refuses libvlc 4's "--no-hw-dec" (no instance at all);
        // this is its way of keeping decoding in software.
        args.push_back("--avcodec-hw=none");
    }
    for (const char* a : {"-A", "alsa", "-I", "dummy"}) {
        args.push_back(a);
    }
    // The user's options come last, so that theirs win.
    for (const std::string& a : split(getSetting("VLCOptions", ""), ' ')) {
        if (!a.empty()) {
            args.push_back(a);
        }
    }
    // These pointers refer to the strings in args, so args must not change from here until
    // libvlc_new returns.
    std::vector<const char*> argv;
    for (const auto& a : args) {
        argv.push_back(a.c_str());
    }
    // On failure instance stays null, so the next call tries again, with the settings read afresh.
    instance = libvlc_new((int)argv.size(), argv.data());
    if (!instance) {
        WarningHolder::AddWarningTimeout("Could not create Video Ouput Device.", kWarningSeconds);
        return nullptr;
    }
    libvlc_log_set(instance, logBridge, nullptr);
    return instance;
}

class VLC3Player : public VLCPlayer {
public:
    VLC3Player(libvlc_instance_t* vlc, const std::string& path, const VLCPlayerEvents& ev)
        : events(ev) {
        media = libvlc_media_new_path(vlc, path.c_str());
        // Without media the player stays null too; hasPlayer then reports false, which is how a
        // caller learns of it.
        if (!media) {
            return;
        }
        player = libvlc_media_player_new_from_media(media);
        if (!player) {
            return;
        }
        // The callbacks get `this` as their argument, so the object must stay at its address until
        // stop has detached them.
        libvlc_event_manager_t* em = libvlc_media_player_event_manager(player);
        // Both the end and a failure stop the player.
        libvlc_event_attach(em, libvlc_MediaPlayerEndReached, onStopped, this);
        libvlc_event_attach(em, libvlc_MediaPlayerEncounteredError, onFailed, this);
        libvlc_event_attach(em, libvlc_MediaPlayerOpening, onStarting, this);
    }
    ~VLC3Player() override { stop(); }

    void play(int startMS) override {
        if (!player) {
            return;
        }
        if (startMS > 0) {
            char opt[64];
            // libvlc takes the start time in seconds: 1500 ms becomes ":start-time=1.500".
            snprintf(opt, sizeof(opt), ":start-time=%.3f", startMS / 1000.0);
            libvlc_media_add_option(media, opt);
        }
        libvlc_media_player_play(player);
    }
    void restart() override {
        if (!player) {
            return;
        }
        // A player that has reached its end needs its media set again before it plays. The media
        // may still carry the start-time option added by play, hence the explicit move to 0
        // afterwards.
        libvlc_media_player_set_media(player, media);
        libvlc_media_player_play(player);
        libvlc_media_player_set_time(player, 0);
    }
    // Detaches the callbacks first, so stopping doesn't call back into the output. Each pointer is
    // cleared once released, which makes a second call, such as the destructor's, harmless.
    void stop() override {
        if (player) {
            libvlc_event_manager_t* em = libvlc_media_player_event_manager(player);
            libvlc_event_detach(em, libvlc_MediaPlayerEndReached, onStopped, this);
            libvlc_event_detach(em, libvlc_MediaPlayerEncounteredError, onFailed, this);
            libvlc_event_detach(em, libvlc_MediaPlayerOpening, onStarting, this);
            libvlc_media_player_stop(player);
            libvlc_media_player_release(player);
            player = nullptr;
        }
        if (media) {
            libvlc_media_release(media);
            media = nullptr;
        }
        if (equalizer) {
            libvlc_audio_equalizer_release(equalizer);
            equalizer = nullptr;
        }
    }
    bool hasPlayer() const override { return player != nullptr; }
    int64_t getTime() override { return player ? libvlc_media_player_get_time(player) : 0; }
    int64_t getLength() override {
        const int64_t l = player ? libvlc_media_player_get_length(player) : 0;
        // libvlc gives -1 while the length is unknown; callers get 0 for that.
        return l > 0 ? l : 0;
    }
    float getPosition() override { return player ? libvlc_media_player_get_position(player) : 0; }
    bool isPlaying() override { return player && libvlc_media_player_is_playing(player); }
    void setTime(int64_t ms) override {
        if (player) {
            libvlc_media_player_set_time(player, ms);
        }
    }
    void setRate(float rate) override {
        if (player) {
            libvlc_media_player_set_rate(player, rate);
        }
    }
    // Making the equaliser here doesn't change the sound, as it reaches the player only through
    // setPreamp.
    float getPreamp() override {
        if (!equalizer) {
            equalizer = libvlc_audio_equalizer_new_from_preset(0);
        }
        return equalizer ? libvlc_audio_equalizer_get_preamp(equalizer) : 0;
    }
    void setPreamp(float dB) override {
        if (!equalizer) {
            equalizer = libvlc_audio_equalizer_new_from_preset(0);
        }
        if (equalizer && player) {
            libvlc_audio_equalizer_set_preamp(equalizer, dB);
            // libvlc doesn't apply later changes of an equaliser to a player, so it has to be set
            // again after each change.
            libvlc_media_player_set_equalizer(player, equalizer);
        }
    }
    void setVolume(int volume) override {
        if (player) {
            libvlc_audio_set_volume(player, volume);
        }
    }

private:
    // libvlc wants a plain C callback, so the object comes back through the user pointer. An event
    // without a handler is ignored.
    static void onStopped(const libvlc_event_t*, void* self) {
        auto* p = static_cast<VLC3Player*>(self);
        if (p->events.stopped) {
            p->events.stopped();
        }
    }
    static void onFailed(const libvlc_event_t*, void* self) {
        auto* p = static_cast<VLC3Player*>(self);
        if (p->events.failed) {
            p->events.failed();
        }
    }
    static void onStarting(const libvlc_event_t*, void* self) {
        auto* p = static_cast<VLC3Player*>(self);
        if (p->events.starting) {
            p->events.starting();
        }
    }

    VLCPlayerEvents events;
    libvlc_media_t* media = nullptr;
    libvlc_media_player_t* player = nullptr;
    libvlc_equalizer_t* equalizer = nullptr;
};

} // namespace

// A non-null result doesn't mean that the file is usable: check hasPlayer as well.
std::unique_ptr<VLCPlayer> CreateVLC3Player(const std::string& path, const VLCPlayerEvents& events) {
    libvlc_instance_t* vlc = getInstance();
    if (!vlc) {
        return nullptr;
    }
    return std::make_unique<VLC3Player>(vlc, path, events);
}

// Clearing the pointer lets a later getInstance build a new instance from the settings of that
// moment.
void ReleaseVLCInstance() {
    std::lock_guard<std::mutex> l(instanceLock);
    if (instance) {
        libvlc_release(instance);
        instance = nullptr;
    }
}
