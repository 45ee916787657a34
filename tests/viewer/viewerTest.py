"""kxview on the example IOC, as a person would use it: under Xvfb, the
simulated camera streaming, the window driven through its widgets.

  scripts/netns.sh /usr/bin/python3 tests/viewer/viewerTest.py --build build [Class]
"""
import os
import sys
import time
import unittest

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import viewerFixture as vf  # noqa: E402

STREAM = ["dbpf KX:cam1:ImageMode Continuous", "dbpf KX:cam1:Acquire 1"]
SHOTS = os.environ.get("KXVIEW_SHOTS")  # where to keep the screenshots, if set


def grid_means(pixels, width, height, n=8):
    """Means of an n x n grid of cells over a width x height grey image."""
    cells = []
    for gy in range(n):
        for gx in range(n):
            x0, x1 = gx * width // n, (gx + 1) * width // n
            y0, y1 = gy * height // n, (gy + 1) * height // n
            total = sum(pixels(x, y) for y in range(y0, y1, 2) for x in range(x0, x1, 2))
            count = len(range(y0, y1, 2)) * len(range(x0, x1, 2))
            cells.append(total / count)
    return cells


class Viewer(unittest.TestCase):
    def setUp(self):
        self.s = vf.Session()
        self.addCleanup(self.s.close)

    def tearDown(self):
        # 0 also says a sanitizer build found nothing.
        self.assertEqual(self.s.stop_viewer(), 0, self.s.errors() if self.s.viewer else "")

    def keep(self, name):
        path = os.path.join(SHOTS or self.s.dir, name)
        return self.s.screenshot(path)

    def wait_state(self, predicate, what, timeout=30):
        return vf.wait_for(lambda: (lambda st: st if predicate(st) else None)(self.s.state()), timeout, what)


class ShowsTheCamera(Viewer):
    def test_screen_shows_the_frame_the_channel_serves(self):
        self.s.start_ioc(STREAM)
        self.s.start_viewer()
        self.wait_state(lambda st: int(st["shown"]) > 5, "frames on the screen")
        # Grey levels as the samples are (black 0, white 255: auto contrast off).
        self.s.ok("set black 0")
        self.s.ok("set white 255")
        # Stop from the panel: the last frame stays, the channel serves it too.
        self.s.ok("click AcquireStop")
        vf.wait_for(lambda: vf.caget("KX:cam1:DetectorState_RBV") == "Idle", 20, "the camera idle")
        vf.wait_for(lambda: self.s.value("DetectorState_RBV")[1] == "Idle", 20, "the panel's state Idle")
        uid, width, height, values = vf.pvget_frame()
        st = self.wait_state(lambda st: int(st["id"]) == uid, "frame %d on the screen" % uid)
        self.assertEqual((st["frame"], st["mode"], st["type"]), ("%dx%d" % (width, height), "Mono", "UInt8"))
        shot = Image.open(self.keep("frame.png")).convert("L")
        x, y, w, h = (int(v) for v in st["view"].split(","))
        self.assertTrue(w > 200 and h > 200, st["view"])
        shown = shot.crop((x, y, x + w, y + h))
        screen = grid_means(lambda i, j: shown.getpixel((i, j)), w, h)
        frame = grid_means(lambda i, j: values[j * width + i], width, height)
        mean_screen, mean_frame = sum(screen) / len(screen), sum(frame) / len(frame)
        self.assertLess(abs(mean_screen - mean_frame), 4, (mean_screen, mean_frame))
        # The layout: every cell of an 8 x 8 grid as bright as the frame's.
        worst = max(abs(a - b) for a, b in zip(screen, frame))
        self.assertLess(worst, 12, list(zip(screen, frame)))

        # The pixel under the pointer, as the status bar shows it.
        px, py = width // 3, height // 4
        self.s.pointer(x + int((px + 0.5) * w / width), y + int((py + 0.5) * h / height))
        expected = "%d, %d: %d" % (px, py, values[py * width + px])
        vf.wait_for(lambda: self.s.value("pixel")[1] == expected, 10, "pixel text %r" % expected)

        snapshot = os.path.join(self.s.dir, "snapshot.png")
        self.s.ok("snapshot " + snapshot)
        saved = Image.open(snapshot).convert("L")
        self.assertEqual(saved.size, (width, height))
        self.assertEqual(saved.getpixel((px, py)), values[py * width + px])

        # One to one with the camera stopped: the frame held is drawn again for
        # the new zoom, one screen pixel a frame pixel.
        self.s.ok("click actualSize")
        st = self.s.state()
        x, y, w, h = (int(v) for v in st["view"].split(","))
        self.assertLessEqual(abs(w - width) + abs(h - height), 2, st["view"])

        def one_to_one():
            shot = Image.open(self.keep("actual.png")).convert("L").crop((x, y, x + w, y + h))
            screen = grid_means(lambda i, j: shot.getpixel((i, j)), w, h)
            return max(abs(a - b) for a, b in zip(screen, frame)) < 12
        vf.wait_for(one_to_one, 10, "the frame drawn one to one")


