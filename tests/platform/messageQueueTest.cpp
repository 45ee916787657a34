// Bounded message queues: capacity, sizes, time-outs and hand-over between threads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "epicsMessageQueue.h"

namespace {

using Clock = std::chrono::steady_clock;

// Ties a queue to a scope, so a test that leaves early through a failed ASSERT still destroys it.
// The id is nullptr when creation was refused, which is why tests check it before use.
struct Queue {
    Queue(unsigned int capacity, unsigned int size) : id(epicsMessageQueueCreate(capacity, size)) {}
    ~Queue() { epicsMessageQueueDestroy(id); }
    epicsMessageQueueId id;
};

TEST(MessageQueueTest, CreationNeedsCapacityAndSize)
{
    EXPECT_EQ(nullptr, epicsMessageQueueCreate(0, 8));
    EXPECT_EQ(nullptr, epicsMessageQueueCreate(8, 0));
}

TEST(MessageQueueTest, FullQueueRefusesWithoutBlockingAndKeepsOrder)
{
    Queue q(3, sizeof(int));
    ASSERT_TRUE(q.id);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(0, epicsMessageQueueTrySend(q.id, &i, sizeof i)) << "message " << i;
    // Sent twice: refused while three messages are pending, then accepted once the receives have
    // made room.
    int extra = 99;
    auto start = Clock::now();
    EXPECT_NE(0, epicsMessageQueueTrySend(q.id, &extra, sizeof extra));
    // The refusal must be immediate; a send that waited for room would take longer than this
    // bound.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(3, epicsMessageQueuePending(q.id));
    for (int i = 0; i < 3; ++i) {
        int got = -1;
        // A successful receive returns the message length in bytes, not 0, so the result is
        // compared with sizeof got.
        ASSERT_EQ(static_cast<int>(sizeof got), epicsMessageQueueReceiveWithTimeout(q.id, &got, sizeof got, 0.1));
        EXPECT_EQ(i, got);
    }
    // Room again after the receives; the ring wraps.
    EXPECT_EQ(0, epicsMessageQueueTrySend(q.id, &extra, sizeof extra));
}

TEST(MessageQueueTest, SizesOfMessagesAndBuffers)
{
    Queue q(4, 8);
    // Eight characters and the closing zero make 9 bytes, one more than the queue's maximum of 8.
    char big[9] = "12345678";
    EXPECT_NE(0, epicsMessageQueueTrySend(q.id, big, 9)) << "larger than the maximum size";
    EXPECT_EQ(0, epicsMessageQueuePending(q.id));
    // Queues messages of 0, 8 and 3 bytes in that order; the receives below depend on it.
    EXPECT_EQ(0, epicsMessageQueueTrySend(q.id, big, 0)) << "empty messages are messages";
    EXPECT_EQ(0, epicsMessageQueueTrySend(q.id, big, 8));
    EXPECT_EQ(0, epicsMessageQueueTrySend(q.id, big, 3));

    // The result 0 here means an empty message was received, whereas failure is -1. Code that
    // treats 0 as "nothing there" would lose it.
    char out[8] = {};
    EXPECT_EQ(0, epicsMessageQueueReceiveWithTimeout(q.id, out, sizeof out, 0.1));
    char small[4] = {};
    EXPECT_EQ(-1, epicsMessageQueueReceiveWithTimeout(q.id, small, sizeof small, 0.1))
        << "8 bytes do not fit in 4";
    EXPECT_EQ(3, epicsMessageQueueReceiveWithTimeout(q.id, small, sizeof small, 0.1))
        << "the oversize message was dropped, the next one comes";
    EXPECT_EQ(0, memcmp(small, "123", 3));
}

TEST(MessageQueueTest, ReceiveTimesOutAfterRoughlyTheTimeout)
{
    Queue q(1, 4);
    char out[4];
    auto start = Clock::now();
    EXPECT_EQ(-1, epicsMessageQueueReceiveWithTimeout(q.id, out, sizeof out, 0.2));
    auto waited = Clock::now() - start;
    // The lower bound leaves 10 ms of slack under the 200 ms time-out for clock and timer
    // rounding; the upper one is wide so that a busy machine does not fail the test.
    EXPECT_GE(waited, std::chrono::milliseconds(190));
    EXPECT_LT(waited, std::chrono::seconds(2));
    start = Clock::now();
    // A time-out of zero polls the queue and returns at once.
    EXPECT_EQ(-1, epicsMessageQueueReceiveWithTimeout(q.id, out, sizeof out, 0.0));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
}

TEST(MessageQueueTest, WaitingReceiverWakesOnSend)
{
    Queue q(1, sizeof(int));
    int got = -1;
    int result = 0;
    std::thread receiver([&] { result = epicsMessageQueueReceiveWithTimeout(q.id, &got, sizeof got, 10.0); });
    // Gives the receiver time to start waiting. If it is slower than that, the message just stays
    // queued until it asks, and the test still passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto start = Clock::now();
    int value = 7;
    ASSERT_EQ(0, epicsMessageQueueTrySend(q.id, &value, sizeof value));
    // The join must come before got and result are read, since the other thread writes both.
    receiver.join();
    // The receiver would wait up to 10 seconds, so finishing within 2 shows that the send woke it.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)) << "woken, not timed out";
    EXPECT_EQ(static_cast<int>(sizeof got), result);
    EXPECT_EQ(7, got);
}

TEST(MessageQueueTest, ProducerAndConsumerThreadsLoseNothing)
{
    constexpr int kMessages = 20000;
    Queue q(20, sizeof(int));
    std::vector<int> received;
    received.reserve(kMessages);
    std::thread consumer([&] {
        for (int i = 0; i < kMessages; ++i) {
            int v;
            // On failure the -1 is converted to a huge unsigned number for this comparison, which
            // still differs from 4, so the loop ends.
            if (epicsMessageQueueReceiveWithTimeout(q.id, &v, sizeof v, 5.0) != sizeof v)
                return;
            received.push_back(v);
        }
    });
    // Blocking sends for half, try-sends with retry for the other half.
    for (int i = 0; i < kMessages; ++i) {
        // Even numbers wait inside the queue for room, odd ones retry from here. With 20 slots for
        // 20000 messages, the slots are reused throughout the run.
        if (i % 2 == 0) {
            ASSERT_EQ(0, epicsMessageQueueSend(q.id, &i, sizeof i));
        } else {
            while (epicsMessageQueueTrySend(q.id, &i, sizeof i) != 0)
                std::this_thread::yield();
        }
    }
    // The vector belongs to the consumer until this join; after it the main thread may read it
    // without a lock.
    consumer.join();
    ASSERT_EQ(static_cast<size_t>(kMessages), received.size());
    // One producer and one consumer mean the order is fixed, so this checks sequence as well as
    // loss and duplicates.
    for (int i = 0; i < kMessages; ++i)
        ASSERT_EQ(i, received[i]);
}

} // namespace
