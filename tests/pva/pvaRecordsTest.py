"""The driver's records over pvAccess, and its frames as NTNDArray, in kxioc
itself (base's qsrv beside the image channel), driven by base's pvget, pvput
and pvmonitor.

Run by ctest inside a private network namespace:
  pvaRecordsTest.py --kxioc K --epics-bin B --tool choices=H
"""
import json
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "records"))
import kxiocFixture as kx  # noqa: E402

P = "T:cam1:"
FEAT = "T:feat:"
IMAGE = "T:Pva1:Image"
NTSCALAR = "epics:nt/NTScalar:1.0"
NTENUM = "epics:nt/NTEnum:1.0"


def pvget(pv):
    """The whole structure pvget prints, as a dict (its JSON output)."""
    # pvAccess's own notes (an interface it cannot list) come first, on the same stream.
    out = kx.tool("pvget", "-w", "10", "-M", "json", pv)
    line = next((l for l in out.splitlines() if l.startswith(pv + " ")), None)
    if line is None:
        raise AssertionError("pvget %s printed: %s" % (pv, out[:500]))
    # pvData prints non-finite doubles as C does, which JSON spells otherwise.
    text = re.sub(r"(?<![\w\"])-?nan\b", "NaN", line[len(pv) + 1:])
    text = re.sub(r"(?<![\w\"])(-?)inf\b", r"\1Infinity", text)
    return json.loads(text)


def normative_type(pv):
    """The type id of the channel: the first line of pvget -v, after the name."""
    out = kx.tool("pvget", "-w", "10", "-v", pv)
    return next(l for l in out.splitlines() if l.startswith(pv + " ")).split()[-1]


def value(pv):
    """The value; for an NTEnum the name of its choice."""
    v = pvget(pv)["value"]
    return v["choices"][v["index"]] if isinstance(v, dict) else v


def same(a, b):
    """Equal; numbers to a part in 1e9 (a camera's clamped value passes through its own units)."""
    if isinstance(a, (int, float)) and isinstance(b, (int, float)) and not isinstance(a, bool):
        return abs(a - b) <= 1e-9 * max(1.0, abs(b))
    return a == b


def pvput(pv, v):
    return kx.tool("pvput", "-w", "10", pv, v)


def pvmonitor_value(words):
    # "NAME DATE TIME VALUE", an enumeration's value as "(INDEX) CHOICE" and a
    # record never processed with "<undefined>" for its time.
    return words[-1] if len(words) >= 3 else None


def Monitor(*pvs):
    return kx.Monitor("pvmonitor", pvs, pvmonitor_value)


