// Binary events on a mutex and a condition variable.
#include "epicsEvent.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

// Implements a binary event as one flag under a mutex. trigger sets the flag and wakes one waiter,
// and a successful wait clears it, so a trigger lets a single wait through and several triggers
// before a wait merge into one.
struct epicsEvent::Impl {
    std::mutex mutex;
    std::condition_variable cond;
    bool full = false; // protected by mutex
};

epicsEvent::epicsEvent(epicsEventInitialState initial) : mImpl(new Impl)
{
    mImpl->full = initial == epicsEventFull;
}

epicsEvent::~epicsEvent() = default;

void epicsEvent::trigger()
{
    {
        std::lock_guard<std::mutex> guard(mImpl->mutex);
        mImpl->full = true;
    }
    mImpl->cond.notify_one();
}

void epicsEvent::wait()
{
    std::unique_lock<std::mutex> lock(mImpl->mutex);
    // The predicate ignores spurious wake-ups and returns at once when trigger came first.
    mImpl->cond.wait(lock, [this] { return mImpl->full; });
    mImpl->full = false;
}

bool epicsEvent::wait(double timeOut)
{
    std::unique_lock<std::mutex> lock(mImpl->mutex);
    // NaN and absurd time-outs wait for ever; negative ones not at all.
    if (!(timeOut == timeOut) || timeOut > 3.2e7) {
        mImpl->cond.wait(lock, [this] { return mImpl->full; });
    } else if (timeOut > 0.0) {
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeOut));
        // The result is the flag's state, so a trigger seen at the deadline still counts as
        // success.
        if (!mImpl->cond.wait_until(lock, deadline, [this] { return mImpl->full; }))
            return false;
    } else if (!mImpl->full) {
        return false;
    }
    mImpl->full = false;
    return true;
}

bool epicsEvent::tryWait() { return wait(0.0); }
