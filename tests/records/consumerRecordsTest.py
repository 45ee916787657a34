"""A frame consumer's records as generic detector clients use them: the image
array port at T:image1: (kxImage.template with kxConsumer.template) on one of
two simulated cameras, and the pvAccess image channel on the first, with the
same records at T:Pva1: (kxConsumer.template). pyepics (Debian's python3) and
base's caget, caput and pvget.

Run by ctest inside a private network namespace:
  consumerRecordsTest.py --kxioc K --epics-bin B
"""
import os
import sys
import time
import unittest

import kxiocFixture as kx

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "pva"))
from pvaRecordsTest import pvget  # noqa: E402

CAM1 = "T:cam1:"
CAM2 = "T:cam2:"
IMG = "T:image1:"
PVA = "T:Pva1:Image"
PVAREC = "T:Pva1:"

# Every record a consumer has, as generic clients name them.
CONSUMER_RECORDS = [
    "ArrayCounter", "ArrayCounter_RBV", "ArrayRate_RBV", "NDAttributesFile", "PoolAllocBuffers",
    "PoolFreeBuffers", "PoolMaxBuffers", "PoolMaxMem", "PoolUsedBuffers", "PoolUsedMem", "PortName_RBV",
    "BayerPattern_RBV", "BlockingCallbacks", "BlockingCallbacks_RBV", "Dim0SA", "Dim1SA", "Dim2SA",
    "Dimensions_RBV", "NDimensions_RBV", "DroppedArrays", "DroppedArrays_RBV", "NDArrayAddress",
    "NDArrayAddress_RBV", "NDArrayPort", "NDArrayPort_RBV", "PluginType_RBV", "QueueFree", "QueueFreeLow",
    "QueueSize", "QueueUse", "QueueUseHIGH", "QueueUseHIHI", "EnableCallbacks", "EnableCallbacks_RBV",
    "MinCallbackTime", "MinCallbackTime_RBV", "ArraySize0_RBV", "ArraySize1_RBV", "ArraySize2_RBV",
    "UniqueId_RBV", "TimeStamp_RBV", "ColorMode_RBV", "DataType_RBV", "ArrayData", "CutArrays_RBV",
]


def alarm(pv):
    """(status, severity) as caget -a prints them; NO_ALARM for none."""
    words = kx.tool("caget", "-a", pv).split()
    if len(words) >= 5 and words[-1] in ("MINOR", "MAJOR", "INVALID"):
        return words[-2], words[-1]
    return "NO_ALARM", "NO_ALARM"


