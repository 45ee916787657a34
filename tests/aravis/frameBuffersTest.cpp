// The driver's stream buffers while consumers hold frames, on "Fake_1": a
// steady stream takes no heap memory per frame at process level while a queued
// consumer holds more frames than the driver's configured buffers, the camera
// keeps a free buffer for every frame, and buffers whose arrays come back after
// their stream was replaced (a new frame size, a reset, a stop) are freed,
// never pushed to the stream that is gone (the sanitizer builds check the
// latter: a push to a released stream is a use after free there).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NDFrameConsumer.h"
#include "aravisTestSupport.h"
#include "epicsThread.h"
#include "heapCount.h"

using namespace kxtest;

namespace {

const char *kPort = "ARVB";

KxAravis &driver()
{
    static KxAravis *d = makeDriver(kPort, "Fake_1");
    return *d;
}

// A queued consumer slower than the camera: its queue is always full, so at any
// moment it holds its queue's frames and the one it works on, and drops the rest.
class SlowConsumer : public NDFrameConsumer {
public:
    SlowConsumer(unsigned int queueSize, std::chrono::microseconds work)
        : NDFrameConsumer(settings(queueSize)), mWork(work)
    {
    }
    ~SlowConsumer() override { stopConsumer(); }
    bool start(const char *port, std::string *error) { return connectSource(port, 0, error) && startConsumer(error); }
    // The first byte of every frame worked on, summed, so the work reads the frame.
    unsigned long long sum() const { return mSum; }

private:
    static Settings settings(unsigned int queueSize)
    {
        Settings s;
        s.name = "SLOW";
        s.threadName = "slow";
        s.queueSize = queueSize;
        return s;
    }
    void processFrame(NDArray &array) override
    {
        mSum += static_cast<const unsigned char *>(array.pData)[0];
        std::this_thread::sleep_for(mWork);
    }
    const std::chrono::microseconds mWork;
    std::atomic<unsigned long long> mSum{0};
};

// Arrays of the driver's pool not on its free list: the camera's buffers and
// whatever consumers hold.
int arraysInUse()
{
    NDArrayPool *pool = driver().arrayPool;
    return pool->getNumBuffers() - pool->getNumFree();
}

bool waitUntil(const std::function<bool()> &done, double timeout)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        epicsThreadSleep(0.005);
    }
    return true;
}

class FrameBuffers : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(KxAravisTestPeer::connectionValid(driver()), 1);
        ArvFakeCamera *fake = fakeCameraOf(driver());
        ASSERT_NE(fake, nullptr);
        // 200 frames/s: the polling thread may fall 100 ms behind on a busy
        // machine before the camera runs out of buffers for want of it.
        arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, 5000);
        ASSERT_EQ(putInt(kPort, "ACQUIRE", 0), asynSuccess);
        ASSERT_EQ(putInt(kPort, "SIZE_X", 64), asynSuccess);
        ASSERT_EQ(putInt(kPort, "SIZE_Y", 64), asynSuccess);
        ASSERT_EQ(putInt(kPort, "IMAGE_MODE", KxImageContinuous), asynSuccess);
    }
    void TearDown() override
    {
        putInt(kPort, "ACQUIRE", 0);
        putInt(kPort, "SIZE_X", 512);
        putInt(kPort, "SIZE_Y", 512);
    }
};

