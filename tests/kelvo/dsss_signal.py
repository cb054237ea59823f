"""Rectangular-chip BPSK direct-sequence test signals."""
import numpy as np
def dsss(code, sps, n_periods, f=0.0, delay=0.0, rate=1.0, data=None, ppb=1, snr_db=None, seed=0, phase=0.3):
    """Rectangular-chip BPSK DSSS. delay: chips of code by which the received signal lags
    (local code at chip 0 sees received chip -delay)."""
    rng = np.random.default_rng(seed)
    L = len(code)
    n = np.arange(n_periods * L * sps)
    t = n / sps * rate - delay
    idx = np.floor(t).astype(np.int64)
    chips = 1.0 - 2.0 * (np.asarray(code)[idx % L] & 1)
    per = idx // L
    if data is not None:
        d = 1.0 - 2.0 * (np.asarray(data)[(per // ppb) % len(data)] & 1)
        chips = chips * d
    x = chips * np.exp(2j * np.pi * (f * n + phase))
    if snr_db is not None:
        s = 10 ** (-snr_db / 20) / np.sqrt(2)
        x = x + s * (rng.normal(size=len(n)) + 1j * rng.normal(size=len(n)))
    return x.astype(np.complex64)
