// The region and statistics ports in process, fed by a port of the test's own
// (TestArrayPort) in blocking mode, so that each published frame has gone
// through the chain when publish returns: regions clipped to the frame, the
// view that holds its frame, a chain that takes no memory per frame, frames
// that cannot be measured, and the kernel's corner cases on frames small enough
// to work out by hand. The values on real frames are checked against numpy
// in beamRecordsTest.py.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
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
            source->publishFrame(NDUInt16, NDColorModeMono, 256, 128, i);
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
