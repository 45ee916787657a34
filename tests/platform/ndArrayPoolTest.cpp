// The array pool: limits, reuse of released memory and reference counts.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "NDArray.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;

TEST(NDArrayPoolTest, SteadyStreamTakesNoNewMemory)
{
    NDArrayPool pool(nullptr, 0);
    size_t dims[2] = {1024, 1024};
    for (int warm = 0; warm < 3; ++warm) {
        NDArray *a = pool.alloc(2, dims, NDUInt32, 0, nullptr);
        ASSERT_TRUE(a);
        a->release();
    }
    long allocations = pool.getNumAllocations();
    size_t memory = pool.getMemorySize();
    for (int i = 0; i < 1000; ++i) {
        NDArray *a = pool.alloc(2, dims, NDUInt32, 0, nullptr);
        ASSERT_TRUE(a);
        EXPECT_EQ(4 * kMiB, a->dataSize);
        a->release();
    }
    EXPECT_EQ(allocations, pool.getNumAllocations());
    EXPECT_EQ(memory, pool.getMemorySize());
    EXPECT_EQ(1, pool.getNumBuffers());
}

TEST(NDArrayPoolTest, LimitRefusesThenFreesUnusedMemory)
{
    NDArrayPool pool(nullptr, 3 * kMiB);
    NDArray *a = pool.alloc(0, nullptr, NDUInt8, 2 * kMiB, nullptr);
    ASSERT_TRUE(a);
    EXPECT_EQ(nullptr, pool.alloc(0, nullptr, NDUInt8, 2 * kMiB, nullptr)); // 4 MiB > 3 MiB
    a->release();
    // The free 2 MiB block is too small for 3 MiB: its memory is given up for it.
    NDArray *b = pool.alloc(0, nullptr, NDUInt8, 3 * kMiB, nullptr);
    ASSERT_TRUE(b);
    EXPECT_EQ(3 * kMiB, pool.getMemorySize());
    b->release();
}

TEST(NDArrayPoolTest, ReferenceCountsAcrossThreads)
{
    NDArrayPool pool(nullptr, 0);
    NDArray *a = pool.alloc(0, nullptr, NDUInt8, 1024, nullptr);
    ASSERT_TRUE(a);
    constexpr int kThreads = 8, kRounds = 10000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([a] {
            for (int i = 0; i < kRounds; ++i) {
                a->reserve();
                a->release();
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(1, a->getReferenceCount());
    EXPECT_EQ(0, pool.getNumFree());
    EXPECT_EQ(0, a->release());
    EXPECT_EQ(1, pool.getNumFree());
}

} // namespace
