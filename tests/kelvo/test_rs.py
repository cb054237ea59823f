"""Reed-Solomon: the generic codec (rs_*) and CCSDS RS(255,223) in dual basis
with interleaving (ccsds_tm_rs_*). Every block decode asks for the stats."""
import ctypes as C
import subprocess
import sys

import numpy as np
import pytest

from ccsds_native import (GEN_CCSDS, GF, GF256, TO_CONV, TO_DUAL, Ccsds, RsCodec, RsParams, RsStats,
                          ccsds_parity_ref, ptr, rs_generator_ref, rs_parity_ref)
from hxtest import SANITIZED


@pytest.fixture(scope="module")
def cc(kelvo_lib):
    return Ccsds(kelvo_lib)


def test_ccsds_generator(cc):
    assert (cc.RS.m, cc.RS.poly, cc.RS.parity, cc.RS.fcr, cc.RS.prim) == (8, 135, 32, 112, 11)
    g = np.ctypeslib.as_array(cc.rs_gen(), (33,)).copy()
    assert g.tolist() == GEN_CCSDS
    logs = [GF256.log[c] for c in g]
    # the published coefficients, a palindrome
    assert logs[:17] == [0, 249, 59, 66, 4, 43, 126, 251, 97, 30, 3, 213, 50, 66, 170, 5, 24]
    assert logs == logs[::-1]


def test_dual_basis_maps(cc):
    xs = range(256)
    d = np.array([cc.to_dual(x) for x in xs], np.uint8)
    c = np.array([cc.to_conv(x) for x in xs], np.uint8)
    np.testing.assert_array_equal(d, TO_DUAL)
    np.testing.assert_array_equal(c, TO_CONV)
    np.testing.assert_array_equal(c[d], np.arange(256))
    np.testing.assert_array_equal(d[c], np.arange(256))
    assert (d[0], d[1], d[0x80]) == (0, 0x7B, 0x8D)


def test_parity_against_python_encoder(cc):
    rng = np.random.default_rng(1)
    for _ in range(5):
        data = rng.integers(0, 256, 223, dtype=np.uint8)
        cw = cc.encode_cw(data)
        np.testing.assert_array_equal(cw[223:], ccsds_parity_ref(data))
        assert cc.rs_ok(ptr(cw)) == 1
    a, b = (rng.integers(0, 256, 223, dtype=np.uint8) for _ in range(2))
    np.testing.assert_array_equal(cc.encode_cw(a ^ b), cc.encode_cw(a) ^ cc.encode_cw(b))
    assert not cc.encode_cw(np.zeros(223, np.uint8)).any()


def corrupt(rng, cw, n):
    pos = rng.choice(len(cw), n, replace=False)
    bad = cw.copy()
    bad[pos] ^= rng.integers(1, 256, n, dtype=np.uint8)
    return bad


@pytest.mark.parametrize("nerr", [1, 5, 16])
def test_corrects_up_to_16(cc, nerr):
    rng = np.random.default_rng(nerr)
    for _ in range(30 if SANITIZED else 1000):
        cw = cc.encode_cw(rng.integers(0, 256, 223, dtype=np.uint8))
        bad = corrupt(rng, cw, nerr)
        assert cc.rs_ok(ptr(bad)) == 0
        assert cc.rs_decode(ptr(bad)) == nerr
        np.testing.assert_array_equal(bad, cw)
    assert cc.rs_decode(ptr(cw)) == 0


@pytest.mark.parametrize("nerr", [17, 20, 40])
def test_refuses_beyond_16_unchanged(cc, nerr):
    rng = np.random.default_rng(100 + nerr)
    for _ in range(30 if SANITIZED else 1000):
        cw = cc.encode_cw(rng.integers(0, 256, 223, dtype=np.uint8))
        bad = corrupt(rng, cw, nerr)
        keep = bad.copy()
        assert cc.rs_decode(ptr(bad)) < 0
        np.testing.assert_array_equal(bad, keep)


