// A driver left to run on its own, against the GigE Vision simulated camera:
// parameters read back after a reconnection, statistics without good frames,
// automatic reconnection after the camera is killed and restarted, the stream
// watchdog, socket buffer and packet settings, and two cameras in one process.
// Runs only in a private network namespace.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <vector>

#include "aravisTestSupport.h"
#include "epicsThread.h"

using namespace kxtest;

namespace {

const char *kCamera = "Aravis-Fake-GV01";

// The in-process camera (startInProcess) or one in a child process that a
// test can kill.
class Unattended : public GigECameraTest {
protected:
    void startInProcess(const char *port) { start(port); }
    void startInChild(const char *port)
    {
        ASSERT_TRUE(child.start("GV01"));
        d = makeDriver(port, kCamera, 0, 0);
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(KxAravisTestPeer::connectionValid(*d), 1);
        this->port = port;
    }
    GvCameraProcess child;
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
    ASSERT_TRUE(acquire(port, KxImageMultiple, 5));
    ASSERT_GE(getDouble(port, "ARAVIS_COMPLETED"), 5.0);
    EXPECT_EQ(getDouble(port, "ARAVIS_FAILURES"), 0.0);

    // Half the packets lost: some 24 packets a frame, so no frame completes.
    g_object_set(camera->gv(), "gvsp-lost-ratio", 0.5, nullptr);
    size_t good = frames.count();
    ASSERT_EQ(putInt(port, "IMAGE_MODE", KxImageContinuous), asynSuccess);
    ASSERT_EQ(putInt(port, "ACQUIRE", 1), asynSuccess);
    EXPECT_TRUE(waitUntil([&] { return getDouble(port, "ARAVIS_COMPLETED") < 5.0; }, 3.0))
        << "the previous stream's count stayed";
    EXPECT_TRUE(waitUntil([&] { return getDouble(port, "ARAVIS_FAILURES") > 0.0; }, 5.0));
    EXPECT_TRUE(waitUntil([&] { return getInt(port, "ARAVIS_MISSING_PKTS") > 0; }, 5.0));
    EXPECT_TRUE(waitUntil([&] { return getDouble(port, "ARAVIS_RECEIVED_PKTS") > 0.0; }, 5.0));
    // Published again and again while the failures go on.
    double failures = getDouble(port, "ARAVIS_FAILURES");
    EXPECT_TRUE(waitUntil([&] { return getDouble(port, "ARAVIS_FAILURES") > failures; }, 3.0));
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
    ASSERT_TRUE(startStreaming(port, frames, 20, 10.0));
    EXPECT_TRUE(waitUntil([&] { return getDouble(port, "ARAVIS_FAILURES") > 0.0; }, 10.0));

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

// A camera killed while streaming and started again: the driver finds it by
// itself, writes back what clients had set (width, exposure, frame rate), reads
// everything back and resumes continuous acquisition.
TEST_F(Unattended, AutoReconnectRestoresAndResumes)
{
    const char *port = "UN_AUTO";
    ASSERT_NO_FATAL_FAILURE(startInChild(port));
    TraceCapture trace(port, ASYN_TRACE_ERROR);
    ASSERT_EQ(putInt(port, "ARAVIS_AUTO_RECONNECT", 1), asynSuccess);
    ASSERT_EQ(putDouble(port, "ARAVIS_RECONNECT_PERIOD", 0.5), asynSuccess);
    ASSERT_EQ(putInt(port, "SIZE_X", 200), asynSuccess);
    ASSERT_EQ(putInt(port, "SIZE_Y", 50), asynSuccess);
    ASSERT_EQ(putDouble(port, "ACQ_TIME", 0.002), asynSuccess);
    ASSERT_EQ(putDouble(port, "ACQ_PERIOD", 0.02), asynSuccess);
    FrameCollector frames(port);
    ASSERT_TRUE(startStreaming(port, frames, 3, 5.0));
    EXPECT_EQ(getString(port, "ARAVIS_LAST_LOSS"), "");

    child.kill();
    ASSERT_TRUE(waitUntil([&] { return getInt(port, "ARAVIS_LOSSES") == 1; }, 15.0)) << "no control-lost";
    EXPECT_TRUE(waitUntil([&] { return getInt(port, "STATUS") == KxStatusDisconnected; }, 2.0));
    EXPECT_NE(getString(port, "ARAVIS_LAST_LOSS"), "");
    // While the camera is away the attempts go on and say so.
    EXPECT_TRUE(trace.waitFor("KxAravis:reconnect: attempt 1 to reach camera 'Aravis-Fake-GV01' failed", 15.0))
        << trace.text();
    EXPECT_EQ(getInt(port, "ARAVIS_RECONNECTIONS"), 0);
    size_t before = frames.count();

    // A fresh camera: its own width, exposure and frame rate.
    ASSERT_TRUE(child.start("GV01"));
    ASSERT_TRUE(waitUntil([&] { return getInt(port, "ARAVIS_RECONNECTIONS") == 1; }, 15.0)) << trace.text();
    EXPECT_EQ(KxAravisTestPeer::connectionValid(*d), 1);
    EXPECT_EQ(getInt(port, "SIZE_X"), 200);
    EXPECT_EQ(getInt(port, "SIZE_Y"), 50);
    EXPECT_NEAR(getDouble(port, "ACQ_TIME"), 0.002, 1e-9);
    EXPECT_NEAR(getDouble(port, "ACQ_PERIOD"), 0.02, 1e-9);
    EXPECT_EQ(getInt(port, "ACQUIRE"), 1);
    EXPECT_EQ(getInt(port, "STATUS"), KxStatusAcquire);
    ASSERT_TRUE(frames.waitFrames(before + 3, 5.0)) << "acquisition did not resume";
    std::vector<Frame> all = frames.frames();
    EXPECT_EQ(all.back().dims[0], 200u);
    EXPECT_EQ(all.back().dims[1], 50u);
    ASSERT_EQ(putInt(port, "ACQUIRE", 0), asynSuccess);
    ASSERT_EQ(putInt(port, "ARAVIS_AUTO_RECONNECT", 0), asynSuccess);
}

// A loss during a multiple-image acquisition: reported, and the driver stays
// idle once the camera is back. Settings writes are taken while disconnected,
// refused when invalid, and the counters are read-only.
TEST_F(Unattended, AutoReconnectLeavesCountedAcquisitionIdle)
{
    const char *port = "UN_MULTI";
    ASSERT_NO_FATAL_FAILURE(startInChild(port));
    TraceCapture trace(port, ASYN_TRACE_ERROR);
    ASSERT_EQ(putInt(port, "ARAVIS_AUTO_RECONNECT", 1), asynSuccess);
    ASSERT_EQ(putDouble(port, "ARAVIS_RECONNECT_PERIOD", 0.5), asynSuccess);
    ASSERT_EQ(putInt(port, "SIZE_X", 64), asynSuccess);
    ASSERT_EQ(putInt(port, "SIZE_Y", 64), asynSuccess);
    FrameCollector frames(port);
    ASSERT_EQ(putInt(port, "IMAGE_MODE", KxImageMultiple), asynSuccess);
    ASSERT_EQ(putInt(port, "NUM_IMAGES", 100000), asynSuccess);
    ASSERT_EQ(putInt(port, "ACQUIRE", 1), asynSuccess);
    ASSERT_TRUE(frames.waitFrames(3, 5.0));

    child.kill();
    ASSERT_TRUE(waitUntil([&] { return getInt(port, "STATUS") == KxStatusDisconnected; }, 15.0));
    EXPECT_TRUE(trace.waitFor("the camera loss interrupted a multiple acquisition after ", 2.0)) << trace.text();
    EXPECT_EQ(getInt(port, "ACQUIRE"), 0);

    struct Row {
        const char *name;
        double value;
        asynStatus status;
    } rows[] = {
        {"ARAVIS_RECONNECT_PERIOD", 0.0, asynError},  {"ARAVIS_RECONNECT_PERIOD", NAN, asynError},
        {"ARAVIS_WATCHDOG", -1.0, asynError},         {"ARAVIS_WATCHDOG", 0.05, asynError},
        {"ARAVIS_WATCHDOG", 0.0, asynSuccess},        {"ARAVIS_RECONNECT_PERIOD", 0.5, asynSuccess},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.name) + " " + std::to_string(row.value));
        EXPECT_EQ(putDouble(port, row.name, row.value), row.status);
    }
    EXPECT_EQ(putInt(port, "ARAVIS_AUTO_RECONNECT", 2), asynError);
    EXPECT_EQ(putInt(port, "ARAVIS_RECONNECTIONS", 5), asynError);
    EXPECT_EQ(putInt(port, "ARAVIS_LOSSES", 0), asynError);
    EXPECT_EQ(putInt(port, "ARAVIS_STALLS", 0), asynError);
    EXPECT_EQ(getDouble(port, "ARAVIS_RECONNECT_PERIOD"), 0.5);

