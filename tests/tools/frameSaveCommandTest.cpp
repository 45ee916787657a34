// The frameSave and frameSaveWait commands: argument errors as one line each,
// jobs waited for by port, and the exit path that finishes queued frames.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "epicsExport.h"
#include "frameSaveCommand.h"
#include "iocsh.h"
#include "imageFiles.h"
#include "testArrayPort.h"
#include "testSupport.h"

namespace fs = std::filesystem;

using kxtest::TempDir;

namespace {

class FrameSaveCommandTest : public ::testing::Test {
protected:
    // Every job a test starts is gone before its port is.
    void TearDown() override
    {
        frameSaveStopAll(5);
        frameSavePngReset();
    }

    TempDir dir;
    TestArrayPort port{"SAVE"};
};

TEST_F(FrameSaveCommandTest, BadArgumentsGiveOneLine)
{
    asynPortDriver plain("NOARRAYS", 1, 0, 0, 0, 1, 0, 0);
    const std::string d = dir.path();
    const struct {
        const char *port;
        std::string fileTemplate;
        const char *count;
        const char *message;
    } cases[] = {
        {"NOSUCHPORT", d + "/a.png", nullptr, "unknown port \"NOSUCHPORT\""},
        {"SAVE", d + "/a.bmp", nullptr, "unknown file extension"},
        {"SAVE", d + "/a_{idx}.png", nullptr, "brace"},
        {"SAVE", d + "/a_{id}.png", "0", "COUNT must be a positive integer, not \"0\""},
        {"SAVE", d + "/a_{id}.png", "2x", "COUNT must be a positive integer"},
        {"SAVE", d + "/a_{id}.png", "-1", "COUNT must be a positive integer"},
        {"SAVE", d + "/a.png", "3", "has no {id}: 3 frames would overwrite one file"},
        {"SAVE", d + "/no/such/a.png", nullptr, "does not exist and cannot be made"},
        {"SAVE", "/dev/null/a.png", nullptr, "\"/dev/null\" is not a directory"},
        {"NOARRAYS", d + "/a.png", nullptr, "publishes no arrays"},
        {nullptr, d + "/a.png", nullptr, "usage: frameSave PORT TEMPLATE [COUNT]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.port ? c.port : "(null)") + " " + c.fileTemplate + " " +
                     (c.count ? c.count : "(none)"));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(frameSaveStart(c.port, c.fileTemplate.c_str(), c.count));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("frameSave: ", 0), 0u) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    testing::internal::CaptureStderr();
    EXPECT_FALSE(frameSaveWait("SAVE", nullptr)); // none of the above started a job
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no frameSave job on port \"SAVE\""), std::string::npos);
}

