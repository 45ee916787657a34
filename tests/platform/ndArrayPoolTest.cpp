// The array pool: limits, reuse of released memory and reference counts.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NDArray.h"
#include "testSupport.h"

namespace {

// Typed size_t so that products such as 4 * kMiB are computed in that type and compare with sizes
// without a sign mismatch.
constexpr size_t kMiB = 1024 * 1024;

TEST(NDArrayPoolTest, SteadyStreamTakesNoNewMemory)
{
    // A limit of 0 does not mean zero bytes: the 4 MiB frames below are granted.
    NDArrayPool pool(nullptr, 0);
    size_t dims[2] = {1024, 1024};
    // The first rounds let the pool make its array and block; the figures taken afterwards must
    // then stay fixed.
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
        // 1024 x 1024 pixels of 4 bytes.
        EXPECT_EQ(4 * kMiB, a->dataSize);
        a->release();
    }
    EXPECT_EQ(allocations, pool.getNumAllocations());
    EXPECT_EQ(memory, pool.getMemorySize());
    // Each frame is released before the next is asked for, so one array serves all 1003 requests.
    EXPECT_EQ(1, pool.getNumBuffers());
}

TEST(NDArrayPoolTest, LimitRefusesThenFreesUnusedMemory)
{
    NDArrayPool pool(nullptr, 3 * kMiB);
    NDArray *a = pool.alloc(0, nullptr, NDUInt8, 2 * kMiB, nullptr);
    ASSERT_TRUE(a);
    // A refusal is a null result and leaves the first array untouched, so it can still be released
    // below.
    EXPECT_EQ(nullptr, pool.alloc(0, nullptr, NDUInt8, 2 * kMiB, nullptr)); // 4 MiB > 3 MiB
    a->release();
    // The free 2 MiB block is too small for 3 MiB: its memory is given up for it.
    NDArray *b = pool.alloc(0, nullptr, NDUInt8, 3 * kMiB, nullptr);
    ASSERT_TRUE(b);
    // Exactly 3 MiB: had the old block been kept, the pool would hold 5 MiB, above its limit.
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
    // The test keeps its own reference throughout, so the count stays at 1 or more during the
    // 80,000 reserve and release pairs and the array cannot reach the free list early. A lost
    // update would leave another count than 1.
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
    // release() returns the references that remain, and 0 means the array went back to the pool.
    EXPECT_EQ(0, a->release());
    EXPECT_EQ(1, pool.getNumFree());
}

TEST(NDArrayPoolTest, AllocSizesFromDimensionsOrDataSize)
{
    NDArrayPool pool(nullptr, 0);
    struct Case {
        const char *name;
        int ndims;
        size_t dims[3];
        NDDataType_t type;
        size_t dataSize;
        size_t expected;
    } cases[] = {
        {"mono 8", 2, {640, 480, 0}, NDUInt8, 0, 640 * 480},
        {"mono 16", 2, {640, 480, 0}, NDUInt16, 0, 640 * 480 * 2},
        {"rgb float", 3, {3, 4, 5}, NDFloat64, 0, 3 * 4 * 5 * 8},
        {"explicit size wins", 2, {10, 10, 0}, NDUInt8, 4096, 4096},
        {"no dimensions", 0, {0, 0, 0}, NDUInt8, 0, 0},
    };
    // A data size of 0 asks the pool to work the size out from the dimensions and the type: 640 x
    // 480 pixels of NDUInt16 give 614400 bytes. Any other value is taken as it is.
    for (const Case &c : cases) {
        size_t dims[3] = {c.dims[0], c.dims[1], c.dims[2]};
        NDArray *a = pool.alloc(c.ndims, dims, c.type, c.dataSize, nullptr);
        ASSERT_TRUE(a) << c.name;
        EXPECT_EQ(c.expected, a->dataSize) << c.name;
        EXPECT_EQ(c.ndims, a->ndims) << c.name;
        if (c.ndims > 0) {
            EXPECT_EQ(c.dims[0], a->dims[0].size) << c.name;
            EXPECT_EQ(1, a->dims[0].binning) << c.name;
            EXPECT_TRUE(a->pData) << c.name;
        }
        // Left out for the explicit size, because there the dimensions describe 10 x 10 = 100
        // bytes and not the 4096 expected of the block.
        if (c.dataSize == 0) {
            EXPECT_EQ(c.expected, a->getTotalBytes()) << c.name;
        }
        a->release();
    }
    size_t tooMany[ND_ARRAY_MAX_DIMS + 1] = {};
    // One dimension more than an array can hold, and a negative count, are refused with null.
    EXPECT_EQ(nullptr, pool.alloc(ND_ARRAY_MAX_DIMS + 1, tooMany, NDUInt8, 0, nullptr));
    EXPECT_EQ(nullptr, pool.alloc(-1, tooMany, NDUInt8, 0, nullptr));
    // Dimensions whose byte count does not fit a size_t (it would wrap to 4).
    size_t wrapping[2] = {(size_t(1) << 62) + 1, 4};
    // (2^62 + 1) x 4 is 2^64 + 4, which wraps to 4 in 64 bits. Without an overflow check the pool
    // would hand out 4 bytes for a huge frame.
    EXPECT_EQ(nullptr, pool.alloc(2, wrapping, NDUInt8, 0, nullptr));
}

