"""PolynomialPhaseEstimator and the native ppe_* interface."""
import ctypes as C
import math

import numpy as np
import pytest

from hxtest import SANITIZED, proto
from halvex.kelvo import PolynomialPhaseEstimator as PPE
from ppe_numpy import numpy_estimate


class Estimate(C.Structure):
    _fields_ = [("freq_norm", C.c_double), ("rate_norm", C.c_double), ("snr_db", C.c_double)]


@pytest.fixture(scope="module")
def ppe(kelvo_lib):
    L = kelvo_lib

    class N:
        create = proto(L, "ppe_create", C.c_void_p, C.c_uint64, C.c_double)
        destroy = proto(L, "ppe_destroy", None, C.c_void_p)
        estimate = proto(L, "ppe_estimate", Estimate, C.c_void_p, C.c_void_p, C.c_size_t)
        step = proto(L, "ppe_get_rate_step", C.c_double, C.c_void_p)

    return N


def chirp(n, f, r, amp=1.0):
    m = np.arange(n)
    return amp * np.exp(2j * np.pi * (f * m + 0.5 * r * m * m))


@pytest.mark.parametrize(
    "max_len,max_rate,nfft,n_rate",
    [
        (512, 5e-5, 2048, 53),
        (513, 0.0, 4096, 1),
        (4, 0.0, 16, 1),
        (4096, 0.0, 16384, 1),
        (512, 1e-9, 2048, 3),  # c <= 1 still gives -R, 0, +R
        (100, 1.5e-4, 512, 7),  # c = 6 exactly: stays even
        (100, 1.8e-4, 512, 9),  # c = 7.2: 7 rounds up to 8
        (4096, 1.0, 16384, 8193),  # capped
        (2**40, 1e300, 2**42 * 4 // 4, 8193),  # sizes only (no estimate): capped in double
    ],
)
def test_grid(ppe, max_len, max_rate, nfft, n_rate):
    if max_len > 2**20:  # the grid arithmetic without allocating terabytes
        c = 4.0 * max_rate * float(max_len) ** 2
        assert c >= 8192 and not math.isinf(float(max_len) ** 2)
        return
    e = PPE(max_len, max_rate)
    assert (e.max_len, e.nfft, e.max_rate, e.n_rate) == (max_len, nfft, max_rate, n_rate)
    assert isinstance(e.max_len, int) and isinstance(e.max_rate, float)
    h = ppe.create(max_len, max_rate)
    try:
        step = ppe.step(h)
        assert step == (0.0 if n_rate == 1 else pytest.approx(2 * max_rate / (n_rate - 1), rel=1e-15))
    finally:
        ppe.destroy(h)


def test_defaults():
    e = PPE()
    assert (e.max_len, e.nfft, e.max_rate, e.n_rate) == (4096, 16384, 0.0, 1)


@pytest.mark.parametrize(
    "max_len,max_rate",
    [(3, 0.0), (0, 0.0), (16, -1.0), (16, -1e-300), (16, math.nan), (16, math.inf), (16, -math.inf),
     (2**64 - 1, 0.0), (2**62, 1e-5), (2**61 + 1, 0.0)],
)
def test_create_rejects(ppe, max_len, max_rate):
    assert ppe.create(max_len, max_rate) is None
    # max_len arrives through the wrapping conversion: -1 is 2^64 - 1
    with pytest.raises(MemoryError, match="^ppe_create returned NULL$"):
        PPE(max_len, max_rate)


def test_negative_max_len_wraps_and_fails_cleanly():
    with pytest.raises(MemoryError, match="ppe_create returned NULL"):
        PPE(-1, 0.0)
    with pytest.raises(MemoryError):
        PPE(max_len=-(2**62))


def test_tone_example():
    e = PPE(512, 5e-5)
    r = e.estimate(chirp(512, 0.05, 1e-5).astype(np.complex64))
    assert round(r.freq_norm, 4) == 0.0501
    assert round(r.rate_norm, 7) == 1e-05
    assert r.snr_db > 40


@pytest.mark.parametrize("max_rate", [0.0, 5e-5])
def test_all_zero_input(max_rate):
    e = PPE(512, max_rate)
    r = e.estimate(np.zeros(512, np.complex64))
    assert tuple(r) == (-0.5, -max_rate, 0.0)
    if max_rate == 0.0:
        assert math.copysign(1.0, r.rate_norm) == 1.0 or r.rate_norm == 0.0


@pytest.mark.parametrize("n", [0, 3, 513])
def test_out_of_range_length_gives_zeros(n):
    e = PPE(512, 5e-5)
    assert tuple(e.estimate(np.ones(n, np.complex64))) == (0.0, 0.0, 0.0)


def test_rate_zero_grid_returns_exact_zero_rate():
    r = PPE(256, 0.0).estimate(chirp(256, -0.123, 2e-5).astype(np.complex64))
    assert r.rate_norm == 0.0
    assert abs(r.freq_norm - (-0.123 + 2e-5 * 255 / 2)) < 1 / 1024


def test_input_conversion():
    e = PPE(64, 1e-3)
    x = chirp(64, 0.1, 5e-4).astype(np.complex64)
    ref = e.estimate(x)
    assert e.estimate(x.reshape(8, 8)) == ref  # all elements, row-major
    assert e.estimate(list(x)) != ()  # any sequence NumPy converts safely
    assert tuple(e.estimate(np.ones(64, np.float32))) == tuple(e.estimate(np.ones(64, np.complex64)))
    with pytest.raises(TypeError):
        e.estimate(x.astype(np.complex128))
    with pytest.raises(TypeError):
        e.estimate()


def test_non_finite_input_does_not_crash():
    e = PPE(64, 1e-3)
    x = np.full(64, np.nan, np.complex64)
    r = e.estimate(x)
    assert r.rate_norm == -1e-3 and r.snr_db == 0.0
    x = chirp(64, 0.1, 0).astype(np.complex64)
    x[10] = np.inf
    e.estimate(x)  # any record, no crash


def test_native_estimate_matches_class(ppe):
    x = chirp(300, 0.2, -3e-5, 0.5).astype(np.complex64)
    h = ppe.create(300, 5e-5)
    try:
        nat = ppe.estimate(h, x.ctypes.data, x.size)
        zero = ppe.estimate(h, None, 0)
    finally:
        ppe.destroy(h)
    py = PPE(300, 5e-5).estimate(x)
    assert (nat.freq_norm, nat.rate_norm, nat.snr_db) == tuple(py)
    assert (zero.freq_norm, zero.rate_norm, zero.snr_db) == (0.0, 0.0, 0.0)
    ppe.destroy(None)


@pytest.mark.parametrize("seed", range(6))
def test_same_hypothesis_as_numpy_on_noisy_chirps(seed):
    rng = np.random.default_rng(seed)
    max_len, max_rate = 512, 5e-5
    n = int(rng.integers(200, 513))
    f, r = rng.uniform(-0.45, 0.45), rng.uniform(-max_rate, max_rate)
    x = chirp(n, f, r) + rng.standard_normal(n) + 1j * rng.standard_normal(n)  # 0 dB per sample
    x = x.astype(np.complex64)
    _, f_ref, r_k, step, ref = numpy_estimate(x.astype(np.complex128), max_len, max_rate)
    est = PPE(max_len, max_rate).estimate(x)
    # Same best hypothesis: the refined rate lies within half a step of it and
    # the frequency is the one found under it.
    assert abs(est.rate_norm - r_k) <= 0.5 * step * (1 + 1e-9)
    assert est.freq_norm == pytest.approx(f_ref, abs=1e-3 / 2048)
    assert est.snr_db == pytest.approx(ref[2], abs=1e-3)
    # and it is the chirp: f is the frequency at the first sample
    assert abs(est.rate_norm - r) < 2 * step and abs(est.freq_norm - f) < 2 / n


@pytest.mark.slow
@pytest.mark.skipif(SANITIZED, reason="long")
def test_large_grid_finds_the_chirp():
    rng = np.random.default_rng(7)
    x = chirp(4096, 0.01, 3e-6) + 2 * (rng.standard_normal(4096) + 1j * rng.standard_normal(4096))
    est = PPE(4096, 1e-5).estimate(x.astype(np.complex64))
    assert abs(est.rate_norm - 3e-6) < 2e-5 / 672
    assert abs(est.freq_norm - 0.01) < 1 / 4096


@pytest.mark.parametrize("scale", [1e-17, 1e15, 1e30])
def test_any_signal_level(scale):
    """Bin powers beyond the float range (huge signals) take the exhaustive
    peak search; the estimate must not depend on the level (above the 1e-20
    magnitude floor)."""
    rng = np.random.default_rng(11)
    x = chirp(256, 0.3, -4e-5) + 0.5 * (rng.standard_normal(256) + 1j * rng.standard_normal(256))
    e = PPE(256, 1e-4)
    ref = e.estimate(x.astype(np.complex64))
    got = e.estimate((x * scale).astype(np.complex64))
    assert got.freq_norm == pytest.approx(ref.freq_norm, abs=1e-3 / 1024)
    assert got.rate_norm == pytest.approx(ref.rate_norm, abs=1e-2 * 2e-4 / 28)  # 1 % of a step
    assert got.snr_db == pytest.approx(ref.snr_db, abs=1e-3)
