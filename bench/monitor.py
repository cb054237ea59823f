"""The receiver's throughput with the live monitor attached and a page
connected, against the same decode without it, in one run (alternating
repetitions, the median of each). The page is a real headless chromium where
selenium and Debian's chromium are installed, else a plain server-sent-events
reader.

    PYTHONPATH=<stage> python3 bench/monitor.py [--seconds 20] [--reps 5]
"""
import argparse
import os
import statistics
import sys
import tempfile
import threading
import time
import urllib.request

from halvex import receive
from halvex.capture import open_capture
from halvex.monitor import Monitor
from halvex.synth import synth

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))


def run(path, monitor):
    cap = open_capture(path)
    wave = receive.wave_for(cap, {})
    cn0, dop = receive.rx_defaults(cap)
    res = receive.decode(cap, wave, cn0_dbhz=cn0, doppler_hz=dop, monitor=monitor)
    return res.samples / cap.fs / res.elapsed, len(res.records)


class Reader:
    """A page that only reads the event stream (where no browser is installed)."""

    def __init__(self, url):
        self.events = 0
        self._r = urllib.request.urlopen(url + "events", timeout=30)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            for line in self._r:
                self.events += line.startswith(b"data:")
        except OSError:
            pass

    def quit(self):
        self._r.close()


def page(url):
    try:
        from browser import open_browser

        drv = open_browser()
        drv.get(url)
        return drv, "headless chromium"
    except BaseException:  # pytest's skip when there is no browser
        return Reader(url), "server-sent-events reader"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=20.0, help="capture length, seconds at 2 Msps (default 20)")
    ap.add_argument("--reps", type=int, default=5)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "m.sigmf-data")
        n = int(a.seconds * 2e6)
        synth(path, receive.Wave(), spc=2, cn0_dbhz=55.0, bursts=max(1, n // 60000), doppler_span_hz=6000.0,
              seed=1, n_samples=n)
        run(path, None)  # warm the file cache
        bare, mon = [], []
        with Monitor(0) as m:
            drv, what = page(m.url)
            m.wait_for_client(30)
            for _ in range(a.reps):
                bare.append(run(path, None)[0])
                rtf, found = run(path, m)
                mon.append(rtf)
            drv.quit()
        b, w = statistics.median(bare), statistics.median(mon)
        print(f"page: {what}; {found} bursts per run, {a.reps} repetitions")
        print(f"decode alone             {b:8.1f}x real time")
        print(f"with monitor and a page  {w:8.1f}x real time")
        print(f"ratio (monitor / alone)  {w / b:8.3f}  (target >= 0.95)")


if __name__ == "__main__":
    main()
