// The driver at the two ends of an IOC's life, one test a process (each runs the
// exit handlers): before the IOC runs, idle, and at exit, while frames stream
// at full speed or with a GigE Vision camera whose control must be given back.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "aravisTestSupport.h"
#include "epicsExit.h"
#include "epicsThread.h"
#include "initHooks.h"

using namespace kxtest;

namespace {

// Context switches so far of every thread of this process with the given name,
// and how many such threads there are.
struct ThreadSwitches {
    int threads = 0;
    long switches = 0;
};
ThreadSwitches switchesOf(const std::string &name)
{
    ThreadSwitches result;
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
        return result;
    while (dirent *entry = readdir(dir)) {
        std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(task + "/comm");
        std::string threadName;
        if (!std::getline(comm, threadName) || threadName != name)
            continue;
        result.threads++;
        std::ifstream status(task + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                result.switches += std::stol(line.substr(line.find(':') + 1));
        }
    }
    closedir(dir);
    return result;
}

// The exit handler joins the polling thread, but the kernel may list a joined
// thread for a moment longer, while it finishes its exit.
bool threadsEnd(const std::string &name)
{
    return waitUntil([&] { return switchesOf(name).threads == 0; }, 1.0);
}

// A thread just started or just woken runs, and may block on a lock or be
// preempted, for a while before it sleeps; on a loaded machine that while has
// no bound. Its count once it has stayed asleep for a fifth of a second (a
// thread woken more often than that never gets there, and the second after
// shows it).
ThreadSwitches settledSwitchesOf(const std::string &name)
{
    ThreadSwitches last = switchesOf(name);
    auto quietSince = std::chrono::steady_clock::now();
    const auto deadline = quietSince + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        epicsThreadSleep(0.02);
        ThreadSwitches now = switchesOf(name);
        if (now.threads != last.threads || now.switches != last.switches) {
            last = now;
            quietSince = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - quietSince >= std::chrono::milliseconds(200)) {
            break;
        }
    }
    return last;
}

TEST(Exit, WhileStreaming)
{
    const char *port = "ARVEXIT";
    KxAravis *d = makeDriver(port, "Fake_1");
    ASSERT_NE(d, nullptr);
    ArvFakeCamera *fake = fakeCameraOf(*d);
    ASSERT_NE(fake, nullptr);
    arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, 1);
    FrameCollector frames(port, 0);
    ASSERT_TRUE(startStreaming(port, frames, 20, 5.0));

    testing::internal::CaptureStdout();
    epicsExitCallAtExits();
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(console, "KxAravis: Stopping ARVEXIT... KxAravis: OK\n");
    EXPECT_EQ(KxAravisTestPeer::connectionValid(*d), 0);
    EXPECT_EQ(KxAravisTestPeer::camera(*d), nullptr);
    EXPECT_EQ(KxAravisTestPeer::stream(*d), nullptr);
    EXPECT_TRUE(threadsEnd("aravisPoll")) << "the polling thread outlived the exit handler";

    size_t after = frames.count();
    EXPECT_TRUE(nothingHappensFor([&] { return frames.count() != after; }, 0.1)) << "frames published after exit";
    EXPECT_EQ(frames.count(), after) << "frames published after exit";
    // Requests that still arrive find no camera and are refused (a stop, always
    // taken, has nothing to stop); the features are unbound instead of pointing
    // into the released device.
    EXPECT_EQ(putInt(port, "ACQUIRE", 1), asynError);
    EXPECT_EQ(putInt(port, "ACQUIRE", 0), asynSuccess);
    EXPECT_EQ(putDouble(port, "ACQ_TIME", 0.01), asynError);
    EXPECT_EQ(putDouble(port, "GAIN", 2.0), asynError);
}

