"""Spectral helpers through the native library, against NumPy/SciPy and the
textbook formulas."""
import ctypes as C
import math

import numpy as np
import pytest
import scipy.signal

from hxtest import proto

F32P = np.ctypeslib.ndpointer(np.float32, flags="C_CONTIGUOUS")
F64P = np.ctypeslib.ndpointer(np.float64, flags="C_CONTIGUOUS")


@pytest.fixture(scope="module")
def h(kelvo_lib):
    L = kelvo_lib

    class H:
        hann = proto(L, "hann_window", None, F32P, C.c_size_t)
        bh = proto(L, "blackman_harris_window", None, F32P, C.c_size_t)
        kaiser = proto(L, "kaiser_window", None, F32P, C.c_size_t, C.c_float)
        beta_sl = proto(L, "kaiser_beta_for_sidelobe", C.c_double, C.c_double)
        beta = proto(L, "kaiser_beta", C.c_double, C.c_double)
        taps = proto(L, "kaiser_num_taps", C.c_uint32, C.c_int32, C.c_double, C.c_double, C.c_double)
        enbw = proto(L, "kaiser_enbw", C.c_float, F32P, C.c_size_t)
        db32 = proto(L, "magnitude_db_cf32", None, F32P, C.c_size_t, F32P, C.c_float, C.c_float)
        db64 = proto(L, "magnitude_db_cf64", None, F64P, C.c_size_t, F32P, C.c_double, C.c_float)
        peaks = proto(L, "find_peaks_f32", C.c_size_t, F32P, C.c_size_t, C.c_size_t, F32P, C.c_float)
        obw = proto(L, "obw_from_power", C.c_double, F64P, C.c_size_t, C.c_double, C.c_double)
        floor = proto(L, "noise_floor_db", C.c_double, F32P, C.c_size_t)

    return H


def window(fn, n, *extra):
    w = np.full(max(n, 1), np.nan, np.float32)
    fn(w, n, *extra)
    return w[:n]


@pytest.mark.parametrize("n", [1, 2, 5, 64, 513])
def test_windows_match_numpy_and_scipy(h, n):
    np.testing.assert_allclose(window(h.hann, n), np.hanning(n), atol=1e-7)
    np.testing.assert_allclose(window(h.bh, n), scipy.signal.windows.blackmanharris(n, sym=True), atol=1e-7)
    for beta in (0.0, 4.5, 8.6, 14.0):
        np.testing.assert_allclose(window(h.kaiser, n, beta), np.kaiser(n, np.float32(beta)), rtol=2e-6, atol=1e-7)


def test_window_examples(h):
    np.testing.assert_allclose(window(h.hann, 5), [0, 0.5, 1, 0.5, 0], atol=1e-7)
    np.testing.assert_allclose(window(h.bh, 3), [6e-5, 1, 6e-5], atol=1e-6)
    w = window(h.kaiser, 63, 7.0)
    assert w[31] == np.float32(1.0)
    np.testing.assert_array_equal(w, w[::-1])
    assert window(h.kaiser, 0, 7.0).size == 0  # n = 0 writes nothing


@pytest.mark.parametrize("a", [0.0, 20.0, 21.0, 30.0, 50.0, 50.5, 60.0, 120.0])
def test_kaiser_beta_matches_scipy(h, a):
    assert h.beta(a) == pytest.approx(scipy.signal.kaiser_beta(a), rel=1e-12, abs=1e-12)


def test_kaiser_beta_for_sidelobe(h):
    assert h.beta_sl(13.26) == 0.0
    assert h.beta_sl(50.0) == pytest.approx(0.76609 * 36.74**0.4 + 0.09834 * 36.74)
    assert h.beta_sl(70.0) == pytest.approx(0.12438 * 76.3)
    assert h.beta(60.0) == pytest.approx(0.1102 * 51.3)


