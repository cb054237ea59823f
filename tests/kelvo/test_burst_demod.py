"""Burst demodulator: the BurstDemod class and the exported burst_demod_* calls,
on bursts made by an independent NumPy generator (burstgen)."""
import ctypes

import numpy as np
import pytest
from scipy.special import erfc

import halvex.kelvo as kelvo
from halvex import testsignal
from burst_demod_numpy import NumpyBurstDemod
from burstgen import BARKER13, make_burst, random_code
from hxtest import proto

ACQ = random_code(500, 1)
DATA = random_code(50, 2)
SPC, REPS, FRAME = 4, 5, 93
FS = 1e6 * SPC


def frame_bits(seed, n_payload=80):
    payload = np.random.default_rng(seed).integers(0, 2, n_payload).astype(np.uint8)
    return np.concatenate([BARKER13, payload])


def demod(acq=ACQ, data=DATA, reps=REPS, sync=BARKER13, **kw):
    kw.setdefault("spc", SPC)
    kw.setdefault("frame_syms", FRAME)
    d = kelvo.BurstDemod(data, **kw)
    if acq is not None:
        d.set_preamble(acq, reps)
    if sync is not None:
        d.set_sync(sync)
    return d


@pytest.fixture
def documented():
    """The documented geometry: 500-chip preamble code x 5, 50-chip data code,
    spc 4, Barker-13 sync, 64 payload bits + 16 check bits, 0.012 cycles/sample."""
    frame = frame_bits(11)
    x, start = make_burst(ACQ, REPS, DATA, SPC, frame, f=0.012, phase=2.1)
    d = demod()
    d.set_prior(0.012, start)
    return d, x, frame


