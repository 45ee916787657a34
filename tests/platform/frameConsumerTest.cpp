// The frame consumer base: the queued frame path (in order, the publisher's own
// memory, drops counted, the publisher never waiting), blocking mode, a queue
// size and a source changed while frames flow, and no allocation per frame.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "NDFrameConsumer.h"
#include "support/allocationCounter.h"
#include "testSupport.h"
#include "testArrayPort.h"

namespace {

// A false result ends the calling test through ASSERT_TRUE, except in the frame loop of
// SteadyStreamTakesNoMemory, which drops it.
bool waitFor(const std::function<bool()> &condition) { return kxtest::waitUntil(condition, 10, 0.001); }

// Records what it was given; a closed gate holds processFrame (and so the
// consumer thread) until opened.
class RecordingConsumer : public NDFrameConsumer {
public:
    // settings() is static because it runs in the base class initializer, before any member of
    // this object exists.
    explicit RecordingConsumer(unsigned int queueSize) : NDFrameConsumer(settings(queueSize))
    {
        // The room is taken up front so that push_back in processFrame does not allocate.
        // SteadyStreamTakesNoMemory counts allocations over 10 + 200 + 200 = 410 frames, well
        // below 4096.
        mSeen.reserve(4096);
        mData.reserve(4096);
    }
    ~RecordingConsumer() override
    {
        // The gate opens first, because a thread held in processFrame could not finish otherwise,
        // for instance when a failed assertion leaves a test with the gate closed. The stop
        // belongs in this destructor: once its body ends, the mutex, the condition variable and
        // the vectors are destroyed and processFrame no longer resolves to this class.
        open();
        stopConsumer();
    }
    bool start(const std::string &port)
    {
        std::string error;
        // The consumer starts only if the source connects. The error text is dropped here, so
        // callers see just true or false.
        return connectSource(port, 0, &error) && startConsumer(&error);
    }
    // Changes the source of a consumer that is already running; start() is not needed again.
    bool repoint(const std::string &port, std::string *error) { return connectSource(port, 0, error); }
    void close()
    {
        // Closing holds back frames that reach the wait in processFrame from now on; a frame
        // already past it is recorded as usual.
        std::lock_guard<std::mutex> guard(mMutex);
        mOpen = false;
    }
    void open()
    {
        {
            // The flag changes under the mutex so that a thread between testing mOpen and going to
            // sleep cannot miss the wake-up. The notify comes after the block, so the woken thread
            // does not run straight into a held lock.
            std::lock_guard<std::mutex> guard(mMutex);
            mOpen = true;
        }
        mCv.notify_all();
    }
    std::vector<int> seen() const
    {
        // The result is copied while the lock is held, so a test can compare it while the consumer
        // thread goes on appending.
        std::lock_guard<std::mutex> guard(mMutex);
        return mSeen;
    }
    std::vector<const void *> data() const
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mData;
    }
    std::thread::id lastThread() const
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mThread;
    }
    // Counts frames that have come into processFrame, including one held at the gate. A test that
    // closed the gate and sees 1 knows that the frame has left the queue and occupies the thread.
    size_t entered() const { return mEntered; }

private:
    static Settings settings(unsigned int queueSize)
    {
        Settings s;
        s.name = "REC";
        s.threadName = "rec";
        s.queueSize = queueSize;
        return s;
    }
    void processFrame(NDArray &array) override
    {
        // Counted before the gate and without the mutex, so a held frame already shows in
        // entered().
        ++mEntered;
        std::unique_lock<std::mutex> lock(mMutex);
        // The wait gives up the mutex while it sleeps, which lets open(), close() and the getters
        // run while a frame is held.
        mCv.wait(lock, [this] { return mOpen; });
        mSeen.push_back(array.uniqueId);
        // The address is kept, not the pixels, so a test can tell the publisher's own memory from
        // a copy.
        mData.push_back(array.pData);
        mThread = std::this_thread::get_id();
    }

    mutable std::mutex mMutex;
    std::condition_variable mCv;
    bool mOpen = true;
    std::vector<int> mSeen;
    std::vector<const void *> mData;
    std::thread::id mThread;
    // Atomic because entered() reads it without taking mMutex, which guards the other recorded
    // members.
    std::atomic<size_t> mEntered{0};
};

class FrameConsumerTest : public ::testing::Test {
protected:
    static int next;
    // Both names use the same number, since next is raised only after nameB has read it: the first
    // test gets FCA0 and FCB0, the second FCA1 and FCB1. The names stand before the ports because
    // members are initialized in the order of declaration.
    std::string nameA = "FCA" + std::to_string(next), nameB = "FCB" + std::to_string(next++);
    TestArrayPort portA{nameA};
    TestArrayPort portB{nameB};

