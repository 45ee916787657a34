// The driver base over the camera model, driven through the client API as
// records drive it: construction, dynamic "GC_" parameters, the standard
// mapping, choices, writes and acquisition control.
#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>

#include "GenICamTestCamera.h"
#include "paramText.h"

using namespace gctest;

namespace {

// Tests look for messages of several kinds and also check that some are absent, so errors,
// warnings, flow and driver I/O are all switched on together.
const int kAllMasks = ASYN_TRACE_ERROR | ASYN_TRACEIO_DRIVER | ASYN_TRACE_FLOW | ASYN_TRACE_WARNING;

// The SFNC nodes a typical camera has.
void standardCamera(FakeCamera &cam)
{
    // The camera's numbers differ from the driver's image modes on purpose: Continuous is 1 here
    // but IMAGE_MODE reads 2, so a missing translation shows. Tests of absent features rely on
    // ReverseX, ReverseY and the temperature setpoints not being in this table.
    cam.enumeration("AcquisitionMode", {{"Continuous", 1}, {"SingleFrame", 2}, {"MultiFrame", 3}},
                    1);
    cam.string("DeviceFirmwareVersion", "1.2");
    cam.string("DeviceVendorName", "Kx");
    cam.string("DeviceModelName", "Sim");
    cam.integer("WidthMax", 2048, -10, 4096);
    cam.integer("HeightMax", 1536, 0, 4096);
    // With minimum 16 and step 16, the geometry test's write of 801 has to land on 800.
    cam.integer("Width", 640, 16, 2048, 16);
    cam.integer("Height", 480, 1, 1536);
    cam.integer("OffsetX", 0, 0, 2048);
    cam.integer("OffsetY", 0, 0, 1536);
    cam.integer("BinningHorizontal", 1, 1, 4);
    cam.integer("BinningVertical", 1, 1, 4);
    cam.integer("AcquisitionFrameCount", 10, 1, 1000);
    cam.floating("Gain", 1, 0, 10);
    cam.enumeration("TriggerMode", {{"Off", 0}, {"On", 1}}, 0);
    cam.floating("DeviceTemperature", 40.5, -50, 150);
    // The values leave a gap before 7, so a test can tell an entry's value from its position.
    cam.enumeration("TriggerSource",
                    {{"Line0", 0}, {"Line1", 1}, {"Line2", 2}, {"Software", 7}}, 7);
    cam.enumeration("TriggerOverlap", {{"Off", 0}, {"ReadOut", 1}}, 0);
    // A command needs no value; its default flags and its execution counter are enough.
    cam.add("TriggerSoftware");
    cam.enumeration("ExposureMode", {{"Timed", 1}}, 1);
    cam.enumeration("ExposureAuto", {{"Off", 0}, {"Continuous", 2}}, 0);
    cam.enumeration("GainAuto", {{"Off", 0}}, 0);
    cam.enumeration("PixelFormat", {{"Mono8", 0x01080001}, {"Mono16", 0x01100007}}, 0x01080001);
    cam.add("AcquisitionFrameRateEnable");
    // The node counts microseconds while the parameters use seconds, so 10000 shows as 0.01 in
    // ACQ_TIME.
    cam.floating("ExposureTime", 10000, 10, 1e6);
    // ACQ_PERIOD shows the reciprocal of this rate: 10 per second reads as 0.1 s.
    cam.floating("AcquisitionFrameRate", 10, 0.1, 1000);
    cam.string("DeviceSerialNumber", "SN1");
}

// Tests set up the camera first, then call start(), then talk to the driver through clients.
// Binding happens with the first client, not in start(), so nodes may still be changed in between.
// A test that builds a second driver must clear the clients and reset the driver itself, in that
// order.
class DriverTest : public ::testing::Test {
protected:
    // Builds the driver over the camera as set up so far.
    void start()
    {
        // A new name for each driver, since some tests build several in turn and asyn port names
        // must be unique in a process.
        portName = uniquePortName("GCDRV");
        driver = std::make_unique<TestDriver>(portName, camera);
        // Attached once the driver exists, so text traced by its constructor is not captured.
        trace.attach(portName, kAllMasks);
    }
    asynParamClient &client(const std::string &param)
    {
        // Each call connects another client and keeps it. The vector stores pointers, so
        // references returned earlier stay valid as it grows, until clients.clear().
        clients.push_back(connectOrFail(portName, param));
        // connectOrFail has already recorded the failure; throwing ends the test here instead of
        // dereferencing a null client.
        if (!clients.back())
            throw std::runtime_error("no client for " + param);
        return *clients.back();
    }
    int readInt(const std::string &param)
    {
        // A value the tests do not expect anywhere, so a read that leaves it untouched cannot pass
        // for a real result.
        epicsInt32 v = -12345;
        EXPECT_EQ(client(param).readInt32(&v), asynSuccess) << param;
        return v;
    }
    double readDouble(const std::string &param)
    {
        epicsFloat64 v = -12345;
        EXPECT_EQ(client(param).readFloat64(&v), asynSuccess) << param;
        return v;
    }
    std::string readString(const std::string &param)
    {
        std::string v;
        EXPECT_EQ(client(param).readOctet(&v), asynSuccess) << param;
        return v;
    }
    // The node the parameter is bound to, "" when unbound.
    std::string boundNode(const char *param)
    {
        // The parameter name is turned into its index first, because the feature set is asked by
        // index; by-name lookup there uses the node's name, not the parameter's.
        GenICamFeature *f = driver->featureSet().getByIndex(driver->paramIndex(param));
        return f ? f->getFeatureName() : "";
    }
    std::string report(int details)
    {
        return printed([&](FILE *fp) {
            // report() is called directly and not through a client, so the test takes the port
            // lock itself.
            driver->lock();
            driver->report(fp, details);
            driver->unlock();
        });
    }
    // Node writes and capture calls, in order.
    std::vector<std::string> actions() const
    {
        std::vector<std::string> out;
        // ".write" picks node writes and "Capture" picks startCapture and stopCapture; reads and
        // isWritable queries are left out. A node with "Capture" in its name would be picked too.
        for (const std::string &c : camera.calls)
            if (c.find(".write") != std::string::npos || c.find("Capture") != std::string::npos)
                out.push_back(c);
        return out;
    }