TEST(NDArrayPoolTest, ReusedArraysStartClean)
{
    NDArrayPool pool(nullptr, 0);
    size_t dims[2] = {8, 8};
    NDArray *a = pool.alloc(2, dims, NDUInt16, 0, nullptr);
    ASSERT_TRUE(a);
    // Fields are set to values other than their defaults, so that anything left over shows up in
    // the second use.
    a->uniqueId = 17;
    a->timeStamp = 3.5;
    a->epicsTS = {1, 2};
    a->dims[0].offset = 4;
    a->dims[0].binning = 2;
    epicsInt32 v = 1;
    a->pAttributeList->add("ColorMode", "", NDAttrInt32, &v);
    void *memory = a->pData;
    a->release();

    // The new frame has fewer dimensions and another type. Its 100 bytes fit the old block of 8 x
    // 8 x 2 = 128, so the pool can keep the memory.
    size_t dims1[1] = {100};
    NDArray *b = pool.alloc(1, dims1, NDUInt8, 0, nullptr);
    ASSERT_EQ(a, b) << "the free array is reused";
    EXPECT_EQ(memory, b->pData) << "with its memory";
    EXPECT_EQ(0, b->uniqueId);
    EXPECT_EQ(0.0, b->timeStamp);
    EXPECT_EQ(0u, b->epicsTS.secPastEpoch);
    EXPECT_EQ(1, b->ndims);
    EXPECT_EQ(0u, b->dims[0].offset);
    EXPECT_EQ(1, b->dims[0].binning);
    // The second dimension belonged to the first frame and must be cleared although the new frame
    // has just one.
    EXPECT_EQ(0u, b->dims[1].size);
    EXPECT_EQ(NDUInt8, b->dataType);
    EXPECT_EQ(100u, b->dataSize);
    EXPECT_EQ(0, b->pAttributeList->count());
    EXPECT_EQ(1, b->getReferenceCount());
    b->release();
}

