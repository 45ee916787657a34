// Connection life of a driver on a GigE Vision camera in a child process: absent
// at start-up, appearing later, lost while streaming (the child is killed, as a
// pulled plug), and back again. Runs only in a private network namespace.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "aravisTestSupport.h"
#include "epicsThread.h"

using namespace kxtest;

namespace {

const char *kCamera = "Aravis-Fake-GV01";

class Connection : public testing::Test {
protected:
    void SetUp() override { KX_REQUIRE_PRIVATE_NETWORK(); }
};

TEST_F(Connection, AbsentCameraThenReset)
{
    const char *port = "CONN_ABSENT";
    KxAravis *d = makeDriver(port, kCamera, 0, 0);
    ASSERT_NE(d, nullptr) << "the port exists without a camera";
    EXPECT_EQ(KxAravisTestPeer::connectionValid(*d), 0);
    EXPECT_EQ(KxAravisTestPeer::camera(*d), nullptr);

    // Features made while disconnected are bound later.
    auto width = client(port, "GC_I_Width");
    ASSERT_TRUE(width);
    ASSERT_GT(KxAravisTestPeer::featureCount(*d), 0u);
    for (size_t i = 0; i < KxAravisTestPeer::featureCount(*d); i++)
        EXPECT_FALSE(KxAravisTestPeer::feature(*d, i)->isImplemented());

    TraceCapture trace(port, ASYN_TRACE_ERROR | ASYN_TRACEIO_DRIVER);
    struct Row {
        const char *name;
        int value;
        int status; // Status afterwards
        bool message;
    } rows[] = {
        {"ARAVIS_MISSING_PKTS", 5, KxStatusIdle, true},        // read-only, connected or not
        {"ARAVIS_SHIFT_BITS", 4, KxStatusIdle, true},          // unchanged value: Status stays
        {"ARAVIS_CONNECTION", 1, KxStatusDisconnected, false}, // holds no value: counts as a change
        {"ARAVIS_SHIFT_BITS", 5, KxStatusDisconnected, true},
    };
    ASSERT_EQ(getInt(port, "STATUS"), KxStatusIdle);
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.name) + " " + std::to_string(row.value));
        auto c = client(port, row.name);
        size_t mark = trace.mark();
        EXPECT_EQ(c->writeInt32(row.value), asynError);
        std::string expected = "KxAravis:writeInt32 error, status=3 function=" + std::to_string(c->reason()) +
                               " " + row.name + ", value=" + std::to_string(row.value) + "\n";
        if (row.message)
            EXPECT_NE(trace.since(mark).find(expected), std::string::npos) << trace.since(mark);
        else
            EXPECT_EQ(trace.since(mark), "");
        EXPECT_EQ(getInt(port, "STATUS"), row.status);
    }
    EXPECT_EQ(getInt(port, "ARAVIS_SHIFT_BITS"), 4) << "a refused value is not stored";
    // Every other kind of write is refused as well, and nothing is stored.
    auto period = client(port, "ACQ_PERIOD");
    const std::string before = shownValue(*period);
    EXPECT_EQ(period->writeFloat64(0.05), asynError);
    EXPECT_EQ(shownValue(*period), before);
    EXPECT_EQ(width->writeInt64(128), asynError);

    // A reset without a camera fails with the messages of the connection.
    size_t mark = trace.mark();
    EXPECT_EQ(putInt(port, "ARAVIS_RESET", 1), asynError);
    EXPECT_NE(trace.since(mark).find("KxAravis:makeCameraObject: No camera found, err="), std::string::npos)
        << trace.since(mark);

    GvCameraProcess camera;
    ASSERT_TRUE(camera.start("GV01"));
    ASSERT_EQ(putInt(port, "ARAVIS_RESET", 0), asynSuccess);
    EXPECT_EQ(KxAravisTestPeer::connectionValid(*d), 1);
    EXPECT_EQ(getInt(port, "STATUS"), KxStatusIdle);
    arvFeature *widthFeature = nullptr;
    for (size_t i = 0; i < KxAravisTestPeer::featureCount(*d); i++)
        if (KxAravisTestPeer::feature(*d, i)->getFeatureName() == "Width")
            widthFeature = KxAravisTestPeer::feature(*d, i);
    ASSERT_NE(widthFeature, nullptr);
    EXPECT_TRUE(widthFeature->isImplemented());
    epicsInt64 w = 0;
    ASSERT_EQ(width->writeInt64(64), asynSuccess);
    ASSERT_EQ(width->readInt64(&w), asynSuccess);
    EXPECT_EQ(w, 64);

    FrameCollector frames(port);
    ASSERT_TRUE(acquire(port, KxImageMultiple, 3));
    EXPECT_EQ(frames.count(), 3u);
}

