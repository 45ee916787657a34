"""The driver behind its records and Channel Access, against the bare aravis loop.

  scripts/netns.sh /usr/bin/python3 bench/records/recordsBench.py [--build build]
      [--rounds 5] [--seconds 3] [--warm-up 1]

Runs inside a private network namespace (Channel Access stays on its loopback).
Every figure is the median of ROUNDS rounds, and the rounds of the cases that
are compared alternate, so that a change of the machine's load falls on both.

frames     "Fake_1" at its 1000 Hz ceiling, 512x512 Mono8: the frames per second
           the bare aravis loop reads (kx-bench-bare-loop) and those the driver
           publishes in kxioc with the whole database loaded and a Channel
           Access C client (kx-bench-ca-monitor) monitoring ArrayCounter_RBV
           and ArrayData (MinCallbackTime 0), from the counter's increase.
records    the CPU the records cost per frame: kxioc with the detector,
           GenICam and aravis records and a monitor on ArrayCounter_RBV, the
           image port's callbacks off (the image waveform excluded), against
           kxioc without records, both at 1000 Hz. Per frame: the driver's
           polling thread "aravisPoll" (which publishes the parameters, and
           with records hands each change to them) and, with records, the
           callback threads that process the I/O Intr records and scanOnce;
           the record work is the difference. The Channel Access server's
           threads that send the monitors (CAS-*) are shown apart. Also heap
           allocations per frame of the whole IOC, counted by a preloaded
           kx-bench-malloc-count.
monitors   the ArrayData updates per second that a C client and a pyepics
           client (Debian's, through /usr/bin/python3) receive, at 512x512 and
           2048x2048 Mono8, the camera at its ceiling, each client alone.
"""
import argparse
import os
import re
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
EPICS_BIN = os.path.join(os.environ.get("EPICS_BASE", "/opt/kx/epics-base-7.0.3.1"), "bin",
                         os.environ.get("EPICS_HOST_ARCH", "linux-x86_64"))
CA_ENV = {
    "EPICS_CA_AUTO_ADDR_LIST": "NO",
    "EPICS_CA_ADDR_LIST": "127.0.0.1",
    "EPICS_CAS_INTF_ADDR_LIST": "127.0.0.1",
    "EPICS_CAS_BEACON_ADDR_LIST": "127.0.0.1",
    "EPICS_CAS_AUTO_BEACON_ADDR_LIST": "NO",
    "EPICS_CA_MAX_ARRAY_BYTES": "20000000",
}
RECORD_THREADS = ("cbLow", "cbMedium", "cbHigh", "scanOnce")


def threads_of(pid):
    """{thread name: [cpu seconds, wake-ups]} summed over threads of one name;
    the names of aravis's unnamed threads are the process's."""
    found = {}
    task = "/proc/%d/task" % pid
    try:
        tids = os.listdir(task)
    except OSError:
        return found
    for tid in tids:
        try:
            with open(os.path.join(task, tid, "comm")) as f:
                name = f.read().strip()
            with open(os.path.join(task, tid, "schedstat")) as f:
                ns = int(f.read().split()[0])
            with open(os.path.join(task, tid, "status")) as f:
                wakes = int(re.search(r"^voluntary_ctxt_switches:\s*(\d+)", f.read(), re.M).group(1))
        except (OSError, AttributeError):
            continue
        # Several threads of one kind (CAS-client, PVA-client ...) count as one.
        name = re.sub(r"[-_ ]?\d+[.\d]*$", "", name) or name
        entry = found.setdefault(name, [0.0, 0])
        entry[0] += ns * 1e-9
        entry[1] += wakes
    return found


