"""PSD estimator and trace accumulator through their exported functions,
against scipy.signal.welch, NumPy and Parseval."""
import ctypes as C

import numpy as np
import pytest
import scipy.signal

from hxtest import proto, state_blob

vp, u64, sz, i32, f64, f32 = C.c_void_p, C.c_uint64, C.c_size_t, C.c_int32, C.c_double, C.c_float


@pytest.fixture(scope="module")
def lib(kelvo_lib):
    L = kelvo_lib

    class P:
        t_create = proto(L, "acc_trace_create", vp, u64, i32, f64)
        t_destroy = proto(L, "acc_trace_destroy", None, vp)
        t_reset = proto(L, "acc_trace_reset", None, vp)
        t_acc = proto(L, "acc_trace_accumulate", C.c_int, vp, vp, sz)
        t_value = proto(L, "acc_trace_value", sz, vp, vp, sz)
        t_max_out = proto(L, "acc_trace_value_max_out", sz, vp)
        t_state_bytes = proto(L, "acc_trace_state_bytes", sz, vp)
        t_get_state = proto(L, "acc_trace_get_state", None, vp, vp)
        t_set_state = proto(L, "acc_trace_set_state", C.c_int, vp, vp)
        create = proto(L, "psd_create", vp, u64, i32, u64, i32, i32, f64, f32, f64, f64)
        destroy = proto(L, "psd_destroy", None, vp)
        reset = proto(L, "psd_reset", None, vp)
        acc = proto(L, "psd_accumulate", sz, vp, vp, sz)
        acc_real = proto(L, "psd_accumulate_real", sz, vp, vp, sz)
        state_bytes = proto(L, "psd_state_bytes", sz, vp)
        get_state = proto(L, "psd_get_state", None, vp, vp)
        set_state = proto(L, "psd_set_state", C.c_int, vp, vp)
        band_power = proto(L, "psd_band_power", sz, vp, vp, sz, vp, sz)
        total_band_power = proto(L, "psd_total_band_power", f64, vp, vp, sz)
        obw = proto(L, "psd_occupied_bw", f64, vp, f64)
        floor = proto(L, "psd_noise_floor", f64, vp)
        snr = proto(L, "psd_snr", f64, vp, f64, f64)
        sfdr = proto(L, "psd_sfdr", f64, vp, f32)
        n_fft = proto(L, "psd_get_n_fft", u64, vp)
        full_scale = proto(L, "psd_get_full_scale", f64, vp)
        peaks = proto(L, "find_peaks_f32", sz, vp, sz, sz, vp, f32)
    for name in ("power_twosided", "power_onesided", "psd_db", "psd_dbhz"):
        setattr(P, name, proto(L, "psd_" + name, sz, vp, vp, sz))
        setattr(P, name + "_max_out", proto(L, "psd_" + name + "_max_out", sz, vp))
    return P


