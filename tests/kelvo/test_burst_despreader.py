"""Burst despreader: payload despreading, the preamble, burst statistics
against theory, streaming, the state blob and the Python class."""
import ctypes
import struct

import numpy as np
import pytest

from dsss_signal import dsss
from halvex import detection, kelvo
from halvex import testsignal as ts
from hxtest import SANITIZED, native, proto

C31 = ts.gold(5, 3)
ACQ = ts.gold(7, 5)[:128]
NAN = float("nan")


def bits_of(n, seed=0):
    return np.random.default_rng(seed).integers(0, 2, n).astype(np.uint8)


def errors_up_to_inversion(b, ref):
    return min(np.count_nonzero(b != ref), np.count_nonzero(b == ref))


def burst(data, f=0.0, phase=0.2, acq_reps=0, sps=4, snr_db=None, seed=0):
    """acq_reps periods of ACQ, then one C31 period per data bit (chip 0 = +1, bit 0 = +1)."""
    chips = [np.tile(1.0 - 2.0 * ACQ, acq_reps)]
    chips += [(1.0 - 2.0 * C31) * (1.0 - 2.0 * b) for b in data]
    c = np.repeat(np.concatenate(chips), sps)
    n = np.arange(len(c))
    x = c * np.exp(2j * np.pi * (f * n + phase))
    if snr_db is not None:
        rng = np.random.default_rng(seed)
        s = 10 ** (-snr_db / 20) / np.sqrt(2)
        x = x + s * (rng.normal(size=len(n)) + 1j * rng.normal(size=len(n)))
    return x.astype(np.complex64)


def test_thirty_symbols_noiseless():
    data = bits_of(30)
    d = kelvo.BurstDespreader(C31, sf=31, sps=4)
    assert d.state_bytes() == 296 and d.steps_max_out() == 0 and d.bits_max_out() == 0
    assert kelvo.BurstDespreader.__doc__ == "Create a burst despreader instance.\n"
    b = d.bits(burst(data, phase=0.0))
    assert len(b) == 30 and errors_up_to_inversion(b, data) == 0
    # the stated polarity: 1 for a non-negative real part, so bit 0 (+1) reads 1 here
    assert np.array_equal(b, 1 - data)
    assert round(d.lock_metric, 3) == 1.0 and d.stat_n == 30
    # no quadrature noise at all: the statistic has no reference
    assert d.lock_stat == 0.0 and d.snr_est == 0.0


@pytest.mark.parametrize("seed_via", ["constructor", "property"])
@pytest.mark.parametrize("f", [0.0, 0.005, -0.003])
def test_preamble_then_forty_symbols_with_seeded_doppler(f, seed_via):
    data = bits_of(40, seed=3)
    x = burst(data, f=f, acq_reps=4, snr_db=0.0, seed=4)
    if seed_via == "constructor":
        d = kelvo.BurstDespreader(C31, sf=31, sps=4, init_norm_freq=f)
        d.set_acq(ACQ, 4)
    else:
        d = kelvo.BurstDespreader(C31, sf=31, sps=4)
        d.set_acq(ACQ, 4)
        d.norm_freq = f
    b = d.bits(x)
    assert len(b) == 40  # the preamble emits nothing
    assert errors_up_to_inversion(b, data) == 0
    assert abs(d.norm_freq - f) < 2e-4
    if seed_via == "property":
        return  # reset returns to the constructor's frequency
    # reset re-arms the preamble and the statistics start again
    d.reset()
    assert d.stat_n == 0 and d.lock_metric == 0.0 and d.snr_est == 0.0 and d.lock_stat == 0.0
    assert np.array_equal(d.bits(x), b)


def test_block_splits_across_the_preamble_switch_and_checkpoints():
    data = bits_of(40, seed=5)
    x = burst(data, f=0.002, acq_reps=4, snr_db=-3.0, seed=6)

    def fresh():
        d = kelvo.BurstDespreader(C31, sf=31, sps=4, init_norm_freq=0.002, init_chip_phase=0.1)
        d.set_acq(ACQ, 4)
        return d

    whole = fresh().steps(x)
    assert len(whole) == 40
    switch = 4 * 128 * 4
    cuts = sorted({switch - 3, switch + 1, 7, 3000, 4000, len(x) - 5}
                  | set(np.random.default_rng(2).choice(len(x), 10).tolist()))
    d, parts = fresh(), []
    for blk in np.split(x, cuts):
        parts.append(d.steps(blk))
        e = fresh()
        e.set_state(d.get_state())
        assert e.get_state() == d.get_state()
        d = e
    assert np.array_equal(np.concatenate(parts), whole)