// A consumer that holds 31 frames at all times, more than the 20 buffers a
// capture starts with: the driver adds buffers until the camera has 20 free
// ones again, and from then on each frame's buffer goes back to the stream at
// its array's last release, with no heap allocation anywhere in the process.
TEST_F(FrameBuffers, FramesHeldByAQueuedConsumerTakeNoHeapMemory)
{
    {
        const unsigned long before = heapAllocations();
        void *volatile probe = malloc(64);
        free(probe);
        ASSERT_GT(heapAllocations(), before) << "the count sees the heap";
    }
    SlowConsumer consumer(30, std::chrono::milliseconds(10));
    std::string error;
    ASSERT_TRUE(consumer.start(kPort, &error)) << error;
    ASSERT_EQ(putInt(kPort, "ACQUIRE", 1), asynSuccess);
    // A new array's attribute list takes memory in its first two frames and
    // keeps it: the warm-up lasts until the buffers have stopped growing for
    // four frames a buffer (buffers that never settle fail below).
    int buffers = -1, counterAtGrowth = 0;
    (void)waitUntil(
        [&] {
            const int now = arraysInUse(), counter = getInt(kPort, "ARRAY_COUNTER");
            if (now != buffers) {
                buffers = now;
                counterAtGrowth = counter;
            }
            return counter - counterAtGrowth >= 4 * buffers;
        },
        10.0);

    // Parameters are read outside the measured second: a client allocates.
    const int frames0 = getInt(kPort, "ARRAY_COUNTER");
    const double underruns0 = getDouble(kPort, "ARAVIS_UNDERRUNS");
    const NDFrameConsumer::Counters counters0 = consumer.counters();
    const int arrays0 = arraysInUse();
    const unsigned long heap0 = heapAllocations();
    epicsThreadSleep(1.0);
    const unsigned long heap = heapAllocations() - heap0;
    const int arrays = arraysInUse();
    const NDFrameConsumer::Counters counters = consumer.counters();
    const int frames = getInt(kPort, "ARRAY_COUNTER") - frames0;
    const double underruns = getDouble(kPort, "ARAVIS_UNDERRUNS") - underruns0;
    ASSERT_EQ(putInt(kPort, "ACQUIRE", 0), asynSuccess);

    ASSERT_GT(frames, 100) << "the camera streams at 200 frames/s";
    EXPECT_GT(counters.dropped, counters0.dropped) << "the consumer is behind and holds a full queue";
    EXPECT_GT(consumer.sum(), 0u);
    EXPECT_EQ(0u, heap) << "heap allocations in " << frames << " frames";
    EXPECT_EQ(arrays0, arrays) << "buffers in circulation grew in steady state";
    EXPECT_GE(arrays, 20 + 31) << "the camera's 20 and the consumer's 31";
    EXPECT_EQ(0.0, underruns) << "frames the camera had no buffer for, of " << frames;
}

// Buffers whose arrays a consumer holds while their stream goes: released on
// another thread, one by one, before, while and after the stream changes, they
// go back to the live stream or are freed, and none is left over: once capture
// has stopped, every array of the pool is back on its free list.
TEST_F(FrameBuffers, HeldBuffersOutliveTheirStream)
{
    struct Row {
        const char *change;
        const char *param;
        int value;
        bool restarts; // capture goes on with the new stream
    };
    const Row rows[] = {
        {"a new frame size", "SIZE_X", 48, true},
        {"a reset", "ARAVIS_RESET", 1, false},
        {"a stop", "ACQUIRE", 0, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.change);
        ASSERT_EQ(putInt(kPort, "SIZE_X", 64), asynSuccess);
        std::mutex mutex;
        std::vector<NDArray *> kept;
        auto keeper = client(kPort, "NDARRAY_DATA");
        keeper->subscribeGenericPointer([&](void *pointer) {
            NDArray *array = static_cast<NDArray *>(pointer);
            std::lock_guard<std::mutex> guard(mutex);
            if (kept.size() < 30) {
                array->reserve();
                kept.push_back(array);
            }
        });
        ASSERT_EQ(putInt(kPort, "ACQUIRE", 1), asynSuccess);
        ASSERT_TRUE(waitUntil(
            [&] {
                std::lock_guard<std::mutex> guard(mutex);
                return kept.size() == 30;
            },
            10.0));
        keeper->unsubscribeAll();

        std::thread releaser([&] {
            for (NDArray *array : kept) {
                array->release();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        epicsThreadSleep(0.02);
        ASSERT_EQ(putInt(kPort, row.param, row.value), asynSuccess);
        if (row.restarts) {
            const int counter = getInt(kPort, "ARRAY_COUNTER");
            EXPECT_TRUE(waitUntil([&] { return getInt(kPort, "ARRAY_COUNTER") >= counter + 10; }, 10.0))
                << "capture goes on after the change";
            EXPECT_EQ(48, getInt(kPort, "ARRAY_SIZE_X"));
        }
        releaser.join();
        ASSERT_EQ(putInt(kPort, "ACQUIRE", 0), asynSuccess);
        ASSERT_EQ(KxAravisTestPeer::connectionValid(driver()), 1);
        // The polling thread may still drop a buffer it took before the stop.
        EXPECT_TRUE(waitUntil([] { return arraysInUse() == 0; }, 5.0)) << arraysInUse() << " arrays in use";
    }
}

} // namespace
