"""CIC decimator against a Python big-integer model (quantise, order-4 boxcar,
decimate, scale) and the maximally flat compensator's design values."""
import ctypes
import struct

import numpy as np
import pytest

from hxtest import proto

c_size = ctypes.c_size_t
u32 = ctypes.c_uint32
vp = ctypes.c_void_p


@pytest.fixture(scope="module")
def cf(kelvo_lib):
    L = kelvo_lib
    f = {}
    for name, res, args in [
        ("cic_create", vp, (u32,)),
        ("cic_destroy", None, (vp,)),
        ("cic_reset", None, (vp,)),
        ("cic_reconfigure", None, (vp, u32)),
        ("cic_dc_gain", ctypes.c_double, (vp,)),
        ("cic_get_r", u32, (vp,)),
        ("cic_get_clipped", ctypes.c_int32, (vp,)),
        ("cic_decimate", c_size, (vp, vp, c_size, vp, c_size)),
        ("cic_decimate_max_out", c_size, (vp,)),
        ("cic_state_bytes", c_size, (vp,)),
        ("cic_get_state", None, (vp, vp)),
        ("cic_set_state", ctypes.c_int, (vp, vp)),
        ("ciccompmf", None, (vp, u32, u32, u32)),
    ]:
        f[name] = proto(L, name, res, *args)
    return f


def decimate(cf, h, x, cap=None):
    x = np.ascontiguousarray(x, np.complex64)
    out = np.zeros(max(x.size, 1), np.complex64)
    cap = max(x.size, cf["cic_decimate_max_out"](h)) if cap is None else cap
    got = cf["cic_decimate"](h, x.ctypes.data, x.size, out.ctypes.data, cap)
    return out[:got]


def state(cf, h):
    b = ctypes.create_string_buffer(cf["cic_state_bytes"](h))
    cf["cic_get_state"](h, b)
    return b.raw


def quantise(v):
    v = np.asarray(v, np.float32)
    q = np.trunc(v.astype(np.float64) * 16384.0)
    q = np.where(np.isnan(v), 0, q)
    q = np.where(v > 32767 / 16384, 32767, q)
    q = np.where(v < -2.0, -32768, q)
    return [int(t) for t in q]


