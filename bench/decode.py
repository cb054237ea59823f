"""`halvex decode` on a large synthetic SigMF capture against the plain
Python loop over the same file (np.fromfile blocks pushed into the receiver:
KelvoBurstReceiver, or KelvoReceiver / AsyncKelvoReceiver for a continuous
pass), both run as scripts, in one run: the command's overhead and the
real-time factor. The file is read once before timing so both runs see a warm
cache.

    PYTHONPATH=<stage> python3 bench/decode.py [--gb 1.0] [--dir /tmp] [--receiver burst|continuous|async]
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


# The same for a continuous pass (gold:10:3, 1.023 Mcps, 1000 symbols/s, 2 samples per chip).
LOOP_CONTINUOUS = """
import sys, numpy as np
from halvex import kelvo, receive
path, block, which = sys.argv[1], int(sys.argv[2]), sys.argv[3]
cls = kelvo.KelvoReceiver if which == "continuous" else kelvo.AsyncKelvoReceiver
rx = cls(receive.parse_code("gold:10:3"), chip_rate=1.023e6, symbol_rate=1000.0, spc=2, cn0_dbhz=40.0, pfa=1e-4,
         pd=0.9, doppler_uncertainty=150.0 if which == "continuous" else 2500.0)
n = 0
with open(path, "rb") as f:
    while True:
        x = np.fromfile(f, np.complex64, count=block)
        if not x.size:
            break
        n += rx.steps(x).size
print(n)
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
    ap.add_argument("--receiver", choices=("burst", "continuous", "async"), default="burst")
    a = ap.parse_args()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    t0 = time.perf_counter()
    subprocess.run([sys.executable, "-c", "import halvex.cli, halvex.kelvo"], env=env, check=True)
    print(f"interpreter start-up with the command's imports: {time.perf_counter() - t0:.2f} s")
    n = int(a.gb * 1e9 / 8)
    with tempfile.TemporaryDirectory(dir=a.dir) as tmp:
        path = os.path.join(tmp, "big.sigmf-data")
        t0 = time.perf_counter()
        if a.receiver == "burst":
            wave = receive.Wave()
            bursts = max(1, n // 60000)
            synth.synth(path, wave, cn0_dbhz=55.0, bursts=bursts, spacing=n // bursts, doppler_span_hz=6000.0, seed=1)
            what = f"{bursts} bursts"
        else:
            wave = receive.Wave(kind="continuous")
            span, rate = (300.0, -20.0) if a.receiver == "continuous" else (5000.0, -300.0)
            synth.synth(path, wave, cn0_dbhz=40.0, doppler_span_hz=span, doppler_rate_hz_s=rate, clock_ppm=0.5,
                        n_samples=n, seed=1)
            what = f"a continuous pass at 40 dB-Hz ({a.receiver} receiver)"
        print(f"synthesised {n} samples ({os.path.getsize(path) / 1e9:.2f} GB), {what}, "
              f"in {time.perf_counter() - t0:.1f} s")
        with open(path, "rb") as f:  # warm the page cache for both runs
            while f.read(1 << 24):
                pass
        block = 1 << 16
        out = os.path.join(tmp, "out.jsonl")
        t_loop = t_cmd = float("inf")
        for _ in range(3):  # alternate, keep the best of each (a shared machine is noisy)
            loop = [LOOP, path, str(block)] if a.receiver == "burst" else [LOOP_CONTINUOUS, path, str(block),
                                                                            a.receiver]
            t, stdout = timed([sys.executable, "-c", *loop], env)
            t_loop, found_loop = min(t_loop, t), int(stdout)
            t, summary = timed([sys.executable, "-m", "halvex", "decode", path, "--quiet", "--block", str(block),
                                "--receiver", a.receiver, "--out", out], env)
            t_cmd = min(t_cmd, t)
        if a.receiver == "burst":
            found_cmd = sum(1 for _ in open(out))
        else:
            import json

            found_cmd = sum(json.loads(s).get("n_bits", 0) for s in open(out))
            r = subprocess.run([sys.executable, "-m", "halvex", "decode", path, "--block", str(block), "--receiver",
                                a.receiver], env=env, capture_output=True, text=True)
            print("summary:", r.stderr.strip().splitlines()[-1])
        cap = open_capture(path)
        dur = cap.duration_s
        unit = "bursts" if a.receiver == "burst" else "symbols"
        print(f"{'':24} {'wall s':>8} {unit:>7} {'x real time':>12}")
        print(f"{'python loop (script)':24} {t_loop:8.2f} {found_loop:7d} {dur / t_loop:12.1f}")
        print(f"{'halvex decode':24} {t_cmd:8.2f} {found_cmd:7d} {dur / t_cmd:12.1f}")
        print(f"command overhead: {100 * (t_cmd / t_loop - 1):+.1f}% (wall time ratio {t_cmd / t_loop:.3f}, "
              "both as scripts, start-up included)")


if __name__ == "__main__":
    main()
