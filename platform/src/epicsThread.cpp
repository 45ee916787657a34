// Threads on POSIX: named, with the requested stack, and real-time priority
// where the process is allowed to have it.
#include "epicsThread.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>

unsigned int epicsThreadGetStackSize(epicsThreadStackSizeClass size)
{
    switch (size) {
    case epicsThreadStackSmall: return 256u * 1024u;
    case epicsThreadStackMedium: return 512u * 1024u;
    case epicsThreadStackBig: return 1024u * 1024u;
    }
    return 512u * 1024u;
}

void epicsThreadSleep(double seconds)
{
    if (!(seconds > 0.0)) { // also NaN
        std::this_thread::yield();
        return;
    }
    // Beyond a century the conversion to clock ticks would overflow.
    if (seconds > 3.2e9)
        seconds = 3.2e9;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

struct epicsThread::Impl {
    epicsThreadRunable &runable;
    std::string name;
    unsigned int stackSize;
    unsigned int priority;
    pthread_t thread{};
    bool started = false;
    bool joined = false;

    Impl(epicsThreadRunable &r, const char *n, unsigned int s, unsigned int p)
        : runable(r), name(n ? n : ""), stackSize(s),
          priority(p > epicsThreadPriorityMax ? epicsThreadPriorityMax : p) {}

    static void *entry(void *arg)
    {
        Impl *self = static_cast<Impl *>(arg);
        // The kernel keeps at most 15 characters of a thread name.
        std::string shortName = self->name.substr(0, 15);
        pthread_setname_np(pthread_self(), shortName.c_str());
        self->runable.run();
        return nullptr;
    }

    // Linear map of 0..99 onto the SCHED_FIFO range of this system.
    int fifoPriority() const
    {
        int lo = sched_get_priority_min(SCHED_FIFO);
        int hi = sched_get_priority_max(SCHED_FIFO);
        return lo + static_cast<int>((static_cast<long>(hi - lo) * priority) / epicsThreadPriorityMax);
    }

    int create(bool realTime)
    {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        if (stackSize > 0) {
            size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
            size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
            size_t size = stackSize < minimum ? minimum : stackSize;
            size = (size + page - 1) / page * page;
            pthread_attr_setstacksize(&attr, size);
        }
        if (realTime) {
            struct sched_param param = {};
            param.sched_priority = fifoPriority();
            pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
            pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
            pthread_attr_setschedparam(&attr, &param);
        }
        int status = pthread_create(&thread, &attr, entry, this);
        pthread_attr_destroy(&attr);
        return status;
    }
};

epicsThread::epicsThread(epicsThreadRunable &runable, const char *name, unsigned int stackSize,
                         unsigned int priority)
    : mImpl(new Impl(runable, name, stackSize, priority))
{
}

epicsThread::~epicsThread()
{
    if (!mImpl->started || mImpl->joined)
        return;
    if (pthread_equal(pthread_self(), mImpl->thread))
        pthread_detach(mImpl->thread); // destroyed from its own run(): nobody to wait for
    else
        pthread_join(mImpl->thread, nullptr);
}

void epicsThread::start()
{
    if (mImpl->started)
        return;
    // Real-time scheduling is a wish, not a requirement: without the privilege
    // (EPERM) or with a stack the system refuses under it, run at normal priority.
    int status = mImpl->create(true);
    if (status != 0)
        status = mImpl->create(false);
    if (status != 0) {
        fprintf(stderr, "epicsThread %s: cannot create thread (error %d)\n", mImpl->name.c_str(),
                status);
        return;
    }
    mImpl->started = true;
}

void epicsThread::exitWait()
{
    if (!mImpl->started || mImpl->joined || pthread_equal(pthread_self(), mImpl->thread))
        return;
    pthread_join(mImpl->thread, nullptr);
    mImpl->joined = true;
}

const char *epicsThread::getName() const { return mImpl->name.c_str(); }

unsigned int epicsThread::getPriority() const { return mImpl->priority; }