// The standard parameters are bound when the camera first connects, however
// late: a camera absent when the records bound their parameters, connected
// later by a reset or by automatic reconnection, gets SIZE_X, ACQ_TIME … read
// back and written through, as if it had been there from the start.
TEST_F(Connection, StandardParametersBoundAtTheFirstConnection)
{
    struct Row {
        const char *port;
        const char *serial; // one camera each: a driver never finds the other's
        bool automatic;
    } rows[] = {{"CONN_LATE_RESET", "GV01", false}, {"CONN_LATE_AUTO", "GV02", true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.port);
        const std::string name = std::string("Aravis-Fake-") + row.serial;
        KxAravis *d = makeDriver(row.port, name.c_str(), 0, 0);
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(KxAravisTestPeer::connectionValid(*d), 0);
        auto sizeX = client(row.port, "SIZE_X"); // the first binding, without a camera
        ASSERT_TRUE(sizeX);
        if (row.automatic) {
            ASSERT_EQ(putDouble(row.port, "ARAVIS_RECONNECT_PERIOD", 0.2), asynSuccess);
            ASSERT_EQ(putInt(row.port, "ARAVIS_AUTO_RECONNECT", 1), asynSuccess);
        }

        auto camera = std::make_unique<GvCamera>(row.serial);
        ASSERT_TRUE(camera->running());
        if (row.automatic) {
            for (int i = 0; i < 200 && getInt(row.port, "ARAVIS_RECONNECTIONS") == 0; i++)
                epicsThreadSleep(0.05);
            ASSERT_EQ(getInt(row.port, "ARAVIS_RECONNECTIONS"), 1);
            ASSERT_EQ(putInt(row.port, "ARAVIS_AUTO_RECONNECT", 0), asynSuccess);
        } else {
            ASSERT_EQ(putInt(row.port, "ARAVIS_RESET", 1), asynSuccess);
        }
        ASSERT_EQ(KxAravisTestPeer::connectionValid(*d), 1);

        EXPECT_EQ(getInt(row.port, "SIZE_X"), 512) << "not read back from the camera";
        EXPECT_EQ(getString(row.port, "SERIAL_NUMBER"), row.serial);
        ASSERT_EQ(putInt(row.port, "SIZE_X", 48), asynSuccess);
        ASSERT_EQ(putDouble(row.port, "ACQ_TIME", 0.004), asynSuccess);
        guint32 reg = 0;
        arv_fake_camera_read_register(camera->fake(), ARV_FAKE_CAMERA_REGISTER_WIDTH, &reg);
        EXPECT_EQ(reg, 48u) << "SIZE_X did not reach the camera";
        EXPECT_EQ(getInt(row.port, "SIZE_X"), 48);
        auto exposure = client(row.port, "GC_D_ExposureTimeAbs");
        ASSERT_TRUE(exposure);
        EXPECT_EQ(shownValue(*exposure), "0.004") << "ACQ_TIME did not reach the camera";
    }
}

