// aravisFeatures, aravisSaveFeatures and aravisLoadFeatures against both
// simulated cameras: the in-process "Fake_1" with its built-in description, and
// the GigE Vision one over loopback with a description of our own that adds a
// selector, a unit, a boolean, a text, a locked and an unavailable feature.
// Each camera's tests run in a private network namespace of their own.
#include <arv.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aravisTestSupport.h"
#include "epicsExit.h"
#include "featureCommands.h"
#include "makeDbCommand.h"
#include "testSupport.h"

using namespace kxtest;

namespace {

// The address is repeated as text in gigeXml, where BinningLockRegister sits at 0x2000 and
// BinningAvailableRegister at 0x2004. Change both places together, or SetUp writes to registers
// that the description does not look at.
constexpr guint32 kLockRegister = 0x2000;      // BinningVertical locked while 1
constexpr guint32 kAvailableRegister = 0x2004; // BinningHorizontal available while 1
// Comes to 0x320, the TriggerMode register used while TriggerSelector is AcquisitionStart. Writing
// it directly changes that one setting without moving the selector.
constexpr guint32 kTriggerModeAcquisitionStart = 0x300 + 0x20;

// Derives the GigE camera's description from the built-in one by text replacement, so the anchor
// strings must match the built-in XML exactly, tabs and newlines included. SetUp checks for
// recorded test failures right after the call, before a camera is started with the result.
std::string gigeXml()
{
    // Builds a 4-byte, unsigned, big-endian, read-write register node. The address is passed as
    // text because it goes straight into the XML.
    auto reg = [](const char *name, const char *address) {
        return std::string("\t<IntReg Name=\"") + name + "\" NameSpace=\"Custom\">\n\t\t<Address>" + address +
               "</Address>\n\t\t<Length>4</Length>\n\t\t<AccessMode>RW</AccessMode>\n\t\t<pPort>Device</pPort>\n"
               "\t\t<Sign>Unsigned</Sign>\n\t\t<Endianess>BigEndian</Endianess>\n\t</IntReg>\n";
    };
    // Pairs of anchor and replacement. Most replacements keep the anchor and add lines beside it;
    // the Width limit and the TestStringReg address are really changed. With the formula SW-OX, a
    // 2048 pixel sensor and OffsetX 1024 leave a largest Width of 1024, which
    // DependentSettingsInAnyOrder builds on.
    return editXml(builtinXml(),
                   {
                       {"<pValue>TriggerSelectorInteger</pValue>",
                        "<pSelected>TriggerMode</pSelected>\n\t\t<pSelected>TriggerSource</pSelected>\n"
                        "\t\t<pValue>TriggerSelectorInteger</pValue>"},
                       {"<Max>10000000.0</Max>", "<Max>10000000.0</Max>\n\t\t<Unit>us</Unit>"},
                       {"<pFeature>TestRegister</pFeature>",
                        "<pFeature>TestRegister</pFeature>\n\t\t<pFeature>TestBoolean</pFeature>\n"
                        "\t\t<pFeature>TestStringReg</pFeature>"},
                       {"<pValue>BinningVerticalRegister</pValue>",
                        "<pIsLocked>BinningLockRegister</pIsLocked>\n\t\t<pValue>BinningVerticalRegister</pValue>"},
                       {"<pValue>BinningHorizontalRegister</pValue>",
                        "<pIsAvailable>BinningAvailableRegister</pIsAvailable>\n\t\t"
                        "<pValue>BinningHorizontalRegister</pValue>"},
                       // A real sensor's width ends where the image starts plus its width.
                       {"<pValue>WidthRegister</pValue>\n\t\t<Min>1</Min>\n\t\t<pMax>SensorWidth</pMax>",
                        "<pValue>WidthRegister</pValue>\n\t\t<Min>1</Min>\n\t\t<pMax>WidthMax</pMax>"},
                       // 0x200 is the GigE Vision bootstrap's description URL.
                       {"<StringReg Name=\"TestStringReg\" NameSpace=\"Custom\">\n\t\t<Address>0x200</Address>",
                        "<StringReg Name=\"TestStringReg\" NameSpace=\"Custom\">\n\t\t<Address>0x2100</Address>"},
                       {"</RegisterDescription>",
                        "\t<IntSwissKnife Name=\"WidthMax\" NameSpace=\"Custom\">\n"
                        "\t\t<pVariable Name=\"SW\">SensorWidth</pVariable>\n"
                        "\t\t<pVariable Name=\"OX\">OffsetX</pVariable>\n"
                        "\t\t<Formula>SW-OX</Formula>\n\t</IntSwissKnife>\n" + reg("BinningLockRegister", "0x2000") +
                                                      reg("BinningAvailableRegister", "0x2004") +
                                                      "</RegisterDescription>"},
                   });
}

enum class Camera { Fake, GigE };

// Supplies the suffix of the parameterized test names. gtest accepts only letters, digits and
// underscores there, and the two names must differ.
std::string cameraName(const testing::TestParamInfo<Camera> &info)
{
    return info.param == Camera::Fake ? "Fake1" : "GigE";
}

// What a command returned and what it printed. The streams are kept apart, but has() looks in
// both, so a test using it does not depend on which stream a message went to.
struct Output {
    bool ok = false;
    std::string out;
    std::string err;
    bool has(const std::string &text) const
    {
        return out.find(text) != std::string::npos || err.find(text) != std::string::npos;
    }
};

// Runs a command with stdout and stderr redirected into the result. gtest allows one capture per
// stream at a time, so calls must not be nested, and both captures have to be ended before the
// next one starts.
template <typename F>
Output capture(F run)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Output o;
    o.ok = run();
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}


