// Threads: the name, stack size and priority asked for, and a start that never
// fails for lack of privilege.
#include <gtest/gtest.h>

#include <atomic>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "epicsEvent.h"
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

// In a child that has given up every privilege (root becomes nobody) and may not
// use real-time priorities at all, a high-priority thread still starts, at normal
// priority.
TEST(ThreadTest, WithoutPrivilegeThreadsRunAtNormalPriority)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(10);
        struct rlimit none = {0, 0};
        if (setrlimit(RLIMIT_RTPRIO, &none) != 0)
            _exit(11);
        Probe probe;
        {
            epicsThread thread(probe, "unprivileged", 0, epicsThreadPriorityMax);
            thread.start();
        }
        if (!probe.ran)
            _exit(12);
        _exit(probe.policy == SCHED_OTHER ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "10/11: could not drop privilege, 12: did not run, 13: not normal";
}

TEST(ThreadTest, StackClassesGrowAndAnUnstartedThreadIsHarmless)
{
    EXPECT_LT(epicsThreadGetStackSize(epicsThreadStackSmall), epicsThreadGetStackSize(epicsThreadStackMedium));
    EXPECT_LT(epicsThreadGetStackSize(epicsThreadStackMedium), epicsThreadGetStackSize(epicsThreadStackBig));
    Probe probe;
    { epicsThread never(probe, "never", 0); }
    EXPECT_FALSE(probe.ran);
}

// A thread that waits on an event ends once signalled; exitWait returns after
// run() has, and a second exitWait (or an unstarted thread's) returns at once.
TEST(ThreadTest, EventWakesAndExitWaitJoins)
{
    struct Waiter : epicsThreadRunable {
        epicsEvent event;
        std::atomic<bool> done{false};
        void run() override
        {
            event.wait();
            done = true;
        }
    } waiter;
    epicsThread thread(waiter, "waiter", 0);
    thread.start();
    EXPECT_FALSE(waiter.event.wait(0.0)) << "an empty event is taken by nobody";
    waiter.event.signal();
    thread.exitWait();
    EXPECT_TRUE(waiter.done);
    thread.exitWait();
    Probe probe;
    epicsThread never(probe, "never", 0);
    never.exitWait();
    EXPECT_FALSE(probe.ran);

    // A signal is remembered until one wait takes it.
    epicsEvent full(epicsEventFull);
    EXPECT_TRUE(full.tryWait());
    EXPECT_FALSE(full.tryWait());
    full.signal();
    EXPECT_TRUE(full.wait(5.0));
    EXPECT_FALSE(full.wait(0.01));
}

} // namespace