// A camera that dies while streaming: aravis's "control-lost" clears the
// connection, nothing crashes, integer writes are refused, and a reset once the
// camera is back makes acquisition possible again.
TEST_F(Connection, LostWhileStreamingThenBack)
{
    const char *port = "CONN_LOST";
    GvCameraProcess camera;
    ASSERT_TRUE(camera.start("GV01"));
    KxAravis *d = makeDriver(port, kCamera, 0, 0);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(KxAravisTestPeer::connectionValid(*d), 1);
    ASSERT_EQ(putInt(port, "SIZE_X", 64), asynSuccess);
    ASSERT_EQ(putInt(port, "SIZE_Y", 64), asynSuccess);
    FrameCollector frames(port);
    ASSERT_TRUE(startStreaming(port, frames, 3, 5.0));

    // Writes of every type to the lost camera fail at once, with the reason,
    // instead of waiting out the time-outs of a dead camera with the port lock
    // held; the parameters keep their values. Strings of the framework's own
    // are only stored.
    struct Write {
        const char *param;
        std::function<asynStatus(asynParamClient &)> write;
        asynStatus status;
    } writes[] = {
        {"GAIN", [](asynParamClient &c) { return c.writeFloat64(3.5); }, asynError},
        {"ACQ_TIME", [](asynParamClient &c) { return c.writeFloat64(0.02); }, asynError},
        {"ACQ_PERIOD", [](asynParamClient &c) { return c.writeFloat64(0.2); }, asynError},
        {"GC_D_ExposureTimeAbs", [](asynParamClient &c) { return c.writeFloat64(300); }, asynError},
        {"GC_I_Width", [](asynParamClient &c) { return c.writeInt64(32); }, asynError},
        {"GC_S_DeviceID", [](asynParamClient &c) { return c.writeOctet("other"); }, asynError},
        {"SIZE_X", [](asynParamClient &c) { return c.writeInt32(32); }, asynError},
        {"STRING_TO_SERVER", [](asynParamClient &c) { return c.writeOctet("note"); }, asynSuccess},
    };
    // Made while connected: binding a new node asks the camera.
    std::map<std::string, std::unique_ptr<asynParamClient>> clients;
    for (const Write &w : writes) {
        clients[w.param] = client(port, w.param);
        ASSERT_TRUE(clients[w.param]) << w.param;
    }

    camera.kill();
    waitUntil([&] { return KxAravisTestPeer::connectionValid(*d) == 0; }, 10.0);
    ASSERT_EQ(KxAravisTestPeer::connectionValid(*d), 0) << "no control-lost within 10 s";
    // Capture was not stopped by the loss itself; Status shows it.
    EXPECT_EQ(getInt(port, "ACQUIRE"), 1);
    EXPECT_TRUE(waitInt(port, "STATUS", KxStatusDisconnected, 5.0));
    // A stop is always taken, so that a client can end what it started; it
    // makes no call to the dead camera, each of which would take seconds.
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(putInt(port, "ACQUIRE", 0), asynSuccess);
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(1));
    EXPECT_EQ(getInt(port, "ACQUIRE"), 0);
    EXPECT_EQ(getInt(port, "STATUS"), KxStatusIdle);
    EXPECT_EQ(putInt(port, "ACQUIRE", 0), asynSuccess) << "a stop of a stopped acquisition too";
    EXPECT_EQ(putInt(port, "ACQUIRE", 1), asynError) << "a start is refused";
    EXPECT_EQ(getInt(port, "ACQUIRE"), 0);

    std::chrono::steady_clock::duration writing{};
    for (const Write &w : writes) {
        SCOPED_TRACE(w.param);
        auto c = clients.at(w.param).get();
        const std::string before = shownValue(*c);
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(w.write(*c), w.status);
        writing += std::chrono::steady_clock::now() - began;
        if (w.status != asynSuccess) {
            EXPECT_EQ(c->errorMessage(), std::string(port) + ": camera disconnected, write refused");
            EXPECT_EQ(shownValue(*c), before);
        }
    }
    // Each write to the dead camera used to take seconds.
    EXPECT_LT(writing, std::chrono::seconds(2));
    EXPECT_EQ(getInt(port, "STATUS"), KxStatusDisconnected);

    ASSERT_TRUE(camera.start("GV01"));
    ASSERT_EQ(putInt(port, "ARAVIS_RESET", 1), asynSuccess);
    ASSERT_EQ(KxAravisTestPeer::connectionValid(*d), 1);
    EXPECT_EQ(getInt(port, "ACQUIRE"), 0);
    EXPECT_EQ(getInt(port, "STATUS"), KxStatusIdle);
    size_t before = frames.count();
    ASSERT_EQ(putInt(port, "SIZE_X", 64), asynSuccess);
    ASSERT_EQ(putInt(port, "SIZE_Y", 64), asynSuccess);
    ASSERT_EQ(putInt(port, "IMAGE_MODE", KxImageMultiple), asynSuccess);
    ASSERT_EQ(putInt(port, "NUM_IMAGES", 2), asynSuccess);
    ASSERT_EQ(putInt(port, "ACQUIRE", 1), asynSuccess);
    EXPECT_TRUE(waitInt(port, "ACQUIRE", 0, 5.0));
    EXPECT_EQ(frames.count(), before + 2);
}

