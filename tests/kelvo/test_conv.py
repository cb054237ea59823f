"""Convolutional encoder (conv_*) and the CCSDS (171, 133) code."""
import ctypes as C
import itertools

import numpy as np
import pytest

from ccsds_native import Ccsds, ConvParams, conv_ref, ptr


@pytest.fixture(scope="module")
def cc(kelvo_lib):
    return Ccsds(kelvo_lib)


def test_ccsds_code_record(cc):
    p = cc.CONV
    assert (p.k, p.n, list(p.g), p.invert) == (7, 2, [0o171, 0o133, 0, 0, 0, 0], 2)
    # g3 .. g6 are 0 but unused: the code is valid
    assert cc.conv_valid(C.byref(p)) == 1


def test_impulse_response(cc):
    u = np.zeros(12, np.uint8)
    u[0] = 1
    out, _ = cc.conv(u)
    pairs = [tuple(x) for x in out.reshape(-1, 2)]
    assert pairs[:7] == [(1, 0), (1, 1), (1, 0), (1, 0), (0, 1), (0, 0), (1, 0)]
    assert pairs[7:] == [(0, 1)] * 5


@pytest.mark.parametrize("params", [
    (7, 2, (0o171, 0o133), 2),
    (7, 2, (0o171, 0o133), 0),
    (3, 3, (0b111, 0b101, 0b011), 0b101),
    (9, 6, (0x1FF, 0x157, 0x1A1, 0x111, 0x0F3, 0x100), 0b101010),
    (2, 1, (0b11,), 1),
])
def test_against_numpy_convolve(cc, params):
    K, n, gens, inv = params
    p = ConvParams(K, n, (C.c_uint32 * 6)(*gens), inv)
    rng = np.random.default_rng(K * 10 + n)
    u = rng.integers(0, 2, 5000, dtype=np.uint8)
    out, st = cc.conv(u, p)
    np.testing.assert_array_equal(out, conv_ref(u, gens, K, inv))
    # any block split with the state carried gives the same bits
    a, s1 = cc.conv(u[:1234], p)
    b, s2 = cc.conv(u[1234:], p, s1)
    np.testing.assert_array_equal(np.concatenate([a, b]), out)
    assert s2 == st
    # conv_outputs agrees bit for bit on a few states
    for s, bit in [(0, 1), (st, 0), ((1 << (K - 1)) - 1, 1)]:
        o = cc.conv_outputs(C.byref(p), s, bit)
        one, _ = cc.conv(np.array([bit], np.uint8), p, s)
        assert [(o >> j) & 1 for j in range(n)] == one.tolist()


def test_free_distance_is_10(cc):
    # d_free: the least weight difference from the all-zero path over inputs
    # that start with a 1 and return to the zero state (6 tail zeros).
    zero, _ = cc.conv(np.zeros(20, np.uint8))
    best = 99
    for tail in itertools.product((0, 1), repeat=10):
        u = np.array((1,) + tail + (0,) * 9, np.uint8)
        out, _ = cc.conv(u)
        best = min(best, int(np.count_nonzero(out != zero)))
    assert best == 10


@pytest.mark.parametrize("params,valid", [
    ((7, 2, (0o171, 0o133, 0, 0, 0, 0), 2), 1),
    ((7, 2, (0o171, 0, 5, 5, 5, 5), 0), 0),          # a used generator is 0
    ((7, 2, (0o171, 128, 0, 0, 0, 0), 0), 0),        # not below 2^K
    ((1, 1, (1, 0, 0, 0, 0, 0), 0), 0),
    ((10, 1, (1, 0, 0, 0, 0, 0), 0), 0),
    ((3, 0, (1, 0, 0, 0, 0, 0), 0), 0),
    ((3, 7, (1, 1, 1, 1, 1, 1), 0), 0),
    ((3, 6, (1, 2, 3, 4, 5, 6), 0), 1),
])
def test_validation_and_refusals(cc, params, valid):
    K, n, gens, inv = params
    p = ConvParams(K, n, (C.c_uint32 * 6)(*gens), inv)
    assert cc.conv_valid(C.byref(p)) == valid
    u = np.ones(10, np.uint8)
    out = np.full(60, 7, np.uint8)
    st = C.c_uint32(5)
    r = cc.conv_encode(C.byref(st), C.byref(p), ptr(u), 10, ptr(out), 60)
    assert r == (10 * n if valid else 0)
    if not valid:
        assert (out == 7).all() and st.value == 5


def test_capacity_and_overlap(cc):
    rng = np.random.default_rng(3)
    u = rng.integers(0, 2, 1000, dtype=np.uint8)
    want, _ = cc.conv(u)
    out = np.full(2000, 7, np.uint8)
    st = C.c_uint32(0)
    assert cc.conv_encode(C.byref(st), C.byref(cc.CONV), ptr(u), 1000, ptr(out), 1999) == 0
    assert (out == 7).all() and st.value == 0
    st0 = C.c_uint32(0)
    cc.conv_init(C.byref(st0))
    # in place from the tail (one pass) and from the very start (through a copy)
    for start in (1000, 0, 500, 999):
        buf = np.zeros(2000, np.uint8)
        buf[start:start + 1000] = u
        st = C.c_uint32(0)
        src = buf[start:].ctypes.data_as(C.POINTER(C.c_uint8))
        assert cc.conv_encode(C.byref(st), C.byref(cc.CONV), src, 1000, ptr(buf), 2000) == 2000
        np.testing.assert_array_equal(buf, want, err_msg=str(start))
