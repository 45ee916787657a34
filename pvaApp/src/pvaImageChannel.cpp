/*
 * Carries frames from an asyn port to a pvAccess channel through a bounded queue, so that the
 * publishing thread does not wait for conversion or posting. onArray runs on the publisher's
 * thread, reserves the array and queues its pointer; run, on the channel's own thread, hands that
 * reference through publish to the converter and posts the result. A null pointer in the queue is
 * the stop message. Atomic counters are the state both sides share with whoever asks for counts.
 * Frames can arrive from the moment create subscribes until the destructor drops the client, so
 * everything else is built before and torn down after.
 */
#include "pvaImageChannel.h"

#include <time.h>

#include <exception>
#include <utility>

#include <epicsStdio.h>

#include "asynClient.h"

namespace {

// Lost frames are summed up at most this often, so that a channel thread that
// cannot keep up does not also flood the console.
constexpr std::chrono::seconds kDropReportInterval{10};

const char *frames(unsigned long long n) { return n == 1 ? "frame" : "frames"; }

} // namespace

std::unique_ptr<PvaImageChannel> PvaImageChannel::create(pvas::StaticProvider &provider, const std::string &portName,
                                                         const std::string &channelName, double minTime,
                                                         unsigned int queueDepth, std::string *error)
{
    if (channelName.empty()) {
        *error = "the channel name is empty";
        return nullptr;
    }
    // Written as a negation so that NaN is refused too: each comparison with NaN is false. The
    // upper bound keeps the conversion to clock ticks in range: 1e6 s is 1e15 ns, well inside 64
    // bits.
    if (!(minTime >= 0) || minTime > 1e6) {
        *error = "the least time between updates must be 0 to 1e6 seconds";
        return nullptr;
    }
    if (queueDepth < 1 || queueDepth > 1000) {
        *error = "the queue depth must be 1 to 1000 frames";
        return nullptr;
    }
    for (auto it = provider.begin(); it != provider.end(); ++it) {
        if (it->first == channelName) {
            *error = "channel \"" + channelName + "\" is already served";
            return nullptr;
        }
    }
    std::string why;
    std::unique_ptr<asynParamClient> client = asynParamClient::connect(portName.c_str(), "NDARRAY_DATA", &why);
    if (!client) {
        *error = "port \"" + portName + "\" publishes no frames (NDARRAY_DATA): " + why;
        return nullptr;
    }
    std::unique_ptr<PvaImageChannel> channel;
    try {
        channel.reset(new PvaImageChannel(provider, portName, channelName, minTime, queueDepth));
        channel->mPV = pvas::SharedPV::buildReadOnly();
        // The PV is opened with the converter's still empty structure, which fixes its type before
        // a client can find the channel and before the thread can post.
        channel->mPV->open(channel->mConverter.value());
        channel->mThread.reset(new epicsThread(*channel, ("pva:" + channelName).c_str(),
                                               epicsThreadGetStackSize(epicsThreadStackMedium),
                                               epicsThreadPriorityMedium));
        channel->mThread->start();
        provider.add(channelName, channel->mPV);
    } catch (const std::exception &e) {
        *error = std::string("cannot start the channel: ") + e.what();
        return nullptr;
    }
    // Last: from here on frames arrive.
    PvaImageChannel *self = channel.get();
    // The raw pointer stays valid when the unique_ptr is moved or returned, as the object itself
    // stays where it is. A frame may come in before mClient is set; onArray does not use that
    // member.
    client->subscribeGenericPointer([self](void *pointer) { self->onArray(pointer); });
    channel->mClient = std::move(client);
    return channel;
}

PvaImageChannel::PvaImageChannel(pvas::StaticProvider &provider, const std::string &portName,
                                 const std::string &channelName, double minTime, unsigned int queueDepth)
    : mProvider(provider), mPortName(portName), mChannelName(channelName), mMinTime(minTime),
      mQueueDepth(queueDepth),
      mMinInterval(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(minTime))),
      mConverter(portName), mQueue(queueDepth + 1, sizeof(NDArray *))
{
}

// Also cleans up after a create that failed halfway, hence the tests for a missing thread or PV.
// The PV is closed only after the thread has ended, because run may still post queued frames to
// it.
PvaImageChannel::~PvaImageChannel()
{
    mClient.reset();
    if (mThread) {
        // The stop message waits for room: the thread is draining the queue.
        NDArray *stop = nullptr;
        mQueue.send(&stop, sizeof stop);
        mThread->exitWait();
        mThread.reset();
    }
    // The queue stores bare pointers and releases nothing by itself, so a reference still in it
    // would keep its array reserved for good.
    NDArray *left = nullptr;
    while (mQueue.tryReceive(&left, sizeof left) == static_cast<int>(sizeof left))
        if (left)
            left->release();
    if (mPV) {
        // An exception that left a destructor would end the process, so it is only reported.
        try {
            mProvider.remove(mChannelName);
            mPV->close(true);
        } catch (const std::exception &e) {
            fprintf(stderr, "pvaImage: %s: closing the channel: %s\n", mChannelName.c_str(), e.what());
        }
    }
}

