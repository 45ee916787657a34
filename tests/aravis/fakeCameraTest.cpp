// The driver against aravis's in-process simulated camera "Fake_1": construction,
// report, parameter gating, standard and dynamic bindings, acquisition in the
// three image modes, counters and frame contents.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <unistd.h>

#include "aravisTestSupport.h"
#include "epicsExport.h"
#include "epicsThread.h"
#include "iocsh.h"
#include "kxVersion.h"

using namespace kxtest;

extern "C" REGISTRAR pvar_func_KxAravisRegister;

namespace {

const char *kPort = "ARV1";

// One driver on "Fake_1" for the whole program, as an IOC would have it.
KxAravis &driver()
{
    static KxAravis *d = makeDriver(kPort, "Fake_1");
    return *d;
}

class FakeCamera : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(&driver(), nullptr);
        ASSERT_EQ(KxAravisTestPeer::connectionValid(driver()), 1);
        fake = fakeCameraOf(driver());
        ASSERT_NE(fake, nullptr);
        arv_fake_camera_set_fill_pattern(fake, nullptr, nullptr);
        // 200 frames/s keeps acquisitions short.
        arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, 5000);
        ASSERT_EQ(putInt(kPort, "ACQUIRE", 0), asynSuccess);
        ASSERT_EQ(putInt(kPort, "ARRAY_CALLBACKS", 1), asynSuccess);
    }
    void TearDown() override
    {
        putInt(kPort, "ACQUIRE", 0);
        if (fake)
            arv_fake_camera_set_fill_pattern(fake, nullptr, nullptr);
    }
    // Runs one acquisition of the given mode and waits for Acquire to drop.
    void acquire(int imageMode, int numImages, double timeout = 5.0)
    {
        ASSERT_TRUE(kxtest::acquire(kPort, imageMode, numImages, timeout));
    }
    ArvFakeCamera *fake = nullptr;
};

TEST_F(FakeCamera, ConstructionValues)
{
    EXPECT_EQ(getString(kPort, "DRIVER_VERSION"), KXARAVIS_VERSION);
    EXPECT_EQ(getString(kPort, "SDK_VERSION"), "0.8.26");
    EXPECT_EQ(getInt(kPort, "REVERSE_X"), 0);
    EXPECT_EQ(getInt(kPort, "REVERSE_Y"), 0);
    struct Row {
        const char *name;
        double value;
    } rows[] = {{"ARAVIS_COMPLETED", -1}, {"ARAVIS_FAILURES", -1},     {"ARAVIS_UNDERRUNS", -1},
                {"ARAVIS_FRAME_RETENTION", 100000}, {"ARAVIS_PKT_RESEND", 1}, {"ARAVIS_PKT_TIMEOUT", 20000},
                {"ARAVIS_CONVERT_PIXEL_FORMAT", 0}, {"ARAVIS_SHIFT_DIR", 0}, {"ARAVIS_SHIFT_BITS", 4},
                {"ARAVIS_RESET", 0}};
    for (const Row &row : rows) {
        auto c = client(kPort, row.name);
        ASSERT_TRUE(c) << row.name;
        if (c->type() == asynParamFloat64) {
            epicsFloat64 v = -2;
            EXPECT_EQ(c->readFloat64(&v), asynSuccess) << row.name;
            EXPECT_GE(v, 0.0) << row.name; // statistics: 0 or what earlier streams counted
        } else {
            epicsInt32 v = -2;
            EXPECT_EQ(c->readInt32(&v), asynSuccess) << row.name;
            EXPECT_EQ(v, row.value) << row.name;
        }
    }
    // The polling thread runs at 90 of 0-99, whatever priority the port was given.
    char name[32] = "";
    KxAravisTestPeer::pollingThread(driver()).getName(name, sizeof name);
    EXPECT_STREQ(name, "aravisPoll");
    EXPECT_EQ(KxAravisTestPeer::pollingThread(driver()).getPriority(), 90u);

    // The connection probe never holds a value.
    auto probe = client(kPort, "ARAVIS_CONNECTION");
    epicsInt32 v = 0;
    EXPECT_NE(probe->readInt32(&v), asynSuccess);

    // Parameter order is the index order the integer write relies on.
    const char *order[] = {"ARAVIS_COMPLETED",   "ARAVIS_FAILURES",   "ARAVIS_UNDERRUNS",
                           "ARAVIS_FRAME_RETENTION", "ARAVIS_MISSING_PKTS", "ARAVIS_RESENT_PKTS",
                           "ARAVIS_PKT_RESEND",  "ARAVIS_PKT_TIMEOUT", "ARAVIS_CONVERT_PIXEL_FORMAT",
                           "ARAVIS_SHIFT_DIR",   "ARAVIS_SHIFT_BITS", "ARAVIS_CONNECTION",
                           "ARAVIS_RESET"};
    int first = -1;
    ASSERT_EQ(driver().findParam(order[0], &first), asynSuccess);
    for (int i = 0; i < 13; i++) {
        int index = -1;
        ASSERT_EQ(driver().findParam(order[i], &index), asynSuccess) << order[i];
        EXPECT_EQ(index, first + i) << order[i];
    }
}

TEST_F(FakeCamera, Report)
{
    char *text = nullptr;
    size_t size = 0;
    FILE *fp = open_memstream(&text, &size);
    driver().report(fp, 0);
    fclose(fp);
    std::string brief(text, size);
    free(text);
    EXPECT_EQ(brief.rfind("Aravis GigE detector ARV1\n", 0), 0u) << brief;
    EXPECT_EQ(brief.find("NX, NY"), std::string::npos) << brief;

    fp = open_memstream(&text, &size);
    driver().report(fp, 1);
    fclose(fp);
    std::string detailed(text, size);
    free(text);
    EXPECT_NE(detailed.find("Aravis GigE detector ARV1\n  NX, NY:            512  512\n"
                            "  Data type:         1\n"),
              std::string::npos)
        << detailed;
}

// The parameter table is the port: every parameter a new driver has comes from
// one row of the same type, read-only where the row says, holding the row's
// start value; every row is a parameter.
TEST(ParameterTable, DescribesThePort)
{
    const char *port = "TABLE";
    KxAravis *d = makeDriver(port, "Fake_1");
    ASSERT_NE(d, nullptr);
    std::map<std::string, const KxAravis::Parameter *> rows;
    for (const KxAravis::Parameter &row : KxAravis::parameters())
        EXPECT_TRUE(rows.emplace(row.name, &row).second) << row.name << " has two rows";
    EXPECT_EQ(d->getNumParams(), static_cast<int>(rows.size()));
    for (int index = 0; index < d->getNumParams(); index++) {
        const char *name = "";
        asynParamType type = asynParamNotDefined;
        ASSERT_EQ(d->getParamName(index, &name), asynSuccess);
        ASSERT_EQ(d->getParamType(index, &type), asynSuccess);
        SCOPED_TRACE(name);
        auto it = rows.find(name);
        ASSERT_NE(it, rows.end()) << "a parameter without a row";
        const KxAravis::Parameter &row = *it->second;
        EXPECT_EQ(type, row.type);
        EXPECT_EQ(KxAravisTestPeer::readOnly(*d, index), row.readOnly);
        if (!row.start)
            continue;
        std::string shown;
        if (type == asynParamInt32) {
            int v = 0;
            ASSERT_EQ(d->getIntegerParam(index, &v), asynSuccess);
            shown = std::to_string(v);
        } else if (type == asynParamFloat64) {
            double v = 0;
            ASSERT_EQ(d->getDoubleParam(index, &v), asynSuccess);
            char text[32];
            snprintf(text, sizeof text, "%g", v);
            shown = text;
        } else {
            ASSERT_EQ(d->getStringParam(index, shown), asynSuccess);
        }
        EXPECT_EQ(shown, row.start);
    }
}

