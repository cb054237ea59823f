"""Carrier acquisition through its exported functions: tones and BPSK against
their true offsets, and a NumPy model of the whole algorithm."""
import ctypes as C

import numpy as np
import pytest
import scipy.special

from hxtest import proto, state_blob

vp, u64, sz, i32, f32, f64 = C.c_void_p, C.c_uint64, C.c_size_t, C.c_int32, C.c_float, C.c_double


@pytest.fixture(scope="module")
def lib(kelvo_lib):
    L = kelvo_lib

    class P:
        create = proto(L, "carrier_acq_create", vp, u64, i32, vp, u64, i32, u64, f64, f64, f64, f32, f64, f64, f64)
        destroy = proto(L, "carrier_acq_destroy", None, vp)
        reset = proto(L, "carrier_acq_reset", None, vp)
        steps = proto(L, "carrier_acq_steps", None, vp, vp, sz)
        process_block = proto(L, "carrier_acq_process_block", None, vp, vp)
        state_bytes = proto(L, "carrier_acq_state_bytes", sz, vp)
        get_state = proto(L, "carrier_acq_get_state", None, vp, vp)
        set_state = proto(L, "carrier_acq_set_state", C.c_int, vp, vp)
        freq = proto(L, "carrier_acq_get_freq_offset_hz", f64, vp)
        hann = proto(L, "hann_window", None, vp, sz)
        n_noncoh = proto(L, "det_n_noncoh", C.c_int, f64, C.c_int, f64, f64, C.c_int)
        thr_noncoh = proto(L, "det_threshold_noncoherent", f64, f64, C.c_int)
    for name in ("ready", "sequential"):
        setattr(P, name, proto(L, "carrier_acq_get_" + name, C.c_int, vp))
    for name in ("blocks", "blocks_needed", "max_blocks", "seg_len", "n_bins", "block_fill"):
        setattr(P, name, proto(L, "carrier_acq_get_" + name, u64, vp))
    return P


class Acq:
    def __init__(self, lib, fs, rs, res=0.0, pad=1, sequential=0, max_blocks=0, pfa=1e-3, pd=0.9, snr_amp=0.5,
                 window=0, templ=None):
        self.lib = lib
        t = None if templ is None else np.ascontiguousarray(templ, np.float32)
        self.h = lib.create(pad, window, None if t is None else t.ctypes.data, 0 if t is None else t.size,
                            sequential, max_blocks, fs, rs, res, 0.0, pfa, pd, snr_amp)
        assert self.h

    def __getattr__(self, name):
        return getattr(self.lib, name)(self.h)

    def steps(self, x):
        x = np.ascontiguousarray(x, np.complex64)
        self.lib.steps(self.h, x.ctypes.data, x.size)

    def state(self):
        return state_blob(self.lib.state_bytes, self.lib.get_state, self.h)

    def __del__(self):
        self.lib.destroy(self.h)


def noise(rng, n):
    return (rng.standard_normal(n) + 1j * rng.standard_normal(n)) / np.sqrt(2)


def test_segment_length_and_template_rules(lib):
    a = Acq(lib, 4000.0, 1000.0)
    assert a.seg_len == 40 and a.n_bins == 64 and a.max_blocks == 1 and a.sequential == 0
    assert Acq(lib, 4000.0, 1000.0, res=1.0, pad=3).n_bins == 16384
    # at least two samples; a two-point Hann window is all zeros and is refused
    assert Acq(lib, 1000.0, 1000.0, res=1e6, window=2).seg_len == 2
    assert not lib.create(1, 0, None, 0, 0, 0, 1000.0, 1000.0, 1e6, 0.0, 1e-3, 0.9, 0.5)
    ok = np.ones(64, np.float32)
    assert Acq(lib, 4000.0, 1000.0, templ=ok).n_bins == 64
    for bad in (np.ones(63), np.zeros(64), np.full(64, np.nan)):
        t = np.ascontiguousarray(bad, np.float32)
        assert not lib.create(1, 0, t.ctypes.data, t.size, 0, 0, 4000.0, 1000.0, 0.0, 0.0, 1e-3, 0.9, 0.5)