// A loss is published as it happens, with no record or client writing to the
// port: a client that follows STATUS (as a file port does) sees it turn
// Disconnected, with the message and the loss counted.
TEST_F(Connection, LossIsPublishedWithoutAnyWrite)
{
    const char *port = "CONN_QUIET";
    GvCameraProcess camera;
    ASSERT_TRUE(camera.start("GV01"));
    KxAravis *d = makeDriver(port, kCamera, 0, 1);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(KxAravisTestPeer::connectionValid(*d), 1);
    auto status = client(port, "STATUS");
    ASSERT_TRUE(status);
    std::atomic<int> published{-1};
    status->subscribeValue([&](const asynParamValue &v) { published = v.i32; });

    camera.kill();
    waitUntil([&] { return published == KxStatusDisconnected; }, 20.0);
    EXPECT_EQ(published, KxStatusDisconnected) << "the loss was not published within 20 s";
    EXPECT_EQ(getString(port, "STATUS_MESSAGE"), "Camera disconnected");
    EXPECT_EQ(getInt(port, "ARAVIS_LOSSES"), 1);
    status->unsubscribeAll();
}

// A camera without a stream channel: a stop of capture still stops and never
// makes a new camera object; a start fails with Acquire and Status back at idle;
// a reset retries once, at once, on a new camera object, and fails. Once the
// channel is back a reset connects, the features follow the new device, and a
// loss of that camera is noticed like that of the first one.
TEST_F(Connection, StreamRetryOnANewCameraObject)
{
    const char *port = "CONN_RETRY";
    const guint32 kStreamChannelCount = 0x904; // GigE Vision bootstrap register
    auto camera = std::make_unique<GvCamera>("GV01");
    ASSERT_TRUE(camera->running());
    KxAravis *d = makeDriver(port, kCamera, 0, 0);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(KxAravisTestPeer::connectionValid(*d), 1);
    auto width = client(port, "GC_I_Width");
    ASSERT_TRUE(width);
    ArvDevice *firstDevice = KxAravisTestPeer::device(*d);

    TraceCapture trace(port, ASYN_TRACE_ERROR);
    ASSERT_EQ(putInt(port, "IMAGE_MODE", KxImageContinuous), asynSuccess);
    ASSERT_EQ(putInt(port, "ACQUIRE", 1), asynSuccess);
    arv_fake_camera_write_register(camera->fake(), kStreamChannelCount, 0);
    EXPECT_EQ(putInt(port, "ACQUIRE", 0), asynSuccess);
    EXPECT_EQ(getInt(port, "STATUS"), KxStatusIdle);
    EXPECT_EQ(KxAravisTestPeer::device(*d), firstDevice) << "a stop made a new camera object";
    EXPECT_EQ(arv_fake_camera_get_acquisition_status(camera->fake()), 0u);

    size_t mark = trace.mark();
    EXPECT_EQ(putInt(port, "ACQUIRE", 1), asynError);
    EXPECT_NE(trace.since(mark).find("KxAravis:start: no stream to capture with\n"), std::string::npos)
        << trace.since(mark);
    EXPECT_EQ(getInt(port, "ACQUIRE"), 0);
    EXPECT_EQ(getInt(port, "STATUS"), KxStatusIdle);

    mark = trace.mark();
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(putInt(port, "ARAVIS_RESET", 1), asynError);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_NE(trace.since(mark).find("KxAravis:makeStreamObject: Making stream failed, err=No stream channel "
                                     "found, retrying with a new camera object...\n"),
              std::string::npos)
        << trace.since(mark);
    EXPECT_NE(trace.since(mark).find("KxAravis:makeStreamObject: Making stream failed, err=No stream channel "
                                     "found\n"),
              std::string::npos)
        << trace.since(mark);
    // Opening the camera twice over loopback takes a fraction of a second; the
    // retry used to sleep 5 s first, with the port lock held.
    EXPECT_LT(seconds, 3.0) << "the reset waited with the port lock held";
    EXPECT_EQ(KxAravisTestPeer::connectionValid(*d), 0);

    arv_fake_camera_write_register(camera->fake(), kStreamChannelCount, 1);
    ASSERT_EQ(putInt(port, "ARAVIS_RESET", 1), asynSuccess);
    EXPECT_NE(KxAravisTestPeer::stream(*d), nullptr);
    EXPECT_NE(KxAravisTestPeer::device(*d), firstDevice);
    EXPECT_EQ(KxAravisTestPeer::connectionValid(*d), 1);
    ASSERT_EQ(width->writeInt64(96), asynSuccess);
    guint32 reg = 0;
    arv_fake_camera_read_register(camera->fake(), ARV_FAKE_CAMERA_REGISTER_WIDTH, &reg);
    EXPECT_EQ(reg, 96u) << "the feature did not follow the new device";

    camera.reset();
    waitUntil([&] { return KxAravisTestPeer::connectionValid(*d) == 0; }, 10.0);
    EXPECT_EQ(KxAravisTestPeer::connectionValid(*d), 0) << "the loss of the new camera object went unnoticed";
}

