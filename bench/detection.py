"""Side-by-side timings of the detection module's heavy calls.

SyncFinder.find over 10**7 bits with a 32-bit marker against
scipy.signal.correlate of the +/-1 stream with the marker (the search a NumPy
user would write), and LockDet.steps over 10**7 looks against NumPy's (x > t).

Run: PYTHONPATH=<stage> python3 bench/detection.py
"""
import time

import numpy as np
from scipy import signal

from halvex import detection


def best(fn, reps=5):
    t = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        t.append(time.perf_counter() - t0)
    return min(t)


def bench_syncfinder(n=10**7):
    rng = np.random.default_rng(1)
    marker = np.unpackbits(np.frombuffer(bytes.fromhex("1ACFFC1D"), np.uint8))
    bits = rng.integers(0, 2, n, dtype=np.uint8)
    bits[-32:] = 1 - marker  # inverted marker at the very end: the whole stream is searched
    sf = detection.SyncFinder(marker)
    tol = 1  # a random 10^7-bit stream has no chance match within 1 error (pfa(1) * 10^7 ~ 0.15)
    hit = sf.find(bits, tol)

    mpm = 1.0 - 2.0 * marker.astype(np.float64)

    def scipy_search():
        s = 1.0 - 2.0 * bits.astype(np.float64)
        c = signal.correlate(s, mpm, mode="valid")  # L - 2 * distance
        d = np.minimum((32 - c) / 2, (32 + c) / 2)
        return int(np.flatnonzero(d <= tol)[0])

    assert scipy_search() == hit.offset == n - 32 and hit.inverted
    t_ours = best(lambda: sf.find(bits, tol))
    t_ref = best(scipy_search, reps=3)
    print(f"SyncFinder.find   10^7 bits, 32-bit marker: {t_ours * 1e3:8.2f} ms   "
          f"scipy.signal.correlate: {t_ref * 1e3:8.2f} ms   speed-up {t_ref / t_ours:6.1f}x")


def bench_lockdet(n=10**7):
    rng = np.random.default_rng(2)
    # A lock metric that locks and drops: slowly varying level plus noise.
    level = np.repeat(rng.choice([0.4, 0.95], n // 1000 + 1), 1000)[:n]
    x = level + rng.normal(0, 0.08, n)
    ld = detection.LockDet(up_thresh=0.85, down_thresh=0.78, n_up=8, n_down=32)
    out = np.empty(n, np.int32)
    t_ours = best(lambda: ld.steps(x, out=out), reps=9)
    t_new = best(lambda: ld.steps(x))
    t_np = best(lambda: x > 0.85, reps=9)
    print(f"LockDet.steps     10^7 looks, noisy metric locking and dropping: {t_ours * 1e3:8.2f} ms ({n / t_ours / 1e6:6.0f} M looks/s; "
          f"{t_new * 1e3:.2f} ms allocating)   numpy x > t: {t_np * 1e3:8.2f} ms   "
          f"ratio {t_ours / t_np:5.2f}x of numpy")
    # A steady lock: the metric stays clear of the band, the output is one long run.
    xs = 1.0 + rng.normal(0, 0.03, n)
    ld.reset()
    t_s = best(lambda: ld.steps(xs, out=out), reps=9)
    t_np2 = best(lambda: xs > 0.85, reps=9)
    print(f"LockDet.steps     10^7 looks, steady lock: {t_s * 1e3:8.2f} ms ({n / t_s / 1e6:6.0f} M looks/s)   "
          f"numpy x > t: {t_np2 * 1e3:8.2f} ms   ratio {t_s / t_np2:5.2f}x of numpy")
    # The worst case for a branchy loop: white noise straddling the thresholds.
    xw = rng.normal(0.8, 0.1, n)
    t_w = best(lambda: ld.steps(xw, out=out))
    print(f"LockDet.steps     10^7 looks, white noise across the band: {t_w * 1e3:8.2f} ms "
          f"({n / t_w / 1e6:6.0f} M looks/s)")


if __name__ == "__main__":
    bench_syncfinder()
    bench_lockdet()
