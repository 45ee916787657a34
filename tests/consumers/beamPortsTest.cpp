// The region and statistics ports in process, fed by a port of the test's own
// (TestArrayPort) in blocking mode, so that each published frame has gone
// through the chain when publish returns: regions clipped to the frame, the
// view that holds its frame, a chain that takes no memory per frame, frames
// that cannot be measured, and the kernel's corner cases on frames small enough
// to work out by hand. The values on real frames are checked against numpy
// in beamRecordsTest.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asynClient.h"
#include "beamStatistics.h"
#include "roiPort.h"
#include "statsPort.h"
#include "support/allocationCounter.h"
#include "testArrayPort.h"

namespace {

struct ClipCase {
    const char *name;
    RoiPort::Axis asked;
    size_t extent;
    size_t offset, size, bin, out;
    bool clipped;
};

TEST(RoiClip, SettingsAreHeldToTheFrame)
{
    const ClipCase cases[] = {
        {"whole axis", {0, 0, 1, false, true}, 100, 0, 100, 1, 100, false},
        {"inside", {10, 20, 1, false, true}, 100, 10, 20, 1, 20, false},
        {"to the edge", {90, 0, 1, false, true}, 100, 90, 10, 1, 10, false},
        {"past the edge", {90, 20, 1, false, true}, 100, 90, 10, 1, 10, true},
        {"beyond the frame", {150, 5, 1, false, true}, 100, 99, 1, 1, 1, true},
        {"bin over the size", {0, 10, 50, false, true}, 100, 0, 10, 10, 1, true},
        {"bin leaves pixels over", {0, 10, 3, false, true}, 100, 0, 9, 3, 3, false},
        {"axis off", {50, 5, 4, true, false}, 100, 0, 100, 1, 100, false},
        {"one pixel axis", {3, 0, 2, false, true}, 1, 0, 1, 1, 1, true},
    };
    for (const ClipCase &c : cases) {
        RoiPort::Span span;
        EXPECT_EQ(c.clipped, RoiPort::clip(c.asked, c.extent, &span)) << c.name;
        EXPECT_EQ(c.offset, span.offset) << c.name;
        EXPECT_EQ(c.size, span.size) << c.name;
        EXPECT_EQ(c.bin, span.bin) << c.name;
        EXPECT_EQ(c.out, span.out) << c.name;
    }
}

// A frame of `type` from values given row by row.
template <typename T> struct HandFrame {
    HandFrame(NDDataType_t type, size_t nx, size_t ny, std::vector<T> values) : data(std::move(values))
    {
        array.reset(new NDArrayPool(nullptr, 0));
        size_t dims[2] = {nx, ny};
        frame = array->alloc(2, dims, type, data.size() * sizeof(T), data.data());
    }
    ~HandFrame() { frame->release(); }
    std::vector<T> data;
    std::unique_ptr<NDArrayPool> array;
    NDArray *frame;
};

TEST(BeamStatisticsKernel, HandWorkedFrames)
{
    BeamStatistics stats;
    std::string error;
    BeamStatistics::Settings s;
    s.profiles = s.histogram = true;
    s.histSize = 4;
    s.histMin = -2;
    s.histMax = 6;
    {
        // 3 x 2, signed: the minimum first in row order, the weights only above 0.
        HandFrame<epicsInt8> f(NDInt8, 3, 2, {-2, 4, 0, 2, -2, 6});
        ASSERT_TRUE(stats.compute(*f.frame, s, &error)) << error;
        const BeamStatistics::Values &v = stats.values();
        EXPECT_EQ(-2, v.min);
        EXPECT_EQ(6, v.max);
        EXPECT_EQ(0u, v.minX);
        EXPECT_EQ(0u, v.minY);
        EXPECT_EQ(2u, v.maxX);
        EXPECT_EQ(1u, v.maxY);
        EXPECT_EQ(8, v.total);
        EXPECT_DOUBLE_EQ(8.0 / 6, v.mean);
        EXPECT_EQ(12, v.centroidTotal); // 4 + 2 + 6
        EXPECT_DOUBLE_EQ((4 * 1 + 2 * 0 + 6 * 2) / 12.0, v.centroidX);
        EXPECT_DOUBLE_EQ((4 * 0 + 2 * 1 + 6 * 1) / 12.0, v.centroidY);
        // Bins of 2 from -2: [-2,0) [0,2) [2,4) [4,6]; 6 is the maximum and in the last.
        const double expected[] = {2, 1, 1, 2};
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(expected[k], stats.histogram()[k]) << "bin " << k;
        EXPECT_DOUBLE_EQ(1.0, stats.profileX(BeamStatistics::AverageProfile)[1]); // (4 - 2) / 2
        EXPECT_DOUBLE_EQ(3.0, stats.profileX(BeamStatistics::ThresholdProfile)[2]);
    }
    {
        // Nothing above the threshold: no centroid, and a background over the
        // whole frame leaves nothing net.
        HandFrame<epicsUInt16> f(NDUInt16, 2, 2, {5, 5, 7, 7});
        s.threshold = 7;
        s.bgdWidth = 1;
        ASSERT_TRUE(stats.compute(*f.frame, s, &error)) << error;
        EXPECT_TRUE(std::isnan(stats.values().centroidX));
        EXPECT_EQ(0, stats.values().centroidTotal);
        EXPECT_DOUBLE_EQ(0.0, stats.values().net);
        EXPECT_DOUBLE_EQ(1.0, stats.values().sigma);
        EXPECT_EQ(2, stats.values().histAbove); // 7 is above 6
        EXPECT_EQ(2, stats.histogram()[3]);
    }
    {
        // A value on a bin's edge is in that bin: 11 of [0, 22] in 30 bins is
        // edge 15 exactly, where 11 * (30 / 22.0) rounds to just below it.
        BeamStatistics::Settings edge;
        edge.histogram = true;
        edge.histSize = 30;
        edge.histMin = 0;
        edge.histMax = 22;
        HandFrame<epicsUInt8> small(NDUInt8, 1, 1, {11});
        HandFrame<epicsFloat32> wide(NDFloat32, 1, 1, {11.0f});
        for (NDArray *frame : {small.frame, wide.frame}) {
            ASSERT_TRUE(stats.compute(*frame, edge, &error)) << error;
            EXPECT_EQ(1, stats.histogram()[15]);
            EXPECT_EQ(0, stats.histogram()[14]);
        }
    }
    {
        // The largest 16-bit squares, whose sums need every bit of their lanes.
        HandFrame<epicsUInt16> f(NDUInt16, 2, 1, {65535, 0});
        ASSERT_TRUE(stats.compute(*f.frame, BeamStatistics::Settings(), &error)) << error;
        EXPECT_DOUBLE_EQ(32767.5, stats.values().mean);
        EXPECT_DOUBLE_EQ(32767.5, stats.values().sigma);
    }
}

TEST(BeamStatisticsKernel, FramesThatCannotBeMeasuredAreRefused)
{
    BeamStatistics stats;
    BeamStatistics::Settings s;
    std::string error;
    NDArrayPool pool(nullptr, 0);
    size_t dims[4] = {2, 2, 2, 2};
    NDArray *four = pool.alloc(4, dims, NDUInt8, 0, nullptr);
    EXPECT_FALSE(stats.compute(*four, s, &error));
    EXPECT_NE(std::string::npos, error.find("4 dimensions")) << error;
    four->release();
    // Dimensions that say more than the memory holds.
    epicsUInt8 bytes[4] = {};
    NDArray *short_ = pool.alloc(2, dims, NDUInt8, 4, bytes);
    short_->dims[1].size = 100;
    EXPECT_FALSE(stats.compute(*short_, s, &error));
    short_->release();
}

// Every instruction set's loops against the baseline's, bit for bit, and the
// integer sums against exact ones worked out here pixel by pixel: widths that
// are no multiple of any vector and that cross the pieces a row is summed in,
// frames of the largest values a type has (the narrow lanes' limits), a frame
// tall enough that the column sums are carried over, and every data type.
struct Exact {
    double min, max, total, net, weight, below, above;
    double sigma, centroidX, centroidY, sigmaX, sigmaY, sigmaXY;
    size_t minX, minY, maxX, maxY;
    std::vector<double> colSum, colWeight, hist;
};

template <typename T> Exact exactOf(const std::vector<T> &d, size_t nx, size_t ny, const BeamStatistics::Settings &s)
{
    Exact e{};
    e.min = e.max = static_cast<double>(d[0]);
    e.colSum.assign(nx, 0);
    e.colWeight.assign(nx, 0);
    e.hist.assign(static_cast<size_t>(s.histSize), 0);
    long double total = 0, weight = 0, squares = 0, wx = 0, wy = 0, wxx = 0, wyy = 0, wxy = 0, border = 0;
    const size_t b = static_cast<size_t>(std::max(s.bgdWidth, 0));
    size_t borderCount = 0;
    for (size_t y = 0; y < ny; ++y)
        for (size_t x = 0; x < nx; ++x) {
            const double v = static_cast<double>(d[y * nx + x]);
            if (x < b || x + b >= nx || y < b || y + b >= ny)
                border += v, ++borderCount;
            squares += static_cast<long double>(v) * v;
            if (v < e.min)
                e.min = v, e.minX = x, e.minY = y;
            if (v > e.max)
                e.max = v, e.maxX = x, e.maxY = y;
            total += v;
            e.colSum[x] += v;
            if (v > s.threshold) {
                weight += v;
                e.colWeight[x] += v;
                wx += static_cast<long double>(v) * x;
                wy += static_cast<long double>(v) * y;
                wxx += static_cast<long double>(v) * x * x;
                wyy += static_cast<long double>(v) * y * y;
                wxy += static_cast<long double>(v) * x * y;
            }
            if (v < s.histMin)
                ++e.below;
            else if (v > s.histMax)
                ++e.above;
            else
                ++e.hist[std::min(e.hist.size() - 1, static_cast<size_t>(std::floor(
                                                         (v - s.histMin) * s.histSize / (s.histMax - s.histMin))))];
        }
    e.total = static_cast<double>(total);
    e.weight = static_cast<double>(weight);
    const long double n = static_cast<long double>(nx) * ny, mean = total / n;
    e.net = static_cast<double>(borderCount > 0 ? total - border / borderCount * n : total);
    e.sigma = static_cast<double>(std::sqrt(std::max(0.0L, squares / n - mean * mean)));
    const long double cx = wx / weight, cy = wy / weight;
    e.centroidX = static_cast<double>(cx);
    e.centroidY = static_cast<double>(cy);
    e.sigmaX = static_cast<double>(std::sqrt(std::max(0.0L, wxx / weight - cx * cx)));
    e.sigmaY = static_cast<double>(std::sqrt(std::max(0.0L, wyy / weight - cy * cy)));
    e.sigmaXY = static_cast<double>(wxy / weight - cx * cy);
    return e;
}

template <typename T>
void checkEveryIsa(NDDataType_t type, const char *typeName, size_t nx, size_t ny, const std::vector<T> &data,
                   double threshold)
{
    const std::string name = std::string(typeName) + " " + std::to_string(nx) + "x" + std::to_string(ny) +
                             " threshold " + std::to_string(threshold);
    HandFrame<T> f(type, nx, ny, data);
    BeamStatistics::Settings s;
    s.profiles = s.histogram = true;
    s.threshold = threshold;
    s.bgdWidth = 2;
    s.histSize = 17;
    const auto [lo, hi] = std::minmax_element(data.begin(), data.end());
    s.histMin = static_cast<double>(*lo) + (static_cast<double>(*hi) - *lo) * 0.1;
    s.histMax = static_cast<double>(*hi) - (static_cast<double>(*hi) - *lo) * 0.1;
    if (!(s.histMax > s.histMin))
        s.histMax = s.histMin + 1;
    std::string error;

    BeamStatistics reference;
    ASSERT_TRUE(reference.useIsa(BeamStatistics::Isa::Baseline));
    ASSERT_TRUE(reference.compute(*f.frame, s, &error)) << name << ": " << error;
    const BeamStatistics::Values &r = reference.values();
    if (std::is_integral<T>::value) {
        const Exact e = exactOf(data, nx, ny, s);
        EXPECT_EQ(e.min, r.min) << name;
        EXPECT_EQ(e.max, r.max) << name;
        EXPECT_EQ(e.minX, r.minX) << name;
        EXPECT_EQ(e.minY, r.minY) << name;
        EXPECT_EQ(e.maxX, r.maxX) << name;
        EXPECT_EQ(e.maxY, r.maxY) << name;
        EXPECT_EQ(e.total, r.total) << name;
        EXPECT_NEAR(e.net, r.net, 1e-9 * std::max(1.0, std::fabs(e.total))) << name;
        EXPECT_EQ(e.weight, r.centroidTotal) << name;
        EXPECT_EQ(e.below, r.histBelow) << name;
        // Moments as doubles: near the exact ones, to what their cancellation leaves.
        const double scale = std::max(1.0, static_cast<double>(nx * nx + ny * ny));
        EXPECT_NEAR(e.sigma, r.sigma, 1e-9 * std::max(1.0, e.max - e.min)) << name;
        if (e.weight != 0) {
            EXPECT_NEAR(e.centroidX, r.centroidX, 1e-9 * nx) << name;
            EXPECT_NEAR(e.centroidY, r.centroidY, 1e-9 * ny) << name;
            EXPECT_NEAR(e.sigmaX, r.sigmaX, 1e-6 * nx) << name;
            EXPECT_NEAR(e.sigmaY, r.sigmaY, 1e-6 * ny) << name;
            EXPECT_NEAR(e.sigmaXY, r.sigmaXY, 1e-9 * scale) << name;
        }
        EXPECT_EQ(e.above, r.histAbove) << name;
        for (size_t x = 0; x < nx; ++x) {
            const std::string at = name + " x " + std::to_string(x);
            EXPECT_EQ(e.colSum[x] / ny, reference.profileX(BeamStatistics::AverageProfile)[x]) << at;
            EXPECT_EQ(e.colWeight[x] / ny, reference.profileX(BeamStatistics::ThresholdProfile)[x]) << at;
        }
        for (size_t k = 0; k < e.hist.size(); ++k)
            EXPECT_EQ(e.hist[k], reference.histogram()[k]) << name << " bin " << k;
    }
    for (BeamStatistics::Isa isa : {BeamStatistics::Isa::SSE41, BeamStatistics::Isa::AVX2}) {
        BeamStatistics other;
        if (!other.useIsa(isa))
            continue; // not on this processor
        ASSERT_TRUE(other.compute(*f.frame, s, &error)) << name << ": " << error;
        const std::string which = name + " " + BeamStatistics::isaName(isa);
        EXPECT_EQ(0, memcmp(&r, &other.values(), sizeof r)) << which;
        for (int k = 0; k < BeamStatistics::profileKinds; ++k) {
            const auto kind = static_cast<BeamStatistics::Profile>(k);
            EXPECT_EQ(0, memcmp(reference.profileX(kind), other.profileX(kind), nx * sizeof(double))) << which;
            EXPECT_EQ(0, memcmp(reference.profileY(kind), other.profileY(kind), ny * sizeof(double))) << which;
        }
        EXPECT_EQ(0, memcmp(reference.histogram(), other.histogram(), s.histSize * sizeof(double))) << which;
    }
}

template <typename T> void everyIsaOnType(NDDataType_t type, const char *typeName)
{
    using Limits = std::numeric_limits<T>;
    const double lowest = std::is_integral<T>::value ? static_cast<double>(Limits::lowest()) : -1e6;
    const double highest = std::is_integral<T>::value ? static_cast<double>(Limits::max()) : 1e6;
    std::mt19937 random(7);
    std::uniform_real_distribution<double> any(lowest, highest);
    struct Shape {
        size_t nx, ny;
    } shapes[] = {{1, 3}, {7, 5}, {31, 4}, {33, 3}, {255, 3}, {256, 2}, {257, 3}, {513, 3}, {1001, 2}};
    for (const Shape &shape : shapes) {
        std::vector<T> values(shape.nx * shape.ny);
        for (T &v : values)
            v = static_cast<T>(any(random));
        checkEveryIsa<T>(type, typeName, shape.nx, shape.ny, values, lowest + (highest - lowest) * 0.6);
        // The largest values throughout, the threshold below them all.
        std::vector<T> top(shape.nx * shape.ny, static_cast<T>(highest));
        top[top.size() / 2] = static_cast<T>(lowest);
        checkEveryIsa<T>(type, typeName, shape.nx, shape.ny, top, lowest);
    }
}

// 8-bit frames, which the AVX2 loop sums in words: thresholds at and beyond
// both ends of the range on rows of whole vectors, a tail, and more than one
// piece; columns of either extreme over more rows than a word holds, and rows
// of them longer than a piece.
template <typename T> void eightBitOnType(NDDataType_t type, const char *typeName)
{
    using Limits = std::numeric_limits<T>;
    const double lowest = Limits::lowest(), highest = Limits::max();
    std::mt19937 random(5);
    std::uniform_int_distribution<int> any(Limits::lowest(), Limits::max());
    const double thresholds[] = {lowest - 1000, lowest - 1, lowest, -1, 0, highest - 1, highest, highest + 1000};
    struct Shape {
        size_t nx, ny;
    } shapes[] = {{64, 3}, {97, 2}, {4096 + 45, 2}};
    for (const Shape &shape : shapes) {
        std::vector<T> values(shape.nx * shape.ny);
        for (T &v : values)
            v = static_cast<T>(any(random));
        for (double threshold : thresholds)
            checkEveryIsa<T>(type, typeName, shape.nx, shape.ny, values, threshold);
    }
    for (T fill : {Limits::max(), Limits::lowest()}) {
        for (size_t ny : {256, 257, 258, 600}) {
            checkEveryIsa<T>(type, typeName, 33, ny, std::vector<T>(33 * ny, fill), lowest - 1);
            checkEveryIsa<T>(type, typeName, 64, ny, std::vector<T>(64 * ny, fill), highest - 1);
        }
        checkEveryIsa<T>(type, typeName, 4096 + 45, 2, std::vector<T>((4096 + 45) * 2, fill), lowest - 1);
    }
}

TEST(BeamStatisticsKernel, EveryInstructionSetGivesTheSameValues)
{
    EXPECT_TRUE(BeamStatistics::isaSupported(BeamStatistics::Isa::Baseline));
    everyIsaOnType<epicsInt8>(NDInt8, "Int8");
    everyIsaOnType<epicsUInt8>(NDUInt8, "UInt8");
    everyIsaOnType<epicsInt16>(NDInt16, "Int16");
    everyIsaOnType<epicsUInt16>(NDUInt16, "UInt16");
    everyIsaOnType<epicsInt32>(NDInt32, "Int32");
    everyIsaOnType<epicsUInt32>(NDUInt32, "UInt32");
    everyIsaOnType<epicsFloat32>(NDFloat32, "Float32");
    everyIsaOnType<epicsFloat64>(NDFloat64, "Float64");
    // Columns of the largest 16-bit values over more rows than their narrow
    // sums hold.
    checkEveryIsa<epicsUInt16>(NDUInt16, "UInt16", 17, 70000, std::vector<epicsUInt16>(17 * 70000, 65535), 0);
    eightBitOnType<epicsInt8>(NDInt8, "Int8");
    eightBitOnType<epicsUInt8>(NDUInt8, "UInt8");
}

// A frame split over threads against the same frame on one, bit for bit, on
// every instruction set: fewer rows than threads, row counts no multiple of
// them, values from a narrow range so that the extremes recur in every share
// (their first position in row order is the one taken), and shares tall
// enough that their column sums are carried over. Wider types are not split
// and are checked to stay as they are.
template <typename T> void checkSplit(NDDataType_t type, size_t nx, size_t ny, const std::vector<T> &data)
{
    const std::string name = std::to_string(type) + " " + std::to_string(nx) + "x" + std::to_string(ny);
    HandFrame<T> f(type, nx, ny, data);
    BeamStatistics::Settings s;
    s.profiles = s.histogram = true;
    s.bgdWidth = 1;
    const auto [lo, hi] = std::minmax_element(data.begin(), data.end());
    s.threshold = (static_cast<double>(*lo) + static_cast<double>(*hi)) / 2;
    s.histSize = 5;
    s.histMin = static_cast<double>(*lo) + 1;
    s.histMax = std::max(s.histMin + 1, static_cast<double>(*hi) - 1);
    s.cursorX = static_cast<int>(nx / 2);
    s.cursorY = static_cast<int>(ny / 2);
    std::string error;
    BeamStatistics one;
    ASSERT_TRUE(one.compute(*f.frame, s, &error)) << name << ": " << error;
    for (BeamStatistics::Isa isa : {BeamStatistics::Isa::Baseline, BeamStatistics::Isa::SSE41,
                                    BeamStatistics::Isa::AVX2}) {
        BeamStatistics split;
        if (!split.useIsa(isa))
            continue;
        split.setMinimumShare(1);
        for (int threads : {2, 3, 7, 1}) {
            if (threads > BeamStatistics::maxThreads())
                continue;
            ASSERT_TRUE(split.setThreads(threads));
            ASSERT_TRUE(split.compute(*f.frame, s, &error)) << name << ": " << error;
            const std::string which =
                name + " " + BeamStatistics::isaName(isa) + " " + std::to_string(threads) + " threads";
            EXPECT_EQ(0, memcmp(&one.values(), &split.values(), sizeof(BeamStatistics::Values))) << which;
            EXPECT_EQ(one.values().minX, split.values().minX) << which;
            EXPECT_EQ(one.values().maxY, split.values().maxY) << which;
            for (int k = 0; k < BeamStatistics::profileKinds; ++k) {
                const auto kind = static_cast<BeamStatistics::Profile>(k);
                EXPECT_EQ(0, memcmp(one.profileX(kind), split.profileX(kind), nx * sizeof(double))) << which;
                EXPECT_EQ(0, memcmp(one.profileY(kind), split.profileY(kind), ny * sizeof(double))) << which;
            }
            EXPECT_EQ(0, memcmp(one.histogram(), split.histogram(), s.histSize * sizeof(double))) << which;
        }
    }
}

template <typename T> void splitOnType(NDDataType_t type)
{
    std::mt19937 random(11);
    std::uniform_int_distribution<int> few(0, 6);
    struct Shape {
        size_t nx, ny;
    } shapes[] = {{9, 1}, {5, 2}, {33, 3}, {257, 5}, {64, 9}, {300, 13}};
    for (const Shape &shape : shapes) {
        std::vector<T> values(shape.nx * shape.ny);
        for (T &v : values)
            v = static_cast<T>(std::is_signed<T>::value ? few(random) - 3 : few(random));
        checkSplit<T>(type, shape.nx, shape.ny, values);
    }
}

TEST(BeamStatisticsKernel, AFrameSplitOverThreadsGivesTheSameValues)
{
    EXPECT_EQ(1, BeamStatistics().threads());
    splitOnType<epicsInt8>(NDInt8);
    splitOnType<epicsUInt8>(NDUInt8);
    splitOnType<epicsInt16>(NDInt16);
    splitOnType<epicsUInt16>(NDUInt16);
    splitOnType<epicsInt32>(NDInt32);
    splitOnType<epicsFloat64>(NDFloat64);
    // The largest 16-bit values over more rows than a share's narrow column
    // sums hold.
    checkSplit<epicsUInt16>(NDUInt16, 17, 70000, std::vector<epicsUInt16>(17 * 70000, 65535));
    checkSplit<epicsInt16>(NDInt16, 3, 70001, std::vector<epicsInt16>(3 * 70001, -32768));
    // 8-bit columns of the extremes over more rows than a share's word sums hold.
    checkSplit<epicsUInt8>(NDUInt8, 35, 1500, std::vector<epicsUInt8>(35 * 1500, 255));
    checkSplit<epicsInt8>(NDInt8, 64, 1500, std::vector<epicsInt8>(64 * 1500, -128));

    // Shares of the default size: a frame too small to pay for a helper's
    // wake-up stays on one thread, a large one takes as many as it is given.
    struct ShareCase {
        NDDataType_t type;
        size_t nx, ny;
        int threads;
        size_t shares;
    } cases[] = {
        {NDUInt8, 512, 512, 8, 1},     {NDUInt8, 1024, 1024, 8, 4},   {NDUInt16, 2048, 2048, 8, 8},
        {NDUInt16, 2048, 2048, 3, 3},  {NDInt8, 1024, 512, 8, 2},     {NDUInt16, 512, 511, 8, 1},
        {NDInt32, 1024, 1024, 8, 1},
    };
    for (const ShareCase &c : cases) {
        if (c.threads > BeamStatistics::maxThreads())
            continue;
        const std::string name = std::to_string(c.type) + " " + std::to_string(c.nx) + "x" + std::to_string(c.ny) +
                                 " on " + std::to_string(c.threads);
        std::vector<uint8_t> bytes(c.nx * c.ny * 4);
        std::mt19937 random(3);
        for (uint8_t &byte : bytes)
            byte = static_cast<uint8_t>(random());
        NDArrayPool pool(nullptr, 0);
        size_t dims[2] = {c.nx, c.ny};
        NDArray *frame = pool.alloc(2, dims, c.type, bytes.size(), bytes.data());
        BeamStatistics::Settings s;
        s.profiles = true;
        s.threshold = 100;
        std::string error;
        BeamStatistics one, split;
        ASSERT_TRUE(split.setThreads(c.threads));
        ASSERT_TRUE(one.compute(*frame, s, &error)) << name << ": " << error;
        ASSERT_TRUE(split.compute(*frame, s, &error)) << name << ": " << error;
        EXPECT_EQ(c.shares, split.shares()) << name;
        EXPECT_EQ(c.threads, split.threads()) << name;
        EXPECT_EQ(0, memcmp(&one.values(), &split.values(), sizeof(BeamStatistics::Values))) << name;
        frame->release();
    }

    BeamStatistics b;
    EXPECT_FALSE(b.setThreads(0));
    EXPECT_FALSE(b.setThreads(BeamStatistics::maxThreads() + 1));
    EXPECT_EQ(1, b.threads());
}

class BeamChain : public ::testing::Test {
protected:
    static int next;
    std::string src = "BSRC" + std::to_string(next), roiName = "BROI" + std::to_string(next),
                statsName = "BSTA" + std::to_string(next++);
    TestArrayPort *source = nullptr;
    RoiPort *roi = nullptr;
    StatsPort *stats = nullptr;
    std::unique_ptr<asynParamClient> output;
    std::vector<NDArray *> taken;

