"""The halvex.dsp classes against independent references: SciPy (lfilter,
upfirdn, welch), NumPy, and theory for the loops and synchronisers."""
import numpy as np
import pytest
import scipy.signal as ss

from halvex import dsp


def cnoise(n, seed=0, scale=0.3):
    r = np.random.default_rng(seed)
    return (scale * (r.standard_normal(n) + 1j * r.standard_normal(n))).astype(np.complex64)


def awgn(x, es_n0_db, sps, seed):
    """x plus complex noise for the Es/N0 of unit-power symbols of sps samples."""
    sigma = np.sqrt(sps / (2 * 10 ** (es_n0_db / 10)))
    r = np.random.default_rng(seed)
    return (x + sigma * (r.standard_normal(x.size) + 1j * r.standard_normal(x.size))).astype(np.complex64)


# ---- filters and rate conversion -------------------------------------------------------

@pytest.mark.parametrize("taps", [np.hanning(31), ss.firwin(63, 0.1), cnoise(17, 3)], ids=["hann", "firwin", "complex"])
def test_fir_is_lfilter(taps):
    x = cnoise(5000)
    y = dsp.Fir(taps=taps).execute(x)
    ref = ss.lfilter(taps.astype(np.complex64 if np.iscomplexobj(taps) else np.float32), 1, x.astype(np.complex128))
    np.testing.assert_allclose(y, ref, atol=2e-5 * np.abs(taps).sum())


HB = [0.001579053234308958, -0.004675773438066244, 0.010443178936839104, -0.020174624398350716,
      0.035798925906419754, -0.06086637079715729, 0.10411340743303299, -0.19753780961036682, 0.6316009163856506]


def test_halfband_is_the_35_tap_filter_decimated():
    h = np.zeros(35)
    h[17] = 0.5
    for k, t in enumerate(HB):  # the table's taps on the odd offsets +-17 .. +-1
        h[2 * k] = h[34 - 2 * k] = 0.5 * t
    x = cnoise(4001)
    hb = dsp.HalfBand()
    y = hb.execute(x)
    assert y.size == 2000 and hb.pending == 1
    assert hb.num_taps == 19 and hb.dc_gain == pytest.approx(h.sum(), abs=1e-6)
    f = ss.lfilter(h, 1, x.astype(np.complex128))
    np.testing.assert_allclose(y[1:], f[1::2][: y.size - 1], atol=1e-6)


def test_halfband_real_moves_the_quarter_rate_band_to_zero():
    n = np.arange(8192)
    f0 = 0.25 + 0.01  # cycles per input sample
    x = np.cos(2 * np.pi * f0 * n).astype(np.float32)
    z = dsp.HalfBandReal().execute(x)[200:]
    # a tone at 0.01 cycles/input sample lands at +-0.02 cycles/output sample,
    # the cosine's positive-frequency half at twice its amplitude of 1/2
    mag = np.abs(np.fft.fft(z * np.hanning(z.size))) / np.hanning(z.size).sum()
    k = np.argmax(mag)
    f_out = np.fft.fftfreq(z.size)[k]
    assert abs(abs(f_out) - 0.02) < 2 / z.size
    assert mag[k] == pytest.approx(1.0, rel=0.01)


@pytest.mark.parametrize("R", [2, 8, 64])
def test_cic_is_four_moving_sums_decimated(R):
    x = cnoise(64 * R + 5, scale=0.2)
    y = dsp.Cic(R=R).decimate(x)
    m = x.astype(np.complex128)
    for _ in range(4):
        m = np.convolve(m, np.ones(R))[: x.size]
    ref = m[R - 1 :: R] / R ** 4
    assert y.size == x.size // R
    np.testing.assert_allclose(y, ref[: y.size], atol=3e-4)  # inputs on a 2^-14 grid


