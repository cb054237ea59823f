"""Test signals for the M-PSK receiver: NRZ M-PSK on a carrier, complex or
real, with white Gaussian noise at a given Es/N0, and alignment of decoded
phase indices with the transmitted ones."""
import numpy as np


def theta0(m):
    return np.pi / 4 if m == 4 else 0.0


def gray(k):
    return k ^ (k >> 1)


def gray_inverse(g):
    g = np.asarray(g).copy()
    s = 1
    while s < 8:
        g ^= g >> s
        s <<= 1
    return g


def nrz_mpsk(k, m, sps, freq=0.0, esn0_db=None, amp=1.0, phase=0.0, real=False, seed=0):
    """Phase indices k as NRZ symbols of sps samples (integer sps) on a
    carrier at freq cycles per sample. Complex: amp exp(j(...)) plus complex
    noise; real: amp cos(...) plus real noise. Es/N0 per symbol."""
    rng = np.random.default_rng(seed)
    a = np.repeat(theta0(m) + 2 * np.pi * np.asarray(k) / m, sps)
    n = np.arange(a.size)
    ph = a + 2 * np.pi * freq * n + phase
    if real:
        x = amp * np.cos(ph)
        if esn0_db is not None:
            # Es = sps amp^2 / 2 per symbol; real noise of variance N0 / 2
            n0 = sps * amp**2 / 2 / 10 ** (esn0_db / 10)
            x = x + rng.normal(0, np.sqrt(n0 / 2), x.size)
        return np.ascontiguousarray(x, np.float32)
    x = amp * np.exp(1j * ph)
    if esn0_db is not None:
        n0 = sps * amp**2 / 10 ** (esn0_db / 10)
        x = x + np.sqrt(n0 / 2) * (rng.standard_normal(x.size) + 1j * rng.standard_normal(x.size))
    return np.ascontiguousarray(x, np.complex64)


def bits_to_index(bits, m):
    """Receiver bits (LSB first, one per byte) back to phase indices."""
    nb = {2: 1, 4: 2, 8: 3}[m]
    b = np.asarray(bits[: bits.size // nb * nb], np.int64).reshape(-1, nb)
    labels = (b << np.arange(nb)).sum(axis=1)
    return gray_inverse(labels)


def align(rx_k, tx_k, m, tail=200, max_lag=64):
    """(lag, rot) with rx_k[i] == (tx_k[i + lag] + rot) mod m over the last
    `tail` received indices (the received stream starts late); None if none."""
    rx_k = np.asarray(rx_k)
    best = None
    for lag in range(-max_lag, max_lag + 1):
        i0 = rx_k.size - tail
        j0 = i0 + lag
        if j0 < 0 or j0 + tail > tx_k.size:
            continue
        d = (rx_k[i0:] - tx_k[j0 : j0 + tail]) % m
        vals, cnt = np.unique(d, return_counts=True)
        if best is None or cnt.max() > best[0]:
            best = (cnt.max(), lag, int(vals[cnt.argmax()]))
    return None if best is None or best[0] < tail * 0.9 else (best[1], best[2])