class Controls(Viewer):
    def test_panel_changes_the_camera_and_follows_it(self):
        self.s.start_ioc()
        self.s.start_viewer()
        vf.wait_for(lambda: self.s.value("AcquireTime")[0], 30, "the exposure editor enabled")
        self.s.ok("set AcquireTime 0.02")
        vf.wait_for(lambda: vf.caget("KX:cam1:AcquireTime_RBV") == "0.02", 20, "AcquireTime_RBV 0.02")
        vf.wait_for(lambda: self.s.value("AcquireTime_RBV")[1] == "0.02", 20, "the panel's read-back 0.02")
        # Beyond the camera's limit: the record clamps, the panel shows what it took.
        self.s.ok("set AcquireTime 100")
        vf.wait_for(lambda: self.s.value("AcquireTime_RBV")[1] == "10", 20, "the clamped read-back")
        self.s.ok("set AcquireTime 0.01")

        self.s.ok("set ImageMode Multiple")
        self.s.ok("set NumImages 7")
        vf.wait_for(lambda: vf.caget("KX:cam1:ImageMode_RBV") == "Multiple", 20, "ImageMode_RBV Multiple")
        vf.wait_for(lambda: vf.caget("KX:cam1:NumImages_RBV") == "7", 20, "NumImages_RBV 7")
        before = int(vf.caget("KX:cam1:ArrayCounter_RBV"))
        self.s.ok("click AcquireStart")
        # The state follows the acquisition: it runs, then ends by itself after 7.
        vf.wait_for(lambda: self.s.value("DetectorState_RBV")[1] in ("Acquire", "Readout", "Idle")
                    and int(vf.caget("KX:cam1:ArrayCounter_RBV")) >= before + 7, 30, "seven frames")
        vf.wait_for(lambda: self.s.value("Acquire_RBV")[1] == "Done", 20, "Acquire_RBV Done in the panel")
        vf.wait_for(lambda: self.s.value("DetectorState_RBV")[1] == "Idle", 20, "Idle in the panel")
        self.assertEqual(self.s.value("ArrayCounter_RBV")[1], vf.caget("KX:cam1:ArrayCounter_RBV"))
        self.wait_state(lambda st: int(st["id"]) == before + 7, "the last of the seven on the screen")

        # Continuous, started and stopped from the panel.
        self.s.ok("set ImageMode Continuous")
        self.s.ok("click AcquireStart")
        vf.wait_for(lambda: self.s.value("DetectorState_RBV")[1] == "Acquire", 20, "Acquire in the panel")
        shown = int(self.s.state()["shown"])
        self.wait_state(lambda st: int(st["shown"]) > shown + 10, "frames shown while acquiring")
        self.s.ok("click AcquireStop")
        vf.wait_for(lambda: self.s.value("DetectorState_RBV")[1] == "Idle", 20, "Idle again")


