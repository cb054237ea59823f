"""KelvoBurstReceiver end to end on synthetic bursts (halvex.testsignal)."""
import warnings

import numpy as np
import pytest

from hxtest import SANITIZED
from halvex import kelvo
from halvex import testsignal as ts

SYNC = ts.BARKER13
PAYLOAD = 64
FRAME = len(SYNC) + PAYLOAD + 16  # 93 symbols


def waveform(carrier_hz=0.0, spc=2, reps=4, front_end=ts.REALISTIC):
    """The demo's waveform through a realistic front end (band-limited chips,
    any chip timing) unless told otherwise."""
    return ts.Waveform(acq_code=ts.gold(7, 3), data_code=ts.gold(5, 6), reps=reps, spc=spc, chip_rate=1e6,
                       carrier_hz=carrier_hz, front_end=front_end)


def receiver(w, **kw):
    args = dict(reps=w.reps, spc=w.spc, chip_rate=w.chip_rate, frame_syms=FRAME, cn0_dbhz=60.0, pfa=1e-4, pd=0.9,
                carrier_hz=w.carrier_hz, max_rate=0.0)
    args.update(kw)
    return kelvo.KelvoBurstReceiver(w.acq_code, w.data_code, SYNC, **args)


def scenario(count=20, cn0=60.0, span_hz=0.0, seed=1, w=None, integer_starts=True, spacing=15000):
    w = w or waveform()
    bursts = ts.random_bursts(count, w, PAYLOAD, spacing=spacing, doppler_span_hz=span_hz, seed=seed)
    if integer_starts:
        for b in bursts:
            b.start = float(round(b.start))
    n = int(bursts[-1].start) + w.burst_len(FRAME) + spacing
    return w, bursts, ts.capture(n, w, bursts, cn0_dbhz=cn0, seed=seed + 100)


def run(rx, x, splits):
    bits, events, llrs = [], [], []
    for a, b in zip(splits[:-1], splits[1:]):
        bits.append(rx.push(x[a:b]))
        events.append(rx.events())
        llrs.append(rx.llrs())
    return np.concatenate(bits), np.concatenate(events), np.concatenate(llrs)


