"""Costas carrier loop through its exported functions."""
import ctypes
import struct

import numpy as np
import pytest

from halvex import telemetry
from hxtest import SANITIZED, proto
from loops_native import Costas

NAN = float("nan")


@pytest.fixture(scope="module")
def cs(kelvo_lib):
    return Costas(kelvo_lib, "costas")


@pytest.fixture
def make(cs):
    def create(period=64, bn=0.01, zeta=0.707, f0=0.0, bn_fll=0.0):
        return cs.create(period, bn, zeta, f0, bn_fll)

    with cs.owned(create) as m:
        yield m


@pytest.fixture(scope="module")
def tlm(kelvo_lib):
    vp = ctypes.c_void_p
    L = kelvo_lib

    class T:
        create = proto(L, "hx_tlm_create", vp, ctypes.c_uint64)
        destroy = proto(L, "hx_tlm_destroy", None, vp)
        probe_name = proto(L, "hx_tlm_probe_name", ctypes.c_char_p, vp, ctypes.c_int32)
        probe_count = proto(L, "hx_tlm_probe_count", ctypes.c_uint32, vp)
        read = proto(L, "hx_tlm_read", ctypes.c_size_t, vp, ctypes.c_size_t, vp, ctypes.c_size_t)

        @classmethod
        def records(cls, ring):
            out = np.zeros(4096, telemetry.RECORD_DTYPE)
            return out[: cls.read(ring, 0, out.ctypes.data, len(out))]

    return T


def bpsk(n_periods, period, f, phase=0.1, seed=0, data=None, snr_db=None):
    rng = np.random.default_rng(seed)
    if data is None:
        data = rng.choice([-1.0, 1.0], n_periods)
    n = np.arange(n_periods * period)
    x = np.repeat(data, period) * np.exp(2j * np.pi * (f * n + phase))
    if snr_db is not None:
        sigma = 10 ** (-snr_db / 20) / np.sqrt(2)
        x = x + sigma * (rng.normal(size=len(n)) + 1j * rng.normal(size=len(n)))
    return x.astype(np.complex64)


def test_clean_signal_error_and_lock_metric_sequence(cs, make):
    # At the seeded frequency and phase, Q is exactly 0: the error is 0 and the
    # metric follows m += 0.1 (1 - m), crossing 0.85 at the 19th update; the
    # lock is declared after 8 consecutive updates above it (the 26th).
    h = make(period=50)
    x = bpsk(40, 50, 0.0, phase=0.0)
    m, expect_locked = 0.0, []
    for k in range(40):
        cs.run(h, x[50 * k : 50 * (k + 1)])
        m += 0.1 * (1.0 - m)
        assert cs.get_last_error(h) == 0.0 and cs.get_lock_metric(h) == pytest.approx(m, rel=1e-12)
        expect_locked.append(cs.get_locked(h))
    assert expect_locked.index(1) == 25 and all(expect_locked[25:])


def test_clean_signal_at_a_seeded_frequency(cs, make):
    f0 = 0.0123
    h = make(period=64, f0=f0)
    p = cs.run(h, bpsk(200, 64, f0, phase=0.0, seed=1))
    assert len(p) == 200 and abs(cs.get_last_error(h)) < 2e-3
    assert cs.get_norm_freq(h) == pytest.approx(f0, abs=1e-6) and cs.get_locked(h) == 1
    # the prompts carry the data, normalised by the period length
    np.testing.assert_allclose(np.abs(p.real), 1.0, atol=2e-3)


def test_fll_assist_pulls_in_where_plain_costas_cannot(cs, make):
    # 0.002 cycles/sample is 46 degrees per 64-sample period: far outside the
    # reach of the phase loop alone, inside the assist's +-90 degrees.
    x = bpsk(600, 64, 0.002, seed=3, snr_db=0.0)
    plain, assisted = make(bn_fll=0.0), make(bn_fll=0.02)
    cs.run(plain, x)
    cs.run(assisted, x)
    assert cs.get_locked(plain) == 0 and abs(cs.get_norm_freq(plain) - 0.002) > 1e-3
    assert cs.get_locked(assisted) == 1 and cs.get_norm_freq(assisted) == pytest.approx(0.002, abs=5e-5)