    ASSERT_TRUE(child.start("GV01"));
    ASSERT_TRUE(waitUntil([&] { return getInt(port, "ARAVIS_RECONNECTIONS") == 1; }, 15.0)) << trace.text();
    size_t after = frames.count();
    EXPECT_TRUE(nothingHappensFor([&] { return frames.count() != after; }, 0.5)) << "frames after the reconnection";
    EXPECT_EQ(getInt(port, "ACQUIRE"), 0);
    EXPECT_EQ(getInt(port, "STATUS"), KxStatusIdle);
    EXPECT_EQ(frames.count(), after);
    // Switched off, a second loss stays a loss: counted and shown, nothing else.
    ASSERT_EQ(putInt(port, "ARAVIS_AUTO_RECONNECT", 0), asynSuccess);
    child.kill();
    ASSERT_TRUE(waitUntil([&] { return getInt(port, "ARAVIS_LOSSES") == 2; }, 15.0));
    EXPECT_TRUE(nothingHappensFor([&] { return getInt(port, "ARAVIS_RECONNECTIONS") != 1; }, 1.0));
    EXPECT_EQ(getInt(port, "ARAVIS_RECONNECTIONS"), 1);
    EXPECT_EQ(getInt(port, "STATUS"), KxStatusDisconnected);
    EXPECT_EQ(getInt(port, "ACQUIRE"), 0);
}

