"""KelvoReceiver: continuous acquisition -> tracking chain -> symbols; any block
split, checkpoints, grid re-pinning, loss of lock."""
import numpy as np
import pytest

from halvex import kelvo
from halvex import testsignal as ts
from stream_feed import run, split

GOLD = ts.gold(10, 3)
CHIP_RATE, SPC, SYM_RATE = 3e6, 2, 2100.0
FS = CHIP_RATE * SPC
BLOCK = len(GOLD) * SPC
LEAD = 20 * BLOCK + 777  # noise-only lead-in, not a whole number of code periods


def gold_stream(seconds=0.3, cn0=55.0, doppler=50.0, seed=2, nsym=8000, m=2):
    """Noise-only lead-in, then the Gold-code example signal; returns samples and symbol values."""
    rng = np.random.default_rng(seed)
    if m == 2:
        syms = 1.0 - 2.0 * rng.integers(0, 2, nsym)
    else:
        syms = np.exp(2j * np.pi * rng.integers(0, m, nsym) / m)
    n = LEAD + int(seconds * FS)
    x = ts.continuous(GOLD, n, chip_rate=CHIP_RATE, spc=SPC, symbol_rate=SYM_RATE, symbols=syms,
                      doppler_hz=doppler, chip0=100.3, symbol0=0.37, cn0_dbhz=cn0, seed=seed, start=-LEAD)
    x[:LEAD] = ts.noise(LEAD, cn0, FS, np.random.default_rng(seed + 100)).astype(np.complex64)
    return x, syms


def make(**kw):
    args = dict(chip_rate=CHIP_RATE, symbol_rate=SYM_RATE, spc=SPC, cn0_dbhz=55.0)
    args.update(kw)
    return kelvo.KelvoReceiver(GOLD, **args)


def errors_up_to_sign(y, syms, skip=50):
    """Bit errors of hard decisions against the best alignment and sign of the sent symbols."""
    hard = (y.real < 0).astype(int)[skip:]
    ref = (np.real(syms) < 0).astype(int)
    best = None
    for off in range(len(syms) - len(hard) - skip):
        e = np.count_nonzero(ref[off + skip:off + skip + len(hard)] != hard)
        e = min(e, len(hard) - e)
        if best is None or e < best:
            best = e
    return best


@pytest.fixture(scope="module")
def stream():
    return gold_stream()


