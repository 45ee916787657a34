"""The region and statistics ports through their records, checked against numpy.

aravis's in-process simulated camera feeds a region port (ROI1) and a statistics
port on the camera (STATS2); a second statistics port (STATS1) takes the
region's frames. Image array ports show the camera's frames (IMAGE1) and the
region's (IMAGE2, read as doubles, whatever the region's type), so that numpy
computes, on the very frames the ports measured, what the region and the
statistics must be. Clients: pyepics for arrays and values, caput and camonitor
of base for writes and monitors.

Run by ctest inside a private network namespace:
  beamRecordsTest.py --kxioc K --epics-bin B
"""
import os
import re
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "records"))
import kxiocFixture as kx  # noqa: E402

CAM = "T:cam1:"
ROI = "T:roi1:"
S1 = "T:stats1:"
S2 = "T:stats2:"
IMG1 = "T:image1:"
IMG2 = "T:image2:"

TYPES = ["Int8", "UInt8", "Int16", "UInt16", "Int32", "UInt32", "Int64", "UInt64", "Float32", "Float64"]
NUMPY = {"Int8": np.int8, "UInt8": np.uint8, "Int16": np.int16, "UInt16": np.uint16, "Int32": np.int32,
         "UInt32": np.uint32, "Int64": np.int64, "UInt64": np.uint64, "Float32": np.float32, "Float64": np.float64}

SCRIPT = """
aravisConfig("ARV1", "Fake_1", 1, 0, 0, 0)
roiConfig("ROI1", 4, "ARV1")
statsConfig("STATS1", 4, "ROI1")
statsConfig("STATS2", 4, "ARV1")
imageArrayConfig("IMAGE1", 4, "ARV1")
imageArrayConfig("IMAGE2", 4, "ROI1")
epicsEnvSet("EPICS_CA_MAX_ARRAY_BYTES", "20000000")
dbLoadRecords("$(DB)/kxDetector.template", "P=T:,R=cam1:,PORT=ARV1")
dbLoadRecords("$(DB)/kxGenICam.template", "P=T:,R=cam1:,PORT=ARV1")
dbLoadRecords("$(DB)/kxROI.template", "P=T:,R=roi1:,PORT=ROI1")
dbLoadRecords("$(DB)/kxStats.template", "P=T:,R=stats1:,PORT=STATS1")
dbLoadRecords("$(DB)/kxStats.template", "P=T:,R=stats2:,PORT=STATS2")
dbLoadRecords("$(DB)/kxImage.template", "P=T:,R=image1:,PORT=IMAGE1,NELM=786432")
dbLoadRecords("$(DB)/kxImage.template", "P=T:,R=image2:,PORT=IMAGE2,TYPE=Float64,FTVL=DOUBLE,NELM=786432")
iocInit
"""


def get(pv, **kw):
    import epics
    value = epics.caget(pv, timeout=10, **kw)
    if value is None:
        raise AssertionError("no value from %s" % pv)
    return value


def caget(pv):
    # A loaded machine may take more than caget's default second to connect.
    return kx.caget(pv, "-w", "10")


def put(pv, value):
    kx.caput(pv, value)


def settle(pv, expected):
    kx.wait_for(lambda: caget(pv) == str(expected), 10, "%s to read %s" % (pv, expected))


# ---- what the ports must compute, in numpy ---------------------------------

def clip(minimum, size, binning, extent):
    """The axis the region takes of `extent` pixels: first, count of output pixels, bin."""
    first = min(minimum, extent - 1)
    size = extent - first if size == 0 else min(size, extent - first)
    binning = min(binning, size)
    return first, size // binning, binning


def region(frame, axes, dtype, scale):
    """frame: (ny, nx); axes: {"X": (min, size, bin, reverse), "Y": ...}."""
    x0, nx, bx = clip(*axes["X"][:3], frame.shape[1])
    y0, ny, by = clip(*axes["Y"][:3], frame.shape[0])
    part = frame[y0:y0 + ny * by, x0:x0 + nx * bx].astype(np.float64)
    out = part.reshape(ny, by, nx, bx).sum(axis=(1, 3))
    if axes["X"][3]:
        out = out[:, ::-1]
    if axes["Y"][3]:
        out = out[::-1, :]
    if scale != 1.0:
        out = out * (1.0 / scale)
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        out = np.clip(np.rint(out), float(info.min), float(info.max))
        # The extremes of the 64-bit types are no doubles: compare as the port does.
        return out
    return out.astype(dtype).astype(np.float64)


