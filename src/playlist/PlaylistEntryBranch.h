#pragma once
// An entry that plays nothing: when its turn comes it evaluates one test
// ("Time": a window of the day or of every hour; "Loop": the pass of the
// main section; "MQTT": the last message on a topic), picks the true or
// false target and finishes at once. The playlist then reads the target
// through the branch queries: 0 go on, 1 jump to a section and index,
// 2 move by an offset, 3 insert a playlist.

#include "PlaylistEntryBase.h"

class PlaylistEntryBranch : public PlaylistEntryBase {
public:
    PlaylistEntryBranch(Playlist* playlist, PlaylistEntryBase* parent = nullptr);
    ~PlaylistEntryBranch() override;

    bool Init(Json::Value& config) override;
    bool StartPlaying() override;
    void Dump() override;
    Json::Value GetConfig() override;

    int GetNextBranchType() override { return nextBranchType; }
    std::string GetNextSection() override { return nextSection; }
    int GetNextItem() override { return nextItem; }
    std::string GetNextData() override { return nextData; }

    void SetNext(int isTrue);

private:
    bool EvaluateTime();
    bool EvaluateLoop();

    std::string branchType;
    std::string startTime;
    std::string endTime;
    int startHour = 0, startMinute = 0, startSecond = 0;
    int startDaySecond = -1;
    int startHourSecond = -1;
    int endHour = 0, endMinute = 0, endSecond = 0;
    int endDaySecond = -1;
    int endHourSecond = -1;
    int iterationStart = 1;
    int iterationCount = 1;
    std::string mqttTopic;
    std::string mqttMessage;
    int trueNextBranchType = 0, falseNextBranchType = 0;
    std::string trueNextSection, falseNextSection;
    int trueNextItem = 0, falseNextItem = 0;
    std::string trueBranchPlaylist, falseBranchPlaylist;

    int nextBranchType = 0;
    std::string nextSection;
    int nextItem = 0;
    std::string nextData;
};
