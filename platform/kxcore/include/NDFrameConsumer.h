// A frame consumer: takes the frames a port publishes on "NDARRAY_DATA" and
// works on each off the publisher's thread, or on it when asked to block.
//
// Everything that takes frames from a driver (the image array port, the frame
// writer, the pvAccess image channel, file ports, and consumers that are
// themselves sources for others) is one of these, so that each gets the same
// frame path: on the publisher's thread a frame is only checked (enabled, least
// time between frames, the consumer's own admitFrame), reserved and put on a
// bounded queue; a full queue drops it and counts it, and the publisher never
// waits. The consumer's thread takes frames from the queue in order and hands
// each to processFrame, then releases it. Frames are never copied: the consumer
// holds a reference on the publisher's NDArray until processFrame returns.
//
// In blocking mode processFrame runs on the publisher's thread instead, inside
// its callback, with no queue and no drop: a slow consumer then slows the
// publisher, as one who chooses it expects. processFrame never runs on two
// threads at once, whichever mode it is in or was in.
//
// The queue's size and the source port may change while frames flow. Frames
// already queued stay queued when the queue shrinks; a frame that finds the
// queue at or over its size is dropped. A frame that finds the thread waiting
// goes to it directly and takes no place in the queue.
//
// Terms used in the \context lines below:
//   frame path      - the publisher's thread, inside doCallbacksGenericPointer,
//                     with the publisher's port lock held; it must never wait;
//   consumer thread - the consumer's own thread;
//   any thread      - any other thread, holding neither the publisher's port
//                     lock nor a lock that processFrame takes.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NDArray.h"
#include "epicsThread.h"

class asynParamClient;
class asynNDArrayDriver;

class NDFrameConsumer : public epicsThreadRunable {
public:
    // Counts since the start (dropped: since the last resetDropped).
    struct Counters {
        unsigned long long received;  // handed over by the source while enabled
        unsigned long long skipped;   // sooner than the least time, or refused by admitFrame
        unsigned long long dropped;   // found the queue full
        unsigned long long processed; // given to processFrame
        unsigned int queueUse;        // frames waiting in the queue now
        unsigned int queueSize;
    };

    // How the consumer's thread is made and how often lines about dropped frames
    // may be printed.
    struct Settings {
        std::string name;       // for messages: a port or channel name
        std::string threadName; // the consumer thread's name
        unsigned int queueSize = 2;
        unsigned int priority = epicsThreadPriorityMedium;
        epicsThreadStackSizeClass stack = epicsThreadStackMedium;
        // Least time between two lines about drops (dropLineDue).
        std::chrono::steady_clock::duration dropLineInterval = std::chrono::seconds(10);
        // Whether the first drops may be told at once, or only one interval after
        // the consumer was made.
        bool firstDropLineAtOnce = true;
        // consumerIdle also runs after this long without a frame; 0: never.
        std::chrono::steady_clock::duration idleTick{0};
    };

    ~NDFrameConsumer() override;
    NDFrameConsumer(const NDFrameConsumer &) = delete;
    NDFrameConsumer &operator=(const NDFrameConsumer &) = delete;

    // \context any thread
    Counters counters() const;
    const std::string &consumerName() const { return mSettings.name; }
    // The port frames come from now ("" before the first connectSource) and
    // its address.
    std::string sourcePort() const;
    int sourceAddress() const;
    // The source's pool, where its frames come from; null when there is no source
    // or it is not an array driver. The pool outlives every port.
    NDArrayPool *sourcePool() const;

    // \context any thread (the frame path reads them without a lock)
    void setEnabled(bool enabled) { mEnabled = enabled; }
    bool enabled() const { return mEnabled; }
    void setBlocking(bool blocking) { mBlocking = blocking; }
    bool blocking() const { return mBlocking; }
    // Seconds between two frames taken, 0: every frame; negative or not a number
    // is refused (false).
    bool setMinInterval(double seconds);
    double minInterval() const { return mMinSeconds; }
    // False with the reason for a size below 1 or above maxQueueSize.
    static constexpr unsigned int maxQueueSize = 100000;
    bool setQueueSize(int size, std::string *error);
    void resetDropped(unsigned long long value = 0) { mDropped = value; }

    // The consumer thread's body.
    // \context consumer thread
    void run() override;

protected:
    explicit NDFrameConsumer(Settings settings);

