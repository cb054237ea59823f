"""Symbol synchroniser: its S-curve against a NumPy transcription of the
definition, exact symbols on a triangle pulse, convergence to a true rate of
4.0008 samples per symbol on raised-cosine BPSK, splits and restore, and the
inputs that must not stall or poison the loop."""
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
def make(D):
    made = []

    def mk(sps=4, mode=2, ted=0, bn=0.01, zeta=0.707):
        h = D.symsync_create(sps, mode, ted, bn, zeta)
        assert h
        made.append(h)
        return h

    yield mk
    for h in made:
        D.symsync_destroy(h)


def steps(D, h, x, cap=None):
    return run(D.symsync_steps, h, cf(x), cap)


# ---- S-curve ------------------------------------------------------------------------------------


def pulse(shape, beta, x):
    if shape == 0:
        return max(0.0, 1.0 - abs(x))
    if abs(x) < 1e-9:
        return 1.0
    if beta > 0 and abs(abs(x) - 1 / (2 * beta)) < 1e-9:
        return beta / 2 * math.sin(math.pi / (2 * beta))
    return np.sinc(x) * math.cos(math.pi * beta * x) / (1 - 4 * beta * beta * x * x)


def s_curve(ted, shape, span, beta, tau):
    p = lambda x: pulse(shape, beta, x)  # noqa: E731
    if ted == 1:
        return p(tau - 0.5) - p(tau + 0.5)
    return sum((p(tau - i) - p(tau - i - 1)) * p(tau - i - 0.5) for i in range(-(span + 2), span + 3))


def test_s_curve_and_slope(D):
    assert D.symsync_s_curve(1, 0, 0, 0, 0) == 0
    assert D.symsync_s_curve(1, 0, 0, 0, 0.25) == 0.5
    assert D.symsync_ted_slope(1, 0, 0, 0) == pytest.approx(2.0, abs=1e-9)
    assert D.symsync_s_curve(0, 1, -3, 0.35, 0.1) == 0  # span + 2 < 0: no terms
    for ted in (0, 1):
        for shape, beta in ((0, 0.0), (1, 0.35), (1, 0.5), (1, 0.0), (1, 1.0)):
            for tau in (-0.4, -0.1, 0.0, 0.05, 0.3):
                got = D.symsync_s_curve(ted, shape, 6, beta, tau)
                assert got == pytest.approx(s_curve(ted, shape, 6, beta, tau), abs=1e-12)
            slope = abs(s_curve(ted, shape, 6, beta, 1e-4) - s_curve(ted, shape, 6, beta, -1e-4)) * 5000
            assert D.symsync_ted_slope(ted, shape, 6, beta) == pytest.approx(slope, rel=1e-9)
    # beta 0.5 hits the raised cosine's removable point x = 1 / (2 beta) = 1
    assert D.symsync_s_curve(0, 1, 4, 0.5, 0.0) == pytest.approx(s_curve(0, 1, 4, 0.5, 0.0), abs=1e-12)


# ---- creation, configuration, blob ---------------------------------------------------------------


@pytest.mark.parametrize("sps", [0, 1, 2**32, 2**64 - 1])
def test_create_refuses_sps_without_increment(D, sps):
    assert not D.symsync_create(sps, 2, 0, 0.01, 0.707)


@pytest.mark.parametrize("bn,zeta", [(-0.1, 0.7), (0.01, 0.0), (math.nan, 0.7), (0.01, math.inf)])
def test_create_and_configure_refuse_invalid_designs(D, make, bn, zeta):
    assert not D.symsync_create(4, 2, 0, bn, zeta)
    h = make()
    before = D.blob("symsync", h)
    assert D.symsync_configure(h, bn, zeta) != 0
    assert D.blob("symsync", h) == before and D.symsync_get_bn(h) == 0.01
    assert D.symsync_configure(h, 0.02, 1.0) == 0 and D.symsync_get_bn(h) == 0.02
    assert D.symsync_set_bn(h, 0.03) == 0 and D.symsync_get_bn(h) == 0.03


def fields(blob):
    """A few record fields from a "SYNC" blob (payload at 16)."""
    p = blob[16:]
    return {
        "acc": struct.unpack_from("<I", p, 0)[0],
        "inc": struct.unpack_from("<I", p, 4)[0],
        "mode": struct.unpack_from("<i", p, 56)[0],
        "kp": struct.unpack_from("<d", p, 64)[0],
        "sps": struct.unpack_from("<Q", p, 112)[0],
        "nominal_inc": struct.unpack_from("<I", p, 120)[0],
        "ted": struct.unpack_from("<i", p, 124)[0],
        "primed": struct.unpack_from("<I", p, 128)[0],
        "bn": struct.unpack_from("<d", p, 152)[0],
        "sps_est": struct.unpack_from("<d", p, 176)[0],
        "pow": struct.unpack_from("<d", p, 184)[0],
        "lock_window": struct.unpack_from("<Q", p, 208)[0],
        "up": struct.unpack_from("<d", p, 224)[0],
        "down": struct.unpack_from("<d", p, 232)[0],
        "n_up": struct.unpack_from("<I", p, 240)[0],
        "n_down": struct.unpack_from("<I", p, 244)[0],
    }


