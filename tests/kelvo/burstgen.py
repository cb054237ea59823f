"""NumPy generator of DSSS test bursts: an unmodulated preamble (the acquisition
code repeated `reps` times) followed by BPSK symbols, each spread by the data
code; chip 0 is +1, chip 1 is -1, `spc` samples per chip. The carrier model is
exp(2 pi i (f t + r t^2 / 2) + i phase) with t counted from the preamble start."""
import numpy as np

from halvex.testsignal import BARKER13  # noqa: F401 (re-exported for the tests)


def chips_pm(code):
    return 1.0 - 2.0 * (np.asarray(code) & 1)


def make_burst(acq_code, reps, data_code, spc, symbols, f=0.0, rate=0.0, phase=0.0, lead=0, tail=0,
               noise_std=0.0, amp=1.0, rng=None):
    """Complex64 burst: `lead` noise samples, preamble, the symbol bits spread by
    the data code, `tail` samples; no code Doppler. Returns (x, preamble_start)."""
    pre = np.tile(np.repeat(chips_pm(acq_code), spc), reps)
    data = np.repeat((chips_pm(symbols)[:, None] * chips_pm(data_code)[None, :]).ravel(), spc)
    base = np.concatenate([pre, data, np.zeros(tail)])
    t = np.arange(len(base), dtype=np.float64)
    cyc = f * t + 0.5 * rate * t * t
    sig = amp * base * np.exp(2j * np.pi * (cyc - np.round(cyc)) + 1j * phase)
    x = np.concatenate([np.zeros(lead, np.complex128), sig])
    if noise_std > 0:
        rng = rng or np.random.default_rng(0)
        x = x + noise_std * np.sqrt(0.5) * (rng.standard_normal(len(x)) + 1j * rng.standard_normal(len(x)))
    return x.astype(np.complex64), lead


def random_code(n, seed):
    return np.random.default_rng(seed).integers(0, 2, n).astype(np.uint8)
