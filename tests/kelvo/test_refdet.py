"""Frame correlator and reference detector through their exported functions,
against numpy.fft and scipy.signal.resample."""
import ctypes as C

import numpy as np
import pytest
import scipy.signal

from hxtest import proto, state_blob

vp, u64, sz, i32, f32 = C.c_void_p, C.c_uint64, C.c_size_t, C.c_int32, C.c_float
EVENT = np.dtype([("lag", "<u8"), ("peak", "<f4"), ("noise", "<f4"), ("ratio", "<f4")], align=True)


@pytest.fixture(scope="module")
def lib(kelvo_lib):
    L = kelvo_lib

    class P:
        c_create = proto(L, "corr_create", vp, vp, u64, u64, i32, u64)
        c_destroy = proto(L, "corr_destroy", None, vp)
        c_reset = proto(L, "corr_reset", None, vp)
        c_set_ref = proto(L, "corr_set_ref", C.c_int, vp, vp)
        c_exec = proto(L, "corr_execute", sz, vp, vp, sz, vp, sz)
        c_max_out = proto(L, "corr_execute_max_out", sz, vp)
        c_state_bytes = proto(L, "corr_state_bytes", sz, vp)
        c_get_state = proto(L, "corr_get_state", None, vp, vp)
        c_set_state = proto(L, "corr_set_state", C.c_int, vp, vp)
        create = proto(L, "detector_create", vp, vp, u64, u64, u64, u64, i32, f32, i32)
        destroy = proto(L, "detector_destroy", None, vp)
        reset = proto(L, "detector_reset", None, vp)
        push = proto(L, "detector_push", sz, vp, vp, sz, vp, sz)
        set_ref = proto(L, "detector_set_ref", C.c_int, vp, vp)
        set_threshold = proto(L, "detector_set_threshold", None, vp, f32)
        state_bytes = proto(L, "detector_state_bytes", sz, vp)
        get_state = proto(L, "detector_get_state", None, vp, vp)
        set_state = proto(L, "detector_set_state", C.c_int, vp, vp)
        has_result = proto(L, "detector_get_has_result", C.c_int, vp)
        last_lag = proto(L, "detector_get_last_lag", u64, vp)
        last_peak = proto(L, "detector_get_last_peak", f32, vp)
        last_noise = proto(L, "detector_get_last_noise", f32, vp)
        last_ratio = proto(L, "detector_get_last_ratio", f32, vp)
        dropped = proto(L, "detector_get_dropped", u64, vp)
        pending = proto(L, "detector_get_pending", u64, vp)
        capacity = proto(L, "detector_get_capacity", u64, vp)
        peak_real = proto(L, "detector_get_peak_real", sz, vp, vp)
    return P


def crandn(rng, n, scale=1.0):
    return (scale * (rng.standard_normal(n) + 1j * rng.standard_normal(n)) / np.sqrt(2)).astype(np.complex64)


def xcorr(x, r):
    return np.fft.ifft(np.fft.fft(x.astype(np.complex128)) * np.conj(np.fft.fft(r.astype(np.complex128))))


class Corr:
    def __init__(self, lib, ref, k=1, q=0):
        self.lib, self.ref = lib, np.ascontiguousarray(ref, np.complex64)
        self.h = lib.c_create(self.ref.ctypes.data, self.ref.size, k, 1, q)
        assert self.h

    def __call__(self, x, m=None, cap=None):
        x = np.ascontiguousarray(x, np.complex64)
        q = self.lib.c_max_out(self.h)
        out = np.full(q, np.nan, np.complex64)
        got = self.lib.c_exec(self.h, x.ctypes.data, x.size if m is None else m, out.ctypes.data,
                              q if cap is None else cap)
        return out[:got]

    def state(self):
        return state_blob(self.lib.c_state_bytes, self.lib.c_get_state, self.h)

    def __del__(self):
        self.lib.c_destroy(self.h)


def close(got, want, tol=2e-6):
    scale = np.sqrt(np.mean(np.abs(want) ** 2))
    assert np.max(np.abs(got - want)) <= tol * scale * max(4, np.log2(want.size))


# ---- correlator ------------------------------------------------------------------------------

