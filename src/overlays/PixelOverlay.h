#pragma once
/*
 * The pixel overlay manager: owns every overlay model, loads them from
 * "config/model-overlays.json" (converting the legacy "channelmemorymaps"
 * file first), keeps the list of active models and of channel-range fills
 * pasted over every frame, runs the effect thread that animates models,
 * knows fonts and colour names, and is the HTTP resource behind "/models"
 * and "/overlays".
 *
 * Locks, in the only order they nest: apiLock (HTTP requests and overlay
 * commands, whole request) before a model's state lock before overlayLock
 * (active list and range fills, held while models paste); a model's effect
 * lock before updateLock (the effect schedule).
 *
 * Threads: Initialize on the main thread at start-up; doOverlays on the
 * channel-output thread; hasActiveOverlays anywhere, lock-free; the HTTP
 * handlers on the server's workers; the effect thread ("OverlayEffects") is
 * started with the first scheduled effect and joined by StopEffectThread or
 * the destructor.
 */

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "httpserver/httpserver.h"
#include "overlays/PixelOverlayModel.h"

class OverlayCommand;

class PixelOverlayManager : public httpserver::http_resource {
public:
    static PixelOverlayManager INSTANCE;
    static constexpr const char* kConfigFile = "/config/model-overlays.json";
    static constexpr const char* kLegacyFile = "/channelmemorymaps";

    PixelOverlayManager();
    ~PixelOverlayManager() override;
    PixelOverlayManager(const PixelOverlayManager&) = delete;
    PixelOverlayManager& operator=(const PixelOverlayManager&) = delete;

    // loadModelMap(), then loadFonts().
    void Initialize();
    void loadModelMap();
    void ConvertCMMFileToJSON();
    // Stops and joins the effect thread (shut-down, before the image library
    // goes); effects scheduled later start it again.
    void StopEffectThread();

    // Creates and registers a model; false (logged) for a refused record or
    // an unknown type.
    bool addModel(Json::Value record);
    bool addAutoOverlayModel(const std::string& name, unsigned startChannel,
                             unsigned channelCount, unsigned channelsPerNode,
                             const std::string& orientation, const std::string& startCorner,
                             unsigned stringCount, unsigned strandsPerString);
    PixelOverlayModel* getModel(const std::string& name);
    std::vector<std::string> getModelNames();

    bool hasActiveOverlays() const { return activeCount.load() > 0; }
    void doOverlays(uint8_t* channels);

    void modelStateChanged(PixelOverlayModel* model, const PixelOverlayState& oldState,
                           const PixelOverlayState& newState);
    void addPeriodicUpdate(int delayMs, PixelOverlayModel* model);
    void removePeriodicUpdate(PixelOverlayModel* model);

    void loadFonts();
    // The font file path for a name of the font table, else the name.
    std::string mapFont(const std::string& name);
    bool isKnownFont(const std::string& name);
    // The file of "DejaVuSans" when known, else of the first font with a
    // file; "" when there is none.
    std::string defaultFont();
    std::vector<std::string> fontNames();
    // 0xRRGGBB; text that is neither a colour name nor a number gives 0 (black, logged).
    static uint32_t mapColor(const std::string& text);

    bool isAutoCreate() const { return autoCreate.load(); }

    // Range fills: 0-based inclusive channels. False for a range outside the
    // channel buffer or when kMaxRangeFills exist already.
    static constexpr size_t kMaxRangeFills = 1024;
    bool setRangeFill(int first, int last, int value);
    void deleteRangeFill(int first, int last);
    void deleteAllRangeFills();

    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& req) override;
    std::shared_ptr<httpserver::http_response> render_POST(const httpserver::http_request& req) override;
    std::shared_ptr<httpserver::http_response> render_PUT(const httpserver::http_request& req) override;

    // Starts channel output when a model becomes active; the channel-output
    // thread by default. Tests that have no output pipeline replace it.
    std::function<void()> startOutput;
    // The web user interface's restart flag URL.
    std::string restartFlagURL = "http://127.0.0.1/api/settings/restartFlag";

    // Serialises the HTTP resources and the overlay commands.
    std::mutex apiLock;

private:
    friend class OverlayCommand;
    struct RangeFill {
        int32_t first;
        int32_t last;
        int32_t value;
    };

    void RegisterCommands();
    void forgetCommand(OverlayCommand* command);
    void doOverlayModelEffects();
    void runNextFrameUpdates();
    void schedule(uint64_t due, PixelOverlayModel* model);
    void holdActive();
    void deleteModels();
    void searchFontFolder(const std::string& folder, int depth);
    Json::Value modelInfo(PixelOverlayModel* m);
    bool writeConfigFile(const std::string& path, const std::string& body);
    std::shared_ptr<httpserver::http_response> putRange(const httpserver::http_request& req);
    std::shared_ptr<httpserver::http_response> putModel(const httpserver::http_request& req);

    std::atomic<int32_t> activeCount{0};
    std::list<PixelOverlayModel*> activeModels;
    size_t activeSubs = 0; // sub-models among them
    std::list<RangeFill> rangeFills;
    std::mutex overlayLock;

    std::mutex modelsLock; // models and modelNames
    std::map<std::string, std::unique_ptr<PixelOverlayModel>> models;
    std::vector<std::string> modelNames;

    std::mutex fontLock;
    std::map<std::string, std::string> fonts;
    bool fontsLoaded = false;

    std::thread effectThread;
    bool effectThreadRunning = true;
    std::mutex updateLock;
    std::condition_variable effectCondition;
    std::map<uint64_t, std::list<PixelOverlayModel*>> periodicUpdates;
    std::list<PixelOverlayModel*> nextFrameUpdates;
    std::atomic<size_t> nextFrameCount{0}; // nextFrameUpdates.size(), read without the lock

    std::atomic<bool> autoCreate{true};

    std::mutex commandsLock;
    std::vector<OverlayCommand*> ownCommands;
};
