"""The driver through its records, driven by real Channel Access clients.

FakeCameraRecords: aravis's in-process simulated camera behind the whole
database (detector, GenICam, aravis, image and feature templates) and a few
records with bad links. GigeCameraLoss: the GigE Vision simulated camera in a
child process, killed and started again under a running IOC. GigeCameraChoices:
choice lists of nodes of the test's own. GigeCameraRestart: a second IOC on a
camera the first one set.

Run by ctest inside a private network namespace:
  caClientTest.py --kxioc K --epics-bin B --tool camera=C --tool choices=H [Class]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import kxiocFixture as kx

P = "T:cam1:"
IMG = "T:image1:"
FEAT = "T:feat:"

# Records whose links must fail: each row is the record, its record type, DTYP,
# link and the words the IOC's one line about it must hold.
BAD_LINKS = [
    ("T:bad:NoPort", "ai", "asynFloat64", "INP", "@asyn(NOPORT,0)ACQ_TIME", "no port named NOPORT"),
    ("T:bad:NotAsyn", "ai", "asynFloat64", "INP", "@bogus(ARV1)ACQ_TIME", "does not start with @asyn("),
    ("T:bad:NoName", "longin", "asynInt32", "INP", "@asyn(ARV1,0)", "names no parameter"),
    ("T:bad:Refused", "longin", "asynInt32", "INP", "@asyn(ARV1,0)GC_x_Width", "GC_x_Width"),
    ("T:bad:WrongType", "longin", "asynInt32", "INP", "@asyn(ARV1,0)ACQ_TIME", "asynParamFloat64"),
]

# Extra waveforms on the image port: name, DTYP, FTVL, NELM, numpy type.
FRAME = 512 * 512
IMAGE_WAVEFORMS = [
    ("T:img:Small", "asynInt8ArrayIn", "UCHAR", 1000),
    ("T:img:Smaller", "asynInt8ArrayIn", "CHAR", 500),
    ("T:img:Wide", "asynInt16ArrayIn", "USHORT", FRAME),
    ("T:img:Real", "asynFloat64ArrayIn", "DOUBLE", FRAME),
]

# Every other record type a DTYP serves, on parameters of Fake_1: record name,
# type, DTYP, link field, parameter, extra fields, and the value to write (None
# for inputs; a waveform has only INP, also for writing). Outputs follow their
# parameter; "T:dt:StringIn" shows the string parameter both string writers write.
DTYP_RECORDS = [
    ("T:dt:AiInt32", "ai", "asynInt32", "INP", "SIZE_X", "", None),
    ("T:dt:AoInt32", "ao", "asynInt32", "OUT", "NUM_IMAGES", "", 7),
    ("T:dt:AiInt64", "ai", "asynInt64", "INP", "GC_I_Width", "", None),
    ("T:dt:AoInt64", "ao", "asynInt64", "OUT", "GC_I_OffsetY", "", 4),
    ("T:dt:Lsi", "lsi", "asynOctetRead", "INP", "MODEL", '  field(SIZV, "64")\n', None),
    ("T:dt:StringIn", "lsi", "asynOctetRead", "INP", "GC_S_TestStringReg", '  field(SIZV, "64")\n', None),
    ("T:dt:Lso", "lso", "asynOctetWrite", "OUT", "GC_S_TestStringReg", '  field(SIZV, "64")\n', "kx lso"),
    ("T:dt:WfIn", "waveform", "asynOctetRead", "INP", "MANUFACTURER", '  field(FTVL, "CHAR")\n  field(NELM, "64")\n',
     None),
    ("T:dt:WfOut", "waveform", "asynOctetWrite", "INP", "GC_S_TestStringReg",
     '  field(FTVL, "CHAR")\n  field(NELM, "64")\n', "kx wf"),
]


def extra_db():
    lines = []
    for name, rtype, dtyp, field, link, _ in BAD_LINKS:
        lines.append('record(%s, "%s") {\n  field(DTYP, "%s")\n  field(%s, "%s")\n}' % (rtype, name, dtyp, field, link))
    # A parameter whose integer writes the driver refuses.
    lines.append('record(longout, "T:bad:ReadOnly") {\n  field(DTYP, "asynInt32")\n'
                 '  field(OUT, "@asyn(ARV1,0)ARAVIS_MISSING_PKTS")\n}')
    for name, rtype, dtyp, field, param, extra, written in DTYP_RECORDS:
        scan = '  field(SCAN, "I/O Intr")\n  field(PINI, "YES")\n' if written is None else ''
        follow = '  info(asyn:READBACK, "1")\n' if written is not None else ''
        lines.append('record(%s, "%s") {\n  field(DTYP, "%s")\n  field(%s, "@asyn(ARV1,0)%s")\n%s%s%s}'
                     % (rtype, name, dtyp, field, param, extra, scan, follow))
    # A read-back scanned periodically instead of on I/O Intr.
    lines.append('record(ai, "T:per:AcquireTime") {\n  field(DTYP, "asynFloat64")\n'
                 '  field(INP, "@asyn(ARV1,0)ACQ_TIME")\n  field(SCAN, ".2 second")\n  field(PREC, "6")\n}')
    # More waveforms on the image port: one smaller than a frame, two of other
    # element types than the frame's.
    for name, dtyp, ftvl, nelm in IMAGE_WAVEFORMS:
        lines.append('record(waveform, "%s") {\n  field(DTYP, "%s")\n  field(INP, "@asyn(IMAGE1,0)ARRAY_DATA")\n'
                     '  field(FTVL, "%s")\n  field(NELM, "%d")\n  field(SCAN, "I/O Intr")\n  field(TSE, "-2")\n}'
                     % (name, dtyp, ftvl, nelm))
    return "\n".join(lines) + "\n"


def alarm(pv):
    """(status, severity) as caget -a prints them; NO_ALARM for none."""
    # "NAME DATE TIME VALUE [STATUS SEVERITY]", the time stamp "<undefined>" for
    # a record never processed.
    words = kx.tool("caget", "-a", "-w", "10", pv).split()
    if len(words) >= 5 and words[-1] in ("MINOR", "MAJOR", "INVALID"):
        return words[-2], words[-1]
    return "NO_ALARM", "NO_ALARM"


def choices(pv):
    """The state strings of an enumeration record, in order."""
    text = kx.tool("caget", "-d", "DBR_CTRL_ENUM", pv)
    return re.findall(r"^\s*\[\s*\d+\]\s*(.*?)\s*$", text, re.M)


def camonitor_value(words):
    # "NAME DATE TIME VALUE [STATUS SEVERITY]"
    return words[3] if len(words) >= 4 else None


def Monitor(*pvs):
    return kx.Monitor("camonitor", pvs, camonitor_value)


class FakeCameraRecords(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ioc = kx.Ioc("")
        with open(os.path.join(cls.ioc.dir, "extra.db"), "w") as f:
            f.write(extra_db())
        cls.ioc.send("""
