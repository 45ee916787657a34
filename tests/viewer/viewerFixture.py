"""kxview as a person runs it: on an X server (Xvfb), beside the example IOC.

A Session starts Xvfb on a free display, kxioc with the example's camera,
records and image channel (viewer.cmd, fed through a pipe as the records tests
do), and kxview with --commands, whose standard input takes the lines a test
sends ("set AcquireTime 0.02", "click AcquireStart", "state" ...: they act on
the window's widgets as typing and clicking would) and whose standard output
answers each with one line. Screenshots come from the X server itself
(ImageMagick's import), the pointer is moved with xdotool.
"""
import json
import os
import queue
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "tests", "records"))
import kxiocFixture as kx  # noqa: E402

KXVIEW = None
wait_for = kx.wait_for
caget = kx.caget
caput = kx.caput


def configure(build, epics_bin="/opt/kx/epics-base-7.0.3.1/bin/linux-x86_64", kxview=None, kxioc=None):
    global KXVIEW
    KXVIEW = kxview or os.path.join(build, "bin", "kxview")
    kx.configure(["--kxioc", kxioc or os.path.join(build, "bin", "kxioc"), "--epics-bin", epics_bin])


def pvget_frame(channel="KX:Pva1:Image"):
    """The channel's current frame through base's pvget: (uniqueId, width, height, values)."""
    out = kx.tool("pvget", "-M", "json", "-r", "value,uniqueId,dimension", channel)
    data = json.loads(out[out.index("{"):])
    dims = [d["size"] for d in data["dimension"]]
    return data["uniqueId"], dims[0], dims[1], data["value"]


class Session:
    def __init__(self, build=None):
        self.dir = tempfile.mkdtemp(prefix="kxview-")
        self.ioc = None
        self.viewer = None
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1600x1000x24",
                                      "-nolisten", "tcp"], pass_fds=(write,), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        deadline = time.monotonic() + 30
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            if select.select([read], [], [], 1)[0]:
                chunk = os.read(read, 16)
                if not chunk:
                    break
                number += chunk
        os.close(read)
        if not number.strip():
            raise AssertionError("Xvfb did not start")
        self.display = ":" + number.decode().strip()

    def start_ioc(self, extra=()):
        with open(os.path.join(HERE, "viewer.cmd")) as f:
            script = f.read()
        self.ioc = kx.Ioc(script + "\n".join(extra) + "\n", cwd=tempfile.mkdtemp(dir=self.dir))
        self.ioc.wait_output(r"iocRun: All initialization complete")
        return self.ioc

    def stop_ioc(self):
        self.ioc.stop()
        self.ioc = None

    def start_viewer(self, args=(), prefix="KX:"):
        env = dict(os.environ, DISPLAY=self.display, XDG_RUNTIME_DIR=self.dir)
        lsan = env.get("LSAN_OPTIONS", "")
        if "suppressions=" in lsan:
            # LeakSanitizer takes one file: the suite's and Qt's together.
            options = dict(o.split("=", 1) for o in lsan.split(":") if "=" in o)
            both = os.path.join(self.dir, "lsan.supp")
            with open(both, "w") as out:
                for path in (options["suppressions"], os.path.join(HERE, "..", "sanitizers", "lsan-qt.supp")):
                    with open(path) as f:
                        out.write(f.read() + "\n")
            options["suppressions"] = both
            env["LSAN_OPTIONS"] = ":".join("%s=%s" % kv for kv in options.items())
        self.viewer_err = open(os.path.join(self.dir, "kxview.err"), "w")
        self.viewer = subprocess.Popen([KXVIEW, "--commands", *args, prefix], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=self.viewer_err, text=True, env=env,
                                       bufsize=1)
        # Replies are read by a thread of their own, so that a wait never
        # misses a line that arrived with the one before it.
        self.replies = queue.Queue()
        viewer = self.viewer

        def read():
            for line in viewer.stdout:
                # pvAccess prints its own notes on standard output too.
                if line.startswith(("state ", "value ", "ok", "error ")):
                    self.replies.put(line)
            self.replies.put(None)
        threading.Thread(target=read, daemon=True).start()
        wait_for(lambda: self.command("state").startswith("state"), 30, "kxview's window")

    def command(self, line, timeout=20):
        """Sends one command line to kxview; its reply line."""
        self.viewer.stdin.write(line + "\n")
        self.viewer.stdin.flush()
        try:
            reply = self.replies.get(timeout=timeout)
        except queue.Empty:
            # A reply that comes later would answer the next command.
            self.viewer.kill()
            raise RuntimeError("kxview did not answer %r in %gs" % (line, timeout))
        if not reply:
            raise AssertionError("kxview ended (%s) on %r: %s" % (self.viewer.poll(), line, self.errors()))
        return reply.strip()

    def ok(self, line):
        reply = self.command(line)
        if reply != "ok":
            raise AssertionError("%r: %s" % (line, reply))

    def state(self):
        """kxview's state line as a dictionary."""
        reply = self.command("state")
        return dict(item.split("=", 1) for item in reply.split()[1:])

    def value(self, widget):
        """(enabled, text) of a widget of the window."""
        reply = self.command("value " + widget)
        if not reply.startswith("value "):
            raise AssertionError(reply)
        head, text = reply.split(" text=", 1)
        fields = dict(item.split("=", 1) for item in head.split()[2:])
        return fields["enabled"] == "1", text, fields["style"]

    def screenshot(self, path):
        subprocess.run(["import", "-window", "root", path], check=True, timeout=60,
                       env=dict(os.environ, DISPLAY=self.display))
        return path

    def pointer(self, x, y):
        subprocess.run(["xdotool", "mousemove", str(x), str(y)], check=True, timeout=20,
                       env=dict(os.environ, DISPLAY=self.display))

    def errors(self):
        with open(os.path.join(self.dir, "kxview.err")) as f:
            return f.read()

    def stop_viewer(self):
        """Ends kxview through its command; its exit status."""
        if self.viewer and self.viewer.poll() is None:
            try:
                self.command("quit")
                self.viewer.wait(timeout=30)
            except (AssertionError, BrokenPipeError, subprocess.TimeoutExpired):
                self.viewer.kill()
                self.viewer.wait()
        status = self.viewer.returncode if self.viewer else 0
        if self.viewer:
            self.viewer.stdin.close()
            self.viewer.stdout.close()
            self.viewer_err.close()
        self.viewer = None
        return status

    def close(self):
        self.stop_viewer()
        if self.ioc:
            self.ioc.stop()
        self.xvfb.kill()
        self.xvfb.wait()
        shutil.rmtree(self.dir, ignore_errors=True)
