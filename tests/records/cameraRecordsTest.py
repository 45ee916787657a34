"""The camera records generic detector clients read beside the image: the
status message, the camera port's pool, and a put with completion to Acquire
that ends in alarm when the acquisition failed. Two simulated cameras: one
with room for its frames, one whose pool (maxMemory) cannot hold a single
frame, so that every start of it fails. pyepics (Debian's python3) and base's
caget and caput. Also which thread processes a frame's records, and an exit
while frames stream.

Run by ctest inside a private network namespace:
  cameraRecordsTest.py --kxioc K --epics-bin B
"""
import os
import re
import sys
import time
import unittest

import kxiocFixture as kx

CAM = "T:cam1:"
SMALL = "T:cam2:"
# Fewer bytes than one 512 x 512 Mono8 frame of the simulated camera.
SMALL_POOL = 100000


def alarm(pv):
    """(status, severity) as caget -a prints them; NO_ALARM for none."""
    words = kx.tool("caget", "-a", "-w", "10", pv).split()
    if len(words) >= 5 and words[-1] in ("MINOR", "MAJOR", "INVALID"):
        return words[-2], words[-1]
    return "NO_ALARM", "NO_ALARM"


def message(camera):
    return kx.caget(camera + "StatusMessage_RBV", "-S")


