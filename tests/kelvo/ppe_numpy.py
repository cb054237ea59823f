"""The polynomial-phase estimate written with NumPy, batched over the rate
hypotheses: the test oracle and the benchmark's peer."""
import math

import numpy as np


def grid(max_len, max_rate):
    """Transform length, rate hypotheses and rate step."""
    nfft = 4 * (1 << (max_len - 1).bit_length())
    if max_rate == 0:
        return nfft, np.zeros(1), 0.0
    c = math.floor(4 * max_rate * max_len**2)
    F = 8192 if c >= 8192 else (2 if c <= 1 else c + (c & 1))
    step = 2 * max_rate / F
    return nfft, np.arange(F + 1) * step - max_rate, step


def numpy_estimate(x, max_len, max_rate, dtype=np.complex128, batch=32):
    """Window, dechirp, zero-padded FFT, shift, strongest refined peak per
    hypothesis, best hypothesis, rate parabola. Returns the best index, its
    frequency, its rate, the rate step and the (freq_norm, rate_norm, snr_db)
    estimate."""
    n = len(x)
    nfft, rates, step = grid(max_len, max_rate)
    a = 50.0
    beta = np.float32(0.76609 * (a - 13.26) ** 0.4 + 0.09834 * (a - 13.26))
    wx = (np.kaiser(n, beta) * x).astype(dtype)
    msq = np.arange(n, dtype=np.float64) ** 2
    P, Fq, snr = (np.empty(len(rates)) for _ in range(3))
    for k0 in range(0, len(rates), batch):
        r = rates[k0 : k0 + batch]
        y = wx * np.exp(-1j * np.pi * np.outer(r, msq)).astype(dtype)
        s = 20 * np.log10(np.maximum(np.abs(np.fft.fftshift(np.fft.fft(y, nfft, axis=1), axes=1)), 1e-20))
        a_, v, b_ = s[:, :-2], s[:, 1:-1], s[:, 2:]
        d = a_ + b_ - 2 * v
        with np.errstate(invalid="ignore", divide="ignore"):
            delta = np.where(d != 0, np.clip(0.5 * (a_ - b_) / d, -0.5, 0.5), 0.0)
        lvl = np.where((v > a_) & (v >= b_), v + 0.25 * (b_ - a_) * delta, -np.inf)
        j = np.argmax(lvl, axis=1)
        rows = np.arange(len(r))
        P[k0 : k0 + batch] = lvl[rows, j]
        Fq[k0 : k0 + batch] = (j + 1 - nfft // 2 + delta[rows, j]) / nfft
        snr[k0 : k0 + batch] = lvl[rows, j] - s.mean(axis=1)
    b = int(np.argmax(P))
    dl = 0.0
    if 0 < b < len(rates) - 1:
        V, Pb, W = P[b - 1], P[b], P[b + 1]
        den = V + W - 2 * Pb
        dl = 0.0 if den == 0 else min(max(0.5 * (V - W) / den, -0.5), 0.5)
    rate = 0.0 if len(rates) == 1 else (b + dl) * step - max_rate
    return b, Fq[b], rates[b], step, (Fq[b], rate, snr[b])
