"""Delay-locked code loop through its exported functions."""
import ctypes
import math
import struct

import numpy as np
import pytest
from scipy import stats

from halvex import telemetry
from hxtest import SANITIZED, proto
from loops_native import Dll, bpsk_code, spread

NAN = float("nan")


@pytest.fixture(scope="module")
def dl(kelvo_lib):
    return Dll(kelvo_lib, "dll")


@pytest.fixture
def make(dl):
    with dl.owned(dl.make) as m:
        yield m


@pytest.fixture(scope="module")
def code127():
    return bpsk_code(127, 1)


def periods_of(dl, h, x, n):
    """Runs x in chunks of n samples, returning last_error after each."""
    errs = []
    for k in range(len(x) // n):
        dl.run(h, x[k * n : (k + 1) * n])
        errs.append(dl.get_last_error(h))
    return np.array(errs)


def phase_errors(dl, h, x, n, rate, sps, L):
    """Runs x in chunks of n samples, returning the code phase error in chips
    after each against the signal's (its chip position at the sample
    boundary is rate * samples / sps)."""
    errs = []
    for k in range(len(x) // n):
        dl.run(h, x[k * n : (k + 1) * n])
        truth = rate * (k + 1) * n / sps
        errs.append((dl.get_code_phase(h) - truth + L / 2) % L - L / 2)
    return np.array(errs)


# ---- pure functions and configuration --------------------------------------------------


def lookback_oracle(n, loss):
    if n == 0:
        return 1
    t = math.ceil(n * (1 - 10 ** (-loss / 10)))
    divisors = [i for i in range(1, n + 1) if n % i == 0]
    return n // min(divisors, key=lambda i: (abs(i - t), i))


def test_lookback_segments(dl):
    assert dl.lookback_segments(10, 3.0) == 2 and dl.lookback_segments(0, 5.0) == 1
    assert dl.lookback_segments(7, 3.0) == 7  # divisors 1 and 7 tie around 4: the smaller wins
    assert dl.lookback_segments(12, NAN) == 12 and dl.lookback_segments(12, float("inf")) == 1
    for n in list(range(1, 70)) + [360, 1000, 1023, 4096]:
        for loss in (0.1, 0.5, 1.0, 2.0, 3.0, 6.0, 10.0, -1.0):
            assert dl.lookback_segments(n, loss) == lookback_oracle(n, loss), (n, loss)


def test_default_lock_configuration_matches_the_statistics(dl, make, code127):
    h = make(code127, sps=2)
    f = dl.fields(h)
    # chi-square with 2 n degrees of freedom under noise: lock_stat^2 exceeds eta^2 with pfa
    eta = math.sqrt(stats.chi2.isf(1e-3, 40))
    assert f["up_thresh"] == pytest.approx(eta, rel=1e-9) and f["down_thresh"] == f["up_thresh"]
    assert f["n_looks"] == 20 and f["n_up"] == 2 and f["n_down"] == 2
    assert f["alpha"] == pytest.approx(2 / (1 + 2047), rel=1e-12)
    assert dl.configure_lock(h, 0, 0.01, 20.0) == 0
    f = dl.fields(h)
    assert f["n_looks"] == 1 and f["up_thresh"] == pytest.approx(math.sqrt(stats.chi2.isf(0.01, 2)), rel=1e-9)
    assert f["n_up"] == 3 and f["alpha"] == pytest.approx(2 / 101, rel=1e-12)
    before = dl.state(h)
    for pfa in (0.0, 1.0, -0.5, NAN):
        assert dl.configure_lock(h, 20, pfa, 0.0) == -4
    assert dl.configure_lock(h, 2**31, 0.01, 0.0) == -4
    assert dl.configure_lock_raw(h, 3, 1, 1, 2.0, 1.0, NAN) == -1 and dl.configure_lock_raw(h, 3, 1, 1, 2, 1, 1.5) == -1
    assert dl.state(h) == before
    assert dl.configure_lock_raw(h, 0, 0, 5, 2.0, 1.0, 0.25) == 0
    f = dl.fields(h)
    got = (f["n_looks"], f["n_up"], f["n_down"], f["up_thresh"], f["down_thresh"], f["alpha"])
    assert got == (1, 1, 5, 2.0, 1.0, 0.25)


def test_noise_reference_lag(dl, make):
    # spacing 0.5: guard 2.5, whole-chip guard 3
    assert dl.fields(make(bpsk_code(6, 0)))["lock_epoch"] == 0.0
    assert dl.fields(make(bpsk_code(7, 0)))["lock_epoch"] == 3.0
    h = make(bpsk_code(64, 0), spacing=0.5)
    lags = set()
    for _ in range(200):
        dl.lock_epoch(h)
        lags.add(dl.fields(h)["lock_epoch"])
    assert min(lags) == 3 and max(lags) == 60 and all(v == int(v) for v in lags)


@pytest.mark.parametrize(
    "kw",
    [dict(bn=NAN), dict(bn=-0.01), dict(zeta=0.0), dict(spacing=NAN), dict(spacing=-0.1), dict(spacing=127.0),
     dict(init_chip=NAN), dict(init_chip=float("inf")), dict(segments=0), dict(segments=2**62)],
)
def test_create_refuses(dl, code127, kw):
    assert not dl.make(code127, **kw)


def test_create_null_code_and_empty_code(dl):
    assert not dl.create(None, 10, 1, 1, 0.0, 0.005, 0.707, 0.5)
    assert not dl.create(b"\x00", 0, 1, 1, 0.0, 0.005, 0.707, 0.5)
    assert not dl.create(b"\x00", 2**51, 1, 1, 0.0, 0.005, 0.707, 0.5)  # refused before any copy


def test_configure_and_setters_validate(dl, make, code127):
    h = make(code127, sps=2)
    dl.run(h, spread(code127, 2, 1000))
    before = dl.state(h)
    assert dl.configure(h, NAN, 0.7) == -1 and dl.configure(h, 0.01, -1.0) == -1 and dl.set_bn(h, -1.0) == -1
    assert dl.set_rate_aid(h, NAN) == -1 and dl.set_rate_aid(h, float("inf")) == -1
    assert dl.state(h) == before
    integ = dl.fields(h)["integ"]
    assert dl.set_bn(h, 0.002) == 0 and dl.get_bn(h) == 0.002 and dl.fields(h)["integ"] == integ


# ---- tracking ---------------------------------------------------------------------------------


@pytest.mark.parametrize("sps,segments", [(2, 1), (4, 1), (2, 4)])
def test_fed_the_code_itself(dl, make, code127, sps, segments):
    # (with 4 samples a chip, the samples next to a chip boundary meet the
    # replica's ramps: the prompt is 0.878 rather than 1)
    h = make(code127, sps=sps, segments=segments)
    p = dl.run(h, spread(code127, sps, 127 * sps * 60 + 1))
    assert len(p) == segments * 60
    assert abs(dl.get_last_error(h)) < 0.01 and abs(dl.get_code_rate(h) - 1) < 1e-4
    assert np.all(p.imag == 0) and np.all(p.real > 0.85) and np.ptp(p.real[segments:]) < 0.02
    assert dl.get_locked(h) == 1 and dl.get_segments(h) == segments


def test_stability_at_the_defaults(dl, make):
    # The despreader's 0.005 on a code inside its stable range (bn below
    # about 1.5 / L; the one-segment loop rings down over about 1.8 L
    # periods), and the receivers' several-segment 0.002 on a 1023-chip code,
    # from 0.3 chips off (the several-segment loop converges slowly).
    for L, sps, m, bn, periods, tol in ((127, 2, 1, 0.005, 1500, 0.02), (1023, 2, 4, 0.002, 1500, 0.05)):
        code = bpsk_code(L, 2)
        h = make(code, sps=sps, segments=m, bn=bn, init_chip=0.3)
        errs = periods_of(dl, h, spread(code, sps, L * sps * periods), L * sps)
        assert np.abs(errs[-50:]).max() < tol, (L, m, np.abs(errs[-50:]).max())


@pytest.mark.parametrize("segments,bn", [(1, 0.005), (4, 0.02)])
def test_code_doppler_and_rate_aiding(dl, make, code127, segments, bn):
    # chips stretched by 1 + delta: the loop converges to the true code rate;
    # with the rate aid set to delta it tracks from the start.
    sps, delta, periods = 4, 2e-4, 800
    x = spread(code127, sps, 127 * sps * periods, rate=1 + delta)
    free, aided = make(code127, sps=sps, segments=segments, bn=bn), make(code127, sps=sps, segments=segments, bn=bn)
    assert dl.set_rate_aid(aided, delta) == 0
    e_free = phase_errors(dl, free, x, 127 * sps, 1 + delta, sps, 127)
    e_aided = phase_errors(dl, aided, x, 127 * sps, 1 + delta, sps, 127)
    # (the one-segment loop rings down slowly: its damping is far below zeta)
    assert dl.get_code_rate(free) == pytest.approx(1 + delta, abs=0.05 * delta)
    assert dl.get_code_rate(aided) == pytest.approx(1.0, abs=0.05 * delta)  # the aid carries the rate
    # both sit on the signal's code phase; the aided one from the start
    # (the sample grid sliding over the chips moves the estimate by a few
    # hundredths of a chip)
    assert np.abs(e_free[-50:]).max() < 0.05 and np.abs(e_aided[-50:]).max() < 0.05
    assert np.abs(e_aided[:100]).max() < 0.05 < np.abs(e_free[:100]).max()


def test_segments_with_a_mid_period_data_flip(dl, make, code127):
    # Data symbols one code period long, changing half-way through the code
    # period: the window of the previous period's last two segments and this
    # period's first two is coherent, so its magnitude normalises the prompts
    # to about 1 (an aligned window would nearly cancel).
    sps, periods = 4, 60
    n = 127 * sps
    data = np.random.default_rng(3).choice([-1.0, 1.0], periods + 1)
    data[1] = -data[0]
    x = spread(code127, sps, n * periods + 1)
    sym = data[(np.arange(n * periods + 1) + n // 2) // n]
    x = (x * sym).astype(np.complex64)
    h = make(code127, sps=sps, segments=4, bn=0.005)
    p = dl.run(h, x).reshape(-1, 4)
    assert len(p) == periods
    assert np.abs(p[0]).max() > 3  # no previous period yet: the aligned window cancels
    np.testing.assert_allclose(np.abs(p[1:]), 1.0, atol=0.06)
    # each segment prompt carries its own symbol
    seg_sym = np.sign(p[1:].real)
    for j, k in ((0, 1), (1, 1), (2, 2), (3, 2)):
        np.testing.assert_array_equal(seg_sym[:, j], data[k : periods - 1 + k])
    assert abs(dl.get_last_error(h)) < 0.02 and dl.get_locked(h) == 1


@pytest.mark.parametrize("L,sps,segments", [(8, 1, 16), (8, 1, 8), (5, 1, 7), (16, 1, 12)])
def test_every_segment_closes_at_the_period_end(dl, make, L, sps, segments):
    # one sample per segment or less: segments no sample falls into still
    # close, so every period yields all of its prompts
    code = bpsk_code(L, 5)
    h = make(code, sps=sps, segments=segments, bn=0.0)
    periods = 50
    assert dl.steps_max_out(h, 3) == 3 * segments
    p = dl.run(h, spread(code, sps, L * sps * periods + 1))
    assert len(p) == segments * periods
    assert np.all(np.isfinite(p))


def test_capacity_smaller_than_the_prompts(dl, make, code127):
    x = spread(code127, 2, 254 * 10 + 3)
    for m in (1, 4):
        a, b = make(code127, sps=2, segments=m), make(code127, sps=2, segments=m)
        full = dl.run(a, x)
        part = dl.run(b, x, capacity=5)
        assert len(part) == 5 and np.array_equal(part, full[:5])
        assert dl.state(a) == dl.state(b)
        assert dl.steps_max_out(a, 100) == (0 if m == 1 else 400) and len(dl.run(a, x[:0])) == 0


@pytest.mark.parametrize("segments", [1, 3, 4])
def test_random_splits_and_checkpoint(dl, make, code127, segments):
    rng = np.random.default_rng(segments)
    sps = 2
    x = spread(code127, sps, 254 * 30, chip0=0.2, rate=1 + 1e-4)
    x = (x + 0.5 * (rng.standard_normal(len(x)) + 1j * rng.standard_normal(len(x)))).astype(np.complex64)
    kw = dict(sps=sps, segments=segments, init_chip=0.1, bn=0.01)
    ref_h = make(code127, **kw)
    ref = dl.run(ref_h, x)
    for trial in range(3):
        h = make(code127, **kw)
        cuts = np.sort(rng.choice(np.arange(1, len(x)), 80, replace=False)) if trial else np.array([], int)
        if trial == 2:
            cuts = np.union1d(cuts, np.arange(3000, 3600))
        got = np.concatenate([dl.run(h, part) for part in np.split(x, cuts)])
        assert np.array_equal(got, ref)
        assert dl.state(h) == dl.state(ref_h)
    a, b = make(code127, **kw), make(code127, sps=sps, segments=segments)
    first = dl.run(a, x[:4321])
    assert dl.set_state_bytes(b, dl.state(a)) == 0
    assert np.array_equal(np.concatenate([first, dl.run(b, x[4321:])]), ref)
    # reset returns to the seeded loop
    dl.reset(a)
    assert dl.state(a) == dl.state(make(code127, **kw))


def test_blob_layout(dl, make, code127):
    for m, size in ((1, 480), (3, 480 + 144)):
        h = make(code127, sps=2, segments=m)
        dl.run(h, spread(code127, 2, 1000))
        blob = dl.state(h)
        assert len(blob) == dl.state_bytes(h) == size and blob[:4] == b"DLL " and blob[4:8] == b"\x07\x00\x01\x00"
        assert struct.unpack_from("<I", blob, 8)[0] == size
        assert blob[16 + 428 : 16 + 452] == bytes(24)  # no prompt scale
        assert blob[16 + 460 : 16 + 464] == bytes(4)  # the image's zero padding
        f = dl.fields(h)
        assert (f["code_len"], f["sps"], f["segments"]) == (127, 2, m)
        assert f["epoch_guard"] == 2.5 and f["inv_period"] == 1 / 254 and f["chips_per_seg"] == 127 / m
    # a fresh loop's code NCO: 2^32 / 254 per sample, the whole increment and its fraction
    h = make(code127, sps=2, segments=1)
    blob = dl.state(h)
    inc = struct.unpack_from("<I", blob, 16 + 52)[0]
    frac = struct.unpack_from("<I", blob, 16 + 456)[0]
    whole, rest = divmod(2**64 // 254, 2**32)
    assert (inc, abs(frac - rest) <= 1) == (whole, True)


@pytest.mark.parametrize(
    "name,value",
    [("seg_index", 3), ("seg_index", 2**63), ("spacing", NAN), ("spacing", -0.5), ("spacing", 127.0),
     ("epoch_guard", 9.0), ("lock_epoch", NAN), ("lock_epoch", 3.5), ("lock_epoch", 127.0), ("lock_epoch", -1.0),
     ("look_count", 20), ("n_looks", 0), ("alpha", NAN), ("alpha", 2.0), ("have_prev_period", 2),
     ("last_error", NAN), ("last_error", 1.5), ("code_phase", float("inf")), ("rate_aid", NAN), ("integ", NAN),
     ("inv_period", 0.5), ("chips_per_seg", 1.0), ("kp", 0.5), ("bn", 0.5), ("t_update", 2.0), ("n_up", 0),
     ("locked", 2)],
)
def test_restore_validates_every_field(dl, make, code127, name, value):
    a, b = make(code127, sps=2, segments=3), make(code127, sps=2, segments=3)
    dl.run(a, spread(code127, 2, 1500))
    dl.run(b, spread(code127, 2, 777))
    before = dl.state(b)
    assert dl.set_state_bytes(b, Dll.patch(dl.state(a), name, value)) == -4
    assert dl.state(b) == before


def test_foreign_configurations_and_headers_are_refused(dl, make, code127):
    h = make(code127, sps=2, segments=3)
    dl.run(h, spread(code127, 2, 999))
    before = dl.state(h)
    others = [make(bpsk_code(128, 1), sps=2, segments=3), make(code127, sps=4, segments=3),
              make(code127, sps=2, segments=4), make(code127, sps=2, segments=1)]
    for o in others:
        assert dl.set_state_bytes(h, dl.state(o)) == -4
    # same sizes, other values of the size fields inside the image
    assert dl.set_state_bytes(h, Dll.patch(before, "code_len", 128)) == -4
    assert dl.set_state_bytes(h, Dll.patch(before, "segments", 2)) == -4
    for bad in (b"DLLX" + before[4:], before[:4] + b"\x08" + before[5:], before[:6] + b"\x00" + before[7:],
                before[:8] + struct.pack("<I", len(before) + 1) + before[12:]):
        assert dl.set_state_bytes(h, bad) == -4
    assert dl.state(h) == before
    # reserved header bytes and the image's references are ignored
    x = bytearray(before)
    x[7], x[12:16] = 0x55, b"\x01\x02\x03\x04"
    x[16 + 56 : 16 + 64] = b"\xff" * 8  # code reference
    assert dl.set_state_bytes(h, bytes(x)) == 0 and dl.state(h) == before


def test_odd_spacings_and_positions_stay_inside_the_code(dl, make):
    # Positions off the phase word's grid (odd spacings and starting chips)
    # round near both ends of the code; under the sanitizer build any read
    # past the code would be reported.
    rng = np.random.default_rng(8)
    for L in (1, 2, 3, 7):
        code = bpsk_code(L, L)
        for spacing in (0.0, 1e-300, 0.1, 0.3333333333333333, L - 1e-9 if L > 1 else 0.999999):
            for init in (0.0, 1e-300, -1e-300, L - 1e-12, float(rng.uniform(0, L))):
                h = make(code, sps=3, spacing=spacing, init_chip=init, bn=0.05)
                p = dl.run(h, spread(code, 3, 60 * L))
                assert np.all(np.isfinite(p))


@pytest.mark.parametrize("L", [7, 1100])
def test_replica_a_hair_before_the_first_quarter_chip(dl, make, L):
    # Spacings that put the early position a few ulps below 0.25 chip on the
    # first sample, where (2p - 0.5) mod 2L rounds up to 2L itself (in double,
    # and in extended precision too once L exceeds about 1000): the replica
    # must still read chips inside the code (the sanitizer build checks the
    # reads) and give finite values.
    code = bpsk_code(L, 3)
    f = dl.fields(make(code, sps=1, init_chip=-0.4, bn=0.0))
    pm = ((f["word"] + f["inc"] // 2) % 2**32) * L / 2**32
    assert 0 < pm < 0.25
    base = 0.25 - pm
    for k in range(-6, 3):
        h = make(code, sps=1, init_chip=-0.4, bn=0.0, spacing=base + k * math.ulp(base))
        p = dl.run(h, spread(code, 1, 3 * L + 1, chip0=-0.4))
        assert len(p) >= 2 and np.all(np.isfinite(p))
        g = dl.fields(h)
        assert math.isfinite(g["e_re"]) and abs(g["e_re"]) <= L


def test_lock_look_interface(dl, make, code127):
    # the despreader's per-period look: a normalised look, then a new lag
    h = make(code127, sps=2)
    assert dl.configure_lock_raw(h, 2, 1, 1, 1.0, 1.0, 1.0) == 0
    dl.run(h, spread(code127, 2, 100))  # partial period in the accumulators
    f = dl.fields(h)
    P = complex(f["p_re"], f["p_im"]) / 100
    N = complex(f["n_re"], f["n_im"]) / 100
    dl.lock_look(h, 100.0)
    dl.lock_look(h, 100.0)
    g = dl.fields(h)
    assert (g["n_re"], g["n_im"]) == (0.0, 0.0) and g["total_looks"] == 2 and g["look_count"] == 0
    # alpha 1: the noise estimate is the last look's (N, then the cleared 0)
    assert g["noise_est"] == 0.0
    assert dl.get_lock_stat(h) == pytest.approx(math.sqrt(2 * (2 * abs(P) ** 2) / 1e-12), rel=1e-5)
    assert dl.get_locked(h) == 1 and abs(N) < abs(P)


def test_telemetry(dl, make, code127, kelvo_lib):
    vp = ctypes.c_void_p
    create = proto(kelvo_lib, "hx_tlm_create", vp, ctypes.c_uint64)
    destroy = proto(kelvo_lib, "hx_tlm_destroy", None, vp)
    name = proto(kelvo_lib, "hx_tlm_probe_name", ctypes.c_char_p, vp, ctypes.c_int32)
    read = proto(kelvo_lib, "hx_tlm_read", ctypes.c_size_t, vp, ctypes.c_size_t, vp, ctypes.c_size_t)
    ring = create(64)
    try:
        h = make(code127, sps=2)
        assert dl.set_telemetry(h, ring, None, 1) == 0
        assert [name(ring, i) for i in range(4)] == [b"code.e", b"code.rate", b"code.lock", b"code.locked"]
        assert dl.set_telemetry(h, ring, b"r" * 25, 1) == -4 and dl.set_telemetry(h, ring, b"r", -1) == -4
        dl.set_state_bytes(h, dl.state(make(code127, sps=2)))  # keeps the binding
        dl.run(h, spread(code127, 2, 254 * 3 + 10))
        out = np.zeros(64, telemetry.RECORD_DTYPE)
        rec = out[: read(ring, 0, out.ctypes.data, 64)]
        assert len(rec) >= 8 and list(rec["probe"][:8]) == [0, 1, 2, 3] * 2
        assert list(rec["value"][-4:]) == [np.float32(v) for v in (dl.get_last_error(h), dl.get_code_rate(h),
                                                                     dl.get_lock_stat(h), dl.get_locked(h))]
        assert dl.set_telemetry(h, None, None, 0) == 0
        dl.run(h, spread(code127, 2, 600))
        assert read(ring, 0, out.ctypes.data, 64) == 0
    finally:
        destroy(ring)


@pytest.mark.slow
@pytest.mark.skipif(SANITIZED, reason="long statistical run")
def test_cfar_false_lock_rate_on_noise(dl, make):
    # Noise only, loop frozen (bn 0): each decision's statistic squared is
    # chi-square with 2 n_looks degrees of freedom, so the configured pfa is
    # the rate at which it crosses the threshold.
    L, sps, pfa, looks = 31, 2, 0.01, 4
    h = make(bpsk_code(L, 4), sps=sps, bn=0.0)
    assert dl.configure_lock(h, looks, pfa, 0.0) == 0
    eta = dl.fields(h)["up_thresh"]
    rng = np.random.default_rng(5)
    n, periods = L * sps, 60000
    x = ((rng.standard_normal(n * periods) + 1j * rng.standard_normal(n * periods)) * 0.7).astype(np.complex64)
    out = np.zeros(8, np.complex64)
    seen, last = [], dl.get_lock_stat(h)
    for k in range(periods):
        dl.steps(h, x[n * k :].ctypes.data, n, out.ctypes.data, 8)
        s = dl.get_lock_stat(h)
        if s != last:
            seen.append(s)
            last = s
    st = np.array(seen[50:])
    assert len(st) > 14000
    rate = (st > eta).mean()
    assert abs(rate - pfa) < 4 * math.sqrt(pfa / len(st)), rate
    assert stats.kstest(st**2, stats.chi2(2 * looks).cdf).pvalue > 1e-3


def replica_oracle(code, p):
    """The trapezoid replica at positions p (chips), straight from its
    definition, in extended precision."""
    L = len(code)
    s = 1.0 - 2.0 * (code & 1).astype(np.longdouble)
    u = np.mod(2.0 * np.asarray(p, np.longdouble) - 0.5, 2 * L)
    a = np.floor(u).astype(np.int64)
    f = u - a
    k2 = np.where(a + 1 >= 2 * L, 0, (a + 1) // 2)
    return ((1 - f) * s[a // 2] + f * s[k2]).astype(np.float32)


@pytest.mark.parametrize("L,sps,spacing,init", [(127, 2, 0.5, 0.0), (31, 3, 0.25, 7.3), (63, 1, 0.1, 60.9)])
def test_open_loop_correlation_against_the_replica_definition(dl, make, L, sps, spacing, init):
    # A frozen loop (bn 0) correlates at the nominal rate: its prompts and
    # its early and late sums follow the replicas' definition.
    rng = np.random.default_rng(L)
    code = bpsk_code(L, L + 1)
    h = make(code, sps=sps, spacing=spacing, init_chip=init, bn=0.0)
    f = dl.fields(h)
    word0, inc = f["word"], f["inc"]
    n = L * sps * 3 + 17
    x = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
    words = (word0 + inc * np.arange(n + 1, dtype=np.uint64)) % 2**32
    ends = np.nonzero(words[1:] < words[:-1])[0]  # samples that end a period
    pm = ((words[:-1] + inc // 2) % 2**32).astype(np.float64) * L / 2**32
    e_rep = replica_oracle(code, np.where(pm + spacing >= L, pm + spacing - L, pm + spacing))
    p_rep = replica_oracle(code, pm)
    l_rep = replica_oracle(code, np.where(pm - spacing < 0, pm - spacing + L, pm - spacing))
    prompts = dl.run(h, x)
    starts = np.concatenate([[0], ends[:-1] + 1])
    g = np.float32(1) / np.float32(L * sps)
    want = [np.sum(p_rep[a : b + 1].astype(np.complex128) * x[a : b + 1]) * g for a, b in zip(starts, ends)]
    np.testing.assert_allclose(prompts, want, rtol=0, atol=2e-5)
    # the open period's early and late sums
    tail = slice(ends[-1] + 1, n)
    f = dl.fields(h)
    np.testing.assert_allclose(complex(f["e_re"], f["e_im"]), np.sum(e_rep[tail] * x[tail]), atol=1e-3)
    np.testing.assert_allclose(complex(f["l_re"], f["l_im"]), np.sum(l_rep[tail] * x[tail]), atol=1e-3)


@pytest.mark.slow
@pytest.mark.skipif(SANITIZED, reason="long statistical run")
def test_several_segment_code_jitter_against_theory(dl, make):
    # Coherent early-late loop, early and late one chip apart, rectangular
    # chips: code phase variance bn d / (2 s) chips^2 for a per-period SNR s
    # (d = 1). The one-segment loop, whose integral path is L times stronger
    # than its design, shows 30 to 50 times this at bn 0.001 to 0.002.
    L, sps, bn, snr_db, periods = 127, 2, 0.02, -10.0, 6000
    n = L * sps
    code = bpsk_code(L, 1)
    rng = np.random.default_rng(1)
    x = spread(code, sps, n * periods + 1)
    sigma = 10 ** (-snr_db / 20) / np.sqrt(2)
    x = (x + sigma * (rng.standard_normal(len(x)) + 1j * rng.standard_normal(len(x)))).astype(np.complex64)
    h = make(code, sps=sps, segments=4, bn=bn)
    errs = phase_errors(dl, h, x[: n * periods], n, 1.0, sps, L)[1000:]
    ratio = errs.var() / (bn / (2 * n * 10 ** (snr_db / 10)))
    print(f"code phase variance over theory: {ratio:.3f}, bias {errs.mean():.4f} chips")
    assert 0.7 < ratio < 1.4 and abs(errs.mean()) < 0.01


@pytest.mark.parametrize("doppler, rate", [(300.0, 0.0), (5720.0, 0.0), (300.0, -2000.0)])
def test_carrier_aided_code_on_a_realistic_signal(dl, make, doppler, rate):
    """The receivers' code loop (1023 chips, 2 samples a chip, 4 segments, bn 0.002), noise-free,
    on chips through an anti-alias filter sampled 0.3 samples late, with the code Doppler of a
    2.2 GHz carrier: aided every period with the carrier's Doppler, it holds the code within
    0.03 chip once settled, whatever the Doppler and its rate. What is left is the
    discriminator's bias as the sample grid slides over the filtered chips (+-0.024 chip over a
    grid cycle, 1.2 s at 300 Hz; it averages out at 5720 Hz, which holds within 0.003 chip).
    The code NCO's rate is kept below the phase word's resolution: rounded to whole
    increments, it was up to 0.24 ppm off, a Doppler the loop had to learn (0.07 chip of lag
    for a second). Unaided, 2.6 ppm of code Doppler leaves it chips behind."""
    from halvex import testsignal as ts
    code = ts.gold(10, 3)
    L, sps, cr, fc, tau = len(code), 2, 3e6, 2.2e9, 0.3
    n, periods = L * sps, 2400
    fe = ts.REALISTIC.with_(tau=tau)
    x = ts.continuous(code, n * periods, chip_rate=cr, spc=sps, symbol_rate=1.0, symbols=np.ones(1),
                      doppler_hz=doppler, doppler_rate_hz=rate, carrier_hz=fc, chip0=100.3, front_end=fe)
    # the loop's code phase is that of a sample's start, a quarter chip before its mid-point
    start = 100.3 - tau / sps - 0.25

    def errors(aided):
        h = make(code, sps=sps, segments=4, bn=0.002, init_chip=start)
        out = []
        for k in range(periods):
            t0, t1 = k * n / (cr * sps), (k + 1) * n / (cr * sps)
            if aided:
                assert dl.set_rate_aid(h, (doppler + rate * t0) / fc) == 0
            dl.run(h, x[k * n:(k + 1) * n])
            truth = start + cr * t1 + cr * (doppler * t1 + 0.5 * rate * t1 * t1) / fc
            out.append((dl.get_code_phase(h) - truth + L / 2) % L - L / 2)
        return np.array(out)

    e = errors(True)
    assert np.abs(e[1200:]).max() < (0.003 if doppler > 1000 else 0.03), np.abs(e[1200:]).max()
    if doppler > 1000:
        assert np.abs(errors(False)[1200:]).min() > 0.2
