"""Despreader: joint carrier and code tracking, bit synchronisation, the
state blob, telemetry and the Python class."""
import gc
import struct

import numpy as np
import pytest
from scipy import special

from dsss_signal import dsss
from halvex import kelvo, telemetry
from halvex import testsignal as ts
from hxtest import SANITIZED

C31, C127, C1023 = ts.gold(5, 3), ts.gold(7, 3), ts.gold(10, 3)
NAN = float("nan")


def data_bits(n, seed=5):
    return np.random.default_rng(seed).integers(0, 2, n).astype(np.uint8)


def agree_up_to_inversion(bits, ref):
    return min(np.count_nonzero(bits != ref), np.count_nonzero(bits == ref))


# ---- the examples of the interface ------------------------------------------------------


def test_prompts_sizes_and_defaults():
    x = np.tile(np.repeat(1.0 - 2.0 * C31, 2), 20).astype(np.complex64)
    with kelvo.Despreader(C31, sps=2) as d:
        assert len(d.steps(x)) >= 19
        assert d.state_bytes() == 768 and d.steps_max_out() == 0 and d.bits_max_out() == 0
        assert d.bn_carrier == 0.05 and d.bn_code == 0.1 / 31 and d.bit_phase == 0
    assert kelvo.Despreader.__doc__ == "Create a despreader (COPIES code).\n"
    assert kelvo.Despreader(C31, periods_per_bit=5).state_bytes() == 768 + 40
    with pytest.raises(MemoryError, match="despreader_create returned NULL"):
        kelvo.Despreader(np.zeros(0, np.uint8))


def test_data_in_prompt_signs_bits_and_reset():
    data = data_bits(200)
    x = dsss(C31, 4, 200, data=data, phase=0.0)
    d = kelvo.Despreader(C31, sps=4)
    p = d.steps(x)
    # chip 0 is +1: bit 0 gives a positive prompt when the carrier phase is 0
    assert agree_up_to_inversion((p.real < 0).astype(np.uint8), data[: len(p)]) == 0
    d.reset()
    b = d.bits(x)
    assert agree_up_to_inversion(b, data[: len(b)]) == 0
    # the despreader's own polarity: 1 for a non-negative real part
    assert np.array_equal(b, (p.real >= 0).astype(np.uint8))
    d.reset()
    assert np.array_equal(d.bits(x), b)


def test_lock_configuration():
    d = kelvo.Despreader(C31, sps=2)
    with pytest.raises(ValueError, match=r"^configure_code_lock failed \(rc=-4\)$"):
        d.configure_code_lock(2.0, 20)
    d.configure_code_lock(1e-3, 20)
    assert d.code_locked is False
    d.configure_carrier_lock(0.9, 0.8, 4, 16)
    x = dsss(C31, 2, 400)
    d.steps(x)
    assert d.carrier_locked is True and d.code_locked is True


def test_norm_freq_reseeds_and_becomes_the_reset_frequency():
    x = dsss(C31, 2, 300, f=1e-3)
    d = kelvo.Despreader(C31, sps=2)
    d.steps(x)
    assert d.carrier_locked and d.lock_metric > 0.9
    d.norm_freq = 1e-3
    assert d.norm_freq == 1e-3 and d.lock_metric == 0.0 and not d.carrier_locked
    d.steps(x)
    d.reset()
    assert d.norm_freq == 1e-3 and d.lock_metric == 0.0


@pytest.mark.parametrize("name, bad", [("norm_freq", NAN), ("norm_freq", float("inf")), ("bn_carrier", NAN),
                                       ("bn_carrier", -0.1), ("bn_code", NAN), ("bn_code", 0.5)])
def test_setters_refuse_values_that_would_break_the_loops(name, bad):
    d = kelvo.Despreader(C31, sps=2)
    old = getattr(d, name)
    with pytest.raises(ValueError, match=name):
        setattr(d, name, bad)
    assert getattr(d, name) == old
    # the loops still track
    data = data_bits(100)
    b = d.bits(dsss(C31, 2, 100, data=data))
    assert agree_up_to_inversion(b[10:], data[10 : len(b)]) == 0


# ---- the code loop's stable range -----------------------------------------------------