@pytest.mark.parametrize("args", [
    dict(fs=0.0), dict(rs=-1.0), dict(pad=0), dict(pfa=1.0), dict(pd=0.0), dict(snr_amp=-1.0),
    dict(snr_amp=float("nan")), dict(res=float("nan")), dict(res=float("inf")), dict(fs=float("inf")),
    dict(window=3), dict(window=-1),
])
def test_create_refuses(lib, args):
    a = dict(pad=1, window=0, fs=4000.0, rs=1000.0, res=0.0, pfa=1e-3, pd=0.9, snr_amp=0.5)
    a.update(args)
    assert not lib.create(a["pad"], a["window"], None, 0, 0, 0, a["fs"], a["rs"], a["res"], 0.0, a["pfa"], a["pd"],
                          a["snr_amp"])


def test_tiny_resolution_caps_the_segment(lib):
    a = Acq(lib, 1000.0, 100.0, res=1e-300)
    assert a.seg_len == 1 << 20


def test_fallback_look_count_threshold_is_accurate(lib):
    # the fallback of 100000 looks sizes the threshold far beyond the default
    # iteration count of the incomplete-gamma expansions
    for n in (100000, 1000000):
        for pfa in (0.1, 1e-3, 1e-9):
            want = np.sqrt(2 * scipy.special.gammainccinv(n, pfa))
            assert lib.thr_noncoh(pfa, n) == pytest.approx(want, rel=1e-11)


def snr_for_blocks(lib, seg, target, pd=0.9, pfa=1e-3):
    lo, hi = 1e-4, 10.0  # n(lo) > target >= n(hi)
    for _ in range(60):
        mid = np.sqrt(lo * hi)
        if lib.n_noncoh(mid, seg, pd, pfa, 100000) > target or lib.n_noncoh(mid, seg, pd, pfa, 100000) < 1:
            lo = mid
        else:
            hi = mid
    return hi


def test_batch_mode_runs_one_test_after_blocks_needed(lib):
    snr = snr_for_blocks(lib, 40, 5)
    a = Acq(lib, 4000.0, 1000.0, snr_amp=snr)
    assert a.blocks_needed == 5
    rng = np.random.default_rng(1)
    t = np.arange(40 * 8)
    x = 3 * np.exp(2j * np.pi * 300.0 * t / 4000.0) + noise(rng, t.size)
    a.steps(x[: 4 * 40 + 7])
    assert a.ready == 0 and a.blocks == 4 and a.block_fill == 7
    a.steps(x[4 * 40 + 7:])  # the fifth block runs the test; the rest is ignored
    assert a.blocks == 5 and a.ready == 1 and a.block_fill == 0
    assert a.freq == pytest.approx(300.0, abs=4000.0 / 64)
    a.steps(x)
    assert a.blocks == 5
    lib.reset(a.h)
    assert a.ready == 0 and a.blocks == 0 and a.freq == 0.0
    a.steps(x[:80])
    assert a.blocks == 2


def test_sequential_mode_gives_up_after_max_blocks(lib):
    rng = np.random.default_rng(2)
    a = Acq(lib, 4000.0, 1000.0, sequential=1, max_blocks=3, pfa=1e-6)
    a.steps(noise(rng, 40 * 10))
    assert a.blocks == 3 and a.ready == 0 and a.block_fill == 0


