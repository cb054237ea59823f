"""KelvoReceiver on realistic signals: rectangular chips through a practical
anti-alias filter or an integrate-and-dump front end, sampled at a fractional
delay, code Doppler coherent with a 2.2 GHz carrier, a receiver clock error
shared by samples and carrier; hand-offs anywhere in the search, carrier-aided
code tracking, checkpoints during the hand-off estimate."""
import numpy as np
import pytest
from scipy.special import erfc

from halvex import kelvo
from halvex import testsignal as ts

GOLD = ts.gold(10, 3)
CHIP_RATE, SPC, SYM_RATE, FC = 3e6, 2, 2100.0, 2.2e9
FS = CHIP_RATE * SPC
BLOCK = len(GOLD) * SPC
T_CODE = len(GOLD) / CHIP_RATE
LEAD = 20 * BLOCK + 777


def feed(r, n_sym, *, seed, cn0, doppler=0.0, rate=0.0, fe=ts.REALISTIC.with_(tau=0.37), chunk=100 * BLOCK):
    """A noise-only lead-in, then n_sym BPSK symbols of the signal in calls of `chunk` samples;
    returns the symbols sent and the receiver's output."""
    rng = np.random.default_rng(seed)
    syms = 1.0 - 2.0 * rng.integers(0, 2, n_sym)
    out = [r.steps(ts.noise(LEAD, cn0, FS, np.random.default_rng(seed + 500)).astype(np.complex64))]
    total = int(n_sym / SYM_RATE * FS) - 20 * BLOCK
    for k, s in enumerate(range(0, total, chunk)):
        x = ts.continuous(GOLD, min(chunk, total - s), chip_rate=CHIP_RATE, spc=SPC, symbol_rate=SYM_RATE,
                          symbols=syms, doppler_hz=doppler, doppler_rate_hz=rate, carrier_hz=FC, chip0=100.3,
                          symbol0=0.37, cn0_dbhz=cn0, seed=seed * 1000 + k, start=s, front_end=fe)
        out.append(r.steps(x))
    return syms, np.concatenate(out)


