#pragma once
/*
 * "Play Media": plays an audio or video file in the background a number of
 * times with a volume adjustment, beside and independent of the playlist's
 * media. Each call makes its own libvlc player (VLCPlayData), which restarts
 * itself until its loops are used up and then deletes itself. Restarts and
 * deletions run on the command-media worker thread, never on libvlc's event
 * thread.
 */

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "command.h"
#include "mediaoutput/VLCOut.h"

class PlayMediaCommand : public Command {
public:
    PlayMediaCommand();
    std::unique_ptr<Command::Result> run(const std::vector<std::string>& args) override;
};

class VLCPlayData : public VLCOutput {
public:
    VLCPlayData(const std::string& file, int loopsRemaining, int volumeAdjust);
    ~VLCPlayData() override;

    void Stopped() override;
    // Passes still to come after the current one.
    int LoopsRemaining() const { return loopsRemaining; }

    // Own status record: the playlist's mediaOutputStatus is not touched.
    MediaOutputStatus status;

private:
    std::string mediaFile;
    std::atomic<int> loopsRemaining;
    int volumeAdjust;
};

// Command-started media by file name; not owning. Guarded by runningMediaLock.
extern std::map<std::string, VLCPlayData*> runningCommandMedia;
extern std::mutex runningMediaLock;

// Stops and frees every command-started media and joins the worker; at
// shut-down, before the libvlc instance goes.
void CleanupCommandMedia();
