"""The shutter records and the settings bound to camera features, as generic
detector clients drive them.

EpicsShutter (Fake_1): ShutterMode "EPICS PV" with ShutterOpenEPICS and
ShutterCloseEPICS pointed at two soft records that count what reaches them; a
multiple acquisition with a put with completion, then the times: the open
before the first frame by at least the open delay, the close after the last
frame, the put's end at least the close delay after the close. Time stamps are
the IOC's (record processing) and the client's clock, one machine.

OutputLine (the GigE Vision simulated camera, with a description of the
test's own that has LineSelector/LineMode/LineSource over per-line registers,
ReverseX/Y, DeviceTemperature and a temperature setpoint): "Detector output"
sets the first line able to output to follow the exposure, sets it again when
the camera comes back, and gives it back when left; ReverseX/Y and
Temperature reach their nodes.

Run by ctest inside a private network namespace:
  shutterRecordsTest.py --kxioc K --epics-bin B --tool camera=C --tool choices=H [Class]
"""
import os
import subprocess
import sys
import threading
import time
import unittest

import kxiocFixture as kx

CAM = "T:cam1:"
OPEN_DELAY = 0.6
CLOSE_DELAY = 0.8

COUNTERS = """
record(calc, "T:sh:Opens") {
    field(CALC, "VAL+1")
}
record(calc, "T:sh:Closes") {
    field(CALC, "VAL+1")
}
"""


def alarm(pv):
    words = kx.tool("caget", "-a", "-w", "10", pv).split()
    if len(words) >= 5 and words[-1] in ("MINOR", "MAJOR", "INVALID"):
        return words[-2], words[-1]
    return "NO_ALARM", "NO_ALARM"


class Stamps:
    """Every update of some records with its IOC time stamp, from pyepics monitors."""

    def __init__(self, pvs):
        import epics
        self.lock = threading.Lock()
        self.seen = {pv: [] for pv in pvs}
        self.pvs = [epics.PV(pv, callback=self.note, auto_monitor=True) for pv in pvs]
        for pv in self.pvs:
            if not pv.wait_for_connection(timeout=20):
                raise AssertionError("no connection to " + pv.pvname)

    def note(self, pvname=None, value=None, timestamp=None, **kw):
        with self.lock:
            self.seen[pvname].append((value, timestamp))

    def since(self, pv, t):
        with self.lock:
            return [(v, ts) for v, ts in self.seen[pv] if ts >= t]

    def close(self):
        for pv in self.pvs:
            pv.clear_callbacks()
            pv.disconnect()


