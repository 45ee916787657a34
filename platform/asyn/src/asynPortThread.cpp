// The request thread of a port that can block.
#include "asynPortThread.h"

namespace kxplatform {

PortThread::PortThread(const std::string &name, unsigned int priority, unsigned int stackSize)
    : mThread(*this, name.c_str(), stackSize, priority)
{
    mThread.start();
}

PortThread::~PortThread()
{
    {
        std::lock_guard<std::mutex> guard(mMutex);
        mStop = true;
    }
    mWake.notify_all();
    // mThread's destructor joins: the thread leaves run() once the queue is empty.
}

void PortThread::queue(std::function<void()> request)
{
    {
        std::lock_guard<std::mutex> guard(mMutex);
        mQueue.push_back(std::move(request));
    }
    mWake.notify_one();
}

void PortThread::call(const std::function<void()> &request)
{
    std::mutex doneMutex;
    std::condition_variable doneWake;
    bool done = false;
    queue([&] {
        request();
        std::lock_guard<std::mutex> guard(doneMutex);
        done = true;
        doneWake.notify_one();
    });
    std::unique_lock<std::mutex> wait(doneMutex);
    doneWake.wait(wait, [&] { return done; });
}

void PortThread::run()
{
    mThreadId = std::this_thread::get_id();
    std::unique_lock<std::mutex> guard(mMutex);
    for (;;) {
        mWake.wait(guard, [this] { return mStop || !mQueue.empty(); });
        if (mQueue.empty())
            return; // stopping, and nothing left to run
        std::function<void()> request = std::move(mQueue.front());
        mQueue.pop_front();
        guard.unlock();
        request();
        request = nullptr; // whatever it captured goes before the next wait
        guard.lock();
    }
}

} // namespace kxplatform