@pytest.mark.parametrize("depth", [1, 2, 3, 4, 5, 8])
def test_block_layout_and_roundtrip(cc, depth):
    rng = np.random.default_rng(depth)
    data = rng.integers(0, 256, 223 * depth, dtype=np.uint8)
    blk = np.zeros(255 * depth, np.uint8)
    assert cc.rs_encode_block(ptr(data), depth, ptr(blk)) == 255 * depth
    np.testing.assert_array_equal(blk[:223 * depth], data)
    for i in range(depth):
        cw = np.concatenate([data[i::depth], blk[223 * depth + i::depth]])
        np.testing.assert_array_equal(cw[223:], ccsds_parity_ref(data[i::depth]))
    # in place (data already at the start of the block)
    inplace = np.zeros(255 * depth, np.uint8)
    inplace[:223 * depth] = data
    assert cc.rs_encode_block(ptr(inplace), depth, ptr(inplace)) == 255 * depth
    np.testing.assert_array_equal(inplace, blk)
    st = RsStats()
    bad = blk.copy()
    bad[rng.choice(len(bad), 10 * depth, replace=False)] ^= 0x5A  # at most ~16 per codeword on average
    assert cc.rs_decode_block(ptr(bad), depth, C.byref(st)) == 223 * depth
    assert st.failed_blocks == 0 and st.depth == depth
    assert st.corrected_symbols == 10 * depth
    np.testing.assert_array_equal(bad, blk)


def test_burst_depth5(cc):
    rng = np.random.default_rng(55)
    data = rng.integers(0, 256, 223 * 5, dtype=np.uint8)
    blk = np.zeros(255 * 5, np.uint8)
    cc.rs_encode_block(ptr(data), 5, ptr(blk))
    for start in (0, 300, 1100, 1275 - 81):
        for length, failed in ((80, 0), (81, 1)):
            bad = blk.copy()
            bad[start:start + length] ^= rng.integers(1, 256, length, dtype=np.uint8)
            keep = bad.copy()
            st = RsStats()
            assert cc.rs_decode_block(ptr(bad), 5, C.byref(st)) == 223 * 5
            assert (st.depth, st.failed_blocks) == (5, failed)
            assert st.corrected_blocks == 5 - failed
            if failed:
                # exactly one codeword (the one with 17 errors) left as received
                cw_of = np.concatenate([np.arange(223 * 5) % 5, np.arange(32 * 5) % 5])
                hit = cw_of[start:start + length]
                bad_cw = np.bincount(hit, minlength=5).argmax()
                np.testing.assert_array_equal(bad[cw_of == bad_cw], keep[cw_of == bad_cw])
                np.testing.assert_array_equal(bad[cw_of != bad_cw], blk[cw_of != bad_cw])
            else:
                np.testing.assert_array_equal(bad, blk)


def test_block_refusals(cc):
    buf = np.zeros(255 * 8, np.uint8)
    st = RsStats(9, 9, 9, 9)
    for depth in (0, 6, 7, 9):
        assert cc.rs_encode_block(ptr(buf), depth, ptr(buf)) == 0
        assert cc.rs_decode_block(ptr(buf), depth, C.byref(st)) == 0
        assert (st.depth, st.failed_blocks) == (0, 0)
    assert cc.rs_decode_block(None, 1, C.byref(st)) == 0 and st.depth == 0


def test_tables_built_once_under_threads():
    # a fresh process whose first calls come from eight threads at once
    code = '''
import ctypes as C, threading, numpy as np, halvex.kelvo
lib = C.CDLL(halvex.kelvo.__file__)
f = lib.ccsds_tm_rs_encode
f.argtypes = [C.c_void_p, C.c_void_p]
data = np.arange(223, dtype=np.uint8)
outs = [np.zeros(32, np.uint8) for _ in range(8)]
ts = [threading.Thread(target=f, args=(data.ctypes.data, o.ctypes.data)) for o in outs]
[t.start() for t in ts]; [t.join() for t in ts]
print(",".join(bytes(o).hex() for o in outs))
'''
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.strip()
    assert set(out.split(",")) == {bytes(ccsds_parity_ref(np.arange(223, dtype=np.uint8))).hex()}


