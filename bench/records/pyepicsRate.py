"""pyepicsRate.py WARMUP SECONDS PV: a pyepics client that monitors PV (whole
arrays) and counts the updates its callback receives during SECONDS after
WARMUP seconds. Prints "PV updates N rate R". Run by Debian's /usr/bin/python3."""
import sys
import threading
import time

import epics


def main():
    warm_up, seconds, name = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
    state = {"counting": False, "updates": 0}
    lock = threading.Lock()

    def on_update(value=None, **_):
        if state["counting"] and value is not None:
            with lock:
                state["updates"] += 1

    pv = epics.PV(name, auto_monitor=True, callback=on_update)
    if not pv.wait_for_connection(timeout=10):
        print("%s did not connect" % name, file=sys.stderr)
        return 1
    time.sleep(warm_up)
    start = time.monotonic()
    state["counting"] = True
    time.sleep(seconds)
    state["counting"] = False
    elapsed = time.monotonic() - start
    print("%s updates %d rate %.3f" % (name, state["updates"], state["updates"] / elapsed))
    sys.stdout.flush()
    pv.disconnect()
    return 0


if __name__ == "__main__":
    sys.exit(main())
