// The example IOCs end to end. kxioc runs iocBoot/iocAravis/st.cmd with stop on
// error against aravis's simulated camera, and the PNG and TIFF it leaves must
// decode to the frame the camera made: same size and type, the same pixels in
// both files, and those pixels one of the simulated camera's own images. The
// GigE Vision script runs against the GigE Vision simulated camera.
#include <arv.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <tiff.h>

#include "aravisTestSupport.h"
#include "imageFiles.h"
#include "testSupport.h"

namespace fs = std::filesystem;

using kxtest::TempDir;
using kxtest::readFile;

namespace {

// The files of `dir` whose names match `pattern`.
std::vector<std::string> filesMatching(const std::string &dir, const std::regex &pattern)
{
    std::vector<std::string> found;
    for (const auto &entry : fs::directory_iterator(dir)) {
        if (std::regex_match(entry.path().filename().string(), pattern))
            found.push_back(entry.path().string());
    }
    return found;
}

// Fills buffers from a standalone simulated camera with the same defaults as
// the one the IOC opened, frame after frame, until one equals `pixels`. Its
// image moves with the frame number, so the search covers a full cycle.
bool isSimulatedCameraImage(const std::vector<uint8_t> &pixels)
{
    ArvFakeCamera *camera = arv_fake_camera_new("TOOLS");
    const size_t payload = arv_fake_camera_get_payload(camera);
    ArvBuffer *buffer = arv_buffer_new(payload, nullptr);
    bool match = false;
    for (int frame = 0; frame < 600 && !match; ++frame) {
        guint32 packetSize = 0;
        arv_fake_camera_fill_buffer(camera, buffer, &packetSize);
        size_t size = 0;
        const void *data = arv_buffer_get_data(buffer, &size);
        match = size == pixels.size() && std::memcmp(data, pixels.data(), size) == 0;
    }
    g_object_unref(buffer);
    g_object_unref(camera);
    return match;
}

// Runs one script of iocBoot/iocAravis in kxioc with stop on error, no terminal
// and its frame files in `out`; returns the exit status and the output.
int runScript(const std::string &script, const std::string &camera, const std::string &out, std::string *said)
{
    const std::string log = out + ".log";
    const std::string command = "cd '" KX_BOOT_DIR "' && CAMERA='" + camera + "' OUT='" + out + "' '" KX_KXIOC
                                "' -x " + script + " </dev/null >'" + log + "' 2>&1";
    const int status = std::system(command.c_str());
    *said = readFile(log);
    return status;
}

TEST(ExampleScript, SavesTheSimulatedCamerasFrameAsPngAndTiff)
{
    TempDir tmp;
    const std::string out = tmp.path() + "/frames";
    std::string said;
    ASSERT_EQ(runScript("st.cmd", "Fake_1", out, &said), 0) << said;
    EXPECT_NE(said.find("acquire: ARV1: 5 frames in "), std::string::npos) << said;
    EXPECT_NE(said.find("stream: 5 completed"), std::string::npos) << said;
    EXPECT_NE(said.find("ARAVIS_COMPLETED = "), std::string::npos) << said;
    EXPECT_NE(said.find("aravisLoadRecordsIf: ARV1: the camera has no UserSetSelector, UserSetLoad, UserSetSave, "
                        "UserSetDefault: ../../db/kxUserSet.template not loaded\n"),
              std::string::npos) << said;

    const auto pngs = filesMatching(out, std::regex("ARV1_([0-9]{6})\\.png"));
    const auto tifs = filesMatching(out, std::regex("ARV1_([0-9]{6})\\.tif"));
    ASSERT_EQ(pngs.size(), 1u) << said;
    ASSERT_EQ(tifs.size(), 1u) << said;
    const std::string id = fs::path(pngs[0]).stem().string().substr(5);
    EXPECT_EQ(fs::path(tifs[0]).stem().string().substr(5), id);
    EXPECT_NE(said.find("wrote " + pngs[0]), std::string::npos) << said;

    const DecodedImage png = readPng(pngs[0]);
    const DecodedImage tif = readTiff(tifs[0]);
    ASSERT_TRUE(png.ok) << png.error;
    ASSERT_TRUE(tif.ok) << tif.error;
    // The simulated camera's default: 512 x 512 Mono8.
    for (const DecodedImage *img : {&png, &tif}) {
        EXPECT_EQ(img->width, 512u);
        EXPECT_EQ(img->height, 512u);
        EXPECT_EQ(img->samples, 1);
        EXPECT_EQ(img->bitsPerSample, 8);
    }
    EXPECT_EQ(tif.photometric, PHOTOMETRIC_MINISBLACK);
    ASSERT_EQ(png.pixels.size(), 512u * 512u);
    EXPECT_EQ(png.pixels, tif.pixels);
    EXPECT_TRUE(isSimulatedCameraImage(tif.pixels));

    for (const DecodedImage *img : {&png, &tif}) {
        EXPECT_EQ(metadataValue(img->description, "uniqueId"), std::to_string(std::stoi(id)));
        EXPECT_EQ(metadataValue(img->description, "ColorMode"), "0");
        EXPECT_EQ(metadataValue(img->description, "BayerPattern"), "0");
        EXPECT_NE(metadataValue(img->description, "epicsTime"), "<missing>");
    }
    EXPECT_EQ(tif.description, png.description);

    // The same five frames in one HDF5 file, the first one the PNG's frame, as
    // h5py reads them.
    const std::string h5 = out + "/ARV1_000.h5";
    EXPECT_NE(said.find("FILE1: wrote 5 frames to " + h5), std::string::npos) << said;
    const std::string first = tmp.path() + "/first.raw";
    const std::string check = "/usr/bin/python3 -c \"import h5py; f = h5py.File('" + h5 +
                              "', 'r'); d = f['/entry/data/data']; print(d.shape, d.dtype, "
                              "list(f['/entry/instrument/detector/uniqueId'][()]), f.attrs['camera_model']); "
                              "open('" + first + "', 'wb').write(d[0].tobytes())\" 2>&1";
    std::string shown;
    if (FILE *pipe = popen(check.c_str(), "r")) {
        char line[512];
        while (fgets(line, sizeof line, pipe))
            shown += line;
        pclose(pipe);
    }
    const int firstId = std::stoi(id);
    std::string ids;
    for (int k = 0; k < 5; ++k)
        ids += (k ? ", " : "") + std::to_string(firstId + k);
    EXPECT_EQ(shown, "(5, 512, 512) uint8 [" + ids + "] Fake\n");
    const std::string raw = readFile(first);
    EXPECT_TRUE(raw.size() == png.pixels.size() && std::equal(raw.begin(), raw.end(), png.pixels.begin(),
                                                              [](char a, auto b) { return static_cast<unsigned char>(a) == b; }))
        << "frame 0 of the HDF5 file differs from the PNG";
}

TEST(ExampleScript, GigEVisionScriptAgainstTheSimulatedGigEVisionCamera)
{
    KX_REQUIRE_PRIVATE_NETWORK();
    kxtest::GvCameraProcess camera;
    ASSERT_TRUE(camera.start("GV01"));
    TempDir tmp;
    const std::string out = tmp.path() + "/frames";
    std::string said;
    ASSERT_EQ(runScript("st-gige.cmd", "Aravis-Fake-GV01", out, &said), 0) << said;
    EXPECT_NE(said.find("GC_S_DeviceVendorName = Aravis"), std::string::npos) << said;
    EXPECT_NE(said.find("GC_I_SensorWidth = 2048"), std::string::npos) << said;
    EXPECT_NE(said.find("= Mono8"), std::string::npos) << said; // a choice of GC_E_PixelFormat
    EXPECT_NE(said.find("acquire: GIGE: 10 frames in "), std::string::npos) << said;
    EXPECT_NE(said.find("ARAVIS_MISSING_PKTS = 0"), std::string::npos) << said;

    const auto pngs = filesMatching(out, std::regex("GIGE_[0-9]{6}\\.png"));
    ASSERT_EQ(pngs.size(), 1u) << said;
    const DecodedImage png = readPng(pngs[0]);
    ASSERT_TRUE(png.ok) << png.error;
    EXPECT_EQ(png.width, 640u); // the region the script sets
    EXPECT_EQ(png.height, 480u);
    EXPECT_EQ(png.bitsPerSample, 8);
}

} // namespace
