"""PN (pn_*) and Gold (gold_*) sequence generators and the default PN masks."""
import ctypes as C
import math
import random

import numpy as np
import pytest
from scipy.signal import max_len_seq

from hxtest import proto

u8p = np.ctypeslib.ndpointer(np.uint8, flags="C_CONTIGUOUS")


@pytest.fixture(scope="module")
def lib(kelvo_lib):
    L = kelvo_lib

    class N:
        pn_create = proto(L, "pn_create", C.c_void_p, C.c_uint64, C.c_uint64, C.c_uint32, C.c_int32)
        pn_destroy = proto(L, "pn_destroy", None, C.c_void_p)
        pn_reset = proto(L, "pn_reset", None, C.c_void_p)
        pn_generate = proto(L, "pn_generate", C.c_size_t, C.c_void_p, C.c_size_t, u8p, C.c_size_t)
        pn_max_out = proto(L, "pn_generate_max_out", C.c_size_t, C.c_void_p)
        pn_state_bytes = proto(L, "pn_state_bytes", C.c_size_t, C.c_void_p)
        pn_get_state = proto(L, "pn_get_state", None, C.c_void_p, u8p)
        pn_set_state = proto(L, "pn_set_state", C.c_int, C.c_void_p, u8p)
        gold_create = proto(L, "gold_create", C.c_void_p, C.c_uint64, C.c_uint64, C.c_uint64, C.c_uint64, C.c_uint32)
        gold_destroy = proto(L, "gold_destroy", None, C.c_void_p)
        gold_reset = proto(L, "gold_reset", None, C.c_void_p)
        gold_generate = proto(L, "gold_generate", C.c_size_t, C.c_void_p, C.c_size_t, u8p, C.c_size_t)
        gold_max_out = proto(L, "gold_generate_max_out", C.c_size_t, C.c_void_p)
        gold_state_bytes = proto(L, "gold_state_bytes", C.c_size_t, C.c_void_p)
        gold_get_state = proto(L, "gold_get_state", None, C.c_void_p, u8p)
        gold_set_state = proto(L, "gold_set_state", C.c_int, C.c_void_p, u8p)
        default_poly = proto(L, "wfm_default_pn_poly", C.c_uint64, C.c_uint32)

    return N


class Gen:
    """A native generator with its life cycle tied to the test."""

    def __init__(self, lib, kind, *args):
        self.lib, self.kind = lib, kind
        self.h = getattr(lib, f"{kind}_create")(*args)
        assert self.h

    def __call__(self, n):
        out = np.full(n, 7, np.uint8)
        assert getattr(self.lib, f"{self.kind}_generate")(self.h, n, out, n) == n
        return out

    def get(self):
        b = np.zeros(getattr(self.lib, f"{self.kind}_state_bytes")(self.h), np.uint8)
        getattr(self.lib, f"{self.kind}_get_state")(self.h, b)
        return b

    def set(self, blob):
        return getattr(self.lib, f"{self.kind}_set_state")(self.h, np.ascontiguousarray(blob, np.uint8))

    def reset(self):
        getattr(self.lib, f"{self.kind}_reset")(self.h)

    def __del__(self):
        getattr(self.lib, f"{self.kind}_destroy")(self.h)


def cyclic_shift_of(a, b):
    """True when b is a cyclic rotation of a."""
    return len(a) == len(b) and b.tobytes() in np.concatenate([a, a]).tobytes()


# ---- GF(2) primitivity, independent of the generators --------------------------------

