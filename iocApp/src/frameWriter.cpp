/*
 * Saves a fixed number of a port's frames as TIFF or PNG files on a thread of its own. On the
 * publishing thread admitFrame claims a place in the job, and a frame that finds no room comes
 * back through frameDropped. On the writer thread processFrame writes the file and consumerIdle
 * then counts the outcome. The written, failed and dropped counters together tell waiters when the
 * job is over; they change under the wait mutex, followed by a notification.
 */
#include "frameWriter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "epicsStdio.h"
#include "kxConsole.h"

namespace {

// condition_variable::wait_for converts the time to the clock's integer
// nanoseconds, which overflows some 292 years out and then returns at once, so a
// long wait is made of bounded slices.
template <class Predicate>
bool waitUpTo(std::condition_variable &cv, std::unique_lock<std::mutex> &lock, double timeout,
              Predicate predicate)
{
    // A timeout of 10000 s becomes waits of at most 3600, 3600 and 2800 s.
    constexpr double slice = 3600.0;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // Tested before the time, so a timeout of 0 is a plain check. The caller holds the lock.
        if (predicate())
            return true;
        const double left =
            timeout - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!(left > 0))
            return false;
        // The result is not needed: a notification, a spurious wakeup and the end of a slice all
        // lead back to the test.
        cv.wait_for(lock, std::chrono::duration<double>(std::min(left, slice)));
    }
}

} // namespace

namespace {

// A free function, because the base class needs its settings before the members of FrameWriter
// exist.
NDFrameConsumer::Settings writerSettings(const std::string &portName, unsigned int queueDepth)
{
    NDFrameConsumer::Settings s;
    s.name = portName;
    s.threadName = "frameSave";
    s.queueSize = queueDepth;
    s.priority = epicsThreadPriorityLow;
    s.dropLineInterval = std::chrono::seconds(1);
    s.firstDropLineAtOnce = false;
    return s;
}

} // namespace

FrameWriter::FrameWriter(const std::string &portName, const FrameFileTemplate &fileTemplate, int count,
                         unsigned int queueDepth, const PngSettings &png)
    : NDFrameConsumer(writerSettings(portName, queueDepth)), mPortName(portName), mTemplate(fileTemplate),
      mCount(count), mPng(png), mRemaining(count)
{
}

// The thread and the subscription start here rather than in the constructor, so that callbacks
// meet a complete object. The consumer starts before the source is connected, so the first frame
// finds it running. A failure in either step destroys the writer.
std::unique_ptr<FrameWriter> FrameWriter::create(const std::string &portName,
                                                 const FrameFileTemplate &fileTemplate, int count,
                                                 std::string *error, unsigned int queueDepth,
                                                 const PngSettings &png)
{
    if (count <= 0 || queueDepth == 0 || queueDepth > maxQueueSize) {
        *error = "frame count and queue depth must be positive";
        return nullptr;
    }
    if (png.level < 0 || png.level > 9) {
        *error = "PNG compression level " + std::to_string(png.level) + " is not one of 0 to 9";
        return nullptr;
    }
    std::unique_ptr<FrameWriter> writer(new FrameWriter(portName, fileTemplate, count, queueDepth, png));
    if (!writer->startConsumer(error))
        return nullptr;
    std::string connectError;
    if (!writer->connectSource(portName, 0, &connectError)) {
        *error = "port " + portName + " publishes no arrays (NDARRAY_DATA): " + connectError;
        return nullptr;
    }
    return writer;
}

// Must happen in this destructor: in the base's, the overrides and members that the writer thread
// uses would already be gone.
FrameWriter::~FrameWriter() { stopConsumer(); }

// Claims a place without a lock. A failed exchange reloads `left`, which is tested again, so the
// counter never goes below 0; with a count of 3 the fourth frame is refused.
bool FrameWriter::admitFrame(NDArray &)
{
    int left = mRemaining.load();
    do {
        if (left <= 0)
            return false;
    } while (!mRemaining.compare_exchange_weak(left, left - 1));
    mInFlight.fetch_add(1);
    return true;
}

// Takes back the in-flight count first, so that the one notification in settle serves both kinds
// of waiter. The place stays used: a dropped frame is one of the job's count.
void FrameWriter::frameDropped(NDArray &)
{
    mInFlight.fetch_sub(1);
    settle(mDropped);
}

void FrameWriter::settle(std::atomic<int> &outcome)
{
    {
        // Without the lock, the change and its notification could fall between a waiter's test and
        // its sleep, and the waiter would miss them.
        std::lock_guard<std::mutex> guard(mWaitMutex);
        outcome.fetch_add(1);
    }
    mWaitCv.notify_all();
}

bool FrameWriter::writeOne(NDArray &array, std::string *path, std::string *error) const
{
    *path = mTemplate.pathFor(array.uniqueId);
    if (mTemplate.format() == FrameFileFormat::Tiff)
        return writeTiffFile(array, *path, mPortName, error);
    return writePngFile(array, *path, mPortName, error, mPng);
}