@pytest.mark.parametrize("f0,bpsk,snr_amp", [(1234.5, False, 0.03), (-2000.0, False, 0.03), (731.3, True, 0.02)])
def test_offset_within_5_hz(lib, f0, bpsk, snr_amp):
    fs, rs = 8000.0, 1000.0
    for seed in range(3):
        rng = np.random.default_rng(seed)
        a = Acq(lib, fs, rs, res=10.0, pad=2, snr_amp=snr_amp)
        n = a.seg_len * a.blocks_needed
        t = np.arange(n)
        s = np.exp(2j * np.pi * f0 * t / fs)
        if bpsk:  # rectangular BPSK, 8 samples per symbol, 0 dB per sample
            s *= np.repeat(rng.integers(0, 2, n // 8 + 1) * 2 - 1, 8)[:n]
        a.steps(s + noise(rng, n))
        assert a.ready == 1
        assert a.freq == pytest.approx(f0, abs=5.0)


# ---- NumPy model of the whole algorithm ---------------------------------------------------------

def model(lib, x, fs, rs, res, pad, sequential, max_blocks, pfa, need):
    L = int(np.floor(fs / res + 0.5))
    N = 1 << int(np.ceil(np.log2(L * pad)))
    w = np.zeros(L, np.float32)
    lib.hann(w.ctypes.data, L)
    s1 = np.sum(w.astype(np.float64))
    tmpl = (np.sinc(fs * (np.arange(N) - N // 2) / (rs * N)) ** 2).astype(np.float32).astype(np.float64)
    limit = max_blocks if sequential else need
    P = np.zeros(N)
    for b in range(min(x.size // L, limit)):
        X = np.fft.fft(x[b * L:(b + 1) * L].astype(np.complex128) * w, N)
        p = np.fft.fftshift(np.abs(X) ** 2)
        P = p if b == 0 else P + (p - P) / (b + 1)
        blocks = b + 1
        if not (sequential or blocks == need):
            continue
        power = (P / s1 ** 2).astype(np.float32).astype(np.float64)
        th = np.float32(1 + 7.9 * np.sqrt(-2 * np.log(pfa)) * np.sqrt(np.sum(tmpl ** 2) / blocks) / np.sum(tmpl))
        c = np.fft.ifft(np.fft.fft(power) * np.conj(np.fft.fft(tmpl)))
        mag = np.abs(c)
        k = int(np.argmax(mag))
        ratio = mag[k] / np.sort(mag)[N // 2]
        top2 = np.sort(mag)[-2:]
        if abs(ratio / th - 1) < 1e-4 or top2[1] - top2[0] < 1e-5 * top2[1]:
            return None  # too close to call in single precision
        if ratio > th:
            y0, y1, y2 = c.real[(k - 1) % N], c.real[k], c.real[(k + 1) % N]
            d = y0 - 2 * y1 + y2
            p = k + (0.5 * (y0 - y2) / d if d != 0 else 0.0)
            if p > N // 2:
                p -= N
            return True, p * fs / N, blocks
    return False, 0.0, min(x.size // L, limit)


def test_agrees_with_numpy_model_on_random_inputs(lib):
    compared = n_ready = 0
    for case in range(50):
        rng = np.random.default_rng(100 + case)
        fs, rs, res = 4000.0, float(rng.choice([250.0, 500.0, 1000.0])), float(rng.choice([20.0, 25.0, 40.0]))
        pad = int(rng.integers(1, 3))
        sequential = int(rng.integers(0, 2))
        max_blocks = int(rng.integers(1, 12))
        pfa = float(rng.choice([1e-2, 1e-4]))
        a = Acq(lib, fs, rs, res=res, pad=pad, sequential=sequential, max_blocks=max_blocks, pfa=pfa,
                snr_amp=float(rng.uniform(0.05, 0.5)))
        L = a.seg_len
        n = L * int(rng.integers(1, 14)) + int(rng.integers(0, L))
        t = np.arange(n)
        x = rng.uniform(0, 2) * np.exp(2j * np.pi * rng.uniform(-0.3, 0.3) * t) + noise(rng, n)
        x = x.astype(np.complex64)
        for part in np.split(x, np.sort(rng.integers(0, n, 4))):
            a.steps(part)
        want = model(lib, x, fs, rs, res, pad, sequential, a.max_blocks, pfa, a.blocks_needed)
        if want is None:
            continue
        compared += 1
        n_ready += int(want[0])
        ready, freq, blocks = want
        assert a.ready == int(ready), case
        assert a.blocks == blocks, case
        if ready:
            assert a.freq == pytest.approx(freq, abs=1e-3 * fs / a.n_bins), case
    assert compared >= 45, compared
    assert 10 <= n_ready <= compared - 10  # both outcomes are exercised


def test_state_blob_mid_block_continues_identically(lib):
    rng = np.random.default_rng(5)
    fs, rs = 4000.0, 500.0
    kw = dict(res=20.0, sequential=1, max_blocks=40, pfa=1e-9)
    a = Acq(lib, fs, rs, **kw)
    L = a.seg_len
    t = np.arange(L * 40)
    x = (0.4 * np.exp(2j * np.pi * 0.05 * t) + noise(rng, t.size)).astype(np.complex64)
    a.steps(x[: 2 * L + 17])
    blob = a.state()
    size = 72 + (16 + 24 + 8 * a.n_bins) + (48 + 8 * max(512, a.n_bins) + 24 + 8 * a.n_bins) + 8 * L
    assert len(blob) == size and blob[:4] == b"CAQR" and blob[72:76] == b"PSD " and blob[72 + 16:72 + 20] == b"ATRC"
    b = Acq(lib, fs, rs, **kw)
    b.steps(x[:5])
    assert lib.set_state(b.h, blob) == 0
    assert b.blocks == 2 and b.block_fill == 17
    a.steps(x[2 * L + 17:])
    b.steps(x[2 * L + 17:])
    assert (a.ready, a.freq, a.blocks) == (b.ready, b.freq, b.blocks)
    assert a.state() == b.state()
    # rejected: another configuration, a fill beyond the block, a corrupt child
    snap = b.state()
    other = Acq(lib, fs, rs, res=20.0, sequential=1, max_blocks=41, pfa=1e-9)
    assert lib.set_state(other.h, blob) == -4
    for pos, val in ((64, (L + 1).to_bytes(8, "little")), (72 + 16, b"X"), (48, b"\x02")):
        bad = bytearray(blob)
        bad[pos:pos + len(val)] = val
        assert lib.set_state(b.h, bytes(bad)) == -4
        assert b.state() == snap


def test_process_block_is_the_per_block_step(lib):
    rng = np.random.default_rng(11)
    a = Acq(lib, 4000.0, 1000.0, res=50.0, sequential=1, max_blocks=20, pfa=1e-9)
    b = Acq(lib, 4000.0, 1000.0, res=50.0, sequential=1, max_blocks=20, pfa=1e-9)
    L = a.seg_len
    x = (0.3 * np.exp(2j * np.pi * 0.1 * np.arange(3 * L)) + noise(rng, 3 * L)).astype(np.complex64)
    a.steps(x)
    for i in range(3):
        blk = np.ascontiguousarray(x[i * L:(i + 1) * L])
        lib.process_block(b.h, blk.ctypes.data)
    assert a.state() == b.state()


def test_null_handles_and_buffers_are_harmless(kelvo_lib):
    L = C.CDLL(kelvo_lib._name)  # own function objects: the prototypes below are local
    buf = np.zeros(64, np.float32)
    p, n4, f0 = C.c_void_p(buf.ctypes.data), C.c_size_t(4), C.c_float(0)
    calls = {
        "acc_trace_accumulate": (None, p, n4), "acc_trace_value": (None, p, n4),
        "psd_accumulate": (None, p, n4), "psd_power_twosided": (None, p, n4),
        "psd_noise_floor": (None,), "psd_sfdr": (None, f0), "psd_set_state": (None, p),
        "corr_execute": (None, p, n4, p, n4), "corr_set_ref": (None, p),
        "detector_push": (None, p, n4, p, n4), "detector_get_peak_real": (None, None),
        "detector_set_state": (None, p), "carrier_acq_steps": (None, p, n4),
        "carrier_acq_set_state": (None, p), "carrier_acq_get_state": (None, p),
    }
    for name, args in calls.items():
        fn = getattr(L, name)
        fn.restype = C.c_double if name in ("psd_noise_floor", "psd_sfdr") else C.c_long
        fn.argtypes = None
        fn(*args)
    for name in ("acc_trace", "psd", "corr", "detector", "carrier_acq"):
        getattr(L, name + "_destroy")(None)
        getattr(L, name + "_reset")(None)
    # a live object with null buffers
    create = proto(L, "psd_create", C.c_void_p, u64, i32, u64, i32, i32, f64, f32, f64, f64)
    acc = proto(L, "psd_accumulate", sz, C.c_void_p, C.c_void_p, sz)
    h = create(64, 0, 1, 0, 0, 1.0, 0.0, 1.0, 0.1)
    assert acc(h, None, 128) == 0
    proto(L, "psd_destroy", None, C.c_void_p)(h)