// Replaces any earlier content. The stream closes when the function returns, so a command run
// afterwards reads the complete text.
void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path);
    out << text;
}

// Sets up one driver on port FEAT for the camera the parameter selects, along with direct access
// to the simulated camera behind it. Tests change settings through the port or on the camera, then
// compare what the commands print with what the registers hold.
class FeatureCommands : public testing::TestWithParam<Camera> {
protected:
    void SetUp() override
    {
        KX_REQUIRE_PRIVATE_NETWORK();
        const char *cameraId = "Fake_1";
        if (GetParam() == Camera::GigE) {
            std::string xml = gigeXml();
            // Turns a failure recorded while the description was being edited into the end of the
            // setup.
            ASSERT_FALSE(HasFailure());
            gv = std::make_unique<GvCamera>("GV01", writeTempFile(xml, ".xml"));
            ASSERT_TRUE(gv->running());
            fake = gv->fake();
            // Puts the two binning features into their special states before the driver connects:
            // BinningHorizontal not available (0) and BinningVertical locked (1). The tests expect
            // exactly these states.
            arv_fake_camera_write_register(fake, kAvailableRegister, 0);
            arv_fake_camera_write_register(fake, kLockRegister, 1);
            cameraId = "Aravis-Fake-GV01";
        }
        // Keeps the output of the driver's creation out of the test log. The capture has to end
        // before the test body, since capture() starts its own on the same stream.
        testing::internal::CaptureStdout();
        // No register cache: the tests look at registers behind aravis's back.
        driver = makeDriver(port, cameraId, 0, 0);
        testing::internal::GetCapturedStdout();
        ASSERT_NE(driver, nullptr);
        ASSERT_EQ(KxAravisTestPeer::connectionValid(*driver), 1);
        if (!fake)
            fake = fakeCameraOf(*driver);
        // A period of 5000 us gives 200 frames per second, so tests that wait for frames finish
        // quickly.
        arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, 5000);
    }
    bool gige() const { return GetParam() == Camera::GigE; }
    // Reads the camera's register itself, past the driver and the feature description, so an
    // expectation on it shows what really reached the camera.
    guint32 reg(guint32 address)
    {
        guint32 value = 0;
        arv_fake_camera_read_register(fake, address, &value);
        return value;
    }
    // Reads through the driver, as a record would.
    std::string browse(const char *name)
    {
        Output o = capture([&] { return aravisFeaturesRun(port, name); });
        EXPECT_TRUE(o.ok) << o.err;
        return o.out;
    }

    // MakeDbForEveryFeature spells this name out in its expected macro defaults, such as
    // $(P=FEAT:) and $(PORT=FEAT), so a new name has to be changed there too.
    const char *port = "FEAT";
    // Stays null for the in-process camera. For the GigE case it owns the simulated camera that
    // `fake` points into.
    std::unique_ptr<GvCamera> gv;
    // Borrowed, from `gv` in the GigE case and from the driver otherwise; the fixture does not
    // release it.
    ArvFakeCamera *fake = nullptr;
    KxAravis *driver = nullptr;
    TempDir dir;
};

