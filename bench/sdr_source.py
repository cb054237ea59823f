"""SoapySource overhead at 20 MS/s: CPU per sample of iterating a SoapySource
on the test device (hxplay, playing a file in real time) against a bare C read
loop of the same module (bench/sdr_bare.c: SoapySDR readStream into one
buffer, nothing else), side by side in alternating rounds, each in its own
process timing only its read loop (process CPU time, so the device's own file
reads count on both sides).

Also the same pair unpaced (pace=0: the device delivers as fast as it is
read), where the ratio is the source's throughput against the bare loop's.
The source's extra work is the time-stamp check, the block array and its
tuple, and the Python loop; "source out=" reads into one reused array
(read(n, out)), as the bare loop does, so the difference between the two
source rows is the fresh array of every block (its first-touch page faults). Target: source CPU <= 1.5x bare at 20 MS/s.
Run: PYTHONPATH=<stage> python3 bench/sdr_source.py (needs the development
build's test device, or HX_SDR_TESTDEV=<folder of libhxplay.so>).
"""

import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import hxsdr  # noqa: E402

RATE = 20e6
N = 4_000_000  # 0.2 s at 20 MS/s
BLOCK = 1 << 16
ROUNDS = int(os.environ.get("HX_BENCH_ROUNDS", "5"))

SOURCE_LOOP = r"""
import sys, time
import numpy as np
from halvex import sdr
args, rate, block, reuse = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
with sdr.SoapySource(args, rate=rate, block=block, timeout=5) as src:
    buf = np.empty(block, np.complex64)
    c0, w0 = time.process_time(), time.monotonic()
    n = 0
    if reuse:
        while True:
            b = src.read(block, buf)
            if not len(b.samples):
                break
            n += len(b.samples)
    else:
        for b in src:
            n += len(b.samples)
    c1, w1 = time.process_time(), time.monotonic()
    assert src.lost == 0 and src.gap_count == 0
print(n, c1 - c0, w1 - w0)
"""


def run(cmd, env):
    out = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True).stdout.split()
    n, cpu, wall = int(out[0]), float(out[1]), float(out[2])
    assert n == N, (n, N)
    return cpu, wall


def main():
    d = hxsdr.plugin_dir()
    if d is None:
        sys.exit("the test device could not be built (tests/sdrdev)")
    env = dict(os.environ, SOAPY_SDR_PLUGIN_PATH=str(d), PYTHONPATH=os.pathsep.join(sys.path))
    tmp = tempfile.mkdtemp(prefix="hx-sdr-bench-")
    bare = os.path.join(tmp, "sdr_bare")
    subprocess.run(["cc", "-O2", "-o", bare, os.path.join(HERE, "sdr_bare.c"), "-lSoapySDR"], check=True)
    path = os.path.join(tmp, "play.cf32")
    rng = np.random.default_rng(1)
    (rng.standard_normal(2 * N).astype(np.float32) * 0.1).tofile(path)
    print(f"SoapySource vs bare readStream loop, hxplay at {RATE / 1e6:g} MS/s, {N} samples, blocks of {BLOCK}, "
          f"best of {ROUNDS}")
    for pace in ("1", "0"):
        args = f"driver=hxplay,file={path},pace={pace},mtu=16384"
        best = {"source": (1e9, 1e9), "source out=": (1e9, 1e9), "bare": (1e9, 1e9)}
        for _ in range(ROUNDS):
            for name, cmd in (("source", [sys.executable, "-c", SOURCE_LOOP, args, str(RATE), str(BLOCK), "0"]),
                              ("source out=", [sys.executable, "-c", SOURCE_LOOP, args, str(RATE), str(BLOCK), "1"]),
                              ("bare", [bare, args, str(RATE), str(BLOCK)])):
                cpu, wall = run(cmd, env)
                best[name] = (min(best[name][0], cpu), min(best[name][1], wall))
        bc, bw = best["bare"]
        print(f"  {'real time' if pace == '1' else 'unpaced'}:")
        for name in ("source", "source out="):
            sc, sw = best[name]
            print(f"    {name:11s} CPU/sample {sc / N * 1e9:6.2f} ns vs bare {bc / N * 1e9:6.2f} ns: ratio "
                  f"{sc / bc:5.2f}; wall {sw:.3f} s vs {bw:.3f} s"
                  + (f", throughput source/bare {bw / sw:.2f}" if pace == "0" else
                     f", CPU share of real time {sc / (N / RATE) * 100:.1f}% vs {bc / (N / RATE) * 100:.1f}%"))


if __name__ == "__main__":
    main()