class CameraRecords(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ioc = kx.Ioc("""
aravisConfig("ARV1", "Fake_1", 1, 0, 0, 0)
aravisConfig("ARV2", "Fake_1", 1, %d, 0, 0)
dbLoadRecords("$(DB)/kxDetector.template", "P=T:,R=cam1:,PORT=ARV1")
dbLoadRecords("$(DB)/kxAravis.template", "P=T:,R=cam1:,PORT=ARV1")
dbLoadRecords("$(DB)/kxGenICam.template", "P=T:,R=cam1:,PORT=ARV1")
dbLoadRecords("$(DB)/kxDetector.template", "P=T:,R=cam2:,PORT=ARV2")
iocInit
""" % SMALL_POOL)
        kx.wait_for(lambda: kx.caget(CAM + "PortName_RBV") == "ARV1", 60, "the IOC to serve its records")
        for camera in (CAM, SMALL):
            kx.caput(camera + "ImageMode", "Single")

    @classmethod
    def tearDownClass(cls):
        cls.ioc.stop_and_check()

    def test_the_status_message_follows_state_refusals_and_failed_starts(self):
        self.assertEqual(message(CAM), "Idle")
        # A write the driver refuses: the reason, which only the writer got, is
        # there for every client.
        kx.caput(CAM + "Watchdog", 0.01)
        kx.wait_for(lambda: "ARAVIS_WATCHDOG must be" in message(CAM), 10, "the refusal's reason")
        kx.caput(CAM + "ImageMode", "Continuous")
        try:
            kx.caput(CAM + "Acquire", 1, wait=False)
            kx.wait_for(lambda: message(CAM) == "Acquiring", 10, "Acquiring")
        finally:
            kx.caput(CAM + "Acquire", 0)
            kx.caput(CAM + "ImageMode", "Single")
        kx.wait_for(lambda: message(CAM) == "Idle", 10, "Idle after the stop")

        kx.tool("caput", "-c", "-w", "10", SMALL + "Acquire", 1, check=False)
        text = kx.wait_for(lambda: (lambda t: t if "capture cannot start:" in t else None)(message(SMALL)),
                           10, "the failed start's reason")
        self.assertIn("frame buffers", text)
        self.assertIn("maxMemory %d bytes" % SMALL_POOL, text)

    def test_a_put_with_completion_ends_in_alarm_only_when_the_acquisition_failed(self):
        import epics
        # A failed start: the put completes at once, Acquire is back to Done
        # and the completion record says it failed.
        self.assertEqual(epics.caput(SMALL + "Acquire", 1, wait=True, timeout=20), 1)
        self.assertEqual(kx.caget(SMALL + "Acquire_RBV"), "Done")
        self.assertEqual(alarm(SMALL + "AcquireBusy"), ("READ", "INVALID"))
        self.assertEqual(kx.caget(SMALL + "NumImagesCounter_RBV"), "0")
        # A stop is a new request: the failure is no longer the state.
        kx.caput(SMALL + "Acquire", 0)
        self.assertEqual(alarm(SMALL + "AcquireBusy"), ("NO_ALARM", "NO_ALARM"))

        # An acquisition that reaches its end: no alarm, the counters agree.
        for mode, frames in (("Single", 1), ("Multiple", 3)):
            with self.subTest(mode=mode):
                kx.caput(CAM + "ImageMode", mode)
                kx.caput(CAM + "NumImages", frames)
                before = int(kx.caget(CAM + "ArrayCounter_RBV"))
                self.assertEqual(epics.caput(CAM + "Acquire", 1, wait=True, timeout=30), 1)
                self.assertEqual(int(kx.caget(CAM + "ArrayCounter_RBV")), before + frames)
                self.assertEqual(kx.caget(CAM + "NumImagesCounter_RBV"), str(frames))
                self.assertEqual(alarm(CAM + "AcquireBusy"), ("NO_ALARM", "NO_ALARM"))
        kx.caput(CAM + "ImageMode", "Single")

    def test_data_type_and_colour_mode_pick_the_cameras_pixel_format(self):
        # The simulated camera offers Mono8, Mono16, RGB8 and the four Bayer 8-bit formats.
        start = kx.caget(CAM + "PixelFormat_RBV")
        kx.caput(CAM + "PixelFormat", "Mono8")
        # (record, value, the format it leads to; None: refused, the format stays)
        cases = [
            ("DataType", "UInt16", "Mono16"),
            ("ColorMode", "RGB1", None),       # no 16-bit colour format
            ("DataType", "UInt8", "Mono8"),
            ("ColorMode", "RGB1", "RGB8"),
            ("DataType", "Float32", None),
            ("ColorMode", "Bayer", "BayerGR8"),
            ("ColorMode", "YUV422", None),
            ("ColorMode", "Mono", "Mono8"),
        ]
        try:
            for record, value, expected in cases:
                with self.subTest(record=record, value=value):
                    before = kx.caget(CAM + "PixelFormat_RBV")
                    kx.caput(CAM + record, value)
                    if expected is None:
                        self.assertEqual(alarm(CAM + record), ("WRITE", "INVALID"))
                        self.assertEqual(kx.caget(CAM + "PixelFormat_RBV"), before)
                        self.assertIn("the camera has no pixel format for", message(CAM))
                    else:
                        kx.wait_for(lambda: kx.caget(CAM + "PixelFormat_RBV") == expected, 10, expected)
                        self.assertEqual(kx.caget(CAM + record), value)
            # The frames agree with the choice.
            kx.caput(CAM + "ColorMode", "RGB1")
            kx.caput(CAM + "Acquire", 1)
            self.assertEqual((kx.caget(CAM + "ColorMode_RBV"), kx.caget(CAM + "DataType_RBV"),
                              kx.caget(CAM + "ArraySizeZ_RBV")), ("RGB1", "UInt8", "3"))
        finally:
            kx.caput(CAM + "PixelFormat", start)

    def test_the_pool_records_show_the_camera_ports_pool(self):
        import epics
        self.assertAlmostEqual(epics.caget(SMALL + "PoolMaxMem", timeout=10), SMALL_POOL / 1048576.0, places=4)
        self.assertEqual(epics.caget(CAM + "PoolMaxMem", timeout=10), 0.0)
        self.assertEqual(kx.caget(CAM + "PoolMaxBuffers"), "0")
        kx.caput(CAM + "ImageMode", "Single")
        kx.caput(CAM + "Acquire", 1)

        def figures():
            return {n: epics.caget(CAM + n, timeout=10, use_monitor=False)
                    for n in ("PoolAllocBuffers", "PoolFreeBuffers", "PoolUsedBuffers", "PoolUsedMem")}

        pool = kx.wait_for(lambda: (lambda f: f if f["PoolAllocBuffers"] > 0 else None)(figures()), 10,
                           "the pool's arrays")
        self.assertEqual(pool["PoolUsedBuffers"], pool["PoolAllocBuffers"] - pool["PoolFreeBuffers"])
        # Every array holds at least one 512 x 512 Mono8 frame.
        self.assertGreaterEqual(pool["PoolUsedMem"] * 1048576.0, 512 * 512 * pool["PoolAllocBuffers"] * 0.99)


def wakes_of(pid, thread):
    """Voluntary context switches of the process's threads named `thread`."""
    total = 0
    task = "/proc/%d/task" % pid
    for tid in os.listdir(task):
        try:
            with open(os.path.join(task, tid, "comm")) as f:
                if f.read().strip() != thread:
                    continue
            with open(os.path.join(task, tid, "status")) as f:
                total += int(re.search(r"^voluntary_ctxt_switches:\s*(\d+)", f.read(), re.M).group(1))
        except OSError:
            continue
    return total


class FrameRecordsThread(unittest.TestCase):
    def test_a_frames_records_wake_no_callback_thread_unless_switched_off_and_an_exit_while_frames_stream_is_clean(self):
        # The image port on the polling thread, as the example IOC has it: its
        # records go with the camera's.
        for inline in (1, 0):
            with self.subTest(asynInlineScans=inline):
                ioc = kx.Ioc("""
var asynInlineScans %d
aravisConfig("ARV1", "Fake_1", 1, 0, 0, 0)
imageArrayConfig("IMAGE1", 2, "ARV1")
paramSet IMAGE1 BLOCKING_CALLBACKS 1
dbLoadRecords("$(DB)/kxDetector.template", "P=T:,R=cam1:,PORT=ARV1")
dbLoadRecords("$(DB)/kxImage.template", "P=T:,R=image1:,PORT=IMAGE1,TYPE=Int8,FTVL=UCHAR,NELM=262144")
iocInit
paramSet ARV1 GC_FRAMERATE 200
""" % inline)
                try:
                    kx.wait_for(lambda: kx.caget(CAM + "PortName_RBV") == "ARV1", 60, "the IOC to serve its records")
                    kx.caput(CAM + "ImageMode", "Continuous")
                    kx.caput(CAM + "Acquire", 1)

                    def frames():
                        return int(kx.caget("T:image1:ArrayCounter_RBV"))

                    kx.wait_for(lambda: frames() >= 20, 30, "frames through the image port's records")
                    frames0, wakes0 = frames(), wakes_of(ioc.proc.pid, "cbLow")
                    time.sleep(1.5)
                    frames1, wakes1 = frames(), wakes_of(ioc.proc.pid, "cbLow")
                    self.assertGreater(frames1 - frames0, 50)
                    per_frame = (wakes1 - wakes0) / (frames1 - frames0)
                    if inline:
                        self.assertLess(per_frame, 0.25, "the callback thread woke for the frames' records")
                    else:
                        self.assertGreater(per_frame, 0.5, "asynInlineScans 0 left the records on the polling thread")
                finally:
                    # Still acquiring: the polling thread processes records as
                    # the IOC ends.
                    status = ioc.stop()
                    output = ioc.output()
                    ioc.cleanup()
                self.assertEqual(status, 0, output)


if __name__ == "__main__":
    rest = kx.configure(sys.argv[1:])
    unittest.main(argv=[sys.argv[0], "-v", *rest])