// Periods longer than the clock can count mean never: the watchdog leaves a
// running stream alone and, once the camera is lost, the first attempt is the
// only one; the period reads as a number in the lines. A reset made while the
// attempts wait reconnects and resumes the continuous acquisition, as an
// attempt would have, unless a client stopped it while the camera was away.
TEST_F(Unattended, PeriodsBeyondTheClockMeanNever)
{
    const char *port = "UN_NEVER";
    ASSERT_NO_FATAL_FAILURE(startInChild(port));
    TraceCapture trace(port, ASYN_TRACE_ERROR);
    ASSERT_EQ(putInt(port, "ARAVIS_AUTO_RECONNECT", 1), asynSuccess);
    ASSERT_EQ(putDouble(port, "ARAVIS_RECONNECT_PERIOD", 1e300), asynSuccess);
    ASSERT_EQ(putDouble(port, "ARAVIS_WATCHDOG", 1e300), asynSuccess);
    ASSERT_EQ(putInt(port, "SIZE_X", 64), asynSuccess);
    ASSERT_EQ(putInt(port, "SIZE_Y", 64), asynSuccess);
    FrameCollector frames(port);
    ASSERT_TRUE(startStreaming(port, frames, 3, 5.0));
    EXPECT_TRUE(nothingHappensFor([&] { return getInt(port, "ARAVIS_STALLS") != 0; }, 1.5));
    EXPECT_EQ(getInt(port, "ARAVIS_STALLS"), 0);

    child.kill();
    ASSERT_TRUE(waitUntil([&] { return getInt(port, "ARAVIS_LOSSES") == 1; }, 15.0)) << "no control-lost";
    ASSERT_TRUE(trace.waitFor("KxAravis:reconnect: attempt 1 to reach camera 'Aravis-Fake-GV01' failed", 15.0))
        << trace.text();
    // An absent camera takes about a second to look for: a second attempt
    // would have been made within this time.
    EXPECT_TRUE(nothingHappensFor([&] { return trace.text().find("attempt 2 ") != std::string::npos; }, 3.0));
    EXPECT_EQ(trace.text().find("attempt 2 "), std::string::npos) << trace.text();
    EXPECT_EQ(trace.text().find("still unreachable"), std::string::npos) << trace.text();
    EXPECT_EQ(getInt(port, "STATUS"), KxStatusDisconnected);
    for (const char *line : {"trying to reconnect every 1e+300 s\n", "; next in 1e+300 s\n"})
        EXPECT_NE(trace.text().find(line), std::string::npos) << line << "\n" << trace.text();

    ASSERT_TRUE(child.start("GV01"));
    size_t before = frames.count();
    ASSERT_EQ(putInt(port, "ARAVIS_RESET", 1), asynSuccess);
    EXPECT_EQ(KxAravisTestPeer::connectionValid(*d), 1);
    EXPECT_EQ(getInt(port, "ACQUIRE"), 1);
    EXPECT_EQ(getInt(port, "STATUS"), KxStatusAcquire);
    ASSERT_TRUE(frames.waitFrames(before + 3, 5.0)) << "acquisition did not resume";
    // The supervisor, woken after the reset, leaves the resumed capture alone.
    EXPECT_TRUE(nothingHappensFor([&] { return getInt(port, "STATUS") != KxStatusAcquire; }, 0.5));
    EXPECT_EQ(getInt(port, "STATUS"), KxStatusAcquire);

    // A stop while the camera is away is the client's last word: the
    // reconnection does not resume what it stopped.
    child.kill();
    ASSERT_TRUE(waitUntil([&] { return getInt(port, "ARAVIS_LOSSES") == 2; }, 15.0)) << "no control-lost";
    ASSERT_TRUE(waitUntil([&] { return getInt(port, "STATUS") == KxStatusDisconnected; }, 2.0));
    ASSERT_EQ(putInt(port, "ACQUIRE", 0), asynSuccess);
    EXPECT_EQ(getInt(port, "STATUS"), KxStatusIdle);
    ASSERT_TRUE(child.start("GV01"));
    ASSERT_EQ(putInt(port, "ARAVIS_RESET", 1), asynSuccess);
    before = frames.count();
    epicsThreadSleep(0.5);
    EXPECT_EQ(getInt(port, "ACQUIRE"), 0);
    EXPECT_EQ(getInt(port, "STATUS"), KxStatusIdle);
    EXPECT_EQ(frames.count(), before);
    ASSERT_EQ(putInt(port, "ARAVIS_AUTO_RECONNECT", 0), asynSuccess);
}