// Integer writes to the driver's own parameters, connected.
TEST_F(FakeCamera, DriverParameterWrites)
{
    TraceCapture trace(kPort, ASYN_TRACE_ERROR | ASYN_TRACEIO_DRIVER);
    struct Row {
        const char *name;
        int value;
        asynStatus status;
        std::vector<std::string> messages; // @ for the function number; none: no message at all
    } rows[] = {
        {"ARAVIS_CONNECTION", 1, asynSuccess, {}},
        {"ARAVIS_MISSING_PKTS", 5, asynError,
         {"KxGenICam::writeInt32 parameter ARAVIS_MISSING_PKTS is read-only\n",
          "KxAravis:writeInt32 error, status=3 function=@ ARAVIS_MISSING_PKTS, value=5\n"}},
        {"ARAVIS_RESENT_PKTS", 6, asynError,
         {"KxGenICam::writeInt32 parameter ARAVIS_RESENT_PKTS is read-only\n",
          "KxAravis:writeInt32 error, status=3 function=@ ARAVIS_RESENT_PKTS, value=6\n"}},
        {"ARAVIS_SHIFT_BITS", 4, asynSuccess, {"KxAravis:writeInt32: function=@ ARAVIS_SHIFT_BITS, value=4\n"}},
        {"ARAVIS_PKT_TIMEOUT", 20000, asynSuccess,
         {"KxAravis:writeInt32: function=@ ARAVIS_PKT_TIMEOUT, value=20000\n"}},
    };
    for (const Row &row : rows) {
        size_t mark = trace.mark();
        auto c = client(kPort, row.name);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->writeInt32(row.value), row.status) << row.name;
        std::string out = trace.since(mark);
        if (row.messages.empty()) {
            EXPECT_EQ(out, "") << row.name;
        }
        for (std::string expected : row.messages) {
            if (size_t at = expected.find('@'); at != std::string::npos)
                expected.replace(at, 1, std::to_string(c->reason()));
            EXPECT_NE(out.find(expected), std::string::npos) << row.name << ": " << out;
        }
    }
    EXPECT_EQ(getInt(kPort, "ARAVIS_MISSING_PKTS"), 0);
}

// A reset reconnects: the features made so far follow the new device, the
// written value is never stored.
TEST_F(FakeCamera, ResetRebindsFeatures)
{
    auto width = client(kPort, "GC_I_Width");
    ASSERT_TRUE(width);
    size_t before = KxAravisTestPeer::featureCount(driver());
    ASSERT_GT(before, 0u);
    // Held, so that the new device cannot take the old one's freed address.
    ArvDevice *oldDevice = KxAravisTestPeer::device(driver());
    g_object_ref(oldDevice);
    EXPECT_EQ(putInt(kPort, "ARAVIS_RESET", 7), asynSuccess);
    EXPECT_EQ(KxAravisTestPeer::connectionValid(driver()), 1);
    EXPECT_EQ(getInt(kPort, "ARAVIS_RESET"), 0);
    EXPECT_EQ(getInt(kPort, "STATUS"), KxStatusIdle);
    ArvDevice *newDevice = KxAravisTestPeer::device(driver());
    EXPECT_NE(newDevice, oldDevice);
    g_object_unref(oldDevice);
    EXPECT_EQ(KxAravisTestPeer::featureCount(driver()), before);
    for (size_t i = 0; i < before; i++) {
        arvFeature *f = KxAravisTestPeer::feature(driver(), i);
        if (f->getFeatureName() == "Width") {
            EXPECT_TRUE(f->isImplemented());
        }
    }
    // The rebound feature reaches the new camera.
    fake = fakeCameraOf(driver());
    ASSERT_EQ(width->writeInt64(320), asynSuccess);
    guint32 reg = 0;
    arv_fake_camera_read_register(fake, ARV_FAKE_CAMERA_REGISTER_WIDTH, &reg);
    EXPECT_EQ(reg, 320u);
    ASSERT_EQ(width->writeInt64(512), asynSuccess);
    arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, 5000);
}

// Feature state and values through dynamic "GC_" parameters on the camera's nodes.
TEST_F(FakeCamera, DynamicFeatureParameters)
{
    auto width = client(kPort, "GC_I_Width");
    ASSERT_TRUE(width);
    epicsInt64 w = 0;
    EXPECT_EQ(width->readInt64(&w), asynSuccess);
    EXPECT_EQ(w, 512);
    EXPECT_EQ(getString(kPort, "GC_S_DeviceVendorName"), "Aravis");
    // Exposure is microseconds on the camera, seconds in the parameter.
    EXPECT_DOUBLE_EQ(getDouble(kPort, "GC_D_ExposureTimeAbs"), 0.01);
    std::vector<asynEnumChoice> choices;
    auto pixelFormat = client(kPort, "GC_E_PixelFormat");
    ASSERT_TRUE(pixelFormat);
    ASSERT_EQ(pixelFormat->readEnum(&choices), asynSuccess);
    ASSERT_EQ(choices.size(), 7u);
    bool mono8 = false;
    for (const asynEnumChoice &choice : choices)
        mono8 |= choice.name == "Mono8" && choice.value == ARV_PIXEL_FORMAT_MONO_8;
    EXPECT_TRUE(mono8);

    auto missing = client(kPort, "GC_I_NoSuchNode");
    ASSERT_TRUE(missing);
    bool found = false;
    for (size_t i = 0; i < KxAravisTestPeer::featureCount(driver()); i++) {
        arvFeature *f = KxAravisTestPeer::feature(driver(), i);
        if (f->getFeatureName() == "NoSuchNode") {
            found = true;
            EXPECT_FALSE(f->isImplemented());
            EXPECT_FALSE(f->isAvailable());
            EXPECT_FALSE(f->isWritable());
        }
        if (f->getFeatureName() == "Width") {
            EXPECT_EQ(f->readIncrement(), 1);
            EXPECT_TRUE(f->isWritable());
            EXPECT_TRUE(f->isAvailable());
        }
    }
    EXPECT_TRUE(found);
}