@pytest.fixture(scope="module")
def reference(stream):
    x, _ = stream
    r = make()
    return run(r, x, [BLOCK] * (len(x) // BLOCK) + ([len(x) % BLOCK] if len(x) % BLOCK else []))


class TestCreate:
    @pytest.mark.parametrize("kw", [dict(m=3), dict(sps=1), dict(segments=0), dict(code=np.zeros(0, np.uint8)),
                                    dict(chip_rate=0.0), dict(symbol_rate=-1.0), dict(spc=0)])
    def test_rejections(self, kw):
        code = kw.pop("code", GOLD)
        with pytest.raises(ValueError, match=r"KelvoReceiver: invalid parameter \(need a non-empty code"):
            kelvo.KelvoReceiver(code, **kw)

    @pytest.mark.parametrize("sps,n", [(8, 8), (6, 6), (2, 2), (3, 2), (5, 4), (10, 8), (16, 8)])
    def test_n_rule(self, sps, n):
        r = make(sps=sps)
        assert (r.sps, r.n) == (sps, n)
        # the grid create picks is one configure_chain_raw accepts
        r.configure_chain_raw(r.segments, sps, n)
        assert r.n == n

    def test_searching_readouts(self):
        r = make()
        x = ts.noise(5 * BLOCK, 55.0, FS, np.random.default_rng(0)).astype(np.complex64)
        for blk in np.split(x, 5):
            y = r.steps(blk)
            assert y.dtype == np.complex64 and len(y) == 0
        assert (r.tracking, r.chip_phase, r.code_rate, r.lock, r.norm_freq) == (0, 0.0, 1.0, 0.0, 0.0)
        assert r.steps_max_out() >= 1


class TestGoldExample:
    def test_acquires_and_decodes(self, stream, reference):
        x, syms = stream
        r = make()
        y = run(r, x, [BLOCK] * (len(x) // BLOCK) + [len(x) % BLOCK])
        assert np.array_equal(y, reference)
        assert r.tracking == 1
        assert abs(r.doppler_hz - 50.0) <= 1500.0  # quantised to the search's tiles
        assert abs(r.carrier_hz - 50.0) < 10.0
        assert len(y) > 500
        tail = y[100:]
        assert np.mean(np.abs(tail.real)) > 5 * np.mean(np.abs(tail.imag))
        assert errors_up_to_sign(y, syms) == 0

    @pytest.mark.parametrize("seed,lo,hi", [(1, 1, 5000), (2, 1, 7), (3, 1000, 20000)])
    def test_split_invariance(self, stream, reference, seed, lo, hi):
        x, _ = stream
        if hi == 7:
            x = x[:LEAD + 60 * BLOCK]  # 1..7-sample calls: a shorter stretch, through the hit
        r = make()
        y = run(r, x, split(len(x), np.random.default_rng(seed), lo, hi))
        assert np.array_equal(y, reference[:len(y)])
        assert r.dropped == 0

    def test_one_call(self, stream, reference):
        x, _ = stream
        r = make()
        assert np.array_equal(r.steps(x), reference)

    def test_blob_while_tracking_with_pending(self, stream, reference):
        x, _ = stream
        r = make()
        cut = LEAD + 40 * BLOCK + 333
        y1 = r.steps(x[:cut])
        assert r.tracking == 1 and r.pending > 0
        blob = r.get_state()
        pend = r.pending
        assert len(blob) == r.state_bytes()
        y2 = r.steps(x[cut:])
        r2 = make()
        r2.set_state(blob)
        assert (r2.tracking, r2.pending) == (1, pend)
        y3 = r2.steps(x[cut:])
        assert np.array_equal(y2, y3)
        assert np.array_equal(np.concatenate([y1, y2]), reference)

    def test_blob_while_searching(self, stream, reference):
        x, _ = stream
        r = make()
        cut = LEAD // 2 + 5
        y1 = r.steps(x[:cut])
        assert r.tracking == 0 and len(y1) == 0
        blob = r.get_state()
        r2 = make()
        r2.steps(x[:1234])  # a different history: the blob replaces it
        r2.set_state(blob)
        assert np.array_equal(r2.steps(x[cut:]), reference)

    def test_reset_returns_to_search(self, stream, reference):
        x, _ = stream
        r = make()
        r.steps(x)
        r.configure_chain_raw(6, 8, 8)
        r.reset()
        assert (r.tracking, r.chip_phase, r.segments) == (0, 0.0, 6)
        r2 = make()
        r2.configure_chain_raw(6, 8, 8)
        assert np.array_equal(r.steps(x), r2.steps(x))


class TestBlobRejections:
    def test_corrupt_and_mismatched(self, stream):
        x, _ = stream
        r = make()
        r.steps(x[:LEAD + 30 * BLOCK + 5])
        blob = bytearray(r.get_state())
        other = make(segments=6)
        with pytest.raises(ValueError):
            other.set_state(bytes(blob))
        for off in (0, 16 + 8 * 6):  # tag; pending count beyond a block
            bad = bytearray(blob)
            bad[off:off + 8] = b"\xff" * 8
            r3 = make()
            before = r3.get_state()
            with pytest.raises(ValueError):
                r3.set_state(bytes(bad))
            assert r3.get_state() == before
        with pytest.raises(ValueError):
            r.set_state(bytes(blob[:-1]))


class TestChainGrid:
    def test_configure_chain(self):
        r = make()
        r.configure_chain_raw(segments=6, sps=8, n=8)
        assert (r.segments, r.sps, r.n) == (6, 8, 8)
        before = r.get_state()
        for bad in [(4, 8, 3), (0, 8, 8), (4, 1, 2), (4, 8, 10), (4, 4, 6), (4, 8, 0), (4, 8, -2)]:
            with pytest.raises(ValueError, match=r"configure_chain_raw failed \(rc=-1\)"):
                r.configure_chain_raw(*bad)
        assert r.get_state() == before

    def test_relock_after_rebuild_mid_track(self, stream):
        x, syms = stream
        r = make()
        cut = LEAD + 300 * BLOCK + 17
        r.steps(x[:cut])
        assert r.tracking == 1
        pend = r.pending
        r.configure_chain_raw(4, 8, 4)
        assert r.pending == pend  # the pending samples are kept
        assert abs(r.carrier_hz - 50.0) < 10.0  # the tracked Doppler carries over
        y = r.steps(x[cut:])
        # within 200 symbols the decisions are right again
        assert errors_up_to_sign(y[200:], syms, skip=0) == 0

    def test_search_regrid(self):
        r = make()
        with pytest.raises(ValueError, match=r"configure_search_raw failed \(rc=-1\)"):
            r.configure_search_raw(0, 1)
        r.configure_search_raw(1, 1)
        r.configure_lock_raw(up_thresh=3.0, down_thresh=2.0, n_looks=4, alpha=0.01, n_up=3, n_down=5)


class TestLossOfLock:
    def test_noise_only_never_locks_long(self):
        r = make(pfa=0.2)  # false hits are frequent
        r.configure_loss(200)
        x = ts.noise(3000 * BLOCK, 55.0, FS, np.random.default_rng(4)).astype(np.complex64)
        run_len = 0
        longest = 0
        for blk in np.split(x, 3000):
            r.steps(blk)
            run_len = run_len + 1 if r.tracking else 0
            longest = max(longest, run_len)
        assert longest <= 200
        assert r.losses >= 1

    def test_default_loss_time_is_one_second(self):
        """The default rule: ceil(chip_rate / len(code)) code periods (one second) of code-loop
        unlock. Noise-only input with frequent false hits never tracks for longer."""
        code = ts.gold(7, 3)
        r = kelvo.KelvoReceiver(code, chip_rate=1e5, symbol_rate=100.0, spc=2, cn0_dbhz=50.0, pfa=0.2)
        periods = int(np.ceil(1e5 / 127))
        assert r.loss_blocks == periods
        block = 2 * 127
        x = ts.noise(4 * periods * block, 50.0, 2e5, np.random.default_rng(6)).astype(np.complex64)
        tracked, longest = 0, 0
        for i in range(0, len(x), block):
            r.steps(x[i:i + block])
            tracked = tracked + 1 if r.tracking else 0
            longest = max(longest, tracked)
        assert r.losses >= 1 and longest <= periods

    def test_signal_keeps_lock(self, stream, reference):
        x, _ = stream
        r = make()
        r.configure_loss(200)
        assert np.array_equal(r.steps(x), reference)
        assert r.losses == 0 and r.code_locked


@pytest.mark.slow
@pytest.mark.parametrize("segments, sps, max_loss_db", [(4, 8, 1.0), (8, 12, 0.6)])
def test_ber_40dbhz_no_slips(segments, sps, max_loss_db):
    """2*10^4 BPSK symbols at 40 dB-Hz (Eb/N0 6.78 dB), counted from one second after the hit (past
    the pull-in from the hand-off frequency error), fed in 100-period calls with the default
    loss-of-lock rule; no cycle slips. Measured (seeds 7 and 8, bench/kelvo_ber_40dbhz.py):
    the default grid 2.2e-3 against 1.0e-3 for coherent BPSK, 0.69-0.71 dB of implementation
    loss, of which about 0.55 dB is the symbol path itself (four partials per code period
    through the plain rate converter into the M-PSK receiver's integrate-and-dump filter,
    measured on ideal partials by bench/kelvo_partials_limit.py); segments 8 and sps 12
    1.4e-3 to 1.7e-3, 0.27-0.45 dB."""
    from scipy.special import erfc
    cn0, nsym, skip = 40.0, 22500, 2100
    rng = np.random.default_rng(7)
    syms = 1.0 - 2.0 * rng.integers(0, 2, nsym)
    r = make(cn0_dbhz=cn0, segments=segments, sps=sps)
    out = [r.steps(ts.noise(LEAD, cn0, FS, np.random.default_rng(9)).astype(np.complex64))]
    total, chunk = int(nsym / SYM_RATE * FS) - 20 * BLOCK, 100 * BLOCK
    for k, s in enumerate(range(0, total, chunk)):
        x = ts.continuous(GOLD, min(chunk, total - s), chip_rate=CHIP_RATE, spc=SPC, symbol_rate=SYM_RATE,
                          symbols=syms, doppler_hz=50.0, chip0=100.3, symbol0=0.37, cn0_dbhz=cn0, seed=1000 + k,
                          start=s)
        out.append(r.steps(x))
    assert r.tracking == 1 and r.losses == 0
    y = np.concatenate(out)
    hard = (y.real < 0).astype(int)[skip:len(y) - 250]
    ref = (syms < 0).astype(int)
    errs = [np.count_nonzero(ref[o + skip:o + skip + len(hard)] != hard) for o in range(200)]
    o = int(np.argmin([min(e, len(hard) - e) for e in errs]))
    err = ref[o + skip:o + skip + len(hard)] != hard
    if err.mean() > 0.5:
        err = ~err
    assert len(err) >= 20000
    windows = err[:len(err) // 500 * 500].reshape(-1, 500).mean(1)
    assert windows.max() < 0.05  # a slip would invert whole windows
    ebn0 = 10 ** ((cn0 - 10 * np.log10(SYM_RATE)) / 10)
    theory = 0.5 * erfc(np.sqrt(ebn0))
    assert theory * 0.5 < err.mean() < 0.5 * erfc(np.sqrt(ebn0 * 10 ** (-max_loss_db / 10)))


class TestStreamEdges:
    def test_search_regrid_mid_stream_keeps_the_tail(self, stream):
        """After configure_search_raw the engine restarts: the hit's tail is sized from the engine,
        so a receiver with a history gives what a fresh one does from the same sample on."""
        x, _ = stream
        k = 7 * BLOCK + 123
        a, b = make(), make()
        a.steps(x[:k])
        a.configure_search_raw(1, 1)
        b.configure_search_raw(1, 1)
        sizes = split(len(x) - k, np.random.default_rng(8), 1, 3000)
        ya = run(a, x[k:], sizes)
        yb = b.steps(x[k:])
        assert a.tracking == 1 and len(ya) > 300
        assert np.array_equal(ya, yb)

    def test_fast_symbols_on_one_sample_calls(self):
        """20 ksym/s on a 127-chip code at 1 Mcps: 2.5 symbols per code period, all of them
        released even by 1-sample calls (the output capacity is len(x) + steps_max_out())."""
        code = ts.gold(7, 3)
        fs = 2e6
        syms = 1.0 - 2.0 * np.random.default_rng(3).integers(0, 2, 4000)
        lead = 10 * 254 + 31
        n = lead + 100000  # past the hand-off estimate's 128 code periods
        x = ts.continuous(code, n, chip_rate=1e6, spc=2, symbol_rate=20000.0, symbols=syms, doppler_hz=20.0,
                          chip0=5.5, symbol0=0.2, cn0_dbhz=70.0, seed=3, start=-lead)
        x[:lead] = ts.noise(lead, 70.0, fs, np.random.default_rng(4)).astype(np.complex64)
        args = dict(chip_rate=1e6, symbol_rate=20000.0, spc=2, cn0_dbhz=70.0, sps=4)
        r1 = kelvo.KelvoReceiver(code, **args)
        ref = r1.steps(x)
        assert r1.tracking == 1 and len(ref) > 500
        r2 = kelvo.KelvoReceiver(code, **args)
        y = run(r2, x, [1] * len(x))
        assert r2.dropped == 0 and r1.dropped == 0
        assert np.array_equal(y, ref)
        assert r2.steps_max_out() >= 2


def test_non_finite_input_while_tracking(stream):
    """NaN/inf samples in place of 5000 of the stream while tracking: no fault, the loops stay
    finite and the receiver goes on decoding what follows."""
    x, syms = stream
    r = make()
    cut = LEAD + 200 * BLOCK
    r.steps(x[:cut])
    assert r.tracking == 1
    bad = np.full(5000, complex(np.nan, np.inf), np.complex64)
    r.steps(bad)
    y = r.steps(x[cut + len(bad):])
    assert np.isfinite(r.carrier_hz) and np.isfinite(r.norm_freq) and np.isfinite(r.chip_phase)
    assert np.all(np.isfinite(y[50:]))
    assert errors_up_to_sign(y[150:], syms, skip=0) == 0


def test_lock_configuration_lasts_and_drives_the_loss_rule(stream):
    """configure_lock_raw given while searching still holds for the chain built at the hit: with
    a threshold no signal reaches, the code loop never declares lock and the loss rule returns
    the receiver to searching after the stated number of code periods."""
    x, _ = stream
    r = make()
    r.configure_lock_raw(up_thresh=1e9, down_thresh=1e8, n_looks=1, alpha=0.01, n_up=1, n_down=1)
    r.configure_loss(50)
    assert r.loss_blocks == 50
    tracked, longest = 0, 0
    for i in range(0, len(x), BLOCK):
        r.steps(x[i:i + BLOCK])
        assert not r.code_locked
        tracked = tracked + 1 if r.tracking else 0
        longest = max(longest, tracked)
    assert r.losses >= 1 and 45 <= longest <= 51
    ref = make()
    ref.steps(x)
    assert ref.code_locked and ref.losses == 0
