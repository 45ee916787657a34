"""An IOC under test and the Channel Access clients that drive it.

The IOC is kxioc reading its commands from a pipe, so a test can send more
(frameSave, acquire ...) while it runs; its output goes to a file the test
reads. The clients are base's caget, caput and camonitor, and pyepics through
Debian's own python3. Everything runs inside the test's private network
namespace (ctest starts this file through scripts/netns.sh).
"""
import atexit
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

EPICS_BIN = None  # set by configure()
KXIOC = None
TOOLS = {}
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

CLIENT_ENV = {
    "EPICS_CA_AUTO_ADDR_LIST": "NO",
    "EPICS_CA_ADDR_LIST": "127.0.0.1",
    "EPICS_CA_MAX_ARRAY_BYTES": "20000000",
}


def configure(args):
    """Takes --kxioc, --epics-bin and --tool NAME=PATH from the command line."""
    global EPICS_BIN, KXIOC
    rest = []
    i = 0
    while i < len(args):
        if args[i] == "--kxioc":
            KXIOC = args[i + 1]
            i += 2
        elif args[i] == "--epics-bin":
            EPICS_BIN = args[i + 1]
            i += 2
        elif args[i] == "--tool":
            name, path = args[i + 1].split("=", 1)
            TOOLS[name] = path
            i += 2
        else:
            rest.append(args[i])
            i += 1
    for k, v in CLIENT_ENV.items():
        os.environ[k] = v
    # One caRepeater for the namespace, away from the clients' output pipes: a
    # client that starts its own leaves it holding the pipe open, and the
    # client's caller waits on that pipe until its timeout. A client starts one
    # when it finds the repeater's port free, so none may start before this one
    # has bound it, however slowly a loaded machine runs it.
    repeater = subprocess.Popen([os.path.join(EPICS_BIN, "caRepeater")], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    atexit.register(repeater.kill)
    port = int(os.environ.get("EPICS_CA_REPEATER_PORT", "5065"))
    wait_for(lambda: repeater.poll() is not None or udp_port_bound(port), 60, "caRepeater on UDP port %d" % port)
    if repeater.poll() is not None:
        raise AssertionError("caRepeater ended (%d) before it bound UDP port %d" % (repeater.returncode, port))
    os.environ["PATH"] = EPICS_BIN + os.pathsep + os.environ.get("PATH", "")
    return rest


def udp_port_bound(port):
    """Whether a UDP socket of this network namespace is bound to `port`
    (looked up in /proc, so that looking does not take the port itself)."""
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    local = line.split()[1]
                    if int(local.rsplit(":", 1)[1], 16) == port:
                        return True
        except FileNotFoundError:
            pass
    return False


def tool(name, *args, timeout=20, check=True):
    """Runs base's caget/caput/camonitor; returns its standard output."""
    cmd = [os.path.join(EPICS_BIN, name), *[str(a) for a in args]]
    result = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    if check and result.returncode != 0:
        raise AssertionError("%s failed (%d): %s%s" % (" ".join(cmd), result.returncode, result.stdout,
                                                        result.stderr))
    return result.stdout


def caget(pv, *options):
    """The value caget prints (-t: value only)."""
    # -w: a search from a new client on a loaded machine may take longer than caget's 1 s.
    return tool("caget", "-t", "-w", "10", *options, pv).strip()


def caput(pv, value, *options, wait=True):
    # -c waits for the record's processing to complete (the port's request; for
    # Acquire 1 the end of the acquisition): wait=False for a continuous start.
    return tool("caput", *(("-c",) if wait else ()), "-w", "10", *options, pv, value)


def wait_for(predicate, timeout, what, interval=0.05):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = predicate()
            if last:
                return last
        except AssertionError as e:
            last = e
        time.sleep(interval)
    raise AssertionError("timed out after %gs waiting for %s (last: %r)" % (timeout, what, last))


def nothing_for(happened, seconds, interval=0.05):
    """True when happened() stayed false for `seconds`, false as soon as it holds."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if happened():
            return False
        time.sleep(interval)
    return not happened()


class Monitor:
    """A monitor tool of base (camonitor, pvmonitor) on some records, read while
    it runs; values(pv) gives each record's updates in order. value_of(words)
    picks the value out of one line's words, None for a line of another kind."""

    def __init__(self, tool, pvs, value_of):
        self.value_of = value_of
        self.proc = subprocess.Popen([os.path.join(EPICS_BIN, tool), *pvs],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(10)
        self.proc.stdout.close()

    def values(self, pv):
        with self.lock:
            lines = list(self.lines)
        out = []
        for line in lines:
            words = line.split()
            if words and words[0] == pv:
                value = self.value_of(words)
                if value is not None:
                    out.append(value)
        return out


class Ioc:
    """kxioc on `script`, commands on a pipe, output in a file."""

    def __init__(self, script, cwd=None):
        self.dir = cwd or tempfile.mkdtemp(prefix="kxioc-records-")
        self.log_path = os.path.join(self.dir, "ioc.log")
        self.log = open(self.log_path, "w")
        env = dict(os.environ)
        env["DB"] = os.path.join(TOP, "db")
        env["EPICS_DB_INCLUDE_PATH"] = "." + os.pathsep + env["DB"]
        self.proc = subprocess.Popen([KXIOC], stdin=subprocess.PIPE, stdout=self.log,
                                     stderr=subprocess.STDOUT, cwd=self.dir, env=env, text=True)
        self.send(script)

    def send(self, text):
        self.proc.stdin.write(text if text.endswith("\n") else text + "\n")
        self.proc.stdin.flush()

    def output(self):
        if not self.log.closed:
            self.log.flush()
        with open(self.log_path) as f:
            return f.read()

    def wait_output(self, pattern, timeout=30):
        return wait_for(lambda: re.search(pattern, self.output()), timeout, "IOC output /%s/" % pattern)

    def stop(self):
        """Ends the IOC; its exit status (0: every command succeeded, and no
        sanitizer report under a sanitizer build)."""
        if self.proc.poll() is None:
            try:
                self.send("exit")
                self.proc.stdin.close()
                self.proc.wait(timeout=30)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        return self.proc.returncode

    def stop_and_check(self):
        """Ends the IOC and removes its directory; fails when it did not end
        with status 0, with its output."""
        status = self.stop()
        output = self.output()
        self.cleanup()
        if status != 0:
            raise AssertionError("the IOC ended with status %s:\n%s" % (status, output))

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)
