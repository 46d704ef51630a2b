/*
 * Hands frames from the caller of SendData to a send thread, which passes them to the derived
 * class's RawSendData. SendData stores the frame, raises dataWaiting and signals sendCond;
 * OutputThread wakes, and SendOutputBuffer lowers the flag and sends. There is no queue: a frame
 * that arrives before the last one was taken replaces it. bufLock guards the copies into and out
 * of inBuf, sendLock the thread's decision to sleep. Init starts the thread, and Close joins it
 * before freeing the buffers it reads.
 */
#include "ThreadedChannelOutput.h"

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "common.h"
#include "log.h"

namespace {
constexpr int kDefaultWaitMS = 200;    // wake at least this often with a frame pending
constexpr int kStopPollMS = 10;        // a pending frame gets up to 11 polls to go out
constexpr int kStopPolls = 11;

} // namespace

ThreadedChannelOutput::ThreadedChannelOutput(unsigned int start, unsigned int count)
    : ChannelOutput(start, count) {}

// A derived class whose members RawSendData uses has to stop the thread in its own destructor: by
// the time this one runs, those members are gone.
ThreadedChannelOutput::~ThreadedChannelOutput() {
    // An output deleted without Close() must not leave its thread running.
    if (threadId.joinable()) {
        StopOutputThread();
    }
    // Without double buffering outBuf points into the channel buffer.
    if (useDoubleBuffer) {
        delete[] inBuf;
        delete[] outBuf;
    }
}

int ThreadedChannelOutput::Init(Json::Value config) {
    if (ChannelOutput::Init(config) && Init()) {
        return 1;
    }
    return 0;
}

int ThreadedChannelOutput::Init() {
    LogDebug(VB_CHANNELOUT, "ThreadedChannelOutput::Init()\n");
    if (useDoubleBuffer) {
        delete[] inBuf;
        delete[] outBuf;
        inBuf = new unsigned char[channelCount]();
        outBuf = new unsigned char[channelCount]();
    }
    StartOutputThread();
    DumpConfig();
    return 1;
}

int ThreadedChannelOutput::Close() {
    LogDebug(VB_CHANNELOUT, "ThreadedChannelOutput::Close()\n");
    // Joined first: the thread may still be inside RawSendData with outBuf, and its last frame is
    // read from inBuf.
    StopOutputThread();
    if (useDoubleBuffer) {
        delete[] inBuf;
        delete[] outBuf;
        inBuf = nullptr;
        outBuf = nullptr;
    }
    return ChannelOutput::Close();
}

int ThreadedChannelOutput::SendData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "ThreadedChannelOutput::SendData(%p)\n", channelData);
    if (useDoubleBuffer) {
        std::lock_guard<std::mutex> lock(bufLock);
        if (inBuf) {
            memcpy(inBuf, channelData, channelCount);
        }
        // Raised under bufLock so that the flag and the contents of inBuf change as one: when
        // SendOutputBuffer clears it, the frame it stood for has been copied.
        dataWaiting = 1;
    } else {
        // No copy is made here, so channelData has to stay valid until the send thread has
        // finished with it.
        outBuf = channelData;
        dataWaiting = 1;
    }
    // Signalled under sendLock so that a send thread that has just found no
    // frame waiting cannot miss it and sleep through it. The lock is only
    // ever held around the thread's check and wait, never across I/O.
    std::lock_guard<std::mutex> lock(sendLock);
    sendCond.notify_all();
    return 0;
}

int ThreadedChannelOutput::SendOutputBuffer() {
    LogExcess(VB_CHANNELOUT, "ChannelOutput::SendOutputBuffer()\n");
    if (useDoubleBuffer) {
        std::lock_guard<std::mutex> lock(bufLock);
        if (inBuf && outBuf) {
            memcpy(outBuf, inBuf, channelCount);
        }
        dataWaiting = 0;
    } else {
        // Lowered before the send, so a frame that comes in during RawSendData raises it again and
        // gets its own pass.
        dataWaiting = 0;
    }
    if (outBuf) {
        RawSendData(outBuf);
    }
    return channelCount;
}

void ThreadedChannelOutput::WaitTimedOut() {}

void ThreadedChannelOutput::DumpConfig() {
    ChannelOutput::DumpConfig();
    LogDebug(VB_CHANNELOUT, "    Thread Running   : %u\n", (unsigned)threadIsRunning.load());
    LogDebug(VB_CHANNELOUT, "    Run Thread       : %u\n", (unsigned)runThread.load());
    LogDebug(VB_CHANNELOUT, "    Data Waiting     : %u\n", (unsigned)dataWaiting.load());
}

int ThreadedChannelOutput::StartOutputThread() {
    LogDebug(VB_CHANNELOUT, "ThreadedChannelOutput::StartOutputThread()\n");
    // Set before the thread exists, because OutputThread leaves its loop as soon as it reads 0.
    runThread = 1;
    try {
        threadId = std::thread([this] {
            pthread_setname_np(pthread_self(), "OutputSend");
            LogDebug(VB_CHANNELOUT, "ThreadedChannelOutput::RunChannelOutputThread()\n");
            OutputThread();
        });
    } catch (const std::system_error& e) {
        runThread = 0;
        LogErr(VB_CHANNELOUT, "ERROR creating ChannelOutput thread: %s\n",
               ThreadCreateErrorText(e.code().value()));
        return 0;
    }
    while (!threadIsRunning) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

void ThreadedChannelOutput::OutputThread() {
    LogDebug(VB_CHANNELOUT, "ThreadedChannelOutput::OutputThread()\n");
    int64_t lastWake = GetTime();
    threadIsRunning = 1;
    LogDebug(VB_CHANNELOUT, "ThreadedChannelOutput thread started\n");
    while (runThread) {
        {
            std::unique_lock<std::mutex> lock(sendLock);
            int64_t now = GetTime();
            LogExcess(VB_CHANNELOUT, "ThreadedChannelOutput thread: sent: %lld, elapsed: %lld\n",
                      (long long)now, (long long)(now - lastWake));
            // runThread is read again under sendLock, the lock StopOutputThread holds to clear it:
            // a stop is either seen here or its signal arrives during the wait, which gives the
            // lock up.
            if (!dataWaiting && !maxWait && runThread) {
                sendCond.wait(lock);
            } else if (runThread) {
                int wait = maxWait ? maxWait : kDefaultWaitMS;
                sendCond.wait_for(lock, std::chrono::milliseconds(wait));
            }
        }
        if (!runThread) {
            break;
        }
        lastWake = GetTime();
        LogExcess(VB_CHANNELOUT, "ThreadedChannelOutput thread: woke: %lld\n", (long long)lastWake);
        if (dataWaiting) {
            SendOutputBuffer();
        } else {
            WaitTimedOut();
        }
    }
    // A frame handed over just before the stop (often the final blanking) is
    // still sent rather than dropped.
    if (dataWaiting) {
        SendOutputBuffer();
    }
    LogDebug(VB_CHANNELOUT, "ThreadedChannelOutput thread complete\n");
    threadIsRunning = 0;
}

int ThreadedChannelOutput::StopOutputThread() {
    LogDebug(VB_CHANNELOUT, "ChannelOutput::StopOutputThread()\n");
    if (!threadId.joinable()) {
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(sendLock);
        runThread = 0;
        sendCond.notify_all();
    }
    for (int i = 0; i < kStopPolls && dataWaiting && threadIsRunning; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kStopPollMS));
    }
    // The polls last at most 11 x 10 = 110 ms, but the join has no limit: it returns only after a
    // transfer in progress and the final SendOutputBuffer are done.
    threadId.join();
    return 0;
}
