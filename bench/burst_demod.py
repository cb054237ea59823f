"""Time per burst of BurstDemod against a vectorised NumPy implementation of the
same algorithm (four-pass preamble estimate with a polynomial-phase estimator,
despreading, data-aided refinement, sync correlation, LLRs), in one run.

    PYTHONPATH=<stage> python3 bench/burst_demod.py
"""
import os
import sys
import time
import timeit

import numpy as np

import halvex.kelvo as kelvo

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "kelvo"))
from burstgen import BARKER13, make_burst, random_code  # noqa: E402

KAISER_BETA_50DB = 0.76609 * (50 - 13.26) ** 0.4 + 0.09834 * (50 - 13.26)


def ppe(x, max_rate):
    """Polynomial-phase estimate (f, r, snr_db) of x, all rate hypotheses at once."""
    n = len(x)
    nfft = 4 * (1 << (n - 1).bit_length())
    if max_rate > 0:
        c = int(4 * max_rate * n * n)
        f_int = 2 if c <= 1 else 8192 if c >= 8192 else c + (c & 1)
        rates = np.arange(f_int + 1) * (2 * max_rate / f_int) - max_rate
    else:
        rates = np.zeros(1)
    m = np.arange(n)
    w = np.kaiser(n, np.float32(KAISER_BETA_50DB)).astype(np.float32)
    ang = np.pi * rates[:, None] * m * m
    ang -= 2 * np.pi * np.round(ang / (2 * np.pi))
    y = (w * x)[None, :] * np.exp(-1j * ang.astype(np.float32))
    spec = np.fft.fftshift(np.fft.fft(y.astype(np.complex64), nfft, axis=1), axes=1)
    db = 20 * np.log10(np.maximum(np.abs(spec), 1e-20))
    j = np.argmax(db[:, 1:-1], axis=1) + 1
    rows = np.arange(len(rates))
    a, b, c3 = db[rows, j - 1], db[rows, j], db[rows, j + 1]
    den = a - 2 * b + c3
    delta = np.clip(np.where(den != 0, 0.5 * (a - c3) / np.where(den != 0, den, 1), 0), -0.5, 0.5)
    level = b - 0.25 * (a - c3) * delta
    k = int(np.argmax(level))
    d = 0.0
    if 0 < k < len(rates) - 1:
        v, p, u = level[k - 1], level[k], level[k + 1]
        den = v + u - 2 * p
        d = float(np.clip(0.5 * (v - u) / den, -0.5, 0.5)) if den != 0 else 0.0
    step = rates[1] - rates[0] if len(rates) > 1 else 0.0
    r = (k + d) * step - max_rate if len(rates) > 1 else 0.0
    return (j[k] - nfft / 2 + delta[k]) / nfft, r, level[k] - db[k].mean()


