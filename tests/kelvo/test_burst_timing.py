"""The burst path at any chip timing, against theory: bursts of the demo's
waveform (127-chip preamble code x 4, 31-chip data code, 93-symbol frames,
1 Mchip/s) through realistic front ends, with the chip edges at a stated
fraction tau of a sample from the samples.

The yardstick is coherent BPSK for the energy the front end hands the
sampler: Eb/N0 = C/N0 - 10 log10(symbol rate) + 10 log10(kept), where `kept`
is the mean power of the noise-free sampled signal against the chips' own
(computed here from the samples: the projected signal energy). A band-limiting
filter keeps the part of the chips' spectrum it passes; an integrate-and-dump
sampler whose periods straddle chip edges keeps less (0 dB at tau = 0, about
-1.25 dB at tau = 1/2 for 2 samples per chip). The receiver's Eb/N0 is taken
from the despread symbols themselves (mean over spread of the decision
statistic, every symbol of every frame), which resolves a few hundredths of a
dB where counted errors would need millions of bits.
"""
import warnings

import numpy as np
import pytest
from scipy.special import erfc

from hxtest import SANITIZED
from halvex import kelvo
from halvex import testsignal as ts

SYNC = ts.BARKER13
PAYLOAD = 64
FRAME = len(SYNC) + PAYLOAD + 16
CHIP_RATE = 1e6
TAUS = np.arange(8) / 8


def waveform(fe, spc=2, carrier_hz=0.0):
    return ts.Waveform(acq_code=ts.gold(7, 3), data_code=ts.gold(5, 6), reps=4, spc=spc, chip_rate=CHIP_RATE,
                       carrier_hz=carrier_hz, front_end=fe)


def ebn0_theory(cn0, w):
    return cn0 - 10 * np.log10(CHIP_RATE / len(w.data_code))


def kept_db(w, seed=0):
    """Mean power of the noise-free sampled burst body against unit chips, dB."""
    frame = ts.make_frame(np.random.default_rng(seed).integers(0, 2, PAYLOAD).astype(np.uint8))
    b = ts.Burst(start=200.0, frame=frame)
    x = ts.capture(400 + w.burst_len(FRAME), w, [b])
    body = x[300:200 + w.burst_len(FRAME) - 100]
    return 10 * np.log10(np.mean(np.abs(body) ** 2))


def bursts_at(w, count, seed, doppler_hz=2000.0, spacing=None):
    """`count` bursts on whole-sample starts (the front end's tau adds the
    fraction), random payloads, Doppler and phases."""
    rng = np.random.default_rng(seed)
    spacing = spacing or w.burst_len(FRAME) + 400
    return [ts.Burst(start=float(300 + i * spacing), frame=ts.make_frame(rng.integers(0, 2, PAYLOAD).astype(np.uint8)),
                     doppler_hz=float(rng.uniform(-doppler_hz, doppler_hz)), phase=float(rng.uniform(0, 2 * np.pi)))
            for i in range(count)]


def demod_soft(w, count, cn0, seed):
    """(Eb/N0 seen by BurstDemod in dB, bit errors, bits): each burst given a
    whole-sample start and its Doppler to within 100 Hz."""
    bursts = bursts_at(w, count, seed)
    n = int(bursts[-1].start) + w.burst_len(FRAME) + 400
    x = ts.capture(n, w, bursts, cn0_dbhz=cn0, seed=seed + 1)
    d = kelvo.BurstDemod(w.data_code, spc=w.spc, chip_rate=CHIP_RATE, frame_syms=FRAME)
    d.set_preamble(w.acq_code, w.reps)
    d.set_sync(SYNC)
    rng = np.random.default_rng(seed + 2)
    z, errors = [], 0
    for b in bursts:
        a = int(b.start) - 100
        d.set_prior((b.doppler_hz + rng.uniform(-100, 100)) / w.fs, 100)
        bits = d.demod(x[a:a + 100 + w.burst_len(FRAME) + 50])
        assert len(bits) == FRAME and d.frame_offset == 0
        errors += int(np.sum(bits != b.frame))
        s = d.llrs() * (1 - 2.0 * b.frame)  # decision statistic, signed by the truth
        z.append(s / np.mean(s))
    z = np.concatenate(z)
    return 10 * np.log10(1 / (2 * np.var(z))), errors, count * FRAME


