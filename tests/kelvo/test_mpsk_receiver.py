"""M-PSK receiver: creation rules and automatic m_out, NRZ QPSK decoding up to
the constellation's ambiguity, differential decoding under rotation, pull-in,
real-input BPSK, the amplitude range with and without AGC, output bounds and
capacity, the complex/real guard, telemetry names, splits, reset and blobs."""
import ctypes as C
import math
import struct

import numpy as np
import pytest

from demod_native import Demod, Ring
from mpsk_signal import align, bits_to_index, nrz_mpsk


@pytest.fixture(scope="module")
def D(kelvo_lib):
    return Demod(kelvo_lib)


@pytest.fixture
def own(D):
    made = []

    def mk(h):
        assert h
        made.append(h)
        return h

    yield mk
    for h in made:
        D.mpsk_receiver_destroy(h)


# the continuous receiver's configuration
DEF = dict(m=4, m_out=0, pulse=0, span=8, differential=0, bank_phases=1024, sps=8.0, beta=0.35, bn_carrier=0.01,
           zeta=0.707, bn_timing=0.005, lock_thresh=0.3, freq=0.0, bn_agc_ratio=0.05, agc=1)
ORDER = list(DEF)


def create(D, real=False, **kw):
    a = {**DEF, **kw}
    fn = D.mpsk_receiver_create_real if real else D.mpsk_receiver_create
    return fn(*[a[k] for k in ORDER])


def produce(D, h, x, kind, cap=None):
    """mpsk_receiver_steps or _bits (the _real forms for float32 input) with
    the capacity of its max_out bound unless given."""
    name = "mpsk_receiver_" + kind + ("_real" if x.dtype == np.float32 else "")
    cap = getattr(D, name + "_max_out")(h, x.size) if cap is None else cap
    out = np.zeros(max(cap, 1), np.complex64 if kind == "steps" else np.uint8)
    return out[: getattr(D, name)(h, x.ctypes.data, x.size, out.ctypes.data, cap)]


def steps(D, h, x, cap=None):
    return produce(D, h, x, "steps", cap)


def bits(D, h, x, cap=None):
    return produce(D, h, x, "bits", cap)


def symbol_errors(rx_k, tx_k, m, skip):
    """Errors after the first `skip` received symbols, once aligned."""
    a = align(rx_k, tx_k, m)
    assert a is not None, "no alignment"
    lag, rot = a
    i = np.arange(skip, rx_k.size)
    j = i + lag
    ok = (j >= 0) & (j < tx_k.size)
    return int(np.count_nonzero((rx_k[i[ok]] - tx_k[j[ok]]) % m != rot)), int(ok.sum())


# ---- creation ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("real", [False, True])
@pytest.mark.parametrize("bad", [dict(m=3), dict(m=16), dict(pulse=2), dict(m_out=3), dict(m_out=10), dict(m_out=1),
                                 dict(sps=1.5), dict(m_out=8, sps=7.9), dict(bank_phases=1), dict(bank_phases=48),
                                 dict(bn_agc_ratio=1.0), dict(bn_agc_ratio=-0.1), dict(beta=1.2), dict(beta=math.nan),
                                 dict(span=0), dict(bn_carrier=-1.0), dict(bn_timing=math.nan), dict(zeta=-1.0),
                                 dict(sps=math.nan), dict(sps=math.inf), dict(m_out=4, sps=math.nan),
                                 dict(freq=math.nan), dict(lock_thresh=math.inf),
                                 # an AGC needs a non-zero bandwidth: with bn 0 it cannot be made
                                 dict(bn_timing=0.0), dict(bn_carrier=0.0)])
def test_create_rejections(D, real, bad):
    kw = dict(sps=40.0) if real and "sps" not in bad and "m_out" not in bad else {}
    assert not create(D, real, **{**kw, **bad})


def test_zero_bandwidths_without_agc_are_allowed(D, own):
    own(create(D, bn_timing=0.0, bn_carrier=0.0, agc=0))