@pytest.mark.parametrize("P,T", [(4, 6), (8, 5)])
def test_resampler_with_a_bank_is_upfirdn(P, T):
    proto = ss.firwin(P * T, 1 / P) * P
    bank = proto.reshape(T, P).T.astype(np.float32)  # phase p holds proto[p + k P]
    x = cnoise(3000)
    r = dsp.Resampler(rate=float(P), bank=bank)
    assert (r.num_phases, r.num_taps) == (P, T)
    y = r.execute(x)
    ref = ss.upfirdn(proto.astype(np.float32), x.astype(np.complex128), up=P)
    assert y.size == P * x.size
    np.testing.assert_allclose(y[P:], ref[: y.size - P], atol=1e-5)


@pytest.mark.parametrize("cls,rate", [(dsp.Resampler, 0.73), (dsp.Resampler, 1.37), (dsp.RateConverter, 0.1),
                                      (dsp.RateConverter, 0.03125), (dsp.RateConverter, 0.37)])
def test_rate_change_keeps_a_tone(cls, rate):
    """A tone at f cycles per input sample comes out at f / rate cycles per
    output sample with the converter's passband gain (theory of sampling)."""
    f = 0.02 * rate
    n = np.arange(int(40000 / rate) if rate < 1 else 40000)
    x = (0.5 * np.exp(2j * np.pi * f * n)).astype(np.complex64)
    obj = cls(rate=rate)
    y = obj.execute(x)
    assert abs(y.size - x.size * rate) <= 2
    z = y[200:]
    w = np.hanning(z.size)
    mag = np.abs(np.fft.fft(z * w)) / w.sum()
    k = np.argmax(mag)
    assert np.fft.fftfreq(z.size)[k] == pytest.approx(f / rate, abs=1.5 / z.size)
    gain = getattr(obj, "gain", None) or obj.dc_gain
    assert mag[k] == pytest.approx(0.5 * gain, rel=0.01)
    # nothing but the tone: the rest of the spectrum is far below it
    mag[max(k - 4, 0) : k + 5] = 0
    assert mag.max() < 1e-3 * 0.5


@pytest.mark.parametrize("mu", [0.0, 0.25, 0.6])
@pytest.mark.parametrize("mode", [1, 2])
def test_farrow_delays_a_tone_by_group_delay_minus_mu(mode, mu):
    n = np.arange(600)
    tone = np.exp(2j * np.pi * 0.01 * n).astype(np.complex64)
    f = dsp.Farrow(mode=mode)
    y = f.delay(tone, mu=mu)
    ref = np.exp(2j * np.pi * 0.01 * (n - (f.group_delay - mu)))
    np.testing.assert_allclose(y[10:], ref[10:], atol=1e-3)


def test_nco_phase_words_and_oscillator_samples():
    f = 0.0123
    nco = dsp.Nco(scale=1000, norm_freq=f)
    inc = nco.phase_inc
    assert abs(inc - f * 2 ** 32) < 1
    words = nco.steps(500)
    np.testing.assert_array_equal(words, (np.arange(500, dtype=np.uint64) * inc % 2 ** 32).astype(np.uint32))
    idx = dsp.Nco(scale=1000, norm_freq=f).steps_scaled(500)
    np.testing.assert_array_equal(idx, (words.astype(np.uint64) * 1000 >> 32).astype(np.uint32))
    lo = dsp.Oscillator(norm_freq=f)
    c = lo.steps(500)
    np.testing.assert_allclose(c, np.exp(2j * np.pi * words / 2 ** 32), atol=2e-3)  # sine table
    assert lo.phase == (500 * inc) % 2 ** 32


@pytest.mark.parametrize("level_db", [-20.0, 12.0])
def test_agc_settles_output_power_on_its_reference(level_db):
    r = np.random.default_rng(2)
    amp = 10 ** (level_db / 20)
    x = (amp * np.exp(2j * np.pi * r.random(40000))).astype(np.complex64)  # constant envelope
    y = dsp.Agc(ref_db=-6.0, bw=0.002, alpha=0.05).steps(x)
    p = 10 * np.log10(np.mean(np.abs(y[-10000:]) ** 2))
    assert p == pytest.approx(-6.0, abs=0.1)