def test_documented_example(documented):
    d, x, frame = documented
    bits = d.demod(x)
    assert bits.dtype == np.uint8 and np.array_equal(bits, frame)
    assert (d.frame_offset, d.n_symbols, d.frame_syms) == (0, FRAME, FRAME)
    assert d.est_freq_hz == pytest.approx(0.012 * FS, abs=1.0)
    assert abs(d.est_rate_hz) < 1e-9 and d.est_snr_db > 20
    llr = d.llrs()
    assert llr.dtype == np.float32 and len(llr) == FRAME == d.llrs_max_out(1) == d.demod_max_out()
    assert np.array_equal(llr < 0, frame == 1)
    d.reset()
    assert (d.frame_offset, d.n_symbols, d.est_freq_hz, d.est_rate_hz, d.est_snr_db) == (0, 0, 0.0, 0.0, 0.0)
    assert np.array_equal(d.llrs(), llr)  # the LLRs stay readable until the next demod
    assert len(d.demod(x[: len(x) // 4])) == 0 and len(d.llrs()) == 0  # a failed demod clears them


@pytest.mark.parametrize("lead_syms,tail_syms,lead_samples,phase", [(0, 0, 0, 0.0), (3, 0, 0, 1.0), (5, 4, 777, -2.5),
                                                                     (1, 7, 12345, 3.1)])
def test_extra_symbols_and_offset_start(lead_syms, tail_syms, lead_samples, phase):
    rng = np.random.default_rng(lead_syms * 10 + tail_syms)
    frame = frame_bits(lead_syms)
    syms = np.concatenate([rng.integers(0, 2, lead_syms), frame, rng.integers(0, 2, tail_syms)]).astype(np.uint8)
    x, start = make_burst(ACQ, REPS, DATA, SPC, syms, f=-0.0031, phase=phase, lead=lead_samples, noise_std=3.0,
                          rng=rng)
    d = demod()
    d.set_prior(-0.0031 + 150 / FS, start)
    assert np.array_equal(d.demod(x), frame)
    assert d.frame_offset == lead_syms and d.n_symbols == len(syms)


@pytest.mark.parametrize("seed", range(6))
def test_matches_numpy_reference(seed):
    rng = np.random.default_rng(100 + seed)
    lead, tail = rng.integers(0, 4, 2)
    f = rng.uniform(-0.02, 0.02)
    syms = np.concatenate([rng.integers(0, 2, lead), frame_bits(seed), rng.integers(0, 2, tail)]).astype(np.uint8)
    x, start = make_burst(ACQ, REPS, DATA, SPC, syms, f=f, phase=rng.uniform(0, 6.3), lead=int(rng.integers(0, 99)),
                          noise_std=6.0, rng=rng)
    prior = f + rng.uniform(-300, 300) / FS
    d = demod()
    d.set_prior(prior, start)
    bits = d.demod(x)
    ref = NumpyBurstDemod(ACQ, REPS, DATA, SPC, BARKER13, FRAME)
    ref_bits, ref_llr = ref.demod(x, start, prior)
    assert np.array_equal(bits, ref_bits)
    assert (d.frame_offset, d.n_symbols) == (ref.frame_offset, ref.n_symbols) == (lead, len(syms))
    assert d.est_freq_hz == pytest.approx(ref.f * FS, abs=0.05)
    assert d.est_delay == pytest.approx(ref.est_delay, abs=1e-3) and abs(d.est_delay) < 0.25
    np.testing.assert_allclose(d.llrs(), ref_llr, rtol=0, atol=2e-4 * np.abs(ref_llr).max())


def test_no_frame_cases(documented):
    d, x, frame = documented
    P = len(ACQ) * REPS * SPC
    assert np.array_equal(d.demod(x), frame)
    # a burst no longer than start + P, and one too short for frame_syms symbols
    for cut in (P, P - 1, 0, P + 50 * SPC * (FRAME - 1)):
        assert len(d.demod(x[:cut])) == 0
        assert len(d.llrs()) == 0  # no stale LLRs of the earlier burst
        assert d.frame_offset == 0
    assert d.n_symbols == FRAME - 1  # the short burst reports what it despread
    # one non-finite sample anywhere in the burst
    for where, v in [(5, np.nan), (P + 1000, np.inf), (len(x) - 1, complex(0, -np.inf))]:
        bad = x.copy()
        bad[where] = v
        assert len(d.demod(bad)) == 0 and len(d.llrs()) == 0
    # prior start beyond the burst, non-finite prior
    for start, f0 in [(len(x), 0.012), (2**64 - 1, 0.012), (0, float("nan")), (0, float("inf"))]:
        d.set_prior(f0, start)
        assert len(d.demod(x)) == 0 and d.n_symbols == 0
    # missing preamble, missing sync word, frame_syms 0
    for dd in (demod(acq=None), demod(sync=None), demod(sync=None, frame_syms=0)):
        dd.set_prior(0.012, 0)
        assert len(dd.demod(x)) == 0 and len(dd.llrs()) == 0
        assert (dd.frame_offset, dd.n_symbols, dd.est_freq_hz, dd.est_rate_hz, dd.est_snr_db) == (0, 0, 0, 0, 0)
    assert demod(sync=None, frame_syms=0).llrs_max_out(1) == 0


def test_preamble_and_sync_rejections(documented):
    d, x, frame = documented
    # each rejected call leaves the previous setting in force
    for code, reps in [([], 5), (ACQ, 0), ([0, 1, 1], 1), (ACQ[:1], 3)]:
        with pytest.raises(ValueError, match="set_preamble failed"):
            d.set_preamble(np.asarray(code, np.uint8), reps)
    for sync in ([], np.zeros(FRAME + 1, np.uint8)):
        with pytest.raises(ValueError, match="set_sync failed"):
            d.set_sync(np.asarray(sync, np.uint8))
    assert np.array_equal(d.demod(x), frame)
    d.set_sync(np.zeros(FRAME, np.uint8))  # as long as the frame is allowed


@pytest.mark.parametrize("acq_len,reps,segs", [(7, 4, 10), (3, 2, 10), (500, 1, 4), (13, 1, 13)])
def test_segment_count_capped_at_code_length(acq_len, reps, segs):
    acq = random_code(acq_len, acq_len)
    frame = frame_bits(acq_len, 20)
    x, start = make_burst(acq, reps, DATA, SPC, frame, f=0.004, phase=0.4)
    d = demod(acq=acq, reps=reps, frame_syms=len(frame), est_segments=segs)
    d.set_prior(0.004 + 400 / FS, start)
    assert np.array_equal(d.demod(x), frame)
    assert abs(d.est_freq_hz - 0.004 * FS) < 20


def test_exact_length_burst_at_spc3():
    # the last symbol ends on the last sample: no rounding may lose it
    frame = frame_bits(3, 200)
    x, start = make_burst(ACQ, 2, DATA, 3, frame, f=0.02, phase=1.3)
    assert len(x) == (len(ACQ) * 2 + len(DATA) * len(frame)) * 3
    d = demod(reps=2, spc=3, frame_syms=len(frame))
    d.set_prior(0.02, start)
    assert np.array_equal(d.demod(x), frame) and d.n_symbols == len(frame)


@pytest.mark.parametrize("doppler_hz", [48000.0, -48000.0])
def test_code_doppler(doppler_hz):
    # 48 kHz on a 100 MHz carrier: the chips run 4.8e-4 off the nominal rate,
    # 1.2 chips by the end of the preamble and 3.4 by the end of the frame;
    # the code clock must run on from the preamble start (package generator,
    # Es/N0 12 dB)
    wf = testsignal.Waveform(ACQ, DATA, reps=REPS, spc=SPC, carrier_hz=100e6)
    rng = np.random.default_rng(8)
    d = demod(carrier_hz=100e6)
    for seed in range(5):
        b = testsignal.Burst(start=0.0, frame=testsignal.make_frame(rng.integers(0, 2, 64)), doppler_hz=doppler_hz,
                             phase=rng.uniform(0, 6.3))
        x = testsignal.capture(wf.burst_len(FRAME) + 40, wf, [b], cn0_dbhz=55, seed=seed)
        d.set_prior(doppler_hz / FS, 0)
        assert np.array_equal(d.demod(x), b.frame)
        assert d.n_symbols == FRAME


def test_frequency_rate():
    # 16 kHz/s drift: the preamble estimate alone is not enough, the data-aided
    # refinement (which must refer its frequency to the data section) is
    rate = 1e-9
    rng = np.random.default_rng(4)
    d = demod(max_rate=2e-9)
    errors = 0
    for i in range(20):
        frame = frame_bits(100 + i)
        x, start = make_burst(ACQ, REPS, DATA, SPC, frame, f=0.01, rate=rate, phase=rng.uniform(0, 6.3),
                              noise_std=2.0, rng=rng)
        d.set_prior(0.01 + rng.uniform(-100, 100) / FS, start)
        bits = d.demod(x)
        assert len(bits) == FRAME
        errors += np.count_nonzero(bits != frame)
        assert 0.5 < d.est_rate_hz / (rate * FS**2) < 1.5
    assert errors == 0


@pytest.mark.parametrize("n_sym,rate", [(10000, 0.0), (3000, 1e-10), (3000, -1e-10)])
def test_long_burst(n_sym, rate):
    # noise-free, far off frequency: the carrier model keeps its precision to
    # the last sample (tiny noise estimate, huge LLRs); a rate the short
    # preamble cannot resolve is still found by the data-aided refinement
    acq, data = random_code(127, 5), random_code(16, 6)
    syms = np.concatenate([BARKER13, random_code(n_sym - 13, n_sym)])
    x, start = make_burst(acq, 4, data, 4, syms, f=0.2371, rate=rate, phase=0.5)
    d = kelvo.BurstDemod(data, spc=4, frame_syms=n_sym, max_rate=2 * abs(rate))
    d.set_preamble(acq, 4)
    d.set_sync(BARKER13)
    d.set_prior(0.2371, start)
    assert np.array_equal(d.demod(x), syms)
    if rate == 0:
        assert np.abs(d.llrs()).min() > 1e9
    else:
        assert d.est_rate_hz == pytest.approx(rate * FS**2, rel=0.01)


def test_binding_frame(documented):
    d, x, frame = documented
    out = np.full(len(x) + 10, 7, np.uint8)
    got = d.demod(x, out=out)
    assert got.base is out and np.array_equal(got, frame) and np.all(out[FRAME:] == 7)
    assert np.array_equal(d.demod(x=x, out=None), frame)
    # capacity of demod is max(len(x), frame_syms), of llrs frame_syms
    with pytest.raises(ValueError, match=f"out has {len(x) - 1} elements, need >= {len(x)}"):
        d.demod(x, out=np.zeros(len(x) - 1, np.uint8))
    with pytest.raises(TypeError, match="out must be a writable"):
        d.demod(x, out=np.zeros(len(x), np.int8))
    lo = np.zeros(FRAME, np.float32)
    got = d.llrs(out=lo)
    assert got.base is lo and np.array_equal(got, d.llrs(count=5))
    with pytest.raises(ValueError, match=f"need >= {FRAME}"):
        d.llrs(1, np.zeros(FRAME - 1, np.float32))
    with pytest.raises(TypeError):
        d.demod(x.astype(np.complex128))
    with pytest.raises(TypeError):
        d.llrs_max_out()
    d.destroy()
    d.destroy()
    for call in (lambda: d.demod(x), d.llrs, lambda: d.set_sync(BARKER13), lambda: d.frame_offset, d.reset,
                 lambda: d.set_prior(0.0, 0), lambda: d.llrs_max_out(1)):
        with pytest.raises(RuntimeError, match="destroyed"):
            call()
    with kelvo.BurstDemod(DATA) as e:
        assert e.frame_syms == 0 and e.demod_max_out() == 0
    with pytest.raises(RuntimeError, match="destroyed"):
        e.frame_syms
    assert not hasattr(e, "get_state")


@pytest.mark.parametrize("kw", [dict(data_code=[]), dict(spc=0), dict(est_segments=0), dict(chip_rate=0.0),
                                dict(chip_rate=-1.0), dict(chip_rate=float("nan")), dict(max_rate=-1e-9),
                                dict(max_rate=float("inf"))])
def test_create_rejects(kw):
    kw = {"data_code": DATA, **kw}
    with pytest.raises(MemoryError, match="burst_demod_create returned NULL"):
        kelvo.BurstDemod(**kw)


def test_native_interface(kelvo_lib, documented):
    _, x, frame = documented
    L = kelvo_lib
    vp, u64, c_size = ctypes.c_void_p, ctypes.c_uint64, ctypes.c_size_t
    create = proto(L, "burst_demod_create", vp, vp, u64, u64, u64, u64, ctypes.c_double, ctypes.c_double,
                   ctypes.c_double)
    destroy = proto(L, "burst_demod_destroy", None, vp)
    set_pre = proto(L, "burst_demod_set_preamble", ctypes.c_int, vp, vp, u64, u64)
    set_sync = proto(L, "burst_demod_set_sync", ctypes.c_int, vp, vp, u64)
    set_prior = proto(L, "burst_demod_set_prior", None, vp, u64, ctypes.c_double)
    run = proto(L, "burst_demod_demod", c_size, vp, vp, c_size, vp, c_size)
    llrs = proto(L, "burst_demod_llrs", c_size, vp, ctypes.c_int64, vp, c_size)
    llrs_max = proto(L, "burst_demod_llrs_max_out", c_size, vp, ctypes.c_int64)
    n0 = proto(L, "burst_demod_get_est_n0", ctypes.c_double, vp)
    assert llrs_max(None, 1) == 0
    destroy(None)
    assert create(None, 50, 4, 93, 10, 1e6, 0.0, 0.0) is None
    d = create(DATA.ctypes.data, len(DATA), SPC, FRAME, 10, 1e6, 0.0, 0.0)
    try:
        assert set_pre(d, ACQ.ctypes.data, len(ACQ), 0) == -1
        assert set_pre(d, ACQ.ctypes.data, len(ACQ), REPS) == 0
        assert set_sync(d, BARKER13.ctypes.data, FRAME + 1) == -1
        assert set_sync(d, BARKER13.ctypes.data, len(BARKER13)) == 0
        set_prior(d, 0, 0.012)
        out = np.full(FRAME, 9, np.uint8)
        assert run(d, x.ctypes.data, len(x), out.ctypes.data, 10) == 10  # capacity limits the bits
        assert np.array_equal(out[:10], frame[:10]) and np.all(out[10:] == 9)
        lo = np.full(FRAME, 5.0, np.float32)
        assert llrs(d, 1, lo.ctypes.data, 7) == 7 and np.all(lo[7:] == 5.0)
        assert 0 < n0(d) < 1e-6  # noise-free burst
    finally:
        destroy(d)


def burst_stats(n_bursts, ebn0_db, seed):
    """Demodulates n_bursts random bursts at Eb/N0 per payload bit, random phase,
    frequency and frame position, prior off by up to +-200 Hz."""
    rng = np.random.default_rng(seed)
    noise_std = np.sqrt(SPC * len(DATA) / 10 ** (ebn0_db / 10))
    d = demod()
    found, errors, n_bits, ferr, cons = 0, 0, 0, [], []
    pooled = []
    for _ in range(n_bursts):
        f = 0.012 + rng.uniform(-2000, 2000) / FS
        lead, tail = rng.integers(0, 3, 2)
        frame = frame_bits(int(rng.integers(1 << 30)))
        syms = np.concatenate([rng.integers(0, 2, lead), frame, rng.integers(0, 2, tail)]).astype(np.uint8)
        x, start = make_burst(ACQ, REPS, DATA, SPC, syms, f=f, phase=rng.uniform(0, 2 * np.pi), noise_std=noise_std,
                              rng=rng)
        d.set_prior(f + rng.uniform(-200, 200) / FS, start)
        bits = d.demod(x)
        ferr.append(d.est_freq_hz - f * FS)
        if len(bits) == FRAME and d.frame_offset == lead:
            found += 1
            errors += np.count_nonzero(bits[13:] != frame[13:])
            n_bits += len(frame) - 13
            s_llr = d.llrs().astype(np.float64) * (1 - 2.0 * frame)
            cons.append((s_llr.mean(), s_llr.var() / 2))
            pooled.append(s_llr)
    pooled = np.concatenate(pooled)
    return dict(found=found / n_bursts, ber=errors / n_bits, f_rms=np.sqrt(np.mean(np.square(ferr))),
                cons=np.mean(cons, axis=0), pooled=(pooled.mean(), pooled.var() / 2))


@pytest.mark.slow
def test_statistics_at_6db():
    ebn0_db = 6.0
    st = burst_stats(1000, ebn0_db, 2024)
    assert st["found"] >= 0.995
    # within 1 dB of coherent BPSK
    assert st["ber"] <= 0.5 * erfc(np.sqrt(10 ** ((ebn0_db - 1) / 10)))
    # Cramer-Rao bound of a tone's frequency over the preamble (P samples)
    P = len(ACQ) * REPS * SPC
    snr = 10 ** (ebn0_db / 10) / (SPC * len(DATA))
    crb_hz = np.sqrt(6 / ((2 * np.pi) ** 2 * snr * P * (P * P - 1))) * FS
    assert st["f_rms"] <= 2 * crb_hz
    # LLR consistency, sign * LLR ~ N(mu, 2 mu): within each burst, and pooled
    # over bursts (where the per-burst noise estimate adds its own spread)
    mean_b, half_var_b = st["cons"]
    assert abs(half_var_b / mean_b - 1) < 0.15
    mean_p, half_var_p = st["pooled"]
    assert abs(half_var_p / mean_p - 1) < 0.45