@pytest.mark.parametrize("M", [1, 2, 7, 64, 100, 1024, 1031])
def test_corr_matches_numpy(lib, M):
    rng = np.random.default_rng(M)
    ref, x = crandn(rng, M), crandn(rng, M)
    c = Corr(lib, ref)
    close(c(x), xcorr(x, ref))
    # the frame equal to the reference peaks at lag 0 with the reference's energy
    y = c(ref)
    assert np.argmax(np.abs(y)) == 0
    assert y[0].real == pytest.approx(np.sum(np.abs(ref.astype(np.complex128)) ** 2), rel=1e-5)


def test_corr_coherent_accumulation_and_short_frames(lib):
    rng = np.random.default_rng(1)
    M = 96
    ref = crandn(rng, M)
    xs = [crandn(rng, M) for _ in range(3)]
    c = Corr(lib, ref, k=3)
    assert c(xs[0]).size == 0 and c(xs[1]).size == 0
    close(c(xs[2]), xcorr(xs[0] + xs[1] + xs[2], ref))
    # the next output starts afresh
    assert c(xs[0]).size == 0 and c(xs[0]).size == 0
    close(c(xs[0]), xcorr(3 * xs[0], ref))
    # a short frame is zero-filled; a short output buffer gets the first lags
    d = Corr(lib, ref)
    short = xs[1][:40]
    close(d(short), xcorr(np.concatenate([short, np.zeros(M - 40, np.complex64)]), ref))
    want = d(xs[2])
    np.testing.assert_array_equal(d(xs[2], cap=10), want[:10])
    close(d(xs[2], m=0), np.zeros(M))


@pytest.mark.parametrize("M,Q", [(16, 32), (31, 62), (10, 25), (64, 64 * 3)])
def test_corr_interpolation_is_resampling(lib, M, Q):
    rng = np.random.default_rng(M + Q)
    ref, x = crandn(rng, M), crandn(rng, M)
    plain = Corr(lib, ref)(x).astype(np.complex128)
    got = Corr(lib, ref, q=Q)(x)
    assert got.size == Q
    close(got, scipy.signal.resample(plain, Q), tol=5e-6)


def test_corr_refuses_and_blob(lib):
    ref = np.ones(16, np.complex64)
    assert not lib.c_create(ref.ctypes.data, 16, 1, 1, 15)
    assert not lib.c_create(ref.ctypes.data, 16, 0, 1, 0)
    assert not lib.c_create(ref.ctypes.data, 0, 1, 1, 0)
    assert not lib.c_create(None, 16, 1, 1, 0)
    rng = np.random.default_rng(2)
    xs = [crandn(rng, 16) for _ in range(4)]
    a, b = Corr(lib, ref, k=4), Corr(lib, ref, k=4)
    a(xs[0])
    a(xs[1])
    blob = a.state()
    assert len(blob) == 24 + 8 * 16 and blob[:4] == b"CORR"
    assert lib.c_set_state(b.h, blob) == 0
    a(xs[2]), b(xs[2])
    np.testing.assert_array_equal(a(xs[3]), b(xs[3]))
    bad = bytearray(blob)
    bad[16:24] = (4).to_bytes(8, "little")  # frame count at K: never written
    assert lib.c_set_state(b.h, bytes(bad)) == -4
    # a new reference resets the accumulation
    a(xs[0])
    r2 = crandn(rng, 16)
    assert lib.c_set_ref(a.h, r2.ctypes.data) == 0
    for x in xs[:3]:
        assert a(x).size == 0
    close(a(xs[3]), xcorr(sum(xs), r2))


# ---- detector ----------------------------------------------------------------------------------

class Det:
    def __init__(self, lib, ref, k=1, lo=0, hi=1 << 40, mode=1, threshold=0.0):
        self.lib, self.ref = lib, np.ascontiguousarray(ref, np.complex64)
        self.M = self.ref.size
        self.h = lib.create(self.ref.ctypes.data, self.M, k, lo, hi, mode, threshold, 1)
        assert self.h

    def push(self, x, max_det=1000):
        x = np.ascontiguousarray(x, np.complex64)
        out = np.zeros(max(max_det, 1), EVENT)
        got = self.lib.push(self.h, x.ctypes.data, x.size, out.ctypes.data, max_det)
        return out[:got]

    def state(self):
        return state_blob(self.lib.state_bytes, self.lib.get_state, self.h)

    def __del__(self):
        self.lib.destroy(self.h)


