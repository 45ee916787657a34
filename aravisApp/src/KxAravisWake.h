// The polling thread's wake-up: one thread waits, any thread wakes it.
//
// An EPICS message queue wakes a receiver that waits inside it while holding
// its own mutex, and the event it signals does the same with the event's mutex:
// a receiver that wakes at once (a real-time one does) then blocks again on the
// mutex its waker still holds, and is woken a second time when it is let go.
// Here the waiting thread announces itself in one atomic word and sleeps on it
// (a futex): a waker makes a system call only when the thread is asleep, and
// holds no lock while it does.
#pragma once
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace kxaravis {

class PollWake {
public:
    // Context: the waiting thread. Announces that it is about to sleep; it must
    // then look once more for work before it calls sleep().
    void prepare() { mSleeping.store(1); }
    // Context: the waiting thread, after prepare(). Returns at once when woken
    // since prepare(); may also return without a wake-up.
    void sleep()
    {
        syscall(SYS_futex, reinterpret_cast<int *>(&mSleeping), FUTEX_WAIT_PRIVATE, 1, nullptr, nullptr, 0);
        mSleeping.store(0);
    }
    // Context: the waiting thread, work found after prepare().
    void cancel() { mSleeping.store(0); }
    // Context: any thread, after it made the work visible. No system call while
    // the waiting thread is not asleep.
    void wake()
    {
        if (mSleeping.exchange(0) == 1)
            syscall(SYS_futex, reinterpret_cast<int *>(&mSleeping), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }

private:
    static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex is the atomic's own word");
    std::atomic<int> mSleeping{0};
};

} // namespace kxaravis