// A write the camera cannot take fails with a reason naming the node, and the
// camera keeps its value: NaN and the infinities, a value that is not an entry,
// read-only and missing nodes, a type letter that does not fit the node (said
// once, when the parameter is made).
TEST_F(FakeCamera, RefusedWritesNameTheNode)
{
    TraceCapture trace(kPort, ASYN_TRACE_ERROR);
    auto floatWidth = client(kPort, "GC_D_Width");
    ASSERT_TRUE(floatWidth);
    const std::string mismatch = "node Width is of kind ArvGcIntegerNode, not a float node as the parameter's "
                                 "type letter asks";
    EXPECT_NE(trace.text().find("Param[GC_D_Width] arvFeature: " + mismatch + "; the parameter stays unbound\n"),
              std::string::npos)
        << trace.text();
    EXPECT_EQ(client(kPort, "GC_D_Width")->type(), asynParamFloat64);
    EXPECT_EQ(shownValue(*floatWidth), "") << "an unbound parameter holds no value";

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        const char *param;
        std::function<asynStatus(asynParamClient &)> write;
        std::string reason; // the whole error message, or its start when it ends in "..."
    } rows[] = {
        {"ACQ_TIME", [nan](asynParamClient &c) { return c.writeFloat64(nan); },
         "ACQ_TIME: value nan is not a finite number"},
        {"ACQ_PERIOD", [nan](asynParamClient &c) { return c.writeFloat64(nan); },
         "ACQ_PERIOD: value nan is not a finite number"},
        {"GC_D_NoSuchFloat", [inf](asynParamClient &c) { return c.writeFloat64(inf); },
         "GC_D_NoSuchFloat: value inf is not a finite number"},
        {"GC_D_NoSuchFloat", [](asynParamClient &c) { return c.writeFloat64(1e308); },
         "node NoSuchFloat is not implemented"},
        {"GC_E_PixelFormat", [](asynParamClient &c) { return c.writeInt32(999); },
         "node PixelFormat refused the write: ..."},
        // 3 is the camera's own MultiFrame value: no image mode, whatever the camera calls it.
        {"IMAGE_MODE", [](asynParamClient &c) { return c.writeInt32(3); },
         "IMAGE_MODE: value 3 refused, 0 single, 1 multiple, 2 continuous"},
        {"IMAGE_MODE", [](asynParamClient &c) { return c.writeInt32(-1); },
         "IMAGE_MODE: value -1 refused, 0 single, 1 multiple, 2 continuous"},
        {"GC_I_PayloadSize", [](asynParamClient &c) { return c.writeInt64(5); }, "node PayloadSize is not writable"},
        {"GC_S_DeviceModelName", [](asynParamClient &c) { return c.writeOctet("Mine"); },
         "node DeviceModelName is not writable"},
        {"GC_D_Width", [](asynParamClient &c) { return c.writeFloat64(256); }, mismatch},
    };
    guint32 exposure = 0, period = 0, pixelFormat = 0, width = 0, mode = 0;
    arv_fake_camera_read_register(fake, ARV_FAKE_CAMERA_REGISTER_ACQUISITION_MODE, &mode);
    arv_fake_camera_read_register(fake, ARV_FAKE_CAMERA_REGISTER_EXPOSURE_TIME_US, &exposure);
    arv_fake_camera_read_register(fake, ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, &period);
    arv_fake_camera_read_register(fake, ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT, &pixelFormat);
    arv_fake_camera_read_register(fake, ARV_FAKE_CAMERA_REGISTER_WIDTH, &width);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.param);
        auto c = client(kPort, row.param);
        ASSERT_TRUE(c);
        const std::string before = shownValue(*c);
        EXPECT_EQ(row.write(*c), asynError);
        const std::string reason = c->errorMessage();
        if (row.reason.size() > 3 && row.reason.compare(row.reason.size() - 3, 3, "...") == 0)
            EXPECT_EQ(reason.substr(0, row.reason.size() - 3), row.reason.substr(0, row.reason.size() - 3)) << reason;
        else
            EXPECT_EQ(reason, row.reason);
        EXPECT_EQ(shownValue(*c), before);
    }
    const std::pair<guint32, guint32> registers[] = {{ARV_FAKE_CAMERA_REGISTER_ACQUISITION_MODE, mode},
                                                     {ARV_FAKE_CAMERA_REGISTER_EXPOSURE_TIME_US, exposure},
                                                     {ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, period},
                                                     {ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT, pixelFormat},
                                                     {ARV_FAKE_CAMERA_REGISTER_WIDTH, width}};
    for (const auto &r : registers) {
        guint32 now = 0;
        arv_fake_camera_read_register(fake, r.first, &now);
        EXPECT_EQ(now, r.second) << "register 0x" << std::hex << r.first;
    }
    EXPECT_EQ(getString(kPort, "GC_S_DeviceModelName"), arv_camera_get_model_name(KxAravisTestPeer::camera(driver()), nullptr));
}

// The standard parameters that the simulated camera implements, in parameter
// units on our side and camera units on the camera's.
TEST_F(FakeCamera, StandardBindings)
{
    ASSERT_EQ(putDouble(kPort, "ACQ_TIME", 0.02), asynSuccess);
    guint32 reg = 0;
    arv_fake_camera_read_register(fake, ARV_FAKE_CAMERA_REGISTER_EXPOSURE_TIME_US, &reg);
    EXPECT_EQ(reg, 20000u);
    EXPECT_DOUBLE_EQ(getDouble(kPort, "ACQ_TIME"), 0.02);

    ASSERT_EQ(putDouble(kPort, "GAIN", 3.7), asynSuccess);
    arv_fake_camera_read_register(fake, ARV_FAKE_CAMERA_REGISTER_GAIN_RAW, &reg);
    EXPECT_EQ(reg, 3u);

    ASSERT_EQ(putDouble(kPort, "ACQ_PERIOD", 0.1), asynSuccess);
    EXPECT_NEAR(getDouble(kPort, "GC_FRAMERATE"), 10.0, 1e-6);

    // Image mode travels as the camera's own AcquisitionMode entry values.
    struct Row {
        int imageMode;
        const char *entry;
    } rows[] = {{0, "SingleFrame"}, {1, "MultiFrame"}, {2, "Continuous"}};
    for (const Row &row : rows) {
        ASSERT_EQ(putInt(kPort, "IMAGE_MODE", row.imageMode), asynSuccess);
        const char *entry = arv_device_get_string_feature_value(KxAravisTestPeer::device(driver()),
                                                                "AcquisitionMode", nullptr);
        EXPECT_STREQ(entry, row.entry) << "image mode " << row.imageMode;
    }

    // The simulated camera has no WidthMax or HeightMax: the sensor's size stands in.
    const struct {
        const char *param;
        const char *node;
    } maxima[] = {{"MAX_SIZE_X", "SensorWidth"}, {"MAX_SIZE_Y", "SensorHeight"}};
    for (const auto &row : maxima) {
        const gint64 sensor = arv_device_get_integer_feature_value(KxAravisTestPeer::device(driver()),
                                                                   row.node, nullptr);
        EXPECT_GT(sensor, 0) << row.node;
        EXPECT_EQ(getInt(kPort, row.param), sensor) << row.param;
    }

    auto pixelFormat = client(kPort, "GC_PIXEL_FORMAT");
    std::vector<asynEnumChoice> choices;
    ASSERT_EQ(pixelFormat->readEnum(&choices), asynSuccess);
    EXPECT_EQ(choices.size(), 7u);
    arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, 5000);
}

