// Frame files: a writer that takes the next frames a port publishes and writes
// them as TIFF or PNG files, off the frame path.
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
#include <utility>
#include <vector>

#include "NDArray.h"
#include "epicsMessageQueue.h"
#include "epicsThread.h"

class asynParamClient;

enum class FrameFileFormat { Tiff, Png };

// A file name template: literal text with `{id}` standing for the frame's unique
// id, zero-padded to six digits. No other placeholder exists and the text is
// never a printf format, so '%' and the like are plain characters.
class FrameFileTemplate {
public:
    // False with a one-line reason in *error for an empty template, a brace that
    // is not part of `{id}`, `{id}` in the directory part, or an extension other
    // than .tif, .tiff or .png (any case).
    static bool parse(const std::string &text, FrameFileTemplate *out, std::string *error);

    const std::string &text() const { return mText; }
    FrameFileFormat format() const { return mFormat; }
    bool hasId() const { return mPieces.size() > 1; }
    // The directory part, "." when the template names none.
    std::string directory() const;
    std::string pathFor(int uniqueId) const;

private:
    std::string mText;
    FrameFileFormat mFormat = FrameFileFormat::Png;
    std::vector<std::string> mPieces; // literal text between the `{id}`s
};

// What a frame's pixels look like in a file, worked out from the array's
// dimensions, data type and "ColorMode" attribute.
struct FrameLayout {
    size_t width = 0;
    size_t height = 0;
    int samples = 1;           // 1 for mono and Bayer, 3 for RGB (pixel-interleaved)
    size_t bytesPerSample = 1;
    NDDataType_t dataType = NDUInt8;
    NDColorMode_t colorMode = NDColorModeMono;
};

// False with a reason for arrays no file can hold: colour modes other than mono,
// Bayer and RGB1, dimensions that do not match the colour mode, or fewer data
// bytes than the dimensions need.
bool frameLayout(const NDArray &array, FrameLayout *layout, std::string *error);

// "key=value" pairs that go with the pixels into every file: the unique id, both
// time stamps and each attribute of the array.
std::vector<std::pair<std::string, std::string>> frameMetadata(const NDArray &array);

// Encoders. Each writes the whole file or reports why not (with the system's
// reason for I/O failures, e.g. "No space left on device"); a partial regular
// file that they created is removed. `source` names the publishing port.
// TIFF holds every data type; PNG holds unsigned 8- and 16-bit samples only.
bool writeTiffFile(const NDArray &array, const std::string &path, const std::string &source,
                   std::string *error);
bool writePngFile(const NDArray &array, const std::string &path, const std::string &source,
                  std::string *error);

// One frameSave job: subscribes to the port's "NDARRAY_DATA", takes the next
// `count` arrays published there and writes each to the file its template names.
//
// On the frame path it only reserves the array and try-sends it to its bounded
// queue; when the queue is full the frame is dropped and counted, so a slow or
// stalled disk never stalls the driver. Each of the `count` frames ends up
// written, failed or dropped.
class FrameWriter : public epicsThreadRunable {
public:
    static constexpr unsigned int defaultQueueDepth = 8;

    struct Counts {
        int taken;   // frames taken from the port so far (at most `count`)
        int written;
        int failed;
        int dropped;
    };

    // Null with a one-line reason when the port has no "NDARRAY_DATA" parameter
    // or the queue or thread cannot be made.
    // \context any thread
    static std::unique_ptr<FrameWriter> create(const std::string &portName,
                                               const FrameFileTemplate &fileTemplate, int count,
                                               std::string *error,
                                               unsigned int queueDepth = defaultQueueDepth);
    // Stops taking frames, writes those already queued, then ends the thread.
    // \context any thread
    ~FrameWriter() override;
    FrameWriter(const FrameWriter &) = delete;
    FrameWriter &operator=(const FrameWriter &) = delete;

    // Waits until each of the `count` frames is written, failed or dropped; false
    // after `timeout` seconds.
    // \context any thread
    bool waitDone(double timeout);
    // Waits until no taken frame is queued or being written; false after `timeout`.
    // \context any thread
    bool waitIdle(double timeout);
    bool done() const;
    Counts counts() const;
    int count() const { return mCount; }
    const std::string &portName() const { return mPortName; }
    const FrameFileTemplate &fileTemplate() const { return mTemplate; }
    // "2 of 3 frames written, 1 failed, 0 dropped".
    std::string summary() const;

    // The writer thread's body.
    // \context writer thread
    void run() override;

private:
    FrameWriter(const std::string &portName, const FrameFileTemplate &fileTemplate, int count);
    // \context frame path
    void onArray(void *pointer);
    // \context writer thread
    bool writeOne(NDArray &array, std::string *path, std::string *error) const;
    void settle(std::atomic<int> &outcome);

    // Constant after construction.
    const std::string mPortName;
    const FrameFileTemplate mTemplate;
    const int mCount;

    // Counters shared by the frame path, the writer thread and waiters; atomics
    // because the frame path must not take a lock that a waiter may hold long.
    std::atomic<int> mRemaining; // frames still to take; only the frame path decrements it
    std::atomic<int> mTaken{0};
    std::atomic<int> mWritten{0};
    std::atomic<int> mFailed{0};
    std::atomic<int> mDropped{0};
    std::atomic<int> mInFlight{0}; // queued or being written

    // Orders a waiter's check of the counters against the notification. Held for
    // a moment only, never across a call into the port or to the disk.
    mutable std::mutex mWaitMutex;
    std::condition_variable mWaitCv;

    // Written only by the writer thread.
    int mDroppedReported = 0;

    // Teardown order matters: the subscription ends first (no more frames), then
    // the thread (which drains the queue), then the queue.
    struct QueueDeleter {
        void operator()(epicsMessageQueueOSD *queue) const { epicsMessageQueueDestroy(queue); }
    };
    std::unique_ptr<epicsMessageQueueOSD, QueueDeleter> mQueue;
    std::unique_ptr<epicsThread> mThread;
    std::unique_ptr<asynParamClient> mClient;
};