aravisConfig("ARV1", "Fake_1", 1, 0, 0, 0)
imageArrayConfig("IMAGE1", 2, "ARV1")
epicsEnvSet("EPICS_CA_MAX_ARRAY_BYTES", "20000000")
dbLoadRecords("$(DB)/kxDetector.template", "P=T:,R=cam1:,PORT=ARV1")
dbLoadRecords("$(DB)/kxGenICam.template", "P=T:,R=cam1:,PORT=ARV1")
dbLoadRecords("$(DB)/kxAravis.template", "P=T:,R=cam1:,PORT=ARV1")
dbLoadRecords("$(DB)/kxImage.template", "P=T:,R=image1:,PORT=IMAGE1,NELM=262144")
dbLoadRecords("$(DB)/kxFeatureS.template", "P=T:,R=feat:,PORT=ARV1,FEATURE=DeviceVendorName")
dbLoadRecords("$(DB)/kxFeatureI.template", "P=T:,R=feat:,PORT=ARV1,FEATURE=Width")
dbLoadRecords("$(DB)/kxFeatureE.template", "P=T:,R=feat:,PORT=ARV1,FEATURE=PixelFormat")
dbLoadRecords("$(DB)/kxFeatureD.template", "P=T:,R=feat:,PORT=ARV1,FEATURE=AcquisitionFrameRate")
dbLoadRecords("$(DB)/kxFeatureI.template", "P=T:,R=feat:,PORT=ARV1,FEATURE=OffsetY")
dbLoadRecords("extra.db")
# Records processed by several callback threads at each priority, as sites run
# them: nothing may rely on one thread doing them in order.
callbackParallelThreads 4 "*"
iocInit
""")
        kx.wait_for(lambda: kx.caget(P + "Manufacturer_RBV") == "Aravis", 60, "the IOC to serve its records")
        # Before any client writes: what the output records started from.
        cls.initial = {name: kx.caget(P + name) for name in ("AcquireTime", "AcquireTime_RBV", "SizeX", "ImageMode")}

    @classmethod
    def tearDownClass(cls):
        cls.ioc.stop_and_check()

    def test_output_records_start_from_the_camera(self):
        self.assertEqual(self.initial["SizeX"], "512")
        self.assertEqual(float(self.initial["AcquireTime"]), float(self.initial["AcquireTime_RBV"]))
        self.assertEqual(self.initial["ImageMode"], "Continuous", "the driver's start value")

    def test_bad_links_leave_the_record_in_alarm_and_say_why(self):
        out = self.ioc.output()
        for name, _, _, _, _, words in BAD_LINKS:
            with self.subTest(record=name):
                line = next((l for l in out.splitlines() if (name + " (DTYP") in l), None)
                self.assertIsNotNone(line, "no line about %s in:\n%s" % (name, out))
                self.assertIn(words, line)
                self.assertEqual(alarm(name), ("LINK", "INVALID"))

    def test_a_refused_write_is_a_write_alarm(self):
        kx.caput("T:bad:ReadOnly", 5)
        self.assertEqual(alarm("T:bad:ReadOnly"), ("WRITE", "INVALID"))

    def test_multiple_images_count_to_the_end_and_acquire_returns(self):
        kx.caput(P + "ArrayCounter", 0)
        monitor = Monitor(P + "ArrayCounter_RBV", P + "Acquire_RBV")
        kx.wait_for(lambda: kx.caget(P + "ArrayCounter_RBV") == "0", 10, "the counter to be reset")
        # camonitor prints each record's current value once connected: from then on
        # it sees every update.
        kx.wait_for(lambda: monitor.values(P + "ArrayCounter_RBV") and monitor.values(P + "Acquire_RBV"), 10,
                    "camonitor's first values")
        kx.caput(P + "ImageMode", "Multiple")
        kx.caput(P + "NumImages", 5)
        kx.caput(P + "Acquire", 1)
        kx.wait_for(lambda: kx.caget(P + "Acquire_RBV") == "Done" and kx.caget(P + "ArrayCounter_RBV") == "5",
                    30, "five frames and the end of acquisition")
        kx.wait_for(lambda: monitor.values(P + "ArrayCounter_RBV")[-1:] == ["5"] and
                    monitor.values(P + "Acquire_RBV")[-1:] == ["Done"], 10, "camonitor's last values")
        monitor.stop()
        counts = [int(v) for v in monitor.values(P + "ArrayCounter_RBV")]
        self.assertEqual(counts[-1], 5, monitor.lines)
        self.assertEqual(counts, sorted(counts), "never backwards")
        acquire = monitor.values(P + "Acquire_RBV")
        self.assertIn("Acquire", acquire, monitor.lines)
        self.assertEqual(acquire[-1], "Done", monitor.lines)
        self.assertEqual(kx.caget(P + "Acquire"), "Done", "the setting follows its parameter")
        self.assertEqual(kx.caget(P + "NumImagesCounter_RBV"), "5")

    def test_writes_beyond_the_camera_limits_read_back_clamped(self):
        # The simulated camera's exposure is 10 us to 10 s.
        for written, expected in [(100.0, 10.0), (1e-9, 1e-5), (0.02, 0.02)]:
            with self.subTest(written=written):
                kx.caput(P + "AcquireTime", written)
                kx.wait_for(lambda: abs(float(kx.caget(P + "AcquireTime_RBV")) - expected) < 1e-9, 10,
                            "AcquireTime_RBV %g" % expected)
                self.assertAlmostEqual(float(kx.caget(P + "AcquireTime")), expected, places=9)
                kx.wait_for(lambda: abs(float(kx.caget("T:per:AcquireTime")) - expected) < 1e-9, 5,
                            "the periodic read-back at %g" % expected)
                self.assertEqual(alarm(P + "AcquireTime"), ("NO_ALARM", "NO_ALARM"))

    def test_every_record_type_of_each_dtyp_reads_and_writes_its_parameter(self):
        inputs = {"T:dt:AiInt32": "512", "T:dt:AiInt64": "512", "T:dt:Lsi": "Fake", "T:dt:WfIn": "Aravis"}
        for pv, expected in inputs.items():
            with self.subTest(record=pv):
                self.assertEqual(kx.caget(pv, "-S"), expected)
                self.assertEqual(alarm(pv), ("NO_ALARM", "NO_ALARM"))
        # Output, the value written, an input that shows the parameter, whether to put the old value back.
        outputs = [("T:dt:AoInt32", 7, P + "NumImages_RBV", True), ("T:dt:AoInt64", 4, FEAT + "OffsetY_RBV", True),
                   ("T:dt:Lso", "kx lso", "T:dt:StringIn", False), ("T:dt:WfOut", "kx wf", "T:dt:StringIn", False)]
        for pv, written, shown, restore in outputs:
            with self.subTest(record=pv):
                as_text = ["-S"] if pv == "T:dt:WfOut" else []
                before = kx.caget(pv, *as_text)
                kx.caput(pv, written, *as_text)
                kx.wait_for(lambda: kx.caget(shown, "-S") == str(written), 10, "%s showing %s" % (shown, written))
                self.assertEqual(kx.caget(pv, *as_text), str(written), "the output follows its parameter")
                self.assertEqual(alarm(pv), ("NO_ALARM", "NO_ALARM"))
                if restore:
                    kx.caput(pv, before)

    def test_unattended_settings_start_from_their_defaults_and_refuse_bad_values(self):
        # Setting, its start value, a value the driver refuses, one it takes.
        cases = [
            ("AutoReconnect", "Off", None, "On"),
            ("ReconnectPeriod", 5.0, 0.01, 2.5),
            ("Watchdog", 0.0, 0.05, 1.5),
            ("SocketBuffer", "Fixed", None, "Auto"),
            ("SocketBufferSize", 0, -1, 1048576),
            ("PacketDelay", -1, -2, 1000),
        ]

        def value(pv, like):
            text = kx.caget(pv)
            return float(text) if isinstance(like, float) else int(text) if isinstance(like, int) else text

        for name, start, refused, taken in cases:
            with self.subTest(setting=name):
                self.assertEqual(value(P + name, start), start)
                self.assertEqual(value(P + name + "_RBV", start), start)
                if refused is not None:
                    kx.caput(P + name, refused)
                    self.assertEqual(alarm(P + name), ("WRITE", "INVALID"))
                    self.assertEqual(value(P + name, start), start, "the setting shows the value kept")
                    self.assertEqual(value(P + name + "_RBV", start), start)
                try:
                    kx.caput(P + name, taken)
                    kx.wait_for(lambda: value(P + name + "_RBV", start) == taken, 10, "%s_RBV %s" % (name, taken))
                    self.assertEqual(alarm(P + name), ("NO_ALARM", "NO_ALARM"))
                finally:
                    kx.caput(P + name, start)
        for name in ("Reconnections_RBV", "Losses_RBV", "Stalls_RBV"):
            with self.subTest(counter=name):
                self.assertEqual(kx.caget(P + name), "0")
        self.assertEqual(kx.caget(P + "LastLoss_RBV"), "")

    def test_pixel_format_states_are_the_camera_entries(self):
        entries = subprocess.run([kx.TOOLS["choices"], "Fake_1", "PixelFormat"], capture_output=True,
                                 text=True, check=True).stdout.split()
        self.assertGreater(len(entries), 1)
        for pv in (P + "PixelFormat", P + "PixelFormat_RBV", FEAT + "PixelFormat", FEAT + "PixelFormat_RBV"):
            with self.subTest(record=pv):
                self.assertEqual(choices(pv), entries)
        self.assertEqual(kx.caget(P + "PixelFormat_RBV"), "Mono8")

    def test_feature_templates_read_the_camera_nodes(self):
        self.assertEqual(kx.caget(FEAT + "DeviceVendorName_RBV"), "Aravis")
        self.assertEqual(kx.caget(FEAT + "Width_RBV"), "512")
        kx.caput(P + "SizeX", 320)
        try:
            kx.wait_for(lambda: kx.caget(FEAT + "Width_RBV") == "320", 10, "the Width node's new value")
            self.assertEqual(kx.caget(FEAT + "Width"), "320", "the template's setting follows too")
        finally:
            kx.caput(P + "SizeX", 512)
        rate = float(kx.caget(FEAT + "AcquisitionFrameRate_RBV"))
        self.assertAlmostEqual(rate, float(kx.caget(P + "FrameRate_RBV")), places=3)

    def test_array_data_is_the_frame_frame_save_wrote(self):
        import epics
        import numpy
        from PIL import Image
        out = os.path.join(self.ioc.dir, "frames")
        os.makedirs(out, exist_ok=True)
        self.ioc.send("frameSave ARV1 %s/f_{id}.png" % out)
        self.ioc.wait_output(r"the next 1 frame goes to .*f_\{id\}\.png")
        dropped = kx.caget(IMG + "DroppedArrays_RBV")
        kx.caput(P + "ImageMode", "Single")
        kx.caput(P + "Acquire", 1)
        kx.wait_for(lambda: kx.caget(P + "Acquire_RBV") == "Done", 30, "the single frame")
        self.ioc.send("frameSaveWait ARV1")
        self.ioc.wait_output(r"frameSaveWait: ARV1: .*f_\{id\}\.png: 1 of 1 frame written")
        uid = int(kx.caget(IMG + "UniqueId_RBV"))
        path = os.path.join(out, "f_%06d.png" % uid)
        self.assertTrue(os.path.exists(path), "%s not among %s" % (path, os.listdir(out)))
        width = int(kx.caget(IMG + "ArraySize0_RBV"))
        height = int(kx.caget(IMG + "ArraySize1_RBV"))
        data = epics.caget(IMG + "ArrayData", count=width * height, timeout=10)
        self.assertIsNotNone(data)
        image = numpy.asarray(Image.open(path))
        self.assertEqual(image.shape, (height, width))
        pixels = numpy.asarray(data, dtype=numpy.uint8).reshape(height, width)
        self.assertTrue(numpy.array_equal(pixels, image), "ArrayData differs from the PNG of frame %d" % uid)
        self.assertEqual(kx.caget(IMG + "DroppedArrays_RBV"), dropped, "a single frame is never dropped")


    def test_a_state_past_the_choices_is_refused_and_changes_nothing(self):
        # Base's mbbo turns a state without an entry into raw value 0, the first
        # entry: Single for ImageMode, which stopped a continuous acquisition.
        kx.caput(P + "PixelFormat", "Mono16")
        kx.caput(P + "ImageMode", "Continuous")
        kx.caput(P + "Acquire", 1, wait=False)
        try:
            kx.wait_for(lambda: kx.caget(P + "DetectorState_RBV") == "Acquire", 10, "the acquisition")
            for pv, index, shown in ((P + "ImageMode", 5, "Continuous"), (P + "ImageMode", 15, "Continuous"),
                                     (P + "PixelFormat", 12, "Mono16"), (FEAT + "PixelFormat", 15, "Mono16")):
                with self.subTest(record=pv, index=index):
                    kx.caput(pv, index)
                    self.assertEqual(alarm(pv), ("WRITE", "INVALID"))
                    self.assertEqual(kx.caget(pv), shown)
                    self.assertEqual(kx.caget(pv + "_RBV"), shown)
            counter = int(kx.caget(P + "ArrayCounter_RBV"))
            kx.wait_for(lambda: int(kx.caget(P + "ArrayCounter_RBV")) > counter + 5, 10, "frames still coming")
            self.assertEqual(kx.caget(P + "DetectorState_RBV"), "Acquire")
            kx.caput(P + "ImageMode", "Continuous")
            self.assertEqual(alarm(P + "ImageMode"), ("NO_ALARM", "NO_ALARM"), "a state with an entry is taken")
        finally:
            kx.caput(P + "Acquire", 0)
            kx.wait_for(lambda: kx.caget(P + "DetectorState_RBV") == "Idle", 10, "the end of acquisition")
            kx.caput(P + "PixelFormat", "Mono8")

    def test_read_backs_refuse_puts_and_keep_the_driver_values(self):
        # A put stayed in an I/O Intr record until the driver next published
        # (ArraySize0_RBV 9 after twenty frames of 512).
        import epics
        import numpy
        self.acquire_one()
        cases = [  # record, value put
            (P + "Model_RBV", "hacked"),
            (IMG + "ArraySize0_RBV", "9"),
            (P + "ArrayCounter_RBV.PROC", "1"),
            ("T:dt:AiInt32", "7"),
            ("T:bad:NoPort", "3"),
        ]
        for pv, put in cases:
            with self.subTest(record=pv):
                stays = kx.caget(pv)
                result = subprocess.run([os.path.join(kx.EPICS_BIN, "caput"), pv, put], capture_output=True,
                                        text=True, timeout=20)
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertIn("Write access denied", result.stderr)
                with self.assertRaises(epics.ca.CASeverityException):
                    epics.caput(pv, put, wait=True, timeout=10)
                self.assertEqual(kx.caget(pv), stays)
        frame = epics.caget(IMG + "ArrayData", count=16, timeout=10)
        with self.assertRaises(epics.ca.CASeverityException):
            epics.caput(IMG + "ArrayData", numpy.full(16, 7, dtype=numpy.uint8), wait=True, timeout=10)
        self.assertTrue(numpy.array_equal(epics.caget(IMG + "ArrayData", count=16, timeout=10), frame))
        # The settings beside them take puts as before.
        kx.caput(P + "AcquireTime", 0.01)
        self.assertEqual(alarm(P + "AcquireTime"), ("NO_ALARM", "NO_ALARM"))

    def test_a_put_with_completion_to_acquire_ends_with_the_acquisition(self):
        import threading
        import epics
        kx.caput(P + "FrameRate", 10)
        try:
            for mode, frames in (("Single", 1), ("Multiple", 8)):
                with self.subTest(mode=mode):
                    kx.caput(P + "ImageMode", mode)
                    kx.caput(P + "NumImages", frames)
                    before = int(kx.caget(P + "ArrayCounter_RBV"))
                    start = time.monotonic()
                    self.assertEqual(epics.caput(P + "Acquire", 1, wait=True, timeout=30), 1)
                    took = time.monotonic() - start
                    # At 10 frames/s the last of n frames comes (n - 1) / 10 s after the first.
                    self.assertGreaterEqual(took, (frames - 1) / 10.0 * 0.9)
                    kx.wait_for(lambda: int(kx.caget(P + "ArrayCounter_RBV")) == before + frames, 5,
                                "ArrayCounter_RBV at %d" % (before + frames))
                    self.assertEqual(kx.caget(P + "Acquire_RBV"), "Done")
            # Continuous: the put lasts until another client stops the acquisition.
            kx.caput(P + "ImageMode", "Continuous")
            ended = threading.Event()
            putter = threading.Thread(target=lambda: (kx.tool("caput", "-c", "-w", "30", P + "Acquire", 1),
                                                      ended.set()))
            putter.start()
            kx.wait_for(lambda: kx.caget(P + "Acquire_RBV") == "Acquire", 10, "the acquisition")
            time.sleep(1.0)
            self.assertFalse(ended.is_set(), "the put ended while the camera streams")
            start = time.monotonic()
            kx.tool("caput", P + "Acquire", 0)  # a plain put, while the other waits
            putter.join(15)
            self.assertTrue(ended.is_set())
            self.assertLess(time.monotonic() - start, 5)
            # A stop with completion ends at once.
            start = time.monotonic()
            self.assertEqual(epics.caput(P + "Acquire", 0, wait=True, timeout=10), 1)
            self.assertLess(time.monotonic() - start, 2)
        finally:
            kx.caput(P + "Acquire", 0)
            kx.caput(P + "FrameRate", 25)

    def test_names_generic_detector_clients_read(self):
        self.acquire_one()
        self.assertEqual(kx.caget(P + "ArraySizeZ_RBV"), "0", "a mono frame has no colour axis")
        self.assertEqual(kx.caget(P + "Temperature_RBV"), kx.caget(P + "Temperature"), "the setpoint's read-back")
        for pv in (P + "StringToServer_RBV", P + "StringFromServer_RBV"):
            with self.subTest(record=pv):
                self.assertEqual(kx.caget(pv), "<not used by driver>")
        self.assertEqual(kx.caget(P + "AcquireBusy"), "Done")

    def test_settings_the_camera_lacks_keep_their_one_value_and_say_why(self):
        # Fake_1 has no frame types, no ReverseX/Y, no temperature setpoint and
        # no output lines. setting, its one value as caget shows it and as it is
        # put, another value, its read-back, words of the reason (None: kxConstant,
        # which gives none)
        rows = [
            ("FrameType", "Normal", "0", "1", "FrameType_RBV", None),  # no such state: the record refuses it
            ("NumExposures", "1", "1", "3", "NumExposures_RBV", "one exposure a frame"),
            ("ReverseX", "No", "0", "1", "ReverseX_RBV", "the camera has no ReverseX feature"),
            ("ReverseY", "No", "0", "1", "ReverseY_RBV", "the camera has no ReverseY feature"),
            ("ShutterMode", "None", "0", "2", "ShutterMode_RBV", "it has no LineSelector, LineMode, LineSource"),
            ("ShutterControl", "Close", "0", "1", "ShutterControl_RBV", "there is no shutter to open"),
            ("Temperature", "0", "0", "-20", "Temperature_RBV", "the camera has no DeviceTemperatureSetpoint or"),
            ("NDAttributesFile", "", "", "attributes.xml", None, None),
        ]
        for setting, shown, one, other, readback, reason in rows:
            with self.subTest(setting=setting):
                kx.caput(P + setting, other)
                self.assertEqual(alarm(P + setting), ("WRITE", "INVALID"))
                self.assertEqual(kx.caget(P + setting), shown)
                if readback:
                    self.assertEqual(kx.caget(P + readback), shown)
                if reason:
                    self.assertIn(reason, kx.caget(P + "StatusMessage_RBV", "-S"))
                kx.caput(P + setting, one)
                self.assertEqual(alarm(P + setting), ("NO_ALARM", "NO_ALARM"))
        self.assertIn("it has no LineSelector, LineMode, LineSource", self.ioc.output(),
                      "the refused Detector output is said on the console")
        for pv, shown in (("PortName_RBV", "ARV1"), ("ShutterStatus_RBV", "Closed"),
                          ("ShutterStatusEPICS_RBV", "Closed"), ("ShutterControlEPICS", "Close")):
            with self.subTest(record=pv):
                self.assertEqual(kx.caget(P + pv), shown)
                self.assertEqual(alarm(P + pv), ("NO_ALARM", "NO_ALARM"))

    def acquire_one(self):
        """Takes one frame; returns its unique id once the image records have it."""
        before = int(kx.caget(IMG + "UniqueId_RBV"))
        kx.caput(P + "ImageMode", "Single")
        kx.caput(P + "Acquire", 1)
        kx.wait_for(lambda: kx.caget(P + "Acquire_RBV") == "Done" and int(kx.caget(IMG + "UniqueId_RBV")) > before,
                    30, "a new frame")
        return int(kx.caget(IMG + "UniqueId_RBV"))

    def test_a_read_back_processed_by_hand_while_values_stream_in_stays_current(self):
        # Each processing by hand reads through the port's thread; values
        # published meanwhile find the record busy and must not be lost.
        import epics
        kx.caput(P + "FrameRate", 1000)
        kx.caput(P + "ImageMode", "Continuous")
        kx.caput(P + "Acquire", 1, wait=False)
        try:
            # From the IOC's shell: read-backs refuse clients' puts, PROC too.
            self.ioc.send("\n".join(["dbpf %sArrayCounter_RBV.PROC 1" % P] * 300) + "\necho processed-by-hand")
            self.ioc.wait_output(r"\nprocessed-by-hand", 60)
        finally:
            kx.caput(P + "Acquire", 0)
            kx.caput(P + "FrameRate", 25)
        kx.wait_for(lambda: kx.caget(P + "DetectorState_RBV") == "Idle", 10, "the end of acquisition")
        self.ioc.send("paramGet ARV1 ARRAY_COUNTER")
        counter = self.ioc.wait_output(r"ARRAY_COUNTER = (\d+)\n(?![\s\S]*ARRAY_COUNTER = )").group(1)
        kx.wait_for(lambda: kx.caget(P + "ArrayCounter_RBV") == counter, 5, "ArrayCounter_RBV %s" % counter)

    def test_other_element_types_convert_and_smaller_waveforms_cut_once(self):
        import epics
        import numpy
        cut_before = int(kx.caget(IMG + "CutArrays_RBV"))
        for _ in range(2):
            self.acquire_one()
        data = epics.PV(IMG + "ArrayData", auto_monitor=False)
        frame = numpy.asarray(data.get(count=FRAME, timeout=10, use_monitor=False), dtype=numpy.uint8)
        self.assertEqual(len(frame), FRAME)
        stamp = data.timestamp
        uid = epics.PV(IMG + "UniqueId_RBV", auto_monitor=False)
        uid.get(timeout=10, use_monitor=False)
        self.assertEqual(stamp, uid.timestamp, "the waveform carries the frame's time stamp")
        self.assertLess(abs(time.time() - stamp), 60)
        for name, _, _, nelm in IMAGE_WAVEFORMS:
            with self.subTest(waveform=name):
                # The records process on their own after the frame: wait for this one.
                pv = epics.PV(name, auto_monitor=False)
                kx.wait_for(lambda: pv.get(count=nelm, timeout=10, use_monitor=False) is not None
                            and pv.timestamp == stamp, 10, "%s at the frame's time stamp" % name)
                values = numpy.asarray(pv.get(count=nelm, timeout=10, use_monitor=False))
                self.assertEqual(len(values), nelm)
                self.assertTrue(numpy.array_equal(values, frame[:nelm].astype(values.dtype)), name)
        kx.wait_for(lambda: int(kx.caget(IMG + "CutArrays_RBV")) == cut_before + 2, 10, "each cut frame counted once")
        warnings = [l for l in self.ioc.output().splitlines() if "the rest is cut" in l]
        self.assertEqual(len(warnings), 1, warnings)
        self.assertRegex(warnings[0], r"frame \d+ has 262144 elements, the record holds (1000|500): the rest is cut")

    def test_mono16_frames_reach_a_wide_waveform_intact_and_saturate_a_narrow_one(self):
        import epics
        import numpy
        from PIL import Image
        out = os.path.join(self.ioc.dir, "frames16")
        os.makedirs(out, exist_ok=True)
        saturated = int(kx.caget(IMG + "SaturatedArrays_RBV"))
        kx.caput(P + "PixelFormat", "Mono16")
        try:
            kx.wait_for(lambda: kx.caget(P + "PixelFormat_RBV") == "Mono16", 10, "PixelFormat_RBV Mono16")
            self.ioc.send("frameSave ARV1 %s/f_{id}.tif" % out)
            self.ioc.wait_output(r"the next 1 frame goes to .*frames16/f_\{id\}\.tif")
            uid = self.acquire_one()
            self.ioc.send("frameSaveWait ARV1")
            self.ioc.wait_output(r"frameSaveWait: ARV1: .*frames16/f_\{id\}\.tif: 1 of 1 frame written")
            reference = numpy.asarray(Image.open(os.path.join(out, "f_%06d.tif" % uid))).astype(numpy.int64).ravel()
            self.assertGreater(reference.max(), 255, "the frame has values beyond 8 bits")
            stamp = epics.PV(IMG + "UniqueId_RBV", auto_monitor=False)
            stamp.get(timeout=10, use_monitor=False)
            waveforms = [("T:img:Wide", FRAME, reference), ("T:img:Real", FRAME, reference),
                         # The 8-bit image waveform and the smaller ones: the nearest end, never the low byte.
                         (IMG + "ArrayData", FRAME, numpy.minimum(reference, 255)),
                         ("T:img:Small", 1000, numpy.minimum(reference[:1000], 255))]
            for name, nelm, expected in waveforms:
                with self.subTest(waveform=name):
                    pv = epics.PV(name, auto_monitor=False)
                    kx.wait_for(lambda: pv.get(count=nelm, timeout=10, use_monitor=False) is not None
                                and pv.timestamp == stamp.timestamp, 10, "%s at the frame's time stamp" % name)
                    values = numpy.asarray(pv.get(count=nelm, timeout=10, use_monitor=False)).astype(numpy.int64)
                    self.assertTrue(numpy.array_equal(values, expected), name)
                    narrow = name in (IMG + "ArrayData", "T:img:Small")
                    self.assertEqual(alarm(name), ("HWLIMIT", "MINOR") if narrow else ("NO_ALARM", "NO_ALARM"))
            kx.wait_for(lambda: int(kx.caget(IMG + "SaturatedArrays_RBV")) == saturated + 1, 10,
                        "the saturated frame counted once")
            warnings = [l for l in self.ioc.output().splitlines() if "they are saturated" in l]
            self.assertEqual(len(warnings), 1, warnings)
        finally:
            kx.caput(P + "PixelFormat", "Mono8")
            kx.wait_for(lambda: kx.caget(P + "PixelFormat_RBV") == "Mono8", 10, "PixelFormat_RBV Mono8")
        # An 8-bit frame fits again: no alarm.
        self.acquire_one()
        kx.wait_for(lambda: alarm(IMG + "ArrayData") == ("NO_ALARM", "NO_ALARM"), 10, "the alarm to clear")

    def test_image_callbacks_can_be_off_and_spaced(self):
        kx.caput(IMG + "EnableCallbacks", 0)
        try:
            before = int(kx.caget(IMG + "ArrayCounter_RBV"))
            frames = int(kx.caget(P + "ArrayCounter_RBV"))
            kx.caput(P + "ImageMode", "Single")
            kx.caput(P + "Acquire", 1)
            kx.wait_for(lambda: int(kx.caget(P + "ArrayCounter_RBV")) > frames, 30, "a frame")
            self.assertTrue(kx.nothing_for(lambda: int(kx.caget(IMG + "ArrayCounter_RBV")) != before, 0.5),
                            "no frame while off")
            self.assertEqual(int(kx.caget(IMG + "ArrayCounter_RBV")), before, "no frame while off")
        finally:
            kx.caput(IMG + "EnableCallbacks", 1)
        kx.caput(IMG + "MinCallbackTime", 0.5)
        try:
            before = int(kx.caget(IMG + "ArrayCounter_RBV"))
            frames = int(kx.caget(P + "ArrayCounter_RBV"))
            kx.caput(P + "ImageMode", "Continuous")
            kx.caput(P + "Acquire", 1, wait=False)
            time.sleep(2.2)
            kx.caput(P + "Acquire", 0)
            taken = int(kx.caget(P + "ArrayCounter_RBV")) - frames
            shown = int(kx.caget(IMG + "ArrayCounter_RBV")) - before
            self.assertGreater(taken, 10)
            self.assertGreaterEqual(shown, 1)
            self.assertLessEqual(shown, 6, "at most one frame each 0.5 s of %d" % taken)
        finally:
            kx.caput(IMG + "MinCallbackTime", 0)

class GigeCameraLoss(unittest.TestCase):
    def start_camera(self):
        camera = subprocess.Popen([kx.TOOLS["camera"], "GV01"], stdout=subprocess.PIPE, text=True)
        self.assertEqual(camera.stdout.readline().strip(), "ready")
        return camera

    def test_a_lost_camera_puts_read_backs_in_comm_alarm_until_reset(self):
        camera = self.start_camera()
        ioc = kx.Ioc("""