TEST_F(FakeCamera, SingleImage)
{
    FrameCollector frames(kPort);
    TraceCapture trace(kPort, ASYN_TRACE_ERROR | ASYN_TRACE_FLOW);
    int counter = getInt(kPort, "ARRAY_COUNTER");
    // What records see: the end of acquisition is published, not only stored.
    auto acquireRecord = client(kPort, "ACQUIRE");
    std::atomic<int> published{-1};
    acquireRecord->subscribeValue([&](const asynParamValue &v) { published = v.i32; });
    acquire(KxImageSingle, 1);
    // Frames still queued when acquisition ended are dropped unconverted.
    EXPECT_TRUE(nothingHappensFor([&] { return frames.count() != 1u; }, 0.05)) << "frames after the end";
    EXPECT_EQ(published, 0);
    EXPECT_EQ(frames.count(), 1u);
    EXPECT_EQ(getInt(kPort, "ARRAY_COUNTER"), counter + 1);
    EXPECT_EQ(getInt(kPort, "NUM_IMAGES_COUNTER"), 1);
    EXPECT_EQ(getInt(kPort, "STATUS"), KxStatusIdle);
    EXPECT_NE(trace.text().find("KxAravis:run: acquisition completed\n"), std::string::npos) << trace.text();
}

TEST_F(FakeCamera, MultipleImagesCountDownTimeRemaining)
{
    FrameCollector frames(kPort);
    ASSERT_EQ(putDouble(kPort, "ACQ_PERIOD", 0.01), asynSuccess);
    std::vector<double> remaining;
    std::mutex mutex;
    auto timeRemaining = client(kPort, "TIME_REMAINING");
    timeRemaining->subscribeValue([&](const asynParamValue &v) {
        std::lock_guard<std::mutex> guard(mutex);
        remaining.push_back(v.f64);
    });
    acquire(KxImageMultiple, 5);
    EXPECT_TRUE(nothingHappensFor([&] { return frames.count() != 5u; }, 0.05)) << "frames after the end";
    EXPECT_EQ(frames.count(), 5u);
    EXPECT_EQ(getInt(kPort, "NUM_IMAGES_COUNTER"), 5);
    // Ends the subscription (under the port lock) before the callback's mutex is taken here.
    timeRemaining->unsubscribeAll();
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<double> expected = {0.04, 0.03, 0.02, 0.01, 0.0};
    ASSERT_GE(remaining.size(), expected.size());
    std::vector<double> last(remaining.end() - 5, remaining.end());
    for (size_t i = 0; i < 5; i++)
        EXPECT_NEAR(last[i], expected[i], 1e-9) << "frame " << i + 1;
    arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, 5000);
}

// Continuous capture runs until stopped; every frame reaches the consumer with
// consecutive ids, in the memory the camera wrote it into.
TEST_F(FakeCamera, ContinuousZeroCopyFrames)
{
    static std::mutex mutex;
    static std::set<const void *> filled;
    static FillBytes pattern({0x11, 0x22, 0x33, 0x44, 0x55});
    {
        std::lock_guard<std::mutex> guard(mutex);
        filled.clear();
    }
    pattern.onFill = [](const void *memory) {
        std::lock_guard<std::mutex> guard(mutex);
        filled.insert(memory);
    };
    arv_fake_camera_set_fill_pattern(fake, FillBytes::fill, &pattern);
    ASSERT_EQ(putInt(kPort, "SIZE_X", 64), asynSuccess);
    ASSERT_EQ(putInt(kPort, "SIZE_Y", 32), asynSuccess);
    FrameCollector frames(kPort);
    ASSERT_EQ(putInt(kPort, "IMAGE_MODE", KxImageContinuous), asynSuccess);
    ASSERT_EQ(putInt(kPort, "ACQUIRE", 1), asynSuccess);
    EXPECT_EQ(getInt(kPort, "STATUS"), KxStatusAcquire);
    ASSERT_TRUE(frames.waitFrames(30, 5.0));
    ASSERT_EQ(putInt(kPort, "ACQUIRE", 0), asynSuccess);
    EXPECT_EQ(getInt(kPort, "STATUS"), KxStatusIdle);
    size_t count = frames.count();
    EXPECT_TRUE(nothingHappensFor([&] { return frames.count() != count; }, 0.1)) << "frames after the stop";
    EXPECT_EQ(frames.count(), count) << "frames after the stop";

    std::vector<Frame> all = frames.frames();
    std::lock_guard<std::mutex> guard(mutex);
    for (size_t i = 0; i < all.size(); i++) {
        const Frame &f = all[i];
        SCOPED_TRACE("frame " + std::to_string(i));
        if (i > 0) {
            EXPECT_EQ(f.uniqueId, all[i - 1].uniqueId + 1);
        }
        ASSERT_EQ(f.ndims, 2);
        EXPECT_EQ(f.dims[0], 64u);
        EXPECT_EQ(f.dims[1], 32u);
        EXPECT_EQ(f.dataType, NDUInt8);
        EXPECT_EQ(f.bayerPattern, 0);
        EXPECT_EQ(f.colorMode, NDColorModeMono);
        EXPECT_TRUE(filled.count(f.pData)) << "published memory is not a camera buffer";
        for (size_t b = 0; b < f.bytes.size(); b++)
            ASSERT_EQ(f.bytes[b], pattern.bytes[b % 5]) << "byte " << b;
    }
    EXPECT_EQ(getInt(kPort, "ARRAY_SIZE"), 64 * 32);
    EXPECT_EQ(getInt(kPort, "ARRAY_SIZE_X"), 64);
    EXPECT_GT(getDouble(kPort, "ARAVIS_COMPLETED"), 0.0);
    arv_fake_camera_set_fill_pattern(fake, nullptr, nullptr);
    ASSERT_EQ(putInt(kPort, "SIZE_X", 512), asynSuccess);
    ASSERT_EQ(putInt(kPort, "SIZE_Y", 512), asynSuccess);
}