    // Subscribes to "NDARRAY_DATA" of `port` in place of the current source;
    // frames already queued stay. On failure (the port or its "NDARRAY_DATA"
    // is not there) the current source is kept and the reason is in *error. Before startConsumer no frame is taken.
    // \context any thread, or the consumer thread outside processFrame
    bool connectSource(const std::string &port, int address, std::string *error);
    // Makes and starts the consumer thread; false with the reason on failure.
    // \context any thread
    bool startConsumer(std::string *error);
    // Ends the subscription: no further frame is taken; those queued still are
    // processed. Safe while processFrame hangs.
    // \context any thread
    void stopTaking();
    // stopTaking, then processes what is queued and ends the thread. Every
    // derived class calls it first in its destructor (processFrame is theirs).
    // \context any thread
    void stopConsumer();
    // Runs `request` on the consumer thread before the frames still queued,
    // outside processFrame; false once the consumer is stopping. It allocates:
    // for rare requests (a source change), never per frame.
    // \context any thread
    bool post(std::function<void()> request);

    // Whether to take this frame; may keep its own count. Runs before the frame is
    // reserved and queued, on threads of every source at once while the source
    // changes.
    // \context frame path
    virtual bool admitFrame(NDArray &array) { return true; }
    // A frame admitted and then dropped because the queue was full.
    // \context frame path
    virtual void frameDropped(NDArray &array) {}
    // The consumer's work on one frame; the frame stays reserved for the call only
    // (reserve it to keep it longer).
    // \context consumer thread, or frame path in blocking mode
    virtual void processFrame(NDArray &array) = 0;
    // After each frame processed on the consumer thread, after each idle tick
    // without one, and before the thread ends (last true), for lines that sum up
    // and values that follow the queue.
    // \context consumer thread
    virtual void consumerIdle(bool last) {}

    // Whether a line about drops is due: drops not yet told and, unless `force`,
    // one interval since the last line. Marks them told and gives their count
    // and the total.
    // \context consumer thread
    bool dropLineDue(bool force, unsigned long long *fresh, unsigned long long *total);

private:
    // \context frame path
    void onFrame(NDArray *array);
    bool tryQueue(NDArray *array);
    void processLocked(NDArray &array);
    enum class Next { Request, Frame, Tick, Done };
    // Waits for the next request or frame, or up to one idle tick.
    Next next(std::function<void()> *request, NDArray **array);

    // Constant after construction.
    const Settings mSettings;

    // Set by any thread, read on the frame path.
    std::atomic<bool> mEnabled{true};
    std::atomic<bool> mBlocking{false};
    std::atomic<double> mMinSeconds{0.0};
    // steady_clock nanoseconds of the last frame taken; frames of two sources may
    // race on it while the source changes, which at worst lets one extra through.
    std::atomic<long long> mLastTaken{0};

    std::atomic<unsigned long long> mReceived{0};
    std::atomic<unsigned long long> mSkipped{0};
    std::atomic<unsigned long long> mDropped{0};
    std::atomic<unsigned long long> mProcessed{0};

    // The queue: a ring of frames and the requests for the thread. Held only for
    // a moment by every side, never across a call out.
    mutable std::mutex mQueueMutex;
    std::condition_variable mQueueCv;
    std::vector<NDArray *> mRing; // capacity >= mCount, grows only when the size does
    size_t mHead = 0;
    size_t mCount = 0;
    unsigned int mQueueSize;
    std::vector<std::function<void()>> mRequests;
    bool mStopping = false;
    // A frame that finds the thread waiting and the queue empty goes straight to
    // the thread, as a message queue hands it to a waiting receiver: it is the
    // thread's, not the queue's, and takes no place in it.
    bool mThreadWaiting = false;
    NDArray *mHandOff = nullptr;

    // Serialises processFrame between the consumer thread and the frame path of
    // blocking mode. Taken after the publisher's port lock and before any lock
    // processFrame takes.
    std::mutex mProcessMutex;

    // The source: taken while subscribing and unsubscribing, which take the
    // source's port lock; never taken on the frame path.
    mutable std::mutex mSourceMutex;
    std::unique_ptr<asynParamClient> mSource;
    std::string mSourcePort;
    int mSourceAddress = 0;
    asynNDArrayDriver *mSourceDriver = nullptr;

    // Consumer thread only.
    unsigned long long mDropsTold = 0;
    bool mDropLineFree; // the next line needs no interval before it
    std::chrono::steady_clock::time_point mDropLineAt;

    std::unique_ptr<epicsThread> mThread;
};
