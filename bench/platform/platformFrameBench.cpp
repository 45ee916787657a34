// Per-frame platform work of a camera driver, in steady state.
//
// Benchmarks, each timed over the same number of frames after a warm-up:
//   lock         port lock and unlock only (the baseline)
//   params       15 parameter sets and one callParamCallbacks, 5 clients listening
//   pool         alloc and release of a 4 MiB frame
//   pointer      doCallbacksGenericPointer of a frame to one client
//   frame        all of the above, as the polling thread does it per frame
// Each line gives ns per frame and the ratio to the baseline. The run then checks
// that the frame loop took no memory: no operator new, no change in the heap in
// use (mallinfo2), and no new block or array in the pool.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "KxDriver.h"
#include "asynClient.h"
#include "support/allocationCounter.h"


namespace {

constexpr int kWarmup = 1000;
constexpr int kFrames = 200000;
constexpr size_t kFrameBytes = 4u << 20;

class BenchDriver : public KxDriver {
public:
    BenchDriver() : KxDriver("benchPort", 1, 0, 0, 0, 0x6000, 0x6000, 2, 1, 50, 0) {}

    void setParams(int frame)
    {
        setIntegerParam(ArrayCounter, frame);
        setIntegerParam(ArraySizeX, 2048);
        setIntegerParam(ArraySizeY, 1024);
        setIntegerParam(ArraySize, static_cast<int>(kFrameBytes));
        setIntegerParam(DataType, 3);
        setIntegerParam(ColorMode, 0);
        setIntegerParam(NumImagesCounter, frame);
        setIntegerParam(Status, 1);
        setIntegerParam(SizeX, 2048);
        setIntegerParam(SizeY, 1024);
        setDoubleParam(TimeRemaining, frame * 0.01);
        setDoubleParam(AcquireTime, 0.01);
        setDoubleParam(AcquirePeriod, 0.02);
        setDoubleParam(TemperatureActual, 20.0 + (frame % 10) * 0.1);
        setStringParam(StringFromServer, "frame ok");
        callParamCallbacks();
    }

    NDArray *allocFrame()
    {
        size_t dims[2] = {2048, 1024};
        return arrayPool->alloc(2, dims, NDUInt16, 0, nullptr);
    }

    void publish(NDArray *frame) { doCallbacksGenericPointer(frame, NDArrayData, 0); }
};

template <typename Step>
double nsPerFrame(BenchDriver &d, Step step)
{
    for (int i = 0; i < kWarmup; ++i)
        step(i);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i)
        step(i);
    auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(end - start).count() / kFrames;
}

} // namespace

int main()
{
    BenchDriver d;
    std::vector<std::unique_ptr<asynParamClient>> clients;
    long valueUpdates = 0;
    for (const char *name : {"ARRAY_COUNTER", "NUM_IMAGES_COUNTER", "TIME_REMAINING", "TEMPERATURE_ACTUAL",
                             "STATUS"}) {
        clients.push_back(asynParamClient::connect("benchPort", name));
        clients.back()->subscribeValue([&valueUpdates](const asynParamValue &) { ++valueUpdates; });
    }
    long framesSeen = 0;
    clients.push_back(asynParamClient::connect("benchPort", "NDARRAY_DATA"));
    clients.back()->subscribeGenericPointer([&framesSeen](void *p) {
        if (static_cast<NDArray *>(p)->dataSize == kFrameBytes)
            ++framesSeen;
    });

    NDArray *held = d.allocFrame();
    struct Result {
        const char *name;
        double ns;
    } results[5];
    results[0] = {"lock", nsPerFrame(d, [&](int) {
                      d.lock();
                      d.unlock();
                  })};
    results[1] = {"params", nsPerFrame(d, [&](int i) {
                      d.lock();
                      d.setParams(i);
                      d.unlock();
                  })};
    results[2] = {"pool", nsPerFrame(d, [&](int) {
                      NDArray *a = d.allocFrame();
                      a->release();
                  })};
    results[3] = {"pointer", nsPerFrame(d, [&](int) {
                      d.lock();
                      d.publish(held);
                      d.unlock();
                  })};

    auto frame = [&](int i) {
        d.lock();
        NDArray *a = d.allocFrame();
        a->uniqueId = i;
        d.setParams(i);
        d.publish(a);
        a->release();
        d.unlock();
    };
    for (int i = 0; i < kWarmup; ++i)
        frame(i);
    long newsBefore = kxtest::allocationCount();
    struct mallinfo2 heapBefore = mallinfo2();
    long blocksBefore = d.arrayPool->getNumAllocations();
    int arraysBefore = d.arrayPool->getNumBuffers();
    results[4] = {"frame", nsPerFrame(d, frame)};
    struct mallinfo2 heapAfter = mallinfo2();
    long news = kxtest::allocationCount() - newsBefore;
    long blocks = d.arrayPool->getNumAllocations() - blocksBefore;
    int arrays = d.arrayPool->getNumBuffers() - arraysBefore;
    held->release();

    printf("%-10s %12s %8s\n", "benchmark", "ns/frame", "ratio");
    for (const Result &r : results)
        printf("%-10s %12.1f %8.1f\n", r.name, r.ns, r.ns / results[0].ns);
    printf("frames %d (+%d warm-up each), value updates %ld, frames seen %ld\n", kFrames, kWarmup,
           valueUpdates, framesSeen);
    long heapDelta = static_cast<long>(heapAfter.uordblks + heapAfter.hblkhd) -
                     static_cast<long>(heapBefore.uordblks + heapBefore.hblkhd);
    printf("steady state: operator new %ld, heap in use change %ld bytes, pool blocks %ld, pool arrays %d\n",
           news, heapDelta, blocks, arrays);
    bool ok = news == 0 && heapDelta == 0 && blocks == 0 && arrays == 0;
    printf("%s: %.2f us per frame (target 5 us), %s\n", ok ? "PASS" : "FAIL", results[4].ns / 1000.0,
           ok ? "no new memory after warm-up" : "memory taken in steady state");
    return ok ? 0 : 1;
}