// A consumer that keeps an array (reserves it during the callback) owns its
// memory until it releases it: the camera must never fill it again meanwhile,
// while the arrays nobody kept go back into circulation.
TEST_F(FakeCamera, KeptArraysAreNeverRefilled)
{
    struct Kept {
        NDArray *array;
        int uniqueId;
        uint64_t sum;
    };
    auto checksum = [](const NDArray *a) {
        const uint8_t *bytes = static_cast<const uint8_t *>(a->pData);
        uint64_t sum = 0;
        for (size_t i = 0; i < a->getTotalBytes(); i++)
            sum = sum * 31 + bytes[i];
        return sum;
    };
    std::mutex mutex;
    std::vector<Kept> kept;
    auto keeper = client(kPort, "NDARRAY_DATA");
    ASSERT_TRUE(keeper);
    keeper->subscribeGenericPointer([&](void *pointer) {
        NDArray *array = static_cast<NDArray *>(pointer);
        if (array->uniqueId % 3)
            return;
        array->reserve();
        std::lock_guard<std::mutex> guard(mutex);
        kept.push_back({array, array->uniqueId, checksum(array)});
    });
    FrameCollector frames(kPort);
    acquire(KxImageMultiple, 60);
    epicsThreadSleep(0.05);
    keeper->unsubscribeAll();

    std::vector<Frame> all = frames.frames();
    ASSERT_EQ(all.size(), 60u);
    std::lock_guard<std::mutex> guard(mutex);
    ASSERT_EQ(kept.size(), 20u);
    for (const Kept &k : kept) {
        SCOPED_TRACE("kept frame " + std::to_string(k.uniqueId));
        EXPECT_EQ(checksum(k.array), k.sum) << "kept memory was written again";
        for (const Frame &f : all) {
            if (f.uniqueId > k.uniqueId) {
                EXPECT_NE(f.pData, k.array->pData) << "frame " << f.uniqueId << " published in kept memory";
            }
        }
    }
    std::set<const void *> memory;
    for (const Frame &f : all)
        memory.insert(f.pData);
    EXPECT_LT(memory.size(), all.size()) << "no buffer went back into circulation";
    for (const Kept &k : kept)
        k.array->release();
}

// With ArrayCallbacks 0 frames are converted and counted, never handed out.
TEST_F(FakeCamera, ArrayCallbacksOff)
{
    FrameCollector frames(kPort);
    ASSERT_EQ(putInt(kPort, "ARRAY_CALLBACKS", 0), asynSuccess);
    int counter = getInt(kPort, "ARRAY_COUNTER");
    acquire(KxImageMultiple, 3);
    EXPECT_EQ(getInt(kPort, "ARRAY_COUNTER"), counter + 3);
    EXPECT_EQ(frames.count(), 0u);
}

// A 16-bit format end to end: the pixel format parameter reaches the camera, the
// frame arrives as 16-bit pixels, shifted in place.
TEST_F(FakeCamera, Mono16ShiftedFrames)
{
    static FillBytes pattern({0xCD, 0xAB}); // 0xABCD, little endian
    arv_fake_camera_set_fill_pattern(fake, FillBytes::fill, &pattern);
    ASSERT_EQ(putInt(kPort, "SIZE_X", 16), asynSuccess);
    ASSERT_EQ(putInt(kPort, "SIZE_Y", 8), asynSuccess);
    ASSERT_EQ(putInt(kPort, "GC_PIXEL_FORMAT", ARV_PIXEL_FORMAT_MONO_16), asynSuccess);
    ASSERT_EQ(putInt(kPort, "ARAVIS_SHIFT_DIR", paramValue(AravisShiftLeft)), asynSuccess);
    ASSERT_EQ(putInt(kPort, "ARAVIS_SHIFT_BITS", 8), asynSuccess);
    FrameCollector frames(kPort);
    acquire(KxImageMultiple, 2);
    std::vector<Frame> all = frames.frames();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].dataType, NDUInt16);
    EXPECT_EQ(getInt(kPort, "DATA_TYPE"), NDUInt16);
    EXPECT_EQ(getInt(kPort, "ARRAY_SIZE"), 16 * 8 * 2);
    epicsUInt16 first;
    memcpy(&first, all[1].bytes.data(), 2);
    EXPECT_EQ(first, 0xCD00);
    putInt(kPort, "ARAVIS_SHIFT_DIR", paramValue(AravisShiftNone));
    putInt(kPort, "ARAVIS_SHIFT_BITS", 4);
    putInt(kPort, "GC_PIXEL_FORMAT", ARV_PIXEL_FORMAT_MONO_8);
    putInt(kPort, "SIZE_X", 512);
    putInt(kPort, "SIZE_Y", 512);
}

// Bad frames are requeued at once; their messages are limited to the first 9 of
// a run, then one summary at the 10th and every 1000th. A good frame ends the
// run, and the next run's summary counts from its own start.
TEST_F(FakeCamera, BadFrameMessagesAreRateLimited)
{
    TraceCapture trace(kPort, ASYN_TRACE_ERROR);
    arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, 100);
    auto count = [&](const std::string &needle) {
        std::string text = trace.text();
        size_t n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            n++;
        return n;
    };
    const std::string bad = "KxAravis::newBufferCallback bad frame status: Image>bufSize\n";
    const std::string first = "KxAravis::newBufferCallback dad frame status: Image>bufSize, 10 msgs suppressed.\n";
    const std::string later = "KxAravis::newBufferCallback dad frame status: Image>bufSize, 1000 msgs suppressed.\n";

    driver().lock();
    KxAravisTestPeer::startWithBufferSize(driver(), 16);
    driver().unlock();
    EXPECT_TRUE(trace.waitFor(later, 10.0));
    driver().lock();
    driver().stopCapture();
    driver().unlock();
    EXPECT_EQ(count(bad), 9u);
    EXPECT_EQ(count(first), 1u);
    EXPECT_EQ(count(later), 1u);

    arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, 5000);
    acquire(KxImageSingle, 1); // a good frame ends the run
    arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, 100);
    driver().lock();
    KxAravisTestPeer::startWithBufferSize(driver(), 16);
    driver().unlock();
    waitUntil([&] { return count(first) >= 2; }, 5.0);
    driver().lock();
    driver().stopCapture();
    driver().unlock();
    EXPECT_EQ(count(bad), 18u);
    EXPECT_EQ(count(first), 2u) << trace.text();
    arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, 5000);
}

