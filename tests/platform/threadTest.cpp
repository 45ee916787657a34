// Threads: the name, stack size and priority asked for, and a start that never
// fails for lack of privilege.
#include <gtest/gtest.h>

#include <atomic>
#include <pthread.h>
#include <sched.h>
#include <string>

#include "epicsThread.h"

namespace {

// Records what the thread it runs on looks like.
class Probe : public epicsThreadRunable {
public:
    void run() override
    {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        threadName = name;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &stackSize);
            pthread_attr_destroy(&attr);
        }
        struct sched_param param;
        pthread_getschedparam(pthread_self(), &policy, &param);
        ran = true;
    }
    std::string threadName;
    size_t stackSize = 0;
    int policy = -1;
    std::atomic<bool> ran{false};
};

TEST(ThreadTest, NameAndStackSizeAreHonoured)
{
    Probe probe;
    unsigned int stack = epicsThreadGetStackSize(epicsThreadStackMedium);
    {
        epicsThread thread(probe, "aravisPoll", stack, epicsThreadPriorityHigh);
        EXPECT_STREQ("aravisPoll", thread.getName());
        EXPECT_EQ(90u, thread.getPriority());
        thread.start();
    } // the destructor waits for run()
    EXPECT_TRUE(probe.ran);
    EXPECT_EQ("aravisPoll", probe.threadName);
    EXPECT_GE(probe.stackSize, stack);
    EXPECT_LT(probe.stackSize, 2 * stack) << "not the default stack";
}

TEST(ThreadTest, LongNamesAreCutForTheKernel)
{
    Probe probe;
    {
        epicsThread thread(probe, "aVeryLongThreadNameIndeed", 0);
        thread.start();
    }
    EXPECT_EQ("aVeryLongThread", probe.threadName);
}

TEST(ThreadTest, EveryPriorityStarts)
{
    for (unsigned int priority : {0u, 1u, 10u, 50u, 90u, 99u, 150u}) {
        Probe probe;
        {
            epicsThread thread(probe, "prio", epicsThreadGetStackSize(epicsThreadStackSmall), priority);
            thread.start();
        }
        EXPECT_TRUE(probe.ran) << "priority " << priority;
        EXPECT_TRUE(probe.policy == SCHED_FIFO || probe.policy == SCHED_OTHER) << "priority " << priority;
    }
}

TEST(ThreadTest, StackClassesGrowAndAnUnstartedThreadIsHarmless)
{
    EXPECT_LT(epicsThreadGetStackSize(epicsThreadStackSmall), epicsThreadGetStackSize(epicsThreadStackMedium));
    EXPECT_LT(epicsThreadGetStackSize(epicsThreadStackMedium), epicsThreadGetStackSize(epicsThreadStackBig));
    Probe probe;
    { epicsThread never(probe, "never", 0); }
    EXPECT_FALSE(probe.ran);
}

} // namespace