// The PNG setting goes with the jobs started after it; a job keeps the one it
// started with. A refused setting changes nothing.
TEST_F(FrameSaveCommandTest, PngSettingAppliesToTheJobsStartedAfterIt)
{
    auto setting = [](const char *level, const char *filter, bool ok) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(frameSavePng(level, filter), ok);
        const std::string out = testing::internal::GetCapturedStdout();
        return out + testing::internal::GetCapturedStderr();
    };
    const std::string shown = "frameSavePng: PNG files of the frameSave jobs started from now on: compression level ";
    EXPECT_EQ(setting(nullptr, nullptr, true), shown + "3, filter adaptive\n");

    auto save = [&](const char *name, const char *count) {
        testing::internal::CaptureStdout();
        EXPECT_TRUE(frameSaveStart("SAVE", (dir.path() + "/" + name).c_str(), count));
        testing::internal::GetCapturedStdout();
    };
    save("a_{id}.png", "2");
    EXPECT_EQ(setting("9", "paeth", true), shown + "9, filter paeth\n");
    save("b_{id}.png", nullptr);
    EXPECT_EQ(setting("0", nullptr, true), shown + "0, filter paeth\n");
    save("c_{id}.png", nullptr);

    const struct {
        const char *level, *filter, *message;
    } refused[] = {
        {"10", nullptr, "frameSavePng: LEVEL must be a whole number from 0 to 9, not \"10\"\n"},
        {"-1", "none", "frameSavePng: LEVEL must be a whole number from 0 to 9, not \"-1\"\n"},
        {"3x", nullptr, "frameSavePng: LEVEL must be a whole number from 0 to 9, not \"3x\"\n"},
        {"2", "fast",
         "frameSavePng: FILTER must be one of adaptive, none, sub, up, average, paeth, not \"fast\"\n"},
        {"", "none", "frameSavePng: usage: frameSavePng [LEVEL [FILTER]]\n"},
    };
    for (const auto &c : refused)
        EXPECT_EQ(setting(c.level, c.filter, false), c.message);
    EXPECT_EQ(setting(nullptr, nullptr, true), shown + "0, filter paeth\n");

    port.publishFrame(NDUInt16, NDColorModeMono, 64, 40, 1);
    port.publishFrame(NDUInt16, NDColorModeMono, 64, 40, 2);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(frameSaveWait("SAVE", "10"));
    testing::internal::GetCapturedStdout();
    const struct {
        const char *file;
        int levelClass;
        int rowFilter; // -1 libpng's choice
    } files[] = {{"a_000001.png", 1, -1}, {"a_000002.png", 1, -1}, {"b_000001.png", 3, 4}, {"c_000001.png", 0, 4}};
    for (const auto &f : files) {
        SCOPED_TRACE(f.file);
        const PngCompression z = readPngCompression(dir.path() + "/" + f.file);
        ASSERT_TRUE(z.ok) << z.error;
        EXPECT_EQ(z.levelClass, f.levelClass);
        if (f.rowFilter >= 0) {
            EXPECT_EQ(std::count(z.rowFilters.begin(), z.rowFilters.end(), f.rowFilter), 40);
        }
    }
}

// The example script's pattern: one frame in both formats, then a wait.
TEST_F(FrameSaveCommandTest, BothFormatsOfOneFrameThenWait)
{
    const std::string out = dir.path() + "/out"; // made by frameSave
    ASSERT_TRUE(frameSaveStart("SAVE", (out + "/c_{id}.png").c_str(), nullptr));
    ASSERT_TRUE(frameSaveStart("SAVE", (out + "/c_{id}.tif").c_str(), nullptr));
    port.publishFrame(NDUInt16, NDColorModeMono, 40, 30, 17);
    port.publishFrame(NDUInt16, NDColorModeMono, 40, 30, 18);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(frameSaveWait("SAVE", "10"));
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("1 of 1 frame written, 0 failed, 0 dropped"), std::string::npos) << said;

    const DecodedImage png = readPng(out + "/c_000017.png");
    const DecodedImage tif = readTiff(out + "/c_000017.tif");
    ASSERT_TRUE(png.ok) << png.error;
    ASSERT_TRUE(tif.ok) << tif.error;
    EXPECT_EQ(png.pixels, tif.pixels);
    EXPECT_FALSE(fs::exists(out + "/c_000018.png"));
    // The jobs were waited for and are gone.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(frameSaveWait("SAVE", "1"));
    testing::internal::GetCapturedStderr();
}

TEST_F(FrameSaveCommandTest, WaitTimesOutWhenFramesNeverCome)
{
    ASSERT_TRUE(frameSaveStart("SAVE", (dir.path() + "/t_{id}.png").c_str(), "2"));
    port.publishFrame(NDUInt8, NDColorModeMono, 8, 8, 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(frameSaveWait("SAVE", "0.2"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("timed out after 0.2 s"), std::string::npos) << err;
    EXPECT_NE(err.find("1 of 2 frames written"), std::string::npos) << err;
    // Still running: the second frame completes it.
    port.publishFrame(NDUInt8, NDColorModeMono, 8, 8, 2);
    EXPECT_TRUE(frameSaveWait("SAVE", "10"));
}

// A wait longer than the clock's nanoseconds can count still waits for the frame.
TEST_F(FrameSaveCommandTest, WaitOfCenturiesWaitsForTheFrame)
{
    ASSERT_TRUE(frameSaveStart("SAVE", (dir.path() + "/long_{id}.png").c_str(), nullptr));
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        port.publishFrame(NDUInt8, NDColorModeMono, 8, 8, 4);
    });
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const bool ok = frameSaveWait("SAVE", "1e12");
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    later.join();
    EXPECT_TRUE(ok) << err;
    EXPECT_TRUE(fs::exists(dir.path() + "/long_000004.png"));
}