// A stream that stops delivering while the camera lives (here the camera's
// acquisition is stopped through its register): with the watchdog off nothing
// happens; switched on, capture is restarted and frames come again.
TEST_F(Unattended, WatchdogRestartsAStalledStream)
{
    startInProcess("UN_WATCHDOG");
    ASSERT_EQ(putInt(port, "SIZE_X", 64), asynSuccess);
    ASSERT_EQ(putInt(port, "SIZE_Y", 64), asynSuccess);
    writeRegister(ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, 20000);
    TraceCapture trace(port, ASYN_TRACE_ERROR);
    FrameCollector frames(port);
    ASSERT_TRUE(startStreaming(port, frames, 3, 5.0));

    writeRegister(ARV_FAKE_CAMERA_REGISTER_ACQUISITION, 0);
    epicsThreadSleep(0.3);
    size_t stalled = frames.count();
    EXPECT_TRUE(nothingHappensFor([&] { return frames.count() != stalled; }, 1.5));
    EXPECT_EQ(frames.count(), stalled);
    EXPECT_EQ(getInt(port, "ARAVIS_STALLS"), 0);

    ASSERT_EQ(putDouble(port, "ARAVIS_WATCHDOG", 1.0), asynSuccess);
    EXPECT_TRUE(waitUntil([&] { return getInt(port, "ARAVIS_STALLS") >= 1; }, 5.0));
    EXPECT_TRUE(frames.waitFrames(stalled + 3, 5.0)) << "capture was not restarted";
    EXPECT_NE(trace.text().find("KxAravis:watchdog: no buffer for "), std::string::npos) << trace.text();
    EXPECT_TRUE(trace.waitFor("KxAravis:watchdog: the stream delivers again after 1 restart\n", 3.0))
        << trace.text();
    EXPECT_EQ(getInt(port, "ACQUIRE"), 1);
    EXPECT_EQ(getInt(port, "STATUS"), KxStatusAcquire);
    // A stream that delivers is left alone.
    int stalls = getInt(port, "ARAVIS_STALLS");
    EXPECT_TRUE(nothingHappensFor([&] { return getInt(port, "ARAVIS_STALLS") != stalls; }, 1.5));
    EXPECT_EQ(getInt(port, "ARAVIS_STALLS"), stalls);
    ASSERT_EQ(putInt(port, "ACQUIRE", 0), asynSuccess);
    ASSERT_EQ(putDouble(port, "ARAVIS_WATCHDOG", 0.0), asynSuccess);
}