def test_loop_filter_is_proportional_plus_integral():
    """A type-II loop filter's output for a constant error grows by the same
    step every update (an integrator) on top of a constant proportional part."""
    bn, zeta = 0.02, 0.707
    lf = dsp.LoopFilter(bn=bn, zeta=zeta, t_update=1.0)
    e = np.full(50, 0.1)
    v = lf.steps(e)
    # the textbook bilinear design of a type-II loop from (bn, zeta)
    wn = 8 * zeta * bn / (4 * zeta ** 2 + 1)
    d = 4 + 4 * zeta * wn + wn ** 2
    kp, ki = 8 * zeta * wn / d, 4 * wn ** 2 / d
    np.testing.assert_allclose(v, kp * e + ki * e * np.arange(1, 51), rtol=1e-12)
    v2 = dsp.LoopFilter(bn=bn, zeta=zeta).steps(3 * e)
    np.testing.assert_allclose(v2, 3 * v, rtol=1e-12)


# ---- loops and synchronisers -----------------------------------------------------------

def test_costas_pulls_in_the_carrier_frequency():
    sps, n_sym = 8, 6000
    f = 0.0031
    r = np.random.default_rng(3)
    sym = 1.0 - 2.0 * r.integers(0, 2, n_sym)
    x = awgn(np.repeat(sym, sps) * np.exp(2j * np.pi * (f * np.arange(n_sym * sps) + 0.3)), 10.0, sps, 4)
    c = dsp.Costas(period_samples=sps, bn=0.02, init_norm_freq=0.0025)
    p = c.steps(x)
    assert p.size == n_sym
    assert c.norm_freq == pytest.approx(f, abs=2e-5)
    assert c.locked
    # the prompts carry the data, up to the BPSK sign ambiguity
    d = np.sign(p[-2000:].real) * sym[-2000:]
    assert abs(d.mean()) > 0.99


def test_dll_tracks_a_code_offset():
    """Replicas started 0.4 chips early or late pull in to the code: the code
    phase settles on the signal's and the prompts rise to their aligned level."""
    code = np.random.default_rng(6).integers(0, 2, 127).astype(np.uint8)
    sps, periods = 4, 1500
    chips = np.repeat(1.0 - 2.0 * code.astype(float), sps)
    x = awgn(np.tile(chips, periods), 10 * np.log10(sps * code.size), sps * code.size, 7)  # 0 dB per sample
    aligned = np.abs(dsp.Dll(code=code, sps=sps, bn=0.4 / code.size).steps(x)[-100:]).mean()
    for start in (0.4, -0.4):
        d = dsp.Dll(code=code, sps=sps, init_chip=start, bn=0.4 / code.size)
        p = d.steps(x)
        assert abs(p.size - periods) <= 1
        err = (d.code_phase + code.size / 2) % code.size - code.size / 2
        assert abs(err) < 0.05, (start, d.code_phase)
        assert np.abs(p[-100:]).mean() == pytest.approx(aligned, rel=0.02)
        assert np.abs(p[:3]).mean() < 0.8 * aligned


def test_mpsk_receiver_bpsk_ber_matches_theory():
    """BPSK, rectangular pulses at 8 samples per symbol, a carrier offset and
    Eb/N0 6 dB: after the loops settle the bit errors match Q(sqrt(2 Eb/N0))
    (2.4e-3) within the implementation loss of the loops."""
    from scipy.special import erfc

    sps, n_sym, ebn0 = 8, 60000, 6.0
    r = np.random.default_rng(11)
    bits = r.integers(0, 2, n_sym).astype(np.uint8)
    s = np.repeat(1.0 - 2.0 * bits, sps) * np.exp(2j * np.pi * 0.0007 * np.arange(n_sym * sps))
    x = awgn(s, ebn0, sps, 12)
    rx = dsp.MpskReceiver(m=2, sps=8.0, pulse=0, bn_carrier=0.005, bn_timing=0.002)
    out = rx.bits(x)
    assert abs(out.size - n_sym) <= 3
    skip = 5000
    best = None
    for lag in range(-4, 5):  # align (the receiver's delay) and resolve the sign
        a = out[skip : skip + 50000]
        b = bits[skip + lag : skip + lag + 50000]
        for inv in (0, 1):
            e = np.mean(a != (b ^ inv))
            best = e if best is None else min(best, e)
    theory = 0.5 * erfc(np.sqrt(10 ** (ebn0 / 10)))
    assert best < 1.4 * theory, (best, theory)  # measured 1.14 x theory (about 0.15 dB) over 200000 bits
    assert rx.locked