// An idle polling thread sleeps until something happens: before the IOC runs it
// waits for the IOC-running hook, afterwards for a frame; at exit it is woken,
// ends and is waited for.
TEST(Exit, IdlePollingThreadSleepsAndEndsAtExit)
{
    KxAravisConfig("ARVIDLE", "Fake_1", 1, 0, 0, 0); // before the IOC runs
    ASSERT_NE(driverOf("ARVIDLE"), nullptr);
    // The new thread names itself once it runs: give it time to appear.
    ThreadSwitches start = switchesOf("aravisPoll");
    waitUntil([&] {
        start = switchesOf("aravisPoll");
        return start.threads != 0;
    }, 10.0);
    ASSERT_EQ(start.threads, 1);
    start = settledSwitchesOf("aravisPoll");
    epicsThreadSleep(1.0);
    ThreadSwitches waiting = switchesOf("aravisPoll");
    EXPECT_LE(waiting.switches - start.switches, 3) << "wake-ups in a second before the IOC runs";

    initHookAnnounce(initHookAfterIocRunning);
    ThreadSwitches running = settledSwitchesOf("aravisPoll");
    epicsThreadSleep(1.0);
    ThreadSwitches idle = switchesOf("aravisPoll");
    EXPECT_LE(idle.switches - running.switches, 3) << "wake-ups in an idle second";

    // It still takes frames.
    FrameCollector frames("ARVIDLE", 0);
    ASSERT_EQ(putInt("ARVIDLE", "IMAGE_MODE", KxImageMultiple), asynSuccess);
    ASSERT_EQ(putInt("ARVIDLE", "NUM_IMAGES", 2), asynSuccess);
    ASSERT_EQ(putInt("ARVIDLE", "ACQUIRE", 1), asynSuccess);
    EXPECT_TRUE(waitInt("ARVIDLE", "ACQUIRE", 0, 30.0));
    EXPECT_EQ(frames.count(), 2u);

    testing::internal::CaptureStdout();
    epicsExitCallAtExits();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(threadsEnd("aravisPoll")) << "the polling thread outlived the exit handler";
}

// A clean exit gives the camera back: the stream and the camera object are
// released, so the GigE Vision control channel is free at once for the next
// client, not only when the heartbeat runs out.
TEST(Exit, GigECameraIsGivenBack)
{
    KX_REQUIRE_PRIVATE_NETWORK();
    const guint32 kControlChannelPrivilege = 0x0a00; // GigE Vision bootstrap register
    GvCamera camera("GV01");
    ASSERT_TRUE(camera.running());
    KxAravis *d = makeDriver("ARVGVEXIT", "Aravis-Fake-GV01", 0, 0);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(KxAravisTestPeer::connectionValid(*d), 1);
    FrameCollector frames("ARVGVEXIT", 0);
    ASSERT_EQ(putInt("ARVGVEXIT", "IMAGE_MODE", KxImageMultiple), asynSuccess);
    ASSERT_EQ(putInt("ARVGVEXIT", "NUM_IMAGES", 2), asynSuccess);
    ASSERT_EQ(putInt("ARVGVEXIT", "ACQUIRE", 1), asynSuccess);
    EXPECT_TRUE(waitInt("ARVGVEXIT", "ACQUIRE", 0, 5.0));
    guint32 privilege = 0;
    arv_fake_camera_read_register(camera.fake(), kControlChannelPrivilege, &privilege);
    ASSERT_NE(privilege, 0u) << "the driver does not hold control";

    testing::internal::CaptureStdout();
    epicsExitCallAtExits();
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(console, "KxAravis: Stopping ARVGVEXIT... KxAravis: OK\n");
    arv_fake_camera_read_register(camera.fake(), kControlChannelPrivilege, &privilege);
    EXPECT_EQ(privilege, 0u) << "control still taken after exit";
    // Another client takes the camera and streams at once.
    GErrorHelper err;
    GObjectHolder<ArvCamera> next(arv_camera_new("Aravis-Fake-GV01", err.get()));
    ASSERT_TRUE(next) << err.message();
    GObjectHolder<ArvStream> stream(arv_camera_create_stream(next.get(), nullptr, nullptr, err.get()));
    EXPECT_TRUE(stream) << err.message();
}