@pytest.mark.parametrize(
    "l,a,f1,f2,expect",
    [
        (1, 60.0, 0.2, 0.3, (int((60 - 8) * 0.06965205386953845 / 0.1 + 1) | 1) + 1),
        (4, 80.0, 0.1, 0.15, (int((80 - 8) * 0.06965205386953845 / 0.05 * 4 + 1) | 1) // 4 + 1),
        (0, 60.0, 0.2, 0.3, 0),
        (-3, 60.0, 0.2, 0.3, 0),
        # counts that are negative, not finite or beyond 32 bits: the invalid marker
        (1, 60.0, 0.3, 0.2, 0),
        (1, 60.0, 0.2, 0.2, 0),
        (1, math.nan, 0.2, 0.3, 0),
        (1, math.inf, 0.2, 0.3, 0),
        (1, 60.0, 0.2, 0.2 + 1e-12, 0),
        (2**31 - 1, 1e6, 0.0, 1e-9, 0),
    ],
)
def test_kaiser_num_taps(h, l, a, f1, f2, expect):
    assert h.taps(l, a, f1, f2) == expect


def test_enbw(h):
    assert h.enbw(np.ones(100, np.float32), 100) == pytest.approx(1.0)
    assert h.enbw(np.hanning(4096).astype(np.float32), 4096) == pytest.approx(1.5, rel=1e-3)


def test_magnitude_db_matches_numpy(h):
    rng = np.random.default_rng(1)
    x = (rng.standard_normal(1000) + 1j * rng.standard_normal(1000)) * np.logspace(-30, 30, 1000)
    x[:3] = [0, 1e-38, 3e38]
    x32 = x.astype(np.complex64)
    out = np.empty(x.size, np.float32)
    floor, off = 1e-25, 3.0
    h.db32(x32.view(np.float32), x.size, out, floor, off)
    ref = 20 * np.log10(np.maximum(floor, np.abs(x32.astype(np.complex128)))) + off
    np.testing.assert_allclose(out, ref, atol=2e-4, rtol=1e-6)
    h.db64(x.view(np.float64), x.size, out, floor, off)
    ref = (20 * np.log10(np.maximum(floor, np.abs(x)))).astype(np.float32) + np.float32(off)
    np.testing.assert_allclose(out, ref, rtol=1e-6)
    # Without a floor: zero is -inf, NaN stays NaN rather than becoming the floor.
    z = np.array([0, np.nan, np.inf], np.complex64)
    h.db32(z.view(np.float32), 3, out, 0.0, 0.0)
    assert out[0] == -np.inf and np.isnan(out[1]) and out[2] == np.inf


def peaks_oracle(s, max_peaks, thr):
    """The peak picker written out: candidates, parabola, sort by level."""
    n = len(s)
    cands = []
    for i in range(1, n - 1):
        if s[i] > thr and s[i] > s[i - 1] and s[i] >= s[i + 1]:
            a, v, b = (np.float32(t) for t in (s[i - 1], s[i], s[i + 1]))
            d = a + b - np.float32(2) * v
            delta = np.float32(0) if d == 0 else np.clip(np.float32(0.5) * (a - b) / d, -0.5, 0.5)
            cands.append(((i - n // 2 + delta) / n, v + np.float32(0.25) * (b - a) * delta, i))
    cands.sort(key=lambda c: (-c[1], c[2]))
    return [(f, l) for f, l, _ in cands[:max_peaks]]


@pytest.mark.parametrize("max_peaks", [1, 3, 50])
@pytest.mark.parametrize("seed", [0, 1])
def test_find_peaks_against_oracle(h, max_peaks, seed):
    s = np.random.default_rng(seed).standard_normal(257).astype(np.float32) * 10
    out = np.zeros(2 * max_peaks, np.float32)
    k = h.peaks(s, s.size, max_peaks, out, -5.0)
    ref = peaks_oracle(s, max_peaks, -5.0)
    assert k == len(ref)
    np.testing.assert_allclose(out[: 2 * k].reshape(-1, 2), np.array(ref, np.float32).reshape(-1, 2), rtol=1e-6, atol=1e-7)


def test_find_peaks_examples(h):
    n = 64
    s = np.full(n, -50.0, np.float32)
    s[n // 2 + 2 : n // 2 + 5] = [-10.0, 7.0, -10.0]
    out = np.zeros(2, np.float32)
    assert h.peaks(s, n, 1, out, -1e30) == 1
    assert out[0] == pytest.approx(3 / n) and out[1] == 7.0
    # plateau: the left edge is the peak, the parabola moves it half a bin right
    s = np.array([0, 1, 5, 5, 1, 0], np.float32)
    assert h.peaks(s, 6, 2, out, -1e30) == 1 and out[0] == pytest.approx((2 - 3 + 0.5) / 6)
    # nothing to find
    assert h.peaks(s, 2, 1, out, -1e30) == 0
    assert h.peaks(s, 6, 0, out, -1e30) == 0
    assert h.peaks(np.arange(8, dtype=np.float32), 8, 1, out, -1e30) == 0


def test_find_peaks_nan_is_never_a_peak(h):
    s = np.array([0, 3, 0, np.nan, 0, 9, 0, np.nan, 2, 0], np.float32)
    out = np.zeros(10, np.float32)
    for m in (1, 5):
        k = h.peaks(s, s.size, m, out, -1e30)
        assert k == min(m, 2) and out[1] == 9.0 and not np.isnan(out[: 2 * k]).any()
    # An infinite peak has a NaN refined level: ranked after every number.
    s = np.array([0, 1, 0, -np.inf, np.inf, 0, 0, 2, 0], np.float32)
    k = h.peaks(s, s.size, 3, out, -1e30)
    assert k == 3 and np.isnan(out[5]) and list(out[[1, 3]]) == pytest.approx([2.0, 1.0], abs=0.2)
    assert h.peaks(s, s.size, 1, out, -1e30) == 1 and out[1] == pytest.approx(2.0, abs=0.2)


def test_obw(h):
    p = np.zeros(100)
    p[37] = 5.0
    assert h.obw(p, 100, 1e6, 0.99) == pytest.approx(1e6 / 100)
    assert h.obw(np.ones(1000), 1000, 2.0, 0.99) == pytest.approx(0.99 * 2.0, rel=2e-3)
    assert h.obw(np.zeros(10), 10, 1.0, 0.99) == 0.0
    assert h.obw(p, 0, 1.0, 0.99) == 0.0
    assert h.obw(np.full(4, np.nan), 4, 1.0, 0.99) == 0.0


@pytest.mark.parametrize(
    "vals,expect",
    [([1, 5, 3, 2], 2.5), ([4, 1, 9], 4.0), ([7], 7.0), ([], 0.0), ([1, np.nan, 3], 3.0), ([np.nan, 2, 1, 5], 3.5)],
)
def test_noise_floor(h, vals, expect):
    x = np.array(vals, np.float32)
    assert h.floor(x if x.size else np.zeros(1, np.float32), x.size) == expect


def test_noise_floor_matches_numpy_median(h):
    x = np.random.default_rng(3).standard_normal(10001).astype(np.float32)
    assert h.floor(x, x.size) == pytest.approx(np.median(x.astype(np.float64)))
    assert h.floor(x, 10000) == pytest.approx(np.median(x[:10000].astype(np.float64)))