def test_code_bandwidth_follows_the_code_length():
    assert kelvo.Despreader(C31[:15]).bn_code == 0.005
    assert kelvo.Despreader(C127).bn_code == 0.1 / 127
    d = kelvo.Despreader(C1023)
    assert d.bn_code == 0.1 / 1023
    with pytest.raises(ValueError, match="stable range"):
        kelvo.Despreader(C1023, bn_code=0.005)
    with pytest.raises(ValueError, match="bn_code"):
        d.bn_code = 1.01 / 1023
    d.bn_code = 1.0 / 1023
    assert d.bn_code == 1.0 / 1023


@pytest.mark.parametrize("code, sps, snr_db, n_periods, f", [
    (C1023, 2, -15.0, 3000, 1e-5),
    (C127, 4, -10.0, 6000, 5e-5),
    (C31, 4, -5.0, 15000, 2e-4),
])
def test_joint_tracking_from_carrier_and_code_offsets(code, sps, snr_db, n_periods, f):
    """Both loops pull in from a carrier offset (seeded at 0) and a 0.3-chip
    code offset at a per-sample SNR far below 0 dB, with the default loop
    settings; the data come out error-free up to inversion."""
    L = len(code)
    data = data_bits(n_periods, seed=L)
    x = dsss(code, sps, n_periods, f=f, delay=0.3, data=data, snr_db=snr_db, seed=L + 1)
    d = kelvo.Despreader(code, sps=sps)
    b = np.concatenate([d.bits(blk) for blk in np.array_split(x, 7)])
    assert d.carrier_locked and d.code_locked
    # frequency error: a small fraction of the carrier loop's bandwidth in cycles/sample
    bw = d.bn_carrier / (sps * L)
    assert abs(d.norm_freq - f) < 0.05 * bw
    skip = n_periods // 3
    assert agree_up_to_inversion(b[skip:], data[skip : len(b)]) == 0
    # the code loop sits on the signal's code phase (mid-sample positions);
    # with its damping of about zeta / sqrt(L) a long code's loop is still
    # ringing down from the 0.3-chip offset
    err = (d.code_phase - (L - 0.3 - 0.5 / sps) + L / 2) % L - L / 2
    assert abs(err) < 0.4


@pytest.mark.parametrize("ppb, edge", [(5, 2), (4, 0), (8, 7)])
def test_bit_synchronisation_with_edges_off_the_period_grid(ppb, edge):
    nbits = 120
    data = data_bits(nbits, seed=ppb)
    # the first bit is cut: the stream starts `edge` periods before a bit edge
    per_period = np.repeat(data, ppb)[ppb - edge :] if edge else np.repeat(data, ppb)
    n_periods = len(per_period)
    x = dsss(C31, 2, n_periods, data=per_period, ppb=1, snr_db=-3.0, seed=3)
    d = kelvo.Despreader(C31, sps=2, periods_per_bit=ppb)
    b = d.bits(x)
    assert d.bit_phase == edge % ppb
    ref = data[1:] if edge else data
    # bits before the histogram settles may be cut; the rest are exact
    tail = 60
    assert agree_up_to_inversion(b[-tail:], ref[len(b) - tail : len(b)]) == 0
    assert len(b) >= nbits - 10


def _ber_run(code, sps, ebn0_db, n_periods, seed):
    """Bit error rate (up to inversion) after the pull-in from a 0.3-chip code
    offset; the signal is made in blocks to keep memory small."""
    L = len(code)
    snr_db = ebn0_db - 10 * np.log10(L * sps)
    data = data_bits(n_periods, seed=seed)
    d = kelvo.Despreader(code, sps=sps)
    bits = []
    for c in range(0, n_periods, 2000):
        x = dsss(code, sps, min(2000, n_periods - c), data=data[c : c + 2000], delay=0.3, snr_db=snr_db,
                 seed=seed + c, phase=0.0)
        bits.append(d.bits(x))
    b = np.concatenate(bits)
    # second half, in frames of 1000 bits each resolved up to inversion (the
    # carrier loop's pi ambiguity, which a frame's sync word resolves)
    half = len(b) // 2 // 1000 * 1000
    frames = range(half, len(b) - 999, 1000)
    errors = sum(agree_up_to_inversion(b[i : i + 1000], data[i : i + 1000]) for i in frames)
    return errors / (1000 * len(frames)), d