// A camera that hangs (the child is stopped, not killed): its sockets stay,
// nothing answers, and each GigE Vision call waits out aravis's time-out and
// retries. The first call that times out makes the driver treat the camera as
// unresponsive: the rest of that operation and the writes queued behind it fail
// at once with the reason, a stop is still taken, and once the camera answers
// again (the supervisor probes it) writes reach it again. No operation keeps
// the port for longer than the camera calls it had to wait for: at most two
// time-outs, as aravis's own heartbeat shares the control channel.
TEST_F(Connection, UnresponsiveCameraFailsFast)
{
    const char *port = "CONN_FROZEN";
    GvCameraProcess camera;
    ASSERT_TRUE(camera.start("GV01"));
    KxAravis *d = makeDriver(port, kCamera, 0, 0);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(KxAravisTestPeer::connectionValid(*d), 1);
    TraceCapture trace(port, ASYN_TRACE_ERROR);
    ASSERT_EQ(putInt(port, "SIZE_X", 64), asynSuccess);
    ASSERT_EQ(putInt(port, "SIZE_Y", 64), asynSuccess);
    FrameCollector frames(port);
    ASSERT_EQ(putInt(port, "IMAGE_MODE", KxImageContinuous), asynSuccess);
    ASSERT_EQ(putInt(port, "ACQUIRE", 1), asynSuccess);
    ASSERT_TRUE(frames.waitFrames(3, 5.0));

    // aravis 0.8 gives a GigE Vision transaction 5 tries of 500 ms; a call may
    // also wait for the heartbeat's own transaction on the control channel.
    const double kCallSeconds = 2.5;
    const double bound = 2 * kCallSeconds + 0.5;

    // Five writes queued at once, a geometry write among them while streaming.
    struct Write {
        const char *param;
        std::function<asynStatus(asynParamClient &)> write;
    } writes[] = {
        {"SIZE_X", [](asynParamClient &c) { return c.writeInt32(32); }},
        {"GAIN", [](asynParamClient &c) { return c.writeFloat64(3.5); }},
        {"ACQ_TIME", [](asynParamClient &c) { return c.writeFloat64(0.02); }},
        {"GC_I_Width", [](asynParamClient &c) { return c.writeInt64(48); }},
        {"ACQ_PERIOD", [](asynParamClient &c) { return c.writeFloat64(0.2); }},
    };
    std::vector<std::unique_ptr<asynParamClient>> clients;
    for (const Write &w : writes) {
        clients.push_back(client(port, w.param));
        ASSERT_TRUE(clients.back()) << w.param;
    }
    // Made before: binding a node asks the camera. The camera keeps our control
    // through the hang (its heartbeat time-out, 3 s by default, would end it).
    const guint32 kHeartbeatTimeout = 0x0938; // GigE Vision bootstrap register, ms
    d->lock();
    GErrorHelper err;
    arv_device_write_register(KxAravisTestPeer::device(*d), kHeartbeatTimeout, 60000, err.get());
    d->unlock();
    ASSERT_FALSE(err) << err.message();
    camera.freeze();
    PortWaitMeter meter(*d);
    std::vector<asynStatus> statuses(clients.size(), asynSuccess);
    std::vector<std::thread> writers;
    const auto queued = std::chrono::steady_clock::now();
    for (size_t i = 0; i < clients.size(); i++)
        writers.emplace_back([&, i] { statuses[i] = writes[i].write(*clients[i]); });
    for (std::thread &t : writers)
        t.join();
    const double writing = std::chrono::duration<double>(std::chrono::steady_clock::now() - queued).count();
    // Thawed at once, before aravis's heartbeat gives the camera up as lost;
    // the driver goes on refusing until its probe has seen an answer.
    camera.thaw();
    for (size_t i = 0; i < clients.size(); i++) {
        SCOPED_TRACE(writes[i].param);
        EXPECT_EQ(statuses[i], asynError);
    }
    int refused = 0;
    for (auto &c : clients)
        refused += c->errorMessage().find("the camera does not answer (") != std::string::npos;
    EXPECT_GE(refused, 4) << "the queued writes were not refused with the reason";
    EXPECT_LT(writing, bound);
    EXPECT_LT(meter.longestSeconds(), bound);
    // A stop is taken at once.
    meter.reset();
    EXPECT_EQ(putInt(port, "ACQUIRE", 0), asynSuccess);
    EXPECT_EQ(getInt(port, "STATUS"), KxStatusIdle);
    EXPECT_LT(meter.longestSeconds(), 0.5);
    EXPECT_NE(trace.text().find("KxAravis:health: camera 'Aravis-Fake-GV01': the camera does not answer ("),
              std::string::npos)
        << trace.text();
    // The read-back after the write that timed out prints the refusal of its
    // features once, not once a feature.
    size_t refusalLines = 0;
    const std::string text = trace.text();
    for (size_t at = text.find("exception the camera does not answer ("); at != std::string::npos;
         at = text.find("exception the camera does not answer (", at + 1))
        ++refusalLines;
    EXPECT_LE(refusalLines, 2u) << text;

    // Back: the probe notices, and writes reach the camera again. aravis's
    // heartbeat gives a camera up after some 5 s of unanswered reads of its
    // own; when the first write had to wait behind one of them the hang lasted
    // that long, the camera is lost, and a reset brings it back instead.
    const char *answers = "KxAravis:health: camera 'Aravis-Fake-GV01' answers again after ";
    ASSERT_TRUE(waitUntil([&] { return trace.text().find(answers) != std::string::npos || KxAravisTestPeer::connectionValid(*d) == 0; },
                          10.0))
        << trace.text();
    if (trace.text().find(answers) == std::string::npos) {
        ASSERT_EQ(putInt(port, "ARAVIS_RESET", 1), asynSuccess);
    }
    EXPECT_EQ(putInt(port, "SIZE_X", 48), asynSuccess);
    EXPECT_EQ(getInt(port, "SIZE_X"), 48);
    double gain = 0.0;
    EXPECT_EQ(clients[1]->readFloat64(&gain), asynSuccess) << "the parameters stay marked disconnected";
    size_t before = frames.count();
    ASSERT_EQ(putInt(port, "ACQUIRE", 1), asynSuccess);
    EXPECT_TRUE(frames.waitFrames(before + 3, 5.0));
    ASSERT_EQ(putInt(port, "ACQUIRE", 0), asynSuccess);

    // A reset while the camera is gone, before its loss is noticed: after the
    // one stop that meets the time-out, the old camera is left to the
    // supervisor to release and the camera is looked for (a second when it is
    // absent) with the port let go.
    camera.kill();
    meter.reset();
    const auto resetBegan = std::chrono::steady_clock::now();
    EXPECT_EQ(putInt(port, "ARAVIS_RESET", 1), asynError);
    const double resetting = std::chrono::duration<double>(std::chrono::steady_clock::now() - resetBegan).count();
    EXPECT_LT(resetting, bound + 1.0);
    EXPECT_LT(meter.longestSeconds(), bound);
    EXPECT_EQ(KxAravisTestPeer::connectionValid(*d), 0);
}

} // namespace
