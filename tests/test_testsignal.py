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


# ---- the front end: an independent construction of the same samples ---------------
#
# Edges by root finding on the chip phase, filter samples by Gauss-Legendre
# quadrature of the windowed sinc over each chip, integrate-and-dump by the
# overlap of each chip with the sample period: none of it shares code with
# the generator, which works from closed-form edges and a step-response table.

def _impulse(fe):
    from scipy import integrate

    def raw(u):
        u = np.asarray(u, float)
        w = np.i0(fe.beta * np.sqrt(np.clip(1 - (u / fe.span) ** 2, 0, 1))) / np.i0(fe.beta)
        return np.where(np.abs(u) <= fe.span, 2 * fe.bandwidth * np.sinc(2 * fe.bandwidth * u) * w, 0.0)
    area = integrate.quad(raw, -fe.span, fe.span, limit=2000, points=[0.0])[0]
    return lambda u: raw(u) / area


def _sampled(n_idx, edge_at, value_of, k_lo, k_hi, fe):
    """Samples n of a waveform worth value_of(k) between edge_at(k) and edge_at(k + 1)."""
    edges = np.array([edge_at(k) for k in range(k_lo, k_hi + 2)])
    vals = np.array([value_of(k) for k in range(k_lo, k_hi + 1)])
    xg, wg = np.polynomial.legendre.leggauss(24)
    h = _impulse(fe) if fe.kind == "filter" else None
    out = np.zeros(len(n_idx), complex)
    for i, n in enumerate(n_idx):
        if fe.kind == "point":
            out[i] = vals[np.searchsorted(edges, n, side="right") - 1]
            continue
        lo, hi = (n, n + 1.0) if fe.kind == "integrate" else (n - fe.span, n + fe.span)
        for k in range(max(np.searchsorted(edges, lo) - 1, 0), min(np.searchsorted(edges, hi) + 1, len(vals))):
            a, b = max(edges[k], lo), min(edges[k + 1], hi)
            if b <= a:
                continue
            if fe.kind == "integrate":
                out[i] += vals[k] * (b - a)
                continue
            # split at whole samples from n: the window's pieces are smooth there
            cuts = np.unique(np.concatenate([[a, b], n + np.arange(np.ceil(a - n), np.floor(b - n) + 1)]))
            cuts = cuts[(cuts >= a) & (cuts <= b)]
            for c0, c1 in zip(cuts[:-1], cuts[1:]):
                u = 0.5 * (c0 + c1) + 0.5 * (c1 - c0) * xg
                out[i] += vals[k] * 0.5 * (c1 - c0) * np.sum(wg * h(n - u))
    return out


FRONT_ENDS = [
    ts.POINT.with_(tau=0.37),
    ts.INTEGRATE.with_(tau=0.5, clock_ppm=20.0),
    ts.IDEAL.with_(tau=0.125),
    ts.REALISTIC.with_(tau=-0.8, clock_ppm=-20.0),
    ts.FrontEnd("filter", bandwidth=0.3, span=9, beta=4.0, tau=3.3),
]


@pytest.mark.parametrize("fe", FRONT_ENDS, ids=lambda f: f"{f.kind}-{f.tau}-{f.clock_ppm}")
@pytest.mark.parametrize("spc,doppler,rate", [(2, 4e4, 0.0), (2.5, -4e4, -3e3), (3.7, 1e3, 5e4)])
def test_burst_front_end_matches_an_independent_construction(fe, spc, doppler, rate):
    from scipy.optimize import brentq
    rng = np.random.default_rng(11)
    fc = 2.2e9
    w = ts.Waveform(acq_code=ts.mseq(5), data_code=ts.random_code(16, rng), reps=2, spc=spc, chip_rate=1e6,
                    carrier_hz=fc, front_end=fe)
    frame = ts.make_frame(rng.integers(0, 2, 12).astype(np.uint8))
    b = ts.Burst(start=40.3, frame=frame, doppler_hz=doppler, rate_hz=rate, phase=0.7, amplitude=0.9)
    n_total = 40 + w.burst_len(len(frame)) + 60
    x = ts.capture(n_total, w, [b]).astype(complex)
    chips = 1.0 - 2.0 * w.burst_chips(frame)
    eps, fs, rc = fe.clock_ppm * 1e-6, w.fs, w.chip_rate

    def chip_phase(t):  # t in seconds since the first edge (true time)
        return rc * (t + (doppler * t + 0.5 * rate * t * t) / fc)

    def edge_at(k):  # receiver sample of chip edge k (the ends of the capture beyond the burst)
        if not 0 <= k <= len(chips):
            return -1e9 if k < 0 else 1e9
        t = brentq(lambda t: chip_phase(t) - k, -1.0, 1.0, xtol=1e-18, rtol=1e-15)
        return b.start + fe.tau + t * fs * (1 + eps)

    # windows at the burst's head, middle and tail
    n_mid = int(40 + w.burst_len(len(frame)) / 2)
    want_n = np.concatenate([np.arange(0, 120), np.arange(n_mid, n_mid + 40), np.arange(n_total - 150, n_total)])
    kmax = len(chips)

    def value(k):
        return chips[k] if 0 <= k < kmax else 0.0
    got = x[want_n]
    env = np.concatenate([_sampled(seg, edge_at, value, -1, kmax, fe) for seg in np.split(want_n, [120, 160])])
    t = (want_n - b.start - fe.tau) / (fs * (1 + eps))
    want = 0.9 * env * np.exp(1j * (2 * np.pi * ((doppler - eps * fc) * t + 0.5 * rate * t * t) + 0.7))
    assert np.max(np.abs(got - want)) < 1e-5