FRONT_ENDS = {
    "brick-wall": ts.IDEAL,       # ideal low-pass at fs/2
    "anti-alias": ts.REALISTIC,   # cutoff 0.4 fs, 60 dB down by fs/2
    "integrate": ts.INTEGRATE,    # integrate-and-dump
}


@pytest.mark.skipif(SANITIZED, reason="long statistical run")
@pytest.mark.slow
@pytest.mark.parametrize("name,spc", [(n, 2) for n in FRONT_ENDS] + [(n, 2.5) for n in FRONT_ENDS])
def test_demod_is_flat_over_the_chip_timing(name, spc):
    """52 dB-Hz, 150 bursts (13950 symbols) per tau, at 2 and at 2.5 samples
    per chip (fs = 2.5 x the chip rate): the despread Eb/N0 stays
    within 0.3 dB of the sampler's own limit at every tau (for the filters the
    same limit at every tau, and the spread over tau within 0.3 dB; for
    integrate-and-dump its information loss at that tau plus at most 0.3 dB),
    and the counted bit errors agree with that Eb/N0.
    Measured below the limit, at spc 2 / 2.5: brick-wall 0.02-0.18 / 0.02-0.22
    dB, anti-alias 0.03-0.23 / 0.02-0.21, integrate-and-dump (above its
    information loss) -0.06-0.25 / 0.04-0.26 (about 0.05 dB of each is the
    measurement's own spread)."""
    cn0 = 52.0
    losses, spread = [], []
    for tau in TAUS:
        w = waveform(FRONT_ENDS[name].with_(tau=float(tau)), spc=spc)
        limit = ebn0_theory(cn0, w) + kept_db(w)
        got, errors, bits = demod_soft(w, 150, cn0, seed=int(tau * 8))
        losses.append(limit - got)
        spread.append(got)
        # the bit errors of a BPSK link at the measured Eb/N0 (3 sigma, Poisson)
        want = bits * 0.5 * erfc(np.sqrt(10 ** (got / 10)))
        assert abs(errors - want) <= 3 * np.sqrt(want) + 3, (tau, errors, want)
    losses = np.array(losses)
    print(name, spc, "loss against the sampler's limit over tau:", np.round(losses, 3))
    assert np.all(losses <= 0.3) and np.all(losses >= -0.15), losses
    if name != "integrate":
        assert np.ptp(spread) <= 0.3, spread


def test_integrate_and_dump_keeps_what_theory_says():
    """The information an integrate-and-dump sampler keeps, from the samples,
    against its count: with two samples per chip and the edges a fraction t
    into a period, one sample holds a chip whole and the other shares
    (1 - t, t) between neighbouring chips c, c', mean power
    (1 + (1 - t)^2 + t^2 + 2 t (1 - t) <c c'>) / 2 (<c c'> = 0 for random
    chips: nothing lost at tau = 0, 1.25 dB at tau = 1/2)."""
    w = waveform(ts.INTEGRATE)
    frame = ts.make_frame(np.random.default_rng(0).integers(0, 2, PAYLOAD).astype(np.uint8))
    c = 1 - 2.0 * w.burst_chips(frame)
    rho = np.mean(c[1:] * c[:-1])
    for t in (0.0, 0.25, 0.5, 0.875):
        want = 10 * np.log10((1 + (1 - t) ** 2 + t ** 2 + 2 * t * (1 - t) * rho) / 2)
        assert kept_db(waveform(ts.INTEGRATE.with_(tau=t))) == pytest.approx(want, abs=0.02)


@pytest.mark.parametrize("name,tau", [("anti-alias", 0.5), ("integrate", 0.25), ("brick-wall", 0.875)])
def test_demod_at_a_fractional_chip_timing(name, tau):
    """The quick form of the sweep above: 40 bursts (3720 symbols) at 52 dB-Hz
    within 0.35 dB of the sampler's limit at one fractional timing, and the
    delay it reports is the chip timing (band-limited samples sit best at the
    chip's quarter points: half a sample later for 2 samples per chip)."""
    w = waveform(FRONT_ENDS[name].with_(tau=tau))
    limit = ebn0_theory(52.0, w) + kept_db(w)
    got, _, _ = demod_soft(w, 40, 52.0, seed=3)
    assert limit - got <= 0.35, (limit, got)
    b = bursts_at(w, 1, 4)[0]
    x = ts.capture(int(b.start) + w.burst_len(FRAME) + 400, w, [b], cn0_dbhz=60.0, seed=5)
    d = kelvo.BurstDemod(w.data_code, spc=w.spc, chip_rate=CHIP_RATE, frame_syms=FRAME)
    d.set_preamble(w.acq_code, w.reps)
    d.set_sync(SYNC)
    d.set_prior(b.doppler_hz / w.fs, int(b.start))
    assert np.array_equal(d.demod(x), b.frame)
    offset = 0.0 if name == "integrate" else 0.5
    assert d.est_delay == pytest.approx(tau + offset - (1.0 if tau + offset >= 1.5 else 0.0), abs=0.08)