// More good frames than the hand-over queue holds: the stream thread never
// waits for the polling thread; each frame that finds the queue full is lost and
// its buffer goes straight back to the camera to be filled again. The losses are
// counted, not printed one a line: a run of them is one line with its count, at
// most one a second while it lasts, and the stop reports the rest.
TEST_F(FakeCamera, FullQueueRequeuesTheBuffer)
{
    TraceCapture trace(kPort, ASYN_TRACE_ERROR);
    arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, 1000);
    auto dropLines = [&] {
        std::vector<unsigned long> counts;
        std::string text = trace.text();
        const std::string head = "KxAravis::newBufferCallback message queue full, dropped ";
        for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1))
            counts.push_back(std::stoul(text.substr(at + head.size())));
        return counts;
    };
    // Holding the port lock stalls the polling thread on its first buffer, so
    // the queue fills up and stays full; 30 buffers leave 9 beyond it.
    driver().lock();
    int payload = static_cast<int>(arv_camera_get_payload(KxAravisTestPeer::camera(driver()), nullptr));
    KxAravisTestPeer::startWithBufferSize(driver(), payload, 30);
    epicsThreadSleep(2.5);
    driver().stopCapture();
    driver().unlock();
    std::vector<unsigned long> counts = dropLines();
    unsigned long dropped = 0;
    for (unsigned long n : counts)
        dropped += n;
    // More drops than the 9 extra buffers: the dropped ones came round again.
    EXPECT_GE(dropped, 30u) << trace.text();
    EXPECT_GE(counts.size(), 1u) << trace.text();
    EXPECT_LE(counts.size(), 4u) << "more than one line a second: " << trace.text();
    EXPECT_EQ(trace.text().find("bad frame"), std::string::npos) << trace.text();
    arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, 5000);
    // The queued frames are dropped unconverted; capture works as before.
    FrameCollector frames(kPort);
    acquire(KxImageMultiple, 2);
    EXPECT_EQ(frames.count(), 2u);
}

// A write during acquisition that changes the camera's payload, through any
// node: capture goes on with buffers of the new size, Acquire and Status stay
// 1, and the frames show the new geometry and type.
TEST_F(FakeCamera, FrameSizeChangeWhileStreamingRemakesBuffers)
{
    // A pixel-format write pauses the acquisition around it: no frame of the
    // old format comes after it. Width and height are written while the camera
    // runs, so frames it made just before the write may still come after it,
    // but once the new geometry is there, every frame has it.
    struct Row {
        const char *param;
        epicsInt64 value;
        size_t width, height;
        NDDataType_t dataType;
        bool paused;
    } rows[] = {
        {"GC_I_Width", 128, 128, 32, NDUInt8, false},
        {"GC_I_Height", 48, 64, 48, NDUInt8, false},
        {"GC_E_PixelFormat", ARV_PIXEL_FORMAT_MONO_16, 64, 32, NDUInt16, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.param);
        ASSERT_EQ(putInt(kPort, "SIZE_X", 64), asynSuccess);
        ASSERT_EQ(putInt(kPort, "SIZE_Y", 32), asynSuccess);
        ASSERT_EQ(putInt(kPort, "GC_PIXEL_FORMAT", ARV_PIXEL_FORMAT_MONO_8), asynSuccess);
        auto param = client(kPort, row.param);
        ASSERT_TRUE(param);
        FrameCollector frames(kPort);
        ASSERT_TRUE(startStreaming(kPort, frames, 3, 5.0));
        const int counterBeforeWrite = getInt(kPort, "ARRAY_COUNTER");
        if (param->type() == asynParamInt64)
            ASSERT_EQ(param->writeInt64(row.value), asynSuccess);
        else
            ASSERT_EQ(param->writeInt32(static_cast<epicsInt32>(row.value)), asynSuccess);
        const int counterAfterWrite = getInt(kPort, "ARRAY_COUNTER");
        auto isNew = [&](const Frame &f) {
            return f.dims[0] == row.width && f.dims[1] == row.height && f.dataType == row.dataType;
        };
        auto newFrames = [&] {
            size_t n = 0;
            for (const Frame &f : frames.frames())
                n += f.uniqueId > counterBeforeWrite && isNew(f);
            return n;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (newFrames() < 5 && std::chrono::steady_clock::now() < deadline)
            frames.waitFrames(frames.count() + 1, 0.1);
        EXPECT_GE(newFrames(), 5u) << "the stream stopped after the write";
        EXPECT_EQ(getInt(kPort, "ACQUIRE"), 1);
        EXPECT_EQ(getInt(kPort, "STATUS"), KxStatusAcquire);
        ASSERT_EQ(putInt(kPort, "ACQUIRE", 0), asynSuccess);
        bool changed = false;
        for (const Frame &f : frames.frames()) {
            if (f.uniqueId <= counterBeforeWrite)
                continue;
            SCOPED_TRACE("frame " + std::to_string(f.uniqueId));
            if (isNew(f)) {
                changed = true;
                continue;
            }
            EXPECT_FALSE(changed) << "a frame of the old geometry after one of the new";
            if (row.paused) {
                EXPECT_LE(f.uniqueId, counterAfterWrite) << "a frame of the old format after the paused write";
            }
            EXPECT_EQ(f.dims[0], 64u);
            EXPECT_EQ(f.dims[1], 32u);
            EXPECT_EQ(f.dataType, NDUInt8);
        }
        EXPECT_EQ(getInt(kPort, "ARRAY_SIZE"),
                  static_cast<int>(row.width * row.height * (row.dataType == NDUInt16 ? 2 : 1)));
    }
    ASSERT_EQ(putInt(kPort, "GC_PIXEL_FORMAT", ARV_PIXEL_FORMAT_MONO_8), asynSuccess);
    ASSERT_EQ(putInt(kPort, "SIZE_X", 512), asynSuccess);
    ASSERT_EQ(putInt(kPort, "SIZE_Y", 512), asynSuccess);
}

// Pixel-format and frame-count writes pause a running acquisition around the
// write; an idle camera has nothing to pause, so they hold the port lock only
// as long as the camera takes (they used to sleep 0.2 s each with the lock held).
TEST_F(FakeCamera, IdlePixelFormatAndFrameCountWritesDoNotWait)
{
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(putInt(kPort, "GC_PIXEL_FORMAT", i % 2 ? ARV_PIXEL_FORMAT_MONO_8 : ARV_PIXEL_FORMAT_MONO_16), asynSuccess);
        ASSERT_EQ(putInt(kPort, "NUM_IMAGES", 10 + i), asynSuccess);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_LT(seconds, 2.0) << "20 idle writes";
    EXPECT_EQ(getInt(kPort, "GC_PIXEL_FORMAT"), ARV_PIXEL_FORMAT_MONO_8);
    EXPECT_EQ(getInt(kPort, "STATUS"), KxStatusIdle);
}

// Writes that need no stopped camera leave a continuous acquisition running:
// frame counts (the camera counts nothing in continuous mode, and this one has
// no frame-count node), the format it already has, and a format it refuses. A
// pause would restart the acquisition and so its count of images from 0.
TEST_F(FakeCamera, CountAndRefusedFormatWritesKeepCaptureRunning)
{
    FrameCollector frames(kPort);
    ASSERT_EQ(putInt(kPort, "IMAGE_MODE", KxImageContinuous), asynSuccess);
    ASSERT_EQ(putInt(kPort, "GC_PIXEL_FORMAT", 0x01080001), asynSuccess); // Mono8
    ASSERT_EQ(putInt(kPort, "ACQUIRE", 1), asynSuccess);
    ASSERT_TRUE(frames.waitFrames(20, 5.0));
    const int countedBefore = getInt(kPort, "NUM_IMAGES_COUNTER");
    ASSERT_GE(countedBefore, 20);
    const size_t framesBefore = frames.count();
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(putInt(kPort, "NUM_IMAGES", 1 + i % 7), asynSuccess);
    EXPECT_EQ(putInt(kPort, "GC_PIXEL_FORMAT", 0x01080001), asynSuccess);
    EXPECT_EQ(putInt(kPort, "GC_PIXEL_FORMAT", 0x12345678), asynError);
    EXPECT_EQ(getInt(kPort, "GC_PIXEL_FORMAT"), 0x01080001);
    EXPECT_TRUE(frames.waitFrames(framesBefore + 20, 5.0)) << "frames stopped coming";
    EXPECT_GE(getInt(kPort, "NUM_IMAGES_COUNTER"), countedBefore + 20) << "the acquisition was restarted";
    EXPECT_EQ(getInt(kPort, "ACQUIRE"), 1);
    ASSERT_EQ(putInt(kPort, "NUM_IMAGES", 100), asynSuccess);
}

// A stop drains, on the in-process camera (checkQuickStopAndStart).
TEST_F(FakeCamera, QuickStopAndStartPublishesNoOldFrame)
{
    checkQuickStopAndStart(kPort, driver(), [] { return fakeCameraOf(driver()); });
    fake = fakeCameraOf(driver());
}

// A camera whose frame size changes without a write of the driver's (another
// client, a restart of its own) sends frames larger than the buffers: they are
// counted as failures and published, the change is reported, and capture goes
// on with buffers of the new size. The register cache is off, as it must be for
// the driver to see such a change at all.
TEST(FakeCameraBehindTheDriver, FrameSizeChangeIsCountedAndCaptureGoesOn)
{
    const char *port = "ARVBEHIND";
    KxAravis *d = makeDriver(port, "Fake_1", 0, 0);
    ASSERT_NE(d, nullptr);
    ArvFakeCamera *fake = fakeCameraOf(*d);
    arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, 5000);
    ASSERT_EQ(putInt(port, "SIZE_X", 64), asynSuccess);
    ASSERT_EQ(putInt(port, "SIZE_Y", 32), asynSuccess);
    TraceCapture trace(port, ASYN_TRACE_ERROR);
    // The restart begins a new stream, whose counts start afresh: the failures
    // are seen as published before it.
    std::atomic<double> mostFailures{0.0};
    auto failures = client(port, "ARAVIS_FAILURES");
    failures->subscribeValue([&](const asynParamValue &v) {
        if (v.f64 > mostFailures)
            mostFailures = v.f64;
    });
    FrameCollector frames(port, 0);
    ASSERT_TRUE(startStreaming(port, frames, 3, 5.0));
    arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_WIDTH, 128);
    EXPECT_TRUE(trace.waitFor("KxAravis:frameSize: frame size 2048 -> 4096 bytes, packet size 0 -> 0: capture restarted\n",
                              5.0))
        << trace.text();
    // Frames the camera made before the change may still be published up to the
    // restart (on a loaded machine several are); none after it.
    const int counterAtRestart = getInt(port, "ARRAY_COUNTER");
    size_t before = frames.count();
    EXPECT_TRUE(frames.waitFrames(before + 3, 5.0)) << "the stream stopped after the change";
    EXPECT_EQ(getInt(port, "ACQUIRE"), 1);
    EXPECT_EQ(getInt(port, "STATUS"), KxStatusAcquire);
    ASSERT_EQ(putInt(port, "ACQUIRE", 0), asynSuccess);
    failures->unsubscribeAll();
    EXPECT_GT(mostFailures, 0.0) << "the frames larger than the buffers were not counted";
    for (const Frame &f : frames.frames()) {
        if (f.uniqueId > counterAtRestart) {
            EXPECT_EQ(f.dims[0], 128u) << "frame " << f.uniqueId;
        }
    }
}

