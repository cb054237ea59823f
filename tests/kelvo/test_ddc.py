"""Down-converters: argument rules, tones brought to zero frequency, the
per-call frequency offset, the mixing rule against a NumPy model feeding a
twin converter, block / per-sample / chained paths bit-identical, output
bounds and blobs."""
import ctypes as C
import math
import struct

import numpy as np
import pytest

from demod_native import Demod, cf, run
from hxtest import proto


@pytest.fixture(scope="module")
def D(kelvo_lib):
    return Demod(kelvo_lib)


@pytest.fixture
def own(D):
    made = []

    def mk(kind, h):
        assert h
        made.append((kind, h))
        return h

    yield mk
    for kind, h in made:
        getattr(D, kind + "_destroy")(h)


@pytest.fixture(scope="module")
def lut(kelvo_lib):
    """The oscillator's sine table, read through lo_steps one entry per step."""
    L = kelvo_lib
    create = proto(L, "lo_create", C.c_void_p, C.c_double)
    steps = proto(L, "lo_steps", C.c_size_t, C.c_void_p, C.c_size_t, C.c_void_p, C.c_size_t)
    destroy = proto(L, "lo_destroy", None, C.c_void_p)
    h = create(1 / 65536)
    out = np.zeros(65536, np.complex64)
    steps(h, 65536, out.ctypes.data, 65536)
    destroy(h)
    return out.imag.copy()


def mix_model(lut, x, phase0, step):
    """The mixing rule in float32: x (cos + j sin) of each phase word."""
    ph = (phase0 + np.arange(x.size, dtype=np.uint64) * np.uint64(step)) % (1 << 32)
    i = (ph >> 16).astype(np.int64)
    s, c = lut[i], lut[(i + 16384) & 65535]
    xr, xi = x.real.astype(np.float32), x.imag.astype(np.float32)
    return (xr * c - xi * s) + 1j * (xr * s + xi * c)


def test_creation_rules(D, own):
    assert not D.ddc_create(0.1, 0.0) and not D.ddc_create(0.1, -1) and not D.ddc_create(0.1, math.nan)
    for r in (0.0, 0.5, 0.7, math.nan):
        assert not D.ddcr_create(0.1, r)
    h = own("ddcr", D.ddcr_create(0.1, 0.25))
    assert D.ddcr_get_rate(h) == 0.25 and D.ddcr_get_narrow_pulse(h) == 0
    x = np.cos(2 * np.pi * 0.1 * np.arange(4000)).astype(np.float32)
    assert abs(run(D.ddcr_execute, h, x).size - 1000) <= 2  # a 0.5 converter after the half-band stage
    assert not D.ddc_create_matched(2, 8, 64, 0.0, 0.25, 0.35, 2.0)
    assert not D.ddcr_create_matched(1, 8, 64, 0.0, 0.5, 0.35, 2.0)
    assert D.ddc_get_narrow_pulse(own("ddc", D.ddc_create_matched(0, 8, 64, 0.0, 0.25, 0.35, 2.0))) == 1
    assert D.ddc_get_narrow_pulse(own("ddc", D.ddc_create_matched(0, 8, 64, 0.0, 0.25, 0.35, 4.0))) == 0
    assert D.ddcr_get_narrow_pulse(own("ddcr", D.ddcr_create_matched(0, 8, 64, 0.0, 0.2, 0.35, 2.0))) == 1
    assert D.ddc_get_rate(own("ddc", D.ddc_create(0.0, 2.5))) == 2.5


def test_plain_rate_eighth_equals_numpy_mix_then_converter(D, own, lut):
    rng = np.random.default_rng(1)
    x = cf(rng.standard_normal(5000) + 1j * rng.standard_normal(5000))
    f = -0.1234
    h = own("ddc", D.ddc_create(f, 0.125))
    got = run(D.ddc_execute, h, x)
    rc = D.RateConverter_create(0, 0.125)
    try:
        want = run(D.RateConverter_execute, rc, cf(mix_model(lut, x, 0, D.lo_freq_to_inc(f))))
    finally:
        D.RateConverter_destroy(rc)
    assert got.size == want.size > 600
    np.testing.assert_array_equal(got, want)
    assert D.ddc_get_phase(h) == (5000 * D.lo_freq_to_inc(f)) % 2**32


def settle_is_dc(y, skip):
    t = y[skip:]
    return np.std(t) / np.abs(np.mean(t)) < 1e-3


def test_tones_come_out_at_zero_frequency(D, own):
    n = np.arange(20000)
    h = own("ddc", D.ddc_create(-0.1, 0.25))
    y = run(D.ddc_execute, h, cf(np.exp(2j * np.pi * 0.1 * n)))
    assert settle_is_dc(y, 50) and abs(np.mean(y[50:])) == pytest.approx(1.0, rel=1e-2)
    hr = own("ddcr", D.ddcr_create(0.5 - 2 * 0.27, 0.125))
    yr = run(D.ddcr_execute, hr, np.cos(2 * np.pi * 0.27 * n).astype(np.float32))
    assert settle_is_dc(yr, 50)