class ConsumerRecords(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ioc = kx.Ioc("""
aravisConfig("ARV1", "Fake_1", 1, 0, 0, 0)
aravisConfig("ARV2", "Fake_1", 1, 0, 0, 0)
imageArrayConfig("IMAGE1", 2, "ARV1")
pvaImageConfig("ARV1", "T:Pva1:Image", "", "", "PVA1")
epicsEnvSet("EPICS_CA_MAX_ARRAY_BYTES", "20000000")
dbLoadRecords("$(DB)/kxDetector.template", "P=T:,R=cam1:,PORT=ARV1")
dbLoadRecords("$(DB)/kxGenICam.template", "P=T:,R=cam1:,PORT=ARV1")
dbLoadRecords("$(DB)/kxDetector.template", "P=T:,R=cam2:,PORT=ARV2")
dbLoadRecords("$(DB)/kxImage.template", "P=T:,R=image1:,PORT=IMAGE1,NELM=1048576")
dbLoadRecords("$(DB)/kxConsumer.template", "P=T:,R=Pva1:,PORT=PVA1")
iocInit
""")
        kx.wait_for(lambda: kx.caget(IMG + "PortName_RBV") == "IMAGE1", 60, "the IOC to serve its records")
        kx.caput(CAM1 + "ImageMode", "Single")
        kx.caput(CAM2 + "ImageMode", "Single")
        kx.caput(CAM2 + "SizeX", 200)
        kx.caput(CAM2 + "SizeY", 100)

    @classmethod
    def tearDownClass(cls):
        status = cls.ioc.stop()
        output = cls.ioc.output()
        cls.ioc.cleanup()
        if status != 0:
            raise AssertionError("the IOC ended with status %s:\n%s" % (status, output))

    def acquire(self, camera, frames=1):
        """Acquires on a camera; returns once its acquisition has ended."""
        if frames > 1:
            kx.caput(camera + "ImageMode", "Multiple")
            kx.caput(camera + "NumImages", frames)
        kx.caput(camera + "Acquire", 1)
        kx.wait_for(lambda: kx.caget(camera + "Acquire_RBV") == "Done", 30, "the end of the acquisition")
        if frames > 1:
            kx.caput(camera + "ImageMode", "Single")

    def counter(self):
        return int(kx.caget(IMG + "ArrayCounter_RBV"))

    def test_every_record_connects_and_names_the_port(self):
        import epics
        pvs = [epics.PV(IMG + name) for name in CONSUMER_RECORDS]
        missing = [p.pvname for p in pvs if not p.wait_for_connection(10)]
        self.assertEqual(missing, [])
        self.assertEqual(kx.caget(IMG + "PortName_RBV"), "IMAGE1")
        self.assertEqual(kx.caget(IMG + "PluginType_RBV"), "NDPluginStdArrays")
        self.assertEqual(kx.caget(IMG + "NDArrayPort_RBV"), "ARV1")
        self.assertIn(kx.caget(IMG + "QueueSize"), ("2", "8"))

    def test_the_pva_channel_has_the_same_records_and_follows_them(self):
        import epics
        names = [n for n in CONSUMER_RECORDS if n not in ("ArrayData", "CutArrays_RBV")]
        pvs = [epics.PV(PVAREC + name) for name in names]
        self.assertEqual([p.pvname for p in pvs if not p.wait_for_connection(10)], [])
        self.assertEqual(kx.caget(PVAREC + "PluginType_RBV"), "NDPluginPva")
        self.assertEqual(kx.caget(PVAREC + "PortName_RBV"), "PVA1")
        self.assertEqual(kx.caget(PVAREC + "NDArrayPort_RBV"), "ARV1")
        kx.caput(PVAREC + "NDArrayPort", "ARV2")
        kx.wait_for(lambda: kx.caget(PVAREC + "NDArrayPort_RBV") == "ARV2", 10, "the channel's source ARV2")
        try:
            before = int(kx.caget(PVAREC + "ArrayCounter_RBV"))
            self.acquire(CAM2)
            kx.wait_for(lambda: int(kx.caget(PVAREC + "ArrayCounter_RBV")) == before + 1, 10, "the channel's frame")
            frame = pvget(PVA)
            self.assertEqual([d["size"] for d in frame["dimension"]], [200, 100])
            self.assertEqual(int(kx.caget(PVAREC + "UniqueId_RBV")), frame["uniqueId"])
            # Chained: the image port passes on the frames it takes.
            kx.caput(PVAREC + "NDArrayPort", "IMAGE1")
            kx.wait_for(lambda: kx.caget(PVAREC + "NDArrayPort_RBV") == "IMAGE1", 10, "the channel's source IMAGE1")
            before = int(kx.caget(PVAREC + "ArrayCounter_RBV"))
            self.acquire(CAM1)
            kx.wait_for(lambda: int(kx.caget(PVAREC + "ArrayCounter_RBV")) == before + 1, 10,
                        "the image port's frame on the channel")
            self.assertEqual(pvget(PVA)["uniqueId"], int(kx.caget(IMG + "UniqueId_RBV")))
        finally:
            kx.caput(PVAREC + "NDArrayPort", "ARV1")
            kx.wait_for(lambda: kx.caget(PVAREC + "NDArrayPort_RBV") == "ARV1", 10, "the channel's source ARV1")

    def test_the_source_port_changes_to_another_camera_and_back(self):
        kx.caput(IMG + "NDArrayPort", "ARV2")
        kx.wait_for(lambda: kx.caget(IMG + "NDArrayPort_RBV") == "ARV2", 10, "NDArrayPort_RBV ARV2")
        before = self.counter()
        self.acquire(CAM1)
        time.sleep(0.5)
        self.assertEqual(self.counter(), before, "the first camera's frame reached the port")
        self.acquire(CAM2)
        kx.wait_for(lambda: self.counter() == before + 1, 10, "the second camera's frame")
        self.assertEqual((kx.caget(IMG + "ArraySize0_RBV"), kx.caget(IMG + "ArraySize1_RBV")), ("200", "100"))
        pools = {name: int(kx.caget(IMG + name)) for name in ("PoolAllocBuffers", "PoolUsedBuffers")}
        self.assertGreater(pools["PoolAllocBuffers"], 0, "the second camera's pool")

        # Not a port that publishes frames, or the port itself: refused with
        # an alarm, the source stays.
        for name in ("NOPORT", "IMAGE1"):
            kx.caput(IMG + "NDArrayPort", name)
            self.assertEqual(alarm(IMG + "NDArrayPort"), ("WRITE", "INVALID"), name)
            self.assertEqual(kx.caget(IMG + "NDArrayPort_RBV"), "ARV2", name)

        kx.caput(IMG + "NDArrayPort", "ARV1")
        kx.wait_for(lambda: kx.caget(IMG + "NDArrayPort_RBV") == "ARV1", 10, "NDArrayPort_RBV ARV1")
        self.assertEqual(alarm(IMG + "NDArrayPort"), ("NO_ALARM", "NO_ALARM"))
        self.acquire(CAM2)
        self.acquire(CAM1)
        kx.wait_for(lambda: self.counter() == before + 2, 10, "the first camera's frame again")
        self.assertEqual(kx.caget(IMG + "ArraySize0_RBV"), kx.caget(CAM1 + "SizeX_RBV"))

    def test_array_data_reshaped_by_the_dimension_records_is_the_pva_frame(self):
        import epics
        import numpy
        start = kx.caget(CAM1 + "PixelFormat_RBV")
        try:
            kx.caput(CAM1 + "SizeX", 64)
            kx.caput(CAM1 + "SizeY", 32)
            for fmt, ndims in (("Mono8", 2), ("RGB8", 3)):
                with self.subTest(format=fmt):
                    kx.caput(CAM1 + "PixelFormat", fmt)
                    kx.wait_for(lambda: kx.caget(CAM1 + "PixelFormat_RBV") == fmt, 10, "PixelFormat_RBV " + fmt)
                    before = self.counter()
                    self.acquire(CAM1)
                    kx.wait_for(lambda: self.counter() == before + 1, 10, "the frame on the image port")
                    uid = int(kx.caget(IMG + "UniqueId_RBV"))
                    frame = kx.wait_for(lambda: (lambda f: f if f["uniqueId"] == uid else None)(pvget(PVA)),
                                        10, "frame %d on %s" % (uid, PVA))
                    n = int(kx.caget(IMG + "NDimensions_RBV"))
                    self.assertEqual(n, ndims)
                    dims = [int(v) for v in epics.caget(IMG + "Dimensions_RBV", timeout=10)[:n]]
                    singles = [int(epics.caget(IMG + "Dim%dSA" % i, timeout=10)[0]) for i in range(n)]
                    self.assertEqual(singles, dims)
                    self.assertEqual(dims, [d["size"] for d in frame["dimension"]])
                    count = int(numpy.prod(dims))
                    data = epics.caget(IMG + "ArrayData", count=count, timeout=10)
                    # The fastest dimension first: numpy's shape is the reverse.
                    image = numpy.asarray(data, dtype=numpy.uint8).reshape(dims[::-1])
                    seen = numpy.asarray(frame["value"], dtype=numpy.uint8).reshape(dims[::-1])
                    self.assertTrue(numpy.array_equal(image, seen), "ArrayData differs from the pvAccess frame")
        finally:
            kx.caput(CAM1 + "PixelFormat", start)
            kx.caput(CAM1 + "SizeX", 512)
            kx.caput(CAM1 + "SizeY", 512)

    def test_blocking_mode_drops_nothing_and_queue_settings_apply_at_run_time(self):
        kx.caput(IMG + "QueueSize", 1)
        kx.caput(IMG + "DroppedArrays", 0)
        kx.caput(IMG + "ArrayCounter", 0)
        kx.wait_for(lambda: kx.caget(IMG + "DroppedArrays_RBV") == "0" and self.counter() == 0, 10, "the resets")
        self.assertEqual(kx.caget(IMG + "QueueFree"), "1")
        try:
            kx.caput(IMG + "BlockingCallbacks", 1)
            self.assertEqual(kx.caget(IMG + "BlockingCallbacks_RBV"), "Yes")
            kx.caput(CAM1 + "AcquirePeriod", 0.002)
            self.acquire(CAM1, 40)
            kx.wait_for(lambda: self.counter() == 40, 10, "all 40 frames")
            self.assertEqual(kx.caget(IMG + "DroppedArrays_RBV"), "0")
            self.assertEqual(kx.caget(IMG + "QueueUse"), "0")
        finally:
            kx.caput(IMG + "BlockingCallbacks", 0)
            kx.caput(IMG + "QueueSize", 2)
        kx.caput(IMG + "QueueSize", 8)
        kx.wait_for(lambda: kx.caget(IMG + "QueueFree") == "8", 10, "QueueFree 8")
        self.assertEqual(float(kx.caget(IMG + "QueueUse.HIGH")), 6.0)
        self.assertEqual(float(kx.caget(IMG + "QueueUse.HIHI")), 8.0)
        self.assertEqual(float(kx.caget(IMG + "QueueFree.LOW")), 2.0)
        kx.caput(IMG + "NDAttributesFile", "attributes.xml")
        self.assertEqual(alarm(IMG + "NDAttributesFile"), ("WRITE", "INVALID"))
        kx.caput(IMG + "QueueSize", 2)


if __name__ == "__main__":
    rest = kx.configure(sys.argv[1:])
    unittest.main(argv=[sys.argv[0], "-v", *rest])