    void SetUp() override
    {
        source = new TestArrayPort(src); // ports live as long as the process
        std::string error;
        roi = RoiPort::create(roiName.c_str(), 2, src.c_str(), &error);
        ASSERT_NE(nullptr, roi) << error;
        stats = StatsPort::create(statsName.c_str(), 2, roiName.c_str(), &error);
        ASSERT_NE(nullptr, stats) << error;
        write(roiName, "BLOCKING_CALLBACKS", 1);
        write(statsName, "BLOCKING_CALLBACKS", 1);
        output = asynParamClient::connect(roiName.c_str(), "NDARRAY_DATA", &error);
        ASSERT_TRUE(output) << error;
        taken.reserve(1000);
        output->subscribeGenericPointer([this](void *pointer) {
            auto *array = static_cast<NDArray *>(pointer);
            array->reserve();
            taken.push_back(array);
        });
    }
    void TearDown() override
    {
        output.reset();
        for (NDArray *a : taken)
            a->release();
    }
    static void write(const std::string &port, const char *param, int value)
    {
        std::string error;
        auto client = asynParamClient::connect(port.c_str(), param, &error);
        ASSERT_TRUE(client) << error;
        ASSERT_EQ(asynSuccess, client->writeInt32(value)) << port << " " << param << ": " << client->errorMessage();
    }
    static double readDouble(const std::string &port, const char *param)
    {
        auto client = asynParamClient::connect(port.c_str(), param);
        double v = 0;
        EXPECT_EQ(asynSuccess, client->readFloat64(&v)) << param;
        return v;
    }
};
int BeamChain::next = 0;

TEST_F(BeamChain, WholeRowsAreAViewThatHoldsItsFrame)
{
    write(roiName, "ROI_MIN_Y", 2);
    write(roiName, "ROI_SIZE_Y", 3);
    NDArray *frame = source->makeFrame(NDUInt16, NDColorModeMono, 64, 16, 7);
    source->publish(frame);
    ASSERT_EQ(1u, taken.size());
    NDArray *view = taken[0];
    EXPECT_EQ(frame, view->viewOf());
    EXPECT_EQ(static_cast<char *>(frame->pData) + 2 * 64 * 2, view->pData);
    EXPECT_EQ(7, view->uniqueId);
    EXPECT_EQ(frame->epicsTS.nsec, view->epicsTS.nsec);
    ASSERT_NE(nullptr, view->pAttributeList->find("ColorMode"));
    // The source let go of its frame; the view still holds it.
    frame->release();
    EXPECT_EQ(1, frame->getReferenceCount());
    const int freeBefore = source->arrayPool->getNumFree();
    view->release();
    taken.clear();
    EXPECT_EQ(freeBefore + 1, source->arrayPool->getNumFree()) << "the frame is back in its pool";

    // A part of each row is a copy.
    write(roiName, "ROI_MIN_X", 1);
    frame = source->makeFrame(NDUInt16, NDColorModeMono, 64, 16, 8);
    source->publish(frame);
    ASSERT_EQ(1u, taken.size());
    EXPECT_EQ(nullptr, taken[0]->viewOf());
    const auto *in = static_cast<const epicsUInt16 *>(frame->pData);
    const auto *out = static_cast<const epicsUInt16 *>(taken[0]->pData);
    EXPECT_EQ(0, memcmp(in + 2 * 64 + 1, out, 63 * 2));
    EXPECT_EQ(0, memcmp(in + 4 * 64 + 1, out + 2 * 63, 63 * 2));
    frame->release();
}

TEST_F(BeamChain, ASteadyChainTakesNoMemoryPerFrame)
{
    write(roiName, "ROI_BIN_X", 2);
    write(roiName, "ROI_REVERSE_Y", 1);
    write(roiName, "ROI_DATA_TYPE", NDFloat32);
    for (const char *group : {"COMPUTE_PROFILES", "COMPUTE_HISTOGRAM"})
        write(statsName, group, 1);
    write(statsName, "TS_CONTROL", StatsPort::TsEraseStart);
    output.reset(); // the chain's own consumers only
    auto run = [&](int first, int count) {
        for (int i = first; i < first + count; ++i)
            source->publishFrame(NDUInt16, NDColorModeMono, 1024, 1024, i);
    };
    run(0, 20);
    const long poolBlocks = roi->arrayPool->getNumAllocations() + source->arrayPool->getNumAllocations();
    kxtest::AllocationScope scope;
    run(20, 300);
    EXPECT_EQ(0, scope.count()) << "operator new in steady state";
    EXPECT_EQ(poolBlocks, roi->arrayPool->getNumAllocations() + source->arrayPool->getNumAllocations());
    EXPECT_GT(readDouble(statsName, "CENTROID_TOTAL"), 0.0);
    int points = 0;
    auto client = asynParamClient::connect(statsName.c_str(), "TS_CURRENT_POINT");
    client->readInt32(&points);
    EXPECT_EQ(320, points);
}

// Helpers started and stopped while frames go through: every frame measured
// as on one thread, and a split frame takes no memory either.
TEST_F(BeamChain, TheThreadCountChangesWhileFramesArrive)
{
    for (const char *group : {"COMPUTE_PROFILES", "COMPUTE_HISTOGRAM"})
        write(statsName, group, 1);
    output.reset();
    const int most = std::min(4, BeamStatistics::maxThreads());
    std::atomic<bool> done{false};
    std::thread changer([&] {
        std::string error;
        auto client = asynParamClient::connect(statsName.c_str(), "NUM_THREADS", &error);
        for (int i = 0; !done.load(); ++i) {
            EXPECT_EQ(asynSuccess, client->writeInt32(1 + i % most)) << client->errorMessage();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    // Large enough for a share on every thread.
    NDArray *frame = source->makeFrame(NDUInt16, NDColorModeMono, 1024, 1024, 1);
    BeamStatistics one;
    BeamStatistics::Settings s;
    s.profiles = s.histogram = true;
    std::string error;
    ASSERT_TRUE(one.compute(*frame, s, &error)) << error;
    for (int i = 0; i < 400; ++i) {
        source->publish(frame);
        ASSERT_EQ(one.values().total, readDouble(statsName, "TOTAL")) << i;
        ASSERT_EQ(one.values().centroidX, readDouble(statsName, "CENTROID_X")) << i;
        ASSERT_EQ(one.values().entropy, readDouble(statsName, "HIST_ENTROPY")) << i;
    }
    done.store(true);
    changer.join();
    frame->release();

    std::string refused;
    for (int bad : {0, BeamStatistics::maxThreads() + 1}) {
        auto client = asynParamClient::connect(statsName.c_str(), "NUM_THREADS");
        EXPECT_EQ(asynError, client->writeInt32(bad));
        refused = client->errorMessage();
        EXPECT_NE(std::string::npos, refused.find("threads (the processor's cores), not " + std::to_string(bad)))
            << refused;
    }

    write(statsName, "NUM_THREADS", most);
    auto run = [&](int first, int count) {
        for (int i = first; i < first + count; ++i)
            source->publishFrame(NDUInt16, NDColorModeMono, 1024, 1024, i);
    };
    run(0, 20);
    kxtest::AllocationScope scope;
    run(20, 300);
    EXPECT_EQ(0, scope.count()) << "operator new in steady state, " << most << " threads";
}

TEST_F(BeamChain, AFrameTheRegionCannotTakeIsSaidAndSkipped)
{
    NDArray *frame = source->makeFrame(NDUInt8, NDColorModeMono, 8, 8, 1);
    frame->ndims = 4; // no region of such a frame
    frame->dims[2].size = frame->dims[3].size = 1;
    source->publish(frame);
    frame->release();
    EXPECT_TRUE(taken.empty());
    source->publishFrame(NDUInt8, NDColorModeMono, 8, 8, 2);
    ASSERT_EQ(1u, taken.size());
    EXPECT_EQ(2, taken[0]->uniqueId);
}

} // namespace
