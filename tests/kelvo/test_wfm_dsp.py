"""Pulse shaping and spreading (wfm_rrc_*, wfm_polyphase_bank, wfm_kelvo_spread,
wfm_cont_kelvo_chips)."""
import ctypes as C
import math

import numpy as np
import pytest

from hxtest import proto

f32p = np.ctypeslib.ndpointer(np.float32, flags="C_CONTIGUOUS")
c64p = np.ctypeslib.ndpointer(np.complex64, flags="C_CONTIGUOUS")
u8p = np.ctypeslib.ndpointer(np.uint8, flags="C_CONTIGUOUS")


@pytest.fixture(scope="module")
def lib(kelvo_lib):
    L = kelvo_lib

    class N:
        rrc = proto(L, "wfm_rrc_taps", C.c_uint64, C.c_int32, C.c_int32, f32p, C.c_double)
        bank = proto(L, "wfm_polyphase_bank", None, f32p, C.c_uint64, C.c_uint64, C.c_uint64, f32p)
        rrc_bank = proto(L, "wfm_rrc_polyphase_bank", C.c_uint64, C.c_int32, C.c_int32, f32p, C.c_double)
        spread = proto(L, "wfm_kelvo_spread", C.c_uint64, c64p, C.c_uint64, u8p, C.c_uint64, c64p)
        cont = proto(L, "wfm_cont_kelvo_chips", C.c_uint64, u8p, C.c_uint64, u8p, C.c_uint64, C.c_uint64, u8p,
                     C.c_double)
        cont_raw = L["wfm_cont_kelvo_chips"]  # a second handle, taking raw pointers
        cont_raw.restype = C.c_uint64
        cont_raw.argtypes = [C.c_void_p, C.c_uint64, C.c_void_p, C.c_uint64, C.c_uint64, C.c_void_p, C.c_double]

    return N


def rrc(lib, sps, span, beta):
    n = 2 * sps * span + 1
    h = np.full(n + 3, 99.0, np.float32)
    assert lib.rrc(sps, span, h, beta) == n
    assert (h[n:] == 99.0).all()
    return h[:n]


def rrc_numpy(sps, span, beta):
    """The closed form with its limits, by NumPy in double precision."""
    t = (np.arange(2 * sps * span + 1) - sps * span) / sps
    with np.errstate(divide="ignore", invalid="ignore"):
        h = (np.sin(np.pi * t * (1 - beta)) + 4 * beta * t * np.cos(np.pi * t * (1 + beta))) / (
            np.pi * t * (1 - (4 * beta * t) ** 2))
    h[np.abs(t) < 1e-9] = 1 + beta * (4 / np.pi - 1)
    if beta > 0:
        sing = np.abs(np.abs(t) - 1 / (4 * beta)) < 1e-9
        a = np.pi / (4 * beta)
        h[sing] = beta / np.sqrt(2) * ((1 + 2 / np.pi) * np.sin(a) + (1 - 2 / np.pi) * np.cos(a))
    return h / np.sqrt(np.sum(h * h))


@pytest.mark.parametrize("sps,span,beta", [(4, 6, 0.25), (4, 6, 0.35), (8, 4, 0.5), (2, 10, 0.0), (5, 3, 1.0),
                                           (1, 0, 0.3), (3, 1, 0.25)])
def test_rrc_unit_energy_symmetric_and_closed_form(lib, sps, span, beta):
    h = rrc(lib, sps, span, beta).astype(np.float64)
    assert np.sum(h * h) == pytest.approx(1.0, abs=1e-6)
    assert np.array_equal(h, h[::-1])
    np.testing.assert_allclose(h, rrc_numpy(sps, span, beta), rtol=0, atol=2e-7)


def test_rrc_special_case_taps(lib):
    """beta = 0.25, sps = 4: t = +-1 falls on the removable singularity."""
    h = rrc(lib, 4, 6, 0.25)
    assert len(h) == 49 and np.argmax(h) == 24
    a = np.pi
    raw = 0.25 / math.sqrt(2) * ((1 + 2 / np.pi) * math.sin(a) + (1 - 2 / np.pi) * math.cos(a))
    ref = rrc_numpy(4, 6, 0.25)
    assert np.isfinite(h).all()
    for i in (20, 28):
        assert h[i] == pytest.approx(raw / (1 + 0.25 * (4 / np.pi - 1)) * h[24], rel=1e-6)
        assert h[i] == pytest.approx(ref[i], abs=1e-7)


