// The one thread of a port that can block (ASYN_CANBLOCK): every request of
// every client runs on it, one after the other, in the order they were queued.
// Not part of the platform interface.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "epicsThread.h"

namespace kxplatform {

class PortThread : public epicsThreadRunable {
public:
    // Starts the thread "name" at once, at the given priority (0..99) and stack size (bytes).
    PortThread(const std::string &name, unsigned int priority, unsigned int stackSize);
    // Runs the requests still queued, then waits for the thread to end.
    ~PortThread() override;
    PortThread(const PortThread &) = delete;
    PortThread &operator=(const PortThread &) = delete;

    // Any thread: queues `request` and returns at once.
    void queue(std::function<void()> request);
    // Any thread but the port's: queues `request` and waits until it has run.
    void call(const std::function<void()> &request);
    // Whether the calling thread is this port thread.
    bool onThread() const { return std::this_thread::get_id() == mThreadId.load(); }

private:
    void run() override;

    std::mutex mMutex;
    std::condition_variable mWake;
    std::deque<std::function<void()>> mQueue; // guarded by mMutex
    bool mStop = false;                       // guarded by mMutex
    // Set by the thread itself before it takes the first request; read by callers
    // to tell whether they are on it.
    std::atomic<std::thread::id> mThreadId{};
    epicsThread mThread;
};

} // namespace kxplatform