def test_fll_term_is_skipped_on_the_first_period(cs, make):
    x = bpsk(2, 64, 0.001)
    a, b = make(bn_fll=0.0), make(bn_fll=0.05)
    cs.run(a, x[:64])
    cs.run(b, x[:64])
    assert cs.get_norm_freq(a) == cs.get_norm_freq(b)
    cs.run(a, x[64:])
    cs.run(b, x[64:])
    assert cs.get_norm_freq(a) != cs.get_norm_freq(b)


def test_data_sign_invariance(cs, make):
    # Flipping the data of any period changes nothing but that prompt's sign,
    # with or without the assist (its sign products cancel the flips).
    n = 300
    base = bpsk(n, 32, 0.0031, data=np.ones(n), snr_db=3.0, seed=5)
    flips = np.random.default_rng(6).choice([-1.0, 1.0], n).astype(np.float32)
    for fll in (0.0, 0.02):
        a, b = make(period=32, bn_fll=fll, f0=0.003), make(period=32, bn_fll=fll, f0=0.003)
        pa, pb = cs.run(a, base), cs.run(b, base * np.repeat(flips, 32))
        assert np.array_equal(pb, pa * flips)
        fa, fb = cs.fields(a), cs.fields(b)
        for key in ("phase", "phase_inc", "norm_freq", "integ", "lock_metric", "last_error", "locked"):
            assert fa[key] == fb[key], key


@pytest.mark.parametrize("fll", [0.0, 0.02])
def test_random_block_splits_and_checkpoint(cs, make, fll):
    x = bpsk(120, 37, 0.0027, snr_db=5.0, seed=9)
    ref_h = make(period=37, f0=0.0025, bn_fll=fll)
    ref = cs.run(ref_h, x)
    rng = np.random.default_rng(11)
    for trial in range(3):
        h = make(period=37, f0=0.0025, bn_fll=fll)
        cuts = np.sort(rng.choice(np.arange(1, len(x)), 60 if trial else 0, replace=False))
        if trial == 2:  # a stretch of one-sample blocks
            cuts = np.union1d(cuts, np.arange(1000, 1200))
        got = np.concatenate([cs.run(h, part) for part in np.split(x, cuts)])
        assert np.array_equal(got, ref)
        assert cs.state(h) == cs.state(ref_h)
    # checkpoint in mid-period, resume in another loop
    a, b = make(period=37, f0=0.0025, bn_fll=fll), make(period=37)
    first = cs.run(a, x[:1000])
    assert cs.set_state_bytes(b, cs.state(a)) == 0
    assert np.array_equal(np.concatenate([first, cs.run(b, x[1000:])]), ref)


def test_capacity_and_max_out(cs, make):
    x = bpsk(10, 16, 0.0)
    a, b = make(period=16), make(period=16)
    assert cs.steps_max_out(a) == 0
    out = np.zeros(10, np.complex64)
    assert cs.steps(a, x.ctypes.data, len(x), out.ctypes.data, 0) == 0
    assert cs.steps(b, x.ctypes.data, len(x), out.ctypes.data, 3) == 3
    assert cs.state(a) == cs.state(b)  # the loop tracked through the dropped prompts
    assert cs.steps(a, x.ctypes.data, 0, out.ctypes.data, 10) == 0