void FrameWriter::processFrame(NDArray &frame)
{
    NDArray *array = &frame;
    std::string path, error;
    const int uniqueId = array->uniqueId;
    const bool ok = writeOne(*array, &path, &error);
    if (ok) {
        // A success ends a run of failures, so the same error is printed in full if it returns.
        reportRepeatedFailures();
        kxConsoleInfo("frameSave", mPortName.c_str(), "wrote %s", path.c_str());
    } else {
        std::string reason = error;
        // The path differs from frame to frame; with it removed, a full disk gives the same reason
        // for each. The empty check matters because an empty path would be found forever.
        for (size_t at = reason.find(path); !path.empty() && at != std::string::npos; at = reason.find(path))
            reason.erase(at, path.size());
        if (reason == mLastFailure) {
            ++mRepeatedFailures;
        } else {
            reportRepeatedFailures();
            mLastFailure = reason;
            kxConsoleError("frameSave", mPortName.c_str(), "frame %d not saved: %s", uniqueId, error.c_str());
        }
    }
    // The last frame of the job: the summaries come before a waiter reports
    // the job.
    const bool last = mWritten.load() + mFailed.load() + mDropped.load() + 1 >= mCount;
    // This frame is not in the counters yet, hence the 1 above: with a count of 3, one written and
    // one dropped, 1 + 0 + 1 + 1 reaches 3.
    reportDrops(last);
    if (last)
        reportRepeatedFailures();
    // Settled once the frame is given back (consumerIdle), so that a waiter
    // finds the writer's reservation gone.
    mOutcome = ok ? &mWritten : &mFailed;
}

void FrameWriter::consumerIdle(bool last)
{
    // Null when no frame was processed since the last call, so nothing is counted twice.
    if (mOutcome) {
        {
            std::lock_guard<std::mutex> guard(mWaitMutex);
            mOutcome->fetch_add(1);
            mInFlight.fetch_sub(1);
        }
        mWaitCv.notify_all();
        mOutcome = nullptr;
    }
    if (!last)
        return;
    // The job may end without processFrame having seen its last frame, for instance when the final
    // ones were dropped.
    reportDrops(true);
    reportRepeatedFailures();
}

void FrameWriter::reportDrops(bool jobEnd)
{
    unsigned long long fresh = 0, total = 0;
    if (jobEnd) {
        dropLineDue(true, &fresh, &total);
        const int dropped = mDropped.load();
        // The end of a job can be reported from both processFrame and consumerIdle; the flag keeps
        // the total to one line.
        if (dropped > 0 && !mDropsSummarised)
            kxConsoleError("frameSave", mPortName.c_str(),
                           "%s: %d of %d frame%s dropped in all, the writer could not keep up",
                           mTemplate.text().c_str(), dropped, mCount, mCount == 1 ? "" : "s");
        mDropsSummarised = true;
        return;
    }
    if (!dropLineDue(false, &fresh, &total))
        return;
    kxConsoleError("frameSave", mPortName.c_str(), "%llu frame%s dropped, the writer could not keep up",
                   fresh, fresh == 1 ? "" : "s");
}

// Five equal failures in a row give the first in full and then "4 more frames".
void FrameWriter::reportRepeatedFailures()
{
    if (mRepeatedFailures > 0)
        kxConsoleError("frameSave", mPortName.c_str(), "%d more frame%s not saved for the same reason",
                       mRepeatedFailures, mRepeatedFailures == 1 ? "" : "s");
    mRepeatedFailures = 0;
    mLastFailure.clear();
}

bool FrameWriter::done() const
{
    return mWritten.load() + mFailed.load() + mDropped.load() >= mCount;
}

bool FrameWriter::waitDone(double timeout)
{
    std::unique_lock<std::mutex> lock(mWaitMutex);
    return waitUpTo(mWaitCv, lock, timeout, [this] { return done(); });
}

// Also true before the first frame arrives, so it does not mean that the job is done.
bool FrameWriter::waitIdle(double timeout)
{
    std::unique_lock<std::mutex> lock(mWaitMutex);
    return waitUpTo(mWaitCv, lock, timeout, [this] { return mInFlight.load() == 0; });
}

FrameWriter::Counts FrameWriter::counts() const
{
    // Read one after another without the lock, so the values of a running job may stem from
    // slightly different moments.
    return Counts{mCount - mRemaining.load(), mWritten.load(), mFailed.load(), mDropped.load()};
}

std::string FrameWriter::summary() const
{
    const Counts c = counts();
    return std::to_string(c.written) + " of " + std::to_string(mCount) + " frame" + (mCount == 1 ? "" : "s") +
           " written, " + std::to_string(c.failed) + " failed, " + std::to_string(c.dropped) + " dropped";
}
