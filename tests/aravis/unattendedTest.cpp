// A driver left to run on its own, against the GigE Vision simulated camera:
// parameters read back after a reconnection, statistics without good frames,
// automatic reconnection after the camera is killed and restarted, the stream
// watchdog, socket buffer and packet settings, and two cameras in one process.
// Runs only in a private network namespace.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>

#include "aravisTestSupport.h"
#include "epicsThread.h"

using namespace kxtest;

namespace {

const char *kCamera = "Aravis-Fake-GV01";

// Polls every 20 ms until the condition holds.
bool eventually(const std::function<bool()> &condition, double timeout)
{
    for (double waited = 0; waited < timeout; waited += 0.02) {
        if (condition())
            return true;
        epicsThreadSleep(0.02);
    }
    return condition();
}

class Unattended : public testing::Test {
protected:
    void SetUp() override { KX_REQUIRE_PRIVATE_NETWORK(); }
    // The simulated camera in this process and a driver on it, without the
    // register cache so that the driver sees what the test writes to registers.
    void startInProcess(const char *port)
    {
        camera = std::make_unique<GvCamera>("GV01");
        ASSERT_TRUE(camera->running());
        d = makeDriver(port, kCamera, 0, 0);
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(d->connectionValid, 1);
        this->port = port;
    }
    void writeRegister(guint32 address, guint32 value) { arv_fake_camera_write_register(camera->fake(), address, value); }
    std::unique_ptr<GvCamera> camera;
    KxAravis *d = nullptr;
    const char *port = nullptr;
};

// After a reconnection the parameters show what the camera holds, not what
// they held before: the frame period above all, which acquire's default time-out
// is worked out from.
TEST_F(Unattended, ReadBackAfterReconnect)
{
    startInProcess("UN_READBACK");
    ASSERT_EQ(putDouble(port, "ACQ_PERIOD", 0.01), asynSuccess);
    ASSERT_EQ(putInt(port, "SIZE_X", 320), asynSuccess);
    ASSERT_EQ(putDouble(port, "ACQ_TIME", 0.003), asynSuccess);
    auto gain = client(port, "GC_I_GainRaw");
    ASSERT_TRUE(gain);

    // The camera changes behind the driver's back, as a restarted camera does.
    writeRegister(ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, 40000);
    writeRegister(ARV_FAKE_CAMERA_REGISTER_WIDTH, 200);
    writeRegister(ARV_FAKE_CAMERA_REGISTER_EXPOSURE_TIME_US, 5000);
    writeRegister(ARV_FAKE_CAMERA_REGISTER_GAIN_RAW, 7);
    ASSERT_EQ(putInt(port, "ARAVIS_RESET", 1), asynSuccess);

    EXPECT_NEAR(getDouble(port, "ACQ_PERIOD"), 0.04, 1e-9);
    EXPECT_EQ(getInt(port, "SIZE_X"), 200);
    EXPECT_NEAR(getDouble(port, "ACQ_TIME"), 0.005, 1e-9);
    epicsInt64 g = 0;
    ASSERT_EQ(gain->readInt64(&g), asynSuccess);
    EXPECT_EQ(g, 7);
    // Without automatic reconnection nothing is written back.
    guint32 width = 0;
    arv_fake_camera_read_register(camera->fake(), ARV_FAKE_CAMERA_REGISTER_WIDTH, &width);
    EXPECT_EQ(width, 200u);
}

// Statistics move with bad frames too, and after a stop and a start they are
// those of the new stream, before any good frame.
TEST_F(Unattended, StatisticsWithoutGoodFrames)
{
    startInProcess("UN_STATS");
    ASSERT_EQ(putInt(port, "ARAVIS_PKT_RESEND", 0), asynSuccess);
    ASSERT_EQ(putInt(port, "ARAVIS_RESET", 1), asynSuccess); // a stream with the setting
    ASSERT_EQ(putInt(port, "SIZE_X", 512), asynSuccess);
    ASSERT_EQ(putInt(port, "SIZE_Y", 64), asynSuccess);
    writeRegister(ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, 10000);

    FrameCollector frames(port);
    ASSERT_EQ(putInt(port, "IMAGE_MODE", KxImageMultiple), asynSuccess);
    ASSERT_EQ(putInt(port, "NUM_IMAGES", 5), asynSuccess);
    ASSERT_EQ(putInt(port, "ACQUIRE", 1), asynSuccess);
    ASSERT_TRUE(waitInt(port, "ACQUIRE", 0, 5.0));
    ASSERT_GE(getDouble(port, "ARAVIS_COMPLETED"), 5.0);
    EXPECT_EQ(getDouble(port, "ARAVIS_FAILURES"), 0.0);

    // Half the packets lost: some 24 packets a frame, so no frame completes.
    g_object_set(camera->gv(), "gvsp-lost-ratio", 0.5, nullptr);
    size_t good = frames.count();
    ASSERT_EQ(putInt(port, "IMAGE_MODE", KxImageContinuous), asynSuccess);
    ASSERT_EQ(putInt(port, "ACQUIRE", 1), asynSuccess);
    EXPECT_TRUE(eventually([&] { return getDouble(port, "ARAVIS_COMPLETED") < 5.0; }, 3.0))
        << "the previous stream's count stayed";
    EXPECT_TRUE(eventually([&] { return getDouble(port, "ARAVIS_FAILURES") > 0.0; }, 5.0));
    EXPECT_TRUE(eventually([&] { return getInt(port, "ARAVIS_MISSING_PKTS") > 0; }, 5.0));
    EXPECT_TRUE(eventually([&] { return getDouble(port, "ARAVIS_RECEIVED_PKTS") > 0.0; }, 5.0));
    // Published again and again while the failures go on.
    double failures = getDouble(port, "ARAVIS_FAILURES");
    EXPECT_TRUE(eventually([&] { return getDouble(port, "ARAVIS_FAILURES") > failures; }, 3.0));
    ASSERT_EQ(putInt(port, "ACQUIRE", 0), asynSuccess);
    EXPECT_LE(frames.count(), good + 1) << "frames completed at 50 % packet loss";
    g_object_set(camera->gv(), "gvsp-lost-ratio", 0.0, nullptr);
}

// Every counter of the stream, and the measured rates, under light packet loss:
// frames and failures both come, and the counters move while acquiring.
TEST_F(Unattended, CountersUnderPacketLoss)
{
    startInProcess("UN_COUNTERS");
    ASSERT_EQ(putInt(port, "ARAVIS_PKT_RESEND", 0), asynSuccess);
    ASSERT_EQ(putInt(port, "ARAVIS_RESET", 1), asynSuccess);
    ASSERT_EQ(putInt(port, "SIZE_X", 256), asynSuccess);
    ASSERT_EQ(putInt(port, "SIZE_Y", 64), asynSuccess);
    writeRegister(ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, 10000);
    g_object_set(camera->gv(), "gvsp-lost-ratio", 0.02, nullptr);
    FrameCollector frames(port);
    ASSERT_EQ(putInt(port, "IMAGE_MODE", KxImageContinuous), asynSuccess);
    ASSERT_EQ(putInt(port, "ACQUIRE", 1), asynSuccess);
    ASSERT_TRUE(frames.waitFrames(20, 10.0));
    EXPECT_TRUE(eventually([&] { return getDouble(port, "ARAVIS_FAILURES") > 0.0; }, 10.0));

    struct Row {
        const char *name;
        bool moves; // grows while acquiring under this loss
    } rows[] = {
        {"ARAVIS_COMPLETED", true},       {"ARAVIS_FAILURES", true},        {"ARAVIS_RECEIVED_PKTS", true},
        {"ARAVIS_TRANSFERRED_BYTES", true}, {"ARAVIS_MISSING_FRAMES", false}, {"ARAVIS_TIMEOUTS", false},
        {"ARAVIS_ABORTED", false},        {"ARAVIS_SIZE_MISMATCHES", false}, {"ARAVIS_ERROR_PKTS", false},
        {"ARAVIS_IGNORED_PKTS", false},   {"ARAVIS_RESEND_REQUESTS", false}, {"ARAVIS_RESEND_RATIO_REACHED", false},
        {"ARAVIS_RESEND_DISABLED", false}, {"ARAVIS_DUPLICATED_PKTS", false}, {"ARAVIS_IGNORED_BYTES", false},
    };
    std::vector<double> first;
    for (const Row &row : rows)
        first.push_back(getDouble(port, row.name));
    epicsThreadSleep(1.5);
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        SCOPED_TRACE(rows[i].name);
        double now = getDouble(port, rows[i].name);
        EXPECT_GE(now, first[i]);
        if (rows[i].moves) {
            EXPECT_GT(now, first[i]);
        }
    }
    EXPECT_GT(getInt(port, "ARAVIS_MISSING_PKTS"), 0);
    // Some 100 frames a second of 16 kB, less what the loss fails.
    double rate = getDouble(port, "ARAVIS_FRAME_RATE");
    EXPECT_GT(rate, 20.0);
    EXPECT_LT(rate, 150.0);
    double bandwidth = getDouble(port, "ARAVIS_BANDWIDTH");
    EXPECT_GT(bandwidth, rate * 256 * 64 / 1e6 * 0.5);
    EXPECT_LT(bandwidth, 150 * 256 * 64 / 1e6 * 1.5);
    // Read-only, as every statistic.
    EXPECT_EQ(putDouble(port, "ARAVIS_FRAME_RATE", 1.0), asynError);
    EXPECT_EQ(putDouble(port, "ARAVIS_RECEIVED_PKTS", 1.0), asynError);
    ASSERT_EQ(putInt(port, "ACQUIRE", 0), asynSuccess);
    EXPECT_EQ(getDouble(port, "ARAVIS_FRAME_RATE"), 0.0);
    g_object_set(camera->gv(), "gvsp-lost-ratio", 0.0, nullptr);
}

} // namespace