def test_capacity_one_stops_after_the_symbol():
    lib = native(kelvo)
    vp, sz = ctypes.c_void_p, ctypes.c_size_t
    create = proto(lib, "burst_despreader_create", vp, vp, ctypes.c_uint64, ctypes.c_uint64, ctypes.c_uint64,
                   ctypes.c_double, ctypes.c_double, ctypes.c_double, ctypes.c_double)
    steps = proto(lib, "burst_despreader_steps", sz, vp, vp, sz, vp, sz)
    destroy = proto(lib, "burst_despreader_destroy", None, vp)
    data = bits_of(10)
    x = burst(data)
    ref = kelvo.BurstDespreader(C31, sf=31, sps=4).steps(x)
    h = create(C31.ctypes.data, 31, 31, 4, 0.0, 0.0, 0.05, 0.01)
    try:
        out = np.zeros(len(x), np.complex64)
        assert steps(h, x.ctypes.data, len(x), out.ctypes.data, 1) == 1
        assert out[0] == ref[0]
        rest = x[124:]
        got = steps(h, rest.ctypes.data, len(rest), out.ctypes.data, len(out))
        assert got == 9 and np.array_equal(out[:9], ref[1:])
    finally:
        destroy(h)


@pytest.mark.parametrize("kw", [dict(sps=1), dict(sf=32), dict(sf=0), dict(init_norm_freq=NAN),
                                dict(init_chip_phase=float("inf")), dict(bn_carrier=-1.0)])
def test_invalid_construction(kw):
    args = dict(sf=31, sps=4)
    args.update(kw)
    with pytest.raises(MemoryError, match="burst_despreader_create returned NULL"):
        kelvo.BurstDespreader(C31, **args)


@pytest.mark.parametrize("name, bad", [("norm_freq", NAN), ("norm_freq", float("inf")), ("bn_carrier", NAN),
                                       ("bn_code", -0.5)])
def test_setters_refuse_values_that_would_break_the_loops(name, bad):
    d = kelvo.BurstDespreader(C31, sf=31, sps=4)
    old = getattr(d, name)
    with pytest.raises(ValueError, match=name):
        setattr(d, name, bad)
    assert getattr(d, name) == old
    data = bits_of(20)
    assert errors_up_to_inversion(d.bits(burst(data)), data) == 0


def test_set_acq_disables_and_rearms():
    data = bits_of(20)
    x = burst(data, acq_reps=2)
    d = kelvo.BurstDespreader(C31, sf=31, sps=4)
    d.set_acq(ACQ, 2)
    assert errors_up_to_inversion(d.bits(x), data) == 0
    d.set_acq(np.zeros(0, np.uint8), 2)  # disabled
    d.reset()
    assert len(d.bits(burst(data))) == 20
    d.set_acq(ACQ, 0)
    d.reset()
    assert len(d.bits(burst(data))) == 20


def test_long_burst_keeps_its_carrier_phase():
    """10^7 rad of carrier phase with frozen loops: the oscillator stays on
    the signal (a single-precision phase would be off by about 0.5 rad)."""
    f = 0.4
    n_sym = 32500  # 4 million samples, 2 pi f n > 1e7 rad
    data = np.zeros(n_sym, np.uint8)
    x = burst(data, f=f, phase=0.0)
    d = kelvo.BurstDespreader(C31, sf=31, sps=4, init_norm_freq=f, bn_carrier=0.0, bn_code=0.0)
    p = d.steps(x)
    assert len(p) == n_sym
    assert np.max(np.abs(np.angle(p[-100:]))) < 1e-3


@pytest.mark.parametrize("bad", [
    pytest.param(dict(code_phase=-1e9), id="negative code phase"),
    pytest.param(dict(code_phase=1e9), id="huge code phase"),
])
def test_crafted_code_phase_reads_inside_the_code(bad):
    """A blob's code phase far outside the period is accepted (it is finite)
    and reads the code's end chips; nothing is read outside the code."""
    d = kelvo.BurstDespreader(C31, sf=31, sps=4)
    blob = bytearray(d.get_state())
    off = 16 + 80 + 96 + 16  # code_phase
    struct.pack_into("<d", blob, off, bad["code_phase"])
    d.set_state(bytes(blob))
    d.steps(burst(bits_of(5)))
    d = kelvo.BurstDespreader(C31, sf=31, sps=4, init_chip_phase=-7.5)
    d.steps(burst(bits_of(5)))