def decided(y, sym, skip, n):
    """Fraction of symbol decisions y[skip:skip+n] that match sym, best over
    alignment lags and the sign ambiguity."""
    best = 0.0
    for lag in range(-20, 21):  # the pulse filters' delay
        a = np.sign(y[skip : skip + n].real)
        b = sym[skip - lag : skip - lag + n].real
        best = max(best, abs(np.mean(a * np.sign(b))))
    return best


def test_symbol_sync_recovers_a_fractional_timing_offset():
    """Matched-filtered QPSK at 4 samples per symbol, delayed by 0.37 samples:
    after pull-in the synchroniser's outputs sit on the constellation (small
    error vector) and every decision matches the sent symbol."""
    sps, n_sym = 4, 6000
    r = np.random.default_rng(13)
    sym = ((1.0 - 2.0 * r.integers(0, 2, n_sym)) + 1j * (1.0 - 2.0 * r.integers(0, 2, n_sym))) / np.sqrt(2)
    taps = dsp.rrc_taps(sps, 6, 0.35).astype(np.float64)
    rxf = ss.lfilter(taps, 1, ss.upfirdn(taps, sym, up=sps))  # raised-cosine pulses
    t = np.arange(rxf.size) - 0.37
    x = (np.interp(t, np.arange(rxf.size), rxf.real) + 1j * np.interp(t, np.arange(rxf.size), rxf.imag))
    y = dsp.SymbolSync(sps=sps, bn=0.01).steps(x.astype(np.complex64))
    assert abs(y.size - n_sym) <= 16
    tail = y[-2000:] / np.mean(np.abs(y[-2000:]))
    ideal = (np.sign(tail.real) + 1j * np.sign(tail.imag)) / np.sqrt(2)
    evm = np.sqrt(np.mean(np.abs(tail - ideal) ** 2))
    assert evm < 0.08  # the linear interpolation of the delay costs a little
    assert decided(y, sym, y.size - 2000 - 20, 1900) == 1.0


def test_rate_sync_at_a_non_integer_rate():
    """Rectangular BPSK at 7.3 samples per symbol: the steered converter
    settles on the symbols and every decision after pull-in matches."""
    in_sps, n_sym = 7.3, 4000
    r = np.random.default_rng(14)
    sym = 1.0 - 2.0 * r.integers(0, 2, n_sym)
    t = np.arange(int(n_sym * in_sps)) / in_sps
    x = sym[np.minimum(t.astype(int), n_sym - 1)].astype(np.complex64)
    rs = dsp.RateSync(in_sps=in_sps, pulse=0)
    y = rs.steps(x)
    assert abs(y.size - n_sym) < 10  # the converter's warm-up
    tail = y[-1000:]
    assert np.all(np.abs(tail.real) > 0.5 * np.abs(tail.real).mean())  # an open eye
    assert decided(y, sym.astype(complex), y.size - 1000 - 10, 900) == 1.0


def test_ddc_moves_the_carrier_to_zero():
    n = np.arange(20000)
    x = np.exp(2j * np.pi * 0.1 * n).astype(np.complex64)
    d = dsp.Ddc(freq=-0.1, rate=0.25)
    y = d.execute(x)[200:]
    assert np.std(np.angle(y[1:] * np.conj(y[:-1]))) < 1e-3
    assert np.abs(np.angle(y[1:] * np.conj(y[:-1]))).max() < 1e-3