def model(x, R):
    """Exact output of the order-4 CIC from a zero past: each component's
    integer samples convolved with four length-R boxcars, every R-th sum
    divided by R^4 with floor (the right shift), as 2^-14 units."""
    h = [1]
    for _ in range(4):
        h = np.convolve(np.array(h, dtype=object), np.ones(R, dtype=object))
    h = [int(t) for t in h]
    out = []
    comps = [quantise(x.real), quantise(x.imag)]
    for m in range(x.size // R):
        i = (m + 1) * R - 1
        vals = []
        for s in comps:
            acc = sum(h[k] * s[i - k] for k in range(min(len(h), i + 1)))
            vals.append((acc // R ** 4) * 2.0 ** -14)
        out.append(complex(*vals))
    return np.array(out, np.complex64)


@pytest.mark.parametrize("R", [2, 16, 256, 2048])
def test_cic_bit_exact_against_the_integer_model_for_any_split(cf, R):
    rng = np.random.default_rng(R)
    n = max(40 * R, 600) if R < 2048 else 6 * R
    x = (0.7 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(np.complex64)
    x[::97] = 1.9999 + -2.0j  # full-scale samples, in range
    want = model(x, R)
    h = cf["cic_create"](R)
    assert h
    whole = decimate(cf, h, x)
    assert np.array_equal(whole, want)
    cf["cic_reset"](h)
    cuts = np.sort(rng.choice(np.arange(1, n), size=25, replace=False))
    parts = [decimate(cf, h, blk) for blk in np.split(x, cuts)]
    assert np.array_equal(np.concatenate(parts), want)
    v = x.view(np.float32)
    outside = (v > 32767 / 16384) | (v < -2.0)
    assert cf["cic_get_clipped"](h) == int(outside.any())
    assert cf["cic_dc_gain"](h) == 1.0
    cf["cic_destroy"](h)


def test_cic_create_rules_and_counts(cf):
    for bad in (0, 1, 3, 6, 4096, 1 << 31):
        assert not cf["cic_create"](bad)
    h = cf["cic_create"](4)
    assert cf["cic_decimate_max_out"](h) == 0
    x = np.full(10, 0.1 + 0.1j, np.complex64)
    assert decimate(cf, h, x).size == 2  # after inputs 4 and 8
    assert decimate(cf, h, x[:2]).size == 1
    cf["cic_reconfigure"](h, 3)  # invalid: ignored
    assert cf["cic_get_r"](h) == 4
    cf["cic_reconfigure"](h, 2048)
    assert cf["cic_get_r"](h) == 2048 and cf["cic_dc_gain"](h) == 1.0
    cf["cic_destroy"](h)
    cf["cic_destroy"](None)


@pytest.mark.parametrize("R", [2, 8, 2048])
def test_cic_zero_and_constant_input(cf, R):
    h = cf["cic_create"](R)
    # zeros give exact zeros from the first output (create, reset, reconfigure)
    for prep in (lambda: None, lambda: cf["cic_reset"](h), lambda: cf["cic_reconfigure"](h, R)):
        prep()
        assert np.all(decimate(cf, h, np.zeros(8 * R, np.complex64)) == 0)
    cf["cic_reset"](h)
    y = decimate(cf, h, np.full(8 * R, 0.5 + 0.25j, np.complex64))
    assert np.all(y[3:] == np.complex64(0.5 + 0.25j))
    cf["cic_destroy"](h)


def test_cic_clip_rules(cf):
    h = cf["cic_create"](2)
    for v, clips in [(1.99993896484375, 0), (-2.0, 0), (complex(np.nan, np.nan), 0), (2.0, 1), (-2.0001, 1),
                     (np.inf, 1), (complex(0, -np.inf), 1)]:
        cf["cic_reset"](h)
        x = np.full(16, v, np.complex64)
        y = decimate(cf, h, x)
        assert cf["cic_get_clipped"](h) == clips, v
        assert np.array_equal(y, model(x, 2))
    # sticky until reset
    decimate(cf, h, np.zeros(4, np.complex64))
    assert cf["cic_get_clipped"](h) == 1
    cf["cic_reset"](h)
    assert cf["cic_get_clipped"](h) == 0
    cf["cic_destroy"](h)


def test_cic_capacity_drops_outputs_but_consumes_input(cf):
    rng = np.random.default_rng(3)
    x = (0.5 * rng.standard_normal(64)).astype(np.complex64)
    a, b = cf["cic_create"](4), cf["cic_create"](4)
    full = decimate(cf, a, x)
    got = decimate(cf, b, x[:32], cap=3)
    assert np.array_equal(got, full[:3])
    assert np.array_equal(decimate(cf, b, x[32:]), full[8:])
    for h in (a, b):
        cf["cic_destroy"](h)


def test_cic_blob(cf):
    rng = np.random.default_rng(4)
    x = (0.5 * (rng.standard_normal(203) + 1j * rng.standard_normal(203))).astype(np.complex64)
    x[5] = 3.0  # clipped
    a, b = cf["cic_create"](8), cf["cic_create"](8)
    full = decimate(cf, a, x)
    cf["cic_reset"](a)
    first = decimate(cf, a, x[:101])
    blob = state(cf, a)
    assert len(blob) == 149 and blob[:4] == b"CIC_" and struct.unpack_from("<HBBI", blob, 4) == (2, 1, 0, 149)
    assert struct.unpack_from("<IB", blob, 144) == (101 % 8, 1)
    assert cf["cic_set_state"](b, blob) == 0
    assert cf["cic_get_clipped"](b) == 1
    assert np.array_equal(np.concatenate([first, decimate(cf, b, x[101:])]), full)
    keep = state(cf, b)
    for off, val in [(1, ord("X")), (4, 1), (6, 0), (8, 148)]:
        bad = bytearray(blob)
        bad[off] = val
        assert cf["cic_set_state"](b, bytes(bad)) == -4
    bad = bytearray(blob)
    bad[148] = 2  # the clip flag is 0 or 1
    assert cf["cic_set_state"](b, bytes(bad)) == -4
    assert state(cf, b) == keep
    # across R: a phase of 5 restored into R = 4 makes the next input due at once
    c4 = cf["cic_create"](4)
    assert cf["cic_set_state"](c4, blob) == 0
    assert decimate(cf, c4, np.zeros(1, np.complex64)).size == 1
    assert decimate(cf, c4, np.zeros(4, np.complex64)).size == 1
    for h in (a, b, c4):
        cf["cic_destroy"](h)


@pytest.mark.parametrize("R,count,want", [
    (2, 7, [-0.003042263, 0.037784831, -0.248758952, 1.428032769]),
    (8, 7, [-0.004569389, 0.055935014, -0.346678049, 1.59062485]),
    (8, 3, [-0.1640625, 1.328125]),
    (8, 1, [1.0]),
])
def test_ciccompmf_worked_values(cf, R, count, want):
    t = np.full(count, np.nan)
    cf["ciccompmf"](t.ctypes.data, 4, R, count)
    half = t[:len(want)]
    assert half == pytest.approx(want, abs=1e-9 if count > 3 else 1e-15)
    assert np.array_equal(t, t[::-1])


def test_ciccompmf_sizes(cf):
    for count in range(1, 20):
        for R in (2, 8, 64):
            t = np.full(count, np.nan)
            cf["ciccompmf"](t.ctypes.data, 4, R, count)
            assert np.all(np.isfinite(t)) and t.sum() == pytest.approx(1.0, abs=1e-9), (count, R)
    for count in (19, 20, 21, 40):
        t = np.full(count, np.nan)
        cf["ciccompmf"](t.ctypes.data, 4, 8, count)
        assert np.all(t == 0) == (count != 19)
    t = np.full(2, np.nan)
    cf["ciccompmf"](t.ctypes.data, 4, 8, 0)  # writes nothing
    assert np.all(np.isnan(t))


def test_ciccompmf_flattens_the_droop(cf):
    # CIC (order 4, R = 8) followed by the 7-tap compensator: within 0.05 dB
    # up to 0.2 cycles per output sample, where the CIC alone droops by 2.3 dB
    R = 8
    t = np.zeros(7)
    cf["ciccompmf"](t.ctypes.data, 4, R, 7)
    f = np.linspace(1e-6, 0.2, 200)  # cycles per output sample
    cic = np.abs(np.sin(np.pi * f) / (R * np.sin(np.pi * f / R))) ** 4
    comp = np.abs(np.polyval(t, np.exp(-2j * np.pi * f)))
    both = 20 * np.log10(cic * comp)
    assert 20 * np.log10(cic[-1]) < -2.2
    assert np.max(np.abs(both)) < 0.05 and np.max(np.abs(both[f <= 0.1])) < 1e-3