// Exit with a camera that hangs (its process stopped) or is gone must not wait
// out the GigE Vision time-outs of the stop and of the releases (some 2.5 s
// each): it ends within 3 s and says what it left undone. Each row is one
// process's exit (one ctest entry each).
struct HangingExit {
    const char *name;
    bool kill;          // the camera is gone rather than stopped
    bool noticed;       // a write met its time-out before exit
    bool autoReconnect; // the supervisor looks for it meanwhile
    bool writePending;  // a write waits on it while exit begins
    const char *state;  // how the exit line describes the camera
};

// Test names show the row's name, not its bytes.
void PrintTo(const HangingExit &row, std::ostream *os) { *os << row.name; }

void exitWithHangingCamera(const HangingExit &row)
{
    KX_REQUIRE_PRIVATE_NETWORK();
    SCOPED_TRACE(row.name);
    const char *port = "ARVHANG";
    GvCameraProcess camera;
    ASSERT_TRUE(camera.start("GV01"));
    KxAravis *d = makeDriver(port, "Aravis-Fake-GV01", 0, 0);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(KxAravisTestPeer::connectionValid(*d), 1);
    ASSERT_EQ(putInt(port, "ARAVIS_AUTO_RECONNECT", row.autoReconnect ? 1 : 0), asynSuccess);
    ASSERT_EQ(putDouble(port, "ARAVIS_RECONNECT_PERIOD", 0.5), asynSuccess);
    ASSERT_EQ(putInt(port, "SIZE_X", 64), asynSuccess);
    ASSERT_EQ(putInt(port, "SIZE_Y", 64), asynSuccess);
    FrameCollector frames(port, 0);
    ASSERT_EQ(putInt(port, "IMAGE_MODE", KxImageContinuous), asynSuccess);
    ASSERT_EQ(putInt(port, "ACQUIRE", 1), asynSuccess);
    ASSERT_TRUE(frames.waitFrames(3, 5.0));

    if (row.kill)
        camera.kill();
    else
        camera.freeze();
    if (row.noticed) {
        EXPECT_EQ(putDouble(port, "GAIN", 2.0), asynError);
    }
    if (row.autoReconnect) { // lost, and looked for
        EXPECT_TRUE(waitInt(port, "STATUS", KxStatusDisconnected, 15.0));
    }
    std::thread writer;
    if (row.writePending) {
        writer = std::thread([port] { putDouble(port, "ACQ_TIME", 0.01); });
        epicsThreadSleep(0.2);
    }

    testing::internal::CaptureStdout();
    const auto began = std::chrono::steady_clock::now();
    epicsExitCallAtExits();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::string console = testing::internal::GetCapturedStdout();
    if (writer.joinable())
        writer.join();
    EXPECT_LT(seconds, 3.0) << console;
    const std::string line = std::string("\nKxAravis: ARVHANG: camera 'Aravis-Fake-GV01' ") + row.state +
                             "; left at exit: ";
    EXPECT_EQ(console.rfind("KxAravis: Stopping ARVHANG... ", 0), 0u) << console;
    EXPECT_NE(console.find(line), std::string::npos) << console;
    EXPECT_EQ(KxAravisTestPeer::camera(*d), nullptr);
    EXPECT_TRUE(threadsEnd("aravisPoll"));
    camera.thaw();
}

const HangingExit kHangingExits[] = {
    {"HangingCameraNoticed", false, true, false, false, "does not answer"},
    {"HangingCameraUnnoticed", false, false, false, false, "did not answer in time"},
    {"GoneCameraUnnoticed", true, false, false, false, "did not answer in time"},
    {"HangingCameraLookedFor", false, false, true, false, "is lost"},
    {"HangingCameraWithAWritePending", false, false, false, true, "does not answer"},
};

class HangingCameraExit : public testing::TestWithParam<HangingExit> {};

TEST_P(HangingCameraExit, EndsWithin3s) { exitWithHangingCamera(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Exit, HangingCameraExit, testing::ValuesIn(kHangingExits),
                         [](const testing::TestParamInfo<HangingExit> &info) { return info.param.name; });

} // namespace
