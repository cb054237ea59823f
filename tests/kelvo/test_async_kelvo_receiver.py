"""AsyncKelvoReceiver: search -> frozen-carrier refine -> tracking with loop 1 and code-rate
aiding; start position, block splits, checkpoints, grid re-pinning, symbol lock, a pass."""
import math

import numpy as np
import pytest

from halvex import kelvo
from halvex import testsignal as ts
from stream_feed import run, split

GOLD = ts.gold(10, 3)
CHIP_RATE, SPC, SYM_RATE = 3.069e6, 2, 2700.0
FS = CHIP_RATE * SPC
BLOCK = len(GOLD) * SPC
LEAD = 5 * BLOCK  # five code periods of noise before the signal
ES_N0 = 20.0
CN0 = ES_N0 + 10 * math.log10(SYM_RATE)
NULL = r"async_kelvo_receiver_create returned NULL"


def make(**kw):
    args = dict(chip_rate=CHIP_RATE, symbol_rate=SYM_RATE, spc=SPC, cn0_dbhz=CN0, doppler_uncertainty=500.0)
    args.update(kw)
    return kelvo.AsyncKelvoReceiver(GOLD, **args)


def sweep(m=2, seconds=0.4, seed=3, doppler=0.0, rate=500.0, es_n0=ES_N0):
    """Noise-only lead-in, then the example signal on a carrier sweeping at `rate` Hz/s."""
    cn0 = es_n0 + 10 * math.log10(SYM_RATE)
    rng = np.random.default_rng(seed)
    k = rng.integers(0, m, 4000)
    syms = 1.0 - 2.0 * k if m == 2 else np.exp(1j * (2 * np.pi * k / m + (np.pi / 4 if m == 4 else 0.0)))
    n = LEAD + int(seconds * FS)
    x = ts.continuous(GOLD, n, chip_rate=CHIP_RATE, spc=SPC, symbol_rate=SYM_RATE, symbols=syms,
                      doppler_hz=doppler, doppler_rate_hz=rate, chip0=10.3, symbol0=0.37, cn0_dbhz=cn0, seed=seed,
                      start=-LEAD)
    x[:LEAD] = ts.noise(LEAD, cn0, FS, np.random.default_rng(seed + 100)).astype(np.complex64)
    return x, syms