def test_ddc_real_removes_a_real_carrier():
    """A real carrier at f cycles per real sample leaves the half-band stage at
    2 f - 0.5 cycles per complex sample: tuned to 0.5 - 2 f it comes out at DC,
    at `rate` output samples per real input sample."""
    f, rate = 0.27, 0.2
    n = np.arange(40000)
    x = np.cos(2 * np.pi * f * n + 0.4).astype(np.float32)
    d = dsp.DdcReal(freq=0.5 - 2 * f, rate=rate)
    y = d.execute(x)
    assert abs(y.size - rate * x.size) <= 2
    z = y[300:]
    assert np.abs(np.angle(z[1:] * np.conj(z[:-1]))).max() < 1e-3
    assert np.abs(z).std() < 1e-3 * np.abs(z).mean()


def test_mpsk_receiver_real_input_bpsk():
    """BPSK on a real carrier at a quarter of the sample rate, 20 samples per
    symbol, Eb/N0 8 dB (per complex-equivalent symbol): bit errors near theory."""
    from scipy.special import erfc

    sps, n_sym, ebn0 = 20, 20000, 8.0
    r = np.random.default_rng(16)
    bits = r.integers(0, 2, n_sym).astype(np.uint8)
    s = np.repeat(1.0 - 2.0 * bits, sps) * np.cos(2 * np.pi * 0.25 * np.arange(n_sym * sps) + 0.3)
    # real noise of variance N0 / 2 per sample for Eb = sps / 2 (the cosine's power is 1/2)
    n0 = (sps / 2) / 10 ** (ebn0 / 10)
    x = (s + np.sqrt(n0 / 2) * r.standard_normal(s.size)).astype(np.float32)
    rx = dsp.MpskReceiverReal(m=2, sps=float(sps), pulse=0, freq=0.25, bn_carrier=0.005, bn_timing=0.002)
    out = rx.bits(x)
    assert abs(out.size - n_sym) <= 3
    skip = 3000
    best = min(np.mean(out[skip : skip + 15000] != (bits[skip + lag : skip + lag + 15000] ^ inv))
               for lag in range(-4, 5) for inv in (0, 1))
    theory = 0.5 * erfc(np.sqrt(10 ** (ebn0 / 10)))  # 1.9e-4
    assert best < 4 * theory + 3 / 15000, (best, theory)


@pytest.mark.parametrize("es_n0", [5.0, 10.0, 15.0])
def test_snr_estimators_against_the_true_snr(es_n0):
    r = np.random.default_rng(int(es_n0))
    bits = r.integers(0, 2, 20000).astype(np.uint8)
    x = awgn(1.0 - 2.0 * bits, es_n0, 1, 15)
    assert dsp.SnrEstimator().estimate(x) == pytest.approx(es_n0, abs=0.3)
    assert dsp.SnrEstimator("data_aided").estimate(x, bits) == pytest.approx(es_n0, abs=0.2)


@pytest.mark.parametrize("m", [2, 4, 8])
def test_mpsk_mapping_is_gray_on_the_circle(m):
    k = np.arange(m)
    theta0 = np.pi / 4 if m == 4 else 0.0
    gray = (k ^ (k >> 1)).astype(np.uint8)
    pts = dsp.mpsk_map(gray, m)
    np.testing.assert_allclose(pts, np.exp(1j * (theta0 + 2 * np.pi * k / m)), atol=1e-7)
    # hard decisions of noisy points, and differential coding, round-trip
    r = np.random.default_rng(m)
    labels = r.integers(0, m, 500).astype(np.uint8)
    noisy = dsp.mpsk_map(labels, m) * np.exp(1j * r.uniform(-0.9, 0.9, 500) * np.pi / m)
    np.testing.assert_array_equal(dsp.mpsk_demap(noisy.astype(np.complex64), m), labels)
    d = dsp.mpsk_map(labels, m, differential=True)
    rotated = (d * np.exp(2j * np.pi / m)).astype(np.complex64)  # a common phase turn: only the first label moves
    np.testing.assert_array_equal(dsp.mpsk_demap(rotated, m, differential=True)[1:], labels[1:])
    # max-log LLRs: (min distance to a 1-point - min distance to a 0-point) / sigma2
    b = int(np.log2(m))
    x = (r.standard_normal(50) + 1j * r.standard_normal(50)).astype(np.complex64)
    llr = dsp.mpsk_soft_demap(x, m, 0.5).reshape(50, b)
    ref_pts = dsp.mpsk_map(np.arange(m, dtype=np.uint8), m)
    dist = np.abs(x[:, None] - ref_pts[None, :]) ** 2
    for t in range(b):
        bit = (np.arange(m) >> t) & 1
        want = (dist[:, bit == 1].min(1) - dist[:, bit == 0].min(1)) / 0.5
        np.testing.assert_allclose(llr[:, t], want, rtol=1e-5, atol=1e-5)
    if m == 2:
        np.testing.assert_allclose(llr[:, 0], 4 * x.real / 0.5, rtol=1e-5, atol=1e-5)