@pytest.mark.parametrize("rate", [-3.0, 40.0])
def test_diverged_code_loop_stays_inside_the_code(rate):
    """A code loop run away to a negative or huge rate (here from a blob)
    moves the code phase far outside the period: the chips read are clamped
    to the code, and non-finite input leaves the loops finite."""
    d = kelvo.BurstDespreader(C31, sf=31, sps=4)
    blob = bytearray(d.get_state())
    struct.pack_into("<d", blob, 16 + 128 + 16, rate - 1.0)  # code integrator
    struct.pack_into("<d", blob, 16 + 176 + 24, rate)  # code rate
    d.set_state(bytes(blob))
    rng = np.random.default_rng(0)
    d.steps((rng.normal(size=20000) + 1j * rng.normal(size=20000)).astype(np.complex64))
    d.steps(np.full(1000, np.nan, np.complex64))
    assert np.isfinite(d.code_phase) and np.isfinite(d.norm_freq)


def test_code_bandwidth_follows_the_spreading_factor():
    assert kelvo.BurstDespreader(C31, sf=8, sps=4).bn_code == 0.01
    assert kelvo.BurstDespreader(C31, sf=31, sps=4).bn_code == 0.1 / 31
    d = kelvo.BurstDespreader(ts.gold(10, 3), sf=1023, sps=4)
    assert d.bn_code == 0.1 / 1023
    with pytest.raises(ValueError, match="stable range"):
        kelvo.BurstDespreader(ts.gold(10, 3), sf=1023, sps=4, bn_code=0.01)
    with pytest.raises(ValueError, match="bn_code"):
        d.bn_code = 1.01 / 1023
    for bad in (NAN, -0.5):
        with pytest.raises(ValueError, match="stable range"):
            kelvo.BurstDespreader(C31, sf=31, sps=4, bn_code=bad)


@pytest.mark.parametrize("sf", [127, 1023])
def test_long_spreading_factor_tracks_at_low_snr(sf):
    """With the default bandwidths a long code holds lock from a 0.3-chip
    offset at an Eb/N0 of 6 dB (0.01 diverges at sf = 1023)."""
    code = ts.gold(7, 3) if sf == 127 else ts.gold(10, 3)
    data = bits_of(1500, seed=sf)
    x = dsss(code, 4, 1500, data=data, delay=0.3, snr_db=6.0 - 10 * np.log10(sf * 4), seed=1, phase=0.0)
    d = kelvo.BurstDespreader(code, sf=sf, sps=4)
    b = d.bits(x)
    # the last 500 symbols (a long code's loop rings down slowly: damping about 0.707 / sqrt(sf))
    frames = [errors_up_to_inversion(b[i : i + 100], data[i : i + 100]) for i in range(1000, 1400, 100)]
    assert np.mean(frames) / 100 < 0.06  # lock held (coherent BPSK: 2.4e-3; a lost lock gives 0.5)
    err = (d.code_phase - (sf - 0.3) + sf / 2) % sf - sf / 2
    assert abs(err) < 0.5


def _blob(**kw):
    args = dict(sf=31, sps=4)
    args.update(kw)
    d = kelvo.BurstDespreader(C31[:args.pop("L", 31)], **args)
    d.steps(burst(bits_of(3))[:300])
    return d.get_state()