def receiver(w, cn0, **kw):
    args = dict(reps=w.reps, spc=w.spc, chip_rate=CHIP_RATE, frame_syms=FRAME, cn0_dbhz=cn0, pfa=1e-4, pd=0.9,
                carrier_hz=w.carrier_hz, doppler_uncertainty=3000.0)
    args.update(kw)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return kelvo.KelvoBurstReceiver(w.acq_code, w.data_code, SYNC, **args)


def receive(rx, x, bursts, tol=2):
    """(bursts detected, frames exactly right) of one push."""
    bits = rx.push(x)
    starts = np.array([b.start for b in bursts])
    found, good = set(), 0
    for f, e in zip(bits.reshape(-1, FRAME), rx.events()):
        k = int(np.argmin(abs(starts - e["preamble_start"])))
        if abs(starts[k] - e["preamble_start"]) <= tol and k not in found:
            found.add(k)
            good += np.array_equal(f, bursts[k].frame)
    return len(found), good


@pytest.mark.skipif(SANITIZED, reason="long statistical run")
@pytest.mark.slow
@pytest.mark.parametrize("name,spc", [("anti-alias", 2), ("integrate", 2), ("anti-alias", 2.5), ("brick-wall", 3.3)])
def test_receiver_over_the_chip_timing(name, spc):
    """The burst receiver at 52 dB-Hz, 200 bursts per tau with Doppler within
    +-3 kHz, at 2 samples per chip and at sample rates that are no whole
    multiple of the chip rate (converted to 3 and 4 samples per chip inside):
    frames right as often as BPSK at the sampler's limit less 0.3 dB allows
    (3 sigma), and bursts detected at least as often as pd_predicted (its
    bound over the chip phase) promises, at every tau."""
    cn0, count = 52.0, 200
    for tau in TAUS:
        w = waveform(FRONT_ENDS[name].with_(tau=float(tau)), spc=spc)
        bursts = bursts_at(w, count, seed=int(100 + tau * 8), doppler_hz=3000.0, spacing=15000)
        x = ts.capture(int(bursts[-1].start) + 15000, w, bursts, cn0_dbhz=cn0, seed=int(200 + tau * 8))
        rx = receiver(w, cn0)
        found, good = receive(rx, x, bursts)
        p = rx.pd_predicted
        eb = 10 ** ((ebn0_theory(cn0, w) + kept_db(w) - 0.3) / 10)
        want = found * (1 - 0.5 * erfc(np.sqrt(eb))) ** FRAME
        assert good >= want - 3 * np.sqrt(want * (1 - want / found)), (tau, good, want)
        assert found / count >= p - 3 * np.sqrt(p * (1 - p) / count) - 0.01, (tau, found, p)


@pytest.mark.parametrize("doppler,ppm", [(40e3, 20.0), (-40e3, 20.0), (40e3, -20.0), (-40e3, -20.0)])
def test_code_doppler_of_a_fast_pass_with_clock_error(doppler, ppm):
    """2.2 GHz carrier, +-40 kHz Doppler, a receiver clock 20 ppm off (its
    local oscillator too: the carrier seen is up to 84 kHz off and the chips run
    up to 38 ppm fast or slow), fractional chip timing, 58 dB-Hz: every frame
    of 12 bursts comes out bit-exact."""
    w = waveform(ts.REALISTIC.with_(clock_ppm=ppm), carrier_hz=2.2e9)
    bursts = ts.random_bursts(12, w, PAYLOAD, spacing=15000, seed=int(doppler) % 97 + int(ppm))
    for b in bursts:
        b.doppler_hz = doppler
    x = ts.capture(int(bursts[-1].start) + 15000, w, bursts, cn0_dbhz=58.0, seed=3)
    rx = receiver(w, 58.0, doppler_uncertainty=90e3)
    found, good = receive(rx, x, bursts, tol=3)
    assert found == good == len(bursts)
    seen = doppler - ppm * 1e-6 * w.carrier_hz
    assert np.allclose(rx.events()["est_freq_hz"], seen, atol=50.0)


