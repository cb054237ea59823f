"""Capture-writer throughput against NumPy writing the same bytes.

Run as PYTHONPATH=<stage> python3 bench/capfile.py. Blocks of 10**6 samples
go to files in a temporary directory (the page cache); each figure is the best
of several runs.
"""
import os
import tempfile
import time

import numpy as np

import halvex.capfile as capfile

N = 10**6


def best(fn, reps, d):
    t = []
    for _ in range(reps):
        for f in os.listdir(d):  # no truncation of an old file inside the timing
            os.remove(os.path.join(d, f))
        t0 = time.perf_counter()
        fn()
        t.append(time.perf_counter() - t0)
    return min(t)


def numpy_ci16(x):
    v = x.view(np.float32)
    c = np.where(v > 1, np.float32(1), np.maximum(v, np.float32(-1)))
    c = np.where(np.isnan(c), np.float32(0), c)
    return np.trunc(c.astype(np.float64) * 32767.0).astype(np.int16)


def main():
    rng = np.random.default_rng(0)
    x = (rng.standard_normal(N) * 0.3 + 1j * rng.standard_normal(N) * 0.3).astype(np.complex64)
    d = tempfile.mkdtemp()
    blocks = 8

    def ours(path, **kw):
        def run():
            w = capfile.Writer(os.path.join(d, path), 1e6, sidecar=False, **kw)
            for _ in range(blocks):
                w.write(x)
            w.close()
        return run

    def theirs(path, make):
        def run():
            with open(os.path.join(d, path), "wb") as f:
                for _ in range(blocks):
                    make(x).tofile(f)
        return run

    rows = []
    a = best(ours("a.raw"), 7, d)
    b = best(theirs("b.raw", lambda v: v), 7, d)
    rows.append(("cf32 unit gain vs x.tofile()", a, b, "time ratio ours/numpy", a / b, "target <= 1.2"))
    a = best(ours("a16.raw", sample_type="ci16"), 5, d)
    b = best(theirs("b16.raw", numpy_ci16), 5, d)
    rows.append(("ci16 vs NumPy quantiser + tofile", a, b, "speed-up numpy/ours", b / a, "target >= 3"))
    blocks = 1
    a = best(ours("a.csv", file_type="csv"), 3, d)
    b = best(lambda: np.savetxt(os.path.join(d, "b.csv"), x.view(np.float32).reshape(-1, 2), fmt="%0.9f",
                                delimiter=","), 1, d)
    rows.append(("CSV cf32 vs numpy.savetxt", a, b, "speed-up numpy/ours", b / a, "target >= 5"))
    for name, ta, tb, what, r, target in rows:
        print(f"{name:36s} ours {ta * 1e3:9.2f} ms  numpy {tb * 1e3:9.2f} ms  {what} {r:6.2f}  ({target})")
    for f in os.listdir(d):
        os.remove(os.path.join(d, f))
    os.rmdir(d)


if __name__ == "__main__":
    main()
