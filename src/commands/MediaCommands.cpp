#include "commands/MediaCommands.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <set>
#include <thread>

#include "commands/Commands.h"
#include "log.h"

std::map<std::string, VLCPlayData*> runningCommandMedia;
std::mutex runningMediaLock;

namespace {

// Runs the restarts and deletions that libvlc's end-of-media events ask for.
// libvlc 3 can't stop a player on its own event thread, so Stopped only
// posts here.
class CommandMediaWorker {
public:
    ~CommandMediaWorker() { shutdown(); }

    void post(std::function<void()> job) {
        std::lock_guard<std::mutex> l(lock);
        if (closed) {
            return;
        }
        jobs.push_back(std::move(job));
        if (!thread.joinable()) {
            thread = std::thread([this] {
                pthread_setname_np(pthread_self(), "MediaCmd");
                run();
            });
        }
        wake.notify_one();
    }

    // Runs what is queued, then ends the thread; later posts are dropped.
    void shutdown() {
        std::thread t;
        {
            std::lock_guard<std::mutex> l(lock);
            closed = true;
            wake.notify_one();
            t = std::move(thread);
        }
        if (t.joinable()) {
            t.join();
        }
    }

    // For tests that start again after a shut-down.
    void reopen() {
        std::lock_guard<std::mutex> l(lock);
        closed = false;
    }

private:
    void run() {
        std::unique_lock<std::mutex> l(lock);
        while (true) {
            wake.wait(l, [this] { return closed || !jobs.empty(); });
            if (jobs.empty()) {
                return;
            }
            auto job = std::move(jobs.front());
            jobs.pop_front();
            l.unlock();
            job();
            l.lock();
        }
    }

    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    std::thread thread;
    bool closed = false;
};

CommandMediaWorker worker;

// Players that exist, so a queued job never touches a freed one.
std::set<VLCPlayData*> livePlayers;

} // namespace

PlayMediaCommand::PlayMediaCommand() : Command("Play Media", "Plays the media in the background") {
    Command::CommandArg& media = args.emplace_back("media", "string", "Media");
    media.contentListUrl = "api/media";
    Command::CommandArg& loop = args.emplace_back("loop", "int", "Loop Count");
    loop.min = 1;
    loop.max = 100;
    loop.defaultValue = "1";
    Command::CommandArg& volume = args.emplace_back("volume", "int", "Volume Adjust");
    volume.min = -100;
    volume.max = 100;
    volume.defaultValue = "0";
}

std::unique_ptr<Command::Result> PlayMediaCommand::run(const std::vector<std::string>& a) {
    if (a.size() < 2) {
        return std::make_unique<Command::ErrorResult>("Not found");
    }
    const int n = CommandArgs::toInt(a[1]);
    const int loops = n >= 1 ? n - 1 : 0;
    const int volume = a.size() > 2 ? CommandArgs::toInt(a[2]) : 0;
    auto* p = new VLCPlayData(a[0], loops, volume);
    if (!p->Start(0)) {
        // A missing or unplayable file would never end, so never be freed.
        delete p;
        return std::make_unique<Command::ErrorResult>("Could not play media " + a[0]);
    }
    return std::make_unique<Command::Result>("Playing");
}

VLCPlayData::VLCPlayData(const std::string& file, int loops, int volume)
    : VLCOutput(file, &status, "--hdmi--"), mediaFile(file), loopsRemaining(loops),
      volumeAdjust(std::max(-100, std::min(100, volume))) {
    SetVolumeAdjustment(volumeAdjust);
    std::lock_guard<std::mutex> l(runningMediaLock);
    runningCommandMedia[mediaFile] = this;
    livePlayers.insert(this);
}

VLCPlayData::~VLCPlayData() {
    {
        std::lock_guard<std::mutex> l(runningMediaLock);
        livePlayers.erase(this);
        auto it = runningCommandMedia.find(mediaFile);
        if (it != runningCommandMedia.end() && it->second == this) {
            runningCommandMedia.erase(it);
            LogDebug(VB_COMMAND, "Removed cached VLCPlayData for file: \"%s\"\n", mediaFile.c_str());
        }
    }
    // The player goes before the members its callbacks use.
    Close();
}

void VLCPlayData::Stopped() {
    worker.post([this] {
        {
            std::lock_guard<std::mutex> l(runningMediaLock);
            if (!livePlayers.count(this)) {
                return;
            }
        }
        // A media libvlc can't play ends at once, whatever loops remain.
        if (loopsRemaining > 0 && !HasFailed()) {
            loopsRemaining--;
            Restart();
            return;
        }
        Stop();
        delete this;
    });
}

void CleanupCommandMedia() {
    worker.shutdown();
    std::set<VLCPlayData*> players;
    {
        std::lock_guard<std::mutex> l(runningMediaLock);
        players = livePlayers;
    }
    for (VLCPlayData* p : players) {
        p->Stop();
        delete p;
    }
    worker.reopen();
}