aravisConfig("GV1", "Aravis-Fake-GV01", 1, 0, 0, 0)
dbLoadRecords("$(DB)/kxDetector.template", "P=G:,R=cam1:,PORT=GV1")
dbLoadRecords("$(DB)/kxAravis.template", "P=G:,R=cam1:,PORT=GV1")
iocInit
""")
        try:
            kx.wait_for(lambda: kx.caget("G:cam1:SizeX_RBV") == "512", 60, "the IOC on the GigE camera")
            read_backs = ["G:cam1:SizeX_RBV", "G:cam1:AcquireTime_RBV", "G:cam1:Model_RBV"]
            for pv in read_backs:
                self.assertEqual(alarm(pv), ("NO_ALARM", "NO_ALARM"), pv)

            camera.kill()
            camera.wait()
            camera.stdout.close()
            for pv in read_backs:
                kx.wait_for(lambda: alarm(pv) == ("COMM", "INVALID"), 60, "%s in COMM/INVALID" % pv, 0.2)
            # The connection check, refused once a second meanwhile, leaves the message alone.
            kx.wait_for(lambda: kx.caget("G:cam1:CheckConnection.SEVR") == "INVALID", 10, "a refused check")
            # Lost, or not answering yet, whichever aravis noticed first.
            gone = kx.caget("G:cam1:StatusMessage_RBV", "-S")
            self.assertTrue(gone == "Camera disconnected" or gone.startswith("Camera does not answer: "), gone)
            kx.caput("G:cam1:SizeX", 256)
            self.assertEqual(alarm("G:cam1:SizeX"), ("WRITE", "INVALID"), "writes are refused while it is gone")
            self.assertIn("camera disconnected, write refused", kx.caget("G:cam1:StatusMessage_RBV", "-S"))

            camera = self.start_camera()
            kx.caput("G:cam1:Reset", 1, "-w", "60")
            for pv in read_backs:
                kx.wait_for(lambda: alarm(pv) == ("NO_ALARM", "NO_ALARM"), 30, "%s without alarm" % pv)
            self.assertEqual(kx.caget("G:cam1:SizeX_RBV"), "512")

            kx.caput("G:cam1:ImageMode", "Continuous")
            kx.caput("G:cam1:Acquire", 1, wait=False)
            start = int(kx.caget("G:cam1:ArrayCounter_RBV"))
            kx.wait_for(lambda: int(kx.caget("G:cam1:ArrayCounter_RBV")) >= start + 5, 30, "frames after the reset")
            kx.caput("G:cam1:Acquire", 0)
            self.assertEqual(alarm("G:cam1:ArrayCounter_RBV"), ("NO_ALARM", "NO_ALARM"))

            # A multiple acquisition that the loss ends: its put with completion
            # ends, in alarm, and the status message says why.
            kx.caput("G:cam1:ImageMode", "Multiple")
            kx.caput("G:cam1:NumImages", 100000)
            put = subprocess.Popen([os.path.join(kx.EPICS_BIN, "caput"), "-c", "-w", "60", "G:cam1:Acquire", "1"],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            try:
                kx.wait_for(lambda: kx.caget("G:cam1:StatusMessage_RBV", "-S") == "Acquiring", 30, "Acquiring")
                camera.kill()
                camera.wait()
                camera.stdout.close()
                out, _ = put.communicate(timeout=90)
            finally:
                if put.poll() is None:
                    put.kill()
                    put.communicate()
            self.assertNotIn("timed out", out)
            self.assertEqual(alarm("G:cam1:AcquireBusy"), ("READ", "INVALID"))
            self.assertEqual(kx.caget("G:cam1:Acquire_RBV"), "Done")
            self.assertTrue(kx.caget("G:cam1:StatusMessage_RBV", "-S").startswith(
                "Camera lost: the acquisition ended after "))
        finally:
            if camera.poll() is None:
                camera.kill()
                camera.wait()
            if not camera.stdout.closed:
                camera.stdout.close()
            status = ioc.stop()
            output = ioc.output()
            ioc.cleanup()
        self.assertEqual(status, 0, output)


class GigeCameraChoices(unittest.TestCase):
    """Choice lists on the GigE Vision simulated camera given nodes of the
    test's own: an enumeration of more choices than an mbbo/mbbi holds, and one
    whose third entry is there only while another feature is non-zero."""

    ENTRIES = ["Choice%02d" % i for i in range(20)]

    @staticmethod
    def register(name, address):
        return ('\t<IntReg Name="%s" NameSpace="Custom">\n\t\t<Address>%s</Address>\n\t\t<Length>4</Length>\n'
                '\t\t<AccessMode>RW</AccessMode>\n\t\t<pPort>Device</pPort>\n\t\t<Sign>Unsigned</Sign>\n'
                '\t\t<Endianess>BigEndian</Endianess>\n\t</IntReg>\n' % (name, address))

    @staticmethod
    def entry(name, value, available=None):
        condition = "\t\t\t<pIsAvailable>%s</pIsAvailable>\n" % available if available else ""
        return ('\t\t<EnumEntry Name="%s" NameSpace="Custom">\n%s\t\t\t<Value>%d</Value>\n\t\t</EnumEntry>\n'
                % (name, condition, value))

    @classmethod
    def camera_xml(cls, directory):
        xml = subprocess.run([kx.TOOLS["choices"], "--xml"], capture_output=True, text=True, check=True).stdout
        many = "".join(cls.entry(name, value) for value, name in enumerate(cls.ENTRIES))
        nodes = ('\t<Enumeration Name="KxManyChoices" NameSpace="Custom">\n' + many +
                 '\t\t<pValue>KxManyChoicesRegister</pValue>\n\t</Enumeration>\n' +
                 cls.register("KxManyChoicesRegister", "0x400") +
                 '\t<Enumeration Name="KxFewChoices" NameSpace="Custom">\n' + cls.entry("First", 0) +
                 cls.entry("Second", 1) + cls.entry("Extra", 2, "KxExtraAvailable") +
                 '\t\t<pValue>KxFewChoicesRegister</pValue>\n\t</Enumeration>\n' +
                 cls.register("KxFewChoicesRegister", "0x404") +
                 '\t<Integer Name="KxExtraAvailable" NameSpace="Custom">\n\t\t<pValue>KxExtraAvailableRegister</pValue>\n'
                 '\t\t<Min>0</Min>\n\t\t<Max>1</Max>\n\t</Integer>\n' +
                 cls.register("KxExtraAvailableRegister", "0x408"))
        assert "</RegisterDescription>" in xml
        path = os.path.join(directory, "camera.xml")
        with open(path, "w") as f:
            f.write(xml.replace("</RegisterDescription>", nodes + "</RegisterDescription>"))
        return path

    @classmethod
    def setUpClass(cls):
        cls.ioc = kx.Ioc("")
        cls.camera = subprocess.Popen([kx.TOOLS["camera"], "GV02", cls.camera_xml(cls.ioc.dir)],
                                      stdout=subprocess.PIPE, text=True)
        if cls.camera.stdout.readline().strip() != "ready":
            cls.tearDownClass()
            raise AssertionError("the GigE Vision simulated camera did not start")
        cls.ioc.send("""
