"""The whole example IOC against the bare aravis loop: CPU, frames and wake-ups.

  scripts/netns.sh /usr/bin/python3 bench/ioc/iocBench.py [--build build]
      [--rounds 5] [--seconds 3] [--warm-up 1] [--image-blocking 1] [--pva-blocking 1]
      [--waveform example|frames] [cases...]

kxioc runs what iocBoot/iocAravis/st.cmd loads (the detector, GenICam and
aravis records, the image port and its waveform, the pvAccess image channel
and its records, on "Fake_1"), beside kx-bench-bare-loop on the same camera
settings; their rounds alternate, so that a change of the machine's load falls
on both. Every figure is the median of the rounds.

Cases (each at 512x512 Mono8 1000 Hz and 2048x2048 Mono16 at the camera's rate):
  idle     no client attached
  latency  only the Channel Access client of "clients", at a frame rate it
           keeps up with (512x512 at 100 Hz, 2048x2048 at 10 Hz)
  clients  a Channel Access monitor on the image waveform (kx-bench-ca-latency,
           which also monitors the frame's camera time stamp record) and a
           pvAccess monitor on the image channel (base's pvmonitor)

For each: frames per second of both (goal: the IOC >= 99 % of bare), CPU per
frame of all threads of each process from /proc/PID/task/*/schedstat (goal:
<= 1.10x bare idle, <= 1.25x with the clients), and per thread of the IOC its
CPU and its wake-ups (voluntary context switches, /proc/PID/task/*/status) per
frame.

Latency (cases latency and clients): "Fake_1" stamps each frame with the wall clock, a
reference both processes share. The bare loop takes the wall clock at each pop
less the frame's stamp; the CA client the wall clock at each waveform update's
arrival less the stamp of that frame (the image port's TimeStamp_RBV, paired
with the update by their common EPICS time stamp); in the latency case a second
client does the same with a scalar record of the frame (UniqueId_RBV), which
shows the IOC's path without the array's transfer. The added latency is the
IOC's figure less the bare loop's of the same round, at the median and at the
99th percentile (goal: <= 100 us median, <= 300 us 99th percentile).
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "records"))
from recordsBench import CA_ENV, EPICS_BIN, PipedIoc, median, threads_of  # noqa: E402

SIZES = [(512, 512, "Mono8", 1000), (2048, 2048, "Mono16", 1000)]
# The latency case's frame rates: ones at which the Channel Access client
# takes every update, so that the figure is the IOC's delay, not a queue
# that grows in front of a client that cannot keep up.
LATENCY_RATES = {0: 100, 1: 10}


def difference(after, before):
    return {k: (v[0] - before.get(k, [0, 0])[0], v[1] - before.get(k, [0, 0])[1]) for k, v in after.items()}


class Ioc(PipedIoc):
    """kxioc with the example's database, taking commands on a pipe."""

    def __init__(self, build, work, image_blocking, pva_blocking, waveform=("Int16", "USHORT")):
        super().__init__(build, work, "ioc", dict(os.environ, EPICS_DB_INCLUDE_PATH=os.path.join(TOP, "db")))
        self.waveform = waveform
        db = os.path.join(TOP, "db")
        for line in [
            'aravisConfig("ARV1", "Fake_1", 1, 0, 0, 0)',
            'imageArrayConfig("IMAGE1", 2, "ARV1")',
            "paramSet IMAGE1 BLOCKING_CALLBACKS %d" % image_blocking,
            'epicsEnvSet("EPICS_CA_MAX_ARRAY_BYTES", "20000000")',
            'dbLoadRecords("%s/kxDetector.template", "P=KX:,R=cam1:,PORT=ARV1")' % db,
            'dbLoadRecords("%s/kxGenICam.template", "P=KX:,R=cam1:,PORT=ARV1")' % db,
            'dbLoadRecords("%s/kxAravis.template", "P=KX:,R=cam1:,PORT=ARV1")' % db,
            'dbLoadRecords("%s/kxImage.template", "P=KX:,R=image1:,PORT=IMAGE1,TYPE=%s,FTVL=%s,NELM=4194304")'
            % ((db,) + waveform),
            'pvaImageConfig("ARV1", "KX:Pva1:Image", "", "", "PVA1")',
            'dbLoadRecords("%s/kxConsumer.template", "P=KX:,R=Pva1:,PORT=PVA1")' % db,
            "paramSet PVA1 BLOCKING_CALLBACKS %d" % pva_blocking,
            "iocInit",
            "paramSet ARV1 IMAGE_MODE 2",
        ]:
            self.send(line)
        self.get("ARV1", "IMAGE_MODE")