@pytest.mark.parametrize("sps,span,beta", [(4, 8, 0.25), (8, 8, 0.5), (4, 16, 0.35)])
def test_rrc_nyquist(lib, sps, span, beta):
    """h * h is a raised cosine: zero at non-zero multiples of sps (up to the
    truncation of the span)."""
    h = rrc(lib, sps, span, beta).astype(np.float64)
    g = np.convolve(h, h)
    c = len(h) - 1
    assert g[c] == pytest.approx(1.0, abs=1e-6)
    isi = np.abs(g[c % sps::sps][np.arange(len(g[c % sps::sps])) != c // sps])
    assert isi.max() < 1e-3  # measured 5e-4 at most for these spans


@pytest.mark.parametrize("sps,span,beta", [(0, 6, 0.25), (-3, 6, 0.25), (4, -1, 0.25), (4, 6, math.nan),
                                           (4, 6, -0.1), (4, 6, 1.5), (4, 6, math.inf)])
def test_rrc_refusals_write_nothing(lib, sps, span, beta):
    h = np.full(64, 7.0, np.float32)
    assert lib.rrc(sps, span, h, beta) == 0
    assert lib.rrc_bank(sps, span, h, beta) == 0
    assert (h == 7.0).all()


def test_polyphase_example_and_edges(lib):
    taps = np.arange(10, dtype=np.float32)
    bank = np.full(12, -1.0, np.float32)
    lib.bank(taps, 10, 3, 4, bank)
    assert bank.reshape(3, 4).tolist() == [[0, 3, 6, 9], [1, 4, 7, 0], [2, 5, 8, 0]]
    for phases, tpp in ((0, 4), (3, 0)):
        b = np.full(12, -1.0, np.float32)
        lib.bank(taps, 10, phases, tpp, b)
        assert (b == -1).all()
    b = np.full(2, -1.0, np.float32)
    lib.bank(taps, 10, 1, 2, b)
    assert b.tolist() == [0.0, 1.0]


@pytest.mark.parametrize("phases,span,beta", [(4, 6, 0.25), (8, 5, 0.35), (1, 3, 0.5), (3, 0, 0.2)])
def test_rrc_polyphase_bank_equals_split_taps(lib, phases, span, beta):
    n = 2 * phases * span + 1
    tpp = 2 * span + 1
    taps = rrc(lib, phases, span, beta)
    scaled = (taps.astype(np.float64) * math.sqrt(phases)).astype(np.float32)
    want = np.zeros(phases * tpp, np.float32)
    lib.bank(scaled, n, phases, tpp, want)
    got = np.full(phases * tpp + 2, 5.0, np.float32)
    assert lib.rrc_bank(phases, span, got, beta) == phases * tpp
    assert np.array_equal(got[:-2], want) and (got[-2:] == 5.0).all()
    # each phase of an interpolating bank has energy near 1 (sum over phases = phases)
    assert np.sum(got[:-2].astype(np.float64) ** 2) == pytest.approx(phases, rel=1e-6)


def test_spread(lib):
    out = np.zeros(2, np.complex64)
    assert lib.spread(np.array([1 + 2j], np.complex64), 1, np.array([0, 1], np.uint8), 2, out) == 2
    assert out.tolist() == [1 + 2j, -1 - 2j]
    rng = np.random.default_rng(1)
    sym = (rng.standard_normal(50) + 1j * rng.standard_normal(50)).astype(np.complex64)
    sym[:3] = [0, complex(-0.0, 0.0), complex(np.inf, np.nan)]
    chips = rng.integers(0, 4, 31).astype(np.uint8)
    out = np.zeros(50 * 31, np.complex64)
    assert lib.spread(sym, 50, chips, 31, out) == 50 * 31
    want = np.outer(sym, 1 - 2 * (chips & 1).astype(np.float32)).ravel()
    np.testing.assert_array_equal(out[3:], want[3:].astype(np.complex64))
    # negation is exact, also for signed zeros and non-finite values
    flip = np.tile((chips & 1).astype(bool), 3)
    assert np.array_equal(np.signbit(out.real[:93]), np.signbit(np.repeat(sym[:3].real, 31)) ^ flip)
    assert np.array_equal(np.signbit(out.imag[:93]), np.signbit(np.repeat(sym[:3].imag, 31)) ^ flip)
    z = np.full(4, 3 + 3j, np.complex64)
    assert lib.spread(sym, 0, chips, 31, z) == 0 and lib.spread(sym, 50, chips, 0, z) == 0
    assert (z == 3 + 3j).all()


def cont_numpy(code, data, n, cpb):
    i = np.arange(n)
    return (code[i % len(code)] ^ data[(i // cpb).astype(np.int64) % len(data)]) & 1


def test_cont_example(lib):
    out = np.zeros(6, np.uint8)
    assert lib.cont(np.array([0, 1, 1], np.uint8), 3, np.array([1, 0], np.uint8), 2, 6, out, 2.0) == 6
    assert out.tolist() == [1, 0, 1, 0, 0, 0]


@pytest.mark.parametrize("cpb", [49.0, 1.0, 3.0, 1023.0, 1024.0])
def test_cont_whole_chips_per_bit(lib, cpb):
    """Bit boundaries fall exactly on multiples of cpb (49 * (1/49) is below 1
    in double: a reciprocal would put the boundary one chip late)."""
    rng = np.random.default_rng(int(cpb))
    code = rng.integers(0, 2, 127).astype(np.uint8)
    data = rng.integers(0, 2, 37).astype(np.uint8)
    n = int(cpb) * 100 + 17
    out = np.zeros(n, np.uint8)
    assert lib.cont(code, 127, data, 37, n, out, cpb) == n
    i = np.arange(n)
    assert np.array_equal(out, (code[i % 127] ^ data[(i // int(cpb)) % 37]) & 1)


def test_cont_every_whole_chips_per_bit_to_1024(lib):
    code, data = np.zeros(1, np.uint8), np.array([0, 1], np.uint8)
    for c in range(1, 1025):
        n = 6 * c
        out = np.zeros(n, np.uint8)
        assert lib.cont(code, 1, data, 2, n, out, float(c)) == n
        # data alternates 0, 1: the chips are the bit index's parity
        assert np.array_equal(out, (np.arange(n) // c) & 1), c


@pytest.mark.parametrize("cpb", [2.5, 0.3, 10.23, 1e-3, 7.000000001, math.inf, 2.0**40, 1.999999999999, 49.00000000000001,
                                 48.99999999999999, 1023.9999999999999, 3 * (1 / 3)])
def test_cont_fractional(lib, cpb):
    rng = np.random.default_rng(5)
    code = rng.integers(0, 4, 10).astype(np.uint8)
    data = rng.integers(0, 4, 13).astype(np.uint8)
    n = 3000
    out = np.zeros(n, np.uint8)
    assert lib.cont(code, 10, data, 13, n, out, cpb) == n
    i = np.arange(n, dtype=np.float64)
    b = np.floor(i / cpb)
    b = np.where(np.isfinite(b), b, 0)
    idx = (np.minimum(b, 2.0**63) .astype(np.uint64) % 13).astype(np.int64)
    assert np.array_equal(out, (code[np.arange(n) % 10] ^ data[idx]) & 1)


@pytest.mark.parametrize("cpb", [0.0, -1.0, math.nan, -math.inf])
def test_cont_refusals(lib, cpb):
    code, data = np.ones(3, np.uint8), np.ones(2, np.uint8)
    out = np.full(6, 9, np.uint8)
    assert lib.cont(code, 3, data, 2, 6, out, cpb) == 0
    assert (out == 9).all()
    assert lib.cont(code, 0, data, 2, 6, out, 2.0) == 0 and lib.cont(code, 3, data, 0, 6, out, 2.0) == 0
    assert lib.cont(code, 3, data, 2, 0, out, 2.0) == 0
    assert lib.cont_raw(None, 3, data.ctypes.data, 2, 6, out.ctypes.data, 2.0) == 0
    assert lib.cont_raw(code.ctypes.data, 3, data.ctypes.data, 2, 6, None, 2.0) == 0
    assert (out == 9).all()