@pytest.mark.parametrize("real,sps,m_out", [(False, 3.0, 2), (False, 6.0, 6), (False, 16.0, 8), (False, 1.5, None),
                                             (False, 2.0, 2), (False, 7.99, 6), (True, 8.0, 2), (True, 4.0, None),
                                             (True, 8.01, 4), (True, 40.0, 8)])
def test_automatic_m_out(D, own, real, sps, m_out):
    h = create(D, real, sps=sps)
    if m_out is None:
        assert not h
        return
    own(h)
    assert D.mpsk_receiver_get_m_out(h) == m_out and D.mpsk_receiver_get_real_input(h) == int(real)


def test_defaults_and_getters(D, own):
    h = own(create(D, zeta=0.0, bank_phases=0, lock_thresh=0.0, bn_agc_ratio=0.0, agc=0, m=8, sps=9.5))
    assert D.mpsk_receiver_get_zeta(h) == 0.7071067811865476
    assert D.mpsk_receiver_get_num_phases(h) == 64
    assert D.mpsk_receiver_get_lock_thresh(h) == 0.4999
    assert D.mpsk_receiver_get_lock_drop_thresh(h) == pytest.approx(0.8 * 0.4999)
    assert D.mpsk_receiver_get_sync_lock_thresh(h) == 0.311 == D.mpsk_receiver_get_sync_lock_drop_thresh(h)
    assert D.mpsk_receiver_get_bn_agc_ratio(h) == 0.05
    assert D.mpsk_receiver_get_m(h) == 8 and D.mpsk_receiver_get_sps(h) == 9.5
    assert D.mpsk_receiver_get_timing_rate(h) == 9.5 and D.mpsk_receiver_get_lock_time(h) == -1
    assert D.mpsk_receiver_get_agc_gain_db(h) == 0.0 and D.mpsk_receiver_get_clipped(h) == 0


def test_create_bpsk(D, own):
    h = own(D.mpsk_receiver_create_bpsk(0, 8, 0, 1, 1e6, 125e3, 50e3, 0.35, 0.01, 0.005))
    assert D.mpsk_receiver_get_m(h) == 2 and D.mpsk_receiver_get_sps(h) == 8.0
    assert D.mpsk_receiver_get_norm_freq(h) == 0.05
    for bad in [(0, 8, 0, 1, 0.0, 125e3, 0.0), (0, 8, 0, 1, 1e6, -1.0, 0.0), (0, 8, 0, 1, 1e6, 125e3, 5e5),
                (0, 8, 0, 1, math.nan, 125e3, 0.0), (-1, 8, 0, 1, 1e6, 125e3, 0.0)]:
        assert not D.mpsk_receiver_create_bpsk(*bad, 0.35, 0.01, 0.005)


# ---- decoding ---------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def qpsk():
    k = np.random.default_rng(11).integers(0, 4, 5500)
    return k, nrz_mpsk(k, 4, 8, freq=0.05, esn0_db=20, seed=1)


def test_qpsk_bits_after_lock_match_up_to_rotation(D, own, qpsk):
    k, x = qpsk
    h = own(create(D, freq=0.05))
    b = bits(D, h, x)
    assert b.size % 2 == 0 and set(np.unique(b)) <= {0, 1}
    t = D.mpsk_receiver_get_lock_time(h)
    assert D.mpsk_receiver_get_locked(h) == 1 and 0 <= t < 300
    # everything after lock plus a settling margin: 10^4 bits without error
    errors, n = symbol_errors(bits_to_index(b, 4), k, 4, skip=t + 100)
    assert errors == 0 and 2 * n >= 10_000
    # the symbols sit on the diagonals (the mapping convention)
    h2 = own(create(D, freq=0.05))
    z = steps(D, h2, x)[-2000:]
    ang = np.angle(z * np.exp(-1j * np.pi / 4)) % (np.pi / 2)
    assert np.all(np.minimum(ang, np.pi / 2 - ang) < 0.35)
    assert D.mpsk_receiver_get_norm_freq(h) == pytest.approx(0.05, abs=2e-5)