def test_reset_retune_and_configuration(cs, make):
    h = make(period=64, f0=0.01, bn=0.01)
    seeded = cs.state(h)
    f = cs.fields(h)
    assert f["integ"] == pytest.approx(2 * np.pi * 0.01 * 64) and f["norm_freq"] == 0.01
    cs.run(h, bpsk(20, 64, 0.012))
    # configure keeps the integrator and the frequency
    integ = cs.fields(h)["integ"]
    assert cs.configure(h, 0.05, 1.0) == 0 and cs.get_bn(h) == 0.05
    f = cs.fields(h)
    assert f["integ"] == integ and f["bn"] == f["lf_bn"] == 0.05 and f["zeta"] == f["lf_zeta"] == 1.0
    # invalid values are refused and change nothing
    before = cs.state(h)
    for bn, zeta in ((NAN, 0.7), (-0.1, 0.7), (0.01, 0.0), (0.01, float("inf"))):
        assert cs.configure(h, bn, zeta) == -1
    assert cs.set_bn(h, NAN) == -1 and cs.set_bn_fll(h, -1.0) == -1 and cs.set_bn_fll(h, NAN) == -1
    assert cs.set_norm_freq(h, NAN) == -1
    assert cs.state(h) == before
    assert cs.set_bn_fll(h, 0.03) == 0 and cs.fields(h)["k_fll"] == 4 * 0.03 and cs.get_bn_fll(h) == 0.03
    # the nco frequency adds the proportional path
    f = cs.fields(h)
    assert cs.get_nco_freq(h) == f["norm_freq"] + f["kp"] * f["last_error"] / (2 * np.pi * 64)
    # reset returns to the seeded frequency, set_norm_freq moves where reset returns
    cs.reset(h)
    assert cs.get_norm_freq(h) == 0.01 and cs.fields(h)["integ"] == cs.fields(h)["integ"]
    assert cs.set_norm_freq(h, -0.02) == 0
    cs.run(h, bpsk(3, 64, 0.0))
    cs.reset(h)
    assert cs.get_norm_freq(h) == -0.02 and cs.fields(h)["acc_count"] == 0
    # the lock configuration keeps the decision and restarts the run
    cs.configure_lock(h, 1, 1, 0.5, 0.4)
    f = cs.fields(h)
    assert (f["n_up"], f["n_down"], f["up_thresh"], f["down_thresh"]) == (1, 1, 0.5, 0.4)
    assert seeded[:4] == b"CSTS"


@pytest.mark.parametrize(
    "args", [(64, NAN, 0.7, 0.0, 0.0), (64, -0.01, 0.7, 0.0, 0.0), (64, 0.01, 0.0, 0.0, 0.0),
             (64, 0.01, 0.7, NAN, 0.0), (64, 0.01, 0.7, float("inf"), 0.0), (64, 0.01, 0.7, 0.0, -1.0),
             (64, 0.01, 0.7, 0.0, NAN)],
)
def test_create_refuses_a_dead_loop(cs, args):
    assert not cs.create(*args)


def test_period_zero_is_one(cs, make):
    h = make(period=0)
    assert cs.fields(h)["period_samples"] == 1 and len(cs.run(h, bpsk(5, 1, 0.0))) == 5


def test_state_blob_layout_and_rejections(cs, make):
    a = make(period=40, f0=0.004, bn_fll=0.01)
    cs.run(a, bpsk(7, 40, 0.004, snr_db=6.0)[:-13])
    blob = cs.state(a)
    assert len(blob) == cs.state_bytes(a) == 232 and blob[:4] == b"CSTS" and blob[4:8] == b"\x03\x00\x01\x00"
    assert struct.unpack_from("<I", blob, 8)[0] == 232 and blob[-24:] == bytes(24)
    f = cs.fields(a)
    assert f["acc_count"] == 27 and f["have_prev"] == 1 and f["period_samples"] == 40
    b = make(period=40)
    before = cs.state(b)

    def patched(fmt, off, v):
        x = bytearray(blob)
        struct.pack_into(fmt, x, off, v)
        return bytes(x)

    bad = [
        b"CSTX" + blob[4:], blob[:4] + b"\x04" + blob[5:], blob[:6] + b"\x00" + blob[7:],
        patched("<I", 8, 233),
        patched("<Q", 80, 0),            # period 0
        patched("<Q", 136, 40),          # partial period at the period
        patched("<I", 4 + 148, 2),       # have_prev
        patched("<d", 16 + 64 + 8 + 8, NAN),  # bn
        patched("<d", 16 + 64 + 8 + 32, 0.5),  # k_fll not 4 bn_fll
        patched("<I", 20, 12345),        # increment not the frequency's
        patched("<I", 16 + 168, 0),      # lock detector n_up 0
    ]
    for x in bad:
        assert cs.set_state_bytes(b, x) == -4
    assert cs.state(b) == before
    assert cs.set_state_bytes(b, blob[:7] + b"\x07" + blob[8:12] + b"\xff" * 4 + blob[16:]) == 0
    assert cs.state(b) == blob