    // Publishes frames first..last on `port`, keeping each (the caller releases).
    std::vector<NDArray *> publish(TestArrayPort &port, int first, int last)
    {
        std::vector<NDArray *> frames;
        for (int id = first; id <= last; ++id) {
            frames.push_back(port.makeFrame(NDUInt8, NDColorModeMono, 16, 8, id));
            port.publish(frames.back());
        }
        return frames;
    }
    static void releaseAll(std::vector<NDArray *> &frames)
    {
        for (NDArray *a : frames)
            a->release();
        frames.clear();
    }
};
int FrameConsumerTest::next = 0;

TEST_F(FrameConsumerTest, QueuedFramesKeepOrderAndMemoryAndAFullQueueDrops)
{
    RecordingConsumer consumer(2);
    ASSERT_TRUE(consumer.start(nameA));
    consumer.close();
    // Frame 1 goes out alone and must reach the gate before the others follow. Were it still in
    // the queue, it would take one of the two places and more frames would be dropped.
    std::vector<NDArray *> frames = publish(portA, 1, 1);
    // Frame 1 holds the thread; 2 and 3 wait in the queue; 4 and 5 find it full.
    ASSERT_TRUE(waitFor([&] { return consumer.entered() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    // The gate is still closed, so a publisher that waited for room in the queue would not get
    // back within the limit.
    std::vector<NDArray *> more = publish(portA, 2, 5);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "the publisher never waits";
    // From here on frames[i] holds frame i + 1: frames[1] is the queued frame 2 and frames[4] the
    // dropped frame 5.
    frames.insert(frames.end(), more.begin(), more.end());
    NDFrameConsumer::Counters c = consumer.counters();
    // The five received frames are one held in processFrame, two queued and two dropped.
    EXPECT_EQ(c.received, 5u);
    EXPECT_EQ(c.dropped, 2u);
    EXPECT_EQ(c.queueUse, 2u);
    EXPECT_EQ(c.queueSize, 2u);
    // One reference is the test's own, the other belongs to the queue.
    EXPECT_EQ(frames[1]->getReferenceCount(), 2) << "a queued frame is reserved";
    EXPECT_EQ(frames[4]->getReferenceCount(), 1) << "a dropped frame is given back";

    consumer.open();
    ASSERT_TRUE(waitFor([&] { return consumer.counters().processed == 3; }));
    EXPECT_EQ(consumer.seen(), (std::vector<int>{1, 2, 3}));
    // The first three frames are the ones that got through, so data[i] and frames[i] belong to the
    // same frame.
    const std::vector<const void *> data = consumer.data();
    for (size_t i = 0; i < data.size(); ++i)
        EXPECT_EQ(data[i], frames[i]->pData) << "frame " << i + 1 << " was copied";
    EXPECT_NE(consumer.lastThread(), std::this_thread::get_id());
    // The processed count may reach 3 before the reference to the last frame is given back, so
    // that release gets its own wait.
    ASSERT_TRUE(waitFor([&] { return frames[2]->getReferenceCount() == 1; }));
    for (NDArray *a : frames)
        EXPECT_EQ(a->getReferenceCount(), 1) << a->uniqueId;
    releaseAll(frames);
}

TEST_F(FrameConsumerTest, BlockingModeRunsOnThePublishersThreadAndDropsNothing)
{
    RecordingConsumer consumer(1);
    ASSERT_TRUE(consumer.start(nameA));
    consumer.setBlocking(true);
    // Fifty frames pass a queue of size 1 without a drop, because each one is processed inside its
    // publish call. The checks below therefore need no wait.
    std::vector<NDArray *> frames = publish(portA, 1, 50);
    // Done before each publication returned.
    NDFrameConsumer::Counters c = consumer.counters();
    EXPECT_EQ(c.processed, 50u);
    EXPECT_EQ(c.dropped, 0u);
    EXPECT_EQ(c.queueUse, 0u);
    EXPECT_EQ(consumer.lastThread(), std::this_thread::get_id());
    EXPECT_EQ(consumer.seen().size(), 50u);
    for (NDArray *a : frames)
        EXPECT_EQ(a->getReferenceCount(), 1);
    // Back to queued: the consumer thread again.
    consumer.setBlocking(false);
    std::vector<NDArray *> more = publish(portA, 51, 51);
    ASSERT_TRUE(waitFor([&] { return consumer.counters().processed == 51; }));
    EXPECT_NE(consumer.lastThread(), std::this_thread::get_id());
    releaseAll(frames);
    releaseAll(more);
}

TEST_F(FrameConsumerTest, QueueSizeChangesWhileFramesWait)
{
    RecordingConsumer consumer(2);
    ASSERT_TRUE(consumer.start(nameA));
    consumer.close();
    std::vector<NDArray *> frames = publish(portA, 1, 1);
    ASSERT_TRUE(waitFor([&] { return consumer.entered() == 1; }));
    std::vector<NDArray *> more = publish(portA, 2, 3);
    std::string error;
    // Smaller than what waits: nothing queued is lost, no new frame fits.
    ASSERT_TRUE(consumer.setQueueSize(1, &error)) << error;
    // Frames 2 and 3 fill the queue of two. With the size cut to 1 both stay, so the use of 2 is
    // above the size, and frame 4 is dropped.
    std::vector<NDArray *> dropped = publish(portA, 4, 4);
    EXPECT_EQ(consumer.counters().queueUse, 2u);
    EXPECT_EQ(consumer.counters().dropped, 1u);
    ASSERT_TRUE(consumer.setQueueSize(5, &error)) << error;
    // With room for five, frames 5, 6 and 7 join 2 and 3, and the queue is exactly full without
    // another drop.
    std::vector<NDArray *> after = publish(portA, 5, 7);
    EXPECT_EQ(consumer.counters().queueUse, 5u);
    EXPECT_EQ(consumer.counters().dropped, 1u);
    // Values just outside both ends of the range are refused, and the size stays at 5.
    for (int bad : {0, -1, static_cast<int>(NDFrameConsumer::maxQueueSize) + 1}) {
        EXPECT_FALSE(consumer.setQueueSize(bad, &error)) << bad;
        EXPECT_NE(error.find("queue size must be 1 to"), std::string::npos) << error;
    }
    EXPECT_EQ(consumer.counters().queueSize, 5u);
    consumer.open();
    // Seven frames were published and frame 4 was dropped, which leaves six.
    ASSERT_TRUE(waitFor([&] { return consumer.counters().processed == 6; }));
    EXPECT_EQ(consumer.seen(), (std::vector<int>{1, 2, 3, 5, 6, 7}));
    consumer.resetDropped();
    EXPECT_EQ(consumer.counters().dropped, 0u);
    for (auto *list : {&frames, &more, &dropped, &after})
        releaseAll(*list);
}

TEST_F(FrameConsumerTest, SourceChangesToAnotherPortAndBack)
{
    RecordingConsumer consumer(8);
    ASSERT_TRUE(consumer.start(nameA));
    std::vector<NDArray *> kept;
    // Port B's ids are 100 higher, so an id tells which port it came from: publishBoth(2) sends 2
    // on A and 102 on B.
    auto publishBoth = [&](int id) {
        for (const auto &list : {publish(portA, id, id), publish(portB, id + 100, id + 100)})
            kept.insert(kept.end(), list.begin(), list.end());
    };
    publishBoth(1);
    std::string error;
    ASSERT_TRUE(consumer.repoint(nameB, &error)) << error;
    EXPECT_EQ(consumer.sourcePort(), nameB);
    EXPECT_EQ(consumer.sourcePool(), portB.arrayPool);
    publishBoth(2);
    EXPECT_FALSE(consumer.repoint("NOSUCHPORT", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(consumer.sourcePort(), nameB) << "a failed change keeps the source";
    publishBoth(3);
    ASSERT_TRUE(consumer.repoint(nameA, &error)) << error;
    publishBoth(4);
    ASSERT_TRUE(waitFor([&] { return consumer.counters().processed == 4; }));
    // One frame of each pair arrives: 1 from A, 102 and 103 from B, the second after the refused
    // change, then 4 from A again. The queue of eight holds all four, so none can be lost to a
    // slow thread.
    EXPECT_EQ(consumer.seen(), (std::vector<int>{1, 102, 103, 4}));
    releaseAll(kept);
}

TEST_F(FrameConsumerTest, SteadyStreamTakesNoMemory)
{
    RecordingConsumer consumer(4);
    ASSERT_TRUE(consumer.start(nameA));
    auto stream = [&](int first, int last) {
        for (int id = first; id <= last; ++id) {
            portA.publishFrame(NDUInt8, NDColorModeMono, 64, 64, id);
            // One frame in flight at a time, so that none is dropped and the
            // pool reuses its arrays.
            waitFor([&] { return consumer.counters().processed == static_cast<unsigned long long>(id); });
        }
    };
    // Ten frames go first so that memory taken once, at the start, is not in the count.
    stream(1, 10);
    for (bool blocking : {false, true}) {
        consumer.setBlocking(blocking);
        // Opened after the mode change, so that the count is about the frames: 11 to 210 queued,
        // then 211 to 410 blocking.
        kxtest::AllocationScope scope;
        stream(static_cast<int>(consumer.counters().processed) + 1,
               static_cast<int>(consumer.counters().processed) + 200);
        EXPECT_EQ(scope.count(), 0) << (blocking ? "blocking" : "queued");
    }
    EXPECT_EQ(consumer.counters().dropped, 0u);
}

} // namespace
