"""M-PSK demodulation units against their peers, side by side in one run.

    PYTHONPATH=<stage> python3 bench/demod.py

- symbol synchroniser (cubic, Gardner, sps 4) over a stream against
  np.interp evaluated at the symbol (and mid-symbol) times, which is the
  interpolation alone with the timing known in advance;
- rate synchroniser (RRC, in_sps 8, sps 2) against scipy.signal.upfirdn with
  the root-raised cosine of the same span at the input rate, decimating to
  the steered resampler's 2 samples per symbol;
- ddc_execute at rate 0.125 against NumPy mixing (exp of the phase) plus
  scipy.signal.resample_poly(y, 1, 8);
- the data-aided and M2M4 SNR estimators against the multi-pass NumPy
  formulas.
Ratios are peer time / halvex time (above 1: halvex is faster).
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import ctypes as C  # noqa: E402
import sys  # noqa: E402

import numpy as np  # noqa: E402
import scipy.signal as ss  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "kelvo"))
from acq import best_time  # noqa: E402
from demod_native import Demod  # noqa: E402

import halvex.kelvo as kelvo  # noqa: E402

N = 1 << 20
D = Demod(C.CDLL(kelvo.__file__))
rng = np.random.default_rng(1)


def row(name, ours, peer, peer_name):
    print(f"{name:<34} {ours * 1e3:9.2f} ms   {peer_name:<28} {peer * 1e3:9.2f} ms   ratio {peer / ours:6.2f}")


def bench_symsync():
    x = (rng.standard_normal(N) + 1j * rng.standard_normal(N)).astype(np.complex64)
    out = np.zeros(N // 2, np.complex64)
    h = D.symsync_create(4, 2, 0, 0.01, 0.707)

    def ours():
        D.symsync_reset(h)
        D.symsync_steps(h, x.ctypes.data, N, out.ctypes.data, out.size)

    n = np.arange(N, dtype=np.float64)
    t = np.arange(0.5, N - 4, 2.0)  # symbol and mid-symbol instants

    def peer():
        return np.interp(t, n, x.real) + 1j * np.interp(t, n, x.imag)

    row("symsync_steps (sps 4)", best_time(ours), best_time(peer), "np.interp at the instants")
    D.symsync_destroy(h)


def rrc_taps(beta, sps, span):
    t = np.arange(-span * sps, span * sps + 1) / sps
    out = np.empty_like(t)
    for i, v in enumerate(t):
        if abs(v) < 1e-12:
            out[i] = 1 - beta + 4 * beta / np.pi
        elif abs(abs(v) - 1 / (4 * beta)) < 1e-9:
            out[i] = beta / np.sqrt(2) * ((1 + 2 / np.pi) * np.sin(np.pi / (4 * beta)) + (1 - 2 / np.pi) * np.cos(np.pi / (4 * beta)))
        else:
            out[i] = (np.sin(np.pi * v * (1 - beta)) + 4 * beta * v * np.cos(np.pi * v * (1 + beta))) / (
                np.pi * v * (1 - (4 * beta * v) ** 2))
    return out / out.sum()


def bench_ratesync():
    x = (rng.standard_normal(N) + 1j * rng.standard_normal(N)).astype(np.complex64)
    out = np.zeros(N // 2, np.complex64)
    h = D.ratesync_create(1, 8, 2, 64, 0, 8.0, 0.35, 0.01, 0.707)

    def ours():
        D.ratesync_reset(h)
        D.ratesync_steps(h, x.ctypes.data, N, out.ctypes.data, out.size)

    taps = rrc_taps(0.35, 8, 8)

    def peer():
        return ss.upfirdn(taps, x, 1, 4)

    row("ratesync_steps (in_sps 8, sps 2)", best_time(ours, 3), best_time(peer, 3), "upfirdn(rrc, 1, 4)")
    D.ratesync_destroy(h)


def bench_ddc():
    x = (rng.standard_normal(N) + 1j * rng.standard_normal(N)).astype(np.complex64)
    out = np.zeros(N // 4, np.complex64)
    h = D.ddc_create(-0.1, 0.125)

    def ours():
        D.ddc_reset(h)
        D.ddc_execute(h, x.ctypes.data, N, out.ctypes.data, out.size)

    n = np.arange(N)

    def peer():
        y = x * np.exp(-2j * np.pi * 0.1 * n).astype(np.complex64)
        return ss.resample_poly(y, 1, 8)

    row("ddc_execute (rate 0.125)", best_time(ours), best_time(peer), "mix + resample_poly(1, 8)")
    D.ddc_destroy(h)


def bench_snr():
    bits = rng.integers(0, 2, N).astype(np.uint8)
    r = (np.where(bits, -1.0, 1.0) + 0.3 * (rng.standard_normal(N) + 1j * rng.standard_normal(N))).astype(np.complex64)

    def ours_da():
        return D.snr_data_aided_db(r.ctypes.data, N, bits.ctypes.data, N)

    def peer_da():
        s = np.where(bits & 1, -1.0, 1.0)
        re = r.real.astype(np.float64)
        a = np.mean(s * re)
        v = np.mean((s * re - a) ** 2 + r.imag.astype(np.float64) ** 2)
        return 10 * np.log10(a * a / v)

    def ours_m():
        return D.snr_m2m4_db(r.ctypes.data, N)

    def peer_m():
        p = r.real.astype(np.float64) ** 2 + r.imag.astype(np.float64) ** 2
        m2, m4 = p.mean(), (p * p).mean()
        s = np.sqrt(max(0.0, 2 * m2 * m2 - m4))
        return 10 * np.log10(s / (m2 - s))

    assert abs(ours_da() - peer_da()) < 1e-9 and abs(ours_m() - peer_m()) < 1e-9
    row("snr_data_aided_db", best_time(ours_da), best_time(peer_da), "NumPy formula")
    row("snr_m2m4_db", best_time(ours_m), best_time(peer_m), "NumPy formula")


if __name__ == "__main__":
    print(f"{N} samples per call")
    bench_symsync()
    bench_ratesync()
    bench_ddc()
    bench_snr()
