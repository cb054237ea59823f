"""`halvex decode` on a large synthetic SigMF capture against the plain
Python loop over the same file (np.fromfile blocks pushed into
KelvoBurstReceiver), in one run: the command's overhead and the real-time
factor. The file is read once before timing so both runs see a warm cache.

    PYTHONPATH=<stage> python3 bench/decode.py [--gb 1.0] [--dir /tmp]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from halvex import cli, kelvo
from halvex.capture import open_capture


def python_loop(path, wave, cn0, dop, block):
    cap = open_capture(path)
    rx = kelvo.KelvoBurstReceiver(wave.acq, wave.data, wave.sync, reps=wave.reps, spc=2, chip_rate=wave.chip_rate,
                                  frame_syms=wave.frame_syms, cn0_dbhz=cn0, doppler_uncertainty=dop,
                                  pfa=1e-4, pd=0.9)
    found = 0
    t0 = time.perf_counter()
    with open(path, "rb") as f:
        while True:
            x = np.fromfile(f, np.complex64, count=block)
            if not x.size:
                break
            found += rx.push(x).size // wave.frame_syms
    return time.perf_counter() - t0, found, cap


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gb", type=float, default=1.0, help="capture size, GB of cf32 (default 1)")
    ap.add_argument("--dir", default=None, help="where to write the capture (default: a temporary directory)")
    a = ap.parse_args()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    t0 = time.perf_counter()
    subprocess.run([sys.executable, "-c", "import halvex.cli, halvex.kelvo"], env=env, check=True)
    print(f"interpreter start-up with the command's imports: {time.perf_counter() - t0:.2f} s")
    n = int(a.gb * 1e9 / 8)
    with tempfile.TemporaryDirectory(dir=a.dir) as tmp:
        path = os.path.join(tmp, "big.sigmf-data")
        wave = cli.Wave()
        bursts = max(1, n // 60000)
        t0 = time.perf_counter()
        cli.synth(path, wave, cn0_dbhz=55.0, bursts=bursts, spacing=n // bursts, doppler_span_hz=6000.0, seed=1)
        print(f"synthesised {n} samples ({os.path.getsize(path) / 1e9:.2f} GB), {bursts} bursts, "
              f"in {time.perf_counter() - t0:.1f} s")
        with open(path, "rb") as f:  # warm the page cache for both runs
            while f.read(1 << 24):
                pass
        block = 1 << 16
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        t_loop = t_cmd = float("inf")
        for _ in range(3):  # alternate, keep the best of each (a shared machine is noisy)
            t, found_loop, cap = python_loop(path, wave, 55.0, 3000.0, block)
            t_loop = min(t_loop, t)
            t0 = time.perf_counter()
            r = subprocess.run([sys.executable, "-m", "halvex", "decode", path, "--quiet", "--block", str(block),
                                "--out", os.path.join(tmp, "out.jsonl")], env=env, capture_output=True, text=True)
            t_cmd = min(t_cmd, time.perf_counter() - t0)
            if r.returncode != 0:
                sys.exit(f"decode failed: {r.stderr}")
        found_cmd = sum(1 for _ in open(os.path.join(tmp, "out.jsonl")))
        dur = cap.duration_s
        print(f"{'':24} {'wall s':>8} {'bursts':>7} {'x real time':>12}")
        print(f"{'python loop (fromfile)':24} {t_loop:8.2f} {found_loop:7d} {dur / t_loop:12.1f}")
        print(f"{'halvex decode':24} {t_cmd:8.2f} {found_cmd:7d} {dur / t_cmd:12.1f}")
        print(f"command overhead: {100 * (t_cmd / t_loop - 1):+.1f}% (wall time ratio {t_cmd / t_loop:.3f}, "
              "including interpreter start-up and JSON output)")


if __name__ == "__main__":
    main()