// The recommended unattended setup (automatic reconnection and the watchdog)
// on a camera that hangs while streaming: the watchdog's restart meets the
// camera's time-out, the loss follows, and once the camera runs again the
// continuous acquisition resumes by itself, ACQUIRE never having gone to 0.
TEST_F(Unattended, HangingCameraResumesWithWatchdogAndReconnection)
{
    const char *port = "UN_HANG";
    GvCameraProcess child;
    ASSERT_TRUE(child.start("GV01"));
    KxAravis *d = makeDriver(port, kCamera, 0, 0);
    ASSERT_NE(d, nullptr);
    TraceCapture trace(port, ASYN_TRACE_ERROR);
    ASSERT_EQ(putInt(port, "ARAVIS_AUTO_RECONNECT", 1), asynSuccess);
    ASSERT_EQ(putDouble(port, "ARAVIS_RECONNECT_PERIOD", 0.5), asynSuccess);
    ASSERT_EQ(putDouble(port, "ARAVIS_WATCHDOG", 2.0), asynSuccess);
    ASSERT_EQ(putInt(port, "SIZE_X", 64), asynSuccess);
    ASSERT_EQ(putInt(port, "SIZE_Y", 64), asynSuccess);
    FrameCollector frames(port, 0);
    ASSERT_EQ(putInt(port, "IMAGE_MODE", KxImageContinuous), asynSuccess);
    ASSERT_EQ(putInt(port, "ACQUIRE", 1), asynSuccess);
    ASSERT_TRUE(frames.waitFrames(3, 5.0));

    child.freeze();
    bool everIdle = false;
    auto acquireStays = [&](double seconds) {
        for (double waited = 0; waited < seconds; waited += 0.05) {
            everIdle = everIdle || getInt(port, "ACQUIRE") == 0;
            epicsThreadSleep(0.05);
        }
    };
    acquireStays(9.0);
    EXPECT_GE(getInt(port, "ARAVIS_STALLS"), 1) << trace.text();
    size_t before = frames.count();
    child.thaw();
    EXPECT_TRUE(waitUntil([&] {
        everIdle = everIdle || getInt(port, "ACQUIRE") == 0;
        return frames.count() >= before + 5;
    }, 20.0)) << "acquisition did not resume\n" << trace.text();
    EXPECT_FALSE(everIdle) << "ACQUIRE went to 0\n" << trace.text();
    EXPECT_EQ(getInt(port, "ACQUIRE"), 1);
    EXPECT_TRUE(waitUntil([&] { return getInt(port, "STATUS") == KxStatusAcquire; }, 2.0));
    ASSERT_EQ(putInt(port, "ACQUIRE", 0), asynSuccess);
    ASSERT_EQ(putDouble(port, "ARAVIS_WATCHDOG", 0.0), asynSuccess);
    ASSERT_EQ(putInt(port, "ARAVIS_AUTO_RECONNECT", 0), asynSuccess);
}

long long rmemMax()
{
    long long value = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> value;
    return value;
}

// The receive-buffer size of every datagram socket of this process, as the
// kernel reports it (twice the size asked for).
std::vector<int> datagramReceiveBuffers()
{
    std::vector<int> sizes;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return sizes;
    while (dirent *entry = readdir(dir)) {
        int fd = atoi(entry->d_name), type = 0, size = 0;
        socklen_t length = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_DGRAM)
            continue;
        length = sizeof size;
        if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) == 0)
            sizes.push_back(size);
    }
    closedir(dir);
    return sizes;
}

