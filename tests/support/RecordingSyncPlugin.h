#pragma once
// A MultiSyncPlugin that records every hook call: what the master's senders
// were asked to send, in order, from any thread.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "MultiSync.h"

class RecordingSyncPlugin : public MultiSyncPlugin {
public:
    struct Event {
        std::string what; // "open", "start", "stop", "sync", "blank", "shutdown", "plugin", "command"
        bool media = false;
        std::string file; // file, plug-in or command name
        int frame = 0;
        float seconds = 0.0f;
    };

    void SendSeqOpenPacket(const std::string& f) override { add({"open", false, f}); }
    void SendSeqSyncStartPacket(const std::string& f) override { add({"start", false, f}); }
    void SendSeqSyncStopPacket(const std::string& f) override { add({"stop", false, f}); }
    void SendSeqSyncPacket(const std::string& f, int frames, float seconds) override {
        add({"sync", false, f, frames, seconds});
    }
    void ShutdownSync() override { add(named("shutdown")); }
    void SendMediaOpenPacket(const std::string& f) override { add({"open", true, f}); }
    void SendMediaSyncStartPacket(const std::string& f) override { add({"start", true, f}); }
    void SendMediaSyncStopPacket(const std::string& f) override { add({"stop", true, f}); }
    void SendMediaSyncPacket(const std::string& f, float seconds) override {
        add({"sync", true, f, 0, seconds});
    }
    void SendBlankingDataPacket() override { add(named("blank")); }
    void SendPluginData(const std::string& name, const uint8_t*, int length) override {
        add({"plugin", false, name, length});
    }
    void SendRixCommandPacket(const std::string&, const std::string& command,
                              const std::vector<std::string>& args) override {
        add({"command", false, command, (int)args.size()});
    }

    std::vector<Event> events() {
        std::lock_guard<std::mutex> l(lock);
        return recorded;
    }
    void clear() {
        std::lock_guard<std::mutex> l(lock);
        recorded.clear();
    }

    // Called after each event is stored, when set (under no lock of ours).
    std::function<void(const Event&)> onEvent;

private:
    static Event named(const char* what) {
        Event e;
        e.what = what;
        return e;
    }
    void add(Event e) {
        {
            std::lock_guard<std::mutex> l(lock);
            recorded.push_back(e);
        }
        if (onEvent) {
            onEvent(e);
        }
    }

    std::mutex lock;
    std::vector<Event> recorded;
};
