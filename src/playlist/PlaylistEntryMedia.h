#pragma once
// A playlist entry that plays one audio or video file through a player of
// the media-output module, named in the entry or drawn at random from the
// "music" or "videos" folder. Also the media half of the "both" entry.

#include <mutex>
#include <string>
#include <vector>

#include "PlaylistEntryBase.h"
#include "mediaoutput/mediaoutput.h"

class PlaylistEntryMedia : public PlaylistEntryBase {
public:
    PlaylistEntryMedia(Playlist* playlist, PlaylistEntryBase* parent = nullptr);
    ~PlaylistEntryMedia() override;

    bool Init(Json::Value& config) override;
    bool StartPlaying() override;
    int Process() override;
    int Stop() override;
    int HandleSigChild(int pid) override;
    void Pause() override;
    bool IsPaused() override;
    void Resume() override;
    void Dump() override;
    Json::Value GetConfig() override;
    Json::Value GetMqttStatus() override;
    uint64_t GetLengthInMS() override;
    uint64_t GetElapsedMS() override;

    // Opens the file (drawing the next one in random modes) without starting it.
    virtual bool PreparePlay();
    bool OpenMediaOutput();
    bool CloseMediaOutput();
    int GetFileList();
    std::string GetNextRandomFile();

    // The time the output was opened (ms), 0 before.
    uint64_t GetOpenTime() const { return openTime; }

    std::string mediaFilename;
    std::string mediaPrefix;
    std::string videoOut = "--Default--";
    std::string fileMode = "single";

    // ms a master waits between opening a media file and starting it.
    static int m_openStartDelay;

private:
    void PublishMediaTopics(bool empty);
    const MediaOutputStatus& statusSource() const;

    std::vector<std::string> fileList;
    MediaOutputBase* output = nullptr;
    std::mutex mutex;
    uint64_t openTime = 0;
    uint64_t lengthMS = 0;
    int pausedTime = -1;
    MediaOutputStatus pausedStatus;
    unsigned randomSeed = 0;
    // The first PreparePlay in a random mode plays the file Init drew.
    bool drawnByInit = false;
};