# ---- spectral ----------------------------------------------------------------------------

@pytest.mark.parametrize("window,scipy_window", [(0, "hann"), (2, "blackmanharris")])
def test_psd_is_welch(window, scipy_window):
    L, fs = 64, 2.0
    x = cnoise(L * 50, 2)
    p = dsp.Psd(seg_len=L, window=window, fs=fs)
    assert p.accumulate(x) == 50
    w = ss.get_window(scipy_window, L, fftbins=False)
    _, ref = ss.welch(x, fs=fs, window=w, nperseg=L, noverlap=0, detrend=False, return_onesided=False,
                      scaling="spectrum")
    np.testing.assert_allclose(p.power_twosided(), np.fft.fftshift(ref), rtol=1e-4, atol=1e-9)
    _, dens = ss.welch(x, fs=fs, window=w, nperseg=L, noverlap=0, detrend=False, return_onesided=False,
                       scaling="density")
    np.testing.assert_allclose(p.psd_dbhz(), 10 * np.log10(np.fft.fftshift(dens)), atol=1e-3)


@pytest.mark.parametrize("n", [1, 2, 31, 64])
def test_windows_are_scipys_symmetric_windows(n):
    np.testing.assert_allclose(dsp.hann_window(n), ss.get_window("hann", n, fftbins=False), atol=1e-6)
    np.testing.assert_allclose(dsp.blackman_harris_window(n), ss.get_window("blackmanharris", n, fftbins=False),
                               atol=1e-6)
    np.testing.assert_allclose(dsp.kaiser_window(n, 8.6), ss.get_window(("kaiser", 8.6), n, fftbins=False), atol=1e-5)


@pytest.mark.parametrize("mode,fn", [(0, np.mean), (2, np.max), (3, np.min)])
def test_trace_modes(mode, fn):
    frames = np.random.default_rng(1).standard_normal((20, 8)).astype(np.float32)
    t = dsp.Trace(n=8, mode=mode)
    assert t.accumulate(frames.ravel()) == 20
    np.testing.assert_allclose(t.value(), fn(frames.astype(np.float64), axis=0), rtol=1e-6, atol=1e-7)


def test_correlator_is_circular_cross_correlation():
    ref = cnoise(64, 9)
    x = cnoise(64 * 4, 8)
    c = dsp.Correlator(ref=ref)
    y = c.execute(x)
    frames = x.reshape(4, 64).astype(np.complex128)
    want = np.fft.ifft(np.fft.fft(frames, axis=1) * np.conj(np.fft.fft(ref)), axis=1).ravel()
    np.testing.assert_allclose(y, want, atol=1e-4)
    # two frames integrated coherently give one output of their sum
    c2 = dsp.Correlator(ref=ref, integrations=2)
    y2 = c2.execute(x)
    np.testing.assert_allclose(y2, (want.reshape(4, 64)[0::2] + want.reshape(4, 64)[1::2]).ravel(), atol=2e-4)


def test_reference_detector_finds_the_lag():
    ref = cnoise(128, 9, 1.0)
    lag = 37
    x = cnoise(128 * 6, 4, 0.2)
    x[128:256] += ref  # frame 1: the reference, aligned
    x[128 * 3 : 128 * 4] += np.roll(ref, lag)  # frame 3: circularly shifted by lag
    d = dsp.ReferenceDetector(ref=ref, threshold=6.0)
    ev = d.push(x)
    assert [int(e["lag"]) for e in ev] == [0, lag]
    assert all(e["ratio"] > 6 for e in ev)
    assert d.dropped == 0