def test_fast_pass_decodes_identically_for_any_split_and_through_a_checkpoint():
    """The same pass (realistic front end, -40 kHz, +20 ppm): random block
    splits, one-sample calls over a burst, and a checkpoint taken mid-burst and
    restored into a fresh receiver all give the same bits, events and LLRs."""
    w = waveform(ts.REALISTIC.with_(clock_ppm=20.0), carrier_hz=2.2e9)
    bursts = ts.random_bursts(3, w, PAYLOAD, spacing=15000, seed=21)
    for b in bursts:
        b.doppler_hz = -40e3
    x = ts.capture(int(bursts[-1].start) + 15000, w, bursts, cn0_dbhz=58.0, seed=4)

    def run(rx, splits):
        out = [[], [], []]
        for a, b in zip(splits[:-1], splits[1:]):
            out[0].append(rx.push(x[a:b]))
            out[1].append(rx.events())
            out[2].append(rx.llrs())
        return [np.concatenate(o) for o in out]
    one = run(receiver(w, 58.0, doppler_uncertainty=90e3), [0, len(x)])
    assert len(one[0]) == 3 * FRAME
    rng = np.random.default_rng(6)
    cuts = np.cumsum(rng.integers(1, 20_000, size=len(x) // 500))
    rand = [0] + [int(c) for c in cuts if c < len(x)] + [len(x)]
    b1 = int(bursts[1].start)
    single = [0] + list(range(b1, b1 + 3000)) + [len(x)]  # one sample a call through a preamble
    for splits in (rand, single):
        other = run(receiver(w, 58.0, doppler_uncertainty=90e3), splits)
        for a, b in zip(one, other):
            assert np.array_equal(a, b)
    rx = receiver(w, 58.0, doppler_uncertainty=90e3)
    cut = b1 + w.burst_len(FRAME) // 2
    first = run(rx, [0, cut])
    blob = rx.get_state()
    rx2 = receiver(w, 58.0, doppler_uncertainty=90e3)
    rx2.set_state(blob)
    rest = run(rx2, [cut, len(x)])
    for a, b, c in zip(first, rest, one):
        assert np.array_equal(np.concatenate([a, b]), c)


def test_fractional_rate_decodes_identically_for_any_split_and_through_a_checkpoint():
    """fs = 2.5 x the chip rate (the receiver converts to 3 samples per chip):
    bursts at their input positions; random splits, one-sample calls and a
    checkpoint restored into a fresh receiver give the same bits, events and
    LLRs; a blob of another rate's receiver is refused."""
    w = waveform(ts.REALISTIC, spc=2.5)
    bursts = ts.random_bursts(3, w, PAYLOAD, spacing=15000, doppler_span_hz=3000.0, seed=31)
    x = ts.capture(int(bursts[-1].start) + 15000, w, bursts, cn0_dbhz=58.0, seed=5)

    def run(rx, splits):
        out = [[], [], []]
        for a, b in zip(splits[:-1], splits[1:]):
            out[0].append(rx.push(x[a:b]))
            out[1].append(rx.events())
            out[2].append(rx.llrs())
        return [np.concatenate(o) for o in out]
    one = run(receiver(w, 58.0), [0, len(x)])
    frames = one[0].reshape(-1, FRAME)
    assert len(frames) == 3
    for f, e, b in zip(frames, one[1], bursts):
        assert np.array_equal(f, b.frame) and abs(e["preamble_start"] - b.start) <= 2
    rng = np.random.default_rng(7)
    cuts = np.cumsum(rng.integers(1, 20_000, size=len(x) // 500))
    rand = [0] + [int(c) for c in cuts if c < len(x)] + [len(x)]
    b1 = int(bursts[1].start)
    single = [0] + list(range(b1, b1 + 2000)) + [len(x)]
    for splits in (rand, single):
        other = run(receiver(w, 58.0), splits)
        for a, b in zip(one, other):
            assert np.array_equal(a, b)
    rx = receiver(w, 58.0)
    cut = b1 + w.burst_len(FRAME) // 2
    first = run(rx, [0, cut])
    blob = rx.get_state()
    rx2 = receiver(w, 58.0)
    rx2.set_state(blob)
    rest = run(rx2, [cut, len(x)])
    for a, b, c in zip(first, rest, one):
        assert np.array_equal(np.concatenate([a, b]), c)
    with pytest.raises(ValueError):
        receiver(waveform(ts.REALISTIC, spc=3), 58.0).set_state(blob)
