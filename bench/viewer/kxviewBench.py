"""kxview against a camera of 2048x2048 Mono16 frames, as a person watches it.

  scripts/netns.sh /usr/bin/python3 bench/viewer/kxviewBench.py [--build build]
      [--rates 25,50,100] [--seconds 20] [--warm-up 3]

Inside a private network namespace: Xvfb, kxioc with "Fake_1" at 2048x2048
Mono16 streaming at each RATE in turn (frames/s), and kxview on the pvAccess
image channel writing its figures every second (--stats-log). For each rate,
over SECONDS after WARM-UP:

  camera      frames/s the driver published (ArrayCounter_RBV's increase)
  received    frames/s kxview received over pvAccess, and their ratio to the
              camera's (1.000: every frame received)
  shown       frames/s drawn on the screen (at most the screen's refresh rate;
              the rest are dropped: received - shown)
  cpu/frame   kxview's process CPU (user + system) per frame received, ms
  latency     frame time stamp (the driver's, when the frame arrived) to the
              end of drawing it, ms: median and 99th percentile of the frames
              shown, each second's figures pooled by their medians; and the
              same for the last quarter of the run against the first, which
              shows growth over time
  rss         kxview's resident memory at the start and end of the window, MiB
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "tests", "viewer"))
import viewerFixture as vf  # noqa: E402


def stats_lines(path):
    rows = []
    try:
        with open(path) as f:
            for line in f:
                rows.append({k: float(v) for k, v in re.findall(r"(\w+)=([-0-9.e]+)", line)})
    except FileNotFoundError:
        pass
    return rows


def run_rate(build, rate, seconds, warm_up):
    session = vf.Session(build)
    try:
        session.start_ioc(extra=[
            "dbpf KX:cam1:SizeX 2048", "dbpf KX:cam1:SizeY 2048", "dbpf KX:cam1:PixelFormat Mono16",
            "dbpf KX:cam1:FrameRateEnable 1", "dbpf KX:cam1:FrameRate %g" % rate,
            "dbpf KX:cam1:ImageMode Continuous", "dbpf KX:cam1:Acquire 1"])
        stats = os.path.join(session.dir, "stats.log")
        session.start_viewer(["--stats-log", stats])
        vf.wait_for(lambda: len(stats_lines(stats)) >= 2 and stats_lines(stats)[-1]["received"] > 0, 60,
                    "frames in kxview")
        time.sleep(warm_up)
        n0 = len(stats_lines(stats))
        c0 = int(vf.caget("KX:cam1:ArrayCounter_RBV"))
        time.sleep(seconds)
        c1 = int(vf.caget("KX:cam1:ArrayCounter_RBV"))
        rows = stats_lines(stats)[n0 - 1:]
        first, last = rows[0], rows[-1]
        span = last["t"] - first["t"]
        received = last["received"] - first["received"]
        shown = last["shown"] - first["shown"]
        cpu = last["cpu_s"] - first["cpu_s"]
        seconds_rows = [r for r in rows[1:] if r["latency_count"] > 0]
        quarter = max(1, len(seconds_rows) // 4)
        med = lambda rs, k: statistics.median(r[k] for r in rs) if rs else float("nan")
        return {
            "rate": rate, "camera": (c1 - c0) / seconds, "received": received / span, "shown": shown / span,
            "cpu_ms": 1e3 * cpu / received if received else float("nan"),
            "lat_med": med(seconds_rows, "latency_median_ms"), "lat_p99": med(seconds_rows, "latency_p99_ms"),
            "lat_first": med(seconds_rows[:quarter], "latency_median_ms"),
            "lat_last": med(seconds_rows[-quarter:], "latency_median_ms"),
            "rss0": first["rss_kib"] / 1024, "rss1": last["rss_kib"] / 1024, "span": span,
        }
    finally:
        session.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(TOP, "build"))
    parser.add_argument("--rates", default="25,50,100")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--warm-up", type=float, default=3)
    args = parser.parse_args()
    vf.configure(os.path.abspath(args.build))
    print("%6s %8s %9s %6s %7s %10s %8s %8s %14s %13s" % (
        "rate", "camera", "received", "ratio", "shown", "cpu/frame", "lat med", "lat p99", "lat first/last",
        "rss MiB"))
    for rate in [float(r) for r in args.rates.split(",")]:
        r = run_rate(args.build, rate, args.seconds, args.warm_up)
        ratio = r["received"] / r["camera"] if r["camera"] else float("nan")
        print("%6g %8.1f %9.1f %6.3f %7.1f %8.2fms %6.1fms %6.1fms %6.1f/%-6.1fms %6.0f->%-6.0f" % (
            rate, r["camera"], r["received"], ratio, r["shown"], r["cpu_ms"], r["lat_med"], r["lat_p99"],
            r["lat_first"], r["lat_last"], r["rss0"], r["rss1"]), flush=True)


if __name__ == "__main__":
    main()
