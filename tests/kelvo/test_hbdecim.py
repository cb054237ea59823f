"""Half-band decimators (complex and real-to-complex) against scipy.signal.lfilter
of the 35-tap half-band filter, with tones for ripple, rejection and the
quarter-rate shift."""
import ctypes
import struct

import numpy as np
import pytest
import scipy.signal

from hxtest import proto

c_size = ctypes.c_size_t
u64 = ctypes.c_uint64
vp = ctypes.c_void_p

HB = np.array([0.001579053234308958, -0.004675773438066244, 0.010443178936839104, -0.020174624398350716,
               0.035798925906419754, -0.06086637079715729, 0.10411340743303299, -0.19753780961036682,
               0.6316009163856506, 0.6316009163856506, -0.19753780961036682, 0.10411340743303299,
               -0.06086637079715729, 0.035798925906419754, -0.020174624398350716, 0.010443178936839104,
               -0.004675773438066244, 0.001579053234308958, 0.0], np.float32)


@pytest.fixture(scope="module")
def hb(kelvo_lib):
    L = kelvo_lib
    f = {}
    for kind in ("hbdecim", "hbdecim_r2c"):
        for name, res, args in [
            ("create", vp, (u64, vp)),
            ("destroy", None, (vp,)),
            ("reset", None, (vp,)),
            ("execute", c_size, (vp, vp, c_size, vp, c_size)),
            ("execute_max_out", c_size, (vp, c_size)),
            ("get_pending", ctypes.c_int32, (vp,)),
            ("get_rate", ctypes.c_double, (vp,)),
            ("get_num_taps", u64, (vp,)),
            ("state_bytes", c_size, (vp,)),
            ("get_state", None, (vp, vp)),
            ("set_state", ctypes.c_int, (vp, vp)),
        ]:
            f[kind + "_" + name] = proto(L, f"{kind}_{name}", res, *args)
    f["hbdecim_dc_gain"] = proto(L, "hbdecim_dc_gain", ctypes.c_double, vp)
    return f


class Dec:
    def __init__(self, f, kind, n=19, table=HB):
        self.f, self.k = f, kind + "_"
        self.table = np.ascontiguousarray(table[:n], np.float32)
        self.h = f[self.k + "create"](n, self.table.ctypes.data)
        assert self.h
        self.dtype = np.float32 if kind.endswith("r2c") else np.complex64

    def __call__(self, x, cap=None):
        x = np.ascontiguousarray(x, self.dtype)
        m = self.f[self.k + "execute_max_out"](self.h, x.size)
        assert m <= x.size
        out = np.zeros(max(x.size, 1), np.complex64)
        cap = x.size if cap is None else cap
        got = self.f[self.k + "execute"](self.h, x.ctypes.data, x.size, out.ctypes.data, cap)
        assert got <= m
        return out[:got]

    def run(self, x, sizes):
        parts, i = [], 0
        for n in sizes:
            parts.append(self(x[i:i + n]))
            i += n
        return np.concatenate(parts)

    def state(self):
        b = ctypes.create_string_buffer(self.f[self.k + "state_bytes"](self.h))
        self.f[self.k + "get_state"](self.h, b)
        return b.raw

    def set_state(self, blob):
        return self.f[self.k + "set_state"](self.h, blob)

    def __getattr__(self, name):
        fn = self.f[self.k + name]
        return lambda *a: fn(self.h, *a)


def h35():
    h = np.zeros(35)
    h[17] = 0.5
    for t in range(9):
        h[17 - (17 - 2 * t)] = h[17 + (17 - 2 * t)] = HB[t] / 2
    return h


