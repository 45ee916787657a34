"""The file port through its records, as a client drives it: only caput and
caget (base's tools), a put with completion on Capture that returns when the
capture has ended, the files read back with h5py and compared with the frames
Channel Access showed, a reader following a file while it is written, and each
failure (missing, unwritable or linked paths, names that exist, a frame that
changes size, a template of the wrong shape, the IOC ending mid-capture).
Each class runs in a private network namespace (ctest starts this file
through scripts/netns.sh)."""
import os
import subprocess
import sys
import tempfile
import time
import unittest

import h5py
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "records"))
import kxiocFixture as kx  # noqa: E402

P = "T:file1:"
CAM = "T:cam1:"

IOC_SCRIPT = """
aravisConfig("ARV1", "Fake_1", 1, 0, 0, 0)
imageArrayConfig("IMAGE1", 2, "ARV1")
fileConfig("FILE1", 50, "ARV1")
epicsEnvSet("EPICS_CA_MAX_ARRAY_BYTES", "20000000")
dbLoadRecords("$(DB)/kxDetector.template", "P=T:,R=cam1:,PORT=ARV1")
dbLoadRecords("$(DB)/kxImage.template", "P=T:,R=image1:,PORT=IMAGE1,NELM=262144")
dbLoadRecords("$(DB)/kxFeatureD.template", "P=T:,R=feat:,PORT=ARV1,FEATURE=AcquisitionFrameRate")
dbLoadRecords("$(DB)/kxFile.template", "P=T:,R=file1:,PORT=FILE1")
dbLoadRecords("$(DB)/kxConsumer.template", "P=T:,R=file1:,PORT=FILE1")
iocInit
"""


def caget(pv, *options):
    # A loaded machine (sanitizer builds beside other work) may take longer than
    # caget's default second to connect.
    return kx.caget(pv, "-w", "10", *options)


def put_text(pv, text):
    kx.tool("caput", "-c", "-w", "10", "-S", pv, text)


def get_text(pv):
    return kx.tool("caget", "-w", "10", "-t", "-S", pv).strip()


def alarm(pv):
    words = kx.tool("caget", "-w", "10", "-a", pv).split()
    if len(words) >= 5 and words[-1] in ("MINOR", "MAJOR", "INVALID"):
        return words[-2], words[-1]
    return "NO_ALARM", "NO_ALARM"