TEST(NDArrayPoolTest, BestFitPicksTheSmallestFreeBlockThatHolds)
{
    NDArrayPool pool(nullptr, 0);
    NDArray *big = pool.alloc(0, nullptr, NDUInt8, 4 * kMiB, nullptr);
    NDArray *small = pool.alloc(0, nullptr, NDUInt8, 1 * kMiB, nullptr);
    NDArray *middle = pool.alloc(0, nullptr, NDUInt8, 2 * kMiB, nullptr);
    ASSERT_TRUE(big && small && middle);
    big->release();
    small->release();
    middle->release();
    // Both the 2 MiB and the 4 MiB block would hold this request, and the smaller one is chosen.
    EXPECT_EQ(middle, pool.alloc(0, nullptr, NDUInt8, 2 * kMiB - 10, nullptr));
    // Only the 4 MiB block is left that is large enough, and it is less than twice the request.
    EXPECT_EQ(big, pool.alloc(0, nullptr, NDUInt8, 3 * kMiB, nullptr));
    // A block more than twice the frame is not handed out for it: its memory is
    // given back and the frame gets a block of its own size.
    EXPECT_EQ(small, pool.alloc(0, nullptr, NDUInt8, 10, nullptr));
    EXPECT_EQ(3, pool.getNumBuffers());
    // The 4 MiB and 2 MiB blocks remain, and the 1 MiB block has been replaced by one of 10 bytes,
    // while the number of arrays is still three.
    EXPECT_EQ(6 * kMiB + 10, pool.getMemorySize());
}

// A limit that a large request hit does not hold back smaller ones later: the
// memory of the large frames is given back to fit them, as often as it takes.
TEST(NDArrayPoolTest, LimitRecoversForSmallerFrames)
{
    // A large frame is 524288 bytes and a small one 32768. Two large ones need 1048576, above the
    // limit, while twenty small ones need 655360 and fit, but not next to a large block: 1179648.
    const size_t limit = 1000000, large = 512 * 512 * 2, small = 128 * 128 * 2;
    NDArrayPool pool(nullptr, limit);
    // From the second round on the large request meets twenty free small blocks, so memory has to
    // be given back in that direction as well.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        NDArray *first = pool.alloc(0, nullptr, NDUInt8, large, nullptr);
        ASSERT_TRUE(first);
        EXPECT_EQ(nullptr, pool.alloc(0, nullptr, NDUInt8, large, nullptr));
        first->release();
        std::vector<NDArray *> frames;
        for (int i = 0; i < 20; ++i) {
            NDArray *a = pool.alloc(0, nullptr, NDUInt8, small, nullptr);
            ASSERT_TRUE(a) << "frame " << i << ", pool memory " << pool.getMemorySize();
            frames.push_back(a);
        }
        EXPECT_LE(pool.getMemorySize(), limit);
        for (NDArray *a : frames)
            a->release();
    }
}

TEST(NDArrayPoolTest, CallerMemoryIsUsedAndNeverFreed)
{
    NDArrayPool pool(nullptr, 1024);
    // 1 MiB against a limit of 1024 bytes, so the array could not be made if the caller's memory
    // counted.
    std::vector<unsigned char> mine(1 << 20);
    size_t dims[1] = {mine.size()};
    NDArray *a = pool.alloc(1, dims, NDUInt8, mine.size(), mine.data());
    ASSERT_TRUE(a) << "caller memory does not count against the limit";
    EXPECT_EQ(mine.data(), a->pData);
    EXPECT_EQ(0u, pool.getMemorySize());
    a->release();
    EXPECT_EQ(0u, pool.getMemorySize());
    // The released array may be used again here, and must then get memory of the pool's own and
    // not keep the caller's pointer.
    NDArray *owned = pool.alloc(0, nullptr, NDUInt8, 512, nullptr);
    ASSERT_TRUE(owned);
    EXPECT_NE(mine.data(), owned->pData);
    owned->release();
}

TEST(NDArrayPoolTest, ReleaseWithoutAReferenceIsRefused)
{
    NDArrayPool pool(nullptr, 0);
    NDArray *a = pool.alloc(0, nullptr, NDUInt8, 64, nullptr);
    ASSERT_TRUE(a);
    EXPECT_EQ(2, a->reserve());
    EXPECT_EQ(1, a->release());
    EXPECT_EQ(0, a->release());
    // The refused call returns -1 and must not put the array on the free list a second time, or
    // two later requests could be given the same array.
    EXPECT_EQ(-1, a->release()) << "no reference left to drop";
    EXPECT_EQ(1, pool.getNumFree()) << "and the array is on the free list once";
}