def test_differential_bits_ignore_a_quarter_turn(D, own, qpsk):
    k, x = qpsk
    outs = []
    for turn in (0, 1, 2, 3):
        h = own(create(D, freq=0.05, differential=1))
        outs.append(bits(D, h, (x * np.complex64(1j**turn)).astype(np.complex64)))
    n = min(o.size for o in outs)
    for o in outs[1:]:
        # the first decided symbol depends on the absolute phase; nothing after it
        assert np.array_equal(o[2:n], outs[0][2:n])
    # and the labels are the transmitted phase differences
    d = bits_to_index(outs[0], 4)
    dk = np.diff(k) % 4
    errors, _ = symbol_errors(d[1:], dk, 4, skip=400)
    assert errors == 0


@pytest.mark.parametrize("m", [2, 4, 8])
def test_pull_in_from_a_residual_offset(D, own, m):
    k = np.random.default_rng(m).integers(0, m, 5000)
    x = nrz_mpsk(k, m, 8, freq=0.05 + 1e-4, esn0_db=25, seed=m)
    h = own(create(D, m=m, freq=0.05))
    b = bits(D, h, x)
    assert D.mpsk_receiver_get_locked(h) == 1
    assert D.mpsk_receiver_get_norm_freq(h) == pytest.approx(0.0501, abs=2e-5)
    assert D.mpsk_receiver_get_nco_freq(h) == pytest.approx(0.0501, abs=1e-4)
    errors, _ = symbol_errors(bits_to_index(b, m), k, m, skip=1500)
    assert errors == 0


