// The driver against aravis's GigE Vision simulated camera over loopback:
// connection output, packet-size negotiation, stream properties, frame contents,
// packet loss, and camera descriptions of our own for what the stock camera
// cannot show. Runs only in a private network namespace; each test starts its
// own camera on 127.0.0.1:3956 and a driver on a port of its own.
#include <gtest/gtest.h>

#include <cstring>

#include "aravisTestSupport.h"
#include "epicsThread.h"

using namespace kxtest;

namespace {

// IntReg over a free register (0x2000 and above) of the simulated camera.
std::string intReg(const char *name, const char *address)
{
    return std::string("\t<IntReg Name=\"") + name + "\" NameSpace=\"Custom\">\n\t\t<Address>" + address +
           "</Address>\n\t\t<Length>4</Length>\n\t\t<AccessMode>RW</AccessMode>\n\t\t<pPort>Device</pPort>\n"
           "\t\t<Sign>Unsigned</Sign>\n\t\t<Endianess>BigEndian</Endianess>\n\t</IntReg>\n";
}

class GigE : public GigECameraTest {
protected:
    // The camera sends a frame each 5 ms.
    void start(const char *port, const std::string &xml = "")
    {
        GigECameraTest::start(port, xml);
        if (!HasFatalFailure())
            writeRegister(ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, 5000);
    }
    void acquire(int imageMode, int numImages) { ASSERT_TRUE(kxtest::acquire(port, imageMode, numImages)); }
    arvFeature *feature(const char *name)
    {
        for (size_t i = 0; i < KxAravisTestPeer::featureCount(*d); i++)
            if (KxAravisTestPeer::feature(*d, i)->getFeatureName() == name)
                return KxAravisTestPeer::feature(*d, i);
        return nullptr;
    }
};

TEST_F(GigE, ConnectionStreamPropertiesAndFrames)
{
    start("GV_STREAM", packetSizeXml());
    // The console names the camera; the tick frequency is for the trace.
    EXPECT_NE(console.find("KxAravis: Looking for camera 'Aravis-Fake-GV01'... \n"), std::string::npos)
        << console;
    EXPECT_EQ(console.find("tick frequency"), std::string::npos) << console;

    // Each connection negotiates the packet size.
    const guint32 kPacketSizeRegister = 0xd04, kFireTestPacket = 0x80000000u;
    EXPECT_TRUE(readRegister(kPacketSizeRegister) & kFireTestPacket);
    arv_fake_camera_write_register(camera->fake(), kPacketSizeRegister, 1400);
    {
        TraceCapture flow(port, ASYN_TRACE_ERROR | ASYN_TRACE_FLOW);
        ASSERT_EQ(putInt(port, "ARAVIS_RESET", 1), asynSuccess);
        const std::string trace = flow.text();
        EXPECT_NE(trace.find("KxAravis: Your tick frequency is 1000000000\n"), std::string::npos) << trace;
        EXPECT_NE(trace.find("So your timestamp resolution is 1.000000 ns\n"), std::string::npos) << trace;
    }
    ASSERT_EQ(KxAravisTestPeer::connectionValid(*d), 1);
    EXPECT_TRUE(readRegister(kPacketSizeRegister) & kFireTestPacket);
    EXPECT_EQ(readRegister(kPacketSizeRegister) & 0xffff, 1400u);

    auto streamProperties = [&] {
        ArvStream *stream = KxAravisTestPeer::stream(*d);
        EXPECT_TRUE(ARV_IS_GV_STREAM(stream));
        int resend = -1;
        guint timeout = 0, retention = 0;
        g_object_get(stream, "packet-resend", &resend, "packet-timeout", &timeout, "frame-retention",
                     &retention, nullptr);
        return std::vector<guint>{static_cast<guint>(resend), timeout, retention};
    };
    EXPECT_EQ(streamProperties(), (std::vector<guint>{1, 20000, 100000}));
    // New values apply to the current stream at once, before the next frame.
    ASSERT_EQ(putInt(port, "ARAVIS_PKT_RESEND", 0), asynSuccess);
    ASSERT_EQ(putInt(port, "ARAVIS_PKT_TIMEOUT", 30000), asynSuccess);
    ASSERT_EQ(putInt(port, "ARAVIS_FRAME_RETENTION", 50000), asynSuccess);
    EXPECT_EQ(streamProperties(), (std::vector<guint>{0, 30000, 50000}));
    // Values the stream cannot take are refused, not turned into 71 minutes of
    // microseconds or a resend mode that does not exist.
    const struct {
        const char *name;
        int value;
    } refused[] = {{"ARAVIS_PKT_RESEND", 2}, {"ARAVIS_PKT_RESEND", -1}, {"ARAVIS_PKT_TIMEOUT", -5},
                   {"ARAVIS_FRAME_RETENTION", -1}};
    for (const auto &row : refused) {
        SCOPED_TRACE(std::string(row.name) + " " + std::to_string(row.value));
        EXPECT_EQ(putInt(port, row.name, row.value), asynError);
    }
    EXPECT_EQ(getInt(port, "ARAVIS_PKT_RESEND"), 0);
    EXPECT_EQ(getInt(port, "ARAVIS_PKT_TIMEOUT"), 30000);
    EXPECT_EQ(getInt(port, "ARAVIS_FRAME_RETENTION"), 50000);
    EXPECT_EQ(streamProperties(), (std::vector<guint>{0, 30000, 50000}));

    FillBytes pattern({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07});
    arv_fake_camera_set_fill_pattern(camera->fake(), FillBytes::fill, &pattern);
    ASSERT_EQ(putInt(port, "SIZE_X", 100), asynSuccess);
    ASSERT_EQ(putInt(port, "SIZE_Y", 30), asynSuccess);
    ASSERT_EQ(putInt(port, "GC_PIXEL_FORMAT", ARV_PIXEL_FORMAT_MONO_16), asynSuccess);
    FrameCollector frames(port, 100 * 30 * 2);
    acquire(KxImageMultiple, 3);
    EXPECT_EQ(streamProperties(), (std::vector<guint>{0, 30000, 50000}));

    std::vector<Frame> all = frames.frames();
    ASSERT_EQ(all.size(), 3u);
    for (const Frame &f : all) {
        ASSERT_EQ(f.ndims, 2);
        EXPECT_EQ(f.dims[0], 100u);
        EXPECT_EQ(f.dims[1], 30u);
        EXPECT_EQ(f.dataType, NDUInt16);
        ASSERT_EQ(f.bytes.size(), 6000u);
        for (size_t i = 0; i < f.bytes.size(); i++)
            ASSERT_EQ(f.bytes[i], pattern.bytes[i % 7]) << "byte " << i;
        EXPECT_GT(f.timeStamp, 0.0);
    }
    EXPECT_GE(getDouble(port, "ARAVIS_COMPLETED"), 3.0);
    EXPECT_EQ(getDouble(port, "ARAVIS_FAILURES"), 0.0);
    EXPECT_EQ(getInt(port, "ARAVIS_MISSING_PKTS"), 0);
    arv_fake_camera_set_fill_pattern(camera->fake(), nullptr, nullptr);
}

// A GigE Vision stream cuts frames into packets of the size it was made with.
// A packet-size write, idle or while streaming, reaches the stream before the
// next frame: every published frame is whole.
TEST_F(GigE, PacketSizeChangeTakesEffectBeforeTheNextFrame)
{
    start("GV_PKTSIZE", packetSizeXml());
    FillBytes pattern({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07});
    arv_fake_camera_set_fill_pattern(camera->fake(), FillBytes::fill, &pattern);
    ASSERT_EQ(putInt(port, "SIZE_X", 512), asynSuccess);
    ASSERT_EQ(putInt(port, "SIZE_Y", 256), asynSuccess);
    auto packetSize = client(port, "GC_I_GevSCPSPacketSize");
    ASSERT_TRUE(packetSize);
    auto checkFrames = [&](const std::vector<Frame> &all) {
        for (const Frame &f : all) {
            ASSERT_EQ(f.bytes.size(), 512u * 256u);
            size_t wrong = 0;
            for (size_t i = 0; i < f.bytes.size(); i++)
                wrong += f.bytes[i] != pattern.bytes[i % 7];
            EXPECT_EQ(wrong, 0u) << "frame " << f.uniqueId << ": bytes not as the camera sent them";
        }
    };
    {
        SCOPED_TRACE("written while idle");
        ASSERT_EQ(packetSize->writeInt64(8192), asynSuccess);
        EXPECT_EQ(readRegister(0xd04) & 0xffff, 8192u);
        FrameCollector frames(port, 512 * 256);
        acquire(KxImageMultiple, 3);
        ASSERT_EQ(frames.count(), 3u);
        checkFrames(frames.frames());
        EXPECT_EQ(getInt(port, "ARAVIS_PACKET_SIZE"), 8192) << "the packet size of the stream in use";
    }
    {
        SCOPED_TRACE("written while streaming");
        FrameCollector frames(port, 512 * 256);
        ASSERT_TRUE(startStreaming(port, frames, 2, 5.0));
        ASSERT_EQ(packetSize->writeInt64(3000), asynSuccess);
        size_t before = frames.count();
        EXPECT_TRUE(frames.waitFrames(before + 3, 5.0));
        EXPECT_EQ(getInt(port, "ACQUIRE"), 1);
        ASSERT_EQ(putInt(port, "ACQUIRE", 0), asynSuccess);
        checkFrames(frames.frames());
        EXPECT_EQ(getInt(port, "ARAVIS_PACKET_SIZE"), static_cast<int>(readRegister(0xd04) & 0xffff));
    }
    arv_fake_camera_set_fill_pattern(camera->fake(), nullptr, nullptr);
}

// A stop drains over GigE Vision too, where each stop ends a stream thread of
// aravis's and a reset opens the camera's control channel again.
TEST_F(GigE, QuickStopAndStartPublishesNoOldFrame)
{
    start("GV_QUICK");
    checkQuickStopAndStart(port, *d, [this] { return camera->fake(); });
}

// Lost packets fail frames: rate-limited messages on the stream thread, and the
// packet statistics of the stream published with the next good frame.
TEST_F(GigE, PacketLoss)
{
    start("GV_LOSS");
    ASSERT_EQ(putInt(port, "SIZE_X", 64), asynSuccess);
    ASSERT_EQ(putInt(port, "SIZE_Y", 64), asynSuccess);
    ASSERT_EQ(putInt(port, "ARAVIS_PKT_RESEND", 0), asynSuccess);
    ASSERT_EQ(putInt(port, "ARAVIS_RESET", 1), asynSuccess); // the setting takes effect with a new stream
    ASSERT_EQ(putInt(port, "SIZE_X", 512), asynSuccess);
    ASSERT_EQ(putInt(port, "SIZE_Y", 64), asynSuccess);
    arv_fake_camera_write_register(camera->fake(), ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, 2000);
    g_object_set(camera->gv(), "gvsp-lost-ratio", 0.05, nullptr);
    TraceCapture trace(port, ASYN_TRACE_ERROR);
    FrameCollector frames(port);
    ASSERT_EQ(putInt(port, "IMAGE_MODE", KxImageContinuous), asynSuccess);
    ASSERT_EQ(putInt(port, "ACQUIRE", 1), asynSuccess);
    // Margins for a loaded machine and ThreadSanitizer's slowdown; both waits end
    // as soon as they are met.
    EXPECT_TRUE(trace.waitFor("KxAravis::newBufferCallback bad frame status: Missing Pkts\n", 20.0)) << trace.text();
    EXPECT_TRUE(frames.waitFrames(5, 20.0));
    ASSERT_EQ(putInt(port, "ACQUIRE", 0), asynSuccess);
    g_object_set(camera->gv(), "gvsp-lost-ratio", 0.0, nullptr);
    EXPECT_GT(getInt(port, "ARAVIS_MISSING_PKTS"), 0);
    EXPECT_GT(getDouble(port, "ARAVIS_FAILURES"), 0.0);
    EXPECT_EQ(trace.text().find("status: Success"), std::string::npos);
}

// A description with every variation the stock camera lacks: "ExposureTime" for
// "ExposureTimeAbs", other AcquisitionMode values, an AcquisitionFrameCount
// node, a lock on GainRaw and an availability switch on Width, two packed
// pixel formats, a pixel format entry that comes and goes, and a writable
// string (DeviceUserID).
std::string variantXml()
{
    std::string registers = intReg("FrameCountRegister", "0x2000") + intReg("GainLockRegister", "0x2004") +
                            intReg("WidthAvailableRegister", "0x2008") + intReg("RGB8AvailableRegister", "0x200C");
    return editXml(
        builtinXml(),
        {
            {"<pFeature>ExposureTimeAbs</pFeature>", "<pFeature>ExposureTime</pFeature>"},
            {"<Float Name=\"ExposureTimeAbs\"", "<Float Name=\"ExposureTime\""},
            {"<Value>1</Value>\n\t\t</EnumEntry>\n\t\t<EnumEntry Name=\"SingleFrame\" NameSpace=\"Standard\">\n\t\t\t<Value>2</Value>\n\t\t</EnumEntry>\n\t\t<EnumEntry Name=\"MultiFrame\" NameSpace=\"Standard\">\n\t\t\t<Value>3</Value>",
             "<Value>1</Value>\n\t\t</EnumEntry>\n\t\t<EnumEntry Name=\"SingleFrame\" NameSpace=\"Standard\">\n\t\t\t<Value>7</Value>\n\t\t</EnumEntry>\n\t\t<EnumEntry Name=\"MultiFrame\" NameSpace=\"Standard\">\n\t\t\t<Value>9</Value>"},
            {"<pValue>GainRawRegister</pValue>", "<pIsLocked>GainLockRegister</pIsLocked>\n\t\t<pValue>GainRawRegister</pValue>"},
            {"<pValue>WidthRegister</pValue>", "<pIsAvailable>WidthAvailableRegister</pIsAvailable>\n\t\t<pValue>WidthRegister</pValue>"},
            {"<EnumEntry Name=\"RGB8\" NameSpace=\"Standard\">",
             "<EnumEntry Name=\"Mono12p\" NameSpace=\"Standard\">\n\t\t\t<Value>17563719</Value>\n\t\t</EnumEntry>\n"
             "\t\t<EnumEntry Name=\"Mono12Packed\" NameSpace=\"Standard\">\n\t\t\t<Value>17563654</Value>\n\t\t</EnumEntry>\n"
             "\t\t<EnumEntry Name=\"RGB8\" NameSpace=\"Standard\">\n\t\t\t<pIsAvailable>RGB8AvailableRegister</pIsAvailable>"},
            {"</RegisterDescription>",
             "\t<Integer Name=\"AcquisitionFrameCount\" NameSpace=\"Standard\">\n\t\t<pValue>FrameCountRegister</pValue>\n"
             "\t\t<Min>1</Min>\n\t\t<Max>1000</Max>\n\t</Integer>\n"
             "\t<StringReg Name=\"DeviceUserID\" NameSpace=\"Standard\">\n\t\t<Address>0x2010</Address>\n"
             "\t\t<Length>16</Length>\n\t\t<AccessMode>RW</AccessMode>\n\t\t<pPort>Device</pPort>\n\t</StringReg>\n" +
                 registers + "</RegisterDescription>"},
        });
}

TEST_F(GigE, VariantDescription)
{
    std::string xml = variantXml();
    ASSERT_FALSE(HasFailure());
    start("GV_VARIANT", xml);
    // The added registers start at 0: make Width and RGB8 available.
    arv_fake_camera_write_register(camera->fake(), 0x2008, 1);
    arv_fake_camera_write_register(camera->fake(), 0x200C, 1);

    // "ExposureTime" serves the exposure, in microseconds on the camera.
    ASSERT_EQ(putDouble(port, "ACQ_TIME", 0.02), asynSuccess);
    EXPECT_EQ(readRegister(ARV_FAKE_CAMERA_REGISTER_EXPOSURE_TIME_US), 20000u);
    ASSERT_NE(feature("ExposureTime"), nullptr);
    EXPECT_TRUE(feature("ExposureTime")->isImplemented());

    // The image mode goes to the camera as this camera's entry values.
    ASSERT_EQ(putInt(port, "IMAGE_MODE", KxImageSingle), asynSuccess);
    EXPECT_EQ(readRegister(ARV_FAKE_CAMERA_REGISTER_ACQUISITION_MODE), 7u);

    // Multiple mode writes the frame count to the camera's own node at the
    // start, whatever the node held since the NumImages write.
    ASSERT_EQ(putInt(port, "IMAGE_MODE", KxImageMultiple), asynSuccess);
    ASSERT_EQ(putInt(port, "NUM_IMAGES", 4), asynSuccess);
    arv_fake_camera_write_register(camera->fake(), 0x2000, 0);
    ASSERT_EQ(putInt(port, "ACQUIRE", 1), asynSuccess);
    ASSERT_TRUE(waitInt(port, "ACQUIRE", 0, 5.0)) << "acquisition did not end";
    EXPECT_EQ(readRegister(0x2000), 4u);
    EXPECT_EQ(readRegister(ARV_FAKE_CAMERA_REGISTER_ACQUISITION_MODE), 9u);

    // Lock and availability are asked of the camera at each call.
    arvFeature *gain = feature("GainRaw");
    arvFeature *width = feature("Width");
    ASSERT_NE(gain, nullptr);
    ASSERT_NE(width, nullptr);
    struct Row {
        guint32 locked, available;
        bool gainWritable, widthAvailable;
    } rows[] = {{0, 1, true, true}, {1, 1, false, true}, {0, 0, true, false}, {1, 0, false, false}};
    for (const Row &row : rows) {
        SCOPED_TRACE("locked " + std::to_string(row.locked) + " available " + std::to_string(row.available));
        arv_fake_camera_write_register(camera->fake(), 0x2004, row.locked);
        arv_fake_camera_write_register(camera->fake(), 0x2008, row.available);
        d->lock();
        EXPECT_EQ(gain->isWritable(), row.gainWritable);
        EXPECT_TRUE(gain->isReadable());
        EXPECT_EQ(width->isAvailable(), row.widthAvailable);
        EXPECT_TRUE(width->isImplemented());
        EXPECT_TRUE(width->isReadable());
        d->unlock();
    }
    // A locked node refuses the record's value, and the request fails saying so.
    arv_fake_camera_write_register(camera->fake(), ARV_FAKE_CAMERA_REGISTER_GAIN_RAW, 2);
    arv_fake_camera_write_register(camera->fake(), 0x2004, 1);
    auto gainClient = client(port, "GAIN");
    EXPECT_EQ(gainClient->writeFloat64(5.0), asynError);
    EXPECT_EQ(gainClient->errorMessage(), "node GainRaw is not writable");
    EXPECT_EQ(readRegister(ARV_FAKE_CAMERA_REGISTER_GAIN_RAW), 2u);
    EXPECT_DOUBLE_EQ(getDouble(port, "GAIN"), 2.0);
    arv_fake_camera_write_register(camera->fake(), 0x2004, 0);
    arv_fake_camera_write_register(camera->fake(), 0x2008, 1);

    // A string feature is written to its node, and reads back what the camera
    // holds once the camera changes it.
    auto userId = client(port, "GC_S_DeviceUserID");
    ASSERT_TRUE(userId);
    EXPECT_EQ(userId->writeOctet("beamline 7"), asynSuccess);
    char memory[17] = {};
    arv_fake_camera_read_memory(camera->fake(), 0x2010, 16, memory);
    EXPECT_STREQ(memory, "beamline 7");
    EXPECT_EQ(getString(port, "GC_S_DeviceUserID"), "beamline 7");
    char own[16] = "camera's own";
    arv_fake_camera_write_memory(camera->fake(), 0x2010, 16, own);
    ASSERT_EQ(putInt(port, "READ_STATUS", 1), asynSuccess);
    EXPECT_EQ(getString(port, "GC_S_DeviceUserID"), "camera's own");
    // A read-only string refuses the write and keeps the camera's text.
    auto model = client(port, "GC_S_DeviceModelName");
    const std::string modelName = shownValue(*model);
    EXPECT_EQ(model->writeOctet("Mine"), asynError);
    EXPECT_EQ(model->errorMessage(), "node DeviceModelName is not writable");
    EXPECT_EQ(shownValue(*model), modelName);

    // An entry that comes and goes.
    auto pixelFormat = client(port, "GC_E_PixelFormat");
    auto names = [&] {
        std::vector<asynEnumChoice> choices;
        EXPECT_EQ(pixelFormat->readEnum(&choices), asynSuccess);
        std::string out;
        for (const auto &c : choices)
            out += c.name + " ";
        return out;
    };
    EXPECT_NE(names().find("RGB8"), std::string::npos);
    arv_fake_camera_write_register(camera->fake(), 0x200C, 0);
    ASSERT_EQ(putInt(port, "READ_STATUS", 1), asynSuccess);
    std::string without = names();
    EXPECT_EQ(without.find("RGB8"), std::string::npos) << without;
    EXPECT_NE(without.find("Mono12p"), std::string::npos) << without;
    arv_fake_camera_write_register(camera->fake(), 0x200C, 1);
    ASSERT_EQ(putInt(port, "READ_STATUS", 1), asynSuccess);
    EXPECT_NE(names().find("RGB8"), std::string::npos);

    // Both packed formats stream and unpack: AB CD EF repeated.
    FillBytes pattern({0xAB, 0xCD, 0xEF});
    arv_fake_camera_set_fill_pattern(camera->fake(), FillBytes::fill, &pattern);
    ASSERT_EQ(putInt(port, "SIZE_X", 32), asynSuccess);
    ASSERT_EQ(putInt(port, "SIZE_Y", 8), asynSuccess);
    struct Format {
        int code;
        int convert;
        epicsUInt16 first, second;
    } formats[] = {{17563719, 0, 0xDAB, 0xEFC}, {17563654, 0, 0xABD, 0xEFC}, {17563719, 1, 0xDAB0, 0xEFC0}};
    for (const Format &f : formats) {
        SCOPED_TRACE("format " + std::to_string(f.code) + " convert " + std::to_string(f.convert));
        ASSERT_EQ(putInt(port, "GC_PIXEL_FORMAT", f.code), asynSuccess);
        ASSERT_EQ(readRegister(ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT), static_cast<guint32>(f.code));
        ASSERT_EQ(putInt(port, "ARAVIS_CONVERT_PIXEL_FORMAT", f.convert), asynSuccess);
        FrameCollector frames(port, 32 * 8 * 2);
        acquire(KxImageMultiple, 2);
        std::vector<Frame> all = frames.frames();
        ASSERT_EQ(all.size(), 2u);
        const Frame &last = all.back();
        EXPECT_EQ(last.dataType, NDUInt16);
        EXPECT_EQ(last.dims[0], 32u);
        EXPECT_EQ(last.dims[1], 8u);
        ASSERT_EQ(last.bytes.size(), 512u);
        std::vector<epicsUInt16> px(256);
        memcpy(px.data(), last.bytes.data(), 512);
        for (size_t i = 0; i < px.size(); i++)
            ASSERT_EQ(px[i], i % 2 ? f.second : f.first) << "pixel " << i;
        EXPECT_EQ(getInt(port, "ARRAY_SIZE"), 512);
    }
    arv_fake_camera_set_fill_pattern(camera->fake(), nullptr, nullptr);
}

// Node access edges: a camera increment the driver does not round to,
// enumeration values beyond 32 bits, a 64-bit -1, and entry names that never
// reach the camera.
TEST_F(GigE, FeatureNodeEdges)
{
    std::string xml = editXml(
        builtinXml(),
        {
            {"<pValue>WidthRegister</pValue>\n\t\t<Min>1</Min>\n\t\t<pMax>SensorWidth</pMax>\n\t\t<Inc>1</Inc>",
             "<pValue>WidthRegister</pValue>\n\t\t<Min>1</Min>\n\t\t<pMax>SensorWidth</pMax>\n\t\t<Inc>4</Inc>"},
            {"</RegisterDescription>",
             "\t<Enumeration Name=\"WideEnum\" NameSpace=\"Custom\">\n"
             "\t\t<EnumEntry Name=\"Small\" NameSpace=\"Custom\">\n\t\t\t<Value>1</Value>\n\t\t</EnumEntry>\n"
             "\t\t<EnumEntry Name=\"Wide\" NameSpace=\"Custom\">\n\t\t\t<Value>4294967297</Value>\n\t\t</EnumEntry>\n"
             "\t\t<EnumEntry Name=\"MinusOne\" NameSpace=\"Custom\">\n\t\t\t<Value>-1</Value>\n\t\t</EnumEntry>\n"
             // A selector by its kind, though its name does not say so.
             "\t\t<pSelected>TestRegister</pSelected>\n"
             "\t\t<pValue>WideEnumRegister</pValue>\n\t</Enumeration>\n"
             "\t<IntReg Name=\"WideEnumRegister\" NameSpace=\"Custom\">\n\t\t<Address>0x2010</Address>\n"
             "\t\t<Length>8</Length>\n\t\t<AccessMode>RW</AccessMode>\n\t\t<pPort>Device</pPort>\n"
             "\t\t<Sign>Signed</Sign>\n\t\t<Endianess>BigEndian</Endianess>\n\t</IntReg>\n"
             "</RegisterDescription>"},
        });
    ASSERT_FALSE(HasFailure());
    start("GV_NODES", xml);
    auto width = client(port, "GC_I_Width");
    auto wide = client(port, "GC_E_WideEnum");
    ASSERT_TRUE(width && wide);
    arvFeature *widthFeature = feature("Width"), *wideFeature = feature("WideEnum");
    arvFeature *modeFeature = feature("AcquisitionMode");
    ASSERT_TRUE(widthFeature && wideFeature && modeFeature);

    // The camera's step of 4 is not the driver's: 34 reaches the camera as 34.
    d->lock();
    EXPECT_EQ(widthFeature->readIncrement(), 1);
    d->unlock();
    ASSERT_EQ(width->writeInt64(34), asynSuccess);
    EXPECT_EQ(readRegister(ARV_FAKE_CAMERA_REGISTER_WIDTH), 34u);

    arv_fake_camera_write_register(camera->fake(), 0x2010, 1); // 2^32 + 1, big endian
    arv_fake_camera_write_register(camera->fake(), 0x2014, 1);
    arv_fake_camera_write_register(camera->fake(), ARV_FAKE_CAMERA_REGISTER_ACQUISITION_MODE, 2);
    d->lock();
    std::vector<std::string> names;
    std::vector<int> values;
    wideFeature->readEnumChoices(names, values);
    EXPECT_EQ(names, (std::vector<std::string>{"Small", "Wide", "MinusOne"}));
    EXPECT_EQ(values, (std::vector<int>{1, 1, -1})) << "values travel as their low 32 bits";
    EXPECT_EQ(wideFeature->readEnumIndex(), 1);
    EXPECT_EQ(wideFeature->readInteger(), 4294967297LL);
    wideFeature->writeEnumIndex(-1);
    EXPECT_EQ(wideFeature->readInteger(), -1);
    modeFeature->writeEnumString("Continuous");
    EXPECT_TRUE(wideFeature->isSelector());
    EXPECT_FALSE(widthFeature->isSelector());
    EXPECT_FALSE(modeFeature->isSelector());
    d->unlock();
    EXPECT_EQ(readRegister(0x2010), 0xFFFFFFFFu);
    EXPECT_EQ(readRegister(0x2014), 0xFFFFFFFFu);
    EXPECT_EQ(readRegister(ARV_FAKE_CAMERA_REGISTER_ACQUISITION_MODE), 2u) << "an entry name reached the camera";
}

// Without "MultiFrame", multiple mode still takes its count of frames: the
// camera streams and the driver stops after NumImages.
TEST_F(GigE, AcquisitionModeWithoutMultiFrame)
{
    std::string xml = editXml(builtinXml(), {{"\t\t<EnumEntry Name=\"MultiFrame\" NameSpace=\"Standard\">\n\t\t\t<Value>3</Value>\n\t\t</EnumEntry>\n", ""}});
    ASSERT_FALSE(HasFailure());
    start("GV_NOMULTI", xml);
    auto mode = client(port, "GC_E_AcquisitionMode");
    std::vector<asynEnumChoice> choices;
    ASSERT_EQ(mode->readEnum(&choices), asynSuccess);
    EXPECT_EQ(choices.size(), 2u);
    FrameCollector frames(port);
    acquire(KxImageMultiple, 3);
    EXPECT_TRUE(nothingHappensFor([&] { return frames.count() != 3u; }, 0.05)) << "frames after the end";
    EXPECT_EQ(frames.count(), 3u);
    EXPECT_EQ(getInt(port, "NUM_IMAGES_COUNTER"), 3);
}

} // namespace