class PipedIoc:
    """kxioc taking commands on a pipe; its output in WORK/NAME.log."""

    def __init__(self, build, work, name, env):
        self.log_path = os.path.join(work, name + ".log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([os.path.join(build, "bin", "kxioc")], stdin=subprocess.PIPE,
                                     stdout=self.log, stderr=subprocess.STDOUT, env=env, text=True, cwd=work)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def output(self):
        self.log.flush()
        with open(self.log_path) as f:
            return f.read()

    def get(self, port, name):
        """The value paramGet prints, once the IOC has answered."""
        pattern = re.compile(r"^%s = (.*)$" % re.escape(name), re.M)
        seen = len(pattern.findall(self.output()))
        self.send("paramGet %s %s" % (port, name))
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            found = pattern.findall(self.output())
            if len(found) > seen:
                return found[seen]
            time.sleep(0.01)
        raise RuntimeError("no answer to paramGet %s %s:\n%s" % (port, name, self.output()[-2000:]))

    def set(self, port, name, value):
        self.send("paramSet %s %s %s" % (port, name, value))
        self.get(port, name)  # the write is done once the read after it answers

    def stop(self):
        try:
            self.send("exit")
            self.proc.stdin.close()
            self.proc.wait(timeout=30)
        except (BrokenPipeError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
        self.log.close()


class Ioc(PipedIoc):
    """The driver with or without its records, its heap allocations counted."""

    def __init__(self, build, work, name, records, malloc_count):
        self.count_path = os.path.join(work, name + ".mallocs")
        env = dict(os.environ, DB=os.path.join(TOP, "db"), KX_MALLOC_COUNT_FILE=self.count_path)
        env["LD_PRELOAD"] = malloc_count
        if not records:
            # Its server must not answer the clients' searches for the other's records.
            env["EPICS_CAS_SERVER_PORT"] = "5066"
        super().__init__(build, work, name, env)
        self.send('aravisConfig("ARV1", "Fake_1", 1, 0, 0, 0)')
        if records:
            self.send('imageArrayConfig("IMAGE1", 2, "ARV1")')
            for template, macros in [("kxDetector", "R=cam1:,PORT=ARV1"), ("kxGenICam", "R=cam1:,PORT=ARV1"),
                                     ("kxAravis", "R=cam1:,PORT=ARV1"),
                                     ("kxImage", "R=image1:,PORT=IMAGE1,NELM=4194304")]:
                self.send('dbLoadRecords("$(DB)/%s.template", "P=B:,%s")' % (template, macros))
        self.send("iocInit")
        self.send("paramSet ARV1 IMAGE_MODE 2")
        self.send("paramSet ARV1 GC_FRAMERATE 1000")
        self.get("ARV1", "GC_FRAMERATE")

    def threads_cpu(self):
        """CPU seconds by thread name (summed over threads of one name), and
        under "<name>:wakes" the times those threads went to sleep."""
        cpu = {}
        for name, (seconds, wakes) in threads_of(self.proc.pid).items():
            cpu[name] = seconds
            cpu[name + ":wakes"] = wakes
        return cpu

    def allocations(self):
        with open(self.count_path, "rb") as f:
            return struct.unpack("Q", f.read(8))[0]


def ca_monitor(build, warm_up, seconds, *pvs):
    out = subprocess.run([os.path.join(build, "bin", "kx-bench-ca-monitor"), str(warm_up), str(seconds), *pvs],
                         capture_output=True, text=True, check=True, timeout=warm_up + seconds + 60).stdout
    result = {}
    for line in out.splitlines():
        words = line.split()
        result[words[0]] = {"updates": int(words[2]), "rate": float(words[4]), "first": float(words[6]),
                            "last": float(words[8]), "span": float(words[10])}
    return result


def pyepics_monitor(warm_up, seconds, pv):
    out = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "pyepicsRate.py"), str(warm_up), str(seconds), pv],
                         capture_output=True, text=True, check=True, timeout=warm_up + seconds + 60).stdout
    return float(out.split()[4])


def median(values):
    return statistics.median(values) if values else float("nan")


