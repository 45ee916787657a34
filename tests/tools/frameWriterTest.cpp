// The frame writer: file name templates, the TIFF and PNG encoders read back
// through libtiff and libpng, and the writer's behaviour on a live port when the
// disk fails or falls behind.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <tiff.h>

#include "frameWriter.h"
#include "imageFiles.h"
#include "testArrayPort.h"
#include "testSupport.h"

namespace fs = std::filesystem;

using kxtest::TempDir;

namespace {

// ---- templates ----

struct GoodTemplate {
    const char *text;
    FrameFileFormat format;
    int id;
    const char *path;
    const char *directory;
};

TEST(FrameFileTemplate, ValidTemplates)
{
    const GoodTemplate cases[] = {
        {"out/ARV1_{id}.png", FrameFileFormat::Png, 7, "out/ARV1_000007.png", "out"},
        {"/tmp/a{id}_{id}.TIFF", FrameFileFormat::Tiff, 42, "/tmp/a000042_000042.TIFF", "/tmp"},
        {"f_{id}.Tif", FrameFileFormat::Tiff, 1234567, "f_1234567.Tif", "."},
        // printf conversions are plain text: the template is never a format.
        {"d/%s%n%x_{id}.png", FrameFileFormat::Png, 3, "d/%s%n%x_000003.png", "d"},
        {"/single.png", FrameFileFormat::Png, 5, "/single.png", "/"},
    };
    for (const GoodTemplate &c : cases) {
        SCOPED_TRACE(c.text);
        FrameFileTemplate t;
        std::string error;
        ASSERT_TRUE(FrameFileTemplate::parse(c.text, &t, &error)) << error;
        EXPECT_EQ(t.format(), c.format);
        EXPECT_EQ(t.pathFor(c.id), c.path);
        EXPECT_EQ(t.directory(), c.directory);
    }
}

TEST(FrameFileTemplate, RejectedTemplates)
{
    const struct {
        const char *text;
        const char *reason;
    } cases[] = {
        {"", "empty"},
        {"frame.jpg", "unknown file extension"},
        {"frame_{id}.png.bak", "unknown file extension"},
        {"frame_{ID}.png", "brace"},
        {"frame_{id.png", "brace"},
        {"frame_}.png", "brace"},
        {"frame_{n}.tif", "brace"},
        {"run{id}/frame.png", "directory part"},
        {"out/.tiff", "no file name"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        FrameFileTemplate t;
        std::string error;
        EXPECT_FALSE(FrameFileTemplate::parse(c.text, &t, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

// ---- encoders ----

class EncoderTest : public ::testing::Test {
protected:
    TempDir dir;
    TestArrayPort port{"ENCODE"};
};

struct Layout {
    const char *name;
    FrameFileFormat format;
    NDDataType_t type;
    NDColorMode_t colorMode;
    int bits;
    int samples;
    int sampleFormat;
};

// Odd sizes so that rows are not word-aligned and the TIFF needs several strips.
TEST_F(EncoderTest, EveryLayoutReadsBackExactly)
{
    const Layout cases[] = {
        {"tiff mono8", FrameFileFormat::Tiff, NDUInt8, NDColorModeMono, 8, 1, SAMPLEFORMAT_UINT},
        {"tiff mono16", FrameFileFormat::Tiff, NDUInt16, NDColorModeMono, 16, 1, SAMPLEFORMAT_UINT},
        {"tiff bayer8", FrameFileFormat::Tiff, NDUInt8, NDColorModeBayer, 8, 1, SAMPLEFORMAT_UINT},
        {"tiff bayer16", FrameFileFormat::Tiff, NDUInt16, NDColorModeBayer, 16, 1, SAMPLEFORMAT_UINT},
        {"tiff rgb8", FrameFileFormat::Tiff, NDUInt8, NDColorModeRGB1, 8, 3, SAMPLEFORMAT_UINT},
        {"tiff rgb16", FrameFileFormat::Tiff, NDUInt16, NDColorModeRGB1, 16, 3, SAMPLEFORMAT_UINT},
        {"tiff int16", FrameFileFormat::Tiff, NDInt16, NDColorModeMono, 16, 1, SAMPLEFORMAT_INT},
        {"tiff float32", FrameFileFormat::Tiff, NDFloat32, NDColorModeMono, 32, 1, SAMPLEFORMAT_IEEEFP},
        {"png mono8", FrameFileFormat::Png, NDUInt8, NDColorModeMono, 8, 1, 1},
        {"png mono16", FrameFileFormat::Png, NDUInt16, NDColorModeMono, 16, 1, 1},
        {"png bayer8 as grey", FrameFileFormat::Png, NDUInt8, NDColorModeBayer, 8, 1, 1},
        {"png rgb8", FrameFileFormat::Png, NDUInt8, NDColorModeRGB1, 8, 3, 1},
        {"png rgb16", FrameFileFormat::Png, NDUInt16, NDColorModeRGB1, 16, 3, 1},
    };
    const size_t width = 301, height = 257;
    int id = 0;
    for (const Layout &c : cases) {
        SCOPED_TRACE(c.name);
        NDArray *array = port.makeFrame(c.type, c.colorMode, width, height, ++id, NDBayerGBRG);
        ASSERT_NE(array, nullptr);
        epicsInt32 gain = -3;
        array->pAttributeList->add("GainRaw", "", NDAttrInt32, &gain);
        array->pAttributeList->add("Note", "", NDAttrString, "two\nlines");
        const bool tiff = c.format == FrameFileFormat::Tiff;
        const std::string path = dir.path() + "/f" + std::to_string(id) + (tiff ? ".tif" : ".png");
        std::string error;
        ASSERT_TRUE(tiff ? writeTiffFile(*array, path, "ENCODE", &error) : writePngFile(*array, path, "ENCODE", &error))
            << error;

        const DecodedImage img = tiff ? readTiff(path) : readPng(path);
        ASSERT_TRUE(img.ok) << img.error;
        EXPECT_EQ(img.width, width);
        EXPECT_EQ(img.height, height);
        EXPECT_EQ(img.samples, c.samples);
        EXPECT_EQ(img.bitsPerSample, c.bits);
        EXPECT_EQ(img.sampleFormat, c.sampleFormat);
        if (tiff) {
            EXPECT_EQ(img.photometric, c.samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
        }
        const size_t bytes = width * height * static_cast<size_t>(c.samples) * static_cast<size_t>(c.bits / 8);
        ASSERT_EQ(img.pixels.size(), bytes);
        EXPECT_EQ(std::memcmp(img.pixels.data(), array->pData, bytes), 0);

        EXPECT_EQ(metadataValue(img.description, "uniqueId"), std::to_string(id));
        char timeStamp[32];
        snprintf(timeStamp, sizeof timeStamp, "%.9f", 1234.5 + id);
        EXPECT_EQ(metadataValue(img.description, "timeStamp"), timeStamp);
        EXPECT_EQ(metadataValue(img.description, "ColorMode"), std::to_string(c.colorMode));
        EXPECT_EQ(metadataValue(img.description, "BayerPattern"), std::to_string(NDBayerGBRG));
        EXPECT_EQ(metadataValue(img.description, "GainRaw"), "-3");
        EXPECT_EQ(metadataValue(img.description, "Note"), "two\\nlines");
        EXPECT_NE(metadataValue(img.description, "epicsTime"), "<missing>");
        EXPECT_EQ(img.software, "KxAravis frameSave");
        EXPECT_NE(img.documentName.find("ENCODE"), std::string::npos);
        if (tiff) {
            EXPECT_EQ(img.dateTime.size(), 19u) << img.dateTime;
        }
        // Writing must leave the published pixels as they were.
        NDArray *fresh = port.makeFrame(c.type, c.colorMode, width, height, id, NDBayerGBRG);
        EXPECT_EQ(std::memcmp(fresh->pData, array->pData, bytes), 0);
        fresh->release();
        array->release();
    }
}

TEST_F(EncoderTest, FramesNoFileHoldsAreRefusedAndLeaveNothing)
{
    struct Case {
        const char *name;
        bool tiff;
        NDDataType_t type;
        NDColorMode_t colorMode;
        void (*spoil)(NDArray *);
        const char *reason;
    };
    const Case cases[] = {
        {"png int16", false, NDInt16, NDColorModeMono, nullptr, "unsigned 8- and 16-bit"},
        {"png float32", false, NDFloat32, NDColorModeMono, nullptr, "unsigned 8- and 16-bit"},
        {"yuv colour mode", true, NDUInt8, NDColorModeYUV422, nullptr, "colour mode 6"},
        {"rgb1 with 4 samples", true, NDUInt8, NDColorModeRGB1, [](NDArray *a) { a->dims[0].size = 4; },
         "first is 3"},
        {"short data", true, NDUInt16, NDColorModeMono, [](NDArray *a) { a->dataSize -= 1; }, "need"},
        {"one dimension", false, NDUInt8, NDColorModeMono, [](NDArray *a) { a->ndims = 1; }, "2 dimensions"},
        {"empty frame", true, NDUInt8, NDColorModeMono, [](NDArray *a) { a->dims[1].size = 0; }, "0 pixels"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NDArray *array = port.makeFrame(c.type, c.colorMode, 16, 8, 1);
        if (c.spoil)
            c.spoil(array);
        const std::string path = dir.path() + "/refused" + (c.tiff ? ".tif" : ".png");
        std::string error;
        EXPECT_FALSE(c.tiff ? writeTiffFile(*array, path, "P", &error) : writePngFile(*array, path, "P", &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_FALSE(fs::exists(path));
        array->release();
    }
}

// Every level and filter gives the same pixels; the file shows which were used:
// zlib's level class in the stream header and the filter type of every row.
TEST_F(EncoderTest, PngCompressionLevelAndFilterReachTheFile)
{
    struct Case {
        PngSettings settings;
        int levelClass;
        int rowFilter; // -1: libpng's choice, row by row
    };
    const Case cases[] = {
        {PngSettings(), 1, -1}, // the default: level 3, adaptive
        {{0, PngFilter::None}, 0, 0},   {{1, PngFilter::Sub}, 0, 1},     {{5, PngFilter::Up}, 1, 2},
        {{6, PngFilter::Average}, 2, 3}, {{9, PngFilter::Paeth}, 3, 4}, {{3, PngFilter::Adaptive}, 1, -1},
    };
    const size_t width = 301, height = 97;
    for (NDDataType_t type : {NDUInt8, NDUInt16}) {
        NDArray *array = port.makeFrame(type, NDColorModeMono, width, height, 5);
        ASSERT_NE(array, nullptr);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(type == NDUInt8 ? "8" : "16") + " bit, level " +
                         std::to_string(c.settings.level) + ", filter " + pngFilterName(c.settings.filter));
            const std::string path = dir.path() + "/c.png";
            std::string error;
            ASSERT_TRUE(writePngFile(*array, path, "ENCODE", &error, c.settings)) << error;
            const DecodedImage img = readPng(path);
            ASSERT_TRUE(img.ok) << img.error;
            ASSERT_EQ(img.pixels.size(), array->dataSize);
            EXPECT_EQ(std::memcmp(img.pixels.data(), array->pData, array->dataSize), 0);
            const PngCompression z = readPngCompression(path);
            ASSERT_TRUE(z.ok) << z.error;
            EXPECT_EQ(z.levelClass, c.levelClass);
            ASSERT_EQ(z.rowFilters.size(), height);
            if (c.rowFilter >= 0) {
                EXPECT_EQ(std::count(z.rowFilters.begin(), z.rowFilters.end(), c.rowFilter),
                          static_cast<long>(height));
            } else {
                // libpng's pick per row; the frame's pattern repeats from row to
                // row, so some rows get a filter other than none.
                EXPECT_TRUE(std::all_of(z.rowFilters.begin(), z.rowFilters.end(), [](uint8_t f) { return f <= 4; }));
                EXPECT_LT(std::count(z.rowFilters.begin(), z.rowFilters.end(), 0), static_cast<long>(height));
            }
        }
        array->release();
    }
    NDArray *array = port.makeFrame(NDUInt8, NDColorModeMono, 16, 8, 1);
    for (int level : {-1, 10}) {
        std::string error;
        EXPECT_FALSE(writePngFile(*array, dir.path() + "/bad.png", "ENCODE", &error, {level, PngFilter::None}));
        EXPECT_NE(error.find("compression level " + std::to_string(level) + " is not one of 0 to 9"),
                  std::string::npos)
            << error;
        EXPECT_FALSE(fs::exists(dir.path() + "/bad.png"));
    }
    array->release();
    PngFilter parsed = PngFilter::None;
    for (const char *name : {"adaptive", "none", "sub", "up", "average", "paeth"}) {
        EXPECT_TRUE(parsePngFilter(name, &parsed)) << name;
        EXPECT_STREQ(pngFilterName(parsed), name);
    }
    for (const char *name : {"", "None", "avg", "paeth "})
        EXPECT_FALSE(parsePngFilter(name, &parsed)) << name;
}

// A write the system refuses midway (here the file size limit, as a full disk
// would) fails with the system's reason and leaves no partial file behind.
TEST_F(EncoderTest, FailedWriteGivesTheSystemReasonAndLeavesNothing)
{
    NDArray *array = port.makeFrame(NDUInt16, NDColorModeMono, 640, 480, 1);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    for (bool tiff : {true, false}) {
        SCOPED_TRACE(tiff ? "tiff" : "png");
        const std::string path = dir.path() + (tiff ? "/big.tif" : "/big.png");
        std::string error;
        EXPECT_FALSE(tiff ? writeTiffFile(*array, path, "P", &error) : writePngFile(*array, path, "P", &error));
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_NE(error.find(std::strerror(EFBIG)), std::string::npos) << error;
        EXPECT_FALSE(fs::exists(path));
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    array->release();
}

// A writer that replaces nothing (the file port's) refuses whatever has the
// name, a regular file included, and leaves it as it was; a free name is written.
TEST_F(EncoderTest, RefusingWritersLeaveWhateverHasTheName)
{
    const std::string outside = dir.path() + "/outside.txt";
    const std::string dangling = dir.path() + "/made-by-link.txt";
    auto writeText = [](const std::string &path) {
        std::FILE *f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("precious", f);
        std::fclose(f);
    };
    writeText(outside);
    struct Case {
        const char *name;
        std::function<void(const std::string &)> make; // puts something at the path
        const char *reason;                            // empty: written
    };
    const Case cases[] = {
        {"free name", [](const std::string &) {}, ""},
        {"regular file", writeText, "it exists (never replaced)"},
        {"link to a file", [&](const std::string &p) { fs::create_symlink(outside, p); },
         "it is a symbolic link (never followed)"},
        {"dangling link", [&](const std::string &p) { fs::create_symlink(dangling, p); },
         "it is a symbolic link (never followed)"},
        {"directory", [](const std::string &p) { fs::create_directory(p); }, "it exists (never replaced)"},
        {"FIFO", [](const std::string &p) { EXPECT_EQ(mkfifo(p.c_str(), 0600), 0); }, "it exists (never replaced)"},
    };
    NDArray *array = port.makeFrame(NDUInt8, NDColorModeMono, 16, 8, 1);
    int n = 0;
    for (bool tiff : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (tiff ? " tiff" : " png"));
            const std::string path = dir.path() + "/refuse" + std::to_string(n++) + (tiff ? ".tif" : ".png");
            c.make(path);
            std::string error;
            const bool written =
                tiff ? writeTiffFile(*array, path, "P", &error, ExistingFile::Refuse)
                     : writePngFile(*array, path, "P", &error, PngSettings(), ExistingFile::Refuse);
            if (!*c.reason) {
                EXPECT_TRUE(written) << error;
                EXPECT_GT(fs::file_size(path), 128u);
                continue;
            }
            EXPECT_FALSE(written);
            EXPECT_EQ(error, "cannot create " + path + ": " + c.reason);
            const fs::file_status st = fs::symlink_status(path);
            if (fs::is_regular_file(st)) {
                EXPECT_EQ(fs::file_size(path), 8u) << "the file was replaced";
            }
            EXPECT_TRUE(fs::exists(st)) << "what had the name was removed";
        }
    }
    EXPECT_EQ(fs::file_size(outside), 8u) << "the file a link names was written";
    EXPECT_FALSE(fs::exists(dangling)) << "a dangling link made a file";
    array->release();
}

// Whatever exists at the path and is not a regular file is refused at once and
// left as it was: a link is not followed (neither to the file it names nor to
// create the file a dangling one names), a FIFO without a reader does not block
// the writer, and a device is not opened.
TEST_F(EncoderTest, PathsThatAreNotRegularFilesAreRefusedAndLeftAlone)
{
    const std::string outside = dir.path() + "/outside.txt";
    {
        std::FILE *f = std::fopen(outside.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("precious", f);
        std::fclose(f);
    }
    struct Case {
        const char *name;
        std::function<std::string()> make; // returns the path to write
        const char *reason;
        std::function<void()> check;
    };
    const std::string dangling = dir.path() + "/created-by-link.txt";
    const Case cases[] = {
        {"link to an existing file",
         [&] {
             fs::create_symlink(outside, dir.path() + "/link.tif");
             return dir.path() + "/link.tif";
         },
         "it is a symbolic link, which frameSave does not follow",
         [&] { EXPECT_EQ(fs::file_size(outside), 8u) << "the file the link names was truncated"; }},
        {"dangling link",
         [&] {
             fs::create_symlink(dangling, dir.path() + "/dangling.png");
             return dir.path() + "/dangling.png";
         },
         "it is a symbolic link, which frameSave does not follow",
         [&] { EXPECT_FALSE(fs::exists(dangling)) << "the link made a file"; }},
        {"FIFO without a reader",
         [&] {
             EXPECT_EQ(mkfifo((dir.path() + "/fifo.png").c_str(), 0600), 0);
             return dir.path() + "/fifo.png";
         },
         "it exists and is not a regular file but a FIFO",
         [&] { EXPECT_TRUE(fs::is_fifo(dir.path() + "/fifo.png")); }},
        {"device", [] { return std::string("/dev/full"); },
         "it exists and is not a regular file but a character device",
         [] { EXPECT_TRUE(fs::is_character_file("/dev/full")); }},
        {"directory",
         [&] {
             fs::create_directory(dir.path() + "/sub.tif");
             return dir.path() + "/sub.tif";
         },
         "it exists and is not a regular file but a directory",
         [&] { EXPECT_TRUE(fs::is_directory(dir.path() + "/sub.tif")); }},
    };
    NDArray *array = port.makeFrame(NDUInt8, NDColorModeMono, 16, 8, 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.make();
        const bool tiff = path.find(".tif") != std::string::npos;
        // Off the test's thread, so that a writer that blocks shows as a failure
        // instead of a hung test: a reader then unblocks it.
        std::string error;
        bool written = true;
        std::atomic<bool> finished{false};
        std::thread writer([&] {
            written = tiff ? writeTiffFile(*array, path, "P", &error) : writePngFile(*array, path, "P", &error);
            finished = true;
        });
        for (int i = 0; i < 1000 && !finished; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(finished) << "the writer blocked on " << path;
        if (!finished) {
            int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
            writer.join();
            if (fd >= 0)
                close(fd);
        } else {
            writer.join();
        }
        EXPECT_FALSE(written);
        EXPECT_EQ(error, "cannot create " + path + ": " + c.reason);
        c.check();
    }
    array->release();
}

// ---- the writer on a live port ----

class FrameWriterTest : public ::testing::Test {
protected:
    std::unique_ptr<FrameWriter> start(const std::string &templateText, int count, unsigned depth = 8)
    {
        FrameFileTemplate t;
        std::string error;
        EXPECT_TRUE(FrameFileTemplate::parse(templateText, &t, &error)) << error;
        auto writer = FrameWriter::create(port.portName, t, count, &error, depth);
        EXPECT_NE(writer, nullptr) << error;
        return writer;
    }

    TempDir dir;
    TestArrayPort port{"WRITER"};
};

TEST_F(FrameWriterTest, TakesTheNextCountFramesAndReleasesThem)
{
    auto writer = start(dir.path() + "/w_{id}.tif", 3);
    std::vector<NDArray *> frames;
    for (int id = 1; id <= 5; ++id) {
        frames.push_back(port.makeFrame(NDUInt8, NDColorModeMono, 32, 16, id));
        port.publish(frames.back());
    }
    ASSERT_TRUE(writer->waitDone(10));
    const FrameWriter::Counts c = writer->counts();
    EXPECT_EQ(c.taken, 3);
    EXPECT_EQ(c.written, 3);
    EXPECT_EQ(c.failed + c.dropped, 0);
    for (int id = 1; id <= 5; ++id)
        EXPECT_EQ(fs::exists(dir.path() + "/w_00000" + std::to_string(id) + ".tif"), id <= 3) << id;
    // The writer's reservations are gone: only the test's own reference is left.
    for (NDArray *a : frames) {
        EXPECT_EQ(a->getReferenceCount(), 1);
        a->release();
    }
}

// The directory disappears under a running job: that frame fails with a clear
// line, the port is not held up, and frames after the directory is back are saved.
TEST_F(FrameWriterTest, UnwritableDirectoryFailsThatFrameOnly)
{
    const std::string sub = dir.path() + "/gone";
    fs::create_directory(sub);
    auto writer = start(sub + "/f_{id}.png", 2);
    fs::remove(sub);
    testing::internal::CaptureStderr();
    port.publishFrame(NDUInt8, NDColorModeMono, 8, 8, 1);
    ASSERT_TRUE(writer->waitIdle(10));
    fs::create_directory(sub);
    port.publishFrame(NDUInt8, NDColorModeMono, 8, 8, 2);
    ASSERT_TRUE(writer->waitDone(10));
    const std::string out = testing::internal::GetCapturedStderr();
    const FrameWriter::Counts c = writer->counts();
    EXPECT_EQ(c.failed, 1);
    EXPECT_EQ(c.written, 1);
    EXPECT_TRUE(fs::exists(sub + "/f_000002.png"));
    EXPECT_NE(out.find("frame 1 not saved: cannot create " + sub + "/f_000001.png: " + std::strerror(ENOENT)),
              std::string::npos)
        << out;
    EXPECT_NE(writer->summary().find("1 of 2 frames written, 1 failed"), std::string::npos) << writer->summary();
}

// A vanished directory fails every frame alike: one line says why, one more
// counts the repeats, instead of a line per frame at camera rates.
TEST_F(FrameWriterTest, RepeatedFailureIsOneLinePlusACount)
{
    const std::string sub = dir.path() + "/gone";
    fs::create_directory(sub);
    auto writer = start(sub + "/r_{id}.tif", 6);
    fs::remove(sub);
    testing::internal::CaptureStderr();
    for (int id = 1; id <= 5; ++id) {
        port.publishFrame(NDUInt8, NDColorModeMono, 8, 8, id);
        ASSERT_TRUE(writer->waitIdle(10));
    }
    fs::create_directory(sub);
    port.publishFrame(NDUInt8, NDColorModeMono, 8, 8, 6);
    ASSERT_TRUE(writer->waitDone(10));
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    EXPECT_NE(out.find("frame 1 not saved: cannot create " + sub + "/r_000001.tif: " + std::strerror(ENOENT)),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("frameSave: WRITER: 4 more frames not saved for the same reason\n"), std::string::npos) << out;
    EXPECT_EQ(writer->counts().failed, 5);
    EXPECT_TRUE(fs::exists(sub + "/r_000006.tif"));
}

// Fault model: a writer thread that is stuck, here in printing its "wrote"
// line to a console that does not take output (the test holds stdout's lock, as
// a terminal on hold would). The port keeps publishing; the queue (depth 2)
// fills, later frames are dropped and counted, and no publication waits. Once
// the console takes output again the job ends and reports its drops in one line.
TEST_F(FrameWriterTest, StalledWriterDropsFramesInsteadOfStallingThePort)
{
    auto writer = start(dir.path() + "/s_{id}.png", 10, 2);
    testing::internal::CaptureStderr();
    flockfile(stdout);
    for (int id = 1; id <= 10; ++id)
        port.publishFrame(NDUInt8, NDColorModeMono, 64, 64, id);
    FrameWriter::Counts c = writer->counts();
    EXPECT_EQ(c.taken, 10);
    // One frame is in the writer's hands (stuck) or still queued, two fit the queue.
    EXPECT_GE(c.dropped, 7);
    EXPECT_LE(c.dropped, 8);
    EXPECT_EQ(c.written, 0);
    funlockfile(stdout);
    ASSERT_TRUE(writer->waitDone(10));
    const std::string out = testing::internal::GetCapturedStderr();
    c = writer->counts();
    EXPECT_EQ(c.written + c.dropped, 10);
    EXPECT_EQ(c.failed, 0);
    EXPECT_EQ(out, "frameSave: WRITER: " + dir.path() + "/s_{id}.png: " + std::to_string(c.dropped) +
                       " of 10 frames dropped in all, the writer could not keep up\n");
    EXPECT_TRUE(fs::exists(dir.path() + "/s_000002.png"));
}

// A writer that keeps falling behind for seconds drops frames between most of
// its writes; the console gets at most one drop line a second while the job
// runs, and one with the job's total at its end, not a line per write.
TEST_F(FrameWriterTest, DropLinesAreAtMostOneASecondAndOneAtTheEnd)
{
    const int count = 2500;
    auto writer = start(dir.path() + "/d_{id}.png", count, 1);
    NDArray *frame = port.makeFrame(NDUInt16, NDColorModeMono, 512, 512, 1);
    testing::internal::CaptureStderr();
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        port.publish(frame);
        std::this_thread::sleep_for(std::chrono::microseconds(1000));
    }
    ASSERT_TRUE(writer->waitDone(120));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const std::string out = testing::internal::GetCapturedStderr();
    const FrameWriter::Counts c = writer->counts();
    ASSERT_GT(c.dropped, 0) << "the writer kept up; the test shows nothing";
    int lines = 0, periodic = 0, reported = 0;
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = out.substr(at, end - at);
        ++lines;
        int n = 0;
        if (std::sscanf(line.c_str(), "frameSave: WRITER: %d frame", &n) == 1) {
            ++periodic;
            reported += n;
        }
    }
    EXPECT_LE(periodic, static_cast<int>(seconds) + 1) << out;
    EXPECT_EQ(lines, periodic + 1) << out;
    EXPECT_LE(reported, c.dropped) << out;
    EXPECT_NE(out.find(": " + std::to_string(c.dropped) + " of 2500 frames dropped in all"), std::string::npos)
        << out;
    frame->release();
}

// A link at one frame's path fails that frame with a clear line; the job goes
// on and writes the next frame.
TEST_F(FrameWriterTest, LinkAtThePathFailsThatFrameOnly)
{
    const std::string target = dir.path() + "/target.txt";
    fs::create_symlink(target, dir.path() + "/l_000001.png");
    auto writer = start(dir.path() + "/l_{id}.png", 2);
    testing::internal::CaptureStderr();
    port.publishFrame(NDUInt8, NDColorModeMono, 8, 8, 1);
    port.publishFrame(NDUInt8, NDColorModeMono, 8, 8, 2);
    ASSERT_TRUE(writer->waitDone(10));
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "frameSave: WRITER: frame 1 not saved: cannot create " + dir.path() +
                       "/l_000001.png: it is a symbolic link, which frameSave does not follow\n");
    EXPECT_EQ(writer->counts().failed, 1);
    EXPECT_EQ(writer->counts().written, 1);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(dir.path() + "/l_000001.png"));
    EXPECT_TRUE(fs::is_regular_file(dir.path() + "/l_000002.png"));
}

TEST_F(FrameWriterTest, PortWithoutArraysIsRefused)
{
    asynPortDriver plain("PLAIN", 1, 0, 0, 0, 1, 0, 0);
    FrameFileTemplate t;
    std::string error;
    ASSERT_TRUE(FrameFileTemplate::parse(dir.path() + "/x.png", &t, &error));
    EXPECT_EQ(FrameWriter::create("PLAIN", t, 1, &error), nullptr);
    EXPECT_NE(error.find("publishes no arrays"), std::string::npos) << error;
}

} // namespace
