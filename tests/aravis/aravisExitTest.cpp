// The exit handler while frames stream at full speed: the polling thread may be
// converting a frame or stopping capture when the process ends. Exit must stop
// the camera, release it and return; the driver stays safe to call afterwards.
#include <gtest/gtest.h>

#include "aravisTestSupport.h"
#include "epicsExit.h"
#include "epicsThread.h"

using namespace kxtest;

TEST(Exit, WhileStreaming)
{
    const char *port = "ARVEXIT";
    KxAravis *d = makeDriver(port, "Fake_1");
    ASSERT_NE(d, nullptr);
    ArvFakeCamera *fake = fakeCameraOf(*d);
    ASSERT_NE(fake, nullptr);
    arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, 1);
    FrameCollector frames(port, 0);
    ASSERT_EQ(putInt(port, "IMAGE_MODE", KxImageContinuous), asynSuccess);
    ASSERT_EQ(putInt(port, "ACQUIRE", 1), asynSuccess);
    ASSERT_TRUE(frames.waitFrames(20, 5.0));

    testing::internal::CaptureStdout();
    epicsExitCallAtExits();
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(console, "KxAravis: Stopping ARVEXIT... KxAravis: OK\n");
    EXPECT_EQ(d->connectionValid, 0);
    EXPECT_EQ(d->camera.get(), nullptr);

    size_t after = frames.count();
    epicsThreadSleep(0.1);
    EXPECT_EQ(frames.count(), after) << "frames published after exit";
    // Requests that still arrive find no camera and are refused; the features
    // are unbound instead of pointing into the released device.
    EXPECT_EQ(putInt(port, "ACQUIRE", 0), asynError);
    EXPECT_EQ(putDouble(port, "ACQ_TIME", 0.01), asynError);
    EXPECT_EQ(putDouble(port, "GAIN", 2.0), asynError);
}