def bare_round(build, size, warm_up, seconds):
    width, height, fmt, rate = size
    proc = subprocess.Popen([os.path.join(build, "bin", "kx-bench-bare-loop"), str(width), str(height),
                             str(int(1e6 / rate)), str(warm_up), str(seconds), fmt],
                            stdout=subprocess.PIPE, text=True)
    time.sleep(warm_up + 0.1)
    before = threads_of(proc.pid)
    time.sleep(seconds - 0.2)
    after = threads_of(proc.pid)
    out, _ = proc.communicate(timeout=60)
    words = out.split()
    fps = float(words[1])
    frames = fps * (seconds - 0.2)
    cpu = sum(v[0] for v in difference(after, before).values())
    return fps, 1e6 * cpu / frames, (float(words[4]), float(words[6]))


def latency_of(out):
    """(median, p99) in microseconds from kx-bench-ca-latency's line."""
    words = out.split()
    if len(words) < 9 or int(words[8]) == 0:
        raise RuntimeError("the CA client paired no update with its camera time stamp: %r" % out)
    return float(words[2]), float(words[4])


def ioc_round(ioc, build, warm_up, seconds, clients, pva=True):
    latency, scalar, pvmonitor = None, None, None
    ioc.set("ARV1", "ACQUIRE", 1)

    def latency_client(pv):
        return subprocess.Popen([os.path.join(build, "bin", "kx-bench-ca-latency"), str(warm_up), str(seconds), pv,
                                 "KX:image1:TimeStamp_RBV"], stdout=subprocess.PIPE, text=True)

    if clients:
        latency = latency_client("KX:image1:ArrayData")
        if pva:
            pvmonitor = subprocess.Popen([os.path.join(EPICS_BIN, "pvmonitor"), "KX:Pva1:Image"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        else:
            # The same path without the array's transfer: a scalar record of
            # the same frame, in a client of its own.
            scalar = latency_client("KX:image1:UniqueId_RBV")
    time.sleep(warm_up)
    f0, t0, th0 = int(ioc.get("ARV1", "ARRAY_COUNTER")), time.monotonic(), threads_of(ioc.proc.pid)
    time.sleep(seconds)
    f1, t1, th1 = int(ioc.get("ARV1", "ARRAY_COUNTER")), time.monotonic(), threads_of(ioc.proc.pid)
    delays = None
    if clients:
        delays = latency_of(latency.communicate(timeout=60)[0])
        if scalar:
            delays += latency_of(scalar.communicate(timeout=60)[0])
        if pvmonitor:
            pvmonitor.terminate()
            pvmonitor.wait()
    ioc.set("ARV1", "ACQUIRE", 0)
    frames = max(f1 - f0, 1)
    per_thread = {k: (1e6 * v[0] / frames, v[1] / frames) for k, v in difference(th1, th0).items()}
    return frames / (t1 - t0), sum(v[0] for v in per_thread.values()), per_thread, delays


def run_case(args, build, ioc, size, case, rate=None):
    width, height, fmt, camera_rate = size
    rate = rate or camera_rate
    clients = case != "idle"
    ioc.set("ARV1", "SIZE_X", width)
    ioc.set("ARV1", "SIZE_Y", height)
    # PFNC values of the pixel formats.
    ioc.set("ARV1", "GC_PIXEL_FORMAT", {"Mono8": 0x01080001, "Mono16": 0x01100007}[fmt])
    ioc.set("ARV1", "GC_FRAMERATE", rate)
    bare_fps, bare_cpu, fps, cpu, threads, added, added_scalar = [], [], [], [], [], [], []
    for _ in range(args.rounds):
        b = bare_round(build, (width, height, fmt, rate), args.warm_up, args.seconds)
        i = ioc_round(ioc, build, args.warm_up, args.seconds, clients, case == "clients")
        bare_fps.append(b[0])
        bare_cpu.append(b[1])
        fps.append(i[0])
        cpu.append(i[1])
        threads.append(i[2])
        line = "  round: bare %.1f fr/s %.1f us/frame; IOC %.1f fr/s %.1f us/frame (%.2fx)" % (
            b[0], b[1], i[0], i[1], i[1] / b[1])
        if i[3]:
            added.append((i[3][0] - b[2][0], i[3][1] - b[2][1]))
            line += "; latency bare %.0f/%.0f us, CA waveform %.0f/%.0f us" % (b[2] + i[3][:2])
            if len(i[3]) > 2:
                added_scalar.append((i[3][2] - b[2][0], i[3][3] - b[2][1]))
                line += ", CA scalar %.0f/%.0f us" % i[3][2:]
            line += " (median/p99)"
        print(line, flush=True)
    name = "%dx%d %s %g Hz, %s" % (width, height, fmt, rate, {"idle": "no client", "clients": "CA + pvAccess monitors",
                                                              "latency": "CA monitor alone"}[case])
    ratios = [i / b for i, b in zip(cpu, bare_cpu)]
    print("%s: medians of %d alternating rounds of %g s" % (name, args.rounds, args.seconds))
    print("  frames/s      bare %8.1f   IOC %8.1f   (%.2f %% of bare)"
          % (median(bare_fps), median(fps), 100 * median(fps) / median(bare_fps)))
    print("  CPU us/frame  bare %8.1f   IOC %8.1f   ratio %.3f (rounds %.2f to %.2f)"
          % (median(bare_cpu), median(cpu), median(ratios), min(ratios), max(ratios)))
    for what, values in [("waveform", added), ("scalar", added_scalar)]:
        if values:
            print("  added latency (%s) median %.1f us (rounds %.1f to %.1f), p99 %.1f us (rounds %.1f to %.1f)"
                  % (what, median([a[0] for a in values]), min(a[0] for a in values), max(a[0] for a in values),
                     median([a[1] for a in values]), min(a[1] for a in values), max(a[1] for a in values)))
    names = sorted({n for t in threads for n in t}, key=lambda n: -median([t.get(n, (0, 0))[0] for t in threads]))
    print("  %-24s %10s %12s" % ("IOC thread", "us/frame", "wakes/frame"))
    for n in names:
        us = median([t.get(n, (0, 0))[0] for t in threads])
        wakes = median([t.get(n, (0, 0))[1] for t in threads])
        if us >= 0.05 or wakes >= 0.005:
            print("  %-24s %10.2f %12.3f" % (n, us, wakes))
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(TOP, "build"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--warm-up", type=float, default=1.0)
    parser.add_argument("--sizes", default="0,1", help="indices into 512x512 Mono8, 2048x2048 Mono16")
    parser.add_argument("--image-blocking", type=int, default=1,
                        help="the image port's BLOCKING_CALLBACKS (st.cmd's: 1, on the polling thread)")
    parser.add_argument("--pva-blocking", type=int, default=1,
                        help="the pvAccess image channel's port's BLOCKING_CALLBACKS (st.cmd's: 1)")
    parser.add_argument("--waveform", choices=["example", "frames"], default="example",
                        help="the image waveform's type: the example's USHORT for every size, or the "
                        "frames' own (UCHAR for Mono8; the IOC is then started again for each size)")
    parser.add_argument("cases", nargs="*", default=["idle", "latency", "clients"])
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    os.environ.update(CA_ENV)
    os.environ["PATH"] = EPICS_BIN + os.pathsep + os.environ.get("PATH", "")
    os.environ.setdefault("EPICS_PVA_AUTO_ADDR_LIST", "NO")
    os.environ.setdefault("EPICS_PVA_ADDR_LIST", "127.0.0.1")
    work = tempfile.mkdtemp(prefix="kx-ioc-bench-")
    repeater = subprocess.Popen([os.path.join(EPICS_BIN, "caRepeater")], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ioc = None
    try:
        for index in [int(i) for i in args.sizes.split(",")]:
            waveform = ("Int16", "USHORT")
            if args.waveform == "frames" and SIZES[index][2] == "Mono8":
                waveform = ("Int8", "UCHAR")
            if ioc is None or ioc.waveform != waveform:
                if ioc:
                    ioc.stop()
                ioc = Ioc(build, work, args.image_blocking, args.pva_blocking, waveform)
            print("image waveform %s/%s" % waveform, flush=True)
            for case in args.cases:
                run_case(args, build, ioc, SIZES[index], case, LATENCY_RATES[index] if case == "latency" else None)
    finally:
        if ioc:
            ioc.stop()
        repeater.kill()
        repeater.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
