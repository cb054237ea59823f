"""Despreaders against NumPy, side by side in one run:

  Despreader.steps       (L = 1023, sps 2 and 4, 10^7 samples, binding included)
                         vs a NumPy open-loop despreader: precomputed carrier
                         (outside the timing), trapezoid replicas of the early,
                         prompt, late and noise-reference positions and the
                         four correlations per period (as bench/loops.py does
                         for the code loop); and the strongest open-loop form,
                         replicas precomputed for one period, one matrix product
  Despreader per call    1000-sample calls with a reused out buffer, against
                         one 10^6-sample call
  BurstDespreader.steps  (sf 31, sps 4) vs NumPy's carrier wipe-off alone
                         (x * exp(-1j * phase) in complex64)

    PYTHONPATH=<stage> python3 bench/despreader.py
"""
import timeit

import numpy as np

from halvex import kelvo
from halvex import testsignal as ts


def best(fn, repeat=3):
    return min(timeit.repeat(fn, number=1, repeat=repeat))


def noise(n, seed=0):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)


def numpy_open_loop(code, sps, n):
    """Open-loop four-replica correlation of n samples, per period."""
    L = len(code)
    s = 1.0 - 2.0 * code.astype(np.float64)
    per = L * sps
    periods = n // per
    pm = ((np.arange(periods * per) + 0.5) / sps) % L
    carrier = np.exp(-2j * np.pi * 1e-5 * np.arange(periods * per)).astype(np.complex64)

    def run(x):
        y = x[: periods * per] * carrier
        sums = []
        for off in (0.5, 0.0, -0.5, 17.0):
            p = (pm + off) % L
            u = (2.0 * p - 0.5) % (2 * L)
            a = np.floor(u).astype(np.int64)
            f = u - a
            r = ((1.0 - f) * s[a >> 1] + f * s[((a + 1) >> 1) % L]).astype(np.float32)
            sums.append((r * y).reshape(periods, per).sum(axis=1))
        return sums

    # the strongest open-loop form: replicas precomputed for one period too,
    # the four correlations one complex matrix product
    R = np.empty((per, 4), np.complex64)
    for j, off in enumerate((0.5, 0.0, -0.5, 17.0)):
        p = (pm[:per] + off) % L
        u = (2.0 * p - 0.5) % (2 * L)
        a = np.floor(u).astype(np.int64)
        f = u - a
        R[:, j] = ((1.0 - f) * s[a >> 1] + f * s[((a + 1) >> 1) % L]).astype(np.float32)

    def run_pre(x):
        return (x[: periods * per] * carrier).reshape(periods, per) @ R

    return run, run_pre


def bench_despreader(sps, n):
    code = ts.gold(10, 3)
    x = noise(n)
    d = kelvo.Despreader(code, sps=sps)
    out = np.empty(n, np.complex64)
    ours = best(lambda: d.steps(x, out))
    peer_fn, pre_fn = numpy_open_loop(code, sps, n)
    peer = best(lambda: peer_fn(x), repeat=2)
    pre = best(lambda: pre_fn(x))
    return 1e9 * ours / n, 1e9 * peer / n, 1e9 * pre / n


def bench_calls(n_calls=1000, size=1000):
    code = ts.gold(10, 3)
    x = noise(n_calls * size)
    d = kelvo.Despreader(code, sps=2)
    out = np.empty(size, np.complex64)
    blocks = [x[i * size : (i + 1) * size] for i in range(n_calls)]

    def small():
        for b in blocks:
            d.steps(b, out)

    big_out = np.empty(len(x), np.complex64)
    t_small = best(small)
    t_big = best(lambda: d.steps(x, big_out))
    return 1e6 * (t_small - t_big) / n_calls, 1e9 * t_big / len(x)


def bench_burst(n):
    code = ts.gold(5, 3)
    x = noise(n)
    d = kelvo.BurstDespreader(code, sf=31, sps=4, init_norm_freq=1e-3)
    out = np.empty(n, np.complex64)
    ours = best(lambda: d.steps(x, out))
    phase = (2 * np.pi * 1e-3 * np.arange(n)).astype(np.float32)
    peer = best(lambda: x * np.exp(-1j * phase))
    return 1e9 * ours / n, 1e9 * peer / n


def main():
    n = 10**7
    print(f"{'case':<40} {'ours ns/sample':>15} {'numpy ns/sample':>16} {'ratio':>7}")
    for sps in (2, 4):
        o, p, q = bench_despreader(sps, n)
        print(f"{f'Despreader.steps L=1023 sps={sps}':<40} {o:15.2f} {p:16.2f} {p / o:6.2f}x")
        print(f"{'  vs replicas precomputed, one matmul':<40} {o:15.2f} {q:16.2f} {q / o:6.2f}x")
    o, p = bench_burst(n)
    print(f"{'BurstDespreader.steps sf=31 sps=4':<40} {o:15.2f} {p:16.2f} {p / o:6.2f}x")
    per_call_us, base = bench_calls()
    print(f"Despreader.steps per-call overhead (1000-sample calls, out reused): {per_call_us:.2f} us "
          f"(= {1e3 * per_call_us / 1000:.2f} ns/sample over the {base:.2f} ns/sample kernel)")


if __name__ == "__main__":
    main()