def test_carrier_acquisition_finds_the_offset():
    fs, rs, f0 = 1000.0, 50.0, 37.0
    n = 200000
    r = np.random.default_rng(20)
    sym = np.repeat(1.0 - 2.0 * r.integers(0, 2, int(n * rs / fs) + 1), int(fs / rs))[:n]
    x = awgn(sym * np.exp(2j * np.pi * f0 / fs * np.arange(n)), 10.0, fs / rs, 21)
    ca = dsp.CarrierAcquisition(sample_rate=fs, symbol_rate=rs, resolution_hz=1.0, snr_amp=0.05)
    ca.steps(x)
    assert ca.ready and ca.blocks == ca.blocks_needed
    assert ca.freq_offset_hz == pytest.approx(f0, abs=1.0)  # the bin spacing: 1000 / 1024 Hz


# ---- sequences, waveforms, FFT --------------------------------------------------------------

def lfsr_galois(poly, seed, degree, n):
    """An independent Galois register: output the low bit, shift right, feed back poly."""
    r, out = seed, []
    for _ in range(n):
        b = r & 1
        out.append(b)
        r = (r >> 1) ^ (poly if b else 0)
    return np.array(out, np.uint8)


@pytest.mark.parametrize("poly,degree", [(0b110, 3), (0x48, 7), (0x204, 10)])
def test_mseq_is_maximal_length(poly, degree):
    s = dsp.mseq(poly, degree)
    L = 2 ** degree - 1
    assert s.size == L and s.sum() == 2 ** (degree - 1)
    np.testing.assert_array_equal(s, lfsr_galois(poly, 1, degree, L))
    v = 1.0 - 2.0 * s
    ac = np.array([np.dot(v, np.roll(v, k)) for k in range(1, L)])
    assert np.all(ac == -1)  # two-valued autocorrelation


def test_gold_is_the_sum_of_two_registers():
    d, p1, p2, s1, s2 = 5, 0b00101, 0b01111, 1, 7

    def fib(poly, r, n):
        out = []
        for _ in range(n):
            out.append((r >> (d - 1)) & 1)
            r = ((r << 1) | (bin(poly & r).count("1") & 1)) & (2 ** d - 1)
        return np.array(out, np.uint8)

    g = dsp.gold(p1, s1, p2, s2, d)
    np.testing.assert_array_equal(g, fib(p1, s1, 31) ^ fib(p2, s2, 31))
    np.testing.assert_array_equal(dsp.GoldGenerator(poly1=p1, seed1=s1, poly2=p2, seed2=s2, degree=d).generate(31), g)


@pytest.mark.parametrize("n", [1, 7, 64, 1000])
def test_fft_and_ifft_are_numpys(n):
    x = cnoise(n, n)
    np.testing.assert_allclose(dsp.fft(x), np.fft.fft(x.astype(np.complex128)), atol=1e-5 * max(1, np.sqrt(n)))
    np.testing.assert_allclose(dsp.ifft(x), np.fft.ifft(x.astype(np.complex128)), atol=1e-6)
    np.testing.assert_allclose(dsp.fft(x, n=2 * n), np.fft.fft(x.astype(np.complex128), 2 * n), atol=1e-4)
    np.testing.assert_allclose(dsp.Fft(n=n).execute(x), np.fft.fft(x.astype(np.complex128)), atol=1e-4)
    np.testing.assert_allclose(dsp.Fft(n=n, sign=1).execute(x), n * np.fft.ifft(x.astype(np.complex128)), atol=1e-4)