class Psd:
    def __init__(self, lib, L, window=0, pad=1, bits=0, mode=0, fs=1.0, beta=0.0, F=1.0, alpha=0.1):
        self.lib = lib
        self.h = lib.create(L, window, pad, bits, mode, fs, beta, F, alpha)
        assert self.h

    def push(self, x, real=False):
        x = np.ascontiguousarray(x, np.float32 if real else np.complex64)
        return (self.lib.acc_real if real else self.lib.acc)(self.h, x.ctypes.data, x.size)

    def spectrum(self, name, cap=None):
        m = getattr(self.lib, name + "_max_out")(self.h)
        out = np.full(m + 1, np.nan, np.float32)
        k = getattr(self.lib, name)(self.h, out.ctypes.data, m if cap is None else cap)
        return out[:k]

    def bands(self, pairs):
        b = np.ascontiguousarray(pairs, np.float64).ravel()
        out = np.full(b.size // 2, np.nan, np.float32)
        k = self.lib.band_power(self.h, b.ctypes.data, b.size, out.ctypes.data, out.size)
        return out[:k], self.lib.total_band_power(self.h, b.ctypes.data, b.size)

    def state(self):
        return state_blob(self.lib.state_bytes, self.lib.get_state, self.h)

    def __del__(self):
        self.lib.destroy(self.h)


def crandn(rng, n, scale=1.0):
    return (scale * (rng.standard_normal(n) + 1j * rng.standard_normal(n)) / np.sqrt(2)).astype(np.complex64)


def scipy_window(window, L, beta):
    return {0: lambda: scipy.signal.windows.hann(L, sym=True),
            1: lambda: scipy.signal.windows.kaiser(L, beta, sym=True),
            2: lambda: scipy.signal.windows.blackmanharris(L, sym=True)}[window]()


# ---- trace accumulator ---------------------------------------------------------------------

def trace_oracle(frames, mode, alpha):
    y = frames[0].astype(np.float64)
    for k, x in enumerate(frames[1:], start=1):
        x = x.astype(np.float64)
        if mode == 0:
            y = y + (x - y) / (k + 1)
        elif mode == 1:
            y = x.copy() if alpha >= 1 else y + alpha * (x - y)
        elif mode == 2:
            y = np.fmax(y, x)
        else:
            y = np.fmin(y, x)
    return y


@pytest.mark.parametrize("mode,alpha", [(0, 0.1), (1, 0.25), (1, 1.5), (2, 0.0), (3, 0.0)])
def test_trace_modes_match_numpy(lib, mode, alpha):
    rng = np.random.default_rng(mode)
    n = 37
    frames = rng.standard_normal((9, n)).astype(np.float32)
    if mode >= 2:  # NaN entries, a NaN first frame included, never replace a held value
        frames[0, :5] = np.nan
        frames[rng.random((9, n)) < 0.2] = np.nan
    t = lib.t_create(n, mode, alpha)
    out = np.zeros(n, np.float32)
    assert lib.t_value(t, out.ctypes.data, n) == 0  # empty
    for f in frames:
        assert lib.t_acc(t, f.ctypes.data, n) == 1
    assert lib.t_acc(t, frames[0].ctypes.data, n - 1) == 0  # short frame ignored
    assert lib.t_value(t, out.ctypes.data, n) == n
    want = trace_oracle(frames, mode, alpha)
    if mode == 0:
        want = frames.astype(np.float64).mean(axis=0)
    np.testing.assert_allclose(out, want.astype(np.float32), rtol=1e-6, atol=1e-7)
    # mean of all frames == running mean; blob round trip into a fresh trace
    blob = state_blob(lib.t_state_bytes, lib.t_get_state, t)
    assert len(blob) == 24 + 8 * n and blob[:4] == b"ATRC"
    u = lib.t_create(n, mode, alpha)
    assert lib.t_set_state(u, blob) == 0
    out2 = np.zeros(n, np.float32)
    assert lib.t_value(u, out2.ctypes.data, 5) == 5
    np.testing.assert_array_equal(out2[:5], out[:5])
    bad = bytearray(blob)
    bad[4] = 2
    assert lib.t_set_state(u, bytes(bad)) == -4
    lib.t_reset(u)
    assert lib.t_value(u, out2.ctypes.data, n) == 0
    lib.t_destroy(t)
    lib.t_destroy(u)


@pytest.mark.parametrize("n,mode,alpha", [(0, 0, 0.1), (4, 4, 0.1), (4, -1, 0.1), (4, 1, float("nan"))])
def test_trace_create_refuses(lib, n, mode, alpha):
    assert not lib.t_create(n, mode, alpha)


# ---- PSD against SciPy --------------------------------------------------------------------

@pytest.mark.parametrize("window,L,pad,beta", [(0, 256, 1, 0.0), (1, 100, 4, 8.6), (2, 333, 2, 0.0), (0, 64, 1, 0.0)])
def test_psd_matches_scipy_welch(lib, window, L, pad, beta):
    rng = np.random.default_rng(L)
    fs = 2.5e6
    n_seg = 7
    t = np.arange(n_seg * L + L // 3)
    x = (crandn(rng, t.size, 0.1) + 0.3 * np.exp(2j * np.pi * 0.123 * t)).astype(np.complex64)
    p = Psd(lib, L, window, pad, fs=fs, beta=beta)
    N = lib.n_fft(p.h)
    assert N == 1 << int(np.ceil(np.log2(L * pad)))
    assert p.push(x) == n_seg  # the trailing partial segment is dropped
    w = scipy_window(window, L, np.float32(beta))
    kw = dict(fs=fs, window=w, nperseg=L, noverlap=0, nfft=N, return_onesided=False, detrend=False)
    seg = x[: n_seg * L].astype(np.complex128)
    _, ref = scipy.signal.welch(seg, scaling="spectrum", **kw)
    _, dens = scipy.signal.welch(seg, scaling="density", **kw)
    ref, dens = np.fft.fftshift(ref), np.fft.fftshift(dens)
    np.testing.assert_allclose(p.spectrum("power_twosided"), ref, rtol=1e-4, atol=1e-4 * ref.max() * 1e-6)
    np.testing.assert_allclose(p.spectrum("psd_dbhz"), 10 * np.log10(dens), atol=1e-3)
    np.testing.assert_allclose(p.spectrum("psd_db"), 10 * np.log10(ref), atol=1e-3)
    one = p.spectrum("power_onesided")
    h = N // 2
    want = np.concatenate([[ref[h]], ref[h + 1:] + ref[h - 1:0:-1], [ref[0]]])
    np.testing.assert_allclose(one, want, rtol=1e-4)
    assert p.spectrum("power_onesided", cap=3).size == 3


def test_psd_real_input_is_complex_with_zero_imag(lib):
    rng = np.random.default_rng(5)
    x = rng.standard_normal(1024).astype(np.float32)
    a, b = Psd(lib, 128, 2), Psd(lib, 128, 2)
    assert a.push(x, real=True) == b.push(x.astype(np.complex64)) == 8
    np.testing.assert_array_equal(a.spectrum("power_twosided"), b.spectrum("power_twosided"))


def test_parseval_tone_and_white_noise(lib):
    fs, L = 48000.0, 200
    # a windowed tone at any frequency: total power is the tone's power
    p = Psd(lib, L, 0, 4, fs=fs)
    t = np.arange(L)
    p.push(0.7 * np.exp(2j * np.pi * 0.2371 * t))
    _, total = p.bands([[-fs, fs]])
    assert total == pytest.approx(10 * np.log10(0.49), abs=1e-4)
    # white noise of unit power: the mean total over many segments is 0 dB
    q = Psd(lib, 256, 2, fs=fs)
    q.push(crandn(np.random.default_rng(1), 256 * 400))
    per_band, total = q.bands([[-fs, fs], [0, fs / 2], [-fs / 2, -1e-9]])
    assert total == pytest.approx(10 * np.log10(10 ** (per_band[0] / 10) + 10 ** (per_band[1] / 10)
                                                + 10 ** (per_band[2] / 10)), abs=1e-4)
    assert per_band[0] == pytest.approx(0.0, abs=0.1)


def test_tone_on_bin_centre_and_full_scale(lib):
    N = 256
    p = Psd(lib, N, 0)
    t = np.arange(N)
    p.push(0.5 * np.exp(2j * np.pi * 10 * t / N))
    pw, db = p.spectrum("power_twosided"), p.spectrum("psd_db")
    assert pw[N // 2 + 10] == pytest.approx(0.25, rel=1e-5)
    assert db[N // 2 + 10] == pytest.approx(-6.0206, abs=1e-3)
    q = Psd(lib, N, 0, bits=16, F=5.0)
    assert lib.full_scale(q.h) == 32768.0
    q.push(16384 * np.exp(2j * np.pi * 10 * t / N))
    assert q.spectrum("psd_db")[N // 2 + 10] == pytest.approx(-6.0206, abs=1e-3)


def test_sfdr_two_tones_60_db_apart(lib):
    N = 1024
    t = np.arange(N)
    x = np.exp(2j * np.pi * 100 * t / N) + 1e-3 * np.exp(-2j * np.pi * 300 * t / N)
    x += crandn(np.random.default_rng(2), N, 1e-6)
    p = Psd(lib, N, 2)
    p.push(x)
    assert lib.sfdr(p.h, -150.0) == pytest.approx(60.0, abs=0.05)
    # same two peaks as the exported peak picker on the same spectrum
    db = p.spectrum("psd_db")
    pk = np.zeros(32, np.float32)
    assert lib.peaks(db.ctypes.data, N, 16, pk.ctypes.data, -150.0) >= 2
    assert lib.sfdr(p.h, -150.0) == pytest.approx(float(pk[1]) - float(pk[3]), abs=1e-6)
    assert lib.sfdr(p.h, -10.0) == 0.0  # one peak above the threshold


def test_occupied_bw_noise_floor_and_snr(lib):
    fs, N = 1e6, 512
    t = np.arange(N)
    p = Psd(lib, N, 1, beta=0.0, fs=fs)  # Kaiser beta 0 is rectangular: a bin-centred tone stays in one bin
    p.push(np.exp(2j * np.pi * 37 * t / N))
    assert lib.obw(p.h, 0.99) == pytest.approx(fs / N)
    rng = np.random.default_rng(3)
    q = Psd(lib, N, 0, fs=fs)
    x = crandn(rng, N * 50, 0.01) + 0.5 * np.exp(2j * np.pi * 0.1 * np.arange(N * 50))
    q.push(x)
    db = q.spectrum("psd_db")
    assert lib.floor(q.h) == pytest.approx(np.median(db), abs=1e-5)
    f0 = 0.1 * fs
    band = (np.arange(N) - N // 2) * fs / N
    sel = (band >= f0 - 5e3 - fs / N / 2) & (band <= f0 + 5e3 + fs / N / 2)
    assert lib.snr(q.h, f0 + 5e3, f0 - 5e3) == pytest.approx(db[sel].max() - np.median(db), abs=1e-4)
    assert lib.snr(q.h, 2 * fs, 3 * fs) == 0.0  # wholly outside


def test_bands_and_empty_readouts(lib):
    fs = 1000.0
    p = Psd(lib, 100, 0, fs=fs)
    assert lib.n_fft(p.h) == 128
    assert p.spectrum("power_twosided").size == 0 and p.spectrum("psd_db").size == 0
    assert lib.floor(p.h) == 0.0 and lib.sfdr(p.h, -200) == 0.0 and lib.snr(p.h, -1, 1) == 0.0
    assert lib.obw(p.h, 0.99) == 0.0
    got, total = p.bands([[-fs, fs]])
    assert got.size == 0 and total == -200.0
    assert p.push(np.ones(250)) == 2
    got, total = p.bands([[-fs, fs], [600, 900], [100, -100], [np.nan, 1]])
    assert got[1] == -200.0 and got[3] == -200.0
    assert got[0] > got[2] > -200
    assert total == pytest.approx(10 * np.log10(10 ** (got[0] / 10) + 10 ** (got[2] / 10)), abs=1e-5)
    one = np.zeros(2)
    assert lib.total_band_power(p.h, one.ctypes.data, 1) == -200.0


def test_max_hold_keeps_a_spike(lib):
    N = 64
    p = Psd(lib, N, 0, mode=2)
    t = np.arange(N)
    p.push(np.exp(2j * np.pi * 5 * t / N))
    p.push(np.zeros(N * 3))
    assert p.spectrum("power_twosided")[N // 2 + 5] == pytest.approx(1.0, rel=1e-5)


@pytest.mark.parametrize("args", [
    (1, 0, 1, 0, 0, 1.0, 0.0, 1.0, 0.1),            # L = 1
    (2, 0, 1, 0, 0, 1.0, 0.0, 1.0, 0.1),            # Hann of two points sums to zero
    (64, -1, 1, 0, 0, 1.0, 0.0, 1.0, 0.1),          # negative window type
    (64, 3, 1, 0, 0, 1.0, 0.0, 1.0, 0.1),
    (64, 0, 1, 0, 0, 0.0, 0.0, 1.0, 0.1),           # fs
    (64, 0, 1, 0, 0, float("nan"), 0.0, 1.0, 0.1),
    (64, 0, 1, 0, 0, 1.0, 0.0, 0.0, 0.1),           # full scale
    (64, 0, 1, 0, 4, 1.0, 0.0, 1.0, 0.1),           # mode
    (64, 1, 1, 0, 0, 1.0, float("nan"), 1.0, 0.1),  # Kaiser beta NaN
    (1 << 40, 0, 1 << 40, 0, 0, 1.0, 0.0, 1.0, 0.1),  # L x pad overflows
    (1 << 40, 0, 1, 0, 0, 1.0, 0.0, 1.0, 0.1),      # too long for a state blob
])
def test_psd_create_refuses(lib, args):
    assert not lib.create(*args)


def test_state_blob_after_three_segments_continues_identically(lib):
    rng = np.random.default_rng(9)
    x = crandn(rng, 100 * 7)
    a = Psd(lib, 100, 0, fs=1.0)
    a.push(x[:300])
    blob = a.state()
    assert len(blob) == 16 + 24 + 1024 and blob[:4] == b"PSD " and blob[4:7] == b"\x01\x00\x01"
    assert blob[16:20] == b"ATRC"
    b = Psd(lib, 100, 0, fs=1.0)
    b.push(x[:100])
    assert lib.set_state(b.h, blob) == 0
    a.push(x[300:])
    b.push(x[300:])
    np.testing.assert_array_equal(a.spectrum("power_twosided"), b.spectrum("power_twosided"))
    # a rejected blob (bad nested tag, wrong size) leaves the object untouched
    before = b.spectrum("power_twosided")
    bad = bytearray(blob)
    bad[16] = ord("X")
    assert lib.set_state(b.h, bytes(bad)) == -4
    other = Psd(lib, 200, 0)
    assert lib.set_state(other.h, blob) == -4
    np.testing.assert_array_equal(b.spectrum("power_twosided"), before)
    lib.reset(b.h)
    assert b.spectrum("power_twosided").size == 0
