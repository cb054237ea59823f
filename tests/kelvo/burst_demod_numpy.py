"""The burst demodulator written with NumPy (no code Doppler): the test oracle
and the benchmark's peer. Four preamble passes with the polynomial-phase
estimator, the chip delay from the preamble's correlation energy (whole lags
-3 .. 3 per code period, cubic Lagrange between them on a 1/64-sample grid,
a parabola through the peak), despreading of the signal interpolated to that
delay, data-aided refinement on the squared symbols (its frequency referred
to the first data symbol), sync correlation, derotation, noise estimate and
BPSK LLRs."""
import numpy as np

from ppe_numpy import numpy_estimate


def ppe(x, max_rate):
    """The polynomial-phase estimate (freq_norm, rate_norm, snr_db) of x."""
    return numpy_estimate(x, len(x), max_rate, dtype=np.complex64)[4]


def lagrange(d0, d1, d2, d3, mu):
    """The cubic through d0 .. d3 at mu of the way from d1 to d2."""
    c1 = (6 * d2 - 2 * d0 - d3 - 3 * d1) / 6
    c2 = (d0 + d2 - 2 * d1) / 2
    c3 = (d3 - 3 * d2 + 3 * d1 - d0) / 6
    return d1 + mu * (c1 + mu * (c2 + mu * c3))


def window(x, a, n):
    """x[a:a + n] with zeros outside x."""
    out = np.zeros(n, np.complex128)
    lo, hi = max(a, 0), min(a + n, len(x))
    if hi > lo:
        out[lo - a:hi - a] = x[lo:hi]
    return out


class NumpyBurstDemod:
    """demod(x, start, f0) -> (bits, llrs); f, r, frame_offset, n_symbols of the last burst."""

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

    def points(self, xs, m, count, f, r, delay):
        """The wiped signal at start + m + i + delay, i < count (xs = x[start:])."""
        i0 = int(np.floor(delay))
        mu = delay - i0
        t = np.arange(m + i0 - 1, m + i0 + count + 2)
        w = window(xs, m + i0 - 1, count + 3) * self.rot(f, r, t)
        return lagrange(w[:-3], w[1:-2], w[2:-1], w[3:], mu)

    def delay(self, x, start, f, r):
        xs, per = x[start:], self.P // self.reps
        lags = np.zeros((self.reps, 7), complex)
        for rep in range(self.reps):
            m0 = rep * per
            t = np.arange(m0 - 3, m0 + per + 3)
            w = window(xs, m0 - 3, per + 6) * self.rot(f, r, t)
            sign = self.pre_sign[:per]
            lags[rep] = [np.sum(w[k:k + per] * sign) for k in range(7)]

        def metric(i):
            d = i / 64
            fl = int(np.floor(d))
            b = 3 + fl - 1
            v = lagrange(lags[:, b], lags[:, b + 1], lags[:, b + 2], lags[:, b + 3], d - fl)
            return np.sum(np.abs(v) ** 2)
        grid = np.arange(-128, 128)
        e = np.array([metric(i) for i in grid])
        best = int(grid[np.argmax(e)])
        if e.max() <= metric(0):
            best = 0
        off = 0.0
        if -128 < best < 127:
            em, e0, ep = metric(best - 1), metric(best), metric(best + 1)
            den = em - 2 * e0 + ep
            if den < 0:
                off = min(max(0.5 * (em - ep) / den, -0.5), 0.5)
        return (best + off) / 64

    def despread(self, x, h0, start, f, r):
        L = (len(x) - h0) // self.S
        y = self.points(x[start:], h0 - start, L * self.S, f, r, self.est_delay)
        return (y.reshape(L, self.S) * self.data_sign).sum(axis=1) / self.S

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
            r = min(max(r + dr / self.g**2, -self.max_rate), self.max_rate)
        self.est_delay = self.delay(x, start, f, r)
        sym = self.despread(x, h0, start, f, r)
        if len(sym) >= 8:
            S = self.S
            rate = min(2 * self.max_rate * S * S, 0.02) if self.max_rate > 0 else 0.0
            df, dr, _ = ppe((sym * sym).astype(np.complex64), rate)
            dr /= 2 * S * S
            f += df / (2 * S) - dr * (self.P + 0.5 * (S - 1))
            r += dr
            sym = self.despread(x, h0, start, f, r)
        self.f, self.r, self.n_symbols, self.frame_offset = f, r, len(sym), 0
        if len(sym) < self.frame_syms:
            return np.zeros(0, np.uint8), np.zeros(0, np.float32)
        n_off = len(sym) - self.frame_syms + 1
        q = np.correlate(sym[: n_off + len(self.sync) - 1], self.sync, "valid")[:n_off]
        a = self.frame_offset = int(np.argmax(np.abs(q) ** 2))
        d = sym[a:a + self.frame_syms] * np.exp(-1j * np.angle(q[a]))
        amp = np.mean(np.abs(d.real))
        n0 = max(2 * np.mean(d.imag**2) / amp**2, 1e-12)
        llr = (4 * d.real / amp / n0).astype(np.float32)
        return (d.real < 0).astype(np.uint8), llr


