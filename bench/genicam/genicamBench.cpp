// Costs of the GenICam layer itself.
//
// Benchmarks:
//   memcpy          copy of one 20-megapixel 16-bit frame (40 MB): the baseline
//   <kernel>/<fmt>  12-bit unpacking of the same frame (30 MB in, 40 MB out) with
//                   each kernel this processor runs, Mono12p and Mono12Packed,
//                   AVX2 also with streaming stores; printed as output
//                   bandwidth and as a ratio to memcpy's
//   stores          Mono12p with the best kernel at several frame sizes:
//                   ordinary against streaming stores (AVX2), and the store the
//                   driver's unpack12 chose for that size after measuring its
//                   first frames, as a ratio to the faster of the two (goal:
//                   within 5 %); medians of interleaved rounds
//   write           one record write to an enumeration parameter through the
//                   client API: feature write plus read-back of every bound
//                   feature (29 standard features over a camera whose node
//                   operations cost nothing), in ns, and ns per feature read;
//                   with the heap allocations the write takes in steady state
// Each figure is the best of several runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "KxGenICam.h"
#include "asynClient.h"
#include "support/allocationCounter.h"
#include "unpack12.h"

namespace {

constexpr int kPixels = 20000000;
constexpr int kRuns = 15;

template <typename Fn>
double bestSeconds(Fn fn)
{
    double best = 1e30;
    for (int run = 0; run < kRuns; run++) {
        auto start = std::chrono::steady_clock::now();
        fn();
        auto end = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(end - start).count());
    }
    return best;
}

// A camera whose node operations answer at once, so that only the layer's own
// work is timed. Choice names are short enough to stay inside std::string.
class NullFeature final : public GenICamFeature {
public:
    using GenICamFeature::GenICamFeature;
    bool isImplemented() override { return true; }
    bool isAvailable() override { return true; }
    bool isReadable() override { return true; }
    bool isWritable() override { return true; }
    epicsInt64 readInteger() override { return mInt; }
    epicsInt64 readIntegerMin() override { return 0; }
    epicsInt64 readIntegerMax() override { return 4096; }
    epicsInt64 readIncrement() override { return 1; }
    void writeInteger(epicsInt64 value) override { mInt = value; }
    bool readBoolean() override { return mInt != 0; }
    void writeBoolean(bool value) override { mInt = value; }
    double readDouble() override { return mDouble; }
    double readDoubleMin() override { return 0; }
    double readDoubleMax() override { return 1e6; }
    void writeDouble(double value) override { mDouble = value; }
    int readEnumIndex() override { return static_cast<int>(mInt); }
    void writeEnumIndex(int value) override { mInt = value; }
    std::string readEnumString() override { return "Off"; }
    void writeEnumString(const std::string &) override {}
    void readEnumChoices(std::vector<std::string> &strings, std::vector<int> &values) override
    {
        static const char *const names[] = {"Off", "On", "Line0", "Line1", "Software"};
        for (int i = 0; i < 5; i++) {
            strings.emplace_back(names[i]);
            values.push_back(i);
        }
    }
    std::string readString() override { return "camera"; }
    void writeString(const std::string &) override {}
    void writeCommand() override {}

private:
    epicsInt64 mInt = 1;
    double mDouble = 10;
};

class NullDriver : public KxGenICam {
public:
    NullDriver() : KxGenICam("genicamBench", 0, 50, 0) {}
    GenICamFeature *createFeature(GenICamFeatureSet *set, const std::string &asynName,
                                  asynParamType asynType, int asynIndex,
                                  const std::string &featureName,
                                  GCFeatureType_t featureType) override
    {
        mFeatures.push_back(std::make_unique<NullFeature>(set, asynName, asynType, asynIndex,
                                                          featureName, featureType));
        return mFeatures.back().get();
    }
    asynStatus startCapture() override { return asynSuccess; }
    asynStatus stopCapture() override { return asynSuccess; }
    size_t featureCount() const { return mFeatures.size(); }

private:
    std::vector<std::unique_ptr<NullFeature>> mFeatures;
};