def planted_stream(rng, M, n_frames, offsets):
    ref = crandn(rng, M)
    x = crandn(rng, M * n_frames + M // 3, 0.5)
    for f, lag in offsets.items():
        # a copy of the reference circularly shifted by `lag` inside frame f
        x[f * M:(f + 1) * M] += np.roll(ref, lag)
    return ref, x


def test_detector_finds_planted_copies_for_any_split(lib):
    rng = np.random.default_rng(4)
    M = 256
    offsets = {1: 17, 4: 200, 5: 0, 9: 255}
    ref, x = planted_stream(rng, M, 12, offsets)
    whole = Det(lib, ref, threshold=6.0).push(x)
    assert [(int(e["lag"])) for e in whole] == list(offsets.values())
    for seed in range(3):
        r = np.random.default_rng(seed)
        d = Det(lib, ref, threshold=6.0)
        cuts = np.sort(r.integers(0, x.size, 15))
        recs = np.concatenate([d.push(part) for part in np.split(x, cuts)])
        np.testing.assert_array_equal(recs, whole)
        assert lib.pending(d.h) == x.size % M
    # the record is the correlation's peak against numpy
    for e, (f, lag) in zip(whole, offsets.items()):
        c = np.abs(xcorr(x[f * M:(f + 1) * M], ref))
        assert e["peak"] == pytest.approx(c.max(), rel=1e-5)
        assert e["noise"] == pytest.approx(np.sort(c)[M // 2], rel=1e-5)
        assert e["ratio"] == pytest.approx(e["peak"] / e["noise"], rel=1e-6)


@pytest.mark.parametrize("mode,want", [(0, 2.5), (1, 3.0), (2, 1.0), (3, 4.0), (7, 0.0)])
def test_detector_noise_statistics_on_a_planted_table(lib, mode, want):
    M = 64
    ref = np.zeros(M, np.complex64)
    ref[0] = 1  # the correlation is the frame itself
    x = np.full(M, 0.5, np.complex64)
    x[:4] = [1, 4, 2, 3]
    x[40] = 9
    d = Det(lib, ref, lo=3, hi=0, mode=mode, threshold=0.0)  # lags given out of order
    e = d.push(x)
    assert e.size == 1 and e["lag"][0] == 40 and e["peak"][0] == pytest.approx(9.0)
    assert e["noise"][0] == pytest.approx(want, rel=1e-6)
    assert e["ratio"][0] == pytest.approx(9.0 / want if want else 0.0, rel=1e-6)
    real = np.zeros(3, np.float32)
    assert lib.peak_real(d.h, real.ctypes.data) == 3
    np.testing.assert_allclose(real, [0.5, 9.0, 0.5], atol=1e-6)


@pytest.mark.parametrize("seed", range(4))
def test_detector_median_over_ties_and_octaves(lib, seed):
    rng = np.random.default_rng(seed)
    M = 1024
    ref = np.zeros(M, np.complex64)
    ref[0] = 1  # the correlation is the frame itself, to FFT rounding
    mag = np.exp(rng.uniform(-3, 3, M)).astype(np.float32)  # several octaves: every selection pass runs
    mag[rng.integers(0, M, 50)] = 0.0
    mag[rng.integers(0, M, 60)] = mag[7]
    x = (mag * np.exp(2j * np.pi * rng.random(M))).astype(np.complex64)
    lo, hi = int(rng.integers(0, 100)), int(rng.integers(500, M))
    e = Det(lib, ref, lo=lo, hi=hi, mode=1, threshold=0.0).push(x)
    c = np.abs(xcorr(x, ref))
    win = np.sort(c[lo:hi + 1])
    assert e["noise"][0] == pytest.approx(win[win.size // 2], abs=1e-5)
    assert e["lag"][0] == np.argmax(c) and e["peak"][0] == pytest.approx(c.max(), rel=1e-6)
    # a frame of NaN: NaN noise (NaN sorts last), the first lag, ratio 0
    d = Det(lib, ref, mode=1, threshold=0.0)
    e = d.push(np.full(M, np.nan, np.complex64))
    assert np.isnan(e["noise"][0]) and e["lag"][0] == 0 and e["ratio"][0] == 0.0


def test_detector_thresholds_ring_and_results(lib):
    rng = np.random.default_rng(6)
    M = 64
    ref = crandn(rng, M)
    d = Det(lib, ref, threshold=0.0)
    assert lib.capacity(d.h) == 512
    assert lib.has_result(d.h) == 0
    assert d.push(crandn(rng, 100)).size == 1  # one frame, 36 samples wait
    assert lib.pending(d.h) == 36
    assert d.push(crandn(rng, 28 + 3 * M)).size == 4 and lib.pending(d.h) == 0
    lib.set_threshold(d.h, 1e9)
    assert d.push(crandn(rng, 5 * M)).size == 0
    assert lib.has_result(d.h) == 1 and lib.last_ratio(d.h) > 0
    lib.reset(d.h)
    assert lib.has_result(d.h) == 0 and lib.pending(d.h) == 0
    assert lib.peak_real(d.h, np.zeros(3, np.float32).ctypes.data) == 0


def test_detector_keeps_all_input_when_records_are_capped(lib):
    rng = np.random.default_rng(7)
    M = 128
    ref, x = planted_stream(rng, M, 40, {f: f for f in range(40)})
    want = Det(lib, ref, threshold=0.0).push(x)
    assert want.size == 40
    tail = crandn(rng, 3 * M + 5)
    for cap in (0, 1, 7):
        free, d = Det(lib, ref, threshold=0.0), Det(lib, ref, threshold=0.0)
        free.push(x)
        got = d.push(x, max_det=cap)
        np.testing.assert_array_equal(got, want[:cap])
        assert lib.dropped(d.h) == 40 - cap and lib.dropped(free.h) == 0
        assert lib.pending(d.h) == lib.pending(free.h) == x.size % M
        # frame boundaries are unchanged: the following frames agree
        np.testing.assert_array_equal(d.push(tail), free.push(tail))


def test_detector_mid_frame_blob_continues_identically(lib):
    rng = np.random.default_rng(8)
    M = 100
    ref, x = planted_stream(rng, M, 20, {3: 5, 11: 50, 17: 99})
    a = Det(lib, ref, k=2, threshold=3.0)
    head = 7 * M + 33  # mid-integration and mid-frame
    a.push(x[:head])
    blob = a.state()
    W = lib.capacity(a.h)
    assert len(blob) == 48 + 8 * W + 24 + 8 * M and blob[:4] == b"DET1" and blob[16:20] == b"CORR"
    b = Det(lib, ref, k=2, threshold=3.0)
    b.push(x[: 3 * M + 10])
    assert lib.set_state(b.h, blob) == 0
    np.testing.assert_array_equal(a.push(x[head:]), b.push(x[head:]))
    # rejected blobs leave the detector untouched
    snap = b.state()
    for pos, val in ((16, b"X"), (16 + 24 + 8 * M, (W + 1).to_bytes(8, "little")), (8, b"\x00"),
                     (len(blob) - 4, b"\x02")):
        bad = bytearray(blob)
        bad[pos:pos + len(val)] = val
        assert lib.set_state(b.h, bytes(bad)) == -4
        assert b.state() == snap


def test_detector_set_ref_resets(lib):
    rng = np.random.default_rng(9)
    M = 64
    r1, r2 = crandn(rng, M), crandn(rng, M)
    d = Det(lib, r1, threshold=0.0)
    d.push(crandn(rng, M + 10))
    assert lib.set_ref(d.h, r2.ctypes.data) == 0
    assert lib.pending(d.h) == 0 and lib.has_result(d.h) == 0
    e = d.push(np.roll(r2, 9))
    assert e["lag"][0] == 9
    assert not lib.create(None, 64, 1, 0, 63, 1, 0.0, 1)
    assert not lib.create(r1.ctypes.data, 0, 1, 0, 63, 1, 0.0, 1)