def test_pulse_shaper_is_upfirdn_and_spreader_is_repeat():
    sym = cnoise(200, 3)
    tx = dsp.PulseShaper(sps=4, span=5, beta=0.3)
    y = tx.execute(sym)
    ref = ss.upfirdn(dsp.rrc_taps(4, 5, 0.3), sym.astype(np.complex128), up=4)[: y.size]
    np.testing.assert_allclose(y, ref, atol=1e-5)
    taps = dsp.rrc_taps(4, 6, 0.25)
    assert taps.size == 49 and np.sum(taps.astype(np.float64) ** 2) == pytest.approx(1.0, abs=1e-6)
    np.testing.assert_allclose(taps, taps[::-1], atol=1e-7)
    chips = np.array([0, 1, 1, 0], np.uint8)
    sp = dsp.Spreader(chips=chips).execute(sym)
    np.testing.assert_array_equal(sp, (sym[:, None] * (1 - 2 * chips.astype(np.float32))).astype(np.complex64).ravel())
    np.testing.assert_array_equal(dsp.cont_chips([0, 1, 1], [1, 0], 6, 2.0), [1, 0, 1, 0, 0, 0])


# ---- frames ----------------------------------------------------------------------------------

def bits_of(value, n):
    return np.array([(value >> (n - 1 - i)) & 1 for i in range(n)], np.uint8)


def test_frame_layout_bits_and_crc():
    import binascii

    r = np.random.default_rng(17)
    payload = r.integers(0, 2, 104).astype(np.uint8)
    sync = r.integers(0, 2, 32).astype(np.uint8)
    pre = np.array([1, 0, 1, 1, 0, 0, 1, 0], np.uint8)
    f = dsp.Frame(sync=sync, payload=payload, preamble=pre, preamble_repeat=4, crc=True)
    lay = f.layout
    assert (lay["preamble"], lay["sync"], lay["payload"], lay["crc"], lay["total"]) == \
        ((0, 32), (32, 32), (64, 104), (168, 16), 184)
    b = f.bits()
    np.testing.assert_array_equal(b[:32], np.tile(pre, 4))
    np.testing.assert_array_equal(b[32:64], sync)
    np.testing.assert_array_equal(b[64:168], payload)
    crc = binascii.crc_hqx(np.packbits(payload).tobytes(), 0xFFFF)  # CRC-16/CCITT-FALSE over whole bytes
    np.testing.assert_array_equal(b[168:], bits_of(crc, 16))
    assert f.crc_ok(b)
    b[100] ^= 1
    assert not f.crc_ok(b)
    assert dsp.Frame(sync=sync, payload=payload, preamble=pre, preamble_repeat=4).nbits == 168
    # spread: the preamble code repeated, then the code XORed with each bit
    code = np.array([0, 1, 1, 0, 1], np.uint8)
    ch = f.chips(code, pre=np.array([1, 1, 0], np.uint8), pre_count=2)
    np.testing.assert_array_equal(ch[:6], [1, 1, 0, 1, 1, 0])
    np.testing.assert_array_equal(ch[6:], (f.bits()[:, None] ^ code[None, :]).ravel())


def test_frame_generator_parts():
    # a PN part with polynomial 0 uses the default of its degree (0x41 for degree 7) and seed 0 means 1
    f = dsp.Frame(sync={"kind": "pn", "len": 127, "degree": 7, "poly": 0, "seed": 0}, payload={"kind": "alt", "len": 6})
    b = f.bits()
    np.testing.assert_array_equal(b[:127], lfsr_galois(0x41, 1, 7, 127))
    np.testing.assert_array_equal(b[127:], [1, 0, 1, 0, 1, 0])
    g = dsp.Frame(sync={"kind": "gold", "len": 31, "degree": 5, "poly1": 0b00101, "seed1": 1, "poly2": 0b01111,
                        "seed2": 7}, payload=[1])
    np.testing.assert_array_equal(g.bits()[:31], dsp.gold(0b00101, 1, 0b01111, 7, 5))
    for bad in ({"kind": "pn", "len": 8, "degree": 70}, {"kind": "xx"}, {"kind": "alt", "len": 4, "poly": 3},
                {"kind": "pn", "len": 8, "degree": 0}):
        with pytest.raises(ValueError):
            dsp.Frame(sync=bad, payload=[1, 0])
    with pytest.raises(ValueError, match="no CRC"):
        dsp.Frame(sync=[1], payload=[0]).crc_ok(np.zeros(2, np.uint8))
