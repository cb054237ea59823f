"""`halvex decode` on a large synthetic SigMF capture against the plain
Python loop over the same file (np.fromfile blocks pushed into
KelvoBurstReceiver), both run as scripts, in one run: the command's overhead
and the real-time factor. The file is read once before timing so both runs see a warm cache.

    PYTHONPATH=<stage> python3 bench/decode.py [--gb 1.0] [--dir /tmp]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

from halvex import receive, synth
from halvex.capture import open_capture


# The plain loop a user would write, run as a script like the command is.
LOOP = """
import sys, numpy as np
from halvex import kelvo, receive
path, block = sys.argv[1], int(sys.argv[2])
w = receive.Wave()
rx = kelvo.KelvoBurstReceiver(w.acq, w.data, w.sync, reps=w.reps, spc=2, chip_rate=w.chip_rate,
                              frame_syms=w.frame_syms, cn0_dbhz=55.0, doppler_uncertainty=3000.0, pfa=1e-4, pd=0.9)
found = 0
with open(path, "rb") as f:
    while True:
        x = np.fromfile(f, np.complex64, count=block)
        if not x.size:
            break
        found += rx.push(x).size // w.frame_syms
print(found)
"""


def timed(args, env):
    t0 = time.perf_counter()
    r = subprocess.run(args, env=env, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"{args[:4]} failed: {r.stderr}")
    return time.perf_counter() - t0, r.stdout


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
        wave = receive.Wave()
        bursts = max(1, n // 60000)
        t0 = time.perf_counter()
        synth.synth(path, wave, cn0_dbhz=55.0, bursts=bursts, spacing=n // bursts, doppler_span_hz=6000.0, seed=1)
        print(f"synthesised {n} samples ({os.path.getsize(path) / 1e9:.2f} GB), {bursts} bursts, "
              f"in {time.perf_counter() - t0:.1f} s")
        with open(path, "rb") as f:  # warm the page cache for both runs
            while f.read(1 << 24):
                pass
        block = 1 << 16
        out = os.path.join(tmp, "out.jsonl")
        t_loop = t_cmd = float("inf")
        for _ in range(3):  # alternate, keep the best of each (a shared machine is noisy)
            t, stdout = timed([sys.executable, "-c", LOOP, path, str(block)], env)
            t_loop, found_loop = min(t_loop, t), int(stdout)
            t, _ = timed([sys.executable, "-m", "halvex", "decode", path, "--quiet", "--block", str(block),
                          "--out", out], env)
            t_cmd = min(t_cmd, t)
        found_cmd = sum(1 for _ in open(out))
        cap = open_capture(path)
        dur = cap.duration_s
        print(f"{'':24} {'wall s':>8} {'bursts':>7} {'x real time':>12}")
        print(f"{'python loop (script)':24} {t_loop:8.2f} {found_loop:7d} {dur / t_loop:12.1f}")
        print(f"{'halvex decode':24} {t_cmd:8.2f} {found_cmd:7d} {dur / t_cmd:12.1f}")
        print(f"command overhead: {100 * (t_cmd / t_loop - 1):+.1f}% (wall time ratio {t_cmd / t_loop:.3f}, "
              "both as scripts, start-up included)")


if __name__ == "__main__":
    main()