// A socket buffer larger than the kernel allows is asked for as set and
// warned about once, with the command that raises the limit; the machine's own
// limit is never touched. The negotiated packet size is published, and the
// inter-packet delay set reaches the camera.
TEST_F(Unattended, StreamTuning)
{
    startInProcess("UN_TUNING");
    EXPECT_EQ(getInt(port, "ARAVIS_PACKET_SIZE"), 1400);
    ArvStream *stream = KxAravisTestPeer::stream(*d);
    int mode = -1, size = -1;
    g_object_get(stream, "socket-buffer", &mode, "socket-buffer-size", &size, nullptr);
    EXPECT_EQ(mode, ARV_GV_STREAM_SOCKET_BUFFER_FIXED) << "aravis's default stays";
    EXPECT_EQ(size, 0);

    const long long limit = rmemMax();
    ASSERT_GT(limit, 0);
    const int asked = static_cast<int>(limit + 1024 * 1024);
    testing::internal::CaptureStderr();
    ASSERT_EQ(putInt(port, "ARAVIS_SOCKET_BUFFER_SIZE", asked), asynSuccess);
    ASSERT_EQ(putInt(port, "ARAVIS_RESET", 1), asynSuccess);
    ASSERT_EQ(putInt(port, "ACQUIRE", 1), asynSuccess); // a stop makes a second stream
    ASSERT_EQ(putInt(port, "ACQUIRE", 0), asynSuccess);
    std::string console = testing::internal::GetCapturedStderr();
    std::string warning = "KxAravis: UN_TUNING: the stream asks for a socket buffer of " + std::to_string(asked) +
                          " bytes but the kernel caps it at net.core.rmem_max = " + std::to_string(limit) +
                          " bytes; raise the limit with: sysctl -w net.core.rmem_max=" + std::to_string(asked) + "\n";
    size_t at = console.find(warning);
    EXPECT_NE(at, std::string::npos) << console;
    EXPECT_EQ(console.find(warning, at + 1), std::string::npos) << "warned twice";
    stream = KxAravisTestPeer::stream(*d);
    g_object_get(stream, "socket-buffer", &mode, "socket-buffer-size", &size, nullptr);
    EXPECT_EQ(size, asked);
    EXPECT_EQ(rmemMax(), limit);

    // Automatic mode asks for the frame size, here well below the limit.
    ASSERT_EQ(putInt(port, "ARAVIS_SOCKET_BUFFER", ARV_GV_STREAM_SOCKET_BUFFER_AUTO), asynSuccess);
    ASSERT_EQ(putInt(port, "ARAVIS_SOCKET_BUFFER_SIZE", 0), asynSuccess);
    testing::internal::CaptureStderr();
    ASSERT_EQ(putInt(port, "ARAVIS_RESET", 1), asynSuccess);
    console = testing::internal::GetCapturedStderr();
    EXPECT_EQ(console.find("rmem_max"), std::string::npos) << console;
    g_object_get(KxAravisTestPeer::stream(*d), "socket-buffer", &mode, nullptr);
    EXPECT_EQ(mode, ARV_GV_STREAM_SOCKET_BUFFER_AUTO);

    // Written while acquiring, a socket size reaches the running stream, which
    // resizes its socket before the next frames.
    const int fixed = 150001;
    ASSERT_LT(fixed, limit);
    ASSERT_EQ(putInt(port, "ARAVIS_SOCKET_BUFFER", ARV_GV_STREAM_SOCKET_BUFFER_FIXED), asynSuccess);
    ASSERT_EQ(putInt(port, "IMAGE_MODE", KxImageContinuous), asynSuccess);
    FrameCollector frames(port, 0);
    ASSERT_EQ(putInt(port, "ACQUIRE", 1), asynSuccess);
    ASSERT_TRUE(frames.waitFrames(2, 5.0));
    stream = KxAravisTestPeer::stream(*d);
    ASSERT_EQ(putInt(port, "ARAVIS_SOCKET_BUFFER_SIZE", fixed), asynSuccess);
    g_object_get(stream, "socket-buffer", &mode, "socket-buffer-size", &size, nullptr);
    EXPECT_EQ(mode, ARV_GV_STREAM_SOCKET_BUFFER_FIXED);
    EXPECT_EQ(size, fixed);
    ASSERT_TRUE(frames.waitFrames(frames.count() + 2, 5.0));
    EXPECT_EQ(KxAravisTestPeer::stream(*d), stream) << "capture was restarted";
    std::vector<int> sizes = datagramReceiveBuffers();
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), 2 * fixed), sizes.end()) << "no socket of the size asked for";
    ASSERT_EQ(putInt(port, "ACQUIRE", 0), asynSuccess);

    EXPECT_EQ(putInt(port, "ARAVIS_SOCKET_BUFFER", 2), asynError);
    EXPECT_EQ(putInt(port, "ARAVIS_SOCKET_BUFFER_SIZE", -1), asynError);
    EXPECT_EQ(putInt(port, "ARAVIS_PACKET_SIZE", 9000), asynError);

    // The inter-packet delay goes to the camera at once and at every connection.
    auto packetDelay = [&] {
        d->lock();
        gint64 delay = arv_camera_gv_get_packet_delay(KxAravisTestPeer::camera(*d), nullptr);
        d->unlock();
        return delay;
    };
    EXPECT_EQ(getInt(port, "ARAVIS_PACKET_DELAY"), -1) << "the camera's own delay by default";
    ASSERT_EQ(putInt(port, "ARAVIS_PACKET_DELAY", 3000), asynSuccess);
    EXPECT_EQ(packetDelay(), 3000);
    d->lock();
    arv_camera_gv_set_packet_delay(KxAravisTestPeer::camera(*d), 0, nullptr);
    d->unlock();
    ASSERT_EQ(packetDelay(), 0);
    ASSERT_EQ(putInt(port, "ARAVIS_RESET", 1), asynSuccess);
    EXPECT_EQ(packetDelay(), 3000);
    EXPECT_EQ(putInt(port, "ARAVIS_PACKET_DELAY", -2), asynError);
}