@pytest.mark.parametrize("agc", [0, 1])
def test_real_input_bpsk(D, own, agc):
    k = np.random.default_rng(5).integers(0, 2, 3000)
    x = nrz_mpsk(k, 2, 20, freq=0.27, real=True)
    h = own(create(D, True, m=2, sps=20.0, freq=0.27, agc=agc))
    assert D.mpsk_receiver_get_m_out(h) == 8
    b = bits(D, h, x)
    assert b.size > 2950
    errors, n = symbol_errors(bits_to_index(b, 2), k, 2, skip=200)
    assert errors == 0 and n > 2700
    assert D.mpsk_receiver_get_locked(h) == 1
    assert D.mpsk_receiver_get_norm_freq(h) == pytest.approx(0.27, abs=1e-5)
    assert D.mpsk_receiver_get_nco_freq(h) == pytest.approx(0.27, abs=2e-4)
    D.mpsk_receiver_set_norm_freq(h, 0.1)
    assert D.mpsk_receiver_get_norm_freq(h) == 0.1 == D.mpsk_receiver_get_nco_freq(h)
    # the complex calls refuse a real-input receiver (and the reverse)
    assert D.mpsk_receiver_steps(h, x.ctypes.data, x.size // 2, np.zeros(100, np.complex64).ctypes.data, 100) == 0
    assert D.mpsk_receiver_bits(h, x.ctypes.data, x.size // 2, np.zeros(100, np.uint8).ctypes.data, 100) == 0
    assert D.mpsk_receiver_steps_max_out(h, 100) == 0 and D.mpsk_receiver_steps_real_max_out(h, 100) > 0


def test_complex_receiver_refuses_the_real_calls(D, own, qpsk):
    h = own(create(D, freq=0.05))
    before = D.blob("mpsk_receiver", h)
    x = np.zeros(4000, np.float32)
    out = np.zeros(4000, np.complex64)
    assert D.mpsk_receiver_steps_real(h, x.ctypes.data, x.size, out.ctypes.data, 4000) == 0
    assert D.mpsk_receiver_bits_real(h, x.ctypes.data, x.size, out.ctypes.data, 4000) == 0
    assert D.mpsk_receiver_bits_real_max_out(h, 100) == 0
    assert D.blob("mpsk_receiver", h) == before


# Without the AGC the timing detector's gain follows the input power: at the
# nominal rate the design decodes from amplitude 0.01 to 3 and fails from 10.
@pytest.mark.parametrize("agc,amps", [(1, [0.01, 0.1, 1.0, 10.0, 100.0]), (0, [0.01, 0.1, 1.0, 3.0])])
def test_amplitude_range(D, own, agc, amps):
    k = np.random.default_rng(7).integers(0, 4, 6000)
    for amp in amps:
        x = nrz_mpsk(k, 4, 8, freq=0.05, esn0_db=20, amp=amp, seed=3)
        h = own(create(D, freq=0.05, agc=agc))
        b = bits(D, h, x)
        errors, n = symbol_errors(bits_to_index(b, 4), k, 4, skip=2500)
        assert errors == 0 and n > 3000, amp
        assert D.mpsk_receiver_get_locked(h) == 1, amp
        if agc:
            assert D.mpsk_receiver_get_agc_gain_db(h) == pytest.approx(-20 * math.log10(amp), abs=3.0)


def test_agc_holds_through_a_gap_of_zeros(D, own):
    # a weak signal, 4000 symbols of exact zeros, the signal again: the
    # symbols after the gap come out at the level they had before it
    k = np.random.default_rng(11).integers(0, 4, 12000)
    x = nrz_mpsk(k, 4, 8, freq=0.05, esn0_db=20, amp=0.01, seed=4)
    gap = np.zeros(4000 * 8, np.complex64)
    h = own(create(D, freq=0.05))
    y0 = steps(D, h, x[:6000 * 8])
    g0 = D.mpsk_receiver_get_agc_gain_db(h)
    ys = steps(D, h, gap)
    assert D.mpsk_receiver_get_agc_gain_db(h) == pytest.approx(g0, abs=0.5)
    y1 = steps(D, h, x[6000 * 8:])
    ref = np.sqrt(np.mean(np.abs(y0[-2000:]) ** 2))
    assert ys.size == 0 or np.max(np.abs(ys)) <= 10 * ref
    assert np.max(np.abs(y1)) <= 10 * ref
    assert np.sqrt(np.mean(np.abs(y1[:1000]) ** 2)) == pytest.approx(ref, rel=0.12)


@pytest.mark.parametrize("pulse", [0, 1])
def test_timing_path_is_the_rate_synchronisers(D, own, pulse):
    """With the carrier loop at bandwidth 0, no AGC and the oscillator at 0,
    BPSK symbols are the stand-alone rate synchroniser's, bit for bit."""
    k = np.random.default_rng(3).integers(0, 2, 800)
    x = nrz_mpsk(k, 2, 10, esn0_db=15, seed=8)
    h = own(create(D, m=2, pulse=pulse, sps=10.0, bank_phases=64, bn_carrier=0.0, agc=0, bn_timing=0.01))
    rs = D.ratesync_create(pulse, 8, D.mpsk_receiver_get_m_out(h), 64, 0, 10.0, 0.35, 0.01, 0.707)
    try:
        ref = np.zeros(x.size, np.complex64)
        ref = ref[: D.ratesync_steps(rs, x.ctypes.data, x.size, ref.ctypes.data, ref.size)]
    finally:
        D.ratesync_destroy(rs)
    z = steps(D, h, x)
    assert z.size > 700 and np.array_equal(z, ref)


# ---- bounds, capacity, splits, reset ----------------------------------------------------------------

@pytest.mark.parametrize("m,sps,real", [(8, 2.0, False), (8, 2.1, False), (4, 8.0, False), (8, 4.5, True)])
def test_max_out_bounds_wild_input(D, own, m, sps, real):
    rng = np.random.default_rng(4)
    h = own(create(D, real, m=m, sps=sps, agc=0, bn_timing=0.2, bn_carrier=0.2))
    for n in [1, 2, 3, 7, 50, 1000, 5000]:
        for scale in (1.0, 1e4, 1e-6):
            if real:
                x = (scale * rng.standard_normal(n)).astype(np.float32)
            else:
                x = (scale * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(np.complex64)
            y = steps(D, h, x)
            bound = (D.mpsk_receiver_steps_real_max_out if real else D.mpsk_receiver_steps_max_out)(h, n)
            assert y.size <= bound
            b = bits(D, h, x)
            bb = (D.mpsk_receiver_bits_real_max_out if real else D.mpsk_receiver_bits_max_out)(h, n)
            assert b.size <= bb and bb == bound * {2: 1, 4: 2, 8: 3}[m]
    assert D.mpsk_receiver_get_dropped(h) == 0


def test_bits_bound_exceeds_the_input_count_for_8psk_at_sps_2(D, own):
    h = own(create(D, m=8, sps=2.0, agc=0))
    k = np.random.default_rng(1).integers(0, 8, 3000)
    x = nrz_mpsk(k, 8, 2, seed=2)
    b = bits(D, h, x)
    assert b.size > x.size  # about 1.5 bits per input sample
    assert D.mpsk_receiver_bits_max_out(h, x.size) >= b.size


def test_capacity_drops_only_the_excess(D, own, qpsk):
    _, x = qpsk
    x = x[:8000]
    whole = bits(D, own(create(D, freq=0.05)), x)
    h = own(create(D, freq=0.05))
    first = bits(D, h, x[:4000], cap=7)
    n_first = bits(D, own(create(D, freq=0.05)), x[:4000]).size
    assert np.array_equal(first, whole[:7])
    assert D.mpsk_receiver_get_dropped(h) == (n_first - 6) // 2  # symbols not wholly written
    assert np.array_equal(bits(D, h, x[4000:]), whole[n_first:])


@pytest.mark.parametrize("real", [False, True])
def test_split_reset_and_restore_give_identical_symbols(D, own, real):
    m = 4
    k = np.random.default_rng(9).integers(0, m, 1500)
    x = nrz_mpsk(k, m, 20, freq=0.11, esn0_db=15, real=real, seed=4)
    kw = dict(sps=20.0, freq=0.11, differential=1)
    h = own(create(D, real, **kw))
    whole = steps(D, h, x)
    assert whole.size > 1400
    D.mpsk_receiver_reset(h)
    assert D.mpsk_receiver_get_lock_time(h) == -1 and D.mpsk_receiver_get_locked(h) == 0
    rng = np.random.default_rng(2)
    parts, i = [], 0
    while i < x.size:
        n = int(rng.integers(0, 70))
        parts.append(steps(D, h, x[i : i + n]))
        i += n
    assert np.array_equal(np.concatenate(parts), whole)
    # restore mid-stream into a receiver tuned elsewhere: it continues exactly
    a = own(create(D, real, **kw))
    cut = 13_337
    first = steps(D, a, x[:cut])
    D.mpsk_receiver_set_norm_freq(a, 0.1101)  # a retune travels in the blob
    blob = D.blob("mpsk_receiver", a)
    rest_a = steps(D, a, x[cut:])
    b = own(create(D, real, **kw))
    assert D.restore("mpsk_receiver", b, blob) == 0
    assert D.mpsk_receiver_get_norm_freq(b) == 0.1101
    assert D.mpsk_receiver_get_lock_time(b) == D.mpsk_receiver_get_lock_time(a)
    assert np.array_equal(steps(D, b, x[cut:]), rest_a)
    assert first.size > 0


def test_blob_layout_and_rejections(D, own, qpsk):
    _, x = qpsk
    a = own(create(D, freq=0.05))
    bits(D, a, x[:9000])
    blob = D.blob("mpsk_receiver", a)
    assert blob[:4] == b"MPSK" and struct.unpack_from("<H", blob, 4)[0] == 7
    assert struct.unpack_from("<d", blob, 16)[0] == 0.05 and blob[24:28] == b"DDC_"
    lp = len(blob) - 360
    assert blob[lp : lp + 4] == b"MRXL" and struct.unpack_from("<HxxI", blob, lp + 4) == (7, 360)
    assert blob[lp + 80 : lp + 84] == b"RSLP" and blob[lp + 296 : lp + 300] == b"LPFL"
    f_corr, last_error, lock, sym_count, have, prev, lock_time, cnt, locked = struct.unpack_from(
        "<dddqQQqII", blob, lp + 16)
    assert lock == D.mpsk_receiver_get_lock(a) and lock_time == D.mpsk_receiver_get_lock_time(a) >= 0
    assert locked == 1 and sym_count > 1000 and last_error == D.mpsk_receiver_get_last_error(a)
    b = own(create(D, freq=0.05))
    bits(D, b, x[:100])
    before = D.blob("mpsk_receiver", b)
    bad_edits = [(0, b"X"), (4, b"\x06"), (8, struct.pack("<I", len(blob) - 1)), (16, struct.pack("<d", math.nan)), (24, b"Q"),
                 (lp, b"Q"), (lp + 16, struct.pack("<d", math.inf)), (lp + 40, struct.pack("<q", -1)),
                 (lp + 48, struct.pack("<Q", 2)), (lp + 56, struct.pack("<Q", 4)),
                 (lp + 64, struct.pack("<q", sym_count)),
                 (lp + 76, struct.pack("<I", 2)), (lp + 80, b"Q"), (lp + 296, b"Q"),
                 (lp + 296 + 16, struct.pack("<d", 0.5))]  # kp that no design gives
    for off, data in bad_edits:
        bad = bytearray(blob)
        bad[off : off + len(data)] = data
        assert D.restore("mpsk_receiver", b, bytes(bad)) == -4, off
        assert D.blob("mpsk_receiver", b) == before
    # a blob of the other kind (real input) or another rate is refused
    r = own(create(D, True, sps=40.0))
    assert D.restore("mpsk_receiver", b, D.blob("mpsk_receiver", r)) == -4
    assert D.restore("mpsk_receiver", r, blob) == -4
    c = own(create(D, sps=8.5))
    assert D.restore("mpsk_receiver", b, D.blob("mpsk_receiver", c)) == -4
    assert D.blob("mpsk_receiver", b) == before
    assert D.restore("mpsk_receiver", b, blob) == 0 and D.blob("mpsk_receiver", b) == blob


def test_set_norm_freq_and_lock_time(D, own, qpsk):
    _, x = qpsk
    h = own(create(D, freq=0.05))
    steps(D, h, x[:20000])
    t = D.mpsk_receiver_get_lock_time(h)
    assert t >= 0
    D.mpsk_receiver_set_norm_freq(h, 0.2)
    assert D.mpsk_receiver_get_norm_freq(h) == 0.2 == D.mpsk_receiver_get_nco_freq(h)
    D.mpsk_receiver_set_norm_freq(h, math.nan)
    assert D.mpsk_receiver_get_norm_freq(h) == 0.2
    steps(D, h, x[20000:])  # far off frequency: lock drops, lock_time stays
    assert D.mpsk_receiver_get_locked(h) == 0 and D.mpsk_receiver_get_lock_time(h) == t
    D.mpsk_receiver_reset(h)
    assert D.mpsk_receiver_get_lock_time(h) == -1


def test_null_handles_and_empty_calls(D, own):
    for name in ["steps", "steps_real", "bits", "bits_real"]:
        assert getattr(D, "mpsk_receiver_" + name)(None, None, 0, None, 0) == 0
    assert D.mpsk_receiver_state_bytes(None) == 0 and D.restore("mpsk_receiver", None, b"x" * 16) == -4
    D.mpsk_receiver_destroy(None)
    h = own(create(D))
    x = np.ones(100, np.complex64)
    assert D.mpsk_receiver_steps(h, x.ctypes.data, 100, None, 0) == 0  # consumed, nothing written


# ---- telemetry ---------------------------------------------------------------------------------------

OWN = ["lock", "car.e", "car.freq", "car.nco", "car.locked", "sym.i", "sym.q"]
SYNC = ["sync.e", "sync.ctrl", "sync.rate", "sync.lock", "sync.locked", "sync.mu"]


@pytest.mark.parametrize("prefix,agc", [(b"rx0", 1), (None, 1), (b"rx0", 0)])
def test_telemetry_names_and_records(D, kelvo_lib, own, qpsk, prefix, agc):
    T = Ring(kelvo_lib)
    ring = T.create(1 << 16)
    try:
        h = own(create(D, freq=0.05, agc=agc))
        assert D.mpsk_receiver_set_telemetry(h, ring, prefix, 1) == 0
        p = (prefix or b"rx").decode()
        names = OWN + SYNC + (["agc.gain_db", "agc.level_db"] if agc else [])
        got = [T.probe_name(ring, i).decode() for i in range(T.probe_count(ring))]
        assert got == [f"{p}.{n}" for n in names]
        z = steps(D, h, qpsk[1][:4000])
        rec = T.records(ring)
        sym = rec[rec["probe"] < 13]
        assert list(sym["probe"][:13]) == list(range(13))
        assert sym.size == 13 * z.size
        assert sym["value"][-8] == z[-1].real and sym["value"][-7] == z[-1].imag
        # detached: nothing more is emitted
        assert D.mpsk_receiver_set_telemetry(h, None, None, 1) == 0
        steps(D, h, qpsk[1][4000:6000])
        assert T.records(ring).size == 0
    finally:
        T.destroy(ring)


def test_telemetry_failures_leave_nothing_bound(D, kelvo_lib, own, qpsk):
    T = Ring(kelvo_lib)
    ring = T.create(1 << 16)
    try:
        h = own(create(D, freq=0.05))
        # decimation 0; "<prefix>.sync.locked" too long while the receiver's
        # own names fit; the AGC's "<prefix>.agc.level_db" too long while
        # everything before fits: each leaves nothing bound
        for prefix, decim in [(b"rx", 0), (b"p" * 20, 1), (b"q" * 19, 1)]:
            if decim:  # a failure after the first step also undoes an earlier binding
                assert D.mpsk_receiver_set_telemetry(h, ring, b"ok", 1) == 0
            assert D.mpsk_receiver_set_telemetry(h, ring, prefix, decim) == -4
            steps(D, h, qpsk[1][:800])
            assert T.records(ring).size == 0, prefix
    finally:
        T.destroy(ring)


# ---- bit error rate ----------------------------------------------------------------------------------

@pytest.mark.parametrize("m,n_sym", [(2, 240_000), (4, 120_000)])
def test_ber_at_6_db_within_half_a_db_of_coherent_theory(D, own, m, n_sym):
    """Gray-coded BPSK and QPSK have the bit error rate Q(sqrt(2 Eb/N0)).
    Measured implementation loss at Eb/N0 6 dB with carrier and timing
    bandwidths 0.002: about 0.23 dB (BPSK) and 0.17 dB (QPSK); with the
    continuous receiver's 0.01 / 0.005 about 0.43 and 0.30 dB."""
    from scipy.special import erfc, erfcinv

    from mpsk_signal import gray

    nb = {2: 1, 4: 2}[m]
    ebn0 = 6.0
    k = np.random.default_rng(20 + m).integers(0, m, n_sym)
    x = nrz_mpsk(k, m, 8, freq=0.05, esn0_db=ebn0 + 10 * np.log10(nb), seed=30 + m)
    h = own(create(D, m=m, freq=0.05, bn_carrier=0.002, bn_timing=0.002))
    rk = bits_to_index(bits(D, h, x), m)
    lag, rot = align(rk, k, m, tail=4000)
    i = np.arange(2000, rk.size)
    j = i + lag
    ok = (j >= 0) & (j < k.size)
    diff = gray((k[j[ok]] + rot) % m) ^ gray(rk[i[ok]])
    errors = sum(int(((diff >> q) & 1).sum()) for q in range(nb))
    ber = errors / (ok.sum() * nb)
    theory = 0.5 * erfc(np.sqrt(10 ** (ebn0 / 10)))
    assert errors > 300  # enough for the 0.5 dB statement (relative spread about 6%)
    loss_db = ebn0 - 10 * np.log10(erfcinv(2 * ber) ** 2)
    assert -0.5 < loss_db < 0.5, (ber, theory, loss_db)
    print(f"M={m}: BER {ber:.3e} (theory {theory:.3e}), loss {loss_db:.2f} dB")