def statistics(img, bgd, threshold):
    ny, nx = img.shape
    v = {"MinValue": img.min(), "MaxValue": img.max(), "MeanValue": img.mean(), "Sigma": img.std(),
         "Total": img.sum()}
    v["MinY"], v["MinX"] = np.unravel_index(np.argmin(img), img.shape)
    v["MaxY"], v["MaxX"] = np.unravel_index(np.argmax(img), img.shape)
    if bgd > 0:
        mask = np.zeros(img.shape, bool)
        mask[:bgd, :] = mask[-bgd:, :] = True
        mask[:, :bgd] = mask[:, -bgd:] = True
        v["Net"] = img.sum() - img[mask].mean() * img.size
    else:
        v["Net"] = img.sum()
    w = np.where(img > threshold, img, 0.0)
    total = w.sum()
    xs, ys = np.arange(nx), np.arange(ny)
    cx = (w.sum(axis=0) * xs).sum() / total
    cy = (w.sum(axis=1) * ys).sum() / total
    v.update(CentroidTotal=total, CentroidX=cx, CentroidY=cy,
             SigmaX=np.sqrt((w.sum(axis=0) * (xs - cx) ** 2).sum() / total),
             SigmaY=np.sqrt((w.sum(axis=1) * (ys - cy) ** 2).sum() / total),
             SigmaXY=(w * np.outer(ys - cy, xs - cx)).sum() / total)
    return v


def histogram(img, size, lo, hi):
    flat = img.ravel()
    inside = flat[(flat >= lo) & (flat <= hi)]
    bins = np.minimum(np.floor((inside - lo) * (size / (hi - lo))).astype(np.int64), size - 1)
    counts = np.bincount(bins, minlength=size).astype(np.float64)
    p = counts[counts > 0] / counts.sum()
    return counts, (flat < lo).sum(), (flat > hi).sum(), -(p * np.log2(p)).sum()