def _is_prime(n):
    if n < 2:
        return False
    for p in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
        if n % p == 0:
            return n == p
    d, s = n - 1, 0
    while d % 2 == 0:
        d, s = d // 2, s + 1
    for a in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):  # deterministic below 3.3e24
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def _factor(n, out):
    if n == 1:
        return
    if _is_prime(n):
        out.add(n)
        return
    for p in range(2, 1000):
        if n % p == 0:
            out.add(p)
            while n % p == 0:
                n //= p
            return _factor(n, out)
    rng = random.Random(1)
    while True:  # Pollard rho
        c, x = rng.randrange(1, n), rng.randrange(2, n)
        y, d = x, 1
        while d == 1:
            x = (x * x + c) % n
            y = (y * y + c) % n
            y = (y * y + c) % n
            d = math.gcd(abs(x - y), n)
        if d != n:
            _factor(d, out)
            _factor(n // d, out)
            return


def prime_factors(n):
    out = set()
    _factor(n, out)
    return sorted(out)


def _mulmod(a, b, f, d):
    r = 0
    while b:
        if b & 1:
            r ^= a
        b >>= 1
        a <<= 1
        if (a >> d) & 1:
            a ^= f
    return r


def _xpow(e, f, d):
    r, b = 1, 2
    while e:
        if e & 1:
            r = _mulmod(r, b, f, d)
        b = _mulmod(b, b, f, d)
        e >>= 1
    return r


def galois_poly(mask, d):
    """Characteristic polynomial of the right-shifting Galois register with
    feedback mask `mask`: 1 + sum of x^(k+1) over the set bits k."""
    return 1 | sum(1 << (k + 1) for k in range(d) if (mask >> k) & 1)


def is_primitive(f, d):
    p = (1 << d) - 1
    return _xpow(p, f, d) == 1 and all(_xpow(p // q, f, d) != 1 for q in prime_factors(p))


# ---- PN ------------------------------------------------------------------------------

@pytest.mark.parametrize("form", [0, 2, -1])
def test_galois_degree3_example(lib, form):
    g = Gen(lib, "pn", 6, 1, 3, form)
    assert g(14).tolist() == [1, 0, 1, 1, 1, 0, 0] * 2


@pytest.mark.parametrize("poly,seed,degree", [
    (6, 0, 3), (6, 8, 3),  # 8 masks to 0 at degree 3: a stuck register
    (6, 1 << 40, 32), (6, 1, 0), (6, 1, 65), (6, 1, 2**32 - 1)])
@pytest.mark.parametrize("form", [0, 1])
def test_pn_create_refuses(lib, poly, seed, degree, form):
    assert lib.pn_create(poly, seed, degree, form) is None


@pytest.mark.parametrize("seeds", [(0, 1), (1, 0), (8, 1), (1, 16)])
def test_gold_create_refuses(lib, seeds):
    assert lib.gold_create(0x14, seeds[0], 0x1E, seeds[1], 3) is None
    assert lib.gold_create(0x14, 1, 0x1E, 1, 65) is None and lib.gold_create(0x14, 1, 0x1E, 1, 0) is None


def test_default_masks_given_entries(lib):
    given = {2: 0x3, 3: 0x5, 4: 0x9, 5: 0x12, 7: 0x41, 8: 0x8E, 15: 0x4001, 16: 0x8016, 17: 0x10004,
             64: 0x800000000000000D}
    for d, m in given.items():
        assert lib.default_poly(d) == m
    assert lib.default_poly(1) == 1 and lib.default_poly(0) == 0 and lib.default_poly(65) == 0


def test_default_masks_are_primitive(lib):
    for d in range(2, 65):
        m = lib.default_poly(d)
        assert m >> (d - 1) == 1, d  # full degree, within the register
        assert is_primitive(galois_poly(m, d), d), d


def reg_of(blob):
    return int(np.frombuffer(blob[16:24].tobytes(), "<u8")[0])


@pytest.mark.parametrize("degree", range(1, 25))
def test_default_masks_period(lib, degree):
    """The register returns to its seed after exactly 2^d - 1 steps: after P
    steps and after none of P / q for the primes q dividing P."""
    m, p = lib.default_poly(degree), (1 << degree) - 1
    for form in (0, 1):
        g = Gen(lib, "pn", m, 1, degree, form)
        g(p)
        assert reg_of(g.get()) == 1
        for q in prime_factors(p):
            g.reset()
            g(p // q)
            assert reg_of(g.get()) != 1, (degree, form, q)


@pytest.mark.parametrize("degree", [3, 5, 7, 10, 13, 16])
def test_fibonacci_galois_and_scipy_agree(lib, degree):
    m = lib.default_poly(degree)
    n = (1 << degree) - 1
    gal = Gen(lib, "pn", m, 1, degree, 0)(n)
    fib = Gen(lib, "pn", m, 1, degree, 1)(n)
    assert cyclic_shift_of(gal[::-1].copy(), fib)
    # SciPy names the same polynomial by its inner exponents.
    taps = [k + 1 for k in range(degree - 1) if (m >> k) & 1]
    ref = max_len_seq(degree, taps=taps)[0].astype(np.uint8)
    assert cyclic_shift_of(ref, fib) and cyclic_shift_of(ref[::-1].copy(), gal)
    assert 2 * gal.sum() == n + 1  # balance of an m-sequence


def pn_model(poly, seed, d, fib, n):
    m = (1 << d) - 1
    r, poly, out = seed & m, poly & m, []
    taps = 1 if d == 1 else ((poly << 1) | 1) & m
    for _ in range(n):
        b = r & 1
        out.append(b)
        if fib:
            r = (r >> 1) | ((bin(taps & r).count("1") & 1) << (d - 1))
        else:
            r = m & ((r >> 1) ^ (poly if b else 0))
    return out


def test_degree_64_and_1(lib):
    for form in (0, 1):
        for seed in (2**64 - 1, 2**63 + 12345):
            got = Gen(lib, "pn", lib.default_poly(64), seed, 64, form)(300)
            assert got.tolist() == pn_model(lib.default_poly(64), seed, 64, form, 300)
    assert Gen(lib, "pn", 1, 1, 1, 0)(5).tolist() == [1] * 5
    assert Gen(lib, "pn", 0, 3, 1, 1)(5).tolist() == [1] * 5


@pytest.mark.parametrize("degree", [1, 2, 5, 8, 13, 31, 32, 33, 63, 64])
def test_pn_against_the_register_model(lib, degree):
    """Any polynomial, including sparse and full tap sets, both forms, split
    into calls of odd sizes."""
    rng = np.random.default_rng(degree)
    m = (1 << degree) - 1
    polys = [0, m, 1 << (degree - 1), int(rng.integers(0, 2**63)) & m, int(rng.integers(0, 2**63)) & m | 1]
    for poly in polys:
        seed = int(rng.integers(1, 2**63)) & m or 1
        for form in (0, 1):
            want = pn_model(poly, seed, degree, form, 400)
            g = Gen(lib, "pn", poly, seed, degree, form)
            got = np.concatenate([g(k) for k in (1, 2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 270)])
            assert got.tolist() == want, (poly, seed, form)


@pytest.mark.parametrize("kind,args", [("pn", (0x8016, 0x1234, 16, 0)), ("pn", (0x8016, 0x1234, 16, 1)),
                                       ("gold", (0x14, 1, 0x1E, 5, 5))])
def test_splits_reset_and_blobs(lib, kind, args):
    whole = Gen(lib, kind, *args)(100)
    g = Gen(lib, kind, *args)
    assert np.array_equal(np.concatenate([g(37), g(63)]), whole)
    g.reset()
    assert np.array_equal(g(100), whole)
    # min(n, cap) bits
    out = np.full(10, 9, np.uint8)
    g.reset()
    gen = getattr(lib, f"{kind}_generate")
    assert gen(g.h, 100, out, 4) == 4 and out[:4].tolist() == whole[:4].tolist() and (out[4:] == 9).all()
    assert gen(g.h, 3, out, 10) == 3 and out[:3].tolist() == whole[4:7].tolist()
    assert getattr(lib, f"{kind}_max_out")(g.h) == 0
    # checkpoint after 10 bits, restore into a fresh object: continues with bit 11
    g.reset()
    g(10)
    blob = g.get()
    size = 24 if kind == "pn" else 32
    assert len(blob) == size and blob[:4].tobytes() == (b"PN__" if kind == "pn" else b"GOLD")
    assert blob[4:8].tolist() == [1, 0, 1, 0] and int.from_bytes(blob[8:12].tobytes(), "little") == size
    h = Gen(lib, kind, *args)
    assert h.set(blob) == 0
    assert np.array_equal(h(90), whole[10:])
    # reserved bytes are ignored
    r = blob.copy()
    r[7], r[12:16] = 0xAB, 0xCD
    assert h.set(r) == 0 and np.array_equal(h(90), whole[10:])


@pytest.mark.parametrize("kind,args", [("pn", (6, 1, 3, 0)), ("pn", (6, 1, 3, 1)), ("gold", (5, 1, 6, 2, 3))])
def test_rejected_blobs_leave_the_object(lib, kind, args):
    ref = Gen(lib, kind, *args)
    ref(5)
    expect = ref(20)
    g = Gen(lib, kind, *args)
    g(5)
    good = g.get()
    bad = []
    for off, val in ((0, ord("X")), (4, 2), (6, 0), (8, len(good) + 1)):
        b = good.copy()
        b[off] = val
        bad.append(b)
    regs = [(0,), (8,), (1 << 40,)] if kind == "pn" else [(0, 1), (1, 0), (8, 1), (1, 1 << 63)]
    for vals in regs:
        b = good.copy()
        b[16:16 + 8 * len(vals)] = np.array(vals, "<u8").view(np.uint8)
        bad.append(b)
    for b in bad:
        assert g.set(b) == -4
    assert np.array_equal(g(20), expect)
    assert getattr(lib, f"{kind}_set_state")(None, good) == -4


def test_null_handles(lib):
    out = np.zeros(4, np.uint8)
    assert lib.pn_generate(None, 4, out, 4) == 0 and lib.gold_generate(None, 4, out, 4) == 0
    lib.pn_destroy(None)
    lib.gold_destroy(None)
    lib.pn_reset(None)
    assert lib.pn_state_bytes(None) == 0


# ---- Gold ----------------------------------------------------------------------------

def test_gold_identical_registers_give_zeros(lib):
    assert not Gen(lib, "gold", 0x12, 5, 0x12, 5, 5)(200).any()


def fib_mseq(mask, degree, seed, n):
    """The Gold generator's register alone: output bit d-1, shift left, feed
    in the parity of mask & r."""
    r, out = seed, []
    for _ in range(n):
        out.append((r >> (degree - 1)) & 1)
        r = ((r << 1) | (bin(mask & r).count("1") & 1)) & ((1 << degree) - 1)
    return np.array(out, np.uint8)


def test_gold_is_the_sum_of_its_registers(lib):
    n = 200
    got = Gen(lib, "gold", 0x14, 3, 0x1E, 17, 5)(n)
    assert np.array_equal(got, fib_mseq(0x14, 5, 3, n) ^ fib_mseq(0x1E, 5, 17, n))
    got = Gen(lib, "gold", 0x800000000000000D, 2**63 + 5, 0x8016, 7, 64)(n)
    assert np.array_equal(got, fib_mseq(0x800000000000000D, 64, 2**63 + 5, n) ^ fib_mseq(0x8016, 64, 7, n))


def test_gold_preferred_pair_degree5_three_valued(lib):
    """x^5+x^3+1 and x^5+x^4+x^3+x^2+1: periodic cross-correlations of the
    family take only -1, -t and t - 2 with t = 2^3 + 1."""
    n, t = 31, 9
    codes = [1.0 - 2.0 * Gen(lib, "gold", 0x14, 1, 0x1E, s, 5)(n) for s in (1, 2, 7, 19, 30)]
    allowed = {-1, -t, t - 2}
    f = [np.fft.fft(c) for c in codes]
    for i in range(len(codes)):
        for j in range(len(codes)):
            cc = np.rint(np.fft.ifft(f[i] * np.conj(f[j])).real).astype(int)
            if i == j:
                assert cc[0] == n
                cc = cc[1:]
            assert set(cc.tolist()) <= allowed, (i, j, sorted(set(cc.tolist())))