@pytest.mark.parametrize("make", [
    pytest.param(lambda: _blob(sf=30, L=30), id="other sf"),
    pytest.param(lambda: _blob(sps=2), id="other sps"),
    pytest.param(lambda: bytes(bytearray(b"BDSQ") + _blob()[4:]), id="tag"),
    pytest.param(lambda: bytes(struct.pack_into("<Q", b := bytearray(_blob()), 16 + 64, 3) or b), id="preamble without code"),
    pytest.param(lambda: bytes(struct.pack_into("<d", b := bytearray(_blob()), 16 + 176, NAN) or b), id="NaN phase"),
    pytest.param(lambda: bytes(struct.pack_into("<d", b := bytearray(_blob()), 16 + 80 + 8, 1.0) or b), id="bad gains"),
])
def test_rejected_blob_leaves_the_object_untouched(make):
    x = burst(bits_of(12), f=1e-3, snr_db=0.0)
    a, b = kelvo.BurstDespreader(C31, sf=31, sps=4), kelvo.BurstDespreader(C31, sf=31, sps=4)
    a.steps(x[:700])
    b.steps(x[:700])
    with pytest.raises(ValueError, match="set_state rejected the blob"):
        a.set_state(make())
    assert a.get_state() == b.get_state()
    assert np.array_equal(a.steps(x[700:]), b.steps(x[700:]))


# ---- statistics against theory ---------------------------------------------------------------


@pytest.mark.parametrize("snr_db", [-10.0, -5.0])
def test_snr_estimate_is_unbiased(snr_db):
    """snr_est estimates the despread symbol's A^2 / sigma^2 per component:
    2 sf sps A^2 / N0 for a per-sample SNR A^2 / N0."""
    ests = []
    for s in range(12):
        data = bits_of(400, seed=s)
        # carrier phase known (the statistics are cumulative: a pull-in transient would count)
        x = burst(data, f=2e-4, phase=0.0, snr_db=snr_db, seed=100 + s)
        d = kelvo.BurstDespreader(C31, sf=31, sps=4, init_norm_freq=2e-4, bn_carrier=0.01, bn_code=0.005)
        d.steps(x)
        ests.append(d.snr_est)
    theory = 2 * 31 * 4 * 10 ** (snr_db / 10)
    assert np.mean(ests) == pytest.approx(theory, rel=0.1)


@pytest.mark.slow
@pytest.mark.skipif(SANITIZED, reason="statistical")
@pytest.mark.parametrize("bn_carrier, bn_code", [(0.0, 0.0), (0.01, 0.01)])
def test_lock_stat_false_lock_rate_on_noise(bn_carrier, bn_code):
    """lock_stat^2 / stat_n ~ F(stat_n, stat_n) on noise: the det_threshold_f
    gate gives its false-lock rate."""
    pfa, trials, n_sym = 0.05, 1500, 50
    rng = np.random.default_rng(11)
    d = kelvo.BurstDespreader(C31, sf=31, sps=4, bn_carrier=bn_carrier, bn_code=bn_code)
    hits = 0
    for _ in range(trials):
        x = (rng.normal(size=n_sym * 124) + 1j * rng.normal(size=n_sym * 124)).astype(np.complex64)
        d.reset()
        d.steps(x)
        n = d.stat_n
        hits += d.lock_stat > np.sqrt(n * detection.det_threshold_f(pfa, n))
    sigma = np.sqrt(pfa * (1 - pfa) / trials)
    assert abs(hits / trials - pfa) < 3.5 * sigma


@pytest.mark.slow
@pytest.mark.skipif(SANITIZED, reason="statistical")
def test_bit_error_rate_against_coherent_bpsk():
    """sf 31, sps 4 at an Eb/N0 of 6 dB, carrier phase and code phase seeded:
    the implementation loss against coherent BPSK (Q(sqrt(2 Eb/N0))), with the
    burst's pi ambiguity resolved per frame of 1000 bits, measured 0.5 dB."""
    from scipy import special

    ebn0_db, n = 6.0, 100000
    d = kelvo.BurstDespreader(C31, sf=31, sps=4, bn_carrier=0.01)
    bits, ref = [], []
    for c in range(0, n, 10000):
        ref.append(bits_of(10000, seed=c))
        bits.append(d.bits(burst(ref[-1], phase=0.0, snr_db=ebn0_db - 10 * np.log10(124), seed=c + 1)))
    b, data = np.concatenate(bits), np.concatenate(ref)
    assert len(b) >= n - 1
    frames = range(0, len(b) - 999, 1000)
    ber = sum(errors_up_to_inversion(b[i : i + 1000], data[i : i + 1000]) for i in frames) / (1000 * len(frames))
    loss = ebn0_db - 10 * np.log10(special.erfcinv(2 * ber) ** 2)
    print(f"BurstDespreader sf=31 sps=4 Eb/N0={ebn0_db} dB: BER {ber:.2e}, implementation loss {loss:.2f} dB")
    assert loss < 1.2