def bit_errors(y, syms, skip, tail=250, max_lag=600):
    """Hard-decision errors from symbol `skip` on, at the best lag and sign; also the error
    fraction of every 500-symbol window (a cycle slip inverts whole windows)."""
    hard = (y.real < 0).astype(int)[skip:len(y) - tail]
    ref = (syms < 0).astype(int)
    lags = range(max(1, min(max_lag, len(ref) - skip - len(hard) + 1)))
    errs = [np.count_nonzero(ref[o + skip:o + skip + len(hard)] != hard) for o in lags]
    o = int(np.argmin([min(e, len(hard) - e) for e in errs]))
    err = ref[o + skip:o + skip + len(hard)] != hard
    if err.mean() > 0.5:
        err = ~err
    windows = err[:len(err) // 500 * 500].reshape(-1, 500).mean(1)
    return err, windows


def seen_carrier(doppler, fe):
    return doppler - fe.clock_ppm * 1e-6 * FC


# Hand-offs up to half a search tile (1/T_code = 2932 Hz) off: past the +-1/(4 T_code) = 733 Hz
# that the carrier loop's per-period assist pulls in (there it used to settle 1/(2 T_code) off,
# at BER 0.5 with code lock held).
@pytest.mark.parametrize("doppler, fe, unc", [
    (1800.0, ts.REALISTIC.with_(tau=0.37), 2000.0),           # hand-off 2932 Hz: 1132 Hz off
    (0.0, ts.REALISTIC.with_(tau=0.81, clock_ppm=1.0), 2640.0),  # the clock: -2200 Hz seen, 733 Hz off
    (-2650.0, ts.INTEGRATE.with_(tau=0.5), 2950.0),            # 282 Hz off, the integrate-and-dump front end
])
def test_hand_off_anywhere_in_the_search(doppler, fe, unc):
    r = kelvo.KelvoReceiver(GOLD, chip_rate=CHIP_RATE, symbol_rate=SYM_RATE, spc=SPC, cn0_dbhz=50.0,
                            doppler_uncertainty=unc, carrier_freq_hz=FC)
    syms, y = feed(r, 2100, seed=4, cn0=50.0, doppler=doppler, fe=fe)
    truth = seen_carrier(doppler, fe)
    assert r.tracking == 1 and r.losses == 0
    assert abs(r.doppler_hz - truth) > 250.0  # the hit itself is off by a good part of a tile
    assert abs(r.carrier_hz - truth) < 10.0
    err, windows = bit_errors(y, syms, skip=700)  # from one third of a second
    assert err.size > 1000 and err.sum() == 0


@pytest.mark.parametrize("aid", [0.0, FC])
def test_a_pass_with_clock_error(aid):
    """A pass: 7.9 kHz falling at 3 kHz/s (the code Doppler moves 1.4 ppm per second) seen
    through a receiver clock 1 ppm off; tracked without an error from a fifth of a second on,
    carrier-aided or on the code loop's own rate estimate."""
    fe = ts.REALISTIC.with_(tau=0.2, clock_ppm=1.0)
    r = kelvo.KelvoReceiver(GOLD, chip_rate=CHIP_RATE, symbol_rate=SYM_RATE, spc=SPC, cn0_dbhz=50.0,
                            doppler_uncertainty=6000.0, carrier_freq_hz=aid)
    assert r.carrier_freq_hz == aid
    syms, y = feed(r, 4200, seed=6, cn0=50.0, doppler=7900.0, rate=-3000.0, fe=fe)
    err, _ = bit_errors(y, syms, skip=400)
    t_end = (int(4200 / SYM_RATE * FS) - 20 * BLOCK) / FS
    assert err.size > 3000 and err.sum() == 0 and r.losses == 0
    assert abs(r.carrier_hz + r.norm_freq * 8 * SYM_RATE - seen_carrier(7900.0 - 3000.0 * t_end, fe)) < 60.0


def test_carrier_freq_refusals():
    for bad in (-1.0, float("nan"), float("inf")):
        with pytest.raises(ValueError, match="carrier_freq_hz"):
            kelvo.KelvoReceiver(GOLD, chip_rate=CHIP_RATE, symbol_rate=SYM_RATE, spc=SPC, carrier_freq_hz=bad)


def test_checkpoints_through_the_hand_off_estimate():
    """Blobs taken before, during and after the 128 code periods of the hand-off estimate
    continue exactly as the receiver that made them."""
    fe = ts.REALISTIC.with_(tau=0.37, clock_ppm=1.0)
    rng = np.random.default_rng(1)
    syms = 1.0 - 2.0 * rng.integers(0, 2, 2000)
    n = LEAD + 260 * BLOCK
    x = ts.continuous(GOLD, n, chip_rate=CHIP_RATE, spc=SPC, symbol_rate=SYM_RATE, symbols=syms, carrier_hz=FC,
                      chip0=7.7, symbol0=0.1, cn0_dbhz=55.0, seed=2, start=-LEAD, front_end=fe)
    args = dict(chip_rate=CHIP_RATE, symbol_rate=SYM_RATE, spc=SPC, cn0_dbhz=55.0, doppler_uncertainty=2640.0,
                carrier_freq_hz=FC)
    ref = kelvo.KelvoReceiver(GOLD, **args).steps(x)
    for cut in (LEAD + 30 * BLOCK + 11, LEAD + 100 * BLOCK + 999, LEAD + 200 * BLOCK + 5):
        a = kelvo.KelvoReceiver(GOLD, **args)
        y1 = a.steps(x[:cut])
        assert a.tracking == 1
        b = kelvo.KelvoReceiver(GOLD, **args)
        b.set_state(a.get_state())
        assert np.array_equal(np.concatenate([y1, b.steps(x[cut:])]), ref)


def test_a_false_lock_ends_in_searching():
    """Locked at 200 Hz, the signal's carrier then steps by half the symbol rate (1050 Hz, past
    what the tracking gear pulls in): the carrier loop wanders off, the code stays locked, and
    the M-PSK carrier lock ends the track; searching again, the receiver finds the signal at
    its new frequency. The M-PSK lock detector (32 symbols in a row below its drop threshold)
    takes half a second to a second to drop, then the loss rule its one second."""
    fe = ts.REALISTIC.with_(tau=0.2)
    r = kelvo.KelvoReceiver(GOLD, chip_rate=CHIP_RATE, symbol_rate=SYM_RATE, spc=SPC, cn0_dbhz=50.0,
                            doppler_uncertainty=500.0, carrier_freq_hz=FC)
    syms = 1.0 - 2.0 * np.random.default_rng(1).integers(0, 2, 20000)
    r.steps(ts.noise(LEAD, 50.0, FS, np.random.default_rng(5)).astype(np.complex64))
    chunk, step_at = 100 * BLOCK, 15
    lost_at = None
    for k in range(step_at + 90):
        d = 200.0 if k < step_at else 200.0 + SYM_RATE / 2
        x = ts.continuous(GOLD, chunk, chip_rate=CHIP_RATE, spc=SPC, symbol_rate=SYM_RATE, symbols=syms,
                          doppler_hz=d, carrier_hz=FC, chip0=100.3, symbol0=0.37, cn0_dbhz=50.0, seed=k,
                          start=k * chunk, front_end=fe)
        r.steps(x)
        if k == step_at - 1:
            assert r.tracking == 1 and abs(r.carrier_hz - 200.0) < 5.0 and r.losses == 0
        if lost_at is None and r.losses:
            lost_at = k
        if lost_at is not None and k >= lost_at + 15:  # half a second on the new track
            break
    # within two and a half seconds of the step (a chunk is 0.034 s)
    assert lost_at is not None and (lost_at - step_at) * chunk / FS < 2.5
    tracked = r.carrier_hz + r.norm_freq * r.sps * SYM_RATE  # the carrier loop's and the M-PSK receiver's
    assert r.losses == 1 and r.tracking == 1 and abs(tracked - 1250.0) < 5.0, tracked


def front_end_energy(fe, n=1 << 16):
    """Mean power of the noise-free signal at the sampler (the chips' energy the front end
    lets through; 1 without one): the matched-filter bound's Eb scales with it."""
    x = ts.continuous(GOLD, n, chip_rate=CHIP_RATE, spc=SPC, symbol_rate=SYM_RATE,
                      symbols=np.ones(1), front_end=fe)
    return float(np.mean(np.abs(x.astype(np.complex128)) ** 2))


def loss_db(ber, ebn0):
    from scipy.special import erfcinv
    return 10 * np.log10(ebn0 / erfcinv(2 * ber) ** 2)


# 40 dB-Hz (Eb/N0 6.78 dB), the anti-alias front end at a fractional delay, code Doppler of a
# 2.2 GHz carrier, a 1 ppm receiver clock (-2200 Hz on the carrier), carrier-aided; 20 seeds,
# each counted from 2100 symbols (one second) after the first symbol, 3000 symbols a seed.
# The front end passes 0.51 dB less energy than unfiltered chips; the loss is stated against
# coherent BPSK on what it passes (the matched-filter bound). Measured here: 0.69 / 0.79 /
# 0.76 dB on the default grid at 0 / +300 / -176 Hz (the last puts the seen carrier at 0.9 of
# the uncertainty), 0.53 dB on 8 / 12 (about 7.6e4 symbols each). Beyond CI, 20 seeds x 5e4
# symbols at +300 Hz (bench/kelvo_real_ber.py): the default grid BER 3.84e-3 over 999971
# symbols, 0.76 dB (1.27 dB against coherent BPSK before the front end); 8 / 12 2.96e-3 over
# 999770, 0.49 dB (1.00 dB); no slips, no losses of lock.
@pytest.mark.slow
@pytest.mark.parametrize("segments, sps, doppler, max_loss_db", [
    (4, 8, 0.0, 1.0), (4, 8, 300.0, 1.0), (4, 8, -0.9 * 2640 + 2200, 1.0), (8, 12, 300.0, 0.8),
])
def test_ber_on_realistic_signals(segments, sps, doppler, max_loss_db):
    cn0, unc, counted = 40.0, 2640.0, 3000
    fe0 = ts.REALISTIC.with_(clock_ppm=1.0)
    ebn0 = 10 ** ((cn0 - 10 * np.log10(SYM_RATE)) / 10) * front_end_energy(fe0)
    errors = total = slips = 0
    for seed in range(20):
        fe = fe0.with_(tau=(0.37 * seed) % 1.0)
        r = kelvo.KelvoReceiver(GOLD, chip_rate=CHIP_RATE, symbol_rate=SYM_RATE, spc=SPC, cn0_dbhz=cn0,
                                doppler_uncertainty=unc, segments=segments, sps=sps, carrier_freq_hz=FC)
        syms, y = feed(r, 2100 + counted + 1200, seed=100 + seed, cn0=cn0, doppler=doppler, fe=fe)
        assert r.tracking == 1 and r.losses == 0, seed
        err, windows = bit_errors(y, syms, skip=2100)
        slips += int(np.count_nonzero(windows > 0.2))
        errors += int(err.sum())
        total += err.size
    ber = errors / total
    loss = loss_db(ber, ebn0)
    print(f"grid {segments}/{sps}, {doppler:+.0f} Hz: BER {ber:.2e} over {total} symbols, "
          f"{loss:.2f} dB beyond the matched-filter bound")
    assert total >= 20 * counted * 0.95 and slips == 0
    assert loss < max_loss_db


@pytest.mark.parametrize("doppler", [260.0, 450.0, -450.0])
def test_a_1ms_code_across_its_search(doppler):
    """A 1 ms code (1023 chips at 1.023 Mcps) searched over +-500 Hz: the hit's tile is 0 Hz, past
    the +-250 Hz the per-period assist pulls in (there it used to settle a false lock away, at
    BER 0.5 with code lock held); the hand-off estimate brings the carrier in."""
    code, cr, sr = ts.gold(10, 3), 1.023e6, 1000.0
    fs, blk = cr * 2, len(code) * 2
    syms = 1.0 - 2.0 * np.random.default_rng(3).integers(0, 2, 4000)
    r = kelvo.KelvoReceiver(code, chip_rate=cr, symbol_rate=sr, spc=2, cn0_dbhz=45.0, doppler_uncertainty=500.0,
                            carrier_freq_hz=FC)
    r.steps(ts.noise(20 * blk + 77, 45.0, fs, np.random.default_rng(4)).astype(np.complex64))
    y = np.concatenate([r.steps(ts.continuous(code, 100 * blk, chip_rate=cr, spc=2, symbol_rate=sr, symbols=syms,
                                              doppler_hz=doppler, carrier_hz=FC, chip0=3.3, symbol0=0.2,
                                              cn0_dbhz=45.0, seed=k, start=k * 100 * blk,
                                              front_end=ts.REALISTIC.with_(tau=0.3)))
                        for k in range(25)])
    assert r.tracking == 1 and r.losses == 0 and r.doppler_hz == 0.0
    assert abs(r.carrier_hz + r.norm_freq * r.sps * sr - doppler) < 5.0
    err, _ = bit_errors(y, syms, skip=len(y) - 1050, max_lag=3000)
    assert err.size >= 700 and err.sum() == 0
