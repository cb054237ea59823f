"""SNR estimators against their definitions in NumPy (a brute force for the
series) and against theory on noisy QPSK."""
import math

import numpy as np
import pytest

from demod_native import Demod, cf


@pytest.fixture(scope="module")
def D(kelvo_lib):
    return Demod(kelvo_lib)


def da(D, r, b):
    r, b = cf(r), np.ascontiguousarray(b, np.uint8)
    return D.snr_data_aided_db(r.ctypes.data, r.size, b.ctypes.data, b.size)


def m2m4(D, r):
    r = cf(r)
    return D.snr_m2m4_db(r.ctypes.data, r.size)


def np_da(r, b):
    n = min(r.size, b.size)
    if n == 0:
        return math.nan
    r = r[:n].astype(np.complex128)
    s = np.where(b[:n] & 1, -1.0, 1.0)
    a = np.mean(s * r.real)
    v = np.mean((s * r.real - a) ** 2 + r.imag**2)
    return 10 * math.log10(a * a / v) if v > 0 else math.nan


def np_m2m4(r):
    if r.size == 0:
        return math.nan
    p = r.real.astype(np.float64) ** 2 + r.imag.astype(np.float64) ** 2
    m2, m4 = p.mean(), (p * p).mean()
    if m2 <= 0:
        return math.nan
    s = math.sqrt(max(0.0, 2 * m2 * m2 - m4))
    if s >= m2:
        return math.inf
    with np.errstate(divide="ignore"):
        return 10 * np.log10(s / (m2 - s))


def test_examples(D):
    assert math.isnan(da(D, [2, -2, 2], [0, 1, 0]))  # no measurable noise: NaN
    v = da(D, [1 + 0.1j, -1 - 0.1j], [0, 1])
    assert v == pytest.approx(-10 * math.log10(float(np.float32(0.1)) ** 2), abs=1e-9)
    assert v == pytest.approx(20.0, abs=1e-5)
    r = np.array([1 + 0.2j, -0.9, 1.1 - 0.1j, 7, -7], np.complex64)
    assert da(D, r, [0, 1, 0]) == da(D, r[:3], [0, 1, 0, 1, 1, 1, 0])  # min(n_sym, n_bits) pairs
    assert math.isnan(da(D, [], [0])) and math.isnan(da(D, [1], []))
    # bits use their low bit only
    assert da(D, r[:3], [2, 3, 4]) == da(D, r[:3], [0, 1, 0])
    assert m2m4(D, np.array([1, 1j, -1, -1j, 1j] * 10)) == math.inf  # |r| = 1 exactly
    assert math.isnan(m2m4(D, np.zeros(8))) and math.isnan(m2m4(D, []))
    assert m2m4(D, [1, 2, 3, 40]) == -math.inf  # S = 0


def test_estimators_match_definition_and_theory(D):
    rng = np.random.default_rng(5)
    n = 20000
    bits = rng.integers(0, 2, n).astype(np.uint8)
    es_n0_db = 10.0
    sigma = math.sqrt(10 ** (-es_n0_db / 10) / 2)
    noise = sigma * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    bpsk = cf(np.where(bits, -1.0, 1.0) + noise)
    assert da(D, bpsk, bits) == pytest.approx(np_da(bpsk, bits), abs=1e-9)
    assert da(D, bpsk, bits) == pytest.approx(es_n0_db, abs=0.15)
    qpsk = cf(np.exp(1j * (np.pi / 4 + np.pi / 2 * rng.integers(0, 4, n))) + noise)
    got = m2m4(D, qpsk)
    assert got == pytest.approx(np_m2m4(qpsk), abs=1e-9)
    assert got == pytest.approx(es_n0_db, abs=0.15)


def brute(est, n, w):
    h = w // 2
    return [est(max(0, j - h), min(n, j + h + 1)) for j in range(n)]


@pytest.mark.parametrize("w", [0, 1, 4, 5, 101, 10**6, 2**64 - 1])
def test_series_against_brute_force(D, w):
    rng = np.random.default_rng(w % 1000)
    n_sym, n_bits = 137, 120
    r = cf(rng.choice([-1, 1], n_sym) * 2 + 0.5 * (rng.standard_normal(n_sym) + 1j * rng.standard_normal(n_sym)))
    b = rng.integers(0, 2, n_bits).astype(np.uint8)
    out = np.full(n_sym, 123.0)
    D.snr_data_aided_db_series(r.ctypes.data, n_sym, b.ctypes.data, n_bits, w, out.ctypes.data)
    want = brute(lambda lo, hi: da(D, r[lo:hi], b[lo:hi]), n_bits, w)
    np.testing.assert_array_equal(out[:n_bits], want)
    assert np.isnan(out[n_bits:]).all()
    np.testing.assert_allclose(out[:n_bits], brute(lambda lo, hi: np_da(r[lo:hi], b[lo:hi]), n_bits, w), atol=1e-9)
    out2 = np.full(n_sym, 123.0)
    D.snr_m2m4_db_series(r.ctypes.data, n_sym, w, out2.ctypes.data)
    want2 = np.array(brute(lambda lo, hi: np_m2m4(r[lo:hi]), n_sym, w))
    np.testing.assert_allclose(out2, want2, atol=1e-9, equal_nan=True)


def test_series_window_edges_and_empty(D):
    r = cf((np.arange(1, 11) % 3 + 0.1) * (1 + 0.5j) + 0.3j * (np.arange(10) % 2))
    out = np.zeros(10)
    D.snr_m2m4_db_series(r.ctypes.data, 10, 4, out.ctypes.data)
    assert out[0] == m2m4(D, r[0:3]) and out[-1] == m2m4(D, r[7:10]) and out[5] == m2m4(D, r[3:8])
    b = np.zeros(6, np.uint8)
    out = np.zeros(10)
    D.snr_data_aided_db_series(r.ctypes.data, 10, b.ctypes.data, 6, 3, out.ctypes.data)
    assert np.isfinite(out[:6]).all() and np.isnan(out[6:]).all()
    sentinel = np.full(3, 7.0)
    D.snr_m2m4_db_series(r.ctypes.data, 0, 5, sentinel.ctypes.data)
    D.snr_data_aided_db_series(r.ctypes.data, 0, b.ctypes.data, 6, 5, sentinel.ctypes.data)
    assert (sentinel == 7.0).all()