    // Members are destroyed in reverse order: clients, driver, camera, trace. The trace file is
    // therefore still open while the driver shuts down.
    TraceCapture trace;
    // Declared before the driver because the driver and its features hold references to it.
    FakeCamera camera;
    std::string portName;
    std::unique_ptr<TestDriver> driver;
    std::vector<std::unique_ptr<asynParamClient>> clients; // go before the driver
};

// ---------------------------------------------------------------------------
// Construction

TEST_F(DriverTest, StartValuesAndParametersWithoutCamera)
{
    // The camera has no nodes at all, so each isImplemented answers false and the parameters show
    // the driver's own start values.
    start();
    const std::pair<const char *, int> ints[] = {
        {"DATA_TYPE", 1}, {"BITS_PER_PIXEL", 8}, {"COLOR_MODE", 0},
        {"ARRAY_SIZE_Z", 0}, {"MIN_X", 0}, {"MIN_Y", 0},
    };
    for (const auto &p : ints)
        EXPECT_EQ(readInt(p.first), p.second) << p.first;
    EXPECT_EQ(readString("STRING_TO_SERVER"), "<not used by driver>");
    EXPECT_EQ(readString("STRING_FROM_SERVER"), "<not used by driver>");

    // The nine "GC_" parameters, in creation order after the framework's.
    const std::pair<const char *, asynParamType> gc[] = {
        {"GC_FRAMERATE", asynParamFloat64},      {"GC_FRAMERATE_ENABLE", asynParamInt32},
        {"GC_TRIGGER_SOURCE", asynParamInt32},   {"GC_TRIGGER_OVERLAP", asynParamInt32},
        {"GC_TRIGGER_SOFTWARE", asynParamInt32}, {"GC_EXPOSURE_MODE", asynParamInt32},
        {"GC_EXPOSURE_AUTO", asynParamInt32},    {"GC_GAIN_AUTO", asynParamInt32},
        {"GC_PIXEL_FORMAT", asynParamInt32},
    };
    const int first = driver->firstDriverParam();
    for (size_t i = 0; i < 9; i++) {
        asynParamClient &c = client(gc[i].first);
        // The nine indices must be consecutive: with GC_FRAMERATE at index n, GC_PIXEL_FORMAT is
        // at n + 8. Inserting or moving a parameter in the driver breaks this check.
        EXPECT_EQ(c.reason(), first + static_cast<int>(i)) << gc[i].first;
        EXPECT_EQ(c.type(), gc[i].second) << gc[i].first;
    }
    // The base class creates these before the driver adds its own, so their indices lie below the
    // first "GC_" one.
    for (const char *framework : {"ACQUIRE", "IMAGE_MODE", "ACQ_PERIOD", "READ_STATUS",
                                  "NDARRAY_DATA", "FIRMWARE_VERSION"})
        EXPECT_LT(client(framework).reason(), first) << framework;
    // The node is added after the driver started, and its parameter is made when the client
    // connects, behind the nine fixed ones. It is the final 1 in the sum below: 25 table rows, six
    // pairs of names, three gains, four temperature setpoints and this one make 45 calls.
    camera.add("Later");
    EXPECT_GT(client("GC_I_Later").reason(), first + 8);

    // Nothing bound: every row and alternative was tried, none registered
    // (the sensor's size is tried for each maximum).
    EXPECT_EQ(driver->created.size(), 25u + 2 + 2 + 2 + 2 + 2 + 2 + 3 + 4 + 1);
    for (const char *p : {"IMAGE_MODE", "SIZE_X", "GAIN", "ACQ_TIME", "ACQ_PERIOD", "GC_FRAMERATE",
                          "GC_PIXEL_FORMAT", "SERIAL_NUMBER"})
        EXPECT_EQ(boundNode(p), "") << p;
    // -1 marks a mode the camera does not offer; 0 could not serve, because a camera may use 0 as
    // a real entry value.
    EXPECT_EQ(driver->featureSet().mAcquisitionModeContinuous, -1);

    // A status refresh with no camera still publishes and succeeds.
    int updates = 0;
    // Storing MIN_X under the lock informs nobody by itself; the single update counted comes from
    // the READ_STATUS write, which publishes changed parameters.
    client("MIN_X").subscribeValue([&](const asynParamValue &) { updates++; });
    driver->lock();
    driver->setIntegerParam(driver->paramIndex("MIN_X"), 3);
    driver->unlock();
    EXPECT_EQ(client("READ_STATUS").writeInt32(1), asynSuccess);
    EXPECT_EQ(updates, 1);

    // resumeAcquisition before any pause starts nothing.
    driver->lock();
    EXPECT_EQ(driver->resumeAcquisition(), asynSuccess);
    driver->unlock();
    EXPECT_TRUE(camera.callsMatching("startCapture").empty());
}

// Level 0 gives the framework's report alone, level 1 puts the feature list in front of it, and
// level 2 adds each feature's asynIndex line.
TEST_F(DriverTest, ReportFeatureListOnlyWithDetails)
{
    standardCamera(camera);
    start();
    // The client itself is not used; connecting it binds the standard features, without which
    // there would be nothing to list.
    client("SIZE_X");
    const std::string plain = report(0);
    EXPECT_EQ(plain.find("Feature list"), std::string::npos);
    EXPECT_FALSE(plain.empty());
    for (int details : {1, 2}) {
        const std::string text = report(details);
        // Position 0 means that nothing precedes the list. It opens with AcquisitionFrameCount
        // although AcquisitionMode was created first, so the order is not that of creation.
        EXPECT_EQ(text.find("Feature list\n\n      Node name: AcquisitionFrameCount\n"), 0u)
            << details;
        const size_t framework = text.find("Detector port: " + portName + "\n");
        EXPECT_NE(framework, std::string::npos) << details;
        EXPECT_GT(framework, text.find("      Node name: Width\n")) << "framework report last";
        EXPECT_EQ(text.find("asynIndex:") != std::string::npos, details > 1);
    }
    // Listed twice: "Gain" (table row and the multi-name binding) and the frame
    // rate (GC_FRAMERATE and ACQ_PERIOD).
    const std::string text = report(1);
    EXPECT_EQ(countOf(text, "      Node name: Gain\n"), 2);
    EXPECT_EQ(countOf(text, "      Node name: AcquisitionFrameRate\n"), 2);
    EXPECT_EQ(countOf(text, "      Node name: Width\n          value: 640\n"), 1);

    // A node that throws ends the list, not the report.
    camera.at("Width").throwOn = "readInteger";
    // Width fails in the middle of the list. report() catches the exception, says so in its output
    // and still goes on to the framework's part.
    const std::string broken = report(1);
    EXPECT_NE(broken.find("KxGenICam::report feature report ended by exception injected\n"),
              std::string::npos);
    EXPECT_NE(broken.find("Detector port: " + portName), std::string::npos);
}

// ---------------------------------------------------------------------------
// Standard mapping

TEST_F(DriverTest, StandardMappingOrderAndValues)
{
    standardCamera(camera);
    start();
    client("ACQUIRE"); // any first name binds the standard features
    const std::vector<std::string> expected = {
        "IMAGE_MODE/AcquisitionMode",
        "FIRMWARE_VERSION/DeviceFirmwareVersion",
        "MANUFACTURER/DeviceVendorName",
        "MODEL/DeviceModelName",
        "MAX_SIZE_X/WidthMax",
        "MAX_SIZE_Y/HeightMax",
        "SIZE_X/Width",
        "SIZE_Y/Height",
        "MIN_X/OffsetX",
        "MIN_Y/OffsetY",
        "BIN_X/BinningHorizontal",
        "BIN_Y/BinningVertical",
        "NUM_IMAGES/AcquisitionFrameCount",
        "GAIN/Gain",
        "TRIGGER_MODE/TriggerMode",
        "TEMPERATURE_ACTUAL/DeviceTemperature",
        "GC_TRIGGER_SOURCE/TriggerSource",
        "GC_TRIGGER_OVERLAP/TriggerOverlap",
        "GC_TRIGGER_SOFTWARE/TriggerSoftware",
        "GC_EXPOSURE_MODE/ExposureMode",
        "GC_EXPOSURE_AUTO/ExposureAuto",
        "GC_GAIN_AUTO/GainAuto",
        "GC_PIXEL_FORMAT/PixelFormat",
        "REVERSE_X/ReverseX",
        "REVERSE_Y/ReverseY",
        "GC_FRAMERATE_ENABLE/AcquisitionFrameRateEnable",
        "ACQ_TIME/ExposureTime",
        "GC_FRAMERATE/AcquisitionFrameRate",
        "ACQ_PERIOD/AcquisitionFrameRate",
        "SERIAL_NUMBER/DeviceSerialNumber",
        "GAIN/Gain",
        "TEMPERATURE/DeviceTemperatureSetpoint",
        "TEMPERATURE/SensorTemperatureSetpoint",
        "TEMPERATURE/SensorTemperatureSetpointValue",
        "TEMPERATURE/TemperatureSetpoint",
    };
    // The whole sequence is fixed, failed attempts included. The first 25 calls are the table
    // rows, each tried once. The multi-name bindings follow and stop at the first implemented
    // node: ACQ_TIME needs one call, TEMPERATURE uses up its four names. Each call here also adds
    // an entry to features, so the table's GAIN/Gain, the fourteenth call, is features[13] below.
    EXPECT_EQ(driver->created, expected);
    client("SIZE_Y");
    client("GC_TRIGGER_SOURCE");
    // Connecting further clients must not bind the standard features again.
    EXPECT_EQ(driver->created.size(), expected.size()) << "bound once";

    EXPECT_EQ(readInt("IMAGE_MODE"), 2) << "camera Continuous (1) is KxImageContinuous";
    EXPECT_EQ(readInt("SIZE_X"), 640);
    EXPECT_EQ(readInt("MAX_SIZE_Y"), 1536);
    EXPECT_EQ(readInt("GC_PIXEL_FORMAT"), 0x01080001);
    EXPECT_EQ(readInt("GC_TRIGGER_SOURCE"), 7);
    EXPECT_EQ(readString("MANUFACTURER"), "Kx");
    EXPECT_EQ(readString("SERIAL_NUMBER"), "SN1");
    // 10000 microseconds become 0.01 s, and in the next check a rate of 10 becomes a period of
    // 1/10 s; GC_FRAMERATE shows the same node without conversion.
    EXPECT_DOUBLE_EQ(readDouble("ACQ_TIME"), 0.01);
    EXPECT_DOUBLE_EQ(readDouble("ACQ_PERIOD"), 0.1);
    EXPECT_DOUBLE_EQ(readDouble("GC_FRAMERATE"), 10);
    EXPECT_DOUBLE_EQ(readDouble("TEMPERATURE_ACTUAL"), 40.5);
    const GenICamFeatureSet &set = driver->featureSet();
    EXPECT_EQ(set.mAcquisitionModeContinuous, 1);
    EXPECT_EQ(set.mAcquisitionModeSingleFrame, 2);
    EXPECT_EQ(set.mAcquisitionModeMultiFrame, 3);
    // The table's "Gain" feature keeps the index; the acquisition start finds
    // the frame count by name.
    EXPECT_EQ(driver->featureSet().getByIndex(driver->paramIndex("GAIN")),
              driver->features[13].get());
    EXPECT_NE(driver->featureSet().getByName("AcquisitionFrameCount"), nullptr);
}

// Each case edits the standard camera, builds a new driver and checks two things: which node the
// parameter ended up bound to, and which names were tried to get there.
TEST_F(DriverTest, MultiNameBindingsPickTheFirstImplemented)
{
    struct Case {
        const char *name;
        std::function<void(FakeCamera &)> camera;
        const char *param;
        std::string node;
        // In order of the calls, so the list also shows that the search stops at the node it
        // binds.
        std::vector<std::string> created; // createFeature calls for this parameter
    };
    const Case cases[] = {
        {"ExposureTimeAbs fallback",
         [](FakeCamera &c) {
             // The usual node has to go, because the older name is tried only when the first is
             // not implemented.
             c.nodes.erase("ExposureTime");
             c.floating("ExposureTimeAbs", 500, 10, 1e6);
         },
         "ACQ_TIME", "ExposureTimeAbs", {"ACQ_TIME/ExposureTime", "ACQ_TIME/ExposureTimeAbs"}},
        {"both frame-rate names: the first only",
         [](FakeCamera &c) { c.floating("AcquisitionFrameRateAbs", 5); }, "ACQ_PERIOD",
         "AcquisitionFrameRate", {"ACQ_PERIOD/AcquisitionFrameRate"}},
        {"frame rate Abs only, GC_FRAMERATE",
         [](FakeCamera &c) {
             c.nodes.erase("AcquisitionFrameRate");
             c.floating("AcquisitionFrameRateAbs", 5);
         },
         "GC_FRAMERATE", "AcquisitionFrameRateAbs",
         {"GC_FRAMERATE/AcquisitionFrameRate", "GC_FRAMERATE/AcquisitionFrameRateAbs"}},
        {"frame rate Abs only, ACQ_PERIOD",
         [](FakeCamera &c) {
             c.nodes.erase("AcquisitionFrameRate");
             c.floating("AcquisitionFrameRateAbs", 5);
         },
         "ACQ_PERIOD", "AcquisitionFrameRateAbs",
         {"ACQ_PERIOD/AcquisitionFrameRate", "ACQ_PERIOD/AcquisitionFrameRateAbs"}},
        {"implemented but unavailable still wins",
         [](FakeCamera &c) {
             // Being implemented decides, not being available: a node can be unavailable for the
             // moment, and the parameter should not change to another node because of that.
             c.at("ExposureTime").available = false;
             c.floating("ExposureTimeAbs", 500);
         },
         "ACQ_TIME", "ExposureTime", {"ACQ_TIME/ExposureTime"}},
        {"frame-rate enable, older name",
         [](FakeCamera &c) {
             c.nodes.erase("AcquisitionFrameRateEnable");
             c.add("AcquisitionFrameRateEnabled");
         },
         "GC_FRAMERATE_ENABLE", "AcquisitionFrameRateEnabled",
         {"GC_FRAMERATE_ENABLE/AcquisitionFrameRateEnable",
          "GC_FRAMERATE_ENABLE/AcquisitionFrameRateEnabled"}},
        {"DeviceID for the serial number",
         [](FakeCamera &c) {
             c.nodes.erase("DeviceSerialNumber");
             c.string("DeviceID", "1");
         },
         "SERIAL_NUMBER", "DeviceID",
         {"SERIAL_NUMBER/DeviceSerialNumber", "SERIAL_NUMBER/DeviceID"}},
        {"GainRaw without Gain",
         [](FakeCamera &c) {
             // GAIN shows "Gain" twice in the expected calls: once from the table row and once as
             // the first name of the multi-name binding, which then goes on to GainRaw.
             c.nodes.erase("Gain");
             c.integer("GainRaw", 2, -10, 10);
         },
         "GAIN", "GainRaw", {"GAIN/Gain", "GAIN/Gain", "GAIN/GainRaw"}},
        {"GainRawChannelA last",
         [](FakeCamera &c) {
             c.nodes.erase("Gain");
             c.integer("GainRawChannelA", 2, 0, 10);
         },
         "GAIN", "GainRawChannelA", {"GAIN/Gain", "GAIN/Gain", "GAIN/GainRaw", "GAIN/GainRawChannelA"}},
        {"no alternative: unbound",
         [](FakeCamera &c) { c.nodes.erase("DeviceSerialNumber"); }, "SERIAL_NUMBER", "",
         {"SERIAL_NUMBER/DeviceSerialNumber", "SERIAL_NUMBER/DeviceID"}},
    };
    for (const Case &c : cases) {
        // Clients go before the driver they are connected to, and the driver before the camera is
        // replaced, since its features refer to that camera.
        clients.clear();
        driver.reset();
        camera = FakeCamera();
        standardCamera(camera);
        c.camera(camera);
        start();
        client("ACQUIRE");
        EXPECT_EQ(boundNode(c.param), c.node) << c.name;
        std::vector<std::string> created;
        // The slash is part of the comparison, so "GC_FRAMERATE" does not also collect the calls
        // for "GC_FRAMERATE_ENABLE".
        for (const std::string &s : driver->created)
            if (s.compare(0, strlen(c.param) + 1, std::string(c.param) + "/") == 0)
                created.push_back(s);
        EXPECT_EQ(created, c.created) << c.name;
    }
}

// GAIN is a floating-point parameter, but this camera has an integer node for it, so the written
// value has to be converted on the way and back again on reading.
TEST_F(DriverTest, GainRawTakesTruncatedFloats)
{
    standardCamera(camera);
    camera.nodes.erase("Gain");
    camera.integer("GainRaw", 2, -10, 10);
    start();
    asynParamClient &gain = client("GAIN");
    // Truncation is towards zero: 3.7 becomes 3 and -3.7 becomes -3, where rounding down would
    // give -4. A value such as 1e30 fits no 64-bit integer, so it has to be limited before the
    // conversion; the node's range of -10 to 10 then makes it 10.
    const std::pair<double, std::string> cases[] = {
        {3.7, "GainRaw.writeInteger(3)"},
        {-3.7, "GainRaw.writeInteger(-3)"},
        // Saturated to the 64-bit range, then clamped by the node.
        {1e30, "GainRaw.writeInteger(10)"},
        {-1e30, "GainRaw.writeInteger(-10)"},
    };
    for (const auto &c : cases) {
        camera.calls.clear();
        EXPECT_EQ(gain.writeFloat64(c.first), asynSuccess) << c.first;
        EXPECT_EQ(camera.callsMatching("GainRaw.write"), std::vector<std::string>{c.second})
            << c.first;
    }
    // The last case left the node at -10, which the parameter shows as a floating-point number.
    EXPECT_DOUBLE_EQ(readDouble("GAIN"), -10);
}

// The three mode numbers come from the names of the entries the camera offers, so they may be any
// values. Names must match exactly, a repeated name takes the later value, and a mode that is not
// offered stays at -1.
TEST_F(DriverTest, AcquisitionModeValuesFromChoices)
{
    struct Case {
        const char *name;
        std::vector<FakeEntry> entries;
        int single, multi, continuous;
    };
    const Case cases[] = {
        {"all three", {{"Continuous", 1}, {"SingleFrame", 2}, {"MultiFrame", 3}}, 2, 3, 1},
        {"no MultiFrame", {{"Continuous", 0}, {"SingleFrame", 5}}, 5, -1, 0},
        {"case matters, later wins",
         {{"continuous", 4}, {"Continuous", 6}, {"SINGLEFRAME", 1}, {"Continuous", 7}}, -1, -1, 7},
        {"unavailable entries are not offered",
         {{"Continuous", 1}, {"SingleFrame", 2, false}}, -1, -1, 1},
        {"no entries", {}, -1, -1, -1},
    };
    for (const Case &c : cases) {
        clients.clear();
        driver.reset();
        camera = FakeCamera();
        // This is the camera's single node, so the other standard rows stay unbound and cannot
        // affect the result.
        camera.enumeration("AcquisitionMode", c.entries, 0);
        start();
        client("ACQUIRE");
        const GenICamFeatureSet &set = driver->featureSet();
        EXPECT_EQ(set.mAcquisitionModeSingleFrame, c.single) << c.name;
        EXPECT_EQ(set.mAcquisitionModeMultiFrame, c.multi) << c.name;
        EXPECT_EQ(set.mAcquisitionModeContinuous, c.continuous) << c.name;
    }
    // The first read already translates: camera SingleFrame (5) is KxImageSingle.
    clients.clear();
    driver.reset();
    camera = FakeCamera();
    camera.enumeration("AcquisitionMode", {{"Continuous", 5}, {"SingleFrame", 0}, {"MultiFrame", 1}},
                       5);
    start();
    // The camera's current value 5 belongs to its Continuous entry, and 2 is KxImageContinuous.
    // The choices must therefore have been collected before the first value is translated.
    EXPECT_EQ(readInt("IMAGE_MODE"), 2);
}

// Binding IMAGE_MODE needs the choices of AcquisitionMode. If reading them throws, the exception
// must stay within that row: the rows after it are still bound and the error is traced.
TEST_F(DriverTest, ThrowingNodeLeavesOnlyItsRowUnbound)
{
    standardCamera(camera);
    camera.at("AcquisitionMode").throwOn = "readEnumChoices";
    start();
    client("ACQUIRE");
    EXPECT_EQ(boundNode("IMAGE_MODE"), "");
    // The half-made feature must not be reachable by its node name either, or acquisition code
    // could find it there.
    EXPECT_EQ(driver->featureSet().getByName("AcquisitionMode"), nullptr);
    EXPECT_EQ(boundNode("SIZE_X"), "Width");
    EXPECT_EQ(boundNode("GC_PIXEL_FORMAT"), "PixelFormat");
    EXPECT_NE(trace.take().find("KxGenICam::addKxDriverFeatures feature AcquisitionMode exception "
                                "injected\n"),
              std::string::npos);
}

// ---------------------------------------------------------------------------
// Dynamic parameters

TEST_F(DriverTest, FeatureNameGrammar)
{
    standardCamera(camera);
    // The standard camera has no plain boolean node to try the B type on.
    camera.add("Flag").boolValue = true;
    start();
    // Binds the standard features before the loop, so that the counts taken for each case change
    // only through that case's own name.
    client("ACQUIRE");
    struct Case {
        const char *name;
        bool connects;
        asynParamType type;
        const char *node;
        GCFeatureType_t featureType;
        const char *error; // our message, "" for none
    };
    // The fourth character picks the type, the fifth is a separator that may be any character
    // ("GC_D.exposureTime" works), and the rest is the node's name, taken as it stands. The type
    // letter is case-sensitive and is checked before the length: "GC_Q" is reported for its
    // letter, "GC_D" for its missing separator. The node need not exist, so "GC_I_NoSuchNode"
    // still connects.
    const Case cases[] = {
        {"GC_B_Flag", true, asynParamInt32, "Flag", GCFeatureTypeBoolean, ""},
        {"GC_C_TriggerSoftware", true, asynParamInt32, "TriggerSoftware", GCFeatureTypeCmd, ""},
        {"GC_D_ExposureTime", true, asynParamFloat64, "ExposureTime", GCFeatureTypeDouble, ""},
        {"GC_E_TriggerSource", true, asynParamInt32, "TriggerSource", GCFeatureTypeEnum, ""},
        {"GC_I_Width", true, asynParamInt64, "Width", GCFeatureTypeInteger, ""},
        {"GC_S_DeviceVendorName", true, asynParamOctet, "DeviceVendorName", GCFeatureTypeString,
         ""},
        {"GC_D.exposureTime", true, asynParamFloat64, "exposureTime", GCFeatureTypeDouble, ""},
        {"GC_I_NoSuchNode", true, asynParamInt64, "NoSuchNode", GCFeatureTypeInteger, ""},
        {"GC_D_", true, asynParamFloat64, "", GCFeatureTypeDouble, ""},
        {"GC_b_Flag", false, asynParamNotDefined, "", GCFeatureTypeUnknown,
         "KxGenICam::drvUserCreate [GC_b_Flag] couldn't match b to an asyn type"},
        {"GC_X_Flag", false, asynParamNotDefined, "", GCFeatureTypeUnknown,
         "KxGenICam::drvUserCreate [GC_X_Flag] couldn't match X to an asyn type"},
        {"GC_Q", false, asynParamNotDefined, "", GCFeatureTypeUnknown,
         "KxGenICam::drvUserCreate [GC_Q] couldn't match Q to an asyn type"},
        {"GC_D", false, asynParamNotDefined, "", GCFeatureTypeUnknown,
         "KxGenICam::drvUserCreate [GC_D] has no separator and node name after the type letter\n"},
        {"GC_", false, asynParamNotDefined, "", GCFeatureTypeUnknown, ""},
        {"GC", false, asynParamNotDefined, "", GCFeatureTypeUnknown, ""},
        {"gc_D_Gain", false, asynParamNotDefined, "", GCFeatureTypeUnknown, ""},
        {"XX_D_Gain", false, asynParamNotDefined, "", GCFeatureTypeUnknown, ""},
    };
    for (const Case &c : cases) {
        const int params = driver->getNumParams();
        const size_t created = driver->created.size();
        // Discards earlier trace text, so the text taken after connecting belongs to this name
        // alone.
        trace.take();
        std::string error;
        auto cl = asynParamClient::connect(portName.c_str(), c.name, &error);
        const std::string text = trace.take();
        EXPECT_EQ(cl != nullptr, c.connects) << c.name << ": " << error;
        if (*c.error) {
            EXPECT_NE(text.find(c.error), std::string::npos) << c.name << ": " << text;
        } else {
            EXPECT_EQ(text.find("KxGenICam::drvUserCreate"), std::string::npos) << c.name;
        }
        if (!c.connects) {
            // A refused name must leave neither a parameter nor a feature behind, since a later
            // client may ask for the same name again.
            EXPECT_EQ(driver->getNumParams(), params) << c.name << ": nothing created";
            EXPECT_EQ(driver->created.size(), created) << c.name;
            continue;
        }
        // ASSERT, because the client is dereferenced in the lines that follow.
        ASSERT_TRUE(cl);
        EXPECT_EQ(cl->type(), c.type) << c.name;
        EXPECT_EQ(cl->paramName(), c.name);
        GenICamFeature *f = driver->featureSet().getByIndex(cl->reason());
        ASSERT_NE(f, nullptr) << c.name;
        EXPECT_EQ(f->getAsynName(), c.name);
        EXPECT_EQ(f->getFeatureName(), c.node) << c.name;
        EXPECT_EQ(f->getFeatureType(), c.featureType) << c.name;
        EXPECT_EQ(driver->featureSet().getByName(c.node) != nullptr, *c.node != 0)
            << c.name << ": an empty node name is reachable by index only";
        // Keeps the client connected until the fixture ends instead of dropping it after each
        // case.
        clients.push_back(std::move(cl));
    }
    // Read once at creation: the parameter shows the camera.
    EXPECT_EQ(readInt("GC_B_Flag"), 1);
    EXPECT_DOUBLE_EQ(readDouble("GC_D_ExposureTime"), 0.01) << "seconds, like every ExposureTime";
    epicsInt64 width = 0;
    // "GC_I_" parameters are 64-bit, so readInt(), which reads 32 bits, is not used here.
    EXPECT_EQ(client("GC_I_Width").readInt64(&width), asynSuccess);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(readString("GC_S_DeviceVendorName"), "Kx");
    // An existing "GC_" name is bound as it is: its fourth character is not a type letter.
    const size_t created = driver->created.size();
    EXPECT_EQ(client("GC_FRAMERATE").type(), asynParamFloat64);
    EXPECT_EQ(client("GC_TRIGGER_SOURCE").type(), asynParamInt32);
    // Neither name led to another createFeature call: both parameters had been made by the driver
    // and bound with the standard features.
    EXPECT_EQ(driver->created.size(), created);
}

// Two clients of one "GC_" name must meet at the same parameter, so that what one writes is
// published to the other.
TEST_F(DriverTest, SecondClientSharesTheParameter)
{
    standardCamera(camera);
    start();
    asynParamClient &a = client("GC_D_ExposureTime");
    const size_t created = driver->created.size();
    // Makes the vector of clients grow, but the first reference stays good because the clients
    // themselves do not move.
    asynParamClient &b = client("GC_D_ExposureTime");
    EXPECT_EQ(a.reason(), b.reason());
    EXPECT_EQ(driver->created.size(), created);
    std::vector<double> seen;
    b.subscribeValue([&](const asynParamValue &v) { seen.push_back(v.f64); });
    // 0.02 s reaches the node as 20000 microseconds, and the other client is told 0.02, the value
    // in the parameter's unit.
    EXPECT_EQ(a.writeFloat64(0.02), asynSuccess);
    EXPECT_DOUBLE_EQ(camera.at("ExposureTime").doubleValue, 20000);
    ASSERT_FALSE(seen.empty());
    EXPECT_DOUBLE_EQ(seen.back(), 0.02);
}

// Three attempts at the same name: the parameter library refuses it, then createFeature returns
// null, then it succeeds. The last step shows that the failures before it left nothing in the way.
TEST_F(DriverTest, CreationFailuresAreErrorsAndTheDriverGoesOn)
{
    standardCamera(camera);
    camera.add("Flag");
    start();
    client("ACQUIRE");

    // The fake driver swaps the name for GC_FRAMERATE, which already exists, so creating the
    // parameter fails. This is why the expected message names GC_FRAMERATE and not GC_B_Flag.
    driver->refuseParamFor = "GC_B_Flag";
    trace.take();
    EXPECT_EQ(asynParamClient::connect(portName.c_str(), "GC_B_Flag"), nullptr);
    EXPECT_NE(trace.take().find("Param[GC_FRAMERATE] GenICamFeature: [param=GC_FRAMERATE] failed "
                                "to create param\n"),
              std::string::npos);
    // Checked under the name that was asked for: no parameter of that name may remain.
    EXPECT_EQ(driver->paramIndex("GC_B_Flag"), -1);

    driver->refuseParamFor.clear();
    driver->createReturnsNull = true;
    EXPECT_EQ(asynParamClient::connect(portName.c_str(), "GC_B_Flag"), nullptr);

    driver->createReturnsNull = false;
    EXPECT_NE(asynParamClient::connect(portName.c_str(), "GC_B_Flag"), nullptr);
}

// ---------------------------------------------------------------------------
// Choices

TEST_F(DriverTest, ReadEnumServesChoices)
{
    standardCamera(camera);
    // Two nodes that isReadable refuses for different reasons: one is unavailable, the other is
    // available but not readable.
    camera.enumeration("Hidden", {{"A", 1}}, 1).available = false;
    camera.enumeration("Locked", {{"A", 1}}, 1).readable = false;
    start();
    struct Case {
        const char *param;
        // The most choices the caller will take. A smaller number cuts the list short and is still
        // a success, down to an empty list for 0.
        size_t room;
        asynStatus status;
        std::vector<std::string> names;
        std::vector<int> values;
    };
    // A node that cannot be read now, or that the camera lacks, gives the single choice "N.A."
    // with value 0 instead of an error. Errors are left for parameters that serve no camera
    // choices: IMAGE_MODE, although its node is an enumeration, GC_FRAMERATE, which is a number,
    // and ACQUIRE, which has no node.
    const Case cases[] = {
        {"GC_TRIGGER_SOURCE", 16, asynSuccess, {"Line0", "Line1", "Line2", "Software"},
         {0, 1, 2, 7}},
        {"GC_TRIGGER_SOURCE", 2, asynSuccess, {"Line0", "Line1"}, {0, 1}},
        {"GC_TRIGGER_SOURCE", 0, asynSuccess, {}, {}},
        {"GC_E_Hidden", 16, asynSuccess, {"N.A."}, {0}},
        {"GC_E_Locked", 16, asynSuccess, {"N.A."}, {0}},
        {"GC_E_Missing", 16, asynSuccess, {"N.A."}, {0}},
        {"GC_E_Missing", 0, asynSuccess, {}, {}},
        {"IMAGE_MODE", 16, asynError, {}, {}},
        {"GC_FRAMERATE", 16, asynError, {}, {}},
        {"ACQUIRE", 16, asynError, {}, {}},
    };
    for (const Case &c : cases) {
        std::vector<asynEnumChoice> choices;
        const std::string label = std::string(c.param) + " room " + std::to_string(c.room);
        EXPECT_EQ(client(c.param).readEnum(&choices, c.room), c.status) << label;
        if (c.status != asynSuccess)
            continue;
        EXPECT_EQ(names(choices), c.names) << label;
        std::vector<int> values;
        for (const asynEnumChoice &ch : choices)
            values.push_back(ch.value);
        EXPECT_EQ(values, c.values) << label;
    }
    camera.at("TriggerSource").throwOn = "readEnumChoices";
    std::vector<asynEnumChoice> choices;
    // A readable node whose choices cannot be fetched is an error, unlike the "N.A." given for an
    // unreadable one.
    EXPECT_EQ(client("GC_TRIGGER_SOURCE").readEnum(&choices), asynError);
}

// A status refresh compares the camera's choices with those last published and informs subscribers
// just when they differ.
TEST_F(DriverTest, ChoicesPublishedWhenTheCameraChangesThem)
{
    standardCamera(camera);
    start();
    asynParamClient &source = client("GC_TRIGGER_SOURCE");
    std::vector<std::vector<std::string>> published;
    source.subscribeEnum(
        [&](const std::vector<asynEnumChoice> &c) { published.push_back(names(c)); });
    EXPECT_EQ(client("READ_STATUS").writeInt32(1), asynSuccess);
    // Nothing has changed at the camera, so this refresh stays silent.
    EXPECT_TRUE(published.empty());
    // Entry 1 is Line1; once it is unavailable the model no longer lists it, and the shorter list
    // goes out once.
    camera.at("TriggerSource").entries[1].available = false;
    EXPECT_EQ(client("READ_STATUS").writeInt32(1), asynSuccess);
    EXPECT_EQ(published, (std::vector<std::vector<std::string>>{{"Line0", "Line2", "Software"}}));
    camera.at("TriggerSource").available = false;
    client("READ_STATUS").writeInt32(1);
    // The second refresh finds "N.A." again and must not publish it twice, which is why two lists
    // are expected in total.
    client("READ_STATUS").writeInt32(1);
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[1], std::vector<std::string>{"N.A."});
}