void unpackBenchmarks()
{
    std::vector<uint8_t> input(3 * static_cast<size_t>(kPixels) / 2);
    for (size_t i = 0; i < input.size(); i++)
        input[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    std::vector<uint16_t> source(kPixels, 1), output(kPixels, 0);
    const double bytesOut = 2.0 * kPixels;

    const double copy = bestSeconds([&] { memcpy(output.data(), source.data(), bytesOut); });
    printf("%-22s %8.2f ms %8.2f GB/s out   ratio 1.00\n", "memcpy 40 MB", copy * 1e3,
           bytesOut / copy / 1e9);

    using namespace kxunpack;
    for (Kernel kernel : {Kernel::Scalar, Kernel::SSSE3, Kernel::AVX2}) {
        if (!kernelSupported(kernel)) {
            printf("%-22s not supported by this processor\n", kernelName(kernel));
            continue;
        }
        for (Packing packing : {Packing::Mono12p, Packing::Mono12Packed}) {
            for (Stores stores : {Stores::Cached, Stores::Streaming}) {
                if (stores == Stores::Streaming && kernel != Kernel::AVX2)
                    continue;
                const double t = bestSeconds([&] {
                    unpack12With(kernel, packing, kPixels, false, input.data(), output.data(), stores);
                });
                char name[64];
                snprintf(name, sizeof name, "%s/%s%s%s", kernelName(kernel),
                         packing == Packing::Mono12p ? "Mono12p" : "Mono12Packed",
                         stores == Stores::Streaming ? "/nt" : "",
                         kernel == bestKernel() && (stores == Stores::Streaming) == (kernel == Kernel::AVX2) ? "*"
                                                                                                          : "");
                printf("%-22s %8.2f ms %8.2f GB/s out   ratio %.2f\n", name, t * 1e3, bytesOut / t / 1e9,
                       copy / t);
            }
        }
    }
    printf("(* what the driver uses here for a frame of this size; nt: streaming stores; ratio =\n"
           "   unpack output bandwidth / memcpy's)\n");
}

void storesBenchmark()
{
    using namespace kxunpack;
    if (bestKernel() != Kernel::AVX2) {
        printf("stores: only the AVX2 kernel has streaming stores; the driver stores as usual\n");
        return;
    }
    printf("stores (Mono12p, avx2; ms, medians of 21 interleaved rounds)\n");
    for (int pixels : {131072, 1000000, 5000000, 12000000, kPixels}) {
        std::vector<uint8_t> input(3 * static_cast<size_t>(pixels) / 2);
        for (size_t i = 0; i < input.size(); i++)
            input[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
        std::vector<uint16_t> output(static_cast<size_t>(pixels), 0);
        // The driver's first frames of this size make its choice.
        while (!storesChosen(pixels))
            unpack12(Packing::Mono12p, pixels, false, input.data(), output.data());
        auto seconds = [](auto fn) {
            auto start = std::chrono::steady_clock::now();
            fn();
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        };
        std::vector<double> cached, streaming, driver;
        // Each in turn first, so that none always follows the one that
        // pushed the output out of the caches.
        auto timeOne = [&](int which) {
            const Stores stores = which == 0 ? Stores::Cached : Stores::Streaming;
            if (which == 2)
                driver.push_back(seconds([&] { unpack12(Packing::Mono12p, pixels, false, input.data(), output.data()); }));
            else
                (which == 0 ? cached : streaming).push_back(seconds([&] {
                    unpack12With(Kernel::AVX2, Packing::Mono12p, pixels, false, input.data(), output.data(), stores);
                }));
        };
        for (int round = 0; round < 21; round++)
            for (int k = 0; k < 3; k++)
                timeOne((round + k) % 3);
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        const double c = median(cached), n = median(streaming), d = median(driver);
        printf("  %5.1f MP (%6.1f MB out): cached %7.3f  streaming %7.3f  driver (%s) %7.3f = %.3fx the faster\n",
               pixels / 1e6, 2.0 * pixels / 1e6, c * 1e3, n * 1e3, streamsOutput(pixels) ? "streaming" : "cached",
               d * 1e3, d / std::min(c, n));
    }
}

void writeBenchmark()
{
    NullDriver driver;
    auto source = asynParamClient::connect("genicamBench", "GC_TRIGGER_SOURCE");
    auto status = asynParamClient::connect("genicamBench", "READ_STATUS");
    if (!source || !status) {
        printf("write benchmark: cannot connect\n");
        return;
    }
    const int features = static_cast<int>(driver.featureCount());
    constexpr int kWrites = 20000;
    int value = 0;
    auto writes = [&] {
        for (int i = 0; i < kWrites; i++)
            source->writeInt32(value++ & 3);
    };
    writes(); // warm-up: choice caches and parameter storage settle
    const double tWrite = bestSeconds(writes) / kWrites;
    const double tStatus = bestSeconds([&] {
                               for (int i = 0; i < kWrites; i++)
                                   status->writeInt32(1);
                           }) /
                           kWrites;
    kxtest::AllocationScope scope;
    for (int i = 0; i < 1000; i++)
        source->writeInt32(value++ & 3);
    const double allocs = scope.count() / 1000.0;
    printf("write + read-back of %d features: %8.0f ns per write, %.0f ns per feature read, "
           "%.2f allocations per write\n",
           features, tWrite * 1e9, tStatus * 1e9 / features, allocs);
}

} // namespace

int main()
{
    unpackBenchmarks();
    storesBenchmark();
    writeBenchmark();
    return 0;
}