class Robust(Viewer):
    def test_ioc_ends_panel_greys_and_comes_back(self):
        self.s.start_ioc(STREAM)
        self.s.start_viewer()
        self.wait_state(lambda st: int(st["shown"]) > 5 and st["panel"] == "enabled", "frames, panel enabled")
        self.s.stop_ioc()
        self.wait_state(lambda st: st["panel"] == "disabled" and st["image"] == "disconnected", "the panel greyed")
        enabled, text, _ = self.s.value("AcquireTime")
        self.assertFalse(enabled)
        self.assertIn("no record connected", self.s.value("iocBanner")[1])
        self.keep("ioc-gone.png")
        self.s.start_ioc(STREAM)
        shown = int(self.s.state()["shown"])
        self.wait_state(lambda st: st["panel"] == "enabled" and st["image"] == "connected"
                        and int(st["shown"]) > shown + 5, "the panel and frames back", timeout=60)
        self.assertTrue(self.s.value("AcquireTime")[0])
        self.assertEqual(self.s.value("Acquire_RBV")[1], "Acquire")

    def test_frame_size_and_format_change_mid_stream(self):
        self.s.start_ioc(STREAM)
        self.s.start_viewer()
        self.wait_state(lambda st: st["frame"] == "512x512" and int(st["shown"]) > 3, "512 x 512 frames")
        for width, height, fmt, kind in [(320, 200, "Mono8", "UInt8"), (640, 480, "Mono16", "UInt16"),
                                         (256, 256, "RGB8", "UInt8"), (300, 100, "BayerGR8", "UInt8")]:
            vf.caput("KX:cam1:PixelFormat", fmt)
            vf.caput("KX:cam1:SizeX", width)
            vf.caput("KX:cam1:SizeY", height)
            self.wait_state(lambda st: st["frame"] == "%dx%d" % (width, height) and st["type"] == kind,
                            "%d x %d %s frames" % (width, height, fmt))
        self.assertEqual(self.s.state()["mode"], "Bayer")
        self.s.ok("set demosaic off")
        self.s.ok("set colourMap Jet")
        self.assertEqual(int(self.s.state()["rejected"]), 0, self.s.value("message")[1])
        self.assertIsNone(self.s.viewer.poll())

    def test_a_channel_before_its_first_frame_is_no_bad_frame(self):
        self.s.start_ioc()
        self.s.start_viewer()
        self.wait_state(lambda st: st["image"] == "connected", "the image channel")
        time.sleep(1)
        self.assertEqual(int(self.s.state()["rejected"]), 0, self.s.value("message")[1])
        vf.caput("KX:cam1:ImageMode", "Continuous")
        vf.caput("KX:cam1:Acquire", 1)
        self.wait_state(lambda st: int(st["shown"]) > 3, "frames once the camera acquires")
        self.assertEqual(int(self.s.state()["rejected"]), 0, self.s.value("message")[1])

    def test_channels_that_never_connect_say_so(self):
        self.s.start_viewer(["--cam", "nocam:", "--pva", "KX:NoSuchImage"])
        st = self.s.state()
        self.assertEqual((st["image"], st["panel"], st["ioc"].split("/")[0]), ("disconnected", "disabled", "0"))
        self.assertIn("KX:NoSuchImage", self.s.value("channelState")[1])
        self.assertIn("no record connected", self.s.value("iocBanner")[1])
        self.assertEqual(self.s.value("DetectorState_RBV")[:2], (False, "not connected"))
        self.assertTrue(self.s.command("set AcquireTime 1").startswith("error AcquireTime is greyed"))


class OverChannelAccess(Viewer):
    def test_frames_from_the_image_waveform(self):
        self.s.start_ioc(STREAM)
        self.s.start_viewer(["--ca"])
        self.wait_state(lambda st: st["frame"] == "512x512" and int(st["shown"]) > 5, "frames over CA")
        # The test IOC's waveform is UCHAR: 16-bit frames arrive saturated to 8 bits.
        for width, height, fmt, kind in [(200, 512, "Mono8", "UInt8"), (640, 480, "Mono16", "UInt8"),
                                         (256, 256, "RGB8", "UInt8")]:
            vf.caput("KX:cam1:PixelFormat", fmt)
            vf.caput("KX:cam1:SizeX", width)
            vf.caput("KX:cam1:SizeY", height)
            self.wait_state(lambda st: st["frame"] == "%dx%d" % (width, height) and st["type"] == kind,
                            "%d x %d %s frames over CA" % (width, height, fmt))
        # The waveform may come before its sizes: it waits for them.
        self.assertEqual(int(self.s.state()["rejected"]), 0, self.s.value("message")[1])
        self.assertIn("KX:image1:ArrayData connected", self.s.value("channelState")[1])
        shown = int(self.s.state()["shown"])
        self.wait_state(lambda st: int(st["shown"]) > shown + 10, "frames keep coming")


if __name__ == "__main__":
    args = sys.argv[1:]
    build = None
    if "--build" in args:
        i = args.index("--build")
        build = os.path.abspath(args[i + 1])
        del args[i:i + 2]
    extra = {}
    for flag in ("--kxview", "--kxioc", "--epics-bin"):
        if flag in args:
            i = args.index(flag)
            extra[flag[2:].replace("-", "_")] = args[i + 1]
            del args[i:i + 2]
    vf.configure(build, **extra)
    unittest.main(argv=[sys.argv[0]] + args, verbosity=2)