# ---- the generic codec ------------------------------------------------------------

SMALL = [  # m, low bits of the field polynomial, P, fcr, prim
    (4, 0x3, 4, 1, 1),
    (4, 0x3, 6, 0, 7),
    (3, 0x3, 2, 1, 1),
    (8, 0x1D, 16, 0, 1),
    (8, 135, 32, 112, 11),
    (6, 0x3, 8, 5, 5),
]


def codec(cc, p):
    c = RsCodec()
    assert cc.g_init(C.byref(c), C.byref(RsParams(*p))) == 1
    return c


@pytest.mark.parametrize("p", SMALL)
def test_generic_codec(cc, p):
    m, poly, P, fcr, prim = p
    c = codec(cc, p)
    gf = GF(m, (1 << m) | poly)
    n, k = (1 << m) - 1, (1 << m) - 1 - P
    gen = rs_generator_ref(gf, P, fcr, prim)
    assert np.ctypeslib.as_array(cc.g_gen(C.byref(c)), (P + 1,)).tolist() == gen
    rng = np.random.default_rng(m * 100 + P)
    for _ in range(40):
        data = rng.integers(0, n + 1, k, dtype=np.uint8)
        par = np.zeros(P, np.uint8)
        assert cc.g_encode(C.byref(c), ptr(data), ptr(par)) == 0
        np.testing.assert_array_equal(par, rs_parity_ref(gf, gen, data))
        cw = np.concatenate([data, par])
        syn = np.full(P, 9, np.uint8)
        assert cc.g_syn(C.byref(c), ptr(cw), ptr(syn)) == 1 and not syn.any()
        t = int(rng.integers(1, P // 2 + 1))
        bad = cw.copy()
        pos = rng.choice(n, t, replace=False)
        bad[pos] ^= rng.integers(1, n + 1, t, dtype=np.uint8)
        # syndromes by direct evaluation at the roots
        assert cc.g_syn(C.byref(c), ptr(bad), ptr(syn)) == 0
        for j in range(P):
            x, s = gf.exp[(prim * (fcr + j)) % n], 0
            for v in bad:
                s = gf.mul(s, x) ^ int(v)
            assert syn[j] == s
        assert cc.g_ok(C.byref(c), ptr(bad)) == 0
        assert cc.g_decode(C.byref(c), ptr(bad)) == t
        np.testing.assert_array_equal(bad, cw)


@pytest.mark.parametrize("p,valid", [
    ((8, 135, 32, 112, 11), 1),
    ((1, 1, 2, 0, 1), 0), ((9, 1, 2, 0, 1), 0),
    ((8, 134, 32, 0, 1), 0),        # bit 0 clear
    ((8, 0x11D, 32, 0, 1), 0),      # more than the low m bits
    ((8, 135, 31, 0, 1), 0), ((8, 135, 0, 0, 1), 0), ((8, 135, 66, 0, 1), 0), ((3, 3, 8, 0, 1), 0),
    ((8, 135, 32, 255, 1), 0),
    ((8, 135, 32, 0, 0), 0), ((8, 135, 32, 0, 5), 0), ((8, 135, 32, 0, 255), 0),
])
def test_generic_validation(cc, p, valid):
    assert cc.g_valid(C.byref(RsParams(*p))) == valid
    c = RsCodec()
    c.n = 77
    assert cc.g_init(C.byref(c), C.byref(RsParams(*p))) == valid
    assert (c.n == 255) if valid else (c.n == 77)


def test_non_primitive_polynomial_refused(cc):
    # x^4 + x^3 + x^2 + x + 1 is irreducible but of order 5; x^8 + x^4 + x^3 + x + 1 (AES) is not primitive
    for p in ((4, 0xF, 4, 0, 1), (8, 0x1B, 16, 0, 1)):
        assert cc.g_valid(C.byref(RsParams(*p))) == 1
        assert cc.g_init(C.byref(RsCodec()), C.byref(RsParams(*p))) == 0