class EpicsShutter(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ioc = kx.Ioc("")
        with open(os.path.join(cls.ioc.dir, "counters.db"), "w") as f:
            f.write(COUNTERS)
        cls.ioc.send("""
aravisConfig("ARV1", "Fake_1", 1, 0, 0, 0)
dbLoadRecords("$(DB)/kxDetector.template", "P=T:,R=cam1:,PORT=ARV1")
dbLoadRecords("counters.db")
iocInit
""")
        kx.wait_for(lambda: kx.caget(CAM + "PortName_RBV") == "ARV1", 60, "the IOC to serve its records")
        kx.caput(CAM + "ShutterOpenEPICS.OUT", "T:sh:Opens.PROC PP")
        kx.caput(CAM + "ShutterCloseEPICS.OUT", "T:sh:Closes.PROC PP")
        kx.caput(CAM + "ShutterMode", "EPICS PV")
        cls.stamps = Stamps(["T:sh:Opens", "T:sh:Closes", CAM + "ArrayCounter_RBV", CAM + "ShutterStatus_RBV"])

    @classmethod
    def tearDownClass(cls):
        cls.stamps.close()
        cls.ioc.stop_and_check()

    def counts(self):
        return int(float(kx.caget("T:sh:Opens"))), int(float(kx.caget("T:sh:Closes")))

    def test_an_acquisition_opens_before_its_first_frame_and_ends_after_the_close_delay(self):
        import epics
        for setting, value in (("ShutterOpenDelay", OPEN_DELAY), ("ShutterCloseDelay", CLOSE_DELAY)):
            kx.caput(CAM + setting, value)
            self.assertEqual(float(kx.caget(CAM + setting + "_RBV")), value)
        kx.caput(CAM + "ImageMode", "Multiple")
        kx.caput(CAM + "NumImages", 3)
        opens, closes = self.counts()
        start = time.time()
        self.assertEqual(epics.caput(CAM + "Acquire", 1, wait=True, timeout=30), 1)
        done = time.time()

        kx.wait_for(lambda: self.counts() == (opens + 1, closes + 1), 10, "one open and one close")
        opened = self.stamps.since("T:sh:Opens", start)[-1][1]
        closed = self.stamps.since("T:sh:Closes", start)[-1][1]
        frames = [ts for _, ts in self.stamps.since(CAM + "ArrayCounter_RBV", start)]
        self.assertEqual(len(frames), 3, "three frames")
        self.assertGreaterEqual(frames[0] - opened, OPEN_DELAY, "the camera starts after the open delay")
        self.assertGreaterEqual(closed, frames[-1], "the close comes after the last frame")
        self.assertGreaterEqual(done - closed, CLOSE_DELAY, "the put ends after the close delay")
        self.assertEqual(alarm(CAM + "AcquireBusy"), ("NO_ALARM", "NO_ALARM"))
        # By default the status follows the state commanded.
        states = [v for v, _ in self.stamps.since(CAM + "ShutterStatus_RBV", start)]
        self.assertEqual(states, [1, 0])
        self.assertEqual(kx.caget(CAM + "ShutterControl_RBV"), "Close")
        self.assertEqual(kx.caget(CAM + "NumExposuresCounter_RBV"), "1")

    def test_a_stop_during_the_open_delay_closes_without_a_frame(self):
        kx.caput(CAM + "ShutterOpenDelay", 3)
        kx.caput(CAM + "ShutterCloseDelay", 0)
        kx.caput(CAM + "ImageMode", "Single")
        opens, closes = self.counts()
        frames = int(kx.caget(CAM + "ArrayCounter_RBV"))
        kx.caput(CAM + "Acquire", 1, wait=False)
        kx.wait_for(lambda: self.counts()[0] == opens + 1, 10, "the open")
        self.assertEqual(kx.caget(CAM + "DetectorState_RBV"), "Waiting")
        kx.caput(CAM + "Acquire", 0)
        kx.wait_for(lambda: self.counts() == (opens + 1, closes + 1), 10, "the close")
        self.assertTrue(kx.nothing_for(lambda: int(kx.caget(CAM + "ArrayCounter_RBV")) != frames, 3.5),
                        "a frame was taken after the stop")
        self.assertEqual(kx.caget(CAM + "Acquire_RBV"), "Done")

    def test_a_new_frame_size_during_the_open_delay_waits_for_the_shutter(self):
        # A setting that restarts a running capture must not start one that
        # waits for the shutter.
        kx.caput(CAM + "ShutterOpenDelay", 2.5)
        kx.caput(CAM + "ShutterCloseDelay", 0)
        kx.caput(CAM + "ImageMode", "Single")
        width = int(kx.caget(CAM + "SizeX_RBV"))
        opens, closes = self.counts()
        frames = int(kx.caget(CAM + "ArrayCounter_RBV"))
        kx.caput(CAM + "Acquire", 1, wait=False)
        kx.wait_for(lambda: self.counts()[0] == opens + 1, 10, "the open")
        opened = time.time()
        kx.caput(CAM + "SizeX", width - 16, wait=True)
        self.assertTrue(kx.nothing_for(lambda: int(kx.caget(CAM + "ArrayCounter_RBV")) != frames,
                                       2.5 - (time.time() - opened) - 0.3),
                        "a frame was taken before the shutter had opened")
        self.assertEqual(kx.caget(CAM + "DetectorState_RBV"), "Waiting")
        kx.wait_for(lambda: int(kx.caget(CAM + "ArrayCounter_RBV")) == frames + 1, 10, "the frame after the delay")
        self.assertEqual(int(kx.caget(CAM + "ArraySizeX_RBV")), width - 16)
        kx.wait_for(lambda: self.counts() == (opens + 1, closes + 1), 10, "the close")
        kx.caput(CAM + "SizeX", width, wait=True)

    def test_control_by_hand_and_the_mode_left_closes(self):
        kx.caput(CAM + "ShutterOpenDelay", 0)
        opens, closes = self.counts()
        kx.caput(CAM + "ShutterControl", "Open")
        kx.wait_for(lambda: kx.caget(CAM + "ShutterStatus_RBV") == "Open", 10, "the shutter open")
        self.assertEqual(self.counts(), (opens + 1, closes))
        self.assertEqual(kx.caget(CAM + "ShutterControl_RBV"), "Open")
        # Left open by hand, the shutter is closed when the driver stops driving it.
        kx.caput(CAM + "ShutterMode", "None")
        kx.wait_for(lambda: self.counts() == (opens + 1, closes + 1), 10, "the close")
        self.assertEqual(kx.caget(CAM + "ShutterStatus_RBV"), "Closed")
        kx.caput(CAM + "ShutterMode", "EPICS PV")
        # Refusals: a mode change while acquiring, a negative delay.
        kx.caput(CAM + "ImageMode", "Continuous")
        try:
            kx.caput(CAM + "Acquire", 1, wait=False)
            kx.wait_for(lambda: kx.caget(CAM + "Acquire_RBV") == "Acquire", 10, "the acquisition")
            kx.caput(CAM + "ShutterMode", "None")
            self.assertEqual(alarm(CAM + "ShutterMode"), ("WRITE", "INVALID"))
            self.assertIn("cannot change during an acquisition", kx.caget(CAM + "StatusMessage_RBV", "-S"))
            self.assertEqual(kx.caget(CAM + "ShutterMode_RBV"), "EPICS PV")
        finally:
            kx.caput(CAM + "Acquire", 0)
        kx.caput(CAM + "ShutterCloseDelay", -1)
        self.assertEqual(alarm(CAM + "ShutterCloseDelay"), ("WRITE", "INVALID"))
        self.assertIn("the delay must be 0 to 3600 s", kx.caget(CAM + "StatusMessage_RBV", "-S"))


def register(name, address, index=None, length=4, access="RW"):
    selected = '\t\t<pIndex Offset="4">LineSelectorRegister</pIndex>\n' if index else ""
    kind = "FloatReg" if length == 8 else "IntReg"
    sign = "" if length == 8 else "\t\t<Sign>Unsigned</Sign>\n"
    return ('\t<%s Name="%s" NameSpace="Custom">\n\t\t<Address>%s</Address>\n%s\t\t<Length>%d</Length>\n'
            '\t\t<AccessMode>%s</AccessMode>\n\t\t<pPort>Device</pPort>\n%s\t\t<Endianess>BigEndian</Endianess>\n'
            '\t</%s>\n' % (kind, name, address, selected, length, access, sign, kind))


def enumeration(name, entries, value):
    body = "".join('\t\t<EnumEntry Name="%s" NameSpace="Custom">\n\t\t\t<Value>%d</Value>\n\t\t</EnumEntry>\n'
                   % (entry, i) for i, entry in enumerate(entries))
    return ('\t<Enumeration Name="%s" NameSpace="Custom">\n%s\t\t<pValue>%s</pValue>\n\t</Enumeration>\n'
            % (name, body, value))


LINES = ["Line0", "Line1"]
MODES = ["Input", "Output"]
SOURCES = ["Off", "FrameActive", "ExposureActive", "UserOutput0"]


def camera_xml(directory):
    xml = subprocess.run([kx.TOOLS["choices"], "--xml"], capture_output=True, text=True, check=True).stdout
    nodes = (enumeration("LineSelector", LINES, "LineSelectorRegister") + register("LineSelectorRegister", "0x2000") +
             enumeration("LineMode", MODES, "LineModeRegister") + register("LineModeRegister", "0x2010", index=True) +
             enumeration("LineSource", SOURCES, "LineSourceRegister") +
             register("LineSourceRegister", "0x2020", index=True) +
             '\t<Boolean Name="ReverseX" NameSpace="Custom">\n\t\t<pValue>ReverseXRegister</pValue>\n'
             '\t\t<OnValue>1</OnValue>\n\t\t<OffValue>0</OffValue>\n\t</Boolean>\n' +
             register("ReverseXRegister", "0x2030") +
             '\t<Boolean Name="ReverseY" NameSpace="Custom">\n\t\t<pValue>ReverseYRegister</pValue>\n'
             '\t\t<OnValue>1</OnValue>\n\t\t<OffValue>0</OffValue>\n\t</Boolean>\n' +
             register("ReverseYRegister", "0x2034") +
             '\t<Float Name="DeviceTemperature" NameSpace="Custom">\n\t\t<Value>31.5</Value>\n\t</Float>\n' +
             '\t<Float Name="DeviceTemperatureSetpoint" NameSpace="Custom">\n'
             '\t\t<pValue>DeviceTemperatureSetpointRegister</pValue>\n\t\t<Min>-40</Min>\n\t\t<Max>30</Max>\n'
             '\t</Float>\n' + register("DeviceTemperatureSetpointRegister", "0x2040", length=8))
    assert "</RegisterDescription>" in xml
    path = os.path.join(directory, "camera.xml")
    with open(path, "w") as f:
        f.write(xml.replace("</RegisterDescription>", nodes + "</RegisterDescription>"))
    return path


class OutputLine(unittest.TestCase):
    @classmethod
    def start_camera(cls):
        cls.camera = subprocess.Popen([kx.TOOLS["camera"], "GV05", camera_xml(cls.ioc.dir)],
                                      stdout=subprocess.PIPE, text=True)
        if cls.camera.stdout.readline().strip() != "ready":
            cls.tearDownClass()
            raise AssertionError("the GigE Vision simulated camera did not start")

    @classmethod
    def stop_camera(cls):
        cls.camera.kill()
        cls.camera.wait()
        cls.camera.stdout.close()

    def restart_camera(self):
        """Pulls the plug and plugs the camera back in: its registers start at zero."""
        self.stop_camera()
        self.start_camera()

    @classmethod
    def setUpClass(cls):
        cls.ioc = kx.Ioc("")
        cls.start_camera()
        feature = 'dbLoadRecords("$(DB)/kxFeatureE.template", "P=G:,R=feat:,PORT=GV5,FEATURE=%s")\n'
        cls.ioc.send('aravisConfig("GV5", "Aravis-Fake-GV05", 1, 0, 0, 0)\n'
                     'dbLoadRecords("$(DB)/kxDetector.template", "P=G:,R=cam1:,PORT=GV5")\n'
                     'dbLoadRecords("$(DB)/kxAravis.template", "P=G:,R=cam1:,PORT=GV5")\n' +
                     "".join(feature % name for name in ("LineSelector", "LineMode", "LineSource")) + "iocInit\n")
        kx.wait_for(lambda: kx.caget("G:cam1:Model_RBV") != "", 60, "the IOC on the GigE camera")

    @classmethod
    def tearDownClass(cls):
        cls.stop_camera()
        cls.ioc.stop_and_check()

    def line(self):
        """LineSelector, LineMode and LineSource as the camera holds them now."""
        kx.caput("G:cam1:ReadStatus", 1)
        return tuple(kx.caget("G:feat:%s_RBV" % name) for name in ("LineSelector", "LineMode", "LineSource"))

    def test_detector_output_sets_the_line_to_follow_the_exposure_and_gives_it_back(self):
        kx.caput("G:feat:LineSelector", "Line1")
        self.assertEqual(self.line(), ("Line1", "Input", "Off"))
        kx.caput("G:cam1:ShutterMode", "Detector output")
        self.assertEqual(alarm("G:cam1:ShutterMode"), ("NO_ALARM", "NO_ALARM"), kx.caget("G:cam1:StatusMessage_RBV", "-S"))
        self.assertEqual(kx.caget("G:cam1:ShutterMode_RBV"), "Detector output")
        self.assertEqual(self.line(), ("Line0", "Output", "ExposureActive"))
        self.assertIn("output line Line0 follows ExposureActive", kx.caget("G:cam1:StatusMessage_RBV", "-S"))
        # The line drives the shutter: no command by hand; open while acquiring.
        kx.caput("G:cam1:ShutterControl", "Open")
        self.assertEqual(alarm("G:cam1:ShutterControl"), ("WRITE", "INVALID"))
        self.assertIn("opens and closes the shutter with each exposure", kx.caget("G:cam1:StatusMessage_RBV", "-S"))
        kx.caput("G:cam1:ImageMode", "Continuous")
        try:
            kx.caput("G:cam1:Acquire", 1, wait=False)
            kx.wait_for(lambda: kx.caget("G:cam1:ShutterStatus_RBV") == "Open", 10, "the shutter open")
        finally:
            kx.caput("G:cam1:Acquire", 0)
        kx.wait_for(lambda: kx.caget("G:cam1:ShutterStatus_RBV") == "Closed", 10, "the shutter closed")
        # A camera that comes back with its own line settings has the line set again.
        self.restart_camera()
        kx.caput("G:cam1:Reset", 1, "-w", "60")
        kx.wait_for(lambda: self.line() == ("Line0", "Output", "ExposureActive"), 30, "the line set again")
        self.assertEqual(kx.caget("G:cam1:ShutterMode_RBV"), "Detector output")
        kx.caput("G:cam1:ShutterMode", "None")
        self.assertEqual(self.line(), ("Line0", "Input", "Off"))

    def test_reverse_and_temperature_reach_their_nodes(self):
        # setting, value put, read-back record, value shown after
        rows = [
            ("ReverseX", "Yes", "ReverseX_RBV", "Yes"),
            ("ReverseX", "No", "ReverseX_RBV", "No"),
            ("ReverseY", "Yes", "ReverseY_RBV", "Yes"),
            ("Temperature", "-20", "Temperature_RBV", "-20"),
            ("Temperature", "-100", "Temperature_RBV", "-40"),  # clamped to the node's minimum
        ]
        for setting, value, readback, shown in rows:
            with self.subTest(setting=setting, value=value):
                kx.caput("G:cam1:" + setting, value)
                kx.wait_for(lambda: kx.caget("G:cam1:" + readback) == shown, 10, "%s %s" % (readback, shown))
        self.assertEqual(kx.caget("G:cam1:TemperatureActual"), "31.5")
        kx.caput("G:cam1:ReverseY", "No")


if __name__ == "__main__":
    rest = kx.configure(sys.argv[1:])
    unittest.main(argv=[sys.argv[0], "-v", *rest])