aravisConfig("GV2", "Aravis-Fake-GV02", 1, 0, 0, 0)
dbLoadRecords("$(DB)/kxFeatureE.template", "P=C:,R=feat:,PORT=GV2,FEATURE=KxManyChoices")
dbLoadRecords("$(DB)/kxFeatureE.template", "P=C:,R=feat:,PORT=GV2,FEATURE=KxFewChoices")
dbLoadRecords("$(DB)/kxFeatureI.template", "P=C:,R=feat:,PORT=GV2,FEATURE=KxExtraAvailable")
iocInit
""")
        kx.wait_for(lambda: kx.caget("C:feat:KxManyChoices_RBV") == "Choice00", 60, "the IOC on the GigE camera")

    @classmethod
    def tearDownClass(cls):
        cls.camera.kill()
        cls.camera.wait()
        cls.camera.stdout.close()
        cls.ioc.stop_and_check()

    def test_more_than_sixteen_choices_show_the_first_sixteen_and_say_so_once(self):
        pvs = ["C:feat:KxManyChoices", "C:feat:KxManyChoices_RBV"]
        for pv in pvs:
            with self.subTest(record=pv):
                self.assertEqual(choices(pv), self.ENTRIES[:16])
        for written in ("Choice03", "Choice15"):
            kx.caput(pvs[0], written)
            kx.wait_for(lambda: kx.caget(pvs[1]) == written, 10, "%s on the read-back" % written)
            self.assertEqual(kx.caget(pvs[0]), written)
        said = [l for l in self.ioc.output().splitlines() if "choices" in l]
        for pv in pvs:
            with self.subTest(record=pv):
                lines = [l for l in said if l.startswith(pv + " ")]
                self.assertEqual(len(lines), 1, said)
                self.assertIn("the parameter has more than 16 choices; the record shows the first 16", lines[0])

    def test_records_take_the_choices_the_camera_offers_now(self):
        pvs = ["C:feat:KxFewChoices", "C:feat:KxFewChoices_RBV"]
        # Each step: the value written to KxExtraAvailable, the choices offered then.
        for available, offered in [(0, ["First", "Second"]), (1, ["First", "Second", "Extra"]),
                                   (0, ["First", "Second"])]:
            with self.subTest(available=available):
                kx.caput("C:feat:KxExtraAvailable", available)
                for pv in pvs:
                    kx.wait_for(lambda: choices(pv) == offered, 10, "%s offering %s" % (pv, offered))
        kx.caput("C:feat:KxExtraAvailable", 1)
        kx.caput(pvs[0], "Extra")
        kx.wait_for(lambda: kx.caget(pvs[1]) == "Extra", 10, "the new choice taken")
        kx.caput(pvs[0], "First")
        kx.caput("C:feat:KxExtraAvailable", 0)


class GigeCameraRestart(unittest.TestCase):
    def start_ioc(self):
        ioc = kx.Ioc("""
