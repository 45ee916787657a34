// Frames from a port's "NDARRAY_DATA", through a bounded queue to a thread of
// the consumer's own, or straight to the consumer in blocking mode.
#include "NDFrameConsumer.h"

#include <cmath>

#include "asynClient.h"
#include "asynNDArrayDriver.h"

namespace {

long long steadyNanoseconds(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

} // namespace

NDFrameConsumer::NDFrameConsumer(Settings settings)
    : mSettings(std::move(settings)), mRing(std::max(1u, mSettings.queueSize), nullptr),
      mQueueSize(std::max(1u, mSettings.queueSize)), mDropLineFree(mSettings.firstDropLineAtOnce),
      mDropLineAt(std::chrono::steady_clock::now())
{
}

NDFrameConsumer::~NDFrameConsumer()
{
    // Derived classes have stopped already; this only covers one that failed
    // before its thread started.
    stopConsumer();
}

bool NDFrameConsumer::startConsumer(std::string *error)
{
    try {
        mThread = std::make_unique<epicsThread>(*this, mSettings.threadName.c_str(),
                                                epicsThreadGetStackSize(mSettings.stack), mSettings.priority);
        mThread->start();
    } catch (const std::exception &e) {
        mThread.reset();
        *error = std::string("cannot start the thread: ") + e.what();
        return false;
    }
    return true;
}

bool NDFrameConsumer::connectSource(const std::string &port, int address, std::string *error)
{
    std::string why;
    std::unique_ptr<asynParamClient> client = asynParamClient::connect(port.c_str(), "NDARRAY_DATA", &why);
    if (!client) {
        *error = why;
        return false;
    }
    auto *driver = dynamic_cast<asynNDArrayDriver *>(client->port());
    client->subscribeGenericPointer([this](void *pointer) { onFrame(static_cast<NDArray *>(pointer)); });
    std::unique_ptr<asynParamClient> old;
    {
        std::lock_guard<std::mutex> guard(mSourceMutex);
        old = std::move(mSource);
        mSource = std::move(client);
        mSourcePort = port;
        mSourceAddress = address;
        mSourceDriver = driver;
    }
    // The old subscription ends outside our lock: it waits for the old
    // source's port lock, which its frame path holds.
    old.reset();
    return true;
}

void NDFrameConsumer::stopTaking()
{
    std::unique_ptr<asynParamClient> old;
    {
        std::lock_guard<std::mutex> guard(mSourceMutex);
        old = std::move(mSource);
    }
    // No frame arrives once the subscription has ended: unsubscribing takes
    // the port lock, which every publication holds.
    if (old)
        old->unsubscribeAll();
}

void NDFrameConsumer::stopConsumer()
{
    stopTaking();
    {
        std::lock_guard<std::mutex> guard(mQueueMutex);
        mStopping = true;
    }
    mQueueCv.notify_all();
    if (mThread) {
        mThread->exitWait();
        mThread.reset();
    }
    // A consumer whose thread never ran still gives its frames back.
    std::lock_guard<std::mutex> guard(mQueueMutex);
    if (mHandOff)
        mHandOff->release();
    mHandOff = nullptr;
    for (; mCount > 0; --mCount, mHead = (mHead + 1) % mRing.size())
        mRing[mHead]->release();
    mRequests.clear();
}

std::string NDFrameConsumer::sourcePort() const
{
    std::lock_guard<std::mutex> guard(mSourceMutex);
    return mSourcePort;
}

int NDFrameConsumer::sourceAddress() const
{
    std::lock_guard<std::mutex> guard(mSourceMutex);
    return mSourceAddress;
}

NDArrayPool *NDFrameConsumer::sourcePool() const
{
    std::lock_guard<std::mutex> guard(mSourceMutex);
    return mSourceDriver ? mSourceDriver->arrayPool : nullptr;
}

bool NDFrameConsumer::setMinInterval(double seconds)
{
    if (!(seconds >= 0.0) || std::isinf(seconds))
        return false;
    mMinSeconds = seconds;
    return true;
}

bool NDFrameConsumer::setQueueSize(int size, std::string *error)
{
    if (size < 1 || static_cast<unsigned int>(size) > maxQueueSize) {
        *error = "queue size must be 1 to " + std::to_string(maxQueueSize) + ", not " + std::to_string(size);
        return false;
    }
    std::vector<NDArray *> ring;
    // Made outside the lock: the frame path must not wait for an allocation.
    ring.resize(std::max<size_t>(static_cast<size_t>(size), 1));
    std::lock_guard<std::mutex> guard(mQueueMutex);
    if (ring.size() < mCount)
        ring.resize(mCount);
    for (size_t i = 0; i < mCount; ++i)
        ring[i] = mRing[(mHead + i) % mRing.size()];
    mRing.swap(ring);
    mHead = 0;
    mQueueSize = static_cast<unsigned int>(size);
    return true;
}

NDFrameConsumer::Counters NDFrameConsumer::counters() const
{
    Counters c{mReceived.load(), mSkipped.load(), mDropped.load(), mProcessed.load(), 0, 0};
    std::lock_guard<std::mutex> guard(mQueueMutex);
    c.queueUse = static_cast<unsigned int>(mCount);
    c.queueSize = mQueueSize;
    return c;
}

bool NDFrameConsumer::post(std::function<void()> request)
{
    {
        std::lock_guard<std::mutex> guard(mQueueMutex);
        if (mStopping || !mThread)
            return false;
        mRequests.push_back(std::move(request));
    }
    mQueueCv.notify_one();
    return true;
}

void NDFrameConsumer::onFrame(NDArray *array)
{
    if (array == nullptr || !mEnabled)
        return;
    mReceived.fetch_add(1, std::memory_order_relaxed);
    const double minSeconds = mMinSeconds;
    const long long now = steadyNanoseconds(std::chrono::steady_clock::now());
    if (minSeconds > 0.0 && now - mLastTaken.load() < static_cast<long long>(minSeconds * 1e9)) {
        mSkipped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (!admitFrame(*array)) {
        mSkipped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (mBlocking) {
        mLastTaken = now;
        processLocked(*array);
        return;
    }
    array->reserve();
    if (!tryQueue(array)) {
        array->release();
        mDropped.fetch_add(1, std::memory_order_relaxed);
        frameDropped(*array);
        return;
    }
    mLastTaken = now;
}

bool NDFrameConsumer::tryQueue(NDArray *array)
{
    {
        std::lock_guard<std::mutex> guard(mQueueMutex);
        if (mStopping)
            return false;
        if (mThreadWaiting && mCount == 0 && mHandOff == nullptr) {
            mHandOff = array;
            mThreadWaiting = false;
        } else {
            if (mCount >= mQueueSize || mCount >= mRing.size())
                return false;
            mRing[(mHead + mCount) % mRing.size()] = array;
            ++mCount;
        }
    }
    mQueueCv.notify_one();
    return true;
}

void NDFrameConsumer::processLocked(NDArray &array)
{
    std::lock_guard<std::mutex> guard(mProcessMutex);
    processFrame(array);
    mProcessed.fetch_add(1, std::memory_order_relaxed);
}

NDFrameConsumer::Next NDFrameConsumer::next(std::function<void()> *request, NDArray **array)
{
    std::unique_lock<std::mutex> lock(mQueueMutex);
    auto ready = [this] { return !mRequests.empty() || mHandOff || mCount > 0 || mStopping; };
    mThreadWaiting = true;
    bool woken = true;
    if (mSettings.idleTick.count() > 0)
        woken = mQueueCv.wait_for(lock, mSettings.idleTick, ready);
    else
        mQueueCv.wait(lock, ready);
    mThreadWaiting = false;
    if (!woken)
        return Next::Tick;
    if (!mRequests.empty() && !mStopping) {
        *request = std::move(mRequests.front());
        mRequests.erase(mRequests.begin());
        return Next::Request;
    }
    if (mHandOff) {
        *array = mHandOff;
        mHandOff = nullptr;
        return Next::Frame;
    }
    if (mCount > 0) {
        *array = mRing[mHead];
        mHead = (mHead + 1) % mRing.size();
        --mCount;
        return Next::Frame;
    }
    return Next::Done;
}

void NDFrameConsumer::run()
{
    for (;;) {
        std::function<void()> request;
        NDArray *array = nullptr;
        switch (next(&request, &array)) {
        case Next::Request: request(); continue;
        case Next::Tick: consumerIdle(false); continue;
        case Next::Frame:
            processLocked(*array);
            array->release();
            consumerIdle(false);
            continue;
        case Next::Done: break;
        }
        break;
    }
    consumerIdle(true);
}

bool NDFrameConsumer::dropLineDue(bool force, unsigned long long *fresh, unsigned long long *total)
{
    *total = mDropped.load();
    // A reset of the count below what was told starts the telling again.
    if (*total < mDropsTold)
        mDropsTold = 0;
    *fresh = *total - mDropsTold;
    if (*fresh == 0)
        return false;
    const auto now = std::chrono::steady_clock::now();
    if (!force && !mDropLineFree && now - mDropLineAt < mSettings.dropLineInterval)
        return false;
    mDropLineFree = false;
    mDropsTold = *total;
    mDropLineAt = now;
    return true;
}