class NumpyBurstDemod:
    def __init__(self, acq, reps, data, spc, sync, frame_syms, est_segments=10, max_rate=0.0):
        self.spc, self.reps, self.frame_syms, self.max_rate = spc, reps, frame_syms, max_rate
        acq_sf = len(acq)
        self.segs = min(est_segments, acq_sf)
        j = acq_sf // self.segs
        self.g = j * spc
        chip = np.arange(acq_sf * reps * spc) // spc
        self.pre_sign = np.tile(np.repeat(1 - 2.0 * acq, spc), reps).astype(np.float32)
        self.seg_idx = np.minimum((chip % acq_sf) // j, self.segs - 1) + self.segs * (chip // acq_sf)
        self.P = acq_sf * reps * spc
        self.S = spc * len(data)
        self.data_sign = np.repeat(1 - 2.0 * data, spc).astype(np.float32)
        self.sync = (1 - 2.0 * sync)

    def rot(self, f, r, t):
        cyc = f * t + 0.5 * r * t * t
        return np.exp(-2j * np.pi * (cyc - np.round(cyc))).astype(np.complex64)

    def despread(self, x, h0, start, f, r):
        L = (len(x) - h0) // self.S
        t = np.arange(h0, h0 + L * self.S) - start
        y = (x[h0:h0 + L * self.S] * self.rot(f, r, t)).reshape(L, self.S) * self.data_sign
        return y.sum(axis=1) / self.S

    def demod(self, x, start, f0):
        h0 = start + self.P
        t = np.arange(self.P, dtype=np.float64)
        seg_pre = x[start:h0] * self.pre_sign
        f, r = f0, 0.0
        for _ in range(4):
            y = seg_pre * self.rot(f, r, t)
            seg = (np.bincount(self.seg_idx, y.real) + 1j * np.bincount(self.seg_idx, y.imag)).astype(np.complex64)
            df, dr, snr = ppe(seg, self.g * self.g * self.max_rate)
            f += df / self.g
            r += dr / self.g**2
        sym = self.despread(x, h0, start, f, r)
        if len(sym) >= 8:
            S = self.S
            rate = min(2 * self.max_rate * S * S, 0.02) if self.max_rate > 0 else 0.0
            df, dr, _ = ppe((sym * sym).astype(np.complex64), rate)
            dr /= 2 * S * S
            f += df / (2 * S) - dr * (self.P + 0.5 * (S - 1))
            r += dr
            sym = self.despread(x, h0, start, f, r)
        self.f, self.r = f, r
        if len(sym) < self.frame_syms:
            return np.zeros(0, np.uint8), np.zeros(0, np.float32)
        n_off = len(sym) - self.frame_syms + 1
        q = np.correlate(sym[: n_off + len(self.sync) - 1], self.sync, "valid")[:n_off]
        a = int(np.argmax(np.abs(q) ** 2))
        d = sym[a:a + self.frame_syms] * np.exp(-1j * np.angle(q[a]))
        amp = np.mean(np.abs(d.real))
        n0 = max(2 * np.mean(d.imag**2) / amp**2, 1e-12)
        llr = (4 * d.real / amp / n0).astype(np.float32)
        return (d.real < 0).astype(np.uint8), llr


def main():
    acq, data = random_code(500, 1), random_code(50, 2)
    spc, reps = 4, 5
    rng = np.random.default_rng(3)
    frame = np.concatenate([BARKER13, rng.integers(0, 2, 80).astype(np.uint8)])
    print(f"{'geometry':44s} {'BurstDemod':>12s} {'NumPy':>12s} {'ratio':>7s}")
    for max_rate, label in [(0.0, "documented (500x5, 50-chip data, spc 4)"), (2e-9, "same, max_rate 2e-9")]:
        x, start = make_burst(acq, reps, data, spc, frame, f=0.012, phase=0.7, noise_std=2.0, rng=rng)
        d = kelvo.BurstDemod(data, spc=spc, frame_syms=len(frame), max_rate=max_rate)
        d.set_preamble(acq, reps)
        d.set_sync(BARKER13)
        d.set_prior(0.012, start)
        ref = NumpyBurstDemod(acq, reps, data, spc, BARKER13, len(frame), max_rate=max_rate)
        bits_n, llr_n = ref.demod(x, start, 0.012)
        bits_c = d.demod(x)
        assert np.array_equal(bits_c, frame) and np.array_equal(bits_n, frame)
        if max_rate == 0:  # (the coarse rate grid makes the rate search sensitive to rounding)
            assert np.allclose(d.llrs(), llr_n, rtol=1e-3, atol=1e-4 * np.abs(llr_n).max())
        out = np.empty(len(x), np.uint8)
        # CPU time of this process: other jobs on a shared machine count less
        n = 200
        t_c = min(timeit.repeat(lambda: d.demod(x, out), number=n, repeat=7, timer=time.process_time)) / n
        n_py = 20
        t_n = min(timeit.repeat(lambda: ref.demod(x, start, 0.012), number=n_py, repeat=7,
                                timer=time.process_time)) / n_py
        print(f"{label:44s} {t_c * 1e6:9.1f} us {t_n * 1e6:9.1f} us {t_n / t_c:6.1f}x")


if __name__ == "__main__":
    main()