@pytest.mark.parametrize("fe", FRONT_ENDS[1:], ids=lambda f: f"{f.kind}-{f.tau}")
def test_continuous_front_end_matches_an_independent_construction(fe):
    from scipy.optimize import brentq
    rng = np.random.default_rng(12)
    code = ts.random_code(63, rng)
    syms = np.exp(2j * np.pi * rng.integers(0, 4, 16) / 4)
    chip_rate, spc, srate, fc, fd, fr = 1.023e6, 2.5, 1023e6 / 63 / 1000 * 1.7, 2.2e9, -4e4, 2e3
    kw = dict(chip_rate=chip_rate, spc=spc, symbol_rate=srate, symbols=syms, doppler_hz=fd, doppler_rate_hz=fr,
              carrier_hz=fc, code_rate_offset=3e-6, chip0=5.4, symbol0=0.35, phase=0.1, front_end=fe)
    start, n = 1000, 150
    got = ts.continuous(code, n, start=start, **kw).astype(complex)
    eps, fs = fe.clock_ppm * 1e-6, chip_rate * spc

    def phase_at(t):
        return 5.4 + chip_rate * (1 + 3e-6) * t + chip_rate * (fd * t + 0.5 * fr * t * t) / fc

    # the waveform's pieces: every chip edge and every symbol edge, in chip phase
    t0, t1 = (start - 80) / fs, (start + n + 80) / fs  # beyond the widest filter
    p0, p1 = phase_at(t0), phase_at(t1)
    ratio = srate / chip_rate
    pe = np.concatenate([np.arange(np.ceil(p0), np.floor(p1) + 1),
                         (np.arange(np.ceil(0.35 + p0 * ratio), np.floor(0.35 + p1 * ratio) + 1) - 0.35) / ratio])
    pe = np.sort(pe)
    pe = np.concatenate([[p0 - 1], pe, [p1 + 1]])
    times = [brentq(lambda t: phase_at(t) - p, -1.0, 1.0, xtol=1e-18, rtol=1e-15) for p in pe]
    edges = [fe.tau + t * fs * (1 + eps) for t in times]

    def value(i):
        mid = 0.5 * (pe[i] + pe[i + 1])
        return (1 - 2.0 * code[int(np.floor(mid)) % 63]) * syms[int(np.floor(0.35 + mid * ratio)) % 16]
    idx = np.arange(start, start + n)
    env = _sampled(idx, lambda i: edges[i], value, 0, len(pe) - 2, fe)
    t = (idx - fe.tau) / (fs * (1 + eps))
    want = env * np.exp(2j * np.pi * (fd * t + 0.5 * fr * t * t - eps * fc * t + 0.1))
    assert np.max(np.abs(got - want)) < 1e-5
    # any window is the same samples of a longer one
    whole = ts.continuous(code, 3 * n, start=start - n, **kw)
    assert np.array_equal(whole[n:2 * n], got.astype(np.complex64))


def test_front_end_forms_agree_where_they_must():
    """Integrate-and-dump on chip-aligned periods is the point form; a filter's
    samples carry the energy its response passes (Parseval on random chips)."""
    rng = np.random.default_rng(5)
    w = ts.Waveform(acq_code=ts.mseq(7), data_code=ts.random_code(64, rng), reps=4, spc=2, front_end=ts.INTEGRATE)
    frame = ts.make_frame(rng.integers(0, 2, 200).astype(np.uint8))
    b = ts.Burst(start=64.0, frame=frame)
    n = 64 + w.burst_len(len(frame)) + 64
    p = ts.capture(n, ts.Waveform(w.acq_code, w.data_code, 4, 2), [b])
    assert np.max(np.abs(ts.capture(n, w, [b]) - p)) < 1e-6
    # energy per chip through the realistic filter: |sinc(f)|^2 |H(f)|^2 over frequency
    fe = ts.REALISTIC
    u = np.arange(-fe.span, fe.span + 1e-9, 1 / 64)
    hu = fe.impulse(u)
    f = np.linspace(-1.5, 1.5, 3001)  # cycles per sample
    H = np.abs((hu[None, :] * np.exp(-2j * np.pi * f[:, None] * u[None, :])).sum(axis=1) / 64)
    want = np.trapezoid(2 * np.sinc(2 * f) ** 2 * H ** 2, f)  # power spectrum of random 2-sample chips
    x = ts.capture(n, ts.Waveform(w.acq_code, w.data_code, 4, 2, front_end=fe), [b])
    body = x[200:n - 200]
    assert np.mean(np.abs(body) ** 2) == pytest.approx(want, rel=0.02)
    assert 0.8 < want < 0.97  # the filter takes off part of the chips' spectrum


def test_front_end_rejects_nonsense():
    for kw in (dict(kind="sinc"), dict(kind="filter", bandwidth=0.0), dict(tau=np.nan), dict(clock_ppm=np.inf)):
        with pytest.raises(ValueError):
            ts.FrontEnd(**kw)