def reference(x):
    """y[m] = the 35-tap filter's output centred on x[2m - 18], i.e. lfilter at 2m - 1."""
    y = scipy.signal.lfilter(h35(), [1.0], x.astype(np.complex128))
    return np.concatenate([[0], y[1::2]])[:x.size // 2]


def crandn(rng, n):
    return (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)


def random_sizes(rng, n):
    cuts = np.sort(rng.choice(np.arange(1, n), size=30, replace=False))
    return list(np.diff(np.concatenate([[0], cuts, [n]])))


def test_hbdecim_matches_lfilter_for_any_split(hb):
    rng = np.random.default_rng(0)
    x = crandn(rng, 2001)
    want = reference(x)
    d = Dec(hb, "hbdecim")
    whole = d(x)
    assert whole.size == 1000 and d.get_pending() == 1
    assert np.max(np.abs(whole - want)) <= 2e-6 * np.max(np.abs(x))
    for sizes in ([1] * 2001, [7, 5] * 166 + [9], random_sizes(rng, 2001)):
        d.reset()
        assert np.array_equal(d.run(x, sizes), whole)
    assert d.get_rate() == 0.5 and d.get_num_taps() == 19
    assert hb["hbdecim_dc_gain"](d.h) == pytest.approx(1.0002809036523104, abs=1e-12)
    d.destroy()


def tone_gain(d, f, n=4000, real=False):
    t = np.arange(n)
    x = np.cos(2 * np.pi * f * t) if real else np.exp(2j * np.pi * f * t)
    y = d(x)[200:]
    return y


def test_hbdecim_passband_and_stopband(hb):
    d = Dec(hb, "hbdecim")
    ripple = []
    for f in np.linspace(-0.2, 0.2, 21):
        d.reset()
        ripple.append(20 * np.log10(np.mean(np.abs(tone_gain(d, f)))))
    assert max(np.abs(ripple)) < 0.012
    reject = []
    for f in np.concatenate([np.linspace(0.3, 0.5, 11), -np.linspace(0.3, 0.5, 11)]):
        d.reset()
        reject.append(20 * np.log10(np.max(np.abs(tone_gain(d, f)))))
    assert max(reject) < -58.0
    d.reset()
    assert 20 * np.log10(np.mean(np.abs(tone_gain(d, 0.25)))) == pytest.approx(-6.02, abs=0.05)
    d.destroy()


def test_hbdecim_constant_pending_and_capacity(hb):
    d = Dec(hb, "hbdecim")
    c = np.complex64(0.3 - 0.7j)
    y = d(np.full(60, c))
    assert np.allclose(y[18:], 1.0002809036523104 * c, rtol=0, atol=2e-7)
    assert np.max(np.abs(y[:18] - 1.0002809036523104 * c)) > 1e-3
    # a single sample is only stored
    d.reset()
    assert d(np.ones(1)).size == 0 and d.get_pending() == 1
    assert d.execute_max_out(1) == 1 and d.execute_max_out(4) == 2 and d.execute_max_out(0) == 0
    # capacity 1 with 10 inputs: one output, one sample held, seven unused
    rng = np.random.default_rng(1)
    x = crandn(rng, 40)
    full = Dec(hb, "hbdecim")
    want = full(x)
    d.reset()
    got = d(x[:10], cap=1)
    assert got.size == 1 and d.get_pending() == 1 and got[0] == want[0]
    # the held sample is x[2]: feeding on from x[3] continues the stream
    assert np.array_equal(d(x[3:5]), want[1:2])
    # capacity 0: a held sample (x[4]) stays and nothing is used; with none
    # held, the first input is taken
    assert d(x[5:9], cap=0).size == 0 and d.get_pending() == 1
    assert np.array_equal(d(x[5:6]), want[2:3]) and d.get_pending() == 0
    assert d(x[6:9], cap=0).size == 0 and d.get_pending() == 1
    assert np.array_equal(d(x[7:]), want[3:])
    for o in (d, full):
        o.destroy()


def test_hbdecim_short_tables(hb):
    # n = 1: half the even-indexed sample; an even n puts the centre on the
    # odd-indexed input (model written from the defining sums)
    rng = np.random.default_rng(2)
    x = crandn(rng, 64)
    d = Dec(hb, "hbdecim", n=1)
    assert np.array_equal(d(x), 0.5 * x[0::2])
    assert hb["hbdecim_dc_gain"](d.h) == 0.5
    d.destroy()
    tab = np.array([0.1, -0.3, 0.9, 0.9, -0.3, 0.1], np.float32)
    d = Dec(hb, "hbdecim", n=6, table=tab)
    K = 3
    xp = np.concatenate([np.zeros(16, np.complex64), x])
    want = []
    for m in range(32):
        a = lambda i: xp[16 + 2 * m - 2 * i]
        b = lambda i: xp[16 + 2 * m + 1 - 2 * i]
        want.append(0.5 * b(K) + sum(tab[t] / 2 * (a(t) + a(6 - 1 - t)) for t in range(K)))
    assert np.allclose(d(x), want, atol=1e-6)
    d.destroy()


@pytest.mark.parametrize("f0,want", [(0.26, 0.02), (0.24, -0.02), (0.3, 0.1)])
def test_r2c_moves_the_quarter_band_to_zero(hb, f0, want):
    d = Dec(hb, "hbdecim_r2c")
    y = tone_gain(d, f0, real=True)
    assert np.max(np.abs(np.abs(y) - 1)) < 2e-3  # a unit cosine leaves as a unit exponential
    ph = np.unwrap(np.angle(y))
    assert np.mean(np.diff(ph)) / (2 * np.pi) == pytest.approx(want, abs=1e-6)
    d.destroy()


def test_r2c_image_rejection_and_band_edge(hb):
    # a real cosine at 0.25 + delta has its mirror component at -0.25 - delta,
    # which would land on -2 delta: it is held at least 58 dB below the wanted
    # tone at +2 delta
    d = Dec(hb, "hbdecim_r2c")
    for delta in (-0.2, -0.1, -0.03, 0.01, 0.07, 0.15, 0.2):
        d.reset()
        y = tone_gain(d, 0.25 + delta, n=8000, real=True)
        m = np.arange(y.size)
        want = abs(np.mean(y * np.exp(-2j * np.pi * 2 * delta * m)))
        image = abs(np.mean(y * np.exp(2j * np.pi * 2 * delta * m)))
        assert want == pytest.approx(1.0, abs=2e-3)
        assert 20 * np.log10(image / want) < -58.0, delta
    d.reset()
    y = d(np.ones(200, np.float32))
    assert np.allclose(y[18:], np.where(np.arange(18, 100) % 2 == 0, -1, 1), atol=1e-3)
    d.destroy()


def test_r2c_against_a_mixed_lfilter(hb):
    # the same filter on x(t) exp(-i pi t / 2) (shift by a quarter of the rate),
    # decimated, times 2: what the real-to-complex decimator computes
    rng = np.random.default_rng(3)
    x = rng.standard_normal(1001).astype(np.float32)
    d = Dec(hb, "hbdecim_r2c")
    y = d.run(x, random_sizes(rng, 1001))
    t = np.arange(x.size)
    mixed = scipy.signal.lfilter(h35(), [1.0], x * np.exp(-0.5j * np.pi * t))
    want = 2 * np.concatenate([[0], mixed[1::2]])[:500]
    # the two differ by a fixed rotation of the output sequence's phase
    rot = want[100:] / y[100:]
    assert np.allclose(rot, rot[0], atol=1e-4) and abs(abs(rot[0]) - 1) < 1e-5
    d.reset()
    assert np.array_equal(d(x), y)
    d.destroy()


@pytest.mark.parametrize("kind,tag,size", [("hbdecim", b"HBDC", 44 + 32 * 32), ("hbdecim_r2c", b"HBR2", 44 + 16 * 32)])
def test_blobs(hb, kind, tag, size):
    rng = np.random.default_rng(4)
    x = crandn(rng, 301) if kind == "hbdecim" else rng.standard_normal(301).astype(np.float32)
    a, b = Dec(hb, kind), Dec(hb, kind)
    full = a(x)
    a.reset()
    first = a(x[:151])
    blob = a.state()
    assert len(blob) == size and blob[:4] == tag and struct.unpack_from("<HBBI", blob, 4) == (1, 1, 0, size)
    assert struct.unpack_from("<i", blob, 32)[0] == 1  # has_pending
    assert b.set_state(blob) == 0
    assert np.array_equal(np.concatenate([first, b(x[151:])]), full)
    keep = b.state()
    for off, val in [(0, ord("Q")), (4, 2), (6, 0), (8, size - 1)]:
        bad = bytearray(blob)
        bad[off] = val & 0xFF
        assert b.set_state(bytes(bad)) == -4
    bad = bytearray(blob)
    bad[32] = 2
    assert b.set_state(bytes(bad)) == -4
    assert b.state() == keep
    other = Dec(hb, kind, n=9)
    assert other.set_state(blob) == -4
    for o in (a, b, other):
        o.destroy()


def test_create_refusals(hb):
    for kind in ("hbdecim", "hbdecim_r2c"):
        assert not hb[kind + "_create"](0, HB.ctypes.data)
        assert not hb[kind + "_create"](19, None)
        assert not hb[kind + "_create"](1 << 62, HB.ctypes.data)
        hb[kind + "_destroy"](None)


# (kind, table length): short and long tables, odd and even, on both sides of
# the ring length up to which blocks of pairs are summed side by side
BLOCK_CASES = [(k, n) for k in ("hbdecim", "hbdecim_r2c") for n in (1, 2, 6, 19, 34, 255, 256, 300)]


@pytest.mark.parametrize("kind,n", BLOCK_CASES)
def test_blocks_of_pairs_bit_identical_to_one_pair_at_a_time(hb, kind, n):
    """One pair per call takes the per-pair arithmetic; long calls the block
    kernel: the outputs and the state blobs are the same bits, whatever the
    split, including after a restore."""
    rng = np.random.default_rng(n)
    table = rng.standard_normal(n).astype(np.float32)
    m = 1501
    x = crandn(rng, m) if kind == "hbdecim" else rng.standard_normal(m).astype(np.float32)
    ref = Dec(hb, kind, n=n, table=table)
    want = ref.run(x, [2] * (m // 2) + [1])
    want_blob = ref.state()
    for sizes in ([m], [1, 600, 3, 897], random_sizes(rng, m)):
        d = Dec(hb, kind, n=n, table=table)
        assert np.array_equal(d.run(x, sizes), want)
        assert d.state() == want_blob
        d.destroy()
    # restored halfway, carried on in one block
    half = Dec(hb, kind, n=n, table=table)
    first = half.run(x, [2] * 375)
    blob = half.state()
    d = Dec(hb, kind, n=n, table=table)
    assert d.set_state(blob) == 0
    assert np.array_equal(np.concatenate([first, d(x[750:])]), want) and d.state() == want_blob
    for o in (ref, half, d):
        o.destroy()