extern "C" REGISTRAR pvar_func_frameSaveRegister;
extern "C" REGISTRAR pvar_func_acquireRegister;

// The registrars make the commands; a failing one fails the shell line, so that
// a script run with stop on error ends there.
TEST_F(FrameSaveCommandTest, ShellCommandsReportFailureToTheShell)
{
    pvar_func_frameSaveRegister();
    pvar_func_acquireRegister();
    const std::string good = "frameSave SAVE " + dir.path() + "/sh_{id}.png";
    const struct {
        std::string line;
        bool fails;
    } cases[] = {
        {"frameSave NOSUCHPORT " + dir.path() + "/a.png", true},
        {"frameSave SAVE " + dir.path() + "/a.gif", true},
        {"frameSaveWait SAVE", true}, // no job yet
        {good, false},
        {"frameSavePng 12", true},
        {"frameSavePng 3 adaptive", false},
        {"acquire NOSUCHPORT 5", true},
        {"acquire SAVE 5", true}, // not a detector
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const int status = iocshCmd(c.line.c_str());
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status != 0, c.fails) << err;
    }
    port.publishFrame(NDUInt8, NDColorModeMono, 8, 8, 3);
    testing::internal::CaptureStdout();
    EXPECT_EQ(iocshCmd("frameSaveWait SAVE 10"), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::exists(dir.path() + "/sh_000003.png"));
}

TEST_F(FrameSaveCommandTest, ExitFinishesQueuedFramesAndSaysWhatIsMissing)
{
    ASSERT_TRUE(frameSaveStart("SAVE", (dir.path() + "/e_{id}.tif").c_str(), "3"));
    port.publishFrame(NDUInt8, NDColorModeRGB1, 64, 48, 5);
    testing::internal::CaptureStdout();
    frameSaveStopAll(5);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::exists(dir.path() + "/e_000005.tif"));
    EXPECT_NE(said.find("stopped at exit: 1 of 3 frames written"), std::string::npos) << said;
}

// Fault model: the writer is stuck, here in printing its "wrote" line to a
// console that takes no output (the test holds stdout's lock, as a terminal on
// hold would), and the exit abandons the job. The driver keeps publishing until
// its own shutdown; an abandoned job must take none of those frames.
TEST_F(FrameSaveCommandTest, AbandonedJobAtExitTakesNoMoreFrames)
{
    ASSERT_TRUE(frameSaveStart("SAVE", (dir.path() + "/h_{id}.png").c_str(), "5"));
    NDArray *stuck = port.makeFrame(NDUInt8, NDColorModeMono, 8, 8, 1);
    flockfile(stdout);
    port.publish(stuck);
    testing::internal::CaptureStderr();
    frameSaveStopAll(0.2);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("abandoning frames still being written"), std::string::npos) << err;

    NDArray *after = port.makeFrame(NDUInt8, NDColorModeMono, 8, 8, 2);
    port.publish(after);
    EXPECT_EQ(after->getReferenceCount(), 1); // not reserved by the abandoned job
    after->release();

    // Unblocks the abandoned writer so that it releases its frame before the port goes.
    funlockfile(stdout);
    for (int i = 0; i < 500 && stuck->getReferenceCount() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(stuck->getReferenceCount(), 1);
    stuck->release();
    EXPECT_FALSE(fs::exists(dir.path() + "/h_000002.png"));
}

} // namespace