aravisConfig("GV3", "Aravis-Fake-GV03", 1, 0, 0, 0)
dbLoadRecords("$(DB)/kxDetector.template", "P=R:,R=cam1:,PORT=GV3")
dbLoadRecords("$(DB)/kxFeatureI.template", "P=R:,R=feat:,PORT=GV3,FEATURE=KxExtraAvailable")
iocInit
""", cwd=self.dir)
        kx.wait_for(lambda: kx.caget("R:cam1:Model_RBV") != "", 60, "the IOC on the GigE camera")
        return ioc

    def stop_ioc(self, ioc):
        status = ioc.stop()
        self.assertEqual(status, 0, ioc.output())

    def test_a_restarted_ioc_shows_what_the_camera_holds_and_writes_nothing(self):
        self.dir = tempfile.mkdtemp(prefix="kxioc-restart-")
        camera = subprocess.Popen([kx.TOOLS["camera"], "GV03", GigeCameraChoices.camera_xml(self.dir)],
                                  stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(camera.stdout.readline().strip(), "ready")
            first = self.start_ioc()
            try:
                # Settings away from the camera's start values and from the records' own (0).
                for pv, value in [("R:cam1:SizeX", 256), ("R:cam1:BinY", 2), ("R:feat:KxExtraAvailable", 1)]:
                    kx.caput(pv, value)
                    kx.wait_for(lambda: kx.caget(pv + "_RBV") == str(value), 10, "%s_RBV %s" % (pv, value))
            finally:
                self.stop_ioc(first)
            second = self.start_ioc()
            try:
                for pv, value in [("R:cam1:SizeX", 256), ("R:cam1:BinY", 2), ("R:feat:KxExtraAvailable", 1)]:
                    with self.subTest(record=pv):
                        self.assertEqual(kx.caget(pv), str(value), "the setting starts from the camera")
                        self.assertEqual(kx.caget(pv + "_RBV"), str(value), "and nothing was written at iocInit")
            finally:
                self.stop_ioc(second)
        finally:
            camera.kill()
            camera.wait()
            camera.stdout.close()
            shutil.rmtree(self.dir, ignore_errors=True)

class AccessSecurity(unittest.TestCase):
    """The example access security file (iocBoot/iocAravis/kx.acf) on both
    protocols: reads for all, settings written only by its users from its
    hosts, read-backs by no one; a site file without the read-back group."""

    ACF = os.path.join(kx.TOP, "iocBoot", "iocAravis", "kx.acf")

    def start(self, setup):
        ioc = kx.Ioc(setup + """
