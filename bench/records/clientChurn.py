"""The IOC's memory while clients come and go.

  scripts/netns.sh /usr/bin/python3 bench/records/clientChurn.py [--build build]
      [--rounds 10] [--ca 50] [--pva 20] [--seconds 3] [--settle 3] [--env NAME=VALUE ...]

Runs inside a private network namespace. kxioc serves "Fake_1" at its 1000 Hz
ceiling, 512x512 Mono8, with the image waveform (ArrayData, every frame) and
the pvAccess image channel. Each round starts CA camonitor clients on
ArrayData and PVA pvmonitor clients on the image channel, lets them run for
SECONDS, kills them all (SIGKILL, as a crashed or cut-off client) and waits
SETTLE seconds. The IOC's resident memory (VmRSS) is printed before the first
round, with the clients connected and after each round, and the time the IOC
takes to exit at the end. --env sets a variable in the IOC's environment only
(e.g. MALLOC_ARENA_MAX=1), to compare settings.
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
from recordsBench import EPICS_BIN  # noqa: E402  (this folder is first on the path)
CLIENT_ENV = {
    "EPICS_CA_AUTO_ADDR_LIST": "NO",
    "EPICS_CA_ADDR_LIST": "127.0.0.1",
    "EPICS_CA_MAX_ARRAY_BYTES": "20000000",
    "EPICS_PVA_AUTO_ADDR_LIST": "NO",
    "EPICS_PVA_ADDR_LIST": "127.0.0.1",
}
SCRIPT = """
aravisConfig("ARV1", "Fake_1", 1, 0, 0, 0)
imageArrayConfig("IMAGE1", 2, "ARV1")
epicsEnvSet("EPICS_CA_MAX_ARRAY_BYTES", "20000000")
dbLoadRecords("{db}/kxDetector.template", "P=B:,R=cam1:,PORT=ARV1")
dbLoadRecords("{db}/kxGenICam.template", "P=B:,R=cam1:,PORT=ARV1")
dbLoadRecords("{db}/kxImage.template", "P=B:,R=image1:,PORT=IMAGE1,NELM=262144")
pvaImageConfig("ARV1", "B:Pva1:Image")
iocInit
dbpf B:cam1:FrameRate 1000
dbpf B:cam1:ImageMode Continuous
dbpf B:cam1:Acquire 1
"""


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def diagnose(ioc, log):
    """The frame pool's report and glibc's malloc_stats (through gdb), both
    written into the IOC's log: the pool's lines and the arenas holding more
    than 1 MB."""
    ioc.stdin.write("asynReport 1 ARV1\n")
    ioc.stdin.flush()
    time.sleep(1)
    log.flush()
    size = os.path.getsize(log.name)
    subprocess.run(["gdb", "-p", str(ioc.pid), "-batch", "-ex", "call (void) malloc_stats()"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    with open(log.name) as f:
        text = f.read()
    for line in text[:size].splitlines():
        if "memory in use" in line or "arrays made" in line:
            print("  pool: " + line.strip())
    arenas = []
    name = None
    lines = text[size:].splitlines()
    for i, line in enumerate(lines):
        if line.startswith(("Arena", "Total")):
            name = line.strip(" :")
        elif line.startswith("system bytes") and name:
            system = int(line.split("=")[1])
            used = int(lines[i + 1].split("=")[1]) if i + 1 < len(lines) else 0
            arenas.append((name, system, used))
    before = rss_mb(ioc.pid)
    subprocess.run(["gdb", "-p", str(ioc.pid), "-batch", "-ex", "call (int) malloc_trim(0)"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    print("  malloc_trim(0): RSS %.0f -> %.0f MB" % (before, rss_mb(ioc.pid)))
    maps = []
    with open("/proc/%d/smaps" % ioc.pid) as f:
        head = None
        for line in f:
            if line[0] in "0123456789abcdef" and "-" in line.split()[0]:
                head = line.split()
            elif line.startswith("Rss:") and head:
                maps.append((int(line.split()[1]), head[0], head[5] if len(head) > 5 else "[anon]"))
    maps.sort(reverse=True)
    with open("/proc/%d/status" % ioc.pid) as f:
        print("  " + ", ".join(l.split()[0] + " %.0f MB" % (int(l.split()[1]) / 1024) for l in f
                               if l.startswith(("RssAnon", "RssFile", "RssShmem"))))
    print("  largest mappings by RSS: " + ", ".join("%s %s %.1f MB" % (m[2], m[1], m[0] / 1024) for m in maps[:6]))
    big = [a for a in arenas if a[1] > 1 << 20 or a[0].startswith("Total")]
    print("  malloc: %d arenas; %s" % (len([a for a in arenas if a[0].startswith("Arena")]),
                                        ", ".join("%s %.1f MB (in use %.1f)" % (n, s / 1e6, u / 1e6)
                                                  for n, s, u in big)))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(TOP, "build"))
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--ca", type=int, default=50)
    parser.add_argument("--pva", type=int, default=20)
    parser.add_argument("--seconds", type=float, default=3)
    parser.add_argument("--settle", type=float, default=3)
    parser.add_argument("--env", action="append", default=[])
    parser.add_argument("--diagnose", action="store_true",
                        help="at the end, the frame pool's report and glibc's malloc_stats (through gdb)")
    args = parser.parse_args()

    env = dict(os.environ)
    env.update(CLIENT_ENV)
    ioc_env = dict(env)
    for item in args.env:
        name, value = item.split("=", 1)
        ioc_env[name] = value
    work = tempfile.mkdtemp(prefix="kx-churn-")
    log = open(os.path.join(work, "ioc.log"), "w")
    ioc = subprocess.Popen([os.path.join(args.build, "bin", "kxioc"), "-q"], stdin=subprocess.PIPE,
                           stdout=log, stderr=subprocess.STDOUT, env=ioc_env, text=True, cwd=work)
    ioc.stdin.write(SCRIPT.format(db=os.path.join(TOP, "db")))
    ioc.stdin.flush()
    caget = os.path.join(EPICS_BIN, "caget")
    deadline = time.monotonic() + 60
    while True:
        out = subprocess.run([caget, "-t", "B:cam1:ArrayCounter_RBV"], capture_output=True, text=True, env=env)
        if out.returncode == 0 and int(out.stdout.strip() or 0) > 100:
            break
        if time.monotonic() > deadline:
            sys.exit("the IOC did not stream; its log is %s" % log.name)
        time.sleep(0.2)
    time.sleep(1)
    print("settings: %s" % (" ".join(args.env) or "none"))
    print("%-8s %12s %12s %8s" % ("round", "connected MB", "after MB", "threads"))
    print("%-8s %12s %12.0f %8d" % ("start", "", rss_mb(ioc.pid), threads(ioc.pid)))
    if args.diagnose:
        diagnose(ioc, log)
    devnull = subprocess.DEVNULL
    for r in range(1, args.rounds + 1):
        clients = [subprocess.Popen([os.path.join(EPICS_BIN, "camonitor"), "-#", "262144", "B:image1:ArrayData"],
                                    stdout=devnull, stderr=devnull, env=env) for _ in range(args.ca)]
        clients += [subprocess.Popen([os.path.join(EPICS_BIN, "pvmonitor"), "B:Pva1:Image"],
                                     stdout=devnull, stderr=devnull, env=env) for _ in range(args.pva)]
        time.sleep(args.seconds)
        connected = rss_mb(ioc.pid)
        for c in clients:
            c.send_signal(signal.SIGKILL)
        for c in clients:
            c.wait()
        time.sleep(args.settle)
        print("%-8d %12.0f %12.0f %8d" % (r, connected, rss_mb(ioc.pid), threads(ioc.pid)))
        sys.stdout.flush()
    if args.diagnose:
        diagnose(ioc, log)
    start = time.monotonic()
    ioc.stdin.write("exit\n")
    ioc.stdin.close()
    ioc.wait(60)
    print("exit     %.2f s" % (time.monotonic() - start))
    log.close()


if __name__ == "__main__":
    main()