def blocks(n, b=BLOCK):
    return [b] * (n // b) + ([n % b] if n % b else [])


def hit_position(x):
    """Stream position of the hit (the refine stage's position 0), feeding code periods."""
    r = make()
    fed = 0
    for s in blocks(len(x)):
        r.steps(x[fed:fed + s])
        fed += s
        if r.refining:
            return fed - r.refine_count
    raise AssertionError("no hit")


@pytest.fixture(scope="module")
def stream():
    return sweep()


@pytest.fixture(scope="module")
def reference(stream):
    x, _ = stream
    return run(make(), x, blocks(len(x)))


@pytest.fixture(scope="module")
def hit(stream):
    return hit_position(stream[0])


class TestCreate:
    @pytest.mark.parametrize("kw", [dict(m=3), dict(segments=0), dict(refine_n_fft=0), dict(carrier_freq_hz=-1.0),
                                    dict(refine_max_error_db=float("nan")), dict(sps=1), dict(refine_zero_pad=0),
                                    dict(refine_samples_per_symbol=0), dict(chip_rate=0.0), dict(spc=0),
                                    dict(carrier_freq_hz=float("inf")), dict(code=np.zeros(0, np.uint8))])
    def test_rejections(self, kw):
        code = kw.pop("code", GOLD)
        with pytest.raises(MemoryError, match=NULL):
            kelvo.AsyncKelvoReceiver(code, **kw)

    @pytest.mark.parametrize("err_db", [0.5, 0.1, 2.0])
    def test_refine_segments(self, err_db):
        """The refine code loop's segments: the period (2046 samples) over the divisor nearest
        ceil(2046 (1 - 10^(-err/10))); 11 at 0.5 dB (divisor 186)."""
        n = BLOCK
        t = math.ceil(n * (1 - 10 ** (-err_db / 10)))
        d = min((i for i in range(1, n + 1) if n % i == 0), key=lambda i: (abs(i - t), i))
        r = make(refine_max_error_db=err_db)
        assert r.refine_segments == n // d
        if err_db == 0.5:
            assert r.refine_segments == 11

    @pytest.mark.parametrize("sps,n", [(8, 8), (6, 6), (4, 4), (2, 2), (10, 8), (5, 4), (3, 2)])
    def test_n_rule(self, sps, n):
        r = make(sps=sps)
        assert (r.sps, r.n) == (sps, n)
        r.configure_chain_raw(r.segments, sps, n)  # the grid create picks is one the call accepts

    def test_doc(self):
        assert "Create an AsyncKelvoReceiver in the searching state." in kelvo.AsyncKelvoReceiver.__doc__
        assert "frozen-carrier Dll collection feeding CarrierAcquisition" in kelvo.AsyncKelvoReceiver.__doc__


class TestStates:
    def test_searching_then_refining(self, stream, hit):
        x, _ = stream
        r = make()
        assert (r.tracking, r.refining, r.chip_phase, r.code_rate, r.doppler_hz) == (0, 0, 0.0, 1.0, 0.0)
        assert r.lock_threshold == 0.5 and r.locked == 0
        seen = None
        fed = 0
        for s in blocks(hit + 10 * BLOCK):
            y = r.steps(x[fed:fed + s])
            fed += s
            assert y.dtype == np.complex64
            if r.refining and seen is None:
                seen = r.doppler_hz
            if not r.tracking:
                assert len(y) == 0 and r.chip_phase == 0.0
        assert seen is not None and r.refining == 1 and r.tracking == 0
        assert r.doppler_hz == seen  # the hand-off value while refining
        assert abs(seen) <= 1500.0  # one code-epoch tile about the true carrier (near 0 Hz here)
        assert r.cn0_dbhz_est > 0

    def test_start_position_after_one_block(self, stream, hit):
        """One carrier-acquisition block of 64 refine samples at 10800 Hz spans 17.8 code periods
        (36373 input samples, rounded): tracking starts 18 periods (36828 samples) after the hit."""
        x, _ = stream
        r = make()
        run(r, x[:hit + 40 * BLOCK], blocks(hit + 40 * BLOCK))
        assert r.tracking == 1 and r.refine_blocks == 1
        span = 64 * 1 / (4 * SYM_RATE) * FS
        assert round(span) == 36373
        assert r.track_start == math.ceil(round(span) / BLOCK) * BLOCK == 36828

    def test_sweep_tracks_and_locks(self, reference):
        """500 Hz/s sweep, Es/N0 20 dB, code periods after five periods of noise."""
        y = reference
        assert len(y) > 300
        tail = y[50:]
        assert np.mean(tail.real ** 2) > 10 * np.mean(tail.imag ** 2)

    def test_sweep_final_state(self, stream):
        x, _ = stream
        r = make()
        run(r, x, blocks(len(x)))
        assert (r.tracking, r.refining, r.locked) == (1, 0, 1)
        assert r.lock_metric > 0.9
        end_doppler = 500.0 * (len(x) - LEAD) / FS
        assert abs(r.tracked_doppler_hz - end_doppler) < 10.0
        assert r.code_locked == 1 and r.dropped == 0

    def test_qpsk_declares_lock(self):
        """The metric is cos(M (phi - theta0)) by z^M: QPSK points on the diagonals score 1."""
        x, syms = sweep(m=4)
        r = make(m=4)
        y = run(r, x, blocks(len(x)))
        assert r.tracking == 1 and len(y) > 300 and r.locked == 1 and r.lock_metric > 0.8
        z = y[200:]
        assert np.mean(np.cos(4 * (np.angle(z) - np.pi / 4))) > 0.8

    def test_lock_cleared_at_tracking_start(self, stream):
        x, _ = stream
        r = make()
        run(r, x, blocks(len(x)))
        assert r.locked == 1
        r.reset()
        fed = 0
        for s in blocks(len(x)):
            y = r.steps(x[fed:fed + s])
            fed += s
            if r.tracking:
                if len(y) == 0:
                    assert (r.lock_metric, r.locked) == (0.0, 0)
                break

    def test_a_refine_that_gives_up_searches_again(self, stream, hit):
        """After the hit only noise: the single carrier-acquisition test fails, and rather than
        track blind from the hand-off Doppler the receiver searches again; given the signal
        once more, it finds it, refines and tracks."""
        x, _ = stream
        r = make()
        run(r, x[:hit + BLOCK], blocks(hit + BLOCK))
        assert r.refining == 1
        noise = ts.noise(60 * BLOCK, CN0, FS, np.random.default_rng(11)).astype(np.complex64)
        run(r, noise, blocks(len(noise)))
        assert (r.tracking, r.refining) == (0, 0)
        run(r, x, blocks(len(x)))
        assert r.tracking == 1


class TestSplits:
    @pytest.mark.parametrize("where", ["one call", "at u", "before u", "one sample at u"])
    def test_call_boundary_at_or_before_u(self, stream, reference, hit, where):
        """Symbols are the same whether the stream comes in one call, in code periods, or with a
        call boundary exactly at the tracking start u or before it."""
        x, _ = stream
        u = hit + 36828
        sizes = {"one call": [len(x)],
                 "at u": [u, len(x) - u],
                 "before u": [u - 777, len(x) - u + 777],
                 "one sample at u": [u - 1, 1, 1, len(x) - u - 1]}[where]
        r = make()
        assert np.array_equal(run(r, x, sizes), reference)
        assert r.track_start == 36828

    @pytest.mark.parametrize("seed,lo,hi", [(1, 1, 5000), (2, 3000, 40000)])
    def test_random_splits(self, stream, reference, seed, lo, hi):
        x, _ = stream
        r = make()
        y = run(r, x, split(len(x), np.random.default_rng(seed), lo, hi))
        assert np.array_equal(y, reference)

    def test_tiny_calls_through_the_hit(self, stream, reference, hit):
        x, _ = stream
        cut = hit - 3 * BLOCK
        a = make()
        y0 = a.steps(x[:cut])
        y1 = run(a, x[cut:hit + 3 * BLOCK], split(6 * BLOCK, np.random.default_rng(5), 1, 9))
        y2 = a.steps(x[hit + 3 * BLOCK:])
        assert np.array_equal(np.concatenate([y0, y1, y2]), reference)


class TestBlobs:
    @pytest.mark.parametrize("phase", ["refining", "tracking"])
    def test_blob_continues_identically(self, stream, reference, hit, phase):
        x, _ = stream
        cut = hit + (9 * BLOCK + 555 if phase == "refining" else 120 * BLOCK + 333)
        r = make()
        y1 = r.steps(x[:cut])
        assert (r.refining, r.tracking) == ((1, 0) if phase == "refining" else (0, 1))
        assert r.pending > 0
        blob = r.get_state()
        assert len(blob) == r.state_bytes() and blob[:4] == b"AKRX"
        seen = (r.refining, r.tracking, r.pending, r.refine_count)
        y2 = r.steps(x[cut:])
        r2 = make()
        r2.steps(x[:hit // 2])  # another history: the blob replaces it
        r2.set_state(blob)
        assert (r2.refining, r2.tracking, r2.pending, r2.refine_count) == seen
        y3 = r2.steps(x[cut:])
        assert np.array_equal(y2, y3)
        assert np.array_equal(np.concatenate([y1, y2]), reference)

    @pytest.mark.parametrize("other", [dict(segments=6), dict(refine_max_error_db=2.0), dict(sps=6)])
    def test_foreign_grid_refused_untouched(self, stream, hit, other):
        x, _ = stream
        r = make()
        r.steps(x[:hit + 30 * BLOCK + 5])
        blob = r.get_state()
        o = make(**other)
        o.steps(x[:hit + 3 * BLOCK])
        before = o.get_state()
        with pytest.raises(ValueError):
            o.set_state(blob)
        assert o.get_state() == before

    def test_corrupt_blob_refused_untouched(self, stream, hit):
        x, _ = stream
        r = make()
        r.steps(x[:hit + 30 * BLOCK + 5])
        blob = r.get_state()
        for off, val in [(0, b"XKRX"), (16, b"\x03" + b"\x00" * 7), (16 + 10 * 8, b"\xff" * 8)]:
            bad = bytearray(blob)  # tag; state 3; pending beyond a block
            bad[off:off + len(val)] = val
            o = make()
            before = o.get_state()
            with pytest.raises(ValueError):
                o.set_state(bytes(bad))
            assert o.get_state() == before
        with pytest.raises(ValueError):
            r.set_state(blob[:-1])


class TestChainGrid:
    @pytest.mark.parametrize("phase", [0, 1, 2])
    def test_configure_chain_in_any_state(self, stream, hit, phase):
        x, _ = stream
        r = make()
        n = [LEAD // 2, hit + 5 * BLOCK, hit + 100 * BLOCK][phase]
        r.steps(x[:n])
        assert (r.refining, r.tracking) == [(0, 0), (1, 0), (0, 1)][phase]
        r.configure_chain_raw(segments=6, sps=8, n=8)
        assert (r.segments, r.sps, r.n) == (6, 8, 8)
        before = r.get_state()
        for bad in [(4, 8, 3), (0, 8, 8), (4, 1, 2), (4, 8, 10), (4, 4, 6)]:
            with pytest.raises(ValueError, match=r"configure_chain_raw failed \(rc=-1\)"):
                r.configure_chain_raw(*bad)
        assert r.get_state() == before

    def test_regrid_while_refining_keeps_the_refine_framing(self, stream, hit):
        """A grid pinned while refining leaves the refine stage's pending samples in place: the
        result is that of a receiver pinned to the grid from the start."""
        x, _ = stream
        a, b = make(), make()
        b.configure_chain_raw(6, 8, 8)
        cut = hit + 4 * BLOCK + 1001
        ya = a.steps(x[:cut])
        assert a.refining == 1 and a.pending > 0
        pend = a.pending
        a.configure_chain_raw(6, 8, 8)
        assert a.pending == pend
        ya = np.concatenate([ya, a.steps(x[cut:])])
        yb = b.steps(x)
        assert len(ya) > 300 and np.array_equal(ya, yb)

    def test_regrid_while_tracking_keeps_carrier_and_pending(self, stream):
        x, _ = stream
        r = make()
        cut = LEAD + int(0.25 * FS) + 17
        r.steps(x[:cut])
        assert r.tracking == 1 and r.pending > 0
        pend = r.pending
        r.configure_chain_raw(4, 8, 4)
        assert r.pending == pend
        true = 500.0 * (cut - LEAD) / FS
        assert abs(r.tracked_doppler_hz - true) < 20.0  # loop 1 re-seeded with the whole tracked Doppler
        y = r.steps(x[cut:])
        z = y[150:]
        assert len(z) > 100 and np.mean(z.real ** 2) > 10 * np.mean(z.imag ** 2)

    def test_reset_keeps_the_grid(self, stream, reference):
        x, _ = stream
        r = make()
        r.steps(x)
        r.configure_chain_raw(6, 8, 8)
        r.reset()
        assert (r.tracking, r.refining, r.chip_phase, r.segments, r.doppler_hz) == (0, 0, 0.0, 6, 0.0)
        r2 = make()
        r2.configure_chain_raw(6, 8, 8)
        assert np.array_equal(r.steps(x), r2.steps(x))

    def test_search_and_lock_configuration(self):
        r = make()
        with pytest.raises(ValueError, match=r"configure_search_raw failed \(rc=-1\)"):
            r.configure_search_raw(0, 1)
        r.configure_search_raw(1, 1)
        assert r.configure_lock_raw(up_thresh=3.0, down_thresh=2.0, n_looks=4, alpha=0.01, n_up=3, n_down=5) is None


def test_non_finite_input_while_tracking(stream):
    x, _ = stream
    r = make()
    cut = LEAD + int(0.2 * FS)
    r.steps(x[:cut])
    assert r.tracking == 1
    r.steps(np.full(3000, complex(np.nan, np.inf), np.complex64))
    y = r.steps(x[cut + 3000:])
    assert np.isfinite(r.lock_metric) and np.isfinite(r.tracked_doppler_hz) and np.isfinite(r.chip_phase)
    assert np.all(np.isfinite(y))
    z = y[100:]
    assert np.mean(z.real ** 2) > 10 * np.mean(z.imag ** 2)


def test_fast_symbols_on_one_sample_calls():
    """More than one symbol per code period: one-sample calls release them all (the output
    capacity is len(x) + steps_max_out())."""
    code = ts.gold(7, 3)
    syms = 1.0 - 2.0 * np.random.default_rng(3).integers(0, 2, 4000)
    lead = 10 * 254 + 31
    n = lead + 50000
    x = ts.continuous(code, n, chip_rate=1e6, spc=2, symbol_rate=20000.0, symbols=syms, doppler_hz=20.0,
                      chip0=5.5, symbol0=0.2, cn0_dbhz=70.0, seed=3, start=-lead)
    x[:lead] = ts.noise(lead, 70.0, 2e6, np.random.default_rng(4)).astype(np.complex64)
    args = dict(chip_rate=1e6, symbol_rate=20000.0, spc=2, cn0_dbhz=70.0, sps=4)
    r1 = kelvo.AsyncKelvoReceiver(code, **args)
    ref = r1.steps(x)
    assert r1.tracking == 1 and len(ref) > 400
    r2 = kelvo.AsyncKelvoReceiver(code, **args)
    y = run(r2, x, [1] * len(x))
    assert r2.dropped == 0 and r2.steps_max_out() >= 2
    assert np.array_equal(y, ref)


def feed_pass(r, es_n0, nsym, f0, rate, seed, code_rate_offset=0.0, chunk=50 * BLOCK):
    """A pass: noise, then the signal with carrier f0 + rate t, fed a code period at a time;
    returns the symbols, the sent values, the hit position, the refine readings and the start's
    code-phase error (chips)."""
    cn0 = es_n0 + 10 * math.log10(SYM_RATE)
    syms = 1.0 - 2.0 * np.random.default_rng(seed).integers(0, 2, nsym)
    lead = LEAD + 333
    out = [r.steps(ts.noise(lead, cn0, FS, np.random.default_rng(seed + 1)).astype(np.complex64))]
    total = int(nsym / SYM_RATE * FS) - 40 * BLOCK
    hit, coarse, start, chip_err = None, None, None, None
    for k, s in enumerate(range(0, total, chunk)):
        x = ts.continuous(GOLD, min(chunk, total - s), chip_rate=CHIP_RATE, spc=SPC, symbol_rate=SYM_RATE,
                          symbols=syms, doppler_hz=f0, doppler_rate_hz=rate, code_rate_offset=code_rate_offset,
                          chip0=100.3, symbol0=0.37, cn0_dbhz=cn0, seed=seed * 1000 + k, start=s)
        for j in range(0, len(x), BLOCK):
            was = r.refining
            out.append(r.steps(x[j:j + BLOCK]))
            pos = s + min(j + BLOCK, len(x))  # signal samples fed
            if r.refining and hit is None:
                hit, coarse = pos - r.refine_count, r.doppler_hz
            if was and r.tracking:
                start = r.doppler_hz
                # the code phase tracking starts from, against the sent code at that sample
                first = pos - r.pending
                sent = (100.3 + CHIP_RATE * (1 + code_rate_offset) * first / FS) % len(GOLD)
                chip_err = (r.chip_phase - sent + len(GOLD) / 2) % len(GOLD) - len(GOLD) / 2
    return np.concatenate(out), syms, hit, coarse, start, chip_err


def bit_errors(y, syms, skip=300, offsets=400):
    """Error pattern of hard decisions at the best alignment and sign; a cycle slip would invert
    whole windows of it."""
    hard = (y.real < 0).astype(int)[skip:len(y) - 250]
    ref = (syms < 0).astype(int)
    errs = [np.count_nonzero(ref[o + skip:o + skip + len(hard)] != hard) for o in range(min(offsets, len(ref) - skip - len(hard) + 1))]
    o = int(np.argmin([min(e, len(hard) - e) for e in errs]))
    err = ref[o + skip:o + skip + len(hard)] != hard
    return ~err if err.mean() > 0.5 else err


@pytest.mark.slow
@pytest.mark.parametrize("segments, sps, max_loss_db", [(4, 8, 1.0), (8, 12, 0.6)])
def test_pass_at_7db(segments, sps, max_loss_db):
    """+1200 Hz (one search tile: the coarse estimate is 0) plus a 500 Hz/s ramp at Es/N0 7 dB,
    2*10^4 BPSK symbols. Measured (seeds 7 and 8): refined Doppler 1184.8 and 1141.2 Hz against
    about 1214 Hz over the refine window (6 carrier-acquisition blocks, 35.7 ms: over eight seeds
    the estimate scatters by 80 Hz rms, which is the Cramer-Rao bound of a spectral-shape
    estimate of BPSK at this SNR and length); no slips; final carrier within 2 Hz of the ramp.
    BER against 7.7e-4 for coherent BPSK: the default grid 2.25e-3 and 1.98e-3 (0.94 and
    0.82 dB of implementation loss), segments 8 and sps 12 1.08e-3 and 1.60e-3 (0.28 and
    0.62 dB)."""
    from scipy.special import erfc
    r = make(cn0_dbhz=7.0 + 10 * math.log10(SYM_RATE), doppler_uncertainty=100.0, segments=segments, sps=sps)
    y, syms, hit, coarse, start, _ = feed_pass(r, 7.0, 22000, 1200.0, 500.0, seed=7)
    assert coarse == 0.0 and r.tracking == 1 and r.locked == 1
    # the code lock detector looks once per segment: with 8 segments a look holds half the
    # energy and the detector declares only now and then at this C/N0
    assert r.code_locked == 1 or segments > 4
    t_hit = hit / FS
    t_mid = t_hit + r.track_start / FS / 2  # the refine window's middle
    assert abs(start - (1200.0 + 500.0 * t_mid)) < 250.0
    t_end = (int(22000 / SYM_RATE * FS) - 40 * BLOCK) / FS
    assert abs(r.tracked_doppler_hz - (1200.0 + 500.0 * t_end)) < 10.0
    err = bit_errors(y, syms)
    assert len(err) >= 20000
    assert err[:len(err) // 500 * 500].reshape(-1, 500).mean(1).max() < 0.05
    ebn0 = 10 ** (7.0 / 10)
    assert 0.5 * 0.5 * erfc(math.sqrt(ebn0)) < err.mean() < 0.5 * erfc(math.sqrt(ebn0 * 10 ** (-max_loss_db / 10)))


@pytest.mark.slow
def test_chip_rate_offset_with_a_long_sequential_refine():
    """A 2 ppm chip-rate error (6 chips/s) and a sequential refine of one 4096-sample block
    (0.38 s, 2.3 chips of drift): the tracking code loop starts from the refine loop's phase,
    not the hand-off's, and holds the code."""
    r = make(cn0_dbhz=10.0 + 10 * math.log10(SYM_RATE), doppler_uncertainty=100.0, refine_sequential=True,
             refine_n_fft=4096)
    y, syms, hit, coarse, start, chip_err = feed_pass(r, 10.0, 6000, 1200.0, 0.0, seed=4, code_rate_offset=2e-6)
    assert r.tracking == 1 and r.track_start > 0.3 * FS
    drift = 2e-6 * CHIP_RATE * r.track_start / FS
    assert drift > 2.0  # what seeding with the hand-off phase would be off by
    # the loop's phase is that of the sample's start, a quarter chip before the sent chip position
    assert abs(chip_err + 0.25) < 0.3
    assert r.code_locked == 1 and r.locked == 1 and abs(r.code_rate - (1 + 2e-6)) < 1e-6
    err = bit_errors(y, syms, offsets=1500)
    assert err[-2000:].mean() < 0.01


@pytest.mark.slow
def test_refined_doppler_unbiased_at_low_snr():
    """+1200 Hz at Es/N0 7 dB over 48 carrier-acquisition blocks: the refined offset scatters
    about the truth (the code loop's per-period gain, left on the refine prompts, pushed it some
    200 Hz outward). Measured mean error +27 Hz, spread 25 Hz over these seeds."""
    errs = []
    for seed in range(4):
        r = make(cn0_dbhz=7.0 + 10 * math.log10(SYM_RATE), doppler_uncertainty=100.0, refine_design_margin_db=20.0)
        cn0 = 7.0 + 10 * math.log10(SYM_RATE)
        syms = 1.0 - 2.0 * np.random.default_rng(seed).integers(0, 2, 4000)
        r.steps(ts.noise(LEAD, cn0, FS, np.random.default_rng(seed + 50)).astype(np.complex64))
        for k in range(1200):
            x = ts.continuous(GOLD, BLOCK, chip_rate=CHIP_RATE, spc=SPC, symbol_rate=SYM_RATE, symbols=syms,
                              doppler_hz=1200.0, chip0=10.3, cn0_dbhz=cn0, seed=seed * 1000 + k, start=k * BLOCK)
            r.steps(x)
            if r.tracking:
                break
        assert r.tracking == 1 and r.refine_blocks == 48
        errs.append(r.doppler_hz - 1200.0)
    assert abs(np.mean(errs)) < 60.0 and max(abs(e) for e in errs) < 120.0


def refined_doppler_errors(passes, es_n0=7.0, f0=1200.0, rate=500.0):
    """The refined Doppler of `passes` passes (+1200 Hz, a coarse estimate of 0, the ramp) against
    the carrier at the middle of the span its partials cover; and that span, s."""
    cn0 = es_n0 + 10 * math.log10(SYM_RATE)
    errs, span = [], None
    for seed in range(passes):
        r = make(cn0_dbhz=cn0, doppler_uncertainty=100.0)
        syms = 1.0 - 2.0 * np.random.default_rng(seed).integers(0, 2, 4000)
        r.steps(ts.noise(LEAD + 333, cn0, FS, np.random.default_rng(seed + 1)).astype(np.complex64))
        hit = None
        for k in range(400):
            x = ts.continuous(GOLD, BLOCK, chip_rate=CHIP_RATE, spc=SPC, symbol_rate=SYM_RATE, symbols=syms,
                              doppler_hz=f0, doppler_rate_hz=rate, chip0=100.3 + 7.1 * seed, symbol0=0.37,
                              cn0_dbhz=cn0, seed=seed * 1000 + k, start=k * BLOCK)
            r.steps(x)
            if r.refining and hit is None:
                hit = (k + 1) * BLOCK - r.refine_count
            if r.tracking:
                break
        assert r.tracking == 1
        span = min(128 * BLOCK, r.track_start) / FS  # the estimate's partials: at most 128 periods
        errs.append(r.doppler_hz - (f0 + rate * (hit / FS + span / 2)))
    return np.array(errs), span


@pytest.mark.slow
def test_refined_doppler_near_its_bound():
    """The pass at Es/N0 7 dB (500 Hz/s), 100 passes: the refined Doppler's rms error against the
    Cramer-Rao bound of a tone's frequency over the span at this C/N0, sqrt(6 / ((2 pi)^2 C/N0
    T^3)) (0.50 Hz over 35.7 ms; the data's m-th power costs a little more). Measured 0.91 Hz
    rms over 20 passes (0.61 Hz without the ramp); the spectral-shape estimate it replaces
    scattered by 80-140 Hz."""
    errs, span = refined_doppler_errors(100)
    cn0 = 7.0 + 10 * math.log10(SYM_RATE)
    crb = math.sqrt(6.0 / ((2 * math.pi) ** 2 * 10 ** (cn0 / 10) * span ** 3))
    rms = float(np.sqrt(np.mean(errs ** 2)))
    print(f"refined Doppler: {rms:.2f} Hz rms over {len(errs)} passes (bound {crb:.2f} Hz), mean {errs.mean():+.2f}, "
          f"worst {np.abs(errs).max():.1f}")
    assert rms < 3 * crb and abs(errs.mean()) < crb


@pytest.mark.slow
def test_qpsk_sweep_locks_for_every_seed():
    """The sweep (500 Hz/s, Es/N0 20 dB) in QPSK, 30 seeds: the refine hands loop 1 a frequency
    inside its pull-in, and symbol lock is declared every time."""
    locked = []
    for seed in range(30):
        x, _ = sweep(m=4, seed=seed)
        r = make(m=4)
        y = run(r, x, blocks(len(x)))
        locked.append(r.tracking == 1 and r.locked == 1 and len(y) > 300)
    assert all(locked), [i for i, ok in enumerate(locked) if not ok]


@pytest.mark.slow
def test_pass_on_a_realistic_signal():
    """The pass at Es/N0 7 dB (+1200 Hz, 500 Hz/s) with its code Doppler at 2.2 GHz, chips
    through the practical anti-alias front end at fractional delays, carrier-aided; 12 seeds,
    counted from one second after the first symbol: the loss against coherent BPSK on the
    energy the front end passes (0.51 dB below unfiltered chips), and the passes that slip.
    Measured on the default grid: 0.97 dB over 5.3e4 symbols (6 seeds); loop 1 still slips
    (180 degrees) in 2 of 24 passes (seeds 11 and 17), so this asserts at most one of these
    12 and counts the loss over the others. A narrower loop 1 once locked slips more: it then
    lags the 500 Hz/s ramp."""
    from scipy.special import erfcinv
    es_n0, nsym = 7.0, 9000
    cn0 = es_n0 + 10 * math.log10(SYM_RATE)
    probe = ts.continuous(GOLD, 1 << 16, chip_rate=CHIP_RATE, spc=SPC, symbol_rate=SYM_RATE, symbols=np.ones(1),
                          front_end=ts.REALISTIC)
    ebn0 = 10 ** (es_n0 / 10) * float(np.mean(np.abs(probe.astype(np.complex128)) ** 2))
    errors = total = slips = 0
    for seed in range(12):
        fe = ts.REALISTIC.with_(tau=(0.37 * seed) % 1.0)
        r = make(cn0_dbhz=cn0, doppler_uncertainty=100.0, carrier_freq_hz=2.2e9)
        syms = 1.0 - 2.0 * np.random.default_rng(seed).integers(0, 2, nsym)
        out = [r.steps(ts.noise(LEAD + 333, cn0, FS, np.random.default_rng(seed + 1)).astype(np.complex64))]
        n, chunk = int(nsym / SYM_RATE * FS) - 40 * BLOCK, 100 * BLOCK
        for k, s in enumerate(range(0, n, chunk)):
            out.append(r.steps(ts.continuous(GOLD, min(chunk, n - s), chip_rate=CHIP_RATE, spc=SPC,
                                             symbol_rate=SYM_RATE, symbols=syms, doppler_hz=1200.0,
                                             doppler_rate_hz=500.0, carrier_hz=2.2e9, chip0=100.3, symbol0=0.37,
                                             cn0_dbhz=cn0, seed=seed * 1000 + k, start=s, front_end=fe)))
        assert r.tracking == 1, seed
        err = bit_errors(np.concatenate(out), syms, skip=2700, offsets=600)
        if np.count_nonzero(err[:len(err) // 500 * 500].reshape(-1, 500).mean(1) > 0.2):
            slips += 1
            continue
        errors += int(err.sum())
        total += err.size
    loss = 10 * math.log10(ebn0 / erfcinv(2 * errors / total) ** 2)
    print(f"pass: BER {errors / total:.2e} over {total} symbols, {loss:.2f} dB beyond the matched-filter bound, "
          f"{slips} of 12 passes slip")
    assert slips <= 1 and total > 11 * 5000
    assert loss < 1.3