TEST(NDArrayPoolTest, ProducersAndConsumersShareThePool)
{
    // A producer hands each frame to a consumer thread, which releases it; the
    // pool sees alloc and release from different threads at once.
    NDArrayPool pool(nullptr, 0);
    constexpr int kFrames = 20000;
    std::mutex m;
    std::condition_variable cv;
    // This list and done are shared by the two threads and guarded by m.
    std::vector<NDArray *> inFlight;
    bool done = false;
    std::thread consumer([&] {
        for (;;) {
            std::unique_lock<std::mutex> lock(m);
            // The thread leaves only when done is set and the list is empty, so frames still
            // waiting at the end are released too.
            cv.wait(lock, [&] { return done || !inFlight.empty(); });
            if (inFlight.empty())
                return;
            NDArray *a = inFlight.back();
            inFlight.pop_back();
            // Unlocked before the release, so that m does not keep the release apart from the
            // producer's alloc and the pool has to do its own locking.
            lock.unlock();
            a->release();
        }
    });
    for (int i = 0; i < kFrames; ++i) {
        NDArray *a = pool.alloc(0, nullptr, NDUInt8, 4096, nullptr);
        ASSERT_TRUE(a);
        a->uniqueId = i;
        a->reserve(); // a second holder, dropped right here
        a->release();
        // The frame's last reference passes to the consumer with the push, and the producer does
        // not touch the frame afterwards.
        std::lock_guard<std::mutex> lock(m);
        inFlight.push_back(a);
        cv.notify_one();
    }
    {
        // Set under the mutex, so the consumer cannot test the condition, miss the change and then
        // sleep for good.
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_one();
    }
    // The counts below are final only once the consumer has released its last frame.
    consumer.join();
    EXPECT_EQ(pool.getNumBuffers(), pool.getNumFree()) << "every frame came back";
    // How many arrays were made depends on timing, but each holds one 4096-byte block, so the
    // total follows from their number.
    EXPECT_EQ(static_cast<size_t>(pool.getNumBuffers()) * 4096, pool.getMemorySize());
}

TEST(NDArrayPoolTest, ReportShowsCountsAndMemory)
{
    NDArrayPool pool(nullptr, 8 * kMiB);
    NDArray *a = pool.alloc(0, nullptr, NDUInt8, kMiB, nullptr);
    NDArray *b = pool.alloc(0, nullptr, NDUInt8, kMiB, nullptr);
    // One array stays in use and one is free, so the report must list the two amounts separately,
    // 1 MiB each.
    b->release();
    FILE *f = tmpfile();
    pool.report(f, 0);
    std::string text = kxtest::readAll(f);
    fclose(f);
    EXPECT_NE(std::string::npos, text.find("arrays made: 2, free: 1")) << text;
    EXPECT_NE(std::string::npos, text.find("memory in use: 1048576 bytes, free: 1048576 bytes")) << text;
    EXPECT_NE(std::string::npos, text.find("limit: 8388608")) << text;
    a->release();
}

