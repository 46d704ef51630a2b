#pragma once
/*
 * The libvlc media output: libvlc decodes, plays and shows the file; this
 * output reads the position back, and on a remote nudges the playback rate
 * so that it converges on the master's position (jumping when far off).
 */

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "mediaoutput/VLC3Adapter.h"
#include "mediaoutput/mediaoutput.h"

struct VLCInternalData;

class VLCOutput : public MediaOutputBase {
public:
    VLCOutput(const std::string& mediaFilename, MediaOutputStatus* status,
              const std::string& videoOut);
    ~VLCOutput() override;

    int Start(int msTime = 0) override;
    int Stop() override;
    int Process() override;
    // The master's position in seconds.
    int AdjustSpeed(float masterMediaPosition) override;
    int Close() override;
    int IsPlaying() override;

    virtual int Restart();
    // Called on libvlc's event thread: the player opens its media; the media
    // ended or failed. Overrides must not stop the player on that thread.
    virtual void Starting() {}
    virtual void Stopped() {}

    // True once libvlc reported that it can't play the media.
    bool HasFailed() const { return failed; }

    // -100 to 100 percent through the equaliser's pre-amplification.
    void SetVolumeAdjustment(int adjustment);

    // Makes the players; tests put a recording player here. Set it only
    // while no output exists.
    static std::function<std::unique_ptr<VLCPlayer>(const std::string&, const VLCPlayerEvents&)>
        playerFactory;

private:
    void fillTotals(int64_t lengthMS);

    VLCInternalData* data = nullptr;
    bool followMaster = true;
    std::atomic<bool> failed{false};
};