// ---------------------------------------------------------------------------
// Writes

TEST_F(DriverTest, WritesPassTheValueInTheFeaturesForm)
{
    standardCamera(camera);
    // The upper limit has to be raised: the model's default of 1000000 is below the 1099511627776
    // that is written, and the layer clamps values to the node's limits.
    camera.integer("Big", 0, 0, LLONG_MAX);
    start();
    struct Case {
        const char *param;
        std::function<asynStatus(asynParamClient &)> write;
        std::string nodeWrite;
        std::string trace;
    };
    // Each parameter converts to its node's form: any number but 0 is true for a boolean, so 3
    // gives true, and a period of 0.05 s is written as the rate 1 / 0.05 = 20. The trace line
    // shows the value as the client wrote it, hence 0.050000 and not 20.
    const Case cases[] = {
        {"NUM_IMAGES", [](asynParamClient &c) { return c.writeInt32(5); },
         "AcquisitionFrameCount.writeInteger(5)", "KxGenICam::writeInt32 function=%d, value=5, status=0\n"},
        {"GC_TRIGGER_SOURCE", [](asynParamClient &c) { return c.writeInt32(2); },
         "TriggerSource.writeEnumIndex(2)",
         "KxGenICam::writeInt32 function=%d, value=2, status=0\n"},
        {"GC_FRAMERATE_ENABLE", [](asynParamClient &c) { return c.writeInt32(3); },
         "AcquisitionFrameRateEnable.writeBoolean(true)",
         "KxGenICam::writeInt32 function=%d, value=3, status=0\n"},
        {"GC_I_Big", [](asynParamClient &c) { return c.writeInt64(1LL << 40); },
         "Big.writeInteger(1099511627776)",
         "KxGenICam::writeInt64 function=%d, value=1099511627776, status=0\n"},
        {"GAIN", [](asynParamClient &c) { return c.writeFloat64(3.7); }, "Gain.writeDouble(3.7)",
         "KxGenICam::writeFloat64 function=%d, value=3.700000, status=0\n"},
        {"GC_FRAMERATE", [](asynParamClient &c) { return c.writeFloat64(20); },
         "AcquisitionFrameRate.writeDouble(20)",
         "KxGenICam::writeFloat64 function=%d, value=20.000000, status=0\n"},
        {"ACQ_PERIOD", [](asynParamClient &c) { return c.writeFloat64(0.05); },
         "AcquisitionFrameRate.writeDouble(20)",
         "KxGenICam::writeFloat64 function=%d, value=0.050000, status=0\n"},
    };
    for (const Case &c : cases) {
        // Connecting may create the feature and read its node, so the client is made before the
        // log is cleared.
        asynParamClient &cl = client(c.param);
        camera.calls.clear();
        trace.take();
        EXPECT_EQ(c.write(cl), asynSuccess) << c.param;
        const std::vector<std::string> writes = actions();
        // Exactly one entry: the write must not reach a second node, and the read-back does not
        // count as an action.
        EXPECT_EQ(writes, std::vector<std::string>{c.nodeWrite}) << c.param;
        // Every registered feature is read back after the write.
        EXPECT_EQ(camera.callsMatching("DeviceTemperature.readDouble").size(), 1u) << c.param;
        std::string expected = c.trace;
        // The parameter's index is known only at run time, so it replaces the placeholder here.
        expected.replace(expected.find("%d"), 2, std::to_string(cl.reason()));
        EXPECT_NE(trace.take().find(expected), std::string::npos) << c.param << ": " << expected;
    }
    // The other frame-rate parameter follows through the read-back.
    EXPECT_DOUBLE_EQ(readDouble("GC_FRAMERATE"), 20);

    // Commands run for any value.
    EXPECT_EQ(client("GC_TRIGGER_SOFTWARE").writeInt32(0), asynSuccess);
    EXPECT_EQ(client("GC_C_TriggerSoftware").writeInt32(1), asynSuccess);
    // Two parameters share this command node. Each write ran it once, the one with value 0
    // included.
    EXPECT_EQ(camera.at("TriggerSoftware").executions, 2);

    // An unbound parameter is only stored and published.
    camera.calls.clear();
    // No camera node belongs to this parameter, so the write must cause no action and the value is
    // simply kept.
    EXPECT_EQ(client("ARRAY_CALLBACKS").writeInt32(1), asynSuccess);
    EXPECT_TRUE(actions().empty());
    EXPECT_EQ(readInt("ARRAY_CALLBACKS"), 1);
}

