// The frame writer: takes the next frames a port publishes and writes them as
// TIFF or PNG files (frameFile.h) on its own thread, off the frame path.
//
// Terms used in the \context lines below:
//   frame path   - the thread that publishes arrays, inside doCallbacksGenericPointer,
//                  with the port lock held; it must never wait on the writer;
//   writer thread - the FrameWriter's own thread, which encodes and writes files;
//   any thread   - any other thread (the IOC shell, a test), without the port lock.
#pragma once
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "NDFrameConsumer.h"
#include "frameFile.h"

// One frameSave job: subscribes to the port's "NDARRAY_DATA", takes the next
// `count` arrays published there and writes each to the file its template names.
//
// On the frame path it only reserves the array and queues it (NDFrameConsumer);
// when the queue is full the frame is dropped and counted, so a slow or
// stalled disk never stalls the driver. Each of the `count` frames ends up
// written, failed or dropped.
class FrameWriter : public NDFrameConsumer {
public:
    static constexpr unsigned int defaultQueueDepth = 8;

    struct Counts {
        int taken;   // frames taken from the port so far (at most `count`)
        int written;
        int failed;
        int dropped;
    };

    // Null with a one-line reason when the port has no "NDARRAY_DATA" parameter,
    // the queue or thread cannot be made or the PNG level is not one of 0 to 9.
    // `png` applies to a template that names PNG files.
    // \context any thread
    static std::unique_ptr<FrameWriter> create(const std::string &portName,
                                               const FrameFileTemplate &fileTemplate, int count,
                                               std::string *error,
                                               unsigned int queueDepth = defaultQueueDepth,
                                               const PngSettings &png = PngSettings());
    // Stops taking frames, writes those already queued, then ends the thread.
    // \context any thread
    ~FrameWriter() override;

    // Waits until each of the `count` frames is written, failed or dropped; false
    // after `timeout` seconds.
    // \context any thread
    bool waitDone(double timeout);
    // Waits until no taken frame is queued or being written; false after `timeout`.
    // \context any thread
    bool waitIdle(double timeout);
    // Ends the subscription: no further frame is taken. Frames already taken
    // are still written. Used before a job whose writes hang is abandoned.
    // \context any thread
    void stopTaking() { NDFrameConsumer::stopTaking(); }
    bool done() const;
    Counts counts() const;
    int count() const { return mCount; }
    const std::string &portName() const { return mPortName; }
    const FrameFileTemplate &fileTemplate() const { return mTemplate; }
    // "2 of 3 frames written, 1 failed, 0 dropped".
    std::string summary() const;

private:
    FrameWriter(const std::string &portName, const FrameFileTemplate &fileTemplate, int count,
                unsigned int queueDepth, const PngSettings &png);
    // \context frame path
    bool admitFrame(NDArray &array) override;
    void frameDropped(NDArray &array) override;
    // \context writer thread
    void processFrame(NDArray &array) override;
    void consumerIdle(bool last) override;
    bool writeOne(NDArray &array, std::string *path, std::string *error) const;
    void settle(std::atomic<int> &outcome);

    // Constant after construction.
    const std::string mPortName;
    const FrameFileTemplate mTemplate;
    const int mCount;
    const PngSettings mPng;

    // Counters shared by the frame path, the writer thread and waiters; atomics
    // because the frame path must not take a lock that a waiter may hold long.
    // Frames still to take; only the frame path decrements it, never below 0, so
    // the frames taken are mCount - mRemaining.
    std::atomic<int> mRemaining;
    std::atomic<int> mWritten{0};
    std::atomic<int> mFailed{0};
    std::atomic<int> mDropped{0};
    std::atomic<int> mInFlight{0}; // queued or being written

    // Orders a waiter's check of the counters against the notification. Held for
    // a moment only, never across a call into the port or to the disk.
    mutable std::mutex mWaitMutex;
    std::condition_variable mWaitCv;

    // Written only by the writer thread. A writer that falls behind drops
    // frames at camera rates: while the job runs, drops are reported at most
    // once a second (the first second counting from the job's start), and the
    // job's end gives one line with its total.
    bool mDropsSummarised = false;
    // The outcome of the frame just written, counted once it is released.
    std::atomic<int> *mOutcome = nullptr;
    // \context writer thread
    void reportDrops(bool jobEnd);
    // A full disk or a vanished directory fails every frame alike: the first
    // failure is printed, its repeats are counted and summed up in one line.
    std::string mLastFailure; // the reason, without the file name
    int mRepeatedFailures = 0;
    // \context writer thread
    void reportRepeatedFailures();
};