@pytest.mark.slow
@pytest.mark.skipif(SANITIZED, reason="statistical")
@pytest.mark.parametrize("code, sps, ebn0_db, n_periods, max_loss_db", [
    (C1023, 2, 4.5, 12000, 1.0),
    (C127, 4, 4.5, 40000, 1.0),
    (C127, 4, 6.0, 40000, 1.0),
])
def test_bit_error_rate_against_coherent_bpsk(code, sps, ebn0_db, n_periods, max_loss_db):
    """With the default bandwidths both loops hold lock at a low Eb/N0 and the
    bit error rate stays within a fraction of a dB of coherent BPSK
    (Q(sqrt(2 Eb/N0))): the implementation loss (code and carrier jitter)
    measured about 0.4 dB at L = 1023, sps 2 and 0.65 dB at L = 127, sps 4."""
    ber, d = _ber_run(code, sps, ebn0_db, n_periods, seed=len(code) + int(ebn0_db))
    assert d.code_locked and d.carrier_locked
    loss = ebn0_db - 10 * np.log10(special.erfcinv(2 * ber) ** 2)
    print(f"L={len(code)} sps={sps} Eb/N0={ebn0_db} dB: BER {ber:.2e}, implementation loss {loss:.2f} dB")
    assert loss < max_loss_db


# ---- streaming and the state blob ---------------------------------------------------------


@pytest.mark.parametrize("ppb", [1, 3])
def test_block_splits_and_checkpoint_mid_period(ppb):
    x = dsss(C127, 2, 120, f=3e-5, delay=0.2, data=data_bits(40), ppb=3, snr_db=-5.0)
    ref = kelvo.Despreader(C127, sps=2, periods_per_bit=ppb)
    whole_p = ref.steps(x)
    ref.reset()
    whole_b = ref.bits(x)
    cuts = np.sort(np.random.default_rng(1).choice(len(x), 12, replace=False))
    for method, whole in (("steps", whole_p), ("bits", whole_b)):
        d = kelvo.Despreader(C127, sps=2, periods_per_bit=ppb)
        parts = []
        for blk in np.split(x, cuts):
            parts.append(getattr(d, method)(blk))
            # hand over to a fresh object at every cut (mid-period)
            fresh = kelvo.Despreader(C127, sps=2, periods_per_bit=ppb)
            fresh.set_state(d.get_state())
            assert fresh.get_state() == d.get_state()
            d = fresh
        assert np.array_equal(np.concatenate(parts), whole)


def _blob(code=C127, sps=2, **kw):
    d = kelvo.Despreader(code, sps=sps, **kw)
    d.steps(dsss(code, sps, 3, delay=0.2)[:-7])
    return d.get_state()


def _patch(blob, offset, fmt, value):
    b = bytearray(blob)
    struct.pack_into(fmt, b, offset, value)
    return bytes(b)


TAIL = 16 + 232 + 480  # start of the bit synchroniser's fields


@pytest.mark.parametrize("blob", [
    pytest.param(lambda: _blob(code=C31), id="other code length"),
    pytest.param(lambda: _blob(sps=4), id="other sps"),
    pytest.param(lambda: _patch(_blob(), 16, "4s", b"XXXX"), id="carrier tag"),
    pytest.param(lambda: _patch(_blob(), 16 + 232, "4s", b"XXXX"), id="code tag"),
    pytest.param(lambda: _patch(_blob(), TAIL + 8, "<Q", 1), id="bit phase"),
    pytest.param(lambda: _patch(_blob(), TAIL + 36, "<i", 2), id="have_sign"),
    pytest.param(lambda: _patch(_blob(), 0, "4s", b"DSPQ"), id="outer tag"),
])
def test_rejected_blob_leaves_the_object_untouched(blob):
    x = dsss(C127, 2, 40, f=2e-5, delay=0.4, data=data_bits(40), snr_db=0.0)
    a, b = kelvo.Despreader(C127, sps=2), kelvo.Despreader(C127, sps=2)
    a.steps(x[:5000])
    b.steps(x[:5000])
    with pytest.raises(ValueError, match="set_state rejected the blob"):
        a.set_state(blob())
    assert a.get_state() == b.get_state()
    assert np.array_equal(a.steps(x[5000:]), b.steps(x[5000:]))
    a.reset()
    b.reset()
    assert np.array_equal(a.steps(x), b.steps(x))