// A write the camera does not take fails the request with a reason that names
// the node, and the parameter goes back to what it showed (the camera's value
// where it has one). NaN and the infinities never reach a camera; parameters
// that only report refuse every write.
TEST_F(DriverTest, RefusedWritesFailWithTheReason)
{
    standardCamera(camera);
    // These four nodes refuse in different ways: one is locked, one throws during the write, one
    // is in the table but not implemented, and one is read-only.
    camera.integer("Locked", 7).locked = true;
    camera.floating("Broken", 1).throwOn = "writeDouble";
    camera.add("Missing").implemented = false;
    camera.string("ReadOnlyText", "camera's").writable = false;
    start();
    struct Case {
        const char *param;
        std::function<asynStatus(asynParamClient &)> write;
        std::string reason;   // the error message the caller gets
        // Left empty where the camera has no value to go back to; the check is then skipped.
        std::string shown;    // the parameter afterwards, as text
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The number is checked before the node: -inf written to GC_D_Missing is reported as not
    // finite, while 1e308, which is finite, gets as far as "not implemented". The message quotes
    // the client's value, so an infinite ACQ_PERIOD is refused before it could be turned into a
    // rate of 0.
    const Case cases[] = {
        {"GC_I_Locked", [](asynParamClient &c) { return c.writeInt64(9); }, "node Locked is not writable", "7"},
        {"GC_D_Broken", [](asynParamClient &c) { return c.writeFloat64(2); },
         "node Broken refused the write: injected", "1"},
        {"GC_D_Missing", [](asynParamClient &c) { return c.writeFloat64(1e308); },
         "node Missing is not implemented", ""},
        {"GC_S_ReadOnlyText", [](asynParamClient &c) { return c.writeOctet("mine"); },
         "node ReadOnlyText is not writable", "camera's"},
        {"ACQ_TIME", [nan](asynParamClient &c) { return c.writeFloat64(nan); },
         "ACQ_TIME: value nan is not a finite number", "0.01"},
        {"ACQ_PERIOD", [inf](asynParamClient &c) { return c.writeFloat64(inf); },
         "ACQ_PERIOD: value inf is not a finite number", "0.1"},
        {"GC_D_Missing", [inf](asynParamClient &c) { return c.writeFloat64(-inf); },
         "GC_D_Missing: value -inf is not a finite number", ""},
        {"MODEL", [](asynParamClient &c) { return c.writeOctet("Mine"); }, "parameter MODEL is read-only", "Sim"},
        {"SERIAL_NUMBER", [](asynParamClient &c) { return c.writeOctet("X"); },
         "parameter SERIAL_NUMBER is read-only", "SN1"},
        {"STATUS", [](asynParamClient &c) { return c.writeInt32(1); }, "parameter STATUS is read-only", "0"},
        {"MAX_SIZE_X", [](asynParamClient &c) { return c.writeInt32(5); }, "parameter MAX_SIZE_X is read-only",
         "2048"},
        {"TEMPERATURE_ACTUAL", [](asynParamClient &c) { return c.writeFloat64(5); },
         "parameter TEMPERATURE_ACTUAL is read-only", "40.5"},
        // Standard settings whose node the camera lacks keep their one value.
        {"REVERSE_X", [](asynParamClient &c) { return c.writeInt32(1); },
         "REVERSE_X: the camera has no ReverseX feature, it stays 0", "0"},
        {"TEMPERATURE", [](asynParamClient &c) { return c.writeFloat64(-20); },
         "TEMPERATURE: the camera has no DeviceTemperatureSetpoint or SensorTemperatureSetpoint or "
         "SensorTemperatureSetpointValue or TemperatureSetpoint feature, it stays 0",
         "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.param);
        asynParamClient &cl = client(c.param);
        camera.calls.clear();
        EXPECT_EQ(c.write(cl), asynError);
        // Read from the same client that wrote, since the message belongs to its request.
        EXPECT_EQ(cl.errorMessage(), c.reason);
        if (!c.shown.empty()) {
            EXPECT_EQ(kxtest::shownValue(cl), c.shown);
        }
    }
    // The refused values must not have reached the nodes either; checking the parameters alone
    // would miss a write that went through and was then hidden.
    EXPECT_EQ(camera.at("Locked").intValue, 7);
    EXPECT_DOUBLE_EQ(camera.at("ExposureTime").doubleValue, 10000);
    EXPECT_DOUBLE_EQ(camera.at("AcquisitionFrameRate").doubleValue, 10);
    EXPECT_EQ(camera.at("DeviceModelName").stringValue, "Sim");
}

// A string bound to a feature goes to its node and reads back what the camera
// holds (here the camera keeps 7 characters of it).
TEST_F(DriverTest, StringWritesReachTheNodeAndReadBack)
{
    standardCamera(camera);
    camera.string("DeviceUserID", "old");
    start();
    asynParamClient &id = client("GC_S_DeviceUserID");
    EXPECT_EQ(readString("GC_S_DeviceUserID"), "old");
    camera.calls.clear();
    EXPECT_EQ(id.writeOctet("beamline 7"), asynSuccess);
    EXPECT_EQ(camera.callsMatching("DeviceUserID.write"), std::vector<std::string>{"DeviceUserID.writeString(beamline 7)"});
    // The model stores strings whole, so the test itself cuts the text to what such a camera would
    // keep. The next refresh has to show that and not what was written.
    camera.at("DeviceUserID").stringValue = "beamlin";
    ASSERT_EQ(client("READ_STATUS").writeInt32(1), asynSuccess);
    EXPECT_EQ(readString("GC_S_DeviceUserID"), "beamlin");
    // Changed without the driver knowing, so the write that follows starts from a parameter that
    // is out of date and must still reach the node.
    camera.at("DeviceUserID").stringValue = "x";
    EXPECT_EQ(id.writeOctet("y"), asynSuccess);
    EXPECT_EQ(camera.at("DeviceUserID").stringValue, "y");
    EXPECT_EQ(readString("GC_S_DeviceUserID"), "y");
    // A string the framework keeps for itself is only stored.
    EXPECT_EQ(client("STRING_TO_SERVER").writeOctet("note"), asynSuccess);
    EXPECT_EQ(readString("STRING_TO_SERVER"), "note");
}

// Capture starts when ACQUIRE goes from 0 to another value and stops when it returns to 0;
// repeating a value calls neither. The steps run in sequence, and each one depends on the state
// the previous one left.
TEST_F(DriverTest, AcquireStartsAndStopsOnlyOnChange)
{
    standardCamera(camera);
    start();
    asynParamClient &acquire = client("ACQUIRE");
    struct Step {
        int value;
        std::vector<std::string> calls;
        const char *message; // "" for none
    };
    // The value 5 stands for any number other than 0: it starts capture just as 1 does and is
    // stored unchanged.
    const Step steps[] = {
        {1, {"startCapture"}, "KxGenICamwriteInt32: called startCapture()\n"},
        {1, {}, ""},
        {0, {"stopCapture"}, "KxGenICamwriteInt32: called stopCapture()\n"},
        {0, {}, ""},
        {5, {"startCapture"}, "KxGenICamwriteInt32: called startCapture()\n"},
        {0, {"stopCapture"}, "KxGenICamwriteInt32: called stopCapture()\n"},
    };
    int acquiring = 0;
    for (const Step &s : steps) {
        camera.calls.clear();
        trace.take();
        EXPECT_EQ(acquire.writeInt32(s.value), asynSuccess) << s.value;
        EXPECT_EQ(actions(), s.calls) << "write " << s.value << " while " << acquiring;
        const std::string text = trace.take();
        EXPECT_NE(text.find("KxGenICamwriteInt32: entry acquiring=" + std::to_string(acquiring) +
                            "\n"),
                  std::string::npos)
            << text;
        if (*s.message) {
            EXPECT_NE(text.find(s.message), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("called"), std::string::npos) << text;
        }
        // The parameter keeps the number as written, so after the write of 5 the next entry
        // message reads "acquiring=5".
        acquiring = s.value;
        EXPECT_EQ(readInt("ACQUIRE"), s.value);
    }

    // A failed start is returned; the parameter keeps the written value.
    driver->startStatus = asynError;
    EXPECT_EQ(acquire.writeInt32(1), asynError);
    // ACQUIRE stays at 1 although the start failed, so the write of 0 below counts as a change and
    // still calls stopCapture, whose own status is passed on.
    EXPECT_EQ(readInt("ACQUIRE"), 1);
    driver->stopStatus = asynDisconnected;
    EXPECT_EQ(acquire.writeInt32(0), asynDisconnected);
}

// Size, offset and binning depend on each other in a camera, so a write to one of them sends all
// six again in a fixed order, reads them back and then writes the requested node once more. If
// capture is running it is stopped around the rewrite.
TEST_F(DriverTest, GeometryWriteRewritesAllSix)
{
    standardCamera(camera);
    start();
    for (bool acquiring : {false, true}) {
        client("ACQUIRE").writeInt32(acquiring ? 1 : 0);
        camera.calls.clear();
        // 801 is brought down to the grid of minimum 16 and step 16: 16 + 49 * 16 = 800.
        EXPECT_EQ(client("SIZE_X").writeInt32(801), asynSuccess);
        std::vector<std::string> expected = {
            "Width.writeInteger(800)",   "Height.writeInteger(480)",
            "OffsetX.writeInteger(0)",   "OffsetY.writeInteger(0)",
            "BinningHorizontal.writeInteger(1)", "BinningVertical.writeInteger(1)",
            "Width.writeInteger(800)",
        };
        // The restart goes before the last element: capture resumes after the six writes and their
        // read-back, and the second Width write comes after that.
        if (acquiring) {
            expected.insert(expected.begin(), "stopCapture");
            expected.insert(expected.end() - 1, "startCapture");
        }
        EXPECT_EQ(actions(), expected) << "acquiring " << acquiring;
        // The six are read back between the rewrite and the second write.
        std::vector<std::string> between;
        bool after = false;
        int widthWrites = 0;
        for (const std::string &c : camera.calls) {
            // The second Width write ends the stretch of interest; the full read-back that follows
            // it would only add more reads.
            if (c == "Width.writeInteger(800)" && ++widthWrites == 2)
                break;
            if (c == "BinningVertical.writeInteger(1)")
                after = true;
            else if (after && c.size() > 12 && c.compare(c.size() - 12, 12, ".readInteger") == 0)
                between.push_back(c);
        }
        // The last rewrite's own readback, then the six.
        EXPECT_EQ(between, (std::vector<std::string>{"BinningVertical.readInteger",
                                                     "Width.readInteger", "Height.readInteger",
                                                     "OffsetX.readInteger", "OffsetY.readInteger",
                                                     "BinningHorizontal.readInteger",
                                                     "BinningVertical.readInteger"}));
        EXPECT_EQ(readInt("SIZE_X"), 800) << "step of 16 read back";
        EXPECT_EQ(readInt("ACQUIRE"), acquiring ? 1 : 0);
    }

    // A geometry node that cannot be written now is left out of the rewrite.
    client("ACQUIRE").writeInt32(0);
    // Two ways of not being writable: OffsetY answers false and Height throws when asked. Both are
    // skipped without failing the write of BIN_X.
    camera.at("OffsetY").locked = true;
    camera.at("Height").throwOn = "isWritable";
    camera.calls.clear();
    EXPECT_EQ(client("BIN_X").writeInt32(2), asynSuccess);
    // Width keeps the 800 from before. BinningHorizontal appears twice, first as part of the
    // rewrite and then as the requested write; with ACQUIRE at 0 there is no stop or start.
    EXPECT_EQ(actions(), (std::vector<std::string>{
                             "Width.writeInteger(800)", "OffsetX.writeInteger(0)",
                             "BinningHorizontal.writeInteger(2)", "BinningVertical.writeInteger(1)",
                             "BinningHorizontal.writeInteger(2)"}));
}

// Both parameters need capture stopped while their node is written. The expected order is stop,
// write, read-back of the features, start.
TEST_F(DriverTest, PixelFormatAndFrameCountArePausedAround)
{
    standardCamera(camera);
    start();
    // The frame count matters to the camera in this mode; in the others a new count does not pause
    // capture.
    client("IMAGE_MODE").writeInt32(KxImageMultiple);
    struct Case {
        const char *param;
        int value;
        std::string nodeWrite;
    };
    const Case cases[] = {
        {"GC_PIXEL_FORMAT", 0x01100007, "PixelFormat.writeEnumIndex(17825799)"},
        {"NUM_IMAGES", 7, "AcquisitionFrameCount.writeInteger(7)"},
    };
    for (const Case &c : cases) {
        for (bool acquiring : {true, false}) {
            // Back to the camera's start values, so that each write changes them.
            camera.at("PixelFormat").enumValue = 0x01080001;
            camera.at("AcquisitionFrameCount").intValue = 10;
            // The log is cleared after this, so the start or stop that it causes is not mistaken
            // for the pause.
            client("ACQUIRE").writeInt32(acquiring ? 1 : 0);
            camera.calls.clear();
            EXPECT_EQ(client(c.param).writeInt32(c.value), asynSuccess) << c.param;
            std::vector<std::string> expected = {c.nodeWrite};
            if (acquiring) {
                expected.insert(expected.begin(), "stopCapture");
                expected.push_back("startCapture");
            }
            EXPECT_EQ(actions(), expected) << c.param << " acquiring " << acquiring;
            // All features are read back before capture restarts.
            auto restart = std::find(camera.calls.begin(), camera.calls.end(), "startCapture");
            auto readback = std::find(camera.calls.begin(), camera.calls.end(),
                                      "DeviceTemperature.readDouble");
            EXPECT_NE(readback, camera.calls.end());
            // The iterators point into one log, so the smaller one happened first. Reading back
            // before the restart means that capture begins with parameters that match the camera.
            EXPECT_TRUE(readback < restart || restart == camera.calls.end());
            EXPECT_EQ(readInt("ACQUIRE"), acquiring ? 1 : 0) << "Acquire unchanged by the pause";
        }
    }
}

// A running acquisition is paused only for a write that changes a node the
// camera takes only while idle; every other write of the two parameters leaves
// capture running, and a value no image count can be is refused in every mode.
TEST_F(DriverTest, PixelFormatAndFrameCountPauseOnlyForAChange)
{
    standardCamera(camera);
    // A real entry that is not available, so the driver does not find it among the offered
    // choices.
    camera.at("PixelFormat").entries.push_back({"Mono12", 0x01100005, false});
    start();
    struct Case {
        const char *what;
        int imageMode;
        // Runs after capture has started, so it affects just the write under test.
        std::function<void()> setUp;
        const char *param;
        int value;
        asynStatus status;
        bool paused;
    };
    const auto nothing = [] {};
    // A pause takes a value that is valid, differs from what the camera has, and for NUM_IMAGES
    // also matters in the current mode. The format that is not offered succeeds without a pause,
    // an unavailable node is an error, and counts below 1 are errors even in continuous mode,
    // where the count is not used.
    const Case cases[] = {
        {"a new format", KxImageContinuous, nothing, "GC_PIXEL_FORMAT", 0x01100007, asynSuccess, true},
        {"the format the camera has", KxImageContinuous, nothing, "GC_PIXEL_FORMAT", 0x01080001,
         asynSuccess, false},
        {"a format the camera does not offer", KxImageContinuous, nothing, "GC_PIXEL_FORMAT", 0x01100005,
         asynSuccess, false},
        {"an unavailable format node", KxImageContinuous, [this] { camera.at("PixelFormat").available = false; },
         "GC_PIXEL_FORMAT", 0x01100007, asynError, false},
        {"a new count in multiple mode", KxImageMultiple, nothing, "NUM_IMAGES", 7, asynSuccess, true},
        {"the count the camera has", KxImageMultiple, nothing, "NUM_IMAGES", 10, asynSuccess, false},
        {"a count in continuous mode", KxImageContinuous, nothing, "NUM_IMAGES", 7, asynSuccess, false},
        {"a count in single mode", KxImageSingle, nothing, "NUM_IMAGES", 7, asynSuccess, false},
        {"no count in multiple mode", KxImageMultiple, nothing, "NUM_IMAGES", 0, asynError, false},
        {"a negative count in continuous mode", KxImageContinuous, nothing, "NUM_IMAGES", -3, asynError,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Stopped first, so that restoring the start state below causes no pause of its own; an
        // earlier case may also have left the format node unavailable.
        client("ACQUIRE").writeInt32(0);
        camera.at("PixelFormat").available = true;
        camera.at("PixelFormat").enumValue = 0x01080001;
        camera.at("AcquisitionFrameCount").intValue = 10;
        ASSERT_EQ(client("IMAGE_MODE").writeInt32(c.imageMode), asynSuccess);
        // Sets the parameter to a known 10, which a refused count has to leave in place.
        client("NUM_IMAGES").writeInt32(10);
        client("ACQUIRE").writeInt32(1);
        c.setUp();
        camera.calls.clear();
        trace.take();
        // Kept in a variable because the error message is read from this client later.
        asynParamClient &written = client(c.param);
        EXPECT_EQ(written.writeInt32(c.value), c.status);
        EXPECT_EQ(camera.callsMatching("stopCapture").size(), c.paused ? 1u : 0u);
        EXPECT_EQ(camera.callsMatching("startCapture").size(), c.paused ? 1u : 0u);
        EXPECT_EQ(readInt("ACQUIRE"), 1);
        if (c.value < 1 && c.param == std::string("NUM_IMAGES")) {
            EXPECT_EQ(readInt("NUM_IMAGES"), 10) << "a refused count is not stored";
            // The refusal must come before the node is touched, not from the camera.
            EXPECT_TRUE(camera.callsMatching("AcquisitionFrameCount.write").empty());
            EXPECT_NE(trace.take().find("NUM_IMAGES value " + std::to_string(c.value) +
                                        " refused: at least 1 image is needed"),
                      std::string::npos);
            EXPECT_EQ(written.errorMessage(),
                      "NUM_IMAGES: value " + std::to_string(c.value) + " refused, at least 1 image is needed");
        }
    }
}

// Without a frame-count node the count is the driver's alone: no pause.
TEST_F(DriverTest, FrameCountWithoutItsNodeNeverPauses)
{
    standardCamera(camera);
    // Removed before the driver starts, so NUM_IMAGES is never bound to a node.
    camera.nodes.erase("AcquisitionFrameCount");
    start();
    // Multiple mode is the one in which a changed count would pause capture if the node existed.
    client("IMAGE_MODE").writeInt32(KxImageMultiple);
    client("ACQUIRE").writeInt32(1);
    camera.calls.clear();
    EXPECT_EQ(client("NUM_IMAGES").writeInt32(7), asynSuccess);
    EXPECT_EQ(readInt("NUM_IMAGES"), 7);
    EXPECT_TRUE(camera.callsMatching("stopCapture").empty());
}

// Writing READ_STATUS, with 0 as well as with 1, reads the bound features again and publishes the
// ones that changed.
TEST_F(DriverTest, ReadStatusRefreshesEveryFeature)
{
    standardCamera(camera);
    start();
    asynParamClient &width = client("SIZE_X");
    std::vector<int> seen;
    width.subscribeValue([&](const asynParamValue &v) { seen.push_back(v.i32); });
    // Gets the values read at binding out of the way, so that the list afterwards holds just what
    // the second refresh publishes.
    client("READ_STATUS").writeInt32(0); // publishes what the binding read
    seen.clear();
    camera.at("Width").intValue = 1024;
    camera.at("DeviceTemperature").doubleValue = 41;
    EXPECT_EQ(client("READ_STATUS").writeInt32(0), asynSuccess);
    // One update with the camera's new width; an unchanged value would not have been published.
    EXPECT_EQ(seen, std::vector<int>{1024});
    EXPECT_DOUBLE_EQ(readDouble("TEMPERATURE_ACTUAL"), 41);
    EXPECT_TRUE(actions().empty()) << "a refresh writes nothing";
}

} // namespace

// What clients wrote goes back to a camera that came back in an order the
// camera's dependencies allow, whatever order the clients wrote it in; what no
// client wrote, and commands, are left alone.
TEST_F(DriverTest, ClientSettingsRestoredInDependencyOrder)
{
    standardCamera(camera);
    start();
    // The clients write in nearly the reverse of the order wanted later: period before its enable,
    // offset before width, pixel format last. Restoring in the order of writing would therefore
    // fail the check below.
    client("ACQ_PERIOD").writeFloat64(0.05);
    client("GC_FRAMERATE_ENABLE").writeInt32(1);
    // A command is an action and not a setting; sending it again would trigger the camera once
    // more.
    client("GC_TRIGGER_SOFTWARE").writeInt32(1);
    client("MIN_X").writeInt32(32);
    client("SIZE_X").writeInt32(320);
    client("GC_EXPOSURE_AUTO").writeInt32(0);
    client("GC_PIXEL_FORMAT").writeInt32(0x01100007);
    camera.calls.clear();
    // Called directly instead of through a client, so the test holds the port lock as a request
    // would.
    driver->lock();
    driver->restoreClientSettings();
    driver->unlock();
    // Pixel format comes first, then size before offset, and the rate after its enable. The period
    // of 0.05 s goes out as a rate of 20. Height and binning are missing although the SIZE_X write
    // had rewritten them, because no client set them.
    EXPECT_EQ(actions(), (std::vector<std::string>{
                             "PixelFormat.writeEnumIndex(17825799)", "Width.writeInteger(320)",
                             "OffsetX.writeInteger(32)", "AcquisitionFrameRateEnable.writeBoolean(true)",
                             "ExposureAuto.writeEnumIndex(0)", "AcquisitionFrameRate.writeDouble(20)"}));
    // A node that cannot be written now is skipped.
    camera.at("Width").locked = true;
    camera.calls.clear();
    driver->lock();
    driver->restoreClientSettings();
    driver->unlock();
    EXPECT_TRUE(camera.callsMatching("Width.write").empty());
    // The locked width is passed over without ending the restore: the settings after it still go
    // out.
    EXPECT_EQ(camera.callsMatching("OffsetX.write").size(), 1u);
}