// The stream thread runs under the polling thread's policy and priority
// whichever thread made its stream: the port's thread (a stop written by a
// client), the polling thread (the end of a counted acquisition), both
// real-time where the process may use it, or the shell's at the first
// connection; so the polling thread never preempts it. Under the ordinary
// policy when the polling thread has it.
TEST_F(FakeCamera, StreamThreadRunsAtThePollingThreadsPriority)
{
    using Scheduling = std::pair<int, int>; // policy, real-time priority
    auto schedulingOf = [](const char *name) {
        std::set<Scheduling> found;
        DIR *dir = opendir("/proc/self/task");
        while (dirent *entry = dir ? readdir(dir) : nullptr) {
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string threadName;
            struct sched_param param = {};
            if (std::getline(comm, threadName) && threadName == name && sched_getparam(atoi(entry->d_name), &param) == 0)
                found.insert({sched_getscheduler(atoi(entry->d_name)), param.sched_priority});
        }
        if (dir)
            closedir(dir);
        return found;
    };
    arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, 1000);
    // The thread names itself as it starts, maybe after the driver's construction.
    std::set<Scheduling> pollScheduling;
    waitUntil([&] {
        pollScheduling = schedulingOf("aravisPoll");
        return !pollScheduling.empty();
    }, 5.0);
    ASSERT_EQ(pollScheduling.size(), 1u);
    if (geteuid() == 0) {
        // Where real-time threads are allowed the case that matters is tested.
        EXPECT_NE(pollScheduling.begin()->first, SCHED_OTHER);
    }
    struct Step {
        const char *name;
        int imageMode;
    } steps[] = {
        {"after a stop by the port thread", KxImageContinuous},
        {"after the end of a counted acquisition", KxImageMultiple},
        {"once more after a stop by the port thread", KxImageContinuous},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_EQ(putInt(kPort, "IMAGE_MODE", step.imageMode), asynSuccess);
        ASSERT_EQ(putInt(kPort, "NUM_IMAGES", 3), asynSuccess);
        ASSERT_EQ(putInt(kPort, "ACQUIRE", 1), asynSuccess);
        std::set<Scheduling> streamScheduling;
        // Set by the thread itself as it starts: wait for it, not only for the thread.
        waitUntil([&] {
            streamScheduling = schedulingOf("arv_fake_stream");
            return streamScheduling == pollScheduling;
        }, 1.0);
        EXPECT_EQ(streamScheduling, pollScheduling);
        if (step.imageMode == KxImageMultiple) {
            ASSERT_TRUE(waitInt(kPort, "ACQUIRE", 0, 5.0));
        } else {
            ASSERT_EQ(putInt(kPort, "ACQUIRE", 0), asynSuccess);
        }
    }
    // The threads that made the streams keep their own policy.
    EXPECT_EQ(schedulingOf("aravisPoll"), pollScheduling);
    arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, 5000);
}