def frames_case(args, build, work, malloc_count):
    """Bare loop and driver with records and monitors, alternating."""
    ioc = Ioc(build, work, "frames", True, malloc_count)
    bare, driver, array_rate = [], [], []
    try:
        for _ in range(args.rounds):
            out = subprocess.run([os.path.join(build, "bin", "kx-bench-bare-loop"), "512", "512", "1000",
                                  str(args.warm_up), str(args.seconds)], capture_output=True, text=True, check=True)
            bare.append(float(out.stdout.split()[1]))
            ioc.set("ARV1", "ACQUIRE", 1)
            seen = ca_monitor(build, args.warm_up, args.seconds, "B:cam1:ArrayCounter_RBV", "B:image1:ArrayData")
            ioc.set("ARV1", "ACQUIRE", 0)
            counter = seen["B:cam1:ArrayCounter_RBV"]
            driver.append((counter["last"] - counter["first"]) / counter["span"])
            array_rate.append(seen["B:image1:ArrayData"]["rate"])
            print("  round: bare %.1f fr/s, driver %.1f fr/s, ArrayData to the C client %.1f /s"
                  % (bare[-1], driver[-1], array_rate[-1]), flush=True)
        dropped = ioc.get("IMAGE1", "DROPPED_ARRAYS")
    finally:
        ioc.stop()
    ratio = 100 * median(driver) / median(bare)
    print("frames: Fake_1 512x512 Mono8 at 1000 Hz, medians of %d alternating rounds of %g s" % (args.rounds, args.seconds))
    print("  bare aravis loop              %8.1f frames/s" % median(bare))
    print("  driver, records, CA monitors  %8.1f frames/s  (%.2f %% of the bare loop)" % (median(driver), ratio))
    print("  ArrayData to the C client     %8.1f updates/s (image port dropped %s frames in all)" % (median(array_rate), dropped))
    return ratio


def records_case(args, build, work, malloc_count):
    """CPU per frame with records (image callbacks off) against none."""
    with_db = Ioc(build, work, "records", True, malloc_count)
    without = Ioc(build, work, "norecords", False, malloc_count)
    rows = {"with": [], "without": []}
    try:
        with_db.set("IMAGE1", "ENABLE_CALLBACKS", 0)
        for _ in range(args.rounds):
            for key, ioc in (("without", without), ("with", with_db)):
                ioc.set("ARV1", "ACQUIRE", 1)
                monitor = None
                if key == "with":
                    monitor = subprocess.Popen([os.path.join(build, "bin", "kx-bench-ca-monitor"), "0.5",
                                                str(args.warm_up + args.seconds + 0.5), "B:cam1:ArrayCounter_RBV"],
                                               stdout=subprocess.DEVNULL)
                time.sleep(args.warm_up + 0.5)
                frames0, cpu0, alloc0 = int(ioc.get("ARV1", "ARRAY_COUNTER")), ioc.threads_cpu(), ioc.allocations()
                time.sleep(args.seconds)
                frames1, cpu1, alloc1 = int(ioc.get("ARV1", "ARRAY_COUNTER")), ioc.threads_cpu(), ioc.allocations()
                if monitor:
                    monitor.wait(timeout=60)
                ioc.set("ARV1", "ACQUIRE", 0)
                frames = max(frames1 - frames0, 1)

                def per_frame(names):
                    return 1e6 * sum(cpu1.get(n, 0) - cpu0.get(n, 0) for n in names) / frames

                cas = [n for n in cpu1 if n.startswith("CAS-") and not n.endswith(":wakes")]
                record_wakes = sum(cpu1.get(n + ":wakes", 0) - cpu0.get(n + ":wakes", 0) for n in RECORD_THREADS)
                rows[key].append({"poll": per_frame(["aravisPoll"]), "records": per_frame(RECORD_THREADS),
                                  "cas": per_frame(cas), "allocs": (alloc1 - alloc0) / frames,
                                  "wakes": record_wakes / frames,
                                  "fps": frames / args.seconds})
            w, o = rows["with"][-1], rows["without"][-1]
            print("  round: aravisPoll %.2f us without records, %.2f with; record threads %.2f us; CAS %.2f us;"
                  " allocations/frame %.3f without, %.3f with" % (o["poll"], w["poll"], w["records"], w["cas"],
                                                                 o["allocs"], w["allocs"]), flush=True)
    finally:
        with_db.stop()
        without.stop()

    def m(key, field):
        return median([r[field] for r in rows[key]])

    work_us = median([w["poll"] + w["records"] - o["poll"] for w, o in zip(rows["with"], rows["without"])])
    print("records: CPU per frame at 1000 Hz, medians of %d alternating rounds of %g s" % (args.rounds, args.seconds))
    print("  aravisPoll without records    %8.2f us   (%.1f frames/s)" % (m("without", "poll"), m("without", "fps")))
    print("  aravisPoll with records       %8.2f us   (%.1f frames/s)" % (m("with", "poll"), m("with", "fps")))
    print("  I/O Intr record processing    %8.2f us   (%s; %.2f wake-ups a frame)"
          % (m("with", "records"), ", ".join(RECORD_THREADS), m("with", "wakes")))
    print("  record work per frame         %8.2f us   (the difference, image waveform excluded)" % work_us)
    print("  CA server sending monitors    %8.2f us   (CAS-* threads, one monitor on ArrayCounter_RBV)" % m("with", "cas"))
    print("  heap allocations per frame    %8.3f without records, %.3f with" % (m("without", "allocs"), m("with", "allocs")))
    return work_us


