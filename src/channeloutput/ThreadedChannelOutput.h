#pragma once
/*
 * An output that must never block the channel-output thread: SendData only
 * hands the frame over (one copy with double buffering, none without) and a
 * send thread of the output's own does the device or network I/O.
 */

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ChannelOutput.h"

class ThreadedChannelOutput : public ChannelOutput {
public:
    ThreadedChannelOutput(unsigned int startChannel = 0, unsigned int channelCount = 0);
    virtual ~ThreadedChannelOutput();

    virtual int Init(Json::Value config) override;
    virtual int Close() override;
    virtual int SendData(unsigned char* channelData) override;
    virtual void DumpConfig() override;

    // Sends channelCount bytes; runs on the send thread.
    virtual void RawSendData(unsigned char* data) = 0;
    // Called on the send thread when a timed wait ended without a frame.
    virtual void WaitTimedOut();

    int Init();
    int StartOutputThread();
    int StopOutputThread();
    int SendOutputBuffer();
    void OutputThread();

protected:
    int maxWait = 0; // ms; 0 waits for data without a time-out; keep below 1000
    // Shared between the channel-output thread and the send thread.
    std::atomic<int> threadIsRunning{0};
    std::atomic<int> runThread{0};
    std::atomic<int> dataWaiting{0};
    int useDoubleBuffer = 0;
    std::thread threadId;
    std::mutex bufLock;
    std::mutex sendLock;
    std::condition_variable sendCond;
    unsigned char* inBuf = nullptr;
    unsigned char* outBuf = nullptr;
};