def test_sizes_from_the_configuration():
    rx = kelvo.KelvoBurstReceiver(ts.mseq(8), ts.mseq(5), SYNC, reps=5, spc=2, frame_syms=93)
    assert rx.refine_span == 12240 and rx.retain_span == 20556
    q_cap = 2 * (8316 // 12240) + 8
    assert rx.push_max_out(0) == (q_cap + 1) * 93
    assert rx.push_max_out(8316 * 3) == (3 + q_cap + 1) * 93


def test_silence_yields_nothing():
    rx = kelvo.KelvoBurstReceiver(ts.mseq(5), ts.random_code(8, np.random.default_rng(0)), SYNC, reps=4, spc=4,
                                  frame_syms=32)
    out = rx.push(np.zeros(4096, np.complex64))
    assert out.dtype == np.uint8 and len(out) == 0
    assert len(rx.events()) == 0 and len(rx.llrs()) == 0 and rx.n_bursts == 0
    assert rx.events().dtype.names[0] == "preamble_start" and rx.events().dtype.itemsize == 64


@pytest.mark.parametrize("bad,named", [
    (dict(reps=0), "1 <= reps <= 4096"), (dict(reps=4097), "1 <= reps <= 4096"),
    (dict(spc=0), "1 <= spc <= 65536"), (dict(spc=0.5), "1 <= spc <= 65536"), (dict(spc=float("nan")), "1 <= spc"),
    (dict(frame_syms=0), "frame_syms >= 1"), (dict(chip_rate=0.0), "finite chip_rate > 0"),
    (dict(cn0_dbhz=0.0), "finite cn0_dbhz > 0"), (dict(cn0_dbhz=float("inf")), "finite cn0_dbhz > 0"),
    (dict(doppler_uncertainty=-1.0), "finite doppler_uncertainty >= 0"), (dict(pfa=1.0), "0 < pfa < 1"),
    (dict(pd=0.0), "0 < pd < 1"), (dict(est_segments=0), "est_segments >= 1"),
    (dict(carrier_hz=-1.0), "finite carrier_hz >= 0"), (dict(carrier_hz=float("nan")), "finite carrier_hz >= 0"),
    (dict(max_rate=-1.0), "finite max_rate >= 0"),
    (dict(reps=1, est_segments=3), "min(est_segments, len(acq_code)) * reps >= 4"),  # too short a preamble
    (dict(frame_syms=len(SYNC) - 1), "len(sync) <= frame_syms"),
])
def test_invalid_parameters(bad, named):
    with pytest.raises(ValueError, match="KelvoBurstReceiver: invalid parameter") as e:
        receiver(waveform(), **bad)
    assert named in str(e.value)
    with pytest.raises(ValueError, match="invalid parameter"):
        kelvo.KelvoBurstReceiver(ts.mseq(5), [], SYNC)


def match(found, start, tol=2):
    """The entry of `found` (stream position -> frame) within tol samples of start, removed."""
    k = min(found, key=lambda p: abs(p - start))
    assert abs(k - start) <= tol, (k, start)
    return found.pop(k)


def check_decoded(bursts, bits, events, llrs):
    """Every burst sent comes out exactly, at its start (to the whole sample
    nearest its chip timing); anything else (a false alarm in noise) fails its
    frame check."""
    assert len(bits) == FRAME * len(events) and len(llrs) == len(bits)
    frames = bits.reshape(-1, FRAME)
    found = {int(e["preamble_start"]): f for f, e in zip(frames, events)}
    for b in bursts:
        f = match(found, b.start)
        assert ts.frame_ok(f, SYNC, PAYLOAD) and np.array_equal(f, b.frame)
    assert not any(ts.frame_ok(f, SYNC, PAYLOAD) for f in found.values())
    # LLR signs reproduce the bits (positive means bit 0)
    assert np.array_equal(llrs < 0, bits == 1)


def test_bursts_decode_identically_for_any_block_split():
    w, bursts, x = scenario(count=20, span_hz=1e6 / 127 / 2 * 0.9)
    rx = receiver(w)
    one = run(rx, x, [0, len(x)])
    check_decoded(bursts, *one)
    assert rx.n_bursts >= 20 and rx.pending == 0
    n_code = len(w.acq_code) * w.spc
    splits_code = list(range(0, len(x), n_code)) + [len(x)]
    rng = np.random.default_rng(5)
    cuts = np.cumsum(rng.integers(1, 50_000, size=len(x) // 1000))
    splits_rand = [0] + [int(c) for c in cuts if c < len(x)] + [len(x)]
    for splits in (splits_code, splits_rand):
        other = run(receiver(w), x, splits)
        for a, b in zip(one, other):
            assert np.array_equal(a, b)


def test_checkpoint_mid_burst_resumes_exactly():
    w, bursts, x = scenario(count=4)
    cut = int(bursts[1].start) + w.burst_len(FRAME) // 2
    rx = receiver(w)
    first = run(rx, x, [0, cut])
    blob = rx.get_state()
    assert rx.pending == 1
    rest = run(rx, x, [cut, len(x)])
    rx2 = receiver(w)
    rx2.set_state(blob)
    assert rx2.pending == 1
    rest2 = run(rx2, x, [cut, len(x)])
    for a, b in zip(rest, rest2):
        assert np.array_equal(a, b)
    check_decoded(bursts, *(np.concatenate([a, b]) for a, b in zip(first, rest)))
    bad = bytearray(blob)
    bad[0] ^= 1
    with pytest.raises(ValueError, match="set_state rejected the blob"):
        rx2.set_state(bytes(bad))
    with pytest.raises(ValueError, match="state blob size mismatch"):
        rx2.set_state(blob[:-1])


def test_held_burst_comes_out_of_a_later_push_and_reset_restarts_positions():
    # point sampling: the burst's start is a whole sample, its reported position exact
    w, bursts, x = scenario(count=1, w=waveform(front_end=ts.POINT))
    end = int(bursts[0].start) + w.burst_len(FRAME)
    rx = receiver(w)
    assert len(rx.push(x[:end - 1])) == 0 and rx.pending == 1
    out = rx.push(x[end - 1:])
    assert np.array_equal(out, bursts[0].frame) and rx.preamble_start == int(bursts[0].start)
    n_bursts = rx.n_bursts
    rx.reset()
    assert rx.n_bursts == n_bursts and rx.pending == 0
    pad = 1000
    out = rx.push(np.concatenate([np.zeros(pad, np.complex64), x]))
    assert np.array_equal(out, bursts[0].frame) and rx.preamble_start == int(bursts[0].start) + pad


def test_close_bursts_coalesce():
    w = waveform()
    rx = receiver(w)
    # the second burst starts well inside the first one's refine span
    b1 = ts.Burst(start=5000.0, frame=ts.make_frame(np.zeros(PAYLOAD, np.uint8)))
    b2 = ts.Burst(start=5000.0 + rx.refine_span / 2, frame=ts.make_frame(np.ones(PAYLOAD, np.uint8)))
    x = ts.capture(int(b2.start) + 3 * w.burst_len(FRAME), w, [b1, b2], cn0_dbhz=60.0, seed=4)
    bits = rx.push(x)
    assert len(bits) <= FRAME


def test_short_output_never_gets_a_partial_frame(kelvo_lib):
    import ctypes

    from hxtest import proto

    w, bursts, x = scenario(count=1)
    vp, sz = ctypes.c_void_p, ctypes.c_size_t
    create = proto(kelvo_lib, "kelvo_burst_receiver_create", vp, vp, ctypes.c_uint64, vp, ctypes.c_uint64, vp,
                   ctypes.c_uint64, *[ctypes.c_double] * 7, *[ctypes.c_uint64] * 4)
    push = proto(kelvo_lib, "kelvo_burst_receiver_push", sz, vp, vp, sz, vp, sz)
    pending = proto(kelvo_lib, "kelvo_burst_receiver_get_pending", ctypes.c_uint64, vp)
    destroy = proto(kelvo_lib, "kelvo_burst_receiver_destroy", None, vp)
    codes = [np.ascontiguousarray(c, np.uint8) for c in (w.acq_code, w.data_code, SYNC)]
    r = create(codes[0].ctypes.data, len(codes[0]), codes[1].ctypes.data, len(codes[1]), codes[2].ctypes.data,
               len(codes[2]), w.chip_rate, 60.0, 0.0, 1e-4, 0.9, 0.0, 0.0, w.reps, w.spc, FRAME, 10)
    assert r
    out = np.full(FRAME, 7, np.uint8)
    assert push(r, x.ctypes.data, len(x), out.ctypes.data, FRAME - 1) == 0
    assert pending(r) == 1 and np.all(out == 7)
    assert push(r, None, 0, out.ctypes.data, FRAME) == FRAME
    assert np.array_equal(out, bursts[0].frame) and pending(r) == 0
    destroy(r)


@pytest.mark.skipif(SANITIZED, reason="long statistical run")
@pytest.mark.slow
def test_large_carrier_with_code_doppler_and_tiles():
    w = waveform(carrier_hz=2.2e9)
    span = 1e6 / 127  # twice the native half-span: tiles are needed
    _, bursts, x = scenario(count=8, w=w, span_hz=2 * span * 0.9, integer_starts=False)
    for b in bursts:
        b.doppler_hz = 0.45 * 2 * span * np.sign(b.doppler_hz or 1.0)
    x = ts.capture(len(x), w, bursts, cn0_dbhz=60.0, seed=9)
    rx = receiver(w, doppler_uncertainty=2 * span)
    bits = rx.push(x)
    frames = bits.reshape(-1, FRAME)
    ok = sum(ts.frame_ok(f, SYNC, PAYLOAD) for f in frames)
    assert ok == len(bursts)


def long_preamble():
    # eight preamble periods: a coherent frame of the depth sized at the design
    # C/N0 always fits inside the preamble, whatever its alignment
    return ts.Waveform(acq_code=ts.gold(7, 3), data_code=ts.gold(7, 9), reps=8, spc=2, chip_rate=1e6,
                       front_end=ts.REALISTIC)


@pytest.mark.skipif(SANITIZED, reason="long statistical run")
@pytest.mark.slow
@pytest.mark.parametrize("cn0,design,floor", [(50.0, 50.0, 0.80), (60.0, 50.0, 0.99)])
def test_decode_rate_at_the_design_cn0_and_above(cn0, design, floor):
    w = long_preamble()
    count = 300
    bursts = ts.random_bursts(count, w, PAYLOAD, spacing=2 * w.burst_len(FRAME),
                              doppler_span_hz=0.95 * w.chip_rate / len(w.acq_code), seed=int(cn0))
    x = ts.capture(int(bursts[-1].start) + 2 * w.burst_len(FRAME), w, bursts, cn0_dbhz=cn0, seed=7)
    rx = receiver(w, cn0_dbhz=design, pfa=1e-5)
    bits = rx.push(x)
    frames = bits.reshape(-1, FRAME)
    sent = {int(np.ceil(b.start)): b for b in bursts}
    good = 0
    for f, e in zip(frames, rx.events()):
        if ts.frame_ok(f, SYNC, PAYLOAD):
            b = match(sent, int(e["preamble_start"]))  # a correct frame sits at its burst's start
            assert np.array_equal(f, b.frame)
            good += 1
    assert good >= floor * count, good


@pytest.mark.skipif(SANITIZED, reason="long statistical run")
@pytest.mark.slow
def test_noise_only_false_bursts():
    w = long_preamble()
    pfa = 1e-3
    rx = receiver(w, cn0_dbhz=50.0, pfa=pfa)
    rng = np.random.default_rng(11)
    n_total = 0
    frames = []
    for _ in range(8):
        x = ts.noise(1_000_000, 50.0, w.fs, rng).astype(np.complex64)
        frames.append(rx.push(x).reshape(-1, FRAME))
        n_total += len(x)
    frames = np.concatenate(frames)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        acq = kelvo.BurstAcquisition(w.acq_code, reps=w.reps, spc=w.spc, chip_rate=w.chip_rate, cn0_dbhz=50.0,
                                     pfa=pfa, pd=0.9)
    dumps = n_total / (acq.doppler_bins * acq.n_noncoh * len(w.acq_code) * w.spc)
    expected = dumps * pfa
    assert rx.n_bursts <= 2 * expected + 5, (rx.n_bursts, expected)
    assert not any(ts.frame_ok(f, SYNC, PAYLOAD) for f in frames)


@pytest.mark.skipif(SANITIZED, reason="long statistical run")
@pytest.mark.slow
@pytest.mark.parametrize("cn0", [44.0, 46.0, 48.0, 50.0, 52.0, 54.0, 56.0, 58.0, 60.0])
def test_burst_detection_meets_its_prediction_or_warns(cn0):
    """The demo's waveform (127-chip preamble code x 4, 31-chip data code,
    spc 2), Doppler within +-3 kHz, the receiver sized for the true C/N0:
    wherever it promises pd_predicted, that many bursts are found; where the
    preamble is too short for the C/N0 it says so."""
    w = waveform()
    count = 300
    spacing = 3 * w.burst_len(FRAME)
    bursts = ts.random_bursts(count, w, PAYLOAD, spacing=spacing, doppler_span_hz=6000.0, seed=int(cn0))
    x = ts.capture(int(bursts[-1].start) + spacing, w, bursts, cn0_dbhz=cn0, seed=int(cn0) + 1)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        rx = receiver(w, cn0_dbhz=cn0, doppler_uncertainty=3000.0)
    warned = any("KelvoBurstReceiver is under-powered" in str(c.message) for c in caught)
    assert warned == rx.underpowered == (rx.pd_predicted < 0.9)
    if rx.underpowered:
        assert cn0 <= 52.0  # four preamble periods cannot give pd 0.9 below ~53 dB-Hz
        return
    rx.push(x)
    starts = np.array([b.start for b in bursts])
    found = set()
    for e in rx.events():
        k = int(np.argmin(abs(starts - e["preamble_start"])))
        if abs(starts[k] - e["preamble_start"]) <= w.spc:
            found.add(k)
    p = rx.pd_predicted
    assert len(found) / count >= p - 3 * np.sqrt(p * (1 - p) / count) - 0.01, (len(found), p)
    # the detection's C/N0, taken out of the part of its dump the preamble
    # filled: measured +0.1 to +0.8 dB (the strongest of a burst's detections)
    assert abs(np.mean(rx.events()["cn0_dbhz_est"]) - cn0) < 1.0