def monitors_case(args, build, work, malloc_count):
    ioc = Ioc(build, work, "monitors", True, malloc_count)
    results = []
    try:
        for width, height in ((512, 512), (2048, 2048)):
            ioc.set("ARV1", "SIZE_X", width)
            ioc.set("ARV1", "SIZE_Y", height)
            c_rates, py_rates, camera = [], [], []
            for _ in range(args.rounds):
                for client in ("c", "pyepics"):
                    ioc.set("ARV1", "ACQUIRE", 1)
                    frames0 = int(ioc.get("ARV1", "ARRAY_COUNTER"))
                    t0 = time.monotonic()
                    if client == "c":
                        c_rates.append(ca_monitor(build, args.warm_up, args.seconds,
                                                  "B:image1:ArrayData")["B:image1:ArrayData"]["rate"])
                    else:
                        py_rates.append(pyepics_monitor(args.warm_up, args.seconds, "B:image1:ArrayData"))
                    camera.append((int(ioc.get("ARV1", "ARRAY_COUNTER")) - frames0) / (time.monotonic() - t0))
                    ioc.set("ARV1", "ACQUIRE", 0)
                print("  round %dx%d: C client %.1f /s, pyepics %.1f /s, driver %.1f frames/s"
                      % (width, height, c_rates[-1], py_rates[-1], camera[-1]), flush=True)
            results.append((width, height, median(c_rates), median(py_rates), median(camera)))
    finally:
        ioc.stop()
    print("monitors: ArrayData updates per second, each client alone, medians of %d alternating rounds of %g s"
          % (args.rounds, args.seconds))
    for width, height, c_rate, py_rate, camera in results:
        print("  %4dx%-4d Mono8  C client %7.1f /s   pyepics %7.1f /s   (driver publishing %.1f frames/s)"
              % (width, height, c_rate, py_rate, camera))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(TOP, "build"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--warm-up", type=float, default=1.0)
    parser.add_argument("cases", nargs="*", default=["frames", "records", "monitors"])
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    malloc_count = os.path.join(build, "lib", "kx-bench-malloc-count.so")
    os.environ.update(CA_ENV)
    os.environ["PATH"] = EPICS_BIN + os.pathsep + os.environ.get("PATH", "")
    work = tempfile.mkdtemp(prefix="kx-records-bench-")
    # One CA repeater, away from the clients' output pipes.
    repeater = subprocess.Popen([os.path.join(EPICS_BIN, "caRepeater")], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if "frames" in args.cases:
            frames_case(args, build, work, malloc_count)
        if "records" in args.cases:
            records_case(args, build, work, malloc_count)
        if "monitors" in args.cases:
            monitors_case(args, build, work, malloc_count)
    finally:
        repeater.kill()
        repeater.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