def test_frequency_offset_turns_quarter_turns(D, own):
    h = own("ddc", D.ddc_create_matched(1, 8, 64, 0.0, 0.5, 0.35, 4.0))
    inc0 = D.lo_freq_to_inc(0.0)
    mixed = np.zeros(1, np.complex64)
    flag = C.c_int32(0)
    out = np.zeros(8, np.complex64)
    one = np.array([1 + 0j], np.complex64)
    seen = []
    for _ in range(8):
        D.ddc_execute_ctrl_push_tap2(h, out.ctypes.data, 8, mixed.ctypes.data, C.byref(flag), None,
                                     one.ctypes.data, 0.0, 0.25, None)
        assert flag.value == 1
        seen.append(mixed[0])
    np.testing.assert_allclose(seen, [1, 1j, -1, -1j] * 2, atol=1e-6)
    assert D.ddc_get_phase(h) == (8 * 2**30) % 2**32 == 0
    x = cf(np.ones(13))
    run(D.ddc_execute_ctrl, h, x, extra=(0.0, 0.25))
    assert D.ddc_get_phase(h) == (13 * 2**30) % 2**32
    assert D.ddc_get_norm_freq(h) == 0.0 and D.lo_freq_to_inc(0.0) == inc0
    blob = D.blob("ddc", h)
    assert struct.unpack_from("<I", blob, 24 + 16)[0] == (13 * 2**30) % 2**32


def test_real_input_push_alternates(D, own):
    h = own("ddcr", D.ddcr_create_matched(1, 8, 64, 0.1, 0.2, 0.35, 4.0))
    out = np.zeros(8, np.complex64)
    mixed = np.zeros(1, np.complex64)
    mf, tf = C.c_int32(7), C.c_int32(7)
    tap = np.zeros(1, np.complex64)
    for k in range(6):
        D.ddcr_execute_ctrl_push_tap2(h, out.ctypes.data, 8, mixed.ctypes.data, C.byref(mf), tap.ctypes.data,
                                      0.5, 0.0, 0.0, C.byref(tf))
        assert mf.value == k % 2
        if k == 0:
            assert tf.value == 0 and D.ddcr_get_phase(h) == 0
    assert D.ddcr_get_phase(h) == 3 * D.lo_freq_to_inc(0.1)
    assert D.ddcr_execute_ctrl_push_max_out(h) == 3


def pieces(rng, n):
    i = 0
    while i < n:
        k = int(rng.integers(0, 300))
        yield i, min(n, i + k)
        i += k


@pytest.mark.parametrize("real", [False, True])
def test_block_push_and_chained_runs_agree(D, own, real):
    rng = np.random.default_rng(7)
    n = 6000
    if real:
        x = np.cos(2 * np.pi * 0.23 * np.arange(n) + 0.3 * rng.standard_normal(n)).astype(np.float32)
        mk = lambda: own("ddcr", D.ddcr_create_matched(1, 8, 64, 0.04, 0.2, 0.35, 4.0))  # noqa: E731
        pre = "ddcr"
    else:
        x = cf(rng.standard_normal(n) + 1j * rng.standard_normal(n))
        mk = lambda: own("ddc", D.ddc_create_matched(1, 8, 64, 0.07, 0.3, 0.35, 4.0))  # noqa: E731
        pre = "ddc"
    execute_ctrl = getattr(D, pre + "_execute_ctrl")
    u, v = 0.001, 0.003
    whole = run(execute_ctrl, mk(), x, extra=(u, v))
    # per sample
    h = mk()
    out = np.zeros(8, np.complex64)
    got = []
    for s in x:
        if real:
            k = D.ddcr_execute_ctrl_push(h, out.ctypes.data, 8, float(s), u, v)
        else:
            xs = np.array([s], np.complex64)
            k = D.ddc_execute_ctrl_push(h, out.ctypes.data, 8, xs.ctypes.data, u, v)
        got.extend(out[:k])
    np.testing.assert_array_equal(np.array(got, np.complex64), whole)
    # blocks of random size
    h = mk()
    parts = [run(execute_ctrl, h, x[a:b], extra=(u, v)) for a, b in pieces(rng, n)]
    np.testing.assert_array_equal(np.concatenate(parts), whole)
    # the fixed-rate block form through chained stateless runs
    execute = getattr(D, pre + "_execute")
    plain = run(execute, mk(), x)
    h = mk()
    fn_run = getattr(D, pre + "_run")
    size = getattr(D, pre + "_state_bytes")(h)
    blob_in, chained = None, []
    for a, b in pieces(rng, n):
        blob_out = C.create_string_buffer(size)
        seg = x[a:b]
        cap = getattr(D, pre + "_execute_max_out")(h, seg.size) + 1
        o = np.zeros(cap, np.complex64)
        k = fn_run(h, blob_in, blob_out, seg.ctypes.data, seg.size, o.ctypes.data, cap)
        chained.append(o[:k])
        blob_in = blob_out
        getattr(D, pre + "_reset")(h)  # the run form does not depend on the object's own state
    np.testing.assert_array_equal(np.concatenate(chained), plain)


