"""FIR filter (against scipy.signal.lfilter) and AGC (against a Python model of
its loop) through their exported functions."""
import ctypes
import math
import struct

import numpy as np
import pytest
import scipy.signal

from hxtest import proto

c_size = ctypes.c_size_t
u64 = ctypes.c_uint64
dbl = ctypes.c_double
vp = ctypes.c_void_p


@pytest.fixture(scope="module")
def fa(kelvo_lib):
    L = kelvo_lib
    f = {}
    for name, res, args in [
        ("fir_create", vp, (vp, u64)),
        ("fir_create_real", vp, (vp, u64)),
        ("fir_destroy", None, (vp,)),
        ("fir_reset", None, (vp,)),
        ("fir_execute", c_size, (vp, vp, c_size, vp)),
        ("fir_execute_max_out", c_size, (vp,)),
        ("fir_dc_gain", dbl, (vp,)),
        ("fir_get_num_taps", u64, (vp,)),
        ("fir_get_is_real", ctypes.c_int32, (vp,)),
        ("fir_state_bytes", c_size, (vp,)),
        ("fir_get_state", None, (vp, vp)),
        ("fir_set_state", ctypes.c_int, (vp, vp)),
        ("agc_create", vp, (dbl, dbl, dbl)),
        ("agc_destroy", None, (vp,)),
        ("agc_reset", None, (vp,)),
        ("agc_steps", None, (vp, vp, vp, c_size)),
        ("agc_settling_samples", u64, (dbl, dbl, dbl, dbl)),
        ("settling_samples", u64, (dbl, dbl, dbl, dbl)),
        ("agc_set_telemetry", ctypes.c_int, (vp, vp, ctypes.c_char_p, ctypes.c_int32)),
        ("agc_get_applied_gain_db", dbl, (vp,)),
        ("agc_state_bytes", c_size, (vp,)),
        ("agc_get_state", None, (vp, vp)),
        ("agc_set_state", ctypes.c_int, (vp, vp)),
        ("hx_tlm_create", vp, (u64,)),
        ("hx_tlm_destroy", None, (vp,)),
        ("hx_tlm_probe_id", ctypes.c_int, (vp, ctypes.c_char_p)),
        ("hx_tlm_emitted", u64, (vp, ctypes.c_int32)),
    ]:
        f[name] = proto(L, name, res, *args)
    return f


def crandn(rng, n):
    return (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)


def state(f, prefix, h):
    b = ctypes.create_string_buffer(f[prefix + "_state_bytes"](h))
    f[prefix + "_get_state"](h, b)
    return b.raw


# ---- FIR -------------------------------------------------------------------------------------

def make_fir(fa, taps):
    if np.iscomplexobj(taps):
        t = np.ascontiguousarray(taps, np.complex64)
        h = fa["fir_create"](t.ctypes.data, t.size)
    else:
        t = np.ascontiguousarray(taps, np.float32)
        h = fa["fir_create_real"](t.ctypes.data, t.size)
    assert h
    return h


def run_fir(fa, h, x, sizes, in_place=False):
    out = np.empty_like(x)
    i = 0
    for n in sizes:
        blk = x[i:i + n].copy()
        dst = blk if in_place else np.empty_like(blk)
        assert fa["fir_execute"](h, blk.ctypes.data, n, dst.ctypes.data) == n
        out[i:i + n] = dst
        i += n
    assert i == x.size
    return out