aravisConfig("ARV1", "Fake_1", 1, 0, 0, 0)
dbLoadRecords("$(DB)/kxDetector.template", "P=T:,R=cam1:,PORT=ARV1")
iocInit
""")
        self.addCleanup(ioc.cleanup)
        kx.wait_for(lambda: kx.caget(P + "Manufacturer_RBV") == "Aravis", 60, "the IOC to serve its records")
        return ioc

    def put(self, tool, pv, value):
        """Whether the put was allowed, and the error it printed."""
        args = [os.path.join(kx.EPICS_BIN, tool)] + (["-w", "10"] if tool == "pvput" else []) + [pv, value]
        result = subprocess.run(args, capture_output=True, text=True, timeout=30)
        return result.returncode == 0, result.stderr

    def test_writes_only_by_the_named_users_from_the_named_hosts(self):
        import getpass
        import socket
        me, host = getpass.getuser(), socket.gethostname()
        denied = {"caput": "Write access denied", "pvput": "Put not permitted"}
        for writers, allowed in ((me, True), ("nobody", False)):
            with self.subTest(writers=writers):
                ioc = self.start('asSetSubstitutions("WRITER=%s,CONSOLE=%s")\nasSetFilename("%s")\n'
                                 % (writers, host, self.ACF))
                try:
                    tools = (("caput", "0.02"),) if os.environ.get("KX_NO_PVA_CLIENTS") else (
                        ("caput", "0.02"), ("pvput", "0.03"))
                    for tool, exposure in tools:
                        ok, error = self.put(tool, P + "AcquireTime", exposure)
                        self.assertEqual(ok, allowed, error)
                        if not allowed:
                            self.assertIn(denied[tool], error)
                        if allowed:
                            kx.wait_for(lambda: float(kx.caget(P + "AcquireTime_RBV")) == float(exposure), 10,
                                        "AcquireTime_RBV %s" % exposure)
                        ok, error = self.put(tool, P + "AcquireTime_RBV", "5")
                        self.assertFalse(ok)
                        self.assertIn(denied[tool], error)
                    self.assertNotEqual(kx.caget(P + "AcquireTime_RBV"), "5")
                    # Reloading would hang the shell: refused with the reason, the shell goes on.
                    ioc.send("asInit\necho after-reload")
                    ioc.wait_output(r"\nafter-reload")
                    self.assertIn("asInit: access security cannot be reloaded while the IOC runs", ioc.output())
                finally:
                    self.assertEqual(ioc.stop(), 1, "the refused asInit fails the script:\n" + ioc.output())

    def test_a_site_file_without_the_read_back_group_is_named(self):
        acf = os.path.join(tempfile.mkdtemp(prefix="kx-acf-"), "site.acf")
        self.addCleanup(shutil.rmtree, os.path.dirname(acf), True)
        with open(acf, "w") as f:
            f.write("ASG(DEFAULT) {\n    RULE(1, READ)\n    RULE(1, WRITE)\n}\n")
        ioc = self.start('asSetFilename("%s")\n' % acf)
        try:
            line = ioc.wait_output(r"devAsyn: the access security file defines no ASG\(KX_READONLY\): (\d+) "
                                   r"read-back records are in DEFAULT")
            self.assertGreater(int(line.group(1)), 20)
            self.assertTrue(self.put("caput", P + "Model_RBV", "hacked")[0], "the site's file decides")
        finally:
            self.assertEqual(ioc.stop(), 0)


if __name__ == "__main__":
    rest = kx.configure(sys.argv[1:])
    unittest.main(argv=[sys.argv[0], "-v", *rest])