@pytest.mark.parametrize("rate", [0.125, 0.7, 1.0, 2.5, 7.3])
def test_output_bounds_are_true(D, own, rate):
    h = own("ddc", D.ddc_create(0.05, rate))
    rng = np.random.default_rng(2)
    for n in (1, 7, 1000, 20000):
        x = cf(rng.standard_normal(n))
        bound = D.ddc_execute_max_out(h, n)
        y = run(D.ddc_execute, h, x, cap=bound + 50)
        assert y.size <= bound and bound >= n
    hc = own("ddc", D.ddc_create_matched(1, 8, 64, 0.0, rate, 0.35, 4.0))
    for n in (1, 999, 5000):
        bound = D.ddc_execute_ctrl_max_out(hc, n)
        y = run(D.ddc_execute_ctrl, hc, cf(np.ones(n)), cap=bound + 50, extra=(0.0, 0.0))
        assert y.size <= bound
    if rate == 2.5:
        assert D.ddc_execute_ctrl_push_max_out(h) == 4
    hr = own("ddcr", D.ddcr_create(0.0, min(rate, 0.45)))
    for n in (1, 2, 3, 5001):
        x = rng.standard_normal(n).astype(np.float32)
        bound = D.ddcr_execute_max_out(hr, n)
        assert run(D.ddcr_execute, hr, x, cap=bound + 50).size <= bound


def test_upsampling_call_loses_nothing_at_the_bound(D, own):
    """Sizing the output by the bound gives every output of an upsampling call."""
    x = cf(np.exp(2j * np.pi * 0.01 * np.arange(4000)))
    a = own("ddc", D.ddc_create(0.0, 2.5))
    whole = run(D.ddc_execute, a, x, cap=20000)
    b = own("ddc", D.ddc_create(0.0, 2.5))
    parts = [run(D.ddc_execute, b, x[i : i + 500], cap=D.ddc_execute_max_out(b, 500)) for i in range(0, 4000, 500)]
    np.testing.assert_array_equal(np.concatenate(parts), whole)
    assert whole.size >= 9950


def test_blobs(D, own):
    rng = np.random.default_rng(4)
    for pre, mk, x in (
        ("ddc", lambda r: D.ddc_create(0.1, r), cf(rng.standard_normal(777) + 1j)),
        ("ddcr", lambda r: D.ddcr_create(0.1, r), rng.standard_normal(777).astype(np.float32)),
    ):
        h = own(pre, mk(0.2))
        run(getattr(D, pre + "_execute"), h, x)
        good = D.blob(pre, h)
        assert good[:4] == (b"DDC_" if pre == "ddc" else b"DDCR") and struct.unpack_from("<d", good, 16)[0] == 0.2
        assert good[24:28] == (b"LO__" if pre == "ddc" else b"HBR2")
        other = own(pre, mk(0.2))
        before = D.blob(pre, other)
        stranger = own(pre, mk(0.2000001))  # same sizes, another rate
        assert D.blob(pre, stranger).__len__() == len(good)
        assert D.restore(pre, stranger, good) == -4
        hb = struct.unpack_from("<I", good, 24 + 8)[0] if pre == "ddcr" else 0
        # the header, the rate and each child's tag (the converter's last)
        for off in (0, 4, 8, 16, 24, 24 + hb, 24 + hb + 20, 24 + hb + 20 + 8):
            b = bytearray(good)
            b[off] ^= 0x5A
            assert D.restore(pre, other, bytes(b)) == -4
            assert D.blob(pre, other) == before
        # the stateless form refuses a rejected blob without processing
        o = np.zeros(4096, np.complex64)
        fn_run = getattr(D, pre + "_run")
        assert fn_run(other, C.create_string_buffer(b"XXXX" + good[4:], len(good)), None, x.ctypes.data, x.size,
                      o.ctypes.data, o.size) == 0
        assert D.blob(pre, other) == before
        assert D.restore(pre, other, good) == 0 and D.blob(pre, other) == good
        more = x[:100]
        np.testing.assert_array_equal(run(getattr(D, pre + "_execute"), h, more),
                                      run(getattr(D, pre + "_execute"), other, more))