def start_capture():
    """caput -c Capture 1 in the background; returns the process."""
    proc = subprocess.Popen([os.path.join(kx.EPICS_BIN, "caput"), "-c", "-w", "60", P + "Capture", "1"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    kx.wait_for(lambda: caget(P + "Capture_RBV") == "Capturing" or proc.poll() is not None, 20,
                "the capture to start")
    return proc


def finished(proc, timeout=60):
    out, _ = proc.communicate(timeout=timeout)
    if proc.returncode != 0:
        raise AssertionError("caput -c Capture 1 failed: " + out)
    return out


class FileRecords(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ioc = kx.Ioc(IOC_SCRIPT)
        kx.wait_for(lambda: caget(CAM + "Manufacturer_RBV") == "Aravis", 60, "the IOC to serve its records")
        kx.caput("T:feat:AcquisitionFrameRate", 50)
        cls.out = tempfile.mkdtemp(prefix="kx-file-records-")

    @classmethod
    def tearDownClass(cls):
        status = cls.ioc.stop()
        output = cls.ioc.output()
        cls.ioc.cleanup()
        subprocess.run(["rm", "-rf", cls.out])
        if status != 0:
            raise AssertionError("the IOC ended with status %s:\n%s" % (status, output))

    def setUp(self):
        kx.caput(CAM + "Acquire", 0)
        kx.caput(CAM + "SizeX", 512)
        kx.caput(CAM + "SizeY", 512)
        self.dir = tempfile.mkdtemp(dir=self.out)
        self.arm(self.dir, "scan", "%s%s_%4.4d.h5", "HDF5", "Stream", 5)

    def arm(self, path, name, template, fmt, mode, n, number=1):
        put_text(P + "FilePath", path)
        put_text(P + "FileName", name)
        put_text(P + "FileTemplate", template)
        kx.caput(P + "FileNumber", number)
        kx.caput(P + "AutoIncrement", "Yes")
        kx.caput(P + "FileFormat", fmt)
        kx.caput(P + "FileWriteMode", mode)
        kx.caput(P + "NumCapture", n)
        kx.caput(P + "CreateDirectory", 0)
        kx.caput(P + "Compression", "None")

    def acquire(self, frames):
        kx.caput(CAM + "ImageMode", "Multiple" if frames else "Continuous")
        if frames:
            kx.caput(CAM + "NumImages", frames)
        kx.caput(CAM + "Acquire", 1)

    def assert_failed(self, proc, *words):
        finished(proc)
        self.assertEqual(alarm(P + "CaptureBusy"), ("READ", "INVALID"))
        # Capture follows its parameter, whose status says the capture failed
        # (the follow-up processing may come just after the put's completion).
        kx.wait_for(lambda: alarm(P + "Capture") == ("READ", "INVALID"), 10, "Capture in alarm")
        self.assertEqual(caget(P + "WriteStatus"), "Write error")
        self.assertEqual(alarm(P + "WriteStatus"), ("STATE", "MAJOR"))
        message = get_text(P + "WriteMessage")
        for w in words:
            self.assertIn(w, message)
        return message

    def test_a_capture_by_caput_ends_when_its_put_returns_holding_the_frames_channel_access_showed(self):
        for mode, compression in (("Stream", "None"), ("Capture", "Blosc"), ("Stream", "zlib")):
            with self.subTest(mode=mode, compression=compression):
                kx.caput(P + "FileWriteMode", mode)
                kx.caput(P + "Compression", compression)
                kx.caput(P + "NumCapture", 6)
                before = int(caget(P + "FileNumber_RBV"))
                proc = start_capture()
                self.acquire(6)
                finished(proc)
                # The put returned: the file is closed and complete.
                self.assertEqual(caget(P + "Capture_RBV"), "Done")
                self.assertEqual(caget(P + "NumCaptured_RBV"), "6")
                self.assertEqual(caget(P + "WriteStatus"), "Write OK")
                self.assertEqual(alarm(P + "CaptureBusy"), ("NO_ALARM", "NO_ALARM"))
                self.assertEqual(caget(P + "Capture"), "Done", "the setting follows the capture's end")
                name = get_text(P + "FullFileName_RBV")
                self.assertEqual(name, os.path.join(self.dir, "scan_%04d.h5" % before))
                self.assertEqual(caget(P + "FileNumber_RBV"), str(before + 1))
                self.assertEqual(int(caget(P + "FileSize_RBV", "-f0")), os.path.getsize(name))
                self.assertIn(name, get_text(P + "WriteMessage"))
                kx.wait_for(lambda: caget(CAM + "Acquire_RBV") == "Done", 10, "the acquisition to end")
                last_id = int(caget("T:image1:UniqueId_RBV"))
                import epics
                shown = epics.caget("T:image1:ArrayData", count=512 * 512, timeout=10)
                with h5py.File(name, "r") as f:
                    data = f["/entry/data/data"]
                    ids = list(f["/entry/instrument/detector/uniqueId"][()])
                    self.assertEqual(data.shape, (6, 512, 512))
                    self.assertEqual(ids, list(range(ids[0], ids[0] + 6)))
                    self.assertEqual(ids[-1], last_id)
                    np.testing.assert_array_equal(data[5].ravel(), np.asarray(shown, dtype=np.uint8))
                    self.assertEqual(f.attrs["camera_vendor"], "Aravis")
                    self.assertEqual(f.attrs["camera_model"], "Fake")
                    self.assertEqual(f.attrs["driver_version"], caget(CAM + "DriverVersion_RBV"))
                    self.assertTrue(all(f["/entry/instrument/detector/epicsTimeSec"][()] > 0))
                    self.assertEqual(list(f["/entry/instrument/NDAttributes/ColorMode"][()]), [0] * 6)

    def test_blocking_callbacks_write_on_the_drivers_thread_and_writefile_leaves_a_stream_alone(self):
        kx.caput(P + "BlockingCallbacks", "Yes")
        kx.caput(P + "DroppedArrays", 0)
        try:
            kx.caput(P + "NumCapture", 0)
            kx.caput(P + "NumFramesFlush", 1)
            proc = start_capture()
            self.acquire(0)
            kx.wait_for(lambda: int(caget(P + "NumCaptured_RBV")) >= 2, 30, "two frames captured")
            # WriteFile belongs to Capture mode: a stream keeps its file and settings.
            kx.caput(P + "WriteFile", 1)
            self.assertIn("WriteFile writes the frames a Capture-mode capture holds", get_text(P + "WriteMessage"))
            self.assertEqual(caget(P + "Capture_RBV"), "Capturing")
            kx.caput(P + "Capture", 0)
            finished(proc)
            kx.caput(CAM + "Acquire", 0)
        finally:
            kx.caput(P + "BlockingCallbacks", "No")
        self.assertEqual(caget(P + "WriteStatus"), "Write OK")
        self.assertEqual(caget(P + "DroppedArrays_RBV"), "0")
        self.assertEqual(caget(P + "DroppedFrames_RBV"), "0")
        with h5py.File(get_text(P + "FullFileName_RBV"), "r") as f:
            self.assertEqual(f["/entry/data/data"].shape[0], int(caget(P + "NumCaptured_RBV")))
            self.assertEqual(f.attrs["camera_model"], "Fake")

    def test_a_reader_follows_the_file_while_the_capture_streams(self):
        kx.caput(P + "NumCapture", 0)
        kx.caput(P + "NumFramesFlush", 4)
        proc = start_capture()
        self.acquire(0)
        name = kx.wait_for(lambda: os.path.exists(get_text(P + "FullFileName_RBV")) and
                           get_text(P + "FullFileName_RBV"), 20, "the file")
        seen = []
        with h5py.File(name, "r", libver="latest", swmr=True) as f:
            data = f["/entry/data/data"]
            ids = f["/entry/instrument/detector/uniqueId"]
            for at_least in (4, 12):
                def grown():
                    data.refresh()
                    ids.refresh()
                    return data.shape[0] >= at_least and ids.shape[0] >= at_least
                kx.wait_for(grown, 30, "%d frames visible" % at_least)
                self.assertEqual(caget(P + "Capture_RBV"), "Capturing")
                seen.append(data.shape[0])
                self.assertEqual(data[at_least - 1].shape, (512, 512))
        kx.caput(P + "Capture", 0)
        finished(proc)
        kx.caput(CAM + "Acquire", 0)
        with h5py.File(name, "r") as f:
            n = f["/entry/data/data"].shape[0]
            self.assertEqual(n, int(caget(P + "NumCaptured_RBV")))
            self.assertGreaterEqual(n, seen[-1])
        self.assertEqual(caget(P + "WriteStatus"), "Write OK")

    def test_tiff_png_and_single_frames_use_the_writers_of_their_format(self):
        cases = [("TIFF", "Single", "%s%s_%3.3d.tif", "NDFileTIFF"), ("PNG", "Stream", "%s%s_%3.3d.png", "NDFilePNG"),
                 ("HDF5", "Single", "%s%s_%3.3d.h5", "NDFileHDF5")]
        for fmt, mode, template, plugin in cases:
            with self.subTest(format=fmt, mode=mode):
                sub = tempfile.mkdtemp(dir=self.dir)
                self.arm(sub, "f", template, fmt, mode, 3)
                self.assertEqual(caget(P + "PluginType_RBV"), plugin)
                proc = start_capture()
                self.acquire(3)
                finished(proc)
                names = sorted(os.listdir(sub))
                self.assertEqual(names, [template.replace("%s%s_%3.3d", "f_%03d") % k for k in (1, 2, 3)])
                if fmt == "HDF5":
                    # A frame a file stays about a frame long.
                    for name in names:
                        path = os.path.join(sub, name)
                        with h5py.File(path, "r") as f:
                            frame_bytes = f["/entry/data/data"].nbytes
                        self.assertLess(os.path.getsize(path), frame_bytes + 65536, name)
        # AutoSave: every frame without a capture.
        sub = tempfile.mkdtemp(dir=self.dir)
        self.arm(sub, "auto", "%s%s_%d.tif", "TIFF", "Single", 1)
        kx.caput(P + "AutoSave", "Yes")
        self.acquire(2)
        kx.wait_for(lambda: len(os.listdir(sub)) == 2, 20, "two files")
        kx.caput(P + "AutoSave", "No")
        self.assertEqual(sorted(os.listdir(sub)), ["auto_1.tif", "auto_2.tif"])
        # WriteFile: the next frame, and the put completes once it is written.
        kx.caput(P + "FileNumber", 9)
        proc = subprocess.Popen([os.path.join(kx.EPICS_BIN, "caput"), "-c", "-w", "30", P + "WriteFile", "1"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        time.sleep(0.5)
        self.assertTrue(proc.poll() is None, "nothing to write before a frame comes")
        self.acquire(1)
        proc.communicate(timeout=30)
        self.assertTrue(os.path.exists(os.path.join(sub, "auto_9.tif")))

    def test_bad_places_and_names_fail_the_capture_with_the_reason_and_touch_nothing(self):
        victim = os.path.join(self.dir, "victim.txt")
        with open(victim, "w") as f:
            f.write("keep")
        with open(os.path.join(self.dir, "scan_0001.h5"), "w") as f:
            f.write("old")
        os.symlink(victim, os.path.join(self.dir, "scan_0002.h5"))
        with open(os.path.join(self.dir, "plain"), "w") as f:
            f.write("x")
        cases = [
            ("name exists", self.dir, 1, 0, "scan_0001.h5: it exists (never replaced)"),
            ("link at the path", self.dir, 2, 0, "scan_0002.h5: it is a symbolic link (never followed)"),
            ("missing directory", os.path.join(self.dir, "a/b"), 1, 1,
             "a/b does not exist (2 levels missing, CreateDirectory allows 1)"),
            ("unwritable directory", "/sys", 1, 0, "Permission denied"),
            ("a file where a directory belongs", os.path.join(self.dir, "plain/x"), 1, 2, "is no directory"),
        ]
        for what, path, number, levels, words in cases:
            with self.subTest(case=what):
                self.arm(path, "scan", "%s%s_%4.4d.h5", "HDF5", "Stream", 3, number=number)
                kx.caput(P + "CreateDirectory", levels)
                proc = start_capture()
                self.acquire(3)
                self.assert_failed(proc, words)
                self.assertEqual(caget(P + "FileNumber_RBV"), str(number), "no number used up")
        with open(victim) as f:
            self.assertEqual(f.read(), "keep")
        with open(os.path.join(self.dir, "scan_0001.h5")) as f:
            self.assertEqual(f.read(), "old")
        # Enough levels allowed: the directories are made and the capture writes.
        self.arm(os.path.join(self.dir, "a/b"), "scan", "%s%s_%4.4d.h5", "HDF5", "Stream", 3)
        self.assertEqual(caget(P + "FilePathExists_RBV"), "No")
        kx.caput(P + "CreateDirectory", 2)
        proc = start_capture()
        self.acquire(3)
        finished(proc)
        self.assertEqual(caget(P + "WriteStatus"), "Write OK")
        self.assertEqual(caget(P + "FilePathExists_RBV"), "Yes")
        self.assertTrue(os.path.exists(os.path.join(self.dir, "a/b/scan_0001.h5")))

    def test_a_template_of_another_shape_is_refused_with_the_reason(self):
        for bad in ("%s%s%s", "%s_%d", "%s%s_%ld.h5", "%s%s_%n"):
            with self.subTest(template=bad):
                put_text(P + "FileTemplate", bad)
                self.assertEqual(alarm(P + "FileTemplate"), ("WRITE", "INVALID"))
                self.assertEqual(get_text(P + "FileTemplate_RBV"), "%s%s_%4.4d.h5")
                self.assertIn("FileTemplate needs %s, %s and one integer conversion", get_text(P + "WriteMessage"))
                self.assertEqual(caget(P + "WriteStatus"), "Write error")

    def test_a_frame_that_changes_size_ends_the_file_cleanly_with_the_frames_before(self):
        for mode in ("Stream", "Capture"):
            with self.subTest(mode=mode):
                kx.caput(P + "FileWriteMode", mode)
                kx.caput(P + "NumCapture", 1000)
                proc = start_capture()
                self.acquire(0)
                kx.wait_for(lambda: int(caget(P + "NumCaptured_RBV")) >= 3, 30, "three frames captured")
                kx.caput(CAM + "SizeX", 256)
                message = self.assert_failed(proc, "is 512x256 UInt8", "512x512 UInt8")
                kx.caput(CAM + "Acquire", 0)
                kx.caput(CAM + "SizeX", 512)
                name = get_text(P + "FullFileName_RBV")
                with h5py.File(name, "r") as f:
                    n = f["/entry/data/data"].shape[0]
                    self.assertGreaterEqual(n, 3, message)
                    self.assertEqual(f["/entry/data/data"].shape[1:], (512, 512))
                    self.assertEqual(f["/entry/instrument/detector/uniqueId"].shape[0], n)


    def test_a_disk_slower_than_the_camera_drops_and_counts_frames_never_slowing_the_driver(self):
        # 2048 x 2048 frames as PNG (libpng's adaptive filters, a few per second)
        # with one frame of queue: far slower than the camera.
        sub = tempfile.mkdtemp(dir=self.dir)
        self.arm(sub, "slow", "%s%s_%6.6d.png", "PNG", "Stream", 0)
        kx.caput(P + "QueueSize", 1)
        kx.caput(CAM + "SizeX", 2048)
        kx.caput(CAM + "SizeY", 2048)
        kx.caput("T:feat:AcquisitionFrameRate", 100)
        try:
            self.acquire(0)
            time.sleep(1.0)
            proc = start_capture()
            first = int(caget(CAM + "ArrayCounter_RBV"))
            time.sleep(2.0)
            published = int(caget(CAM + "ArrayCounter_RBV")) - first
            kx.caput(P + "Capture", 0)
            finished(proc)
            kx.caput(CAM + "Acquire", 0)
        finally:
            kx.caput("T:feat:AcquisitionFrameRate", 50)
            kx.caput(P + "QueueSize", 50)
        dropped = int(caget(P + "DroppedFrames_RBV"))
        captured = int(caget(P + "NumCaptured_RBV"))
        # Frames dropped at the file port's queue are frames the driver handed
        # over while the writer was busy: a driver that waited for it would drop
        # none. (Its rate is not compared: on a loaded machine the writing
        # thread and the camera's share the processors.)
        self.assertGreater(dropped, 0, "published %d, captured %d" % (published, captured))
        self.assertGreater(published, captured, "the driver went on while the writer fell behind")
        self.assertEqual(caget(P + "WriteStatus"), "Write OK")
        self.assertEqual(len(os.listdir(sub)), captured, "every frame taken is in its file")


class CameraLostDuringCapture(unittest.TestCase):
    """The GigE Vision simulated camera in a child process, killed mid-capture.
    The driver publishes the loss (its STATUS turns Disconnected) by itself:
    no record of kxAravis.template pokes it."""

    def test_the_capture_ends_in_alarm_with_the_frames_before_in_the_file(self):
        camera = subprocess.Popen([kx.TOOLS["camera"], "GV01"], stdout=subprocess.PIPE, text=True)
        self.assertEqual(camera.stdout.readline().strip(), "ready")
        ioc = kx.Ioc("""
aravisConfig("GV1", "Aravis-Fake-GV01", 1, 0, 0, 0)
fileConfig("FILE1", 20, "GV1")
dbLoadRecords("$(DB)/kxDetector.template", "P=T:,R=cam1:,PORT=GV1")
dbLoadRecords("$(DB)/kxFile.template", "P=T:,R=file1:,PORT=FILE1")
dbLoadRecords("$(DB)/kxConsumer.template", "P=T:,R=file1:,PORT=FILE1")
iocInit
""")
        out = tempfile.mkdtemp(prefix="kx-file-lost-")
        try:
            kx.wait_for(lambda: caget(CAM + "SizeX_RBV") == "512", 60, "the IOC on the GigE camera")
            put_text(P + "FilePath", out)
            put_text(P + "FileName", "lost")
            kx.caput(P + "NumCapture", 0)
            # Small frames, one packet each: whole frames even on a loaded machine.
            kx.caput(CAM + "SizeX", 64)
            kx.caput(CAM + "SizeY", 64)
            proc = start_capture()
            kx.caput(CAM + "ImageMode", "Continuous")
            kx.caput(CAM + "Acquire", 1)
            kx.wait_for(lambda: int(caget(P + "NumCaptured_RBV")) >= 5, 60, "five frames captured")
            camera.kill()
            camera.wait()
            finished(proc, timeout=90)
            self.assertEqual(alarm(P + "CaptureBusy"), ("READ", "INVALID"))
            self.assertEqual(caget(P + "WriteStatus"), "Write error")
            message = get_text(P + "WriteMessage")
            self.assertIn("the camera of GV1 was lost: capture ended with", message)
            name = get_text(P + "FullFileName_RBV")
            with h5py.File(name, "r") as f:
                self.assertGreaterEqual(f["/entry/data/data"].shape[0], 5)
                self.assertEqual(f["/entry/data/data"].shape[0], int(caget(P + "NumCaptured_RBV")))
        finally:
            if camera.poll() is None:
                camera.kill()
                camera.wait()
            camera.stdout.close()
            ioc.stop()
            ioc.cleanup()
            subprocess.run(["rm", "-rf", out])


class IocEndsDuringCapture(unittest.TestCase):
    def test_the_file_is_closed_with_every_frame_written(self):
        ioc = kx.Ioc(IOC_SCRIPT)
        out = tempfile.mkdtemp(prefix="kx-file-exit-")
        try:
            kx.wait_for(lambda: caget(CAM + "Manufacturer_RBV") == "Aravis", 60, "the IOC to serve its records")
            put_text(P + "FilePath", out)
            put_text(P + "FileName", "exit")
            kx.caput(P + "NumCapture", 0)
            kx.caput(P + "Capture", 1, "-w", "1")
            kx.caput(CAM + "Acquire", 1)
            kx.wait_for(lambda: int(caget(P + "NumCaptured_RBV")) >= 5, 30, "five frames captured")
            status = ioc.stop()
            self.assertEqual(status, 0, ioc.output())
            self.assertIn("the IOC is ending: capture ended with", ioc.output())
            names = os.listdir(out)
            self.assertEqual(len(names), 1, names)
            with h5py.File(os.path.join(out, names[0]), "r") as f:
                self.assertGreaterEqual(f["/entry/data/data"].shape[0], 5)
        finally:
            ioc.stop()
            ioc.cleanup()
            subprocess.run(["rm", "-rf", out])


if __name__ == "__main__":
    rest = kx.configure(sys.argv[1:])
    unittest.main(argv=[sys.argv[0], "-v", *rest])