// Under a memory limit a start that cannot get its buffers fails: an error for
// the writer, Acquire 0 and Status idle published, the sizes and the limit on
// the trace. Smaller frames that fit start afterwards, however often a large
// start failed before.
TEST(FakeCameraMemoryLimit, FailedStartThenSmallerFrames)
{
    const char *port = "ARVLIMIT";
    KxAravis *d = makeDriver(port, "Fake_1", 1000000);
    ASSERT_NE(d, nullptr);
    ArvFakeCamera *fake = fakeCameraOf(*d);
    arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, 5000);
    TraceCapture trace(port, ASYN_TRACE_ERROR);
    std::atomic<int> acquirePublished{-1}, statusPublished{-1};
    auto acquireRecord = client(port, "ACQUIRE");
    auto statusRecord = client(port, "STATUS");
    acquireRecord->subscribeValue([&](const asynParamValue &v) { acquirePublished = v.i32; });
    statusRecord->subscribeValue([&](const asynParamValue &v) { statusPublished = v.i32; });
    ASSERT_EQ(putInt(port, "GC_PIXEL_FORMAT", ARV_PIXEL_FORMAT_MONO_16), asynSuccess);
    ASSERT_EQ(putInt(port, "IMAGE_MODE", KxImageMultiple), asynSuccess);
    ASSERT_EQ(putInt(port, "NUM_IMAGES", 3), asynSuccess);
    FrameCollector frames(port, 0);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(putInt(port, "SIZE_X", 512), asynSuccess);
        ASSERT_EQ(putInt(port, "SIZE_Y", 512), asynSuccess);
        size_t mark = trace.mark();
        EXPECT_EQ(acquireRecord->writeInt32(1), asynError);
        const std::string why = "1 of 20 frame buffers of 524288 bytes queued; the pool holds 524288 bytes, "
                                "maxMemory 1000000 bytes";
        EXPECT_EQ(acquireRecord->errorMessage(), "KxAravis: capture cannot start: " + why);
        EXPECT_NE(trace.since(mark).find("KxAravis:start: " + why + "\n"), std::string::npos) << trace.since(mark);
        EXPECT_EQ(getInt(port, "ACQUIRE"), 0);
        EXPECT_EQ(getInt(port, "STATUS"), KxStatusIdle);
        EXPECT_EQ(acquirePublished, 0);
        EXPECT_EQ(statusPublished, KxStatusIdle);
        EXPECT_EQ(arv_fake_camera_get_acquisition_status(fake), 0u);

        ASSERT_EQ(putInt(port, "SIZE_X", 128), asynSuccess);
        ASSERT_EQ(putInt(port, "SIZE_Y", 128), asynSuccess);
        size_t before = frames.count();
        ASSERT_EQ(putInt(port, "ACQUIRE", 1), asynSuccess) << trace.since(mark);
        EXPECT_TRUE(waitInt(port, "ACQUIRE", 0, 5.0));
        EXPECT_EQ(frames.count(), before + 3);
    }
    acquireRecord->unsubscribeAll();
    statusRecord->unsubscribeAll();
}

// "enable caching" selects aravis's register cache: with it, a register the
// camera changed behind the driver's back still reads as last written.
TEST(FakeCameraCaching, CacheFlagAndZeroPayload)
{
    testing::internal::CaptureStdout();
    KxAravis *uncached = makeDriver("ARVNOCACHE", "Fake_1", 0, 0);
    std::string console = testing::internal::GetCapturedStdout();
    ASSERT_NE(uncached, nullptr);
    // Not a GigE Vision device: no tick frequency, nothing else on the console.
    EXPECT_EQ(console, "KxAravis: Looking for camera 'Fake_1'... \n");
    struct Row {
        const char *port;
        KxAravis *driver;
        int expectedWidth;
    } rows[] = {{kPort, &driver(), 512}, {"ARVNOCACHE", uncached, 200}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.port);
        auto width = client(row.port, "GC_I_Width");
        ASSERT_TRUE(width);
        epicsInt64 w = 0;
        ASSERT_EQ(width->writeInt64(512), asynSuccess);
        arv_fake_camera_write_register(fakeCameraOf(*row.driver), ARV_FAKE_CAMERA_REGISTER_WIDTH, 200);
        ASSERT_EQ(putInt(row.port, "READ_STATUS", 1), asynSuccess);
        ASSERT_EQ(width->readInt64(&w), asynSuccess);
        EXPECT_EQ(w, row.expectedWidth);
        ASSERT_EQ(width->writeInt64(512), asynSuccess);
    }

    // A camera that reports no payload gets no buffers and no start.
    TraceCapture trace("ARVNOCACHE", ASYN_TRACE_ERROR);
    ArvFakeCamera *fake = fakeCameraOf(*uncached);
    arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT, 0x01000001); // 0 bits a pixel
    EXPECT_EQ(putInt("ARVNOCACHE", "ACQUIRE", 1), asynError);
    EXPECT_NE(trace.text().find("KxAravis:start: invalid payload size 0\n"), std::string::npos) << trace.text();
    EXPECT_EQ(arv_fake_camera_get_acquisition_status(fake), 0u);
    EXPECT_EQ(getInt("ARVNOCACHE", "ACQUIRE"), 0);
    EXPECT_EQ(getInt("ARVNOCACHE", "STATUS"), KxStatusIdle);
    arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT, ARV_PIXEL_FORMAT_MONO_8);
    EXPECT_EQ(putInt("ARVNOCACHE", "ACQUIRE", 0), asynSuccess);
}

// A second "aravisConfig" on a port name that exists opens nothing (no camera
// lookup, no second driver), returns a failure, and a script run with stop on
// error ends there; the first driver goes on as it was.
TEST_F(FakeCamera, DuplicatePortIsRefusedBeforeAnythingIsOpened)
{
    ASSERT_EQ(putDouble(kPort, "ACQ_TIME", 0.004), asynSuccess);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_NE(KxAravisConfig(kPort, "Fake_1", 1, 0, 0, 0), 0);
    std::string console = testing::internal::GetCapturedStdout();
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(console.find("Looking for camera"), std::string::npos) << console;
    EXPECT_EQ(errors, "KxAravis: port ARV1 already exists; no camera opened for a second one\n");
    EXPECT_EQ(driverOf(kPort), &driver());
    EXPECT_EQ(KxAravisTestPeer::connectionValid(driver()), 1);
    EXPECT_DOUBLE_EQ(getDouble(kPort, "ACQ_TIME"), 0.004);

    // Through the shell: the command's failure is the line's status, which is
    // what makes kxioc -x stop there.
    pvar_func_KxAravisRegister();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = iocshCmd("aravisConfig ARV1 Fake_1 1 0 0 0");
    console = testing::internal::GetCapturedStdout();
    errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(status, 0) << errors;
    EXPECT_NE(errors.find("port ARV1 already exists"), std::string::npos) << errors;
    EXPECT_EQ(console.find("Looking for camera"), std::string::npos) << console;
    EXPECT_EQ(driverOf(kPort), &driver());
    EXPECT_EQ(KxAravisTestPeer::connectionValid(driver()), 1);
}

} // namespace