TEST_P(FeatureCommands, BrowseListsEveryNodeWithItsStateAndGcName)
{
    Output all = capture([&] { return aravisFeaturesRun(port, nullptr); });
    ASSERT_TRUE(all.ok) << all.err;
    std::vector<std::string> lines = {
        "DeviceControl/DeviceVendorName  String  RO  \"Aravis\"  max 32 chars  GC_S_DeviceVendorName\n",
        "ImageFormatControl/Width  Integer  RW  512  range 1..2048  GC_I_Width\n",
        "ImageFormatControl/PixelFormat  Enumeration  RW  Mono8  entries BayerBG8, BayerGB8, BayerGR8, "
        "BayerRG8, Mono8, RGB8, Mono16  GC_E_PixelFormat\n",
        "AcquisitionControl/AcquisitionStart  Command  WO  GC_C_AcquisitionStart\n",
        "TransportLayerControl/PayloadSize  Integer  RO  262144",
    };
    // These lines depend on the edits in gigeXml: the unit, the selector relations and the two
    // Debug features. A locked feature still shows its value and range, while one that is not
    // available shows neither.
    if (gige()) {
        lines.insert(lines.end(), {
            "AcquisitionControl/ExposureTimeAbs  Float  RW  10000 us  range 10..10000000  GC_D_ExposureTimeAbs\n",
            "AcquisitionControl/TriggerSelector  Enumeration  RW  FrameStart  entries FrameStart, "
            "AcquisitionStart  selects TriggerMode, TriggerSource  GC_E_TriggerSelector\n",
            "AcquisitionControl/TriggerMode  Enumeration  RW  Off  entries Off, On  selected by TriggerSelector  "
            "GC_E_TriggerMode\n",
            "ImageFormatControl/BinningHorizontal  Integer  RW, not available  GC_I_BinningHorizontal\n",
            "ImageFormatControl/BinningVertical  Integer  RW, locked  1  range 1..16  GC_I_BinningVertical\n",
            "Debug/TestBoolean  Boolean  RW  false  GC_B_TestBoolean\n",
            "Debug/TestStringReg  String  RW  \"\"  max 32 chars  GC_S_TestStringReg\n",
        });
    } else {
        // The built-in description has no selector relation, so TriggerMode carries no "selected
        // by" here. The exposure entry stops before the value and leaves it unchecked.
        lines.insert(lines.end(), {
            "AcquisitionControl/ExposureTimeAbs  Float  RW  ",
            "AcquisitionControl/TriggerMode  Enumeration  RW  Off  entries Off, On  GC_E_TriggerMode\n",
            "ImageFormatControl/BinningVertical  Integer  RW  1  range 1..16  GC_I_BinningVertical\n",
        });
    }
    for (const std::string &line : lines)
        EXPECT_NE(all.out.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << all.out;
    // Nodes outside the root category's tree are not listed.
    EXPECT_EQ(all.out.find("GainRaw"), std::string::npos);
    EXPECT_EQ(all.out.find("WidthRegister"), std::string::npos);

    // The count of 5 holds for both cameras because gigeXml adds no feature whose name starts with
    // Trigger.
    Output some = capture([&] { return aravisFeaturesRun(port, "Trigger*"); });
    ASSERT_TRUE(some.ok) << some.err;
    EXPECT_NE(some.out.find("aravisFeatures: FEAT: 5 features matching Trigger*\n"), std::string::npos) << some.out;
    EXPECT_EQ(some.out.find("/Width"), std::string::npos);

    Output none = capture([&] { return aravisFeaturesRun("NOPORT", nullptr); });
    EXPECT_FALSE(none.ok);
    EXPECT_TRUE(none.has("aravisFeatures: NOPORT: unknown port \"NOPORT\"")) << none.err;
}

// A save, a change through the driver and behind it, a load: every value comes
// back, the driver's parameters follow, and a running acquisition goes on.
TEST_P(FeatureCommands, LoadRestoresWhatWasSaved)
{
    const std::string file = dir.path() + "/camera.txt";
    // Stays connected through the save and the load, so the port already has this parameter when
    // the load changes the text on the camera.
    std::unique_ptr<asynParamClient> textRecord;
    if (gige())
        textRecord = client(port, "GC_S_TestStringReg");
    // The driver's gain is the camera's GainRaw, which no category holds.
    ASSERT_EQ(putDouble(port, "GAIN", 5), asynSuccess);
    Output saved = capture([&] { return aravisSaveFeaturesRun(port, file.c_str()); });
    ASSERT_TRUE(saved.ok) << saved.err;
    const std::string text = readFile(file);
    // The leading newline ties a setting to the start of a line, so "Width = 512" cannot be found
    // inside a longer feature name.
    for (const char *line : {"\nWidth = 512\n", "\nPixelFormat = Mono8\n", "\nOffsetX = 0\n",
                             "# KxAravis camera settings of Aravis Fake serial ",
                             "\n# outside the camera's categories, written by the driver's parameters\nGainRaw = 5\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " not in\n" << text;
    EXPECT_EQ(text.find("DeviceVendorName ="), std::string::npos) << "read-only features are not saved";
    EXPECT_EQ(text.find("AcquisitionStart ="), std::string::npos) << "commands are not saved";
    // A selected feature is saved once per selector entry, with the entry in brackets, and the
    // selector's own value is saved as well. The locked BinningVertical is saved like the others;
    // loading it back is no failure, because the camera already holds 1.
    if (gige()) {
        for (const char *line : {"\nTriggerMode[TriggerSelector=FrameStart] = Off\n",
                                 "\nTriggerMode[TriggerSelector=AcquisitionStart] = Off\n",
                                 "\nTriggerSelector = FrameStart\n", "\nTestStringReg = \"\"\n",
                                 "\n# BinningHorizontal: not available\n", "\nBinningVertical = 1\n"})
            EXPECT_NE(text.find(line), std::string::npos) << line << " not in\n" << text;
    }

    // Changes: geometry and exposure through the driver, the rest on the camera.
    ASSERT_EQ(putInt(port, "SIZE_X", 640), asynSuccess);
    ASSERT_EQ(putInt(port, "MIN_X", 100), asynSuccess);
    ASSERT_EQ(putDouble(port, "ACQ_TIME", 0.02), asynSuccess);
    ASSERT_EQ(putDouble(port, "GAIN", 2), asynSuccess);
    // Changes made through aravis's device bypass the driver's parameters, so the load has to
    // bring back values that the driver never set.
    ArvDevice *device = KxAravisTestPeer::device(*driver);
    arv_device_set_string_feature_value(device, "PixelFormat", "Mono16", nullptr);
    if (gige()) {
        // Changes the AcquisitionStart variant of TriggerMode and then moves the selector too. The
        // load must restore both, ending with the selector on FrameStart although it had to reach
        // the other variant.
        arv_fake_camera_write_register(fake, kTriggerModeAcquisitionStart, 1);
        arv_device_set_string_feature_value(device, "TriggerSelector", "AcquisitionStart", nullptr);
        arv_device_set_string_feature_value(device, "TestStringReg", "changed", nullptr);
    }
    // Confirms that the change arrived at the camera; without it, the later check for 512 could
    // pass on a camera that was never altered.
    ASSERT_EQ(reg(ARV_FAKE_CAMERA_REGISTER_WIDTH), 640u);

    // Loaded while the camera streams.
    ASSERT_EQ(putInt(port, "IMAGE_MODE", KxImageContinuous), asynSuccess);
    ASSERT_EQ(putInt(port, "ACQUIRE", 1), asynSuccess);
    Output loaded = capture([&] { return aravisLoadFeaturesRun(port, file.c_str()); });
    EXPECT_TRUE(loaded.ok) << loaded.out << loaded.err;
    EXPECT_TRUE(loaded.has("0 failed, 0 unknown skipped; read back: all as loaded; acquisition restarted"))
        << loaded.out << loaded.err;

    // The registers show that the camera was restored, and the port reads after them show that the
    // driver's own values followed.
    EXPECT_EQ(reg(ARV_FAKE_CAMERA_REGISTER_WIDTH), 512u);
    EXPECT_EQ(reg(ARV_FAKE_CAMERA_REGISTER_X_OFFSET), 0u);
    EXPECT_EQ(reg(ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT), static_cast<guint32>(ARV_PIXEL_FORMAT_MONO_8));
    EXPECT_EQ(getInt(port, "SIZE_X"), 512) << "the driver reads its parameters again";
    EXPECT_EQ(getInt(port, "MIN_X"), 0);
    EXPECT_EQ(getDouble(port, "GAIN"), 5);
    EXPECT_EQ(getInt(port, "ACQUIRE"), 1);
    if (gige()) {
        EXPECT_EQ(reg(kTriggerModeAcquisitionStart), 0u);
        EXPECT_STREQ(arv_device_get_string_feature_value(device, "TriggerSelector", nullptr), "FrameStart");
        EXPECT_EQ(getString(port, "GC_S_TestStringReg"), "");
    }
    // Created after the load, so the two frames it waits for come from the restarted acquisition
    // and not from the one before it.
    FrameCollector frames(port);
    EXPECT_TRUE(frames.waitFrames(2, 10.0)) << "acquisition goes on after the load";
    ASSERT_EQ(putInt(port, "ACQUIRE", 0), asynSuccess);

    // A second load finds nothing to do.
    Output again = capture([&] { return aravisLoadFeaturesRun(port, file.c_str()); });
    EXPECT_TRUE(again.ok) << again.err;
    // The colon and space before the 0 keep a count such as "10 written" from matching.
    EXPECT_TRUE(again.has(": 0 written, ")) << again.out;
}

// Every bad line is reported with its reason and the good ones still apply.
TEST_P(FeatureCommands, FileWithErrors)
{
    const std::string file = dir.path() + "/bad.txt";
    writeFile(file, "# edited by hand\n"
                    "Width = 320\n"
                    "NoSuchFeature = 3\n"
                    "Height[NoSuchSelector=1] = 100\n"
                    "DeviceVendorName = \"Someone\"\n"
                    "OffsetX = sixteen\n"
                    "PixelFormat = Mono99\n"
                    "AcquisitionStart = 1\n"
                    "TestRegister = 99999999999\n"
                    "this line is no setting\n"
                    "TriggerMode = \"On\n"
                    "Height = 200\n");
    struct Expected {
        const char *text;
    } expected[] = {
        {"line 3: NoSuchFeature: unknown feature, skipped"},
        {"line 4: Height[NoSuchSelector=1]: unknown selector NoSuchSelector, skipped"},
        {"line 5: DeviceVendorName: read-only, not written"},
        {"line 6: OffsetX: \"sixteen\" is not a valid Integer value"},
        {"line 7: PixelFormat = Mono99: no entry \"Mono99\" (entries: BayerBG8, BayerGB8, BayerGR8, BayerRG8, "
         "Mono8, RGB8, Mono16)"},
        {"line 8: AcquisitionStart: a command, not written"},
        {"line 9: TestRegister = 99999999999: out of range 0..4294967295"},
        {"line 10: expected = after this, skipped"},
        {"line 11: quoted value without its closing quote, skipped"},
        {"2 written, 0 unchanged, 7 failed, 2 unknown skipped; read back: all as loaded"},
    };
    Output o = capture([&] { return aravisLoadFeaturesRun(port, file.c_str()); });
    EXPECT_FALSE(o.ok);
    for (const auto &e : expected)
        EXPECT_TRUE(o.has(e.text)) << "missing: " << e.text << "\nin:\n" << o.out << o.err;
    // Width comes before the bad lines and Height after them, so the two values together show that
    // an error does not end the load.
    EXPECT_EQ(reg(ARV_FAKE_CAMERA_REGISTER_WIDTH), 320u);
    EXPECT_EQ(reg(ARV_FAKE_CAMERA_REGISTER_HEIGHT), 200u);

    // Unknown names alone are no failure: a file from another camera loads.
    writeFile(file, "Width = 256\nSomeOtherCamerasFeature = 1\n");
    // Width was left at 320 by the first file, so 256 counts as written and not as unchanged.
    Output other = capture([&] { return aravisLoadFeaturesRun(port, file.c_str()); });
    EXPECT_TRUE(other.ok) << other.err;
    EXPECT_TRUE(other.has("1 written, 0 unchanged, 0 failed, 1 unknown skipped")) << other.out;

    Output missing = capture([&] { return aravisLoadFeaturesRun(port, (dir.path() + "/none.txt").c_str()); });
    EXPECT_FALSE(missing.ok);
    EXPECT_TRUE(missing.has("none.txt: No such file or directory")) << missing.err;
}

// What the camera refuses now: a locked feature, an unavailable one; and on the
// GigE Vision camera a value it takes only after another setting (a wide image
// needs the offset first), whatever the order of the lines.
TEST_P(FeatureCommands, DependentSettingsInAnyOrder)
{
    const std::string file = dir.path() + "/order.txt";
    // Size first, then offset: 1024 + 1024 just fills the 2048 pixel sensor. On the GigE camera,
    // Width is now limited to 1024, and 2048 becomes valid only once OffsetX is back at 0.
    ASSERT_EQ(putInt(port, "SIZE_X", 1024), asynSuccess);
    ASSERT_EQ(putInt(port, "MIN_X", 1024), asynSuccess);
    ASSERT_EQ(reg(ARV_FAKE_CAMERA_REGISTER_X_OFFSET), 1024u);
    std::string text = "OffsetX = 0\nWidth = 2048\n";
    if (gige())
        text += "BinningVertical = 2\nBinningHorizontal = 2\nTriggerSource[TriggerSelector=AcquisitionStart] = Software\n"
                "TriggerSelector = FrameStart\n";
    writeFile(file, text);
    Output o = capture([&] { return aravisLoadFeaturesRun(port, file.c_str()); });
    // The two refused binning lines make the command fail on the GigE camera; the file for the
    // in-process camera holds only the two geometry lines, and both succeed.
    EXPECT_EQ(o.ok, !gige()) << o.out << o.err;
    if (gige()) {
        EXPECT_TRUE(o.has("line 3: BinningVertical = 2: locked")) << o.err;
        EXPECT_TRUE(o.has("line 4: BinningHorizontal = 2: not available")) << o.err;
        // 0x324 is the TriggerSource register for AcquisitionStart, 0x20 above the one at 0x304,
        // the same step as for TriggerMode.
        EXPECT_EQ(reg(0x304 + 0x20), 1u) << "TriggerSource of AcquisitionStart is Software";
        EXPECT_STREQ(arv_device_get_string_feature_value(KxAravisTestPeer::device(*driver), "TriggerSelector",
                                                         nullptr),
                     "FrameStart");
    }
    // Checked for both cameras: the refused settings must not keep the geometry from being
    // applied.
    EXPECT_EQ(reg(ARV_FAKE_CAMERA_REGISTER_WIDTH), 2048u);
    EXPECT_EQ(reg(ARV_FAKE_CAMERA_REGISTER_X_OFFSET), 0u);
}

// The generated database: a record pair per feature (input only for read-only
// ones, output only for commands), limits and units from the camera, and every
// link's parameter name one that the port binds. Checked against base's own
// record definitions where base is installed.
TEST_P(FeatureCommands, MakeDbForEveryFeature)
{
    const std::string file = dir.path() + "/camera.db";
    Output o = capture([&] { return aravisMakeDbRun(port, file.c_str(), nullptr); });
    ASSERT_TRUE(o.ok) << o.err;
    EXPECT_TRUE(o.has(" features written to " + file)) << o.out;
    const std::string db = readFile(file);
    // The first block runs from the output record into the head of its _RBV record, so it fixes
    // the field order and that the pair stands together. The macros carry defaults, which lets the
    // file load without any being given.
    std::vector<std::string> blocks = {
        "record(int64out, \"$(P=FEAT:)$(R=)Width\") {\n    field(DESC, \"Width of image, in pixels.\")\n"
        "    field(DRVL, \"1\")\n    field(DRVH, \"2048\")\n    field(LOPR, \"1\")\n    field(HOPR, \"2048\")\n"
        "    field(DTYP, \"asynInt64\")\n    field(OUT, \"@asyn($(PORT=FEAT),$(ADDR=0),$(TIMEOUT=1))GC_I_Width\")\n"
        "    info(asyn:READBACK, \"1\")\n}\n"
        "record(int64in, \"$(P=FEAT:)$(R=)Width_RBV\") {\n",
        "record(stringin, \"$(P=FEAT:)$(R=)DeviceVendorName_RBV\") {\n",
        "record(mbbo, \"$(P=FEAT:)$(R=)PixelFormat\") {\n",
        "record(bo, \"$(P=FEAT:)$(R=)AcquisitionStart\") {\n",
        "    field(OUT, \"@asyn($(PORT=FEAT),$(ADDR=0),$(TIMEOUT=1))GC_C_AcquisitionStart\")\n",
        "record(ao, \"$(P=FEAT:)$(R=)ExposureTimeAbs\") {\n    field(DESC, \"Exposure duration, in microseconds.\")\n",
    };
    // A feature in microseconds becomes a record in seconds: the camera's range of 10 to 10000000
    // us turns into 1e-05 to 10 s, and six decimals are enough to show 1 us.
    if (gige()) {
        blocks.insert(blocks.end(), {"# AcquisitionControl/TriggerMode: Enumeration RW, selected by TriggerSelector\n",
                                     "    field(EGU, \"s\")\n    field(PREC, \"6\")\n    field(DRVL, \"1e-05\")\n"
                                     "    field(DRVH, \"10\")\n",
                                     "record(bi, \"$(P=FEAT:)$(R=)TestBoolean_RBV\") {\n"});
    }
    for (const std::string &block : blocks)
        EXPECT_NE(db.find(block), std::string::npos) << "missing:\n" << block << "\nin:\n" << db;
    // The closing quote in the first name matters: DeviceVendorName_RBV is expected in the file,
    // and only the plain output record must be absent.
    for (const char *absent : {"$(R=)DeviceVendorName\"", "$(R=)AcquisitionStart_RBV\"", "GainRaw"})
        EXPECT_EQ(db.find(absent), std::string::npos) << absent;

    // Every link names a parameter the port binds, and record names are unique.
    std::set<std::string> records;
    // Captures the record name, macros included. It is used again on the expanded file, so both
    // counts follow the same rule.
    const std::regex record("record\\([a-z0-9]+, \"([^\"]+)\"\\)");
    for (auto it = std::sregex_iterator(db.begin(), db.end(), record); it != std::sregex_iterator(); ++it)
        EXPECT_TRUE(records.insert((*it)[1]).second) << "two records named " << (*it)[1];
    // Matches only links with the exact default macros and a GC_ name. A link of another form goes
    // uncounted and shows up as a difference from the number of records below.
    const std::regex link("@asyn\\(\\$\\(PORT=FEAT\\),\\$\\(ADDR=0\\),\\$\\(TIMEOUT=1\\)\\)(GC_[A-Z]_[A-Za-z0-9_]+)\"");
    size_t links = 0;
    for (auto it = std::sregex_iterator(db.begin(), db.end(), link); it != std::sregex_iterator(); ++it, ++links)
        EXPECT_NE(client(port, (*it)[1].str().c_str()), nullptr);
    EXPECT_EQ(links, records.size());
    EXPECT_EQ(getString(port, "GC_S_DeviceVendorName"), "Aravis");

    // Writes to the same file again. That Width is gone afterwards shows both that the pattern was
    // applied and that the earlier content was replaced.
    Output some = capture([&] { return aravisMakeDbRun(port, file.c_str(), "Trigger*"); });
    ASSERT_TRUE(some.ok) << some.err;
    const std::string triggers = readFile(file);
    EXPECT_EQ(triggers.find("Width"), std::string::npos);
    EXPECT_NE(triggers.find("$(R=)TriggerSoftware\""), std::string::npos);

    // base's dbExpand reads the file with base's record types and fields; the
    // device support names stand in for those the IOC registers.
    const std::string dbd = dir.path() + "/check.dbd";
    // The single letters only have to be distinct identifiers: dbExpand parses the definitions and
    // does not link any device support code.
    writeFile(dbd, "include \"base.dbd\"\n"
                   "device(int64out, INST_IO, a, \"asynInt64\")\ndevice(int64in, INST_IO, b, \"asynInt64\")\n"
                   "device(ao, INST_IO, c, \"asynFloat64\")\ndevice(ai, INST_IO, d, \"asynFloat64\")\n"
                   "device(mbbo, INST_IO, e, \"asynInt32\")\ndevice(mbbi, INST_IO, f, \"asynInt32\")\n"
                   "device(bo, INST_IO, g, \"asynInt32\")\ndevice(bi, INST_IO, h, \"asynInt32\")\n"
                   "device(stringout, INST_IO, i, \"asynOctetWrite\")\ndevice(stringin, INST_IO, j, \"asynOctetRead\")\n");
    // The filtered run left only the Trigger features in the file, so the full database is written
    // again before it is compared with the record count of the first run.
    ASSERT_TRUE(capture([&] { return aravisMakeDbRun(port, file.c_str(), nullptr); }).ok);
    const std::string command = std::string("perl " KX_EPICS_BIN "/dbExpand.pl -I " KX_EPICS_DBD " -o ") + dir.path() +
                                "/expanded.db " + dbd + " " + file + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    const std::string expanded = readFile(dir.path() + "/expanded.db");
    // Equal counts show that dbExpand kept each record of the generated file, beyond merely
    // exiting with 0.
    size_t expandedRecords = 0;
    for (auto it = std::sregex_iterator(expanded.begin(), expanded.end(), record); it != std::sregex_iterator(); ++it)
        ++expandedRecords;
    EXPECT_EQ(expandedRecords, records.size());
}

// Runs each test of the fixture once per camera, with cameraName giving the suffix.
INSTANTIATE_TEST_SUITE_P(Cameras, FeatureCommands, testing::Values(Camera::Fake, Camera::GigE), cameraName);

} // namespace

// A main of its own, because the exit handlers registered with EPICS have to run after the last
// test. The test result is kept first and returned once they are done.
int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    epicsExitCallAtExits();
    return result;
}