// A view shows a part of another pool's array and keeps it out of its pool
// until the view itself is released; a view that would reach past the
// parent's memory is refused.
TEST(NDArrayPoolTest, ViewHoldsItsParentAndStaysInsideIt)
{
    // Two pools, so that the free counts show separately when the view and when its parent come
    // back.
    NDArrayPool parents(nullptr, 0), views(nullptr, 0);
    size_t dims[2] = {8, 4};
    NDArray *parent = parents.alloc(2, dims, NDUInt16, 0, nullptr);
    size_t rows[2] = {8, 2};
    // The offset is in bytes: two rows of 8 pixels at 2 bytes make 32. The view's two rows take
    // another 32 and end exactly at the parent's 64 bytes.
    NDArray *view = views.allocView(parent, 2, rows, 2 * 8 * 2);
    ASSERT_NE(nullptr, view);
    EXPECT_EQ(parent, view->viewOf());
    EXPECT_EQ(static_cast<char *>(parent->pData) + 32, view->pData);
    EXPECT_EQ(NDUInt16, view->dataType);
    EXPECT_EQ(32u, view->dataSize);
    // This drops the test's reference; the one that allocView took keeps the parent out of its
    // pool.
    parent->release();
    EXPECT_EQ(0, parents.getNumFree()) << "the view still holds its parent";
    view->release();
    EXPECT_EQ(1, parents.getNumFree());
    EXPECT_EQ(1, views.getNumFree());

    parent = parents.alloc(2, dims, NDUInt16, 0, nullptr);
    size_t tooMany[2] = {8, 3};
    // Three rows need 48 bytes from offset 32 and would end at 80, beyond the parent's 64.
    EXPECT_EQ(nullptr, views.allocView(parent, 2, tooMany, 2 * 8 * 2)) << "one row past the end";
    EXPECT_EQ(nullptr, views.allocView(parent, 2, rows, 1000));
    EXPECT_EQ(nullptr, views.allocView(nullptr, 2, rows, 0));
    EXPECT_EQ(1, parent->getReferenceCount()) << "a refused view takes no reference";
    // A recycled view array is no view any more.
    NDArray *plain = views.alloc(2, rows, NDUInt8, 0, nullptr);
    EXPECT_EQ(nullptr, plain->viewOf());
    plain->release();
    parent->release();
}

// An owned array comes back to its owner at its last release, on the releasing
// thread and through views too, instead of to the free list; unbound, it goes
// to the free list as any other.
TEST(NDArrayPoolTest, LastReleaseOfAnOwnedArrayGoesToItsOwner)
{
    // The keeper is declared before the pools and so outlives them. Its thread id needs no lock,
    // as the test reads it after joining the thread that wrote it.
    struct Keeper : NDArrayOwner {
        std::atomic<int> returns{0};
        std::thread::id thread;
        void arrayReleased(NDArray &array) override
        {
            EXPECT_EQ(0, array.getReferenceCount());
            thread = std::this_thread::get_id();
            // Taking a reference inside the callback is how the owner keeps the array: the count
            // goes from 0 back to 1 and the array stays off the free list.
            array.reserve();
            ++returns;
        }
    } keeper;
    NDArrayPool pool(nullptr, 0), views(nullptr, 0);
    NDArray *a = pool.alloc(0, nullptr, NDUInt8, 1024, nullptr);
    ASSERT_TRUE(a);
    pool.setOwner(a, &keeper);
    EXPECT_EQ(&keeper, a->owner());
    a->reserve();
    EXPECT_EQ(1, a->release());
    EXPECT_EQ(0, keeper.returns) << "only the last release";

    // release() still returns 0 here, although the owner has raised the count to 1 again by the
    // time the test looks at it.
    std::thread releaser([a] { EXPECT_EQ(0, a->release()); });
    releaser.join();
    EXPECT_EQ(1, keeper.returns);
    EXPECT_NE(std::this_thread::get_id(), keeper.thread);
    EXPECT_EQ(1, a->getReferenceCount()) << "the owner kept it";
    EXPECT_EQ(0, pool.getNumFree());

    size_t dims[1] = {16};
    NDArray *view = views.allocView(a, 1, dims, 0);
    ASSERT_NE(nullptr, view);
    // Drops the reference that the owner took in its callback. The view's reference is then the
    // last one, so releasing the view brings the array back to the owner.
    a->release();
    EXPECT_EQ(1, keeper.returns) << "the view holds it";
    view->release();
    EXPECT_EQ(2, keeper.returns);

    // The second return left the count at 1 again. With no owner bound, the next release makes no
    // callback and fills the free list.
    pool.setOwner(a, nullptr);
    EXPECT_EQ(0, a->release());
    EXPECT_EQ(2, keeper.returns);
    EXPECT_EQ(1, pool.getNumFree());
}

} // namespace
