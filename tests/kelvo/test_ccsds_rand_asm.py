"""CCSDS randomizer and attached sync marker (ccsds_tm_rand_*, ccsds_tm_asm_*)."""
import ctypes as C

import numpy as np
import pytest

from ccsds_native import ASM_BITS, AsmHit, Ccsds, RandParams, RandState, lfsr_bits, ptr


@pytest.fixture(scope="module")
def cc(kelvo_lib):
    return Ccsds(kelvo_lib)


def seq(cc, params, n):
    out = np.zeros(n, np.uint8)
    assert cc.rand_seq_with(C.byref(params) if params is not None else None, ptr(out), n) == 0
    return out


@pytest.mark.parametrize("which,head,period", [
    ("RAND", "1C 71 B9 1B A9 BA 84 57 B4 BC 50 54 BF D0 55 40", 2**17 - 1),
    ("RAND_LEGACY", "FF 48 0E C0 9A 0D 70 BC 8E 2C 93 AD A7 B7 46 CE", 255),
])
def test_predefined_sequences(cc, which, head, period):
    p = getattr(cc, which)
    s = seq(cc, p, 2 * period + 40)
    assert np.packbits(s[:128]).tobytes().hex(" ").upper() == head
    # the whole stretch (past the internal table) matches the plain LFSR
    np.testing.assert_array_equal(s, lfsr_bits(p.taps, p.seed, p.len, len(s)))
    np.testing.assert_array_equal(s[period:2 * period], s[:period])
    # maximal length: no shorter period divides it
    assert all(not np.array_equal(s[d:d + period], s[:period]) for d in (1, 3, 5, 7, 17, 31, 151, 257) if d < period)


def test_default_and_stepping(cc):
    np.testing.assert_array_equal(seq(cc, None, 300), seq(cc, cc.RAND, 300))
    out = np.zeros(300, np.uint8)
    assert cc.rand_seq(ptr(out), 300) == 0
    np.testing.assert_array_equal(out, seq(cc, cc.RAND, 300))
    st = RandState()
    assert cc.rand_init(C.byref(st), C.byref(cc.RAND_LEGACY)) == 0
    np.testing.assert_array_equal([cc.rand_step(C.byref(st)) for _ in range(300)], seq(cc, cc.RAND_LEGACY, 300))
    assert cc.rand_init(C.byref(st), None) == 0 and (st.taps, st.reg, st.len) == (0x10004, 0x38E3, 17)


@pytest.mark.parametrize("params", [None, "RAND", "RAND_LEGACY", (0b1001, 0b0101, 4), (0x48, 0x3FFFFFFF, 31)])
def test_randomise_involution(cc, params):
    p = getattr(cc, params) if isinstance(params, str) else RandParams(*params) if params else None
    rng = np.random.default_rng(5)
    x = rng.integers(0, 2, 20000, dtype=np.uint8)
    y = x.copy()
    assert cc.randomise_with(C.byref(p) if p is not None else None, ptr(y), len(y)) == 0
    pp = p if p is not None else cc.RAND
    np.testing.assert_array_equal(y, x ^ lfsr_bits(pp.taps, pp.seed, pp.len, len(x)))
    assert cc.randomise_with(C.byref(p) if p is not None else None, ptr(y), len(y)) == 0
    np.testing.assert_array_equal(y, x)
    # only the low bit of each input byte counts; 0/1 come out
    z = (x | 0xF0).astype(np.uint8)
    assert cc.randomise(ptr(z), len(z)) == 0
    assert z.max() <= 1


@pytest.mark.parametrize("params", [(0x10004, 0x38E3, 0), (0x10004, 0x38E3, 32), (0x10004, 0x38E3, 40),
                                    (0x10004, 0x20000, 17), (0x10004, 0, 17), (0x20000, 1, 17), (0, 1, 8)])
def test_invalid_params_refused(cc, params):
    p = RandParams(*params)
    st = RandState(7, 7, 7)
    assert cc.rand_init(C.byref(st), C.byref(p)) == -1
    assert (st.taps, st.reg, st.len) == (7, 7, 7)
    x = np.ones(64, np.uint8)
    assert cc.randomise_with(C.byref(p), ptr(x), 64) == -1 and x.all()
    assert cc.rand_seq_with(C.byref(p), ptr(x), 64) == -1
    assert cc.rand_init(None, None) == -1 and cc.rand_step(None) == 0


def test_asm_bits(cc):
    out = np.zeros(32, np.uint8)
    cc.asm_bits(ptr(out))
    assert out.tolist() == [0, 0, 0, 1, 1, 0, 1, 0, 1, 1, 0, 0, 1, 1, 1, 1,
                            1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 1, 0, 1]
    assert int("".join(map(str, out)), 2) == 0x1ACFFC1D


def find(cc, bits, tol):
    h = AsmHit(9, 9, 9)
    r = cc.asm_find(ptr(bits), len(bits), tol, C.byref(h))
    return r, (h.offset, h.inverted, h.errors)


def test_asm_search_complement_with_errors(cc):
    rng = np.random.default_rng(27)
    for trial in range(20):
        s = rng.integers(0, 2, 400, dtype=np.uint8)
        s[100:132] = ASM_BITS ^ 1
        flips = 100 + rng.choice(32, 2, replace=False)
        s[flips] ^= 1
        r, hit = find(cc, s, 2)
        # a random prefix may hold an earlier match only with vanishing odds
        assert r == 1 and hit == (100, 1, 2), trial
        assert find(cc, s, 1)[0] == 0 or find(cc, s, 1)[1][0] != 100


def test_asm_search_edges(cc):
    r, hit = find(cc, ASM_BITS.copy(), 0)
    assert r == 1 and hit == (0, 0, 0)
    assert find(cc, ASM_BITS[:31].copy(), 32) == (0, (0, 0, 0))
    s = np.zeros(80, np.uint8)
    s[48:80] = ASM_BITS
    assert find(cc, s, 0) == (1, (48, 0, 0))
    # 16 mismatches are 16 errors either way: reported upright
    t = ASM_BITS.copy()
    t[:16] ^= 1
    assert find(cc, t, 16) == (1, (0, 0, 16))
    assert cc.asm_find(ptr(s), len(s), 0, None) == -1