class PvaRecords(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ioc = kx.Ioc("""
aravisConfig("ARV1", "Fake_1", 1, 0, 0, 0)
dbLoadRecords("$(DB)/kxDetector.template", "P=T:,R=cam1:,PORT=ARV1")
dbLoadRecords("$(DB)/kxGenICam.template", "P=T:,R=cam1:,PORT=ARV1")
dbLoadRecords("$(DB)/kxFeatureD.template", "P=T:,R=feat:,PORT=ARV1,FEATURE=ExposureTimeAbs")
dbLoadRecords("$(DB)/kxFeatureI.template", "P=T:,R=feat:,PORT=ARV1,FEATURE=Width")
dbLoadRecords("$(DB)/kxFeatureE.template", "P=T:,R=feat:,PORT=ARV1,FEATURE=PixelFormat")
pvaImageConfig("ARV1", "T:Pva1:Image")
iocInit
""")
        kx.wait_for(lambda: value(P + "Manufacturer_RBV") == "Aravis", 60, "the IOC to serve its records")

    @classmethod
    def tearDownClass(cls):
        cls.ioc.stop_and_check()

    def test_records_are_normative_types_with_alarm_time_display_and_control(self):
        entries = subprocess.run([kx.TOOLS["choices"], "Fake_1", "PixelFormat"], capture_output=True,
                                 text=True, check=True).stdout.split()
        # record, its type, its value, fields of display beyond the value's
        cases = [
            (P + "AcquireTime_RBV", NTSCALAR, lambda v: isinstance(v, float) and v > 0, {"units": "s", "precision": 6}),
            (P + "SizeX_RBV", NTSCALAR, lambda v: v == 512, {"units": ""}),
            (P + "Manufacturer_RBV", NTSCALAR, lambda v: v == "Aravis", {}),
            (P + "ImageMode_RBV", NTENUM, lambda v: v == {"index": 2, "choices": ["Single", "Multiple", "Continuous"]},
             None),
            (P + "PixelFormat_RBV", NTENUM, lambda v: v["choices"] == entries and v["choices"][v["index"]] == "Mono8",
             None),
        ]
        for pv, nt, check, display in cases:
            with self.subTest(record=pv):
                self.assertEqual(normative_type(pv), nt)
                s = pvget(pv)
                self.assertTrue(check(s["value"]), s["value"])
                self.assertEqual(s["alarm"], {"severity": 0, "status": 0, "message": "NO_ALARM"})
                self.assertGreater(s["timeStamp"]["secondsPastEpoch"], 631152000, "processed: a time of its own")
                if display is None:
                    self.assertNotIn("display", s, "an NTEnum has its choices instead")
                    continue
                for key, want in display.items():
                    self.assertEqual(s["display"][key], want)
                self.assertIn("control", s)
                if nt == NTSCALAR and not isinstance(s["value"], str):
                    self.assertIn("valueAlarm", s)

    def test_pvput_of_a_setting_reaches_the_camera(self):
        # setting, written, what the camera made of it: on the setting's
        # read-back and on a record reading the camera's own node; the start
        # value is put back after each.
        cases = [
            ("AcquireTime", "100", 10.0, FEAT + "ExposureTimeAbs_RBV"),  # the camera's longest exposure
            ("AcquireTime", "0.02", 0.02, FEAT + "ExposureTimeAbs_RBV"),
            ("SizeX", "320", 320, FEAT + "Width_RBV"),
            ("PixelFormat", "Mono16", "Mono16", FEAT + "PixelFormat_RBV"),  # an NTEnum by choice
            ("PixelFormat", "5", "RGB8", FEAT + "PixelFormat_RBV"),  # and by index
        ]
        for setting, written, want, node in cases:
            with self.subTest(setting=setting, written=written):
                start = value(P + setting + "_RBV")
                try:
                    pvput(P + setting, written)
                    kx.wait_for(lambda: same(value(P + setting + "_RBV"), want), 10, "%s_RBV %s" % (setting, want))
                    self.assertTrue(same(value(node), want), "%s: %s" % (node, value(node)))
                    kx.wait_for(lambda: same(value(P + setting), want), 10, "the setting shows the camera's value")
                finally:
                    pvput(P + setting, str(start))
                    kx.wait_for(lambda: same(value(P + setting + "_RBV"), start), 10,
                                "%s back to %s" % (setting, start))

    def test_pvput_of_a_state_past_the_choices_is_refused_and_changes_nothing(self):
        # Base's mbbo would send it as raw value 0: the first entry.
        for setting, index in (("ImageMode", "4"), ("PixelFormat", "12")):
            with self.subTest(setting=setting):
                start = pvget(P + setting)["value"]["index"]
                self.assertNotEqual(start, 0, "the test needs a setting off its first entry")
                kx.tool("pvput", "-w", "10", P + setting, index, check=False)
                s = pvget(P + setting)
                self.assertEqual(s["value"]["index"], start)
                self.assertEqual(s["alarm"]["severity"], 3, s["alarm"])
                self.assertEqual(pvget(P + setting + "_RBV")["value"]["index"], start)

    def test_pvput_to_a_read_back_is_not_permitted(self):
        for pv, put in ((P + "Model_RBV", "hacked"), (P + "SizeX_RBV", "9"), (P + "ImageMode_RBV", "0")):
            with self.subTest(record=pv):
                before = pvget(pv)["value"]
                result = subprocess.run([os.path.join(kx.EPICS_BIN, "pvput"), "-w", "10", pv, put],
                                        capture_output=True, text=True, timeout=30)
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertIn("Put not permitted", result.stderr)
                self.assertEqual(pvget(pv)["value"], before)

    def test_a_blocking_pvput_to_acquire_ends_with_the_acquisition(self):
        import time
        start = {name: str(value(P + name + "_RBV")) for name in ("FrameRate", "ImageMode", "NumImages")}
        self.addCleanup(lambda: [pvput(P + name, v) for name, v in start.items()])
        pvput(P + "FrameRate", "10")
        pvput(P + "ImageMode", "Multiple")
        pvput(P + "NumImages", "8")
        before = value(P + "ArrayCounter_RBV")
        began = time.monotonic()
        kx.tool("pvput", "-w", "30", "-r", "record[block=true]", P + "Acquire", "1")
        self.assertGreaterEqual(time.monotonic() - began, 0.7 * 0.9, "8 frames at 10 frames/s")
        kx.wait_for(lambda: value(P + "ArrayCounter_RBV") == before + 8, 5, "ArrayCounter_RBV at the 8th frame")

    def test_pvmonitor_of_read_backs_sees_every_count_and_the_end(self):
        start = {name: str(value(P + name + "_RBV")) for name in ("AcquirePeriod", "ImageMode", "NumImages")}
        self.addCleanup(lambda: [pvput(P + name, v) for name, v in start.items()])
        pvput(P + "AcquirePeriod", "0.05")
        pvput(P + "ImageMode", "Multiple")
        pvput(P + "NumImages", "5")
        pvput(P + "ArrayCounter", "0")
        kx.wait_for(lambda: value(P + "ArrayCounter_RBV") == 0, 10, "the counter reset")
        monitor = Monitor(P + "ArrayCounter_RBV", P + "Acquire_RBV")
        try:
            kx.wait_for(lambda: monitor.values(P + "ArrayCounter_RBV") and monitor.values(P + "Acquire_RBV"), 20,
                        "pvmonitor's first updates")
            pvput(P + "Acquire", "1")
            kx.wait_for(lambda: monitor.values(P + "Acquire_RBV")[-1:] == ["Done"] and
                        monitor.values(P + "ArrayCounter_RBV")[-1:] == ["5"], 30, "five frames and the end")
        finally:
            monitor.stop()
        self.assertEqual(monitor.values(P + "ArrayCounter_RBV"), ["0", "1", "2", "3", "4", "5"], monitor.lines)
        self.assertEqual(monitor.values(P + "Acquire_RBV"), ["Done", "Acquire", "Done"], monitor.lines)

    def test_frames_follow_the_pixel_format_put_over_pvaccess(self):
        # pixel format, the value's length per pixel, bytes per value, dims, ColorMode
        cases = [
            ("Mono8", 1, 1, [64, 32], 0),
            ("Mono16", 1, 2, [64, 32], 0),
            ("RGB8", 3, 1, [3, 64, 32], 2),
        ]
        start = {name: str(value(P + name + "_RBV")) for name in ("PixelFormat", "SizeX", "SizeY", "ImageMode")}
        try:
            pvput(P + "SizeX", "64")
            pvput(P + "SizeY", "32")
            pvput(P + "ImageMode", "Single")
            for fmt, per_pixel, size, dims, color in cases:
                with self.subTest(format=fmt):
                    pvput(P + "PixelFormat", fmt)
                    kx.wait_for(lambda: value(P + "PixelFormat_RBV") == fmt, 10, "PixelFormat_RBV " + fmt)
                    before = pvget(IMAGE)["timeStamp"]
                    pvput(P + "Acquire", "1")
                    frame = kx.wait_for(lambda: (lambda f: f if f["timeStamp"] != before else None)(pvget(IMAGE)),
                                        30, "the frame on " + IMAGE)
                    kx.wait_for(lambda: value(P + "ArrayCounter_RBV") == frame["uniqueId"], 10,
                                "ArrayCounter_RBV at the frame's unique id %d" % frame["uniqueId"])
                    self.assertEqual(len(frame["value"]), 64 * 32 * per_pixel)
                    self.assertEqual(frame["uncompressedSize"], 64 * 32 * per_pixel * size)
                    self.assertEqual([d["size"] for d in frame["dimension"]], dims)
                    attributes = {a["name"]: a["value"] for a in frame["attribute"]}
                    self.assertEqual(attributes["ColorMode"], color)
                    self.assertEqual(normative_type(IMAGE), "epics:nt/NTNDArray:1.0")
        finally:
            for name in ("ImageMode", "PixelFormat", "SizeY", "SizeX"):
                pvput(P + name, start[name])



class NoPvaInterface(unittest.TestCase):
    """An IOC whose pvAccess server finds no interface to serve (a host whose
    network is down, a container with only loopback, without the loopback
    settings): its server cannot start, everything else must run."""

    def test_the_camera_streams_over_channel_access_and_a_line_says_why_pvaccess_does_not(self):
        saved = os.environ.get("EPICS_PVAS_INTF_ADDR_LIST")
        os.environ["EPICS_PVAS_INTF_ADDR_LIST"] = ""  # nothing named: pvAccess looks for interfaces itself
        try:
            ioc = kx.Ioc("""
aravisConfig("ARV1", "Fake_1", 1, 0, 0, 0)
dbLoadRecords("$(DB)/kxDetector.template", "P=T:,R=cam1:,PORT=ARV1")
iocInit
""")
        finally:
            if saved is None:
                del os.environ["EPICS_PVAS_INTF_ADDR_LIST"]
            else:
                os.environ["EPICS_PVAS_INTF_ADDR_LIST"] = saved
        try:
            ioc.wait_output(r"iocRun: All initialization complete", 60)
            line = ioc.wait_output(r"pvAccess server could not start: (.*)\n").group(0)
            self.assertIn("No (specified) network interface(s) available. Channel Access and the drivers run "
                          "without it", line)
            kx.wait_for(lambda: kx.caget(P + "Manufacturer_RBV") == "Aravis", 60, "the records over Channel Access")
            kx.caput(P + "Acquire", 1, wait=False)
            kx.wait_for(lambda: int(kx.caget(P + "ArrayCounter_RBV")) > 5, 30, "frames")
            kx.caput(P + "Acquire", 0)
        finally:
            status = ioc.stop()
            output = ioc.output()
            ioc.cleanup()
        self.assertEqual(status, 0, output)
        self.assertNotIn("c++ error", output)

if __name__ == "__main__":
    rest = kx.configure(sys.argv[1:])
    unittest.main(argv=[sys.argv[0], "-v", *rest])