def splits(n, step):
    return [step] * (n // step) + ([n % step] if n % step else [])


def random_splits(rng, n):
    cuts = np.sort(rng.choice(np.arange(1, n), size=40, replace=False))
    return list(np.diff(np.concatenate([[0], cuts, [n]])))


@pytest.mark.parametrize("kind", ["real7", "complex63", "complex1", "real1", "complex200"])
def test_fir_matches_lfilter_for_every_split(fa, kind):
    rng = np.random.default_rng(len(kind))
    T = int(kind.lstrip("realcomplx"))
    taps = rng.standard_normal(T).astype(np.float32)
    if kind.startswith("complex"):
        taps = crandn(rng, T)
    x = crandn(rng, 3001)
    want = scipy.signal.lfilter(taps.astype(np.complex128), [1.0], x.astype(np.complex128))
    h = make_fir(fa, taps)
    outs = []
    for sizes, in_place in [([x.size], False), (splits(x.size, 1), False), (splits(x.size, 7), True),
                            (splits(x.size, 1000), False), (random_splits(rng, x.size), True)]:
        fa["fir_reset"](h)
        outs.append(run_fir(fa, h, x, sizes, in_place))
    for o in outs[1:]:
        assert np.array_equal(o.view(np.uint32), outs[0].view(np.uint32))
    scale = np.sqrt(np.sum(np.abs(taps.astype(np.complex128)) ** 2) * 2)
    assert np.max(np.abs(outs[0] - want)) <= 3e-7 * scale * math.sqrt(T) * 4
    assert fa["fir_get_num_taps"](h) == T
    assert fa["fir_get_is_real"](h) == (not np.iscomplexobj(taps))
    assert fa["fir_execute_max_out"](h) == 0
    fa["fir_destroy"](h)


def test_fir_basics_and_refusals(fa):
    one = make_fir(fa, np.array([2.5], np.float32))
    x = np.array([1 + 2j, -3 + 0.5j], np.complex64)
    assert np.array_equal(run_fir(fa, one, x, [2]), 2.5 * x)
    assert fa["fir_state_bytes"](one) == 16
    fa["fir_destroy"](one)
    h = make_fir(fa, np.array([1 + 1j, 2 - 3j], np.complex64))
    assert fa["fir_dc_gain"](h) == 3.0
    buf = np.ones(4, np.complex64)
    before = state(fa, "fir", h)
    assert fa["fir_execute"](h, buf.ctypes.data, 0, buf.ctypes.data) == 0
    assert fa["fir_execute"](h, None, 4, buf.ctypes.data) == 0
    assert fa["fir_execute"](h, buf.ctypes.data, 4, None) == 0
    assert fa["fir_execute"](None, buf.ctypes.data, 4, buf.ctypes.data) == 0
    assert state(fa, "fir", h) == before
    fa["fir_destroy"](h)
    assert not fa["fir_create"](None, 3)
    assert not fa["fir_create_real"](buf.ctypes.data, 0)
    assert not fa["fir_create_real"](buf.ctypes.data, 1 << 61)  # blob size would not fit
    assert fa["fir_dc_gain"](None) == 0.0
    fa["fir_destroy"](None)


def test_fir_checkpoint_and_blob_refusals(fa):
    rng = np.random.default_rng(5)
    taps = rng.standard_normal(9).astype(np.float32)
    x = crandn(rng, 400)
    a, b = make_fir(fa, taps), make_fir(fa, taps)
    full = run_fir(fa, a, x, [400])
    fa["fir_reset"](a)
    first = run_fir(fa, a, x[:150], [150])
    blob = state(fa, "fir", a)
    assert len(blob) == 16 + 8 * 8 and blob[:4] == b"FIR_"
    assert struct.unpack_from("<HBBI", blob, 4) == (1, 1, 0, len(blob))
    # reserved fields are ignored
    mod = bytearray(blob)
    mod[7] = 9
    mod[12:16] = b"\xff\xff\xff\xff"
    assert fa["fir_set_state"](b, bytes(mod)) == 0
    second = run_fir(fa, b, x[150:], [250])
    assert np.array_equal(np.concatenate([first, second]), full)
    # a rejected blob leaves the filter as it was
    fa["fir_reset"](b)
    run_fir(fa, b, x[:150], [150])
    keep = state(fa, "fir", b)
    for off, val in [(0, ord("X")), (4, 2), (6, 0), (8, len(blob) + 1)]:
        bad = bytearray(blob)
        bad[off] = val
        assert fa["fir_set_state"](b, bytes(bad)) == -4
        assert state(fa, "fir", b) == keep
    other = make_fir(fa, taps[:5])
    assert fa["fir_set_state"](other, blob) == -4
    for h in (a, b, other):
        fa["fir_destroy"](h)


# ---- AGC model -------------------------------------------------------------------------------

LIM = 6159.073711285056
PMAX = 2.0 ** 257


def db_to_amp(x, single=False):
    if not x >= -LIM:
        return 0.0
    if x > LIM:
        return math.inf if single else 2.0 ** 1023
    y = x * 0.16609640474436813
    k = math.floor(y)
    r = (y - k) * 0.6931471805599453
    return math.ldexp(((((0.041666666666666664 * r + 0.16666666666666666) * r + 0.5) * r + 1) * r + 1), k)


def power_to_db(p):
    if p < 0:
        return -300.00004019312837
    if not p <= PMAX:
        return 773.6470888564317
    m, e = math.frexp(p + 1e-30)  # m in [0.5, 1)
    m, e = 2 * m, e - 1
    g = (m - 1) / (m + 1)
    return 3.010299956639812 * (e + 2.885390081777927 * g * (1 + 0.3333333333333333 * g * g))


def test_fast_conversions_match_their_definition():
    # the model itself against the library math it approximates
    for x in (-100.0, -3.0, 0.0, 6.02, 37.5, 120.0):
        assert db_to_amp(x) == pytest.approx(10 ** (x / 20), rel=2e-3)
    for p in (1e-12, 0.5, 1.0, 2.0, 1e9):
        assert power_to_db(p) == pytest.approx(10 * math.log10(p), abs=0.02)
    assert power_to_db(1.0) == 0.0 or abs(power_to_db(1.0)) < 1e-12
    assert np.float32(db_to_amp(120.0)) == np.float32(999451.5)


def compound(v, m):
    if m <= 1:
        return v
    if v <= 0:
        return 0.0
    if v >= 1:
        return 1.0
    return -math.expm1(m * math.log1p(-v))


class AgcModel:
    """The block AGC written out from its definition (float32 where the
    definition says single precision)."""

    def __init__(self, ref_db, bw, alpha, block=8, clip_db=120.0):
        self.ref_db, self.bw, self.alpha, self.block, self.clip_db = ref_db, bw, alpha, block, clip_db
        self.gain_db, self.pow_avg, self.gain_lin = 0.0, 10 ** (ref_db / 10), 1.0

    def steps(self, x):
        f32 = np.float32
        N = self.block or 1
        clip = f32(db_to_amp(self.clip_db, True))
        g0 = self.gain_lin
        out = np.empty_like(x)
        i = 0
        while i < x.size:
            L = min(N, x.size - i)
            a, k = compound(self.alpha, L), compound(4 * self.bw, L)
            inv = 1.0 / L
            g1 = db_to_amp(self.gain_db)
            S = f32(0)
            silent = True
            for t in range(L):
                silent = silent and abs(complex(x[i + t])) ** 2 < 1e-30
                g = f32(g0 + (t + 1) * ((g1 - g0) * inv))
                re, im = f32(x[i + t].real) * g, f32(x[i + t].imag) * g
                S = f32(S + f32(re * re + im * im))
                out[i + t] = complex(min(clip, max(-clip, re)), min(clip, max(-clip, im)))
            g0 = g1
            i += L
            if silent:
                continue
            E = float(S) * inv
            if a < 1:
                E = self.pow_avg + (E - self.pow_avg) * a
            self.gain_db += (self.ref_db - power_to_db(E)) * k
            self.pow_avg = E
        self.gain_lin = g0
        return out


def agc(fa, ref_db=0.0, bw=0.01, alpha=0.3):
    h = fa["agc_create"](ref_db, bw, alpha)
    assert h
    return h


def agc_steps(fa, h, x):
    x = np.ascontiguousarray(x, np.complex64)
    out = np.empty_like(x)
    fa["agc_steps"](h, x.ctypes.data, out.ctypes.data, x.size)
    return out


def blob_fields(blob):
    names = "ref_db bw alpha block clip_db period gain_db pow_avg gain_lin count".split()
    vals = struct.unpack_from("<dddQdQdddQ", blob, 16)
    d = dict(zip(names, vals))
    d["clip_lin"] = struct.unpack_from("<f", blob, 96)[0]
    return d


def test_agc_block_example_of_13_samples(fa):
    rng = np.random.default_rng(13)
    for ref_db, bw, alpha in [(-6.0, 0.02, 0.25), (3.0, 0.3, 1.0), (0.0, 0.01, 0.0)]:
        x = (0.3 * crandn(rng, 13)).astype(np.complex64)
        h = agc(fa, ref_db, bw, alpha)
        m = AgcModel(ref_db, bw, alpha)
        got = agc_steps(fa, h, x)
        want = m.steps(x)
        assert np.max(np.abs(got - want)) <= 1e-6
        st = blob_fields(state(fa, "agc", h))
        assert st["gain_db"] == pytest.approx(m.gain_db, abs=1e-6)
        assert st["pow_avg"] == pytest.approx(m.pow_avg, rel=1e-6)
        assert st["gain_lin"] == pytest.approx(m.gain_lin, rel=1e-9)
        # a second call continues the loop: the model's next 13 as well
        x2 = (2.0 * crandn(rng, 13)).astype(np.complex64)
        assert np.max(np.abs(agc_steps(fa, h, x2) - m.steps(x2))) <= 1e-5
        fa["agc_destroy"](h)


def test_agc_splits_at_block_multiples(fa):
    # each call closes its last, shorter block, so only splits at multiples of
    # the block length give the output of one call
    rng = np.random.default_rng(8)
    x = (0.4 * crandn(rng, 200)).astype(np.complex64)
    a, b, c = agc(fa, -2.0, 0.02, 0.3), agc(fa, -2.0, 0.02, 0.3), agc(fa, -2.0, 0.02, 0.3)
    whole = agc_steps(fa, a, x)
    parts = np.concatenate([agc_steps(fa, b, x[i:j]) for i, j in [(0, 8), (8, 72), (72, 80), (80, 200)]])
    assert np.array_equal(parts, whole)
    odd = np.concatenate([agc_steps(fa, c, x[:13]), agc_steps(fa, c, x[13:])])
    assert not np.array_equal(odd, whole)
    for h in (a, b, c):
        fa["agc_destroy"](h)


def test_agc_fresh_state_and_unit_power(fa):
    h = agc(fa, 0.0, 0.05, 1.0)
    st = blob_fields(state(fa, "agc", h))
    assert st == dict(ref_db=0.0, bw=0.05, alpha=1.0, block=8, clip_db=120.0, period=1, gain_db=0.0, pow_avg=1.0,
                      gain_lin=1.0, count=0, clip_lin=999451.5)
    assert fa["agc_state_bytes"](h) == 120
    assert fa["agc_get_applied_gain_db"](h) == 0.0
    x = np.exp(1j * np.linspace(0, 20, 64)).astype(np.complex64)
    agc_steps(fa, h, x)
    assert blob_fields(state(fa, "agc", h))["gain_db"] == 0.0
    fa["agc_destroy"](h)


def test_agc_tracks_the_reference_level(fa):
    h = agc(fa, -10.0, 0.01, 0.5)
    rng = np.random.default_rng(1)
    x = (0.05 * crandn(rng, 20000)).astype(np.complex64)
    y = agc_steps(fa, h, x)
    p = 10 * np.log10(np.mean(np.abs(y[-4000:]) ** 2))
    assert p == pytest.approx(-10.0, abs=0.5)
    fa["agc_destroy"](h)


@pytest.mark.parametrize("alpha", [1.0, 0.5, 0.1, 0.01])
def test_agc_silence_does_not_wind_up(fa, alpha):
    # 2000 exact zeros, then a unit signal: the gain is held through the
    # silence for every alpha, so no output exceeds 10, nothing is NaN, and
    # the level is right from the start
    h = agc(fa, 0.0, 0.01, alpha)
    z = np.zeros(2000, np.complex64)
    sig = np.exp(2j * np.pi * 0.01 * np.arange(20000)).astype(np.complex64)
    y0 = agc_steps(fa, h, z)
    assert np.all(y0 == 0)
    st = blob_fields(state(fa, "agc", h))
    assert st["gain_db"] == 0.0 and st["pow_avg"] == 1.0
    y = agc_steps(fa, h, sig)
    assert np.all(np.isfinite(y))
    assert np.max(np.abs(y)) <= 10.0
    lvl = 20 * np.log10(np.abs(y) + 1e-30)
    assert np.max(np.abs(lvl)) <= 1.0
    fa["agc_destroy"](h)


# a settled loop, then a gap of zeros (not a whole number of blocks), then the
# same signal: the level after the gap is the level before it
@pytest.mark.parametrize("alpha", [1.0, 0.1, 0.01])
@pytest.mark.parametrize("gap", [2000, 32003])
def test_agc_holds_its_gain_through_a_gap(fa, alpha, gap):
    rng = np.random.default_rng(5)
    h = agc(fa, 0.0, 0.01, alpha)
    n = 30000
    sig = (0.01 * np.exp(2j * np.pi * (0.013 * np.arange(2 * n) + 0.1 * rng.standard_normal(2 * n))))
    x = np.concatenate([sig[:n], np.zeros(gap), sig[n:]]).astype(np.complex64)
    y = agc_steps(fa, h, x)
    before = np.abs(y[n - 2000:n])
    after = np.abs(y[n + gap:])
    assert np.all(y[n + 8:n + gap - 8] == 0)
    lvl = 20 * np.log10(np.mean(before ** 2)) / 2
    assert lvl == pytest.approx(0.0, abs=0.5)
    assert np.max(np.abs(20 * np.log10(after) - lvl)) <= 1.0
    fa["agc_destroy"](h)


def test_agc_silent_blocks_match_the_model(fa):
    # runs of zeros of every length, inside and across blocks: only a block of
    # nothing but silence leaves the averaged power and gain as they are
    rng = np.random.default_rng(21)
    x = (0.3 * crandn(rng, 400)).astype(np.complex64)
    for i, L in [(3, 5), (16, 8), (30, 17), (70, 40), (200, 3), (250, 64)]:
        x[i:i + L] = 0
    x[380:384] = np.complex64(1e-16)  # below the silence level
    for alpha in (1.0, 0.3, 0.01):
        h = agc(fa, -3.0, 0.05, alpha)
        m = AgcModel(-3.0, 0.05, alpha)
        for part in (x[:150], x[150:]):
            assert np.max(np.abs(agc_steps(fa, h, part) - m.steps(part))) <= 1e-5
        st = blob_fields(state(fa, "agc", h))
        assert st["gain_db"] == pytest.approx(m.gain_db, abs=1e-6)
        assert st["pow_avg"] == pytest.approx(m.pow_avg, rel=1e-6)
        fa["agc_destroy"](h)


@pytest.mark.parametrize("alpha", [0.1, 0.01])
def test_agc_per_sample_step_holds_through_a_gap(kelvo_lib, alpha):
    # the per-sample step, as the rate converter inlines it (period 8): a
    # settled weak tone, 40000 exact zeros, the tone again
    rc_create = proto(kelvo_lib, "RateConverter_create_matched", vp, ctypes.c_int32, ctypes.c_uint32, u64, u64, dbl,
                      dbl, dbl)
    rc_destroy = proto(kelvo_lib, "RateConverter_destroy", None, vp)
    rc_agc = proto(kelvo_lib, "RateConverter_enable_agc", ctypes.c_int, vp, dbl, dbl)
    rc_max = proto(kelvo_lib, "RateConverter_execute_max_out", c_size, vp, c_size)
    rc_exec = proto(kelvo_lib, "RateConverter_execute", c_size, vp, vp, c_size, vp, c_size)
    h = rc_create(0, 1, 4, 32, 1.0, 0.35, 4.0)
    assert h and rc_agc(h, 0.01, alpha) == 0

    def run(x):
        x = np.ascontiguousarray(x, np.complex64)
        out = np.zeros(rc_max(h, x.size) + 1, np.complex64)
        return out[:rc_exec(h, x.ctypes.data, x.size, out.ctypes.data, out.size)]

    tone = (0.002 * np.exp(2j * np.pi * 0.01 * np.arange(60000))).astype(np.complex64)
    before = np.abs(run(tone))[-5000:]
    silent = run(np.zeros(40000, np.complex64))
    after = np.abs(run(tone))
    rc_destroy(h)
    assert np.all(silent[100:] == 0)
    ref = np.sqrt(np.mean(before ** 2))
    # without the hold the gain winds up by tens of dB during the gap
    assert np.max(after) <= 10 * ref
    lvl = 20 * np.log10(after[200:] / ref)  # past the matched filter's ramp-in
    assert np.max(np.abs(lvl)) <= 1.0


def test_agc_gain_limit_in_the_per_sample_loop(fa):
    # the per-sample loop (the one the rate converter inlines), through the
    # settling search: the gain stops at +clip_db, so a larger step never settles
    assert fa["agc_settling_samples"](0.01, 1.0, 400.0, 1.0) == 0  # beyond the gain limit: never settles
    assert fa["agc_settling_samples"](0.01, 1.0, 100.0, 1.0) > 0


def test_agc_nan_input(fa):
    h = agc(fa, 0.0, 0.01, 1.0)
    x = np.full(8, complex(np.nan, 0.5), np.complex64)
    y = agc_steps(fa, h, x)
    assert np.all(y.real == np.float32(-999451.5)) and np.all(y.imag == 0.5)
    st = blob_fields(state(fa, "agc", h))
    assert st["pow_avg"] == PMAX and math.isfinite(st["gain_db"]) and st["gain_db"] < 0
    fa["agc_destroy"](h)


@pytest.mark.parametrize("args,want", [
    ((0.01, 1.0, 0.5, 1.0), 1),
    ((0.01, 0.0, 6.0, 1.0), 0),
    ((0.01, 1.5, 6.0, 1.0), 0),
    ((0.0, 1.0, 6.0, 1.0), 0),
    ((-0.1, 1.0, 6.0, 1.0), 0),
    ((0.01, 1.0, 6.0, 0.0), 0),
    ((0.01, 1.0, math.inf, 1.0), 0),
    ((0.01, 1.0, math.nan, 1.0), 0),
    ((math.nan, 1.0, 6.0, 1.0), 0),
    ((1e-4, 1.0, 0.0, 1e-9), 1),
])
def test_agc_settling_samples_cases(fa, args, want):
    assert fa["agc_settling_samples"](*args) == want
    assert fa["settling_samples"](*args) == want


def test_agc_settling_samples_matches_the_step_model(fa):
    def model(bw, alpha, step, tol):
        a = float(np.float32(10 ** (-step / 20)))
        s = (float(np.float32(np.float32(a) * np.float32(0.8))), float(np.float32(np.float32(a) * np.float32(0.6))))
        gain_db, pow_avg = 0.0, 1.0
        for i in range(int(16 / bw) + 1):
            g = np.float32(db_to_amp(gain_db))
            re, im = float(np.float32(s[0]) * g), float(np.float32(s[1]) * g)
            p = re * re + im * im
            pow_avg = p if alpha >= 1 else pow_avg + alpha * (p - pow_avg)
            gain_db += (0.0 - power_to_db(pow_avg)) * 4 * bw
            if abs(gain_db - step) <= tol:
                return i + 1
        return 0

    for case in [(0.01, 1.0, 6.0, 0.5), (0.002, 0.1, -20.0, 0.2), (0.05, 0.5, 40.0, 0.1), (0.1, 1.0, 3.0, 1e-9)]:
        assert fa["agc_settling_samples"](*case) == model(*case)
    # a step that cannot settle within floor(16/bw) + 1 samples
    assert fa["agc_settling_samples"](0.001, 0.001, 30.0, 1e-6) == 0


def test_agc_blob_restore_and_refusals(fa):
    rng = np.random.default_rng(2)
    x = (0.2 * crandn(rng, 300)).astype(np.complex64)
    a, b = agc(fa, -3.0, 0.02, 0.4), agc(fa, 5.0, 0.1, 1.0)
    full = agc_steps(fa, a, x)
    fa["agc_reset"](a)
    first = agc_steps(fa, a, x[:160])
    blob = state(fa, "agc", a)
    assert len(blob) == 120 and blob[:4] == b"AGC " and blob[100:120] == bytes(20)
    assert struct.unpack_from("<HBBI", blob, 4) == (3, 1, 0, 120)
    assert fa["agc_set_state"](b, blob) == 0
    assert np.array_equal(np.concatenate([first, agc_steps(fa, b, x[160:])]), full)
    keep = state(fa, "agc", b)
    for off, val in [(0, ord("a")), (4, 4), (6, 2), (8, 121)]:
        bad = bytearray(blob)
        bad[off] = val
        assert fa["agc_set_state"](b, bytes(bad)) == -4
    bad = bytearray(blob)
    struct.pack_into("<d", bad, 16 + 48, math.nan)  # gain_db
    assert fa["agc_set_state"](b, bytes(bad)) == -4
    assert state(fa, "agc", b) == keep
    # the period is a parameter of the blob
    per = bytearray(blob)
    struct.pack_into("<Q", per, 16 + 40, 8)
    assert fa["agc_set_state"](b, bytes(per)) == 0
    assert blob_fields(state(fa, "agc", b))["period"] == 8
    for h in (a, b):
        fa["agc_destroy"](h)


def test_agc_telemetry(fa):
    tlm = fa["hx_tlm_create"](1024)
    assert tlm
    h = agc(fa, 0.0, 0.01, 1.0)
    assert fa["agc_set_telemetry"](h, tlm, b"rx.agc", 1) == 0
    gid = fa["hx_tlm_probe_id"](tlm, b"rx.agc.gain_db")
    lid = fa["hx_tlm_probe_id"](tlm, b"rx.agc.level_db")
    assert gid >= 0 and lid >= 0
    agc_steps(fa, h, np.ones(24, np.complex64))
    assert fa["hx_tlm_emitted"](tlm, gid) == 3 and fa["hx_tlm_emitted"](tlm, lid) == 3
    # a name that would be cut, or a refused decimation: -4, the binding stays
    long_prefix = b"p" * 23  # "<prefix>.level_db" is 32 characters
    assert fa["agc_set_telemetry"](h, tlm, long_prefix, 1) == -4
    assert fa["agc_set_telemetry"](h, tlm, b"x", 0) == -4
    assert fa["hx_tlm_probe_id"](tlm, b"x.gain_db") < 0
    agc_steps(fa, h, np.ones(8, np.complex64))
    assert fa["hx_tlm_emitted"](tlm, gid) == 4
    # the binding survives a restore; a null prefix means "agc"
    assert fa["agc_set_state"](h, state(fa, "agc", h)) == 0
    agc_steps(fa, h, np.ones(8, np.complex64))
    assert fa["hx_tlm_emitted"](tlm, gid) == 5
    assert fa["agc_set_telemetry"](h, tlm, None, 2) == 0
    assert fa["hx_tlm_probe_id"](tlm, b"agc.level_db") >= 0
    assert fa["agc_set_telemetry"](h, None, None, 1) == 0
    agc_steps(fa, h, np.ones(64, np.complex64))
    assert fa["hx_tlm_emitted"](tlm, gid) == 5
    fa["agc_destroy"](h)
    fa["hx_tlm_destroy"](tlm)