# ---- telemetry ------------------------------------------------------------------------------


def test_telemetry_probes_records_and_detach():
    x = dsss(C31, 2, 50)
    with telemetry.Ring(4096) as ring:
        d = kelvo.Despreader(C31, sps=2)
        d.set_telemetry(ring, "ch0")
        assert ring.probes() == ["ch0.car.lock", "ch0.car.e", "ch0.car.freq", "ch0.car.locked",
                                 "ch0.code.e", "ch0.code.rate", "ch0.code.lock", "ch0.code.locked"]
        n = len(d.steps(x))
        rec = ring.read()
        assert len(rec) == 8 * n and len(rec) % 8 == 0
        assert np.array_equal(rec["probe"][:8], np.arange(8))
        assert ring.attachments == 1
        with pytest.raises(RuntimeError, match="attached"):
            ring.close()
        d.set_telemetry(None, "ch0")
        assert ring.attachments == 0
        d.steps(x)
        assert len(ring.read()) == 0


def test_telemetry_failures_keep_the_previous_binding():
    x = dsss(C31, 2, 10)
    with telemetry.Ring(4096) as a, telemetry.Ring(4096) as b:
        d = kelvo.Despreader(C31, sps=2)
        d.set_telemetry(a, "ch0", 2)
        # "<20 chars>.car.locked" fits in 31 characters, "<20>.code.locked" does not
        for prefix in ("p" * 20, "q" * 27):
            with pytest.raises(ValueError, match=r"^set_telemetry failed \(rc=-4\)$"):
                d.set_telemetry(b, prefix)
            assert b.attachments == 0 and a.attachments == 1
        with pytest.raises(ValueError, match=r"rc=-4"):
            d.set_telemetry(b, "ok", 0)
        with pytest.raises(ValueError, match="(?i)capsule"):
            d.set_telemetry(object.__new__(type("Fake", (), {"_capsule": None})), "x")
        n = len(d.steps(x))
        rec = a.read()
        assert sorted(set(rec["probe"].tolist())) == list(range(8))
        assert len(rec) == 8 * (n // 2)
        assert len(b.read()) == 0
        d.destroy()
        assert a.attachments == 0


def test_dropping_the_ring_owner_while_attached():
    x = dsss(C31, 2, 30)
    ring = telemetry.Ring(64)
    d = kelvo.Despreader(C31, sps=2)
    d.set_telemetry(ring, "ch0")
    d.set_telemetry(ring._capsule, "ch1")  # a bare capsule: its owner is found and kept too
    del ring
    gc.collect()
    # the despreader keeps the ring alive: writing to it stays safe
    for _ in range(3):
        assert len(d.steps(x)) >= 29
    d.destroy()
    gc.collect()


def test_ring_attach_that_destroys_the_despreader():
    """The ring owner's attach() runs Python code: the despreader is looked up
    again after it, and the attachment taken is released."""
    d = kelvo.Despreader(C31, sps=2)

    class Hostile(telemetry.Ring):
        def attach(self):
            super().attach()
            d.destroy()

    ring = Hostile(64)
    with pytest.raises(RuntimeError, match="^destroyed$"):
        d.set_telemetry(ring, "ch0")
    assert ring.attachments == 0
    ring.close()


def test_non_finite_input_does_not_crash_and_reset_recovers():
    x = dsss(C31, 2, 60)
    d = kelvo.Despreader(C31, sps=2)
    bad = x.copy()
    bad[100:140] = np.nan
    bad[300] = np.inf
    d.steps(bad)
    assert 0.0 <= d.code_phase < 31
    d.reset()
    ref = kelvo.Despreader(C31, sps=2)
    assert np.array_equal(d.steps(x), ref.steps(x))