def test_layout_and_lock_sizing_after_create(D, kelvo_lib, make):
    h = make(sps=4, mode=1, ted=1, bn=0.02)
    b = D.blob("symsync", h)
    assert len(b) == 304 and b[:4] == b"SYNC" and struct.unpack_from("<H", b, 4)[0] == 5 and b[272:] == bytes(32)
    f = fields(b)
    assert (f["sps"], f["nominal_inc"], f["inc"], f["mode"], f["ted"], f["bn"]) == (4, 2**30, 2**30, 1, 1, 0.02)
    assert (f["sps_est"], f["pow"], f["primed"]) == (4.0, 1.0, 0)
    dwell = proto(kelvo_lib, "det_dwell_gauss", C.c_int, C.c_double, C.c_double, C.c_double, C.c_double)
    thr = proto(kelvo_lib, "det_threshold_gauss", C.c_double, C.c_double, C.c_double, C.c_double)
    m = (0.26 + 0.6 * 0.35) * (1 - math.exp(-0.275 * 10.0))
    assert f["lock_window"] == dwell(m, 1.343, 0.9, 0.001) > 1
    assert f["up"] == f["down"] == thr(m, 0.9, 0.001) and (f["n_up"], f["n_down"]) == (1, 8)
    assert D.symsync_configure_lock(h, 0.35, 10, 0.9, 0.5) == -4
    assert D.blob("symsync", h) == b
    D.symsync_configure_lock_raw(h, 0, 2, 3, 0.5, 0.25)
    f = fields(D.blob("symsync", h))
    assert (f["lock_window"], f["n_up"], f["n_down"], f["up"], f["down"]) == (1, 2, 3, 0.5, 0.25)


def triangle_bpsk(n_sym, sps=4, seed=1):
    rng = np.random.default_rng(seed)
    a = rng.choice([-1.0, 1.0], n_sym)
    p = 1 - np.abs(np.arange(-sps + 1, sps)) / sps
    up = np.zeros(n_sym * sps)
    up[::sps] = a
    x = np.convolve(up, p)[: n_sym * sps]  # peak of symbol k at k sps + sps - 1
    # shift so the peaks sit at k sps + 2, where the strobes read with mu = 1
    return a, np.concatenate([x[sps - 3 :], np.zeros(sps - 3)])


@pytest.mark.parametrize("mode", [0, 1])
def test_triangle_pulse_gives_exact_symbols(D, make, mode):
    a, x = triangle_bpsk(400)
    h = make(sps=4, mode=mode)
    y = steps(D, h, x)
    assert y.size == 399  # 4 k inputs: the first strobe only primes
    np.testing.assert_array_equal(y, a[1:].astype(np.complex64))
    f = fields(D.blob("symsync", h))
    assert f["inc"] == 2**30 and D.symsync_get_timing_error(h) == 0 and D.symsync_get_rate(h) == 4.0


def rc_bpsk(n_sym, sps_true, delay, beta=0.35, span=10, seed=2):
    """Raised-cosine BPSK sampled every 1 / sps_true symbols, shifted by delay."""
    rng = np.random.default_rng(seed)
    a = rng.choice([-1.0, 1.0], n_sym)
    t = np.arange(int(n_sym * sps_true)) / sps_true - delay
    x = np.zeros(t.size)
    k0 = np.floor(t).astype(int)
    for d in range(-span, span + 1):
        k = k0 + d
        ok = (k >= 0) & (k < n_sym)
        x[ok] += a[k[ok]] * np.array([pulse(1, beta, v) for v in (t[ok] - k[ok])])
    return x


@pytest.fixture(scope="module")
def rc_signal():
    return rc_bpsk(3000, 4.0008, 0.37)


@pytest.mark.parametrize("ted", [0, 1])
def test_raised_cosine_converges_to_true_rate(D, make, rc_signal, ted):
    h = make(sps=4, mode=2, ted=ted, bn=0.005, zeta=0.707)
    y = steps(D, h, rc_signal)
    tail = y[-1000:]
    evm = np.sqrt(np.mean(np.abs(tail - np.sign(tail.real)) ** 2))
    assert evm < 0.02, evm  # measured 0.008 (cubic interpolation of a 4x raised cosine, Gardner self-noise)
    assert D.symsync_get_rate(h) == pytest.approx(4.0008, abs=1e-3)  # smoothed, carries the kp e jitter
    integ = struct.unpack_from("<d", D.blob("symsync", h), 16 + 80)[0]
    assert 4 / (1 + integ) == pytest.approx(4.0008, abs=2e-4)  # the integrator holds the rate
    assert D.symsync_get_locked(h) == 1 and D.symsync_get_lock_stat(h) > 0.3