// Two drivers, each on its own camera (127.0.0.1 and 127.0.0.2), streaming at
// once: one camera is lost and comes back while the other streams on.
TEST_F(Unattended, TwoCamerasOneLost)
{
    ASSERT_TRUE(addLoopbackAddress("127.0.0.2"));
    GvCameraProcess first, second;
    ASSERT_TRUE(first.start("GV01"));
    ASSERT_TRUE(second.start("GV02", "", "127.0.0.2"));
    KxAravis *a = makeDriver("UN_TWO_A", "Aravis-Fake-GV01", 0, 0);
    KxAravis *b = makeDriver("UN_TWO_B", "Aravis-Fake-GV02", 0, 0);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(KxAravisTestPeer::connectionValid(*a), 1);
    ASSERT_EQ(KxAravisTestPeer::connectionValid(*b), 1);
    FrameCollector framesA("UN_TWO_A"), framesB("UN_TWO_B");
    for (const char *port : {"UN_TWO_A", "UN_TWO_B"}) {
        ASSERT_EQ(putInt(port, "ARAVIS_AUTO_RECONNECT", 1), asynSuccess);
        ASSERT_EQ(putDouble(port, "ARAVIS_RECONNECT_PERIOD", 0.5), asynSuccess);
        ASSERT_EQ(putInt(port, "SIZE_X", 128), asynSuccess);
        ASSERT_EQ(putInt(port, "SIZE_Y", 64), asynSuccess);
        ASSERT_EQ(putInt(port, "IMAGE_MODE", KxImageContinuous), asynSuccess);
        ASSERT_EQ(putInt(port, "ACQUIRE", 1), asynSuccess);
    }
    ASSERT_TRUE(framesA.waitFrames(5, 5.0));
    ASSERT_TRUE(framesB.waitFrames(5, 5.0));
    EXPECT_EQ(getString("UN_TWO_A", "SERIAL_NUMBER"), "GV01");
    EXPECT_EQ(getString("UN_TWO_B", "SERIAL_NUMBER"), "GV02");

    second.kill();
    ASSERT_TRUE(waitUntil([&] { return getInt("UN_TWO_B", "STATUS") == KxStatusDisconnected; }, 15.0));
    size_t aDuring = framesA.count();
    EXPECT_TRUE(framesA.waitFrames(aDuring + 10, 5.0)) << "the other camera stopped streaming";
    ASSERT_TRUE(second.start("GV02", "", "127.0.0.2"));
    ASSERT_TRUE(waitUntil([&] { return getInt("UN_TWO_B", "ARAVIS_RECONNECTIONS") == 1; }, 15.0));
    size_t bAfter = framesB.count();
    EXPECT_TRUE(framesB.waitFrames(bAfter + 5, 5.0)) << "the lost camera did not resume";
    size_t aAfter = framesA.count();
    EXPECT_TRUE(framesA.waitFrames(aAfter + 5, 5.0));
    EXPECT_EQ(getInt("UN_TWO_A", "ARAVIS_LOSSES"), 0);
    EXPECT_EQ(getInt("UN_TWO_A", "ARAVIS_RECONNECTIONS"), 0);
    EXPECT_EQ(getString("UN_TWO_B", "SERIAL_NUMBER"), "GV02");
    for (const char *port : {"UN_TWO_A", "UN_TWO_B"}) {
        EXPECT_EQ(putInt(port, "ACQUIRE", 0), asynSuccess);
        EXPECT_EQ(putInt(port, "ARAVIS_AUTO_RECONNECT", 0), asynSuccess);
    }
}

} // namespace