def test_telemetry(cs, make, tlm):
    ring = tlm.create(64)
    other = tlm.create(64)
    try:
        h = make(period=8)
        assert cs.set_telemetry(h, ring, None, 1) == 0
        assert [tlm.probe_name(ring, i) for i in range(4)] == [b"car.lock", b"car.e", b"car.freq", b"car.locked"]
        cs.run(h, bpsk(3, 8, 0.0, phase=0.0))
        rec = tlm.records(ring)
        assert list(rec["probe"]) == [0, 1, 2, 3] * 3
        np.testing.assert_allclose(rec["value"][0::4], [0.1, 0.19, 0.271], rtol=1e-6)
        assert list(rec["value"][3::4]) == [0.0] * 3
        cs.tlm_flush(h)
        assert len(tlm.records(ring)) == 4
        # names over 31 characters are refused whole; the binding stays
        assert cs.set_telemetry(h, other, b"p" * 25, 1) == -4 and tlm.probe_count(other) == 0
        assert cs.set_telemetry(h, other, b"q" * 24, 1) == 0
        assert tlm.probe_name(other, 3) == b"q" * 24 + b".locked"
        assert cs.set_telemetry(h, ring, b"x", 0) == -4 and cs.set_telemetry(h, ring, b"x", -3) == -4
        # a restored blob keeps the binding
        g = make(period=8)
        assert cs.set_state_bytes(h, cs.state(g)) == 0
        cs.run(h, bpsk(1, 8, 0.0))
        assert len(tlm.records(other)) == 4
        assert cs.set_telemetry(h, None, None, 0) == 0
        cs.run(h, bpsk(2, 8, 0.0))
        assert len(tlm.records(other)) == 0
    finally:
        tlm.destroy(ring)
        tlm.destroy(other)


@pytest.mark.slow
@pytest.mark.skipif(SANITIZED, reason="long statistical run")
def test_phase_jitter_against_theory(cs, make):
    # Linear theory of the loop: with a per-period SNR s (prompt power over
    # its noise power) the discriminator noise variance is 1/(2 s) and the
    # phase error variance is 2 bn / (2 s) = bn / s.
    period, bn, snr_db, n = 100, 0.02, -5.0, 6000
    x = bpsk(n, period, 0.0, phase=0.0, snr_db=snr_db, seed=21)
    h = make(period=period, bn=bn)
    err = []
    for k in range(n):
        cs.run(h, x[k * period : (k + 1) * period])
        ph = 2 * np.pi * cs.fields(h)["phase"] / 2**32
        err.append((ph + np.pi / 2) % np.pi - np.pi / 2)
    var = np.var(err[500:])
    s = period * 10 ** (snr_db / 10)
    ratio = var / (bn / s)
    print(f"phase error variance over theory: {ratio:.3f}")
    assert 0.8 < ratio < 1.3, ratio


def test_frozen_loop_wipe_off_against_the_table_oscillator(cs, make):
    # bn 0: no filter action and no phase step, so each prompt is the period's
    # sum of x times the conjugate of the table oscillator at the seeded
    # increment, over the period length.
    f0, period = 0.01234, 50
    h = make(period=period, bn=0.0, f0=f0)
    inc = cs.fields(h)["phase_inc"]
    rng = np.random.default_rng(4)
    x = (rng.standard_normal(period * 6) + 1j * rng.standard_normal(period * 6)).astype(np.complex64)
    words = (inc * np.arange(len(x), dtype=np.uint64)) % 2**32
    osc = np.exp(2j * np.pi * (words >> 16) / 65536)
    want = (x * np.conj(osc)).reshape(-1, period).sum(axis=1) / period
    np.testing.assert_allclose(cs.run(h, x), want, atol=2e-6)
    assert cs.get_norm_freq(h) == pytest.approx(f0, rel=1e-12)
