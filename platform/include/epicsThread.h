// Named threads on a 0..99 priority scale.
//
// Priorities are mapped best effort onto the operating system: where the process
// may use real-time scheduling the thread gets SCHED_FIFO at a proportional
// level, otherwise it runs at normal priority. Lack of privilege is never an error.
#pragma once
#include <memory>

enum epicsThreadStackSizeClass {
    epicsThreadStackSmall,
    epicsThreadStackMedium,
    epicsThreadStackBig
};

#define epicsThreadPriorityMax 99
#define epicsThreadPriorityMin 0
#define epicsThreadPriorityLow 10
#define epicsThreadPriorityMedium 50
#define epicsThreadPriorityHigh 90

unsigned int epicsThreadGetStackSize(epicsThreadStackSizeClass size);
void epicsThreadSleep(double seconds);

class epicsThreadRunable {
public:
    virtual ~epicsThreadRunable() = default;
    virtual void run() = 0;
};

// A thread object is created stopped; start() runs runable.run() on a new thread
// of the given name, stack size (bytes) and priority. The destructor waits for
// run() to return if the thread was started.
class epicsThread {
public:
    epicsThread(epicsThreadRunable &runable, const char *name, unsigned int stackSize,
                unsigned int priority = epicsThreadPriorityLow);
    ~epicsThread();
    epicsThread(const epicsThread &) = delete;
    epicsThread &operator=(const epicsThread &) = delete;

    void start();
    // Waits until run() has returned; at once when the thread was never started
    // or has been waited for already. Not from the thread itself.
    void exitWait();
    const char *getName() const;
    unsigned int getPriority() const;

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};