void PvaImageChannel::onArray(void *pointer)
{
    NDArray *array = static_cast<NDArray *>(pointer);
    if (array == nullptr)
        return;
    // The interval counts from the last frame taken, not from a fixed beat. With 0.1 s and frames
    // at 0, 60 and 120 ms, the first and third are taken and the next may come at 220 ms. A frame
    // taken here but then dropped for a full queue still starts a new interval.
    if (mMinInterval.count() > 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now < mNextFrame) {
            mSkipped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        mNextFrame = now + mMinInterval;
    }
    // Reserved before sending, since the channel thread may receive and release the array before
    // trySend even returns. If the frame is not queued, the reference is given back here. With a
    // depth of 4 the queue has 5 slots, and a frame that finds 4 pending is dropped.
    array->reserve();
    // One slot is kept for the stop message; the queue holds queueDepth frames.
    if (mQueue.pending() >= mQueueDepth || mQueue.trySend(&array, sizeof array) != 0) {
        array->release();
        mDropped.fetch_add(1, std::memory_order_relaxed);
    }
}

void PvaImageChannel::run()
{
    for (;;) {
        NDArray *array = nullptr;
        if (mQueue.receive(&array, sizeof array) != static_cast<int>(sizeof array))
            continue;
        if (array == nullptr)
            break;
        // The queue's reference passes to the NDArrayRef here, so publish releases it on each
        // path.
        publish(NDArrayRef(array));
        reportDrops(false);
        struct timespec cpu;
        // This clock measures the calling thread, so it has to be read here and stored for counts
        // to pick up.
        if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) == 0)
            mCpuNanoseconds.store(cpu.tv_sec * 1000000000LL + cpu.tv_nsec, std::memory_order_relaxed);
    }
    // Drops and repeats held back by the rate limit would otherwise go unreported, as no later
    // frame will trigger them.
    reportDrops(true);
    if (mRepeatedFailures > 0)
        fprintf(stderr, "pvaImage: %s: %llu more %s not sent for the same reason\n", mChannelName.c_str(),
                mRepeatedFailures, frames(mRepeatedFailures));
}

void PvaImageChannel::publish(NDArrayRef array)
{
    std::string error;
    // Read before the move: after it, the reference belongs to the converter and this one is null.
    const int id = array->uniqueId;
    bool sent = mConverter.convert(std::move(array), &error);
    if (sent) {
        try {
            mPV->post(mConverter.value(), mConverter.changed());
        } catch (const std::exception &e) {
            error = std::string("pvAccess refused it: ") + e.what();
            sent = false;
        }
    }
    if (sent) {
        mPublished.fetch_add(1, std::memory_order_relaxed);
        if (mRepeatedFailures > 0) {
            fprintf(stderr, "pvaImage: %s: %llu more %s not sent for the same reason\n", mChannelName.c_str(),
                    mRepeatedFailures, frames(mRepeatedFailures));
            mRepeatedFailures = 0;
        }
        mLastFailure.clear();
        return;
    }
    mFailed.fetch_add(1, std::memory_order_relaxed);
    // Only the first of a run of equal failures is printed in full. If 5 frames fail alike, one
    // line names the first, and the next success or different error reports "4 more frames".
    if (error == mLastFailure) {
        ++mRepeatedFailures;
        return;
    }
    if (mRepeatedFailures > 0)
        fprintf(stderr, "pvaImage: %s: %llu more %s not sent for the same reason\n", mChannelName.c_str(),
                mRepeatedFailures, frames(mRepeatedFailures));
    mRepeatedFailures = 0;
    mLastFailure = error;
    fprintf(stderr, "pvaImage: %s: frame %d not sent: %s\n", mChannelName.c_str(), id, error.c_str());
}

void PvaImageChannel::reportDrops(bool force)
{
    const unsigned long long dropped = mDropped.load(std::memory_order_relaxed);
    if (dropped == mDropsReported)
        return;
    const auto now = std::chrono::steady_clock::now();
    // The first drops are reported at once, later ones at most once per interval. If 3 are
    // reported and 7 more follow within 10 s, the first call after that says 7 dropped, 10 in all.
    if (!force && mDropsReported != 0 && now - mDropsReportedAt < kDropReportInterval)
        return;
    fprintf(stderr, "pvaImage: %s: %llu %s dropped, the channel could not keep up (%llu in all)\n",
            mChannelName.c_str(), dropped - mDropsReported, frames(dropped - mDropsReported), dropped);
    mDropsReported = dropped;
    mDropsReportedAt = now;
}

PvaImageChannel::Counts PvaImageChannel::counts() const
{
    // Each counter is loaded on its own, so a frame in progress may show in one and not yet in
    // another.
    return {mPublished.load(), mSkipped.load(), mDropped.load(), mFailed.load(), mCpuNanoseconds.load() / 1e9};
}

std::string PvaImageChannel::summary() const
{
    const Counts c = counts();
    std::string line = mChannelName + ": port " + mPortName + ", " + std::to_string(c.published) + " frames sent, " +
                       std::to_string(c.skipped) + " skipped, " + std::to_string(c.dropped) + " dropped, " +
                       std::to_string(c.failed) + " failed";
    // Avoids a division by zero before the first frame. The time covers all the thread's work,
    // failed frames included: 0.002 s over 100 sent frames gives 20.0 us.
    if (c.published > 0) {
        char cpu[64];
        snprintf(cpu, sizeof cpu, ", %.1f us processor time a frame", c.cpuSeconds * 1e6 / c.published);
        line += cpu;
    }
    return line;
}
