"""The synthetic-signal generator the receivers are tested with."""
import numpy as np
import pytest

from halvex import testsignal as ts


@pytest.mark.parametrize("degree", sorted(ts.MSEQ_TAPS))
def test_msequences_are_maximal(degree):
    n = 2 ** degree - 1
    for taps in ts.MSEQ_TAPS[degree]:
        s = 1.0 - 2.0 * ts.mseq(degree, taps)
        assert len(s) == n and s.sum() == -1  # one more 1-chip than 0-chips
        ac = np.real(np.fft.ifft(np.abs(np.fft.fft(s)) ** 2))
        assert np.allclose(ac[1:], -1) and np.isclose(ac[0], n)


@pytest.mark.parametrize("degree", [5, 7, 10])
def test_gold_cross_correlation_is_three_valued(degree):
    n = 2 ** degree - 1
    t = 1 + 2 ** ((degree + 2) // 2)
    allowed = {-1, -t, t - 2}
    a, b = (1.0 - 2.0 * ts.gold(degree, k) for k in (2, 7))
    cc = np.rint(np.real(np.fft.ifft(np.fft.fft(a) * np.conj(np.fft.fft(b))))).astype(int)
    assert set(cc) <= allowed and len(ts.gold(degree, 9)) == n


def test_crc_and_frames():
    msg = np.unpackbits(np.frombuffer(b"123456789", np.uint8))
    crc = int("".join(map(str, ts.crc16(msg))), 2)
    assert crc == 0x29B1  # CRC-16/CCITT-FALSE check value
    f = ts.make_frame(np.ones(64, np.uint8))
    assert len(f) == 93 and ts.frame_ok(f)
    g = f.copy()
    g[40] ^= 1
    assert not ts.frame_ok(g)


def test_render_matches_chips_and_noise_density():
    rng = np.random.default_rng(1)
    w = ts.Waveform(acq_code=ts.mseq(5), data_code=ts.random_code(8, rng), reps=3, spc=4, chip_rate=1e6)
    frame = ts.make_frame(rng.integers(0, 2, 8).astype(np.uint8))
    b = ts.Burst(start=100.0, frame=frame)
    x = ts.capture(100 + w.burst_len(len(frame)) + 50, w, [b])
    want = np.repeat(1.0 - 2.0 * w.burst_chips(frame), 4)
    assert np.array_equal(x[100:100 + len(want)].real, want) and not np.any(x[:100]) and not np.any(x[-50:])
    # fractional start: the first edge falls between samples
    b2 = ts.Burst(start=100.5, frame=frame)
    x2 = ts.capture(x.size, w, [b2])
    assert np.array_equal(x2[101:101 + len(want) - 1].real, want[:-1])
    # noise: per-sample variance fs / 10**(cn0/10)
    n = ts.noise(200_000, 60.0, 4e6, np.random.default_rng(2))
    assert np.var(n) == pytest.approx(4e6 / 1e6, rel=0.02)


def test_code_doppler_compresses_the_burst():
    rng = np.random.default_rng(3)
    w = ts.Waveform(acq_code=ts.mseq(7), data_code=ts.random_code(31, rng), reps=2, spc=2, chip_rate=1e6,
                    carrier_hz=1e7)
    frame = ts.make_frame(rng.integers(0, 2, 16).astype(np.uint8))
    first, s = w.render(ts.Burst(start=0.0, frame=frame, doppler_hz=1e5), 10 ** 6)
    assert first == 0 and len(s) < w.burst_len(len(frame))  # chips arrive 1 % faster


def test_library_generators_match_the_definitions():
    """mseq, crc16 and burst chips come from the library's generators where
    those compute the same thing; the bit-by-bit definitions agree."""
    rng = np.random.default_rng(7)
    cases = [(d, taps, s) for d, pair in ts.MSEQ_TAPS.items() for taps in pair for s in (1, 5, 2 ** d - 1)]
    cases += [(1, (1,), 1), (3, (3, 1, 1), 6), (12, (12, 6, 4, 1), 77), (9, [9, 4], np.int64(300))]
    for degree, taps, state in cases:
        got = ts.mseq(degree, taps, state)
        assert got.dtype == np.uint8 and np.array_equal(got, ts._mseq_python(degree, taps, int(state)))
    assert ts._native_mseq(5, (3, 2), 1) is None  # no tap on the last stage: the Python register
    assert np.array_equal(ts.mseq(5, (3, 2), 9), ts._mseq_python(5, (3, 2), 9))
    with pytest.raises(ValueError):
        ts.mseq(3, (3, 1), 8)  # no bit of the state inside the register
    for n in (1, 7, 8, 100, 1001):
        bits = rng.integers(0, 2, n).astype(np.uint8)
        assert np.array_equal(ts.crc16(bits), ts._crc16_python(bits))
    assert ts.crc16([]).tolist() == [1] * 16
    w = ts.Waveform(acq_code=ts.mseq(5), data_code=ts.random_code(13, rng), reps=3)
    frame = ts.make_frame(rng.integers(0, 2, 20).astype(np.uint8))
    want = np.concatenate([np.tile(w.acq_code, 3), (w.data_code[None, :] ^ frame[:, None]).ravel()])
    got = w.burst_chips(frame)
    assert got.dtype == np.uint8 and np.array_equal(got, want)
    assert np.array_equal(ts.Waveform(w.acq_code, w.data_code, reps=0).burst_chips(frame), want[93:])
    # codes outside 0/1 keep the NumPy form
    odd = ts.Waveform(acq_code=np.array([0, 2, 1]), data_code=np.array([3, 0]), reps=2)
    assert odd.burst_chips(np.array([1, 0])).tolist() == [0, 2, 1, 0, 2, 1, 2, 1, 3, 0]