class BeamRecords(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ioc = kx.Ioc(SCRIPT)
        kx.wait_for(lambda: caget(CAM + "Manufacturer_RBV") == "Aravis", 60, "the IOC to serve its records")
        put(CAM + "ImageMode", "Single")

    @classmethod
    def tearDownClass(cls):
        put(CAM + "Acquire", 0)
        status = cls.ioc.stop()
        output = cls.ioc.output()
        cls.ioc.cleanup()
        if status != 0:
            raise AssertionError("the IOC ended with status %s:\n%s" % (status, output))

    def setUp(self):
        # Every test starts from the whole frame, as it is, every group on.
        for axis in "XYZ":
            for name, value in (("Min", 0), ("Size", 0), ("Bin", 1), ("Reverse", 0), ("Enable", 1)):
                put(ROI + name + axis, value)
        put(ROI + "DataTypeOut", "Same")
        put(ROI + "Scale", 1)
        for stats in (S1, S2):
            for group in ("ComputeStatistics", "ComputeCentroid", "ComputeProfiles", "ComputeHistogram"):
                put(stats + group, 1)

    def acquire(self):
        """One frame through every port: the camera's frame and the region as
        numpy arrays (ny, nx), with the frame's unique id."""
        before = int(caget(S1 + "ArrayCounter_RBV"))
        counters = {p: int(caget(p + "ArrayCounter_RBV")) for p in (S1, S2, IMG1, IMG2)}
        put(CAM + "Acquire", 1)
        kx.wait_for(lambda: all(int(caget(p + "ArrayCounter_RBV")) > n for p, n in counters.items()), 20,
                    "the frame at every port")
        self.assertGreater(int(caget(S1 + "ArrayCounter_RBV")), before)
        uid = int(caget(CAM + "ArrayCounter_RBV"))
        ids = {p: int(caget(p + "UniqueId_RBV")) for p in (S1, S2, IMG1, IMG2)}
        self.assertEqual(len(set(ids.values())), 1, "one frame everywhere: %s" % ids)
        w, h = int(caget(IMG1 + "ArraySize0_RBV")), int(caget(IMG1 + "ArraySize1_RBV"))
        frame = np.asarray(get(IMG1 + "ArrayData", count=w * h), dtype=np.float64).reshape(h, w)
        rw, rh = int(caget(ROI + "ArraySizeX_RBV")), int(caget(ROI + "ArraySizeY_RBV"))
        roi = np.asarray(get(IMG2 + "ArrayData", count=rw * rh), dtype=np.float64).reshape(rh, rw)
        return frame, roi, uid

    def assertStatistics(self, prefix, img, bgd=0, threshold=0.0):
        expected = statistics(img, bgd, threshold)
        for name, value in expected.items():
            with self.subTest(prefix=prefix, value=name):
                got = float(get(prefix + name + "_RBV"))
                self.assertTrue(np.isclose(got, value, rtol=1e-9, atol=1e-9), "%s%s: %r, numpy %r" %
                                (prefix, name, got, value))

    def test_every_data_type_binned_reversed_scaled_then_measured(self):
        axes = {"X": (3, 301, 2, True), "Y": (7, 200, 3, False)}
        for name in TYPES:
            with self.subTest(type=name):
                put(ROI + "MinX", 3), put(ROI + "SizeX", 301), put(ROI + "BinX", 2), put(ROI + "ReverseX", 1)
                put(ROI + "MinY", 7), put(ROI + "SizeY", 200), put(ROI + "BinY", 3)
                put(ROI + "DataTypeOut", name)
                put(ROI + "Scale", 0.7)
                frame, roi, _ = self.acquire()
                expected = region(frame, axes, NUMPY[name], 0.7)
                self.assertEqual(roi.shape, expected.shape)
                self.assertEqual(caget(ROI + "ArraySizeX_RBV"), "150")
                if name.startswith("Float"):
                    np.testing.assert_allclose(roi, expected, rtol=1e-6)
                else:
                    np.testing.assert_array_equal(roi, expected)
                self.assertStatistics(S1, roi)
                self.assertStatistics(S2, frame)

    def test_regions_at_the_edges_are_clipped_and_said_once(self):
        # MinX, SizeX, BinX, EnableX and the same for Y; expected width, height, clipped.
        cases = [
            ("beyond the right edge", (500, 100, 1, 1), (0, 0, 1, 1), 12, 512, 1),
            ("past the last pixel", (600, 0, 1, 1), (0, 10, 1, 1), 1, 10, 1),
            ("bin larger than the region", (0, 10, 1000, 1), (0, 4, 1, 1), 1, 4, 1),
            ("bin leaves pixels over", (0, 10, 3, 1), (510, 0, 2, 1), 3, 1, 0),
            ("axis off: all of it", (100, 10, 4, 0), (0, 0, 1, 1), 512, 512, 0),
            ("the corner pixel", (511, 1, 1, 1), (511, 1, 1, 1), 1, 1, 0),
        ]
        for label, (mx, sx, bx, ex), (my, sy, by, ey), w, h, clipped in cases:
            with self.subTest(case=label):
                for axis, (mn, sz, bn, en) in (("X", (mx, sx, bx, ex)), ("Y", (my, sy, by, ey))):
                    put(ROI + "Min" + axis, mn), put(ROI + "Size" + axis, sz), put(ROI + "Bin" + axis, bn)
                    put(ROI + "Enable" + axis, en)
                frame, roi, _ = self.acquire()
                self.assertEqual(roi.shape, (h, w))
                self.assertEqual(caget(ROI + "Clipped_RBV"), "Yes" if clipped else "No")
                ax = {"X": (mx, sx, bx, False) if ex else (0, 0, 1, False),
                      "Y": (my, sy, by, False) if ey else (0, 0, 1, False)}
                np.testing.assert_array_equal(roi, region(frame, ax, np.uint8, 1.0))
                self.assertStatistics(S1, roi)
        # The same clipping frame after frame is told once.
        for axis, value in (("MinX", 500), ("SizeX", 100), ("BinX", 1), ("EnableX", 1), ("MinY", 0), ("SizeY", 0),
                            ("BinY", 1), ("EnableY", 1)):
            put(ROI + axis, value)
        for _ in range(3):
            self.acquire()
        lines = [l for l in self.ioc.output().splitlines() if "X: min 500 size 100 bin 1 of 512 pixels" in l]
        self.assertEqual(len(lines), 2, "once in the table, once now:\n" + "\n".join(lines))

    def test_whole_rows_are_a_view_other_regions_a_copy(self):
        put(ROI + "MinY", 100), put(ROI + "SizeY", 50)
        frame, roi, _ = self.acquire()
        self.assertEqual(caget(ROI + "View_RBV"), "Yes")
        np.testing.assert_array_equal(roi, frame[100:150, :])
        put(ROI + "MinX", 1)
        frame, roi, _ = self.acquire()
        self.assertEqual(caget(ROI + "View_RBV"), "No")
        np.testing.assert_array_equal(roi, frame[100:150, 1:])

    def test_background_threshold_profiles_and_histogram(self):
        for stats in (S1, S2):
            put(stats + "BgdWidth", 5)
            put(stats + "CentroidThreshold", 100.5)
            put(stats + "CursorX", 40)
            put(stats + "CursorY", 600)  # beyond the frame: the last row
            put(stats + "HistSize", 37)
            put(stats + "HistMin", 20.5)
            put(stats + "HistMax", 200)
        # The whole frame is below the minimum share of a split and stays on one
        # thread (the split itself is checked against one thread in beamPortsTest).
        put(S2 + "NumThreads", 3)
        self.assertEqual(caget(S2 + "NumThreads_RBV"), "3")
        put(ROI + "MinX", 10), put(ROI + "SizeX", 200), put(ROI + "MinY", 20), put(ROI + "SizeY", 100)
        frame, roi, _ = self.acquire()
        for prefix, img in ((S1, roi), (S2, frame)):
            self.assertStatistics(prefix, img, bgd=5, threshold=100.5)
            ny, nx = img.shape
            w = np.where(img > 100.5, img, 0.0)
            v = statistics(img, 5, 100.5)
            cx, cy = int(round(v["CentroidX"])), int(round(v["CentroidY"]))
            profiles = {"AverageX": img.mean(axis=0), "AverageY": img.mean(axis=1),
                        "ThresholdX": w.mean(axis=0), "ThresholdY": w.mean(axis=1),
                        "CentroidX": img[cy, :], "CentroidY": img[:, cx],
                        "CursorX": img[ny - 1, :], "CursorY": img[:, 40]}
            for name, expected in profiles.items():
                with self.subTest(prefix=prefix, profile=name):
                    got = get(prefix + "Profile%s_RBV" % name, count=len(expected))
                    np.testing.assert_allclose(got, expected, rtol=1e-12)
            counts, below, above, entropy = histogram(img, 37, 20.5, 200)
            np.testing.assert_array_equal(get(prefix + "Histogram_RBV", count=37), counts)
            self.assertEqual(float(get(prefix + "HistBelow_RBV")), below)
            self.assertEqual(float(get(prefix + "HistAbove_RBV")), above)
            self.assertAlmostEqual(float(get(prefix + "HistEntropy_RBV")), entropy, places=9)
        for stats in (S1, S2):
            put(stats + "BgdWidth", 0)
            put(stats + "CentroidThreshold", 0)
        put(S2 + "NumThreads", 1)

    def test_a_group_switched_off_produces_nothing(self):
        self.acquire()
        import epics
        before = {n: epics.caget(S2 + n, as_string=False, timeout=10) for n in ("CentroidX_RBV", "Sigma_RBV")}
        stamps = {n: epics.PV(S2 + n, form="time").get_with_metadata(timeout=10)["timestamp"]
                  for n in ("CentroidX_RBV", "ProfileAverageX_RBV", "Histogram_RBV")}
        put(S2 + "ComputeCentroid", 0), put(S2 + "ComputeProfiles", 0), put(S2 + "ComputeHistogram", 0)
        monitor = kx.Monitor("camonitor", [S2 + "CentroidX_RBV", S2 + "ProfileAverageX_RBV", S2 + "Histogram_RBV",
                                           S2 + "UniqueId_RBV"], lambda words: words[3] if len(words) > 3 else None)
        kx.wait_for(lambda: all(monitor.values(S2 + n) for n in ("CentroidX_RBV", "UniqueId_RBV")), 10,
                    "camonitor's first values")
        for _ in range(3):
            self.acquire()
        kx.wait_for(lambda: len(monitor.values(S2 + "UniqueId_RBV")) >= 4, 10, "three frames at camonitor")
        monitor.stop()
        for name in ("CentroidX_RBV", "ProfileAverageX_RBV", "Histogram_RBV"):
            self.assertEqual(len(monitor.values(S2 + name)), 1, "only the first value: %s" % monitor.lines)
            stamp = epics.PV(S2 + name, form="time").get_with_metadata(timeout=10)["timestamp"]
            self.assertEqual(stamp, stamps[name], name)
        self.assertEqual(epics.caget(S2 + "CentroidX_RBV", timeout=10), before["CentroidX_RBV"])

    def test_one_frames_values_share_its_time_stamp(self):
        names = ["UniqueId_RBV", "MinX_RBV", "CentroidX_RBV", "CentroidY_RBV", "SigmaX_RBV", "Total_RBV"]
        monitor = kx.Monitor("camonitor", [S1 + n for n in names] + [ROI + "UniqueId_RBV"],
                             lambda words: (words[1] + " " + words[2], words[3]) if len(words) > 3 else None)
        kx.wait_for(lambda: all(monitor.values(S1 + n) for n in names), 10, "camonitor's first values")
        put(ROI + "MinX", 0), put(ROI + "SizeX", 64)
        put(CAM + "FrameRate", 20)
        put(CAM + "ImageMode", "Continuous")
        # A put with completion would wait for the end of the acquisition.
        kx.tool("caput", "-w", "10", CAM + "Acquire", 1)
        kx.wait_for(lambda: len(monitor.values(S1 + "UniqueId_RBV")) > 30, 60, "30 frames at camonitor")
        put(CAM + "Acquire", 0)
        put(CAM + "ImageMode", "Single")
        monitor.stop()
        # Channel Access may fold updates of a slow client into the newest one:
        # a frame's stamp missing from one monitor is no fault; one stamp on
        # two frames, or a value on a stamp of no frame, is.
        frames = {stamp: uid for stamp, uid in monitor.values(S1 + "UniqueId_RBV")[1:]}
        self.assertEqual(len(frames), len(monitor.values(S1 + "UniqueId_RBV")[1:]), "one time stamp a frame")
        roi = dict(monitor.values(ROI + "UniqueId_RBV")[1:])
        common = set(frames) & set(roi)
        self.assertGreater(len(common), 10, monitor.lines)
        for stamp in common:
            self.assertEqual(roi[stamp], frames[stamp], "the region's frame has the camera's time stamp")
        known = set(frames) | set(roi)
        for name in names[1:]:
            updates = monitor.values(S1 + name)[1:]
            self.assertTrue(updates, name)
            for stamp, _ in updates:
                self.assertIn(stamp, known, "%s came with a time stamp of no frame" % name)

    def test_time_series_hold_the_last_points_oldest_first(self):
        put(S2 + "TSNumPoints", 4)
        put(S2 + "TSControl", "Erase/Start")
        means, ids = [], []
        for _ in range(6):
            self.acquire()
            means.append(float(get(S2 + "CentroidX_RBV")))
            ids.append(float(get(S2 + "TimeStamp_RBV")))
        put(S2 + "TSControl", "Stop")
        settle(S2 + "TSCurrentPoint_RBV", 6)
        self.assertEqual(caget(S2 + "TSAcquiring_RBV"), "Done")
        np.testing.assert_allclose(get(S2 + "TSCentroidX_RBV", count=4), means[-4:], rtol=1e-9)
        np.testing.assert_allclose(get(S2 + "TSTimeStamp_RBV", count=4), ids[-4:], rtol=1e-12)
        put(S2 + "TSControl", "Erase/Start")
        self.acquire()
        put(S2 + "TSControl", "Stop")
        settle(S2 + "TSCurrentPoint_RBV", 1)
        self.assertEqual(len(get(S2 + "TSCentroidX_RBV")), 1)

    def test_mono16_frames_measured_as_they_are_and_colour_on_their_luminance(self):
        try:
            put(CAM + "PixelFormat", "Mono16")
            _, roi, _ = self.acquire()
            self.assertEqual(caget(ROI + "View_RBV"), "Yes", "the whole frame is a view")
            self.assertGreater(roi.max(), 255, "16-bit values")
            self.assertStatistics(S1, roi)
            self.assertStatistics(S2, roi)

            put(CAM + "PixelFormat", "RGB8")
            counters = int(caget(S2 + "ArrayCounter_RBV"))
            put(CAM + "Acquire", 1)
            kx.wait_for(lambda: int(caget(S2 + "ArrayCounter_RBV")) > counters
                        and caget(IMG1 + "ArraySize0_RBV") == "3", 20, "a colour frame")
            kx.wait_for(lambda: caget(IMG1 + "UniqueId_RBV") == caget(S2 + "UniqueId_RBV"), 10, "one frame")
            w, h = int(caget(IMG1 + "ArraySize1_RBV")), int(caget(IMG1 + "ArraySize2_RBV"))
            rgb = np.asarray(get(IMG1 + "ArrayData", count=3 * w * h), dtype=np.float64).reshape(h, w, 3)
            luma = 0.299 * rgb[:, :, 0] + 0.587 * rgb[:, :, 1] + 0.114 * rgb[:, :, 2]
            self.assertStatistics(S2, luma)
            # The region of a colour frame: X and Y are its second and third
            # dimensions, the colours stay whole; the chained statistics take its luminance.
            self.assertEqual(caget(ROI + "ArraySizeX_RBV"), str(w))
            self.assertEqual(caget(ROI + "ArraySizeZ_RBV"), "3")
            put(ROI + "MinX", 5), put(ROI + "SizeX", 50), put(ROI + "BinX", 2)
            put(ROI + "MinY", 7), put(ROI + "SizeY", 30), put(ROI + "ReverseY", 1)
            counters = int(caget(S1 + "ArrayCounter_RBV"))
            put(CAM + "Acquire", 1)
            kx.wait_for(lambda: int(caget(S1 + "ArrayCounter_RBV")) > counters
                        and caget(IMG1 + "UniqueId_RBV") == caget(IMG2 + "UniqueId_RBV")
                        == caget(S1 + "UniqueId_RBV"), 20, "a colour frame through the region")
            rgb = np.asarray(get(IMG1 + "ArrayData", count=3 * w * h), dtype=np.float64).reshape(h, w, 3)
            self.assertEqual((caget(IMG2 + "ArraySize0_RBV"), caget(IMG2 + "ArraySize1_RBV"),
                              caget(IMG2 + "ArraySize2_RBV")), ("3", "25", "30"))
            roi = np.asarray(get(IMG2 + "ArrayData", count=3 * 25 * 30), dtype=np.float64).reshape(30, 25, 3)
            expected = rgb[7:37, 5:55, :].reshape(30, 25, 2, 3).sum(axis=2)[::-1, :, :]
            np.testing.assert_array_equal(roi, np.minimum(expected, 255))
            self.assertStatistics(S1, 0.299 * roi[:, :, 0] + 0.587 * roi[:, :, 1] + 0.114 * roi[:, :, 2])
        finally:
            put(CAM + "PixelFormat", "Mono8")

    def test_bad_settings_are_refused_with_a_write_alarm(self):
        for pv, value in ((ROI + "BinX", 0), (ROI + "MinY", -1), (ROI + "Scale", 0), (S1 + "HistMax", -5),
                          (S1 + "HistSize", 0), (S1 + "NumThreads", 0), (S1 + "NumThreads", 100000)):
            with self.subTest(pv=pv):
                before = caget(pv + "_RBV")
                kx.tool("caput", "-c", "-w", "10", pv, value)
                self.assertIn("WRITE", kx.tool("caget", "-a", pv), "refused: a WRITE alarm")
                self.assertEqual(caget(pv + "_RBV"), before)
                put(pv, before)


if __name__ == "__main__":
    rest = kx.configure(sys.argv[1:])
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