def test_splits_and_restore_are_bit_identical(D, make, rc_signal):
    x = cf(rc_signal[:6000])
    whole = steps(D, make(), x)
    h = make()
    rng = np.random.default_rng(3)
    parts, i = [], 0
    while i < x.size:
        k = int(rng.integers(0, 40))
        parts.append(steps(D, h, x[i : i + k]))
        i += k
    np.testing.assert_array_equal(np.concatenate(parts), whole)
    h1 = make()
    first = steps(D, h1, x[:2501])
    blob = D.blob("symsync", h1)
    h2 = make(sps=8, mode=0, ted=1, bn=0.1)  # the blob carries the configuration too
    assert D.restore("symsync", h2, blob) == 0
    assert D.blob("symsync", h2) == blob
    np.testing.assert_array_equal(np.concatenate([first, steps(D, h2, x[2501:])]), whole)


def test_bad_blobs_leave_the_object_untouched(D, make):
    h = make()
    steps(D, h, rc_bpsk(50, 4.0, 0.2))
    good = D.blob("symsync", h)
    other = make()
    before = D.blob("symsync", other)

    def patched(off, fmt, v):
        b = bytearray(good)
        struct.pack_into(fmt, b, off, v)
        return bytes(b)

    bad = [
        b"SYNX" + good[4:],
        patched(4, "<H", 4),
        patched(4, "<H", 6),
        patched(8, "<I", 300),
        patched(16 + 112, "<Q", 1),  # sps without an increment
        patched(16 + 120, "<I", 12345),  # increment not of sps
        patched(16 + 4, "<I", 0),  # stalled increment
        patched(16 + 64, "<d", 0.5),  # kp not of the design
        patched(16 + 152, "<d", 0.2),  # bn not the filter's
        patched(16 + 128, "<I", 2),
        patched(16 + 208, "<Q", 0),
        patched(16 + 244, "<I", 0),
    ]
    for b in bad:
        assert D.restore("symsync", other, b) == -4
        assert D.blob("symsync", other) == before
    assert D.restore("symsync", other, good) == 0


@pytest.mark.parametrize("poison", [np.nan, np.inf, 1e30])
def test_bad_samples_do_not_stall_or_poison_the_loop(D, make, rc_signal, poison):
    x = cf(rc_signal[:8000]).copy()
    x[3000:3003] = poison
    h = make()
    y = steps(D, h, x)
    f = fields(D.blob("symsync", h))
    assert 2**30 * 2 / 3 - 1 <= f["inc"] <= 2**31 and math.isfinite(D.symsync_get_timing_error(h))
    assert math.isfinite(f["pow"]) and math.isfinite(D.symsync_get_rate(h))
    assert y.size >= 1990  # symbols keep coming
    if poison == 1e30:
        return  # a finite outlier may pull the loop to a limit, from which it unwinds at its own pace
    tail = y[-300:]
    assert np.sqrt(np.mean(np.abs(tail - np.sign(tail.real)) ** 2)) < 0.1  # and the loop re-acquires


def test_capacity_drops_only_output(D, make, rc_signal):
    x = cf(rc_signal[:800])
    whole = steps(D, make(), x)
    h = make()
    got = steps(D, h, x[:400], cap=10)
    assert got.size == 10
    rest = steps(D, h, x[400:])
    np.testing.assert_array_equal(got, whole[:10])
    np.testing.assert_array_equal(rest, whole[-rest.size :])
    assert D.symsync_steps_max_out(h) == 0


def test_telemetry_binding(D, kelvo_lib, make, rc_signal):
    from demod_native import Ring

    T = Ring(kelvo_lib)
    ring, other = T.create(256), T.create(256)
    try:
        h = make()
        assert D.symsync_set_telemetry(h, ring, None, 1) == 0
        assert [T.probe_name(ring, i) for i in range(5)] == [b"sync.e", b"sync.freq", b"sync.rate", b"sync.lock",
                                                              b"sync.locked"]
        y = steps(D, h, rc_signal[:41])  # 10 strobes: 9 symbols
        rec = T.records(ring)
        assert y.size == 9 and list(rec["probe"]) == [0, 1, 2, 3, 4] * 9
        assert rec["value"][-3] == np.float32(D.symsync_get_rate(h))
        assert rec["value"][-5] == np.float32(D.symsync_get_timing_error(h))
        # a name that would not fit whole is refused and the binding stays
        assert D.symsync_set_telemetry(h, other, b"p" * 25, 1) == -4 and T.probe_count(other) == 0
        assert D.symsync_set_telemetry(h, ring, b"x", 0) == -4
        # a restored blob keeps the receiving object's binding
        assert D.restore("symsync", h, D.blob("symsync", make())) == 0
        steps(D, h, rc_signal[:40])
        assert len(T.records(ring)) == 5 * 9
        assert D.symsync_set_telemetry(h, None, None, 0) == 0
        steps(D, h, rc_signal[:40])
        assert len(T.records(ring)) == 0
    finally:
        T.destroy(ring)
        T.destroy(other)
