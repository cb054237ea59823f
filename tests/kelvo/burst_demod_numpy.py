"""The burst demodulator written with NumPy (no code Doppler): the test oracle
and the benchmark's peer. The chip delay: correlations at whole lags (-3 .. 3
over the preamble, -2 .. 2 around the whole delay over each data symbol),
cubic Lagrange between lags, the energy over the interpolator's noise gain
maximised on a grid; first over the preamble's segments (non-coherently, at
the prior frequency, 1/8 sample), then over its code periods (1/16 and a
parabola through the peak), then with the data symbols too (the preamble's
lags as last computed). Four polynomial-phase passes over the preamble
interpolated to the coarse delay, two more at the fine one if it moved 1/16
sample, the data despread at the delay, data-aided refinement on the squared
symbols (its frequency referred to the first data symbol) and despreading
again, sync correlation, derotation, noise estimate and BPSK LLRs."""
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

    def lags(self, xs, f, r):
        """Whole-lag (-3 .. 3) correlations of the preamble's segments and periods."""
        per = self.P // self.reps
        segs = np.zeros((self.reps * self.segs, 7), complex)
        for rep in range(self.reps):
            m0 = rep * per
            t = np.arange(m0 - 3, m0 + per + 3)
            w = window(xs, m0 - 3, per + 6) * self.rot(f, r, t)
            sign = self.pre_sign[:per]
            idx = self.seg_idx[:per]
            for k in range(7):
                v = w[k:k + per] * sign
                segs[rep * self.segs:(rep + 1) * self.segs, k] = (np.bincount(idx, v.real, self.segs)
                                                                 + 1j * np.bincount(idx, v.imag, self.segs))
        return segs, segs.reshape(self.reps, self.segs, 7).sum(axis=1)

    def noise_gain(self, mu):
        g = np.array([lagrange(*np.eye(4)[j], mu) for j in range(4)])
        a = np.maximum(0, 1 - np.abs(np.arange(4)[:, None] - np.arange(4)[None, :]) / self.spc)
        return g @ a @ g

    def peak(self, terms, dl, i0, lo, hi, steps, fallback):
        def metric(i):
            d = i / steps
            fl = int(np.floor(d))
            mu = d - fl
            b = 3 + fl - 1
            e = np.sum(np.abs(lagrange(terms[:, b], terms[:, b + 1], terms[:, b + 2], terms[:, b + 3], mu)) ** 2)
            if dl is not None:
                c = fl - i0 + 1
                e += np.sum(np.abs(lagrange(dl[:, c], dl[:, c + 1], dl[:, c + 2], dl[:, c + 3], mu)) ** 2)
            return e / self.noise_gain(mu)
        a, b = round(lo * steps), round(hi * steps) - 1
        best = round(min(max(fallback, lo), hi - 1 / steps) * steps)
        e_best = metric(best)
        for i in range(a, b + 1):
            e = metric(i)
            if e > e_best:
                best, e_best = i, e
        off = 0.0
        if steps == 16 and a < best < b:
            em, ep = metric(best - 1), metric(best + 1)
            den = em - 2 * e_best + ep
            if den < 0:
                off = min(max(0.5 * (em - ep) / den, -0.5), 0.5)
        return (best + off) / steps

    def data_lags(self, xs, h0, f, r, i0):
        L = (len(xs) - h0) // self.S
        t = np.arange(h0 + i0 - 2, h0 + i0 + L * self.S + 2)
        w = window(xs, h0 + i0 - 2, L * self.S + 4) * self.rot(f, r, t)
        sign = np.tile(self.data_sign, L)
        return np.stack([(w[k:k + L * self.S] * sign).reshape(L, self.S).sum(axis=1) for k in range(5)], axis=1)

    def timed(self, xs, f, r, i0, fresh):
        """Data lags around the whole delay i0, the delay refined on preamble and data (the preamble's
        lags fresh or as last computed), the symbols at it."""
        if fresh:
            _, self.per = self.lags(xs, f, r)
        dl = self.data_lags(xs, self.P, f, r, i0)
        d = self.peak(self.per, dl, i0, i0 - 1, i0 + 1, 16, min(max(self.est_delay, i0 - 1), i0))
        fl = int(np.floor(d))
        c = fl - i0 + 1
        self.est_delay = d
        return lagrange(dl[:, c], dl[:, c + 1], dl[:, c + 2], dl[:, c + 3], d - fl) / self.S

    def passes(self, xs, f, r, delay, count):
        for _ in range(count):
            y = self.points(xs, 0, self.P, f, r, delay) * self.pre_sign
            seg = (np.bincount(self.seg_idx, y.real) + 1j * np.bincount(self.seg_idx, y.imag)).astype(np.complex64)
            df, dr, snr = ppe(seg, self.g * self.g * self.max_rate)
            f += df / self.g
            r = min(max(r + dr / self.g**2, -self.max_rate), self.max_rate)
        return f, r

    def demod(self, x, start, f0):
        xs = x[start:]
        f, r = f0, 0.0
        segs, _ = self.lags(xs, f, r)
        self.est_delay = self.peak(segs, None, 0, -2, 2, 8, 0.0)
        f, r = self.passes(xs, f, r, self.est_delay, 4)
        _, self.per = self.lags(xs, f, r)
        coarse = self.est_delay
        self.est_delay = self.peak(self.per, None, 0, -2, 2, 16, self.est_delay)
        moved = abs(self.est_delay - coarse) >= 1 / 16
        if moved:
            f, r = self.passes(xs, f, r, self.est_delay, 2)
        d = self.est_delay
        i0 = int(min(max(np.sign(d) * np.floor(abs(d) + 0.5), -1), 1))  # rounded half away from zero
        sym = self.timed(xs, f, r, i0, moved)
        if len(sym) >= 8:
            S = self.S
            rate = min(2 * self.max_rate * S * S, 0.02) if self.max_rate > 0 else 0.0
            df, dr, _ = ppe((sym * sym).astype(np.complex64), rate)
            dr /= 2 * S * S
            f += df / (2 * S) - dr * (self.P + 0.5 * (S - 1))
            r += dr
            sym = self.timed(xs, f, r, i0, False)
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


