"""Gray mapping, hard and differential demapping and the max-log soft demapper,
through the exported functions, against NumPy references built from the
constellation convention (point k at theta0 + 2*pi*k/M, label k ^ (k >> 1))."""
import ctypes

import numpy as np
import pytest

from hxtest import proto

c_size = ctypes.c_size_t
vp = ctypes.c_void_p


@pytest.fixture(scope="module")
def mp(kelvo_lib):
    L = kelvo_lib
    return {
        "map": proto(L, "mpsk_map", None, vp, c_size, vp, ctypes.c_int32),
        "demap": proto(L, "mpsk_demap", None, vp, c_size, vp, ctypes.c_int32),
        "diff_map": proto(L, "mpsk_diff_map", None, vp, c_size, vp, ctypes.c_uint32),
        "diff_demap": proto(L, "mpsk_diff_demap", None, vp, c_size, vp, ctypes.c_uint32),
        "soft": proto(L, "mpsk_soft_demap", None, vp, c_size, vp, c_size, ctypes.c_int32, ctypes.c_float),
        "bps": proto(L, "mpsk_bits_per_symbol", ctypes.c_uint32, ctypes.c_uint32),
    }


def theta0(m):
    return np.pi / 4 if m == 4 else 0.0


def ref_points(m):
    """Reference point of every label, via the phase index of its Gray inverse."""
    k = np.arange(m)
    gray = k ^ (k >> 1)
    pts = np.empty(m, np.complex128)
    pts[gray] = np.exp(1j * (2 * np.pi * k / m + theta0(m)))
    return pts


def do_map(mp, labels, m, diff=False):
    labels = np.ascontiguousarray(labels, np.uint8)
    out = np.full(len(labels), np.nan + 0j, np.complex64)
    mp["diff_map" if diff else "map"](labels.ctypes.data, len(labels), out.ctypes.data, m)
    return out


def do_demap(mp, pts, m, diff=False):
    pts = np.ascontiguousarray(pts, np.complex64)
    out = np.full(len(pts), 0xEE, np.uint8)
    mp["diff_demap" if diff else "demap"](pts.ctypes.data, len(pts), out.ctypes.data, m)
    return out


def do_soft(mp, pts, m, sigma2, cap=None):
    pts = np.ascontiguousarray(pts, np.complex64)
    b = {2: 1, 4: 2, 8: 3}.get(m, 1)
    n_out = len(pts) * b
    cap = n_out if cap is None else cap
    out = np.full(max(n_out, 1) + 4, 1234.5, np.float32)
    mp["soft"](pts.ctypes.data, len(pts), out.ctypes.data, cap, m, sigma2)
    return out


def test_documented_points(mp):
    got = do_map(mp, [0, 1, 2, 3], 4)
    np.testing.assert_allclose(np.degrees(np.angle(got)) % 360, [45, 135, 315, 225], atol=1e-5)
    got8 = do_map(mp, range(8), 8)
    idx = np.rint(np.angle(got8) / (2 * np.pi / 8)).astype(int) % 8
    assert list(idx) == [0, 1, 3, 2, 7, 6, 4, 5]
    # (1, 0) with M = 4 sits exactly between phase indices 0 and -1: away from zero, label G(3) = 2
    assert list(do_demap(mp, [1 + 0j], 4)) == [2]
    assert [mp["bps"](m) for m in (1, 2, 3, 4, 6, 8, 16, 0)] == [0, 1, 0, 2, 0, 3, 0, 0]


@pytest.mark.parametrize("m", [2, 4, 8])
def test_map_matches_reference_and_masks(mp, m):
    labels = np.arange(256, dtype=np.uint8)  # high bits are masked off
    got = do_map(mp, labels, m)
    want = ref_points(m)[labels & (m - 1)].astype(np.complex64)
    np.testing.assert_array_equal(got, want)
    assert np.all(np.abs(np.abs(got) - 1) < 1e-6)


@pytest.mark.parametrize("m", [2, 4, 8])
def test_demap_inverts_map_under_rotation_and_scale(mp, m):
    rng = np.random.default_rng(m)
    labels = rng.integers(0, m, 4000).astype(np.uint8)
    half = np.pi / m
    rot = rng.uniform(-0.999 * half, 0.999 * half, len(labels))
    scale = 10.0 ** rng.uniform(-30, 30, len(labels))
    pts = (do_map(mp, labels, m) * np.exp(1j * rot) * scale).astype(np.complex64)
    assert np.array_equal(do_demap(mp, pts, m), labels)
    # the soft demapper agrees in sign with the hard decision for every bit
    b = {2: 1, 4: 2, 8: 3}[m]
    moderate = (pts / scale * 10.0 ** rng.uniform(-2, 2, len(labels))).astype(np.complex64)
    llr = do_soft(mp, moderate, m, 1.0)[: len(pts) * b].reshape(-1, b)
    bits = (labels[:, None] >> np.arange(b)) & 1
    assert np.all(llr != 0) and np.array_equal(llr < 0, bits == 1)


def test_demap_decision_boundaries(mp):
    # exact halves round away from zero (k = -0.5 -> -1 -> M-1, k = +0.5 -> 1)
    for m in (2, 8):
        for k in range(m):
            a = 2 * np.pi * (k + 0.5) / m
            pt = np.complex64(np.cos(a) + 1j * np.sin(a))
            # the float point's exact angle decides: compare with a double reference
            kk = m * np.arctan2(np.float64(pt.imag), np.float64(pt.real)) / (2 * np.pi)
            want_k = int(np.trunc(kk + np.copysign(0.49999999999999994, kk))) & (m - 1)
            assert do_demap(mp, [pt], m)[0] == want_k ^ (want_k >> 1)


def test_non_finite_points_decide_label_zero(mp):
    pts = np.array([np.nan + 0j, complex(0, np.nan), complex(np.nan, np.nan)], np.complex64)
    for m in (2, 4, 8):
        assert list(do_demap(mp, pts, m)) == [0, 0, 0]
        assert list(do_demap(mp, pts, m, diff=True)) == [0, 0, 0]
    # infinities have a defined angle
    assert list(do_demap(mp, np.array([complex(-np.inf, 0)], np.complex64), 2)) == [1]


@pytest.mark.parametrize("m", [2, 4, 8])
def test_differential_round_trip(mp, m):
    rng = np.random.default_rng(10 + m)
    labels = rng.integers(0, m, 500).astype(np.uint8)
    labels[0] = m - 1  # the first label is taken relative to phase index 0
    pts = do_map(mp, labels, m, diff=True)
    # independent check: phase index is the running sum of Gray-inverse steps
    ginv = np.array([k ^ (k >> 1) for k in range(m)])
    inv = np.empty(m, int)
    inv[ginv] = np.arange(m)
    k = np.cumsum(inv[labels]) % m
    np.testing.assert_allclose(pts, np.exp(1j * (2 * np.pi * k / m + theta0(m))), atol=1e-6)
    rot = np.exp(1j * 0.3 * np.pi / m)  # a common rotation inside the decision region
    assert np.array_equal(do_demap(mp, pts * rot * 7.5, m, diff=True), labels)


def test_zero_length_writes_nothing(mp):
    out = np.full(4, 99, np.uint8)
    mp["demap"](None, 0, out.ctypes.data, 4)
    mp["diff_demap"](None, 0, out.ctypes.data, 4)
    assert list(out) == [99] * 4
    c = np.full(2, 5 + 5j, np.complex64)
    mp["map"](None, 0, c.ctypes.data, 4)
    mp["diff_map"](None, 0, c.ctypes.data, 4)
    assert np.all(c == 5 + 5j)


def brute_llr(pts, m, sigma2):
    """Max-log LLRs by exhaustive search over the single-precision reference points."""
    ref = ref_points(m).astype(np.complex64)
    b = {2: 1, 4: 2, 8: 3}[m]
    d = np.abs(pts.astype(np.complex128)[:, None] - ref[None, :].astype(np.complex128)) ** 2
    labels = np.arange(m)
    out = np.empty((len(pts), b))
    for t in range(b):
        one = ((labels >> t) & 1) == 1
        out[:, t] = (d[:, one].min(1) - d[:, ~one].min(1)) / sigma2
    return out.ravel()


@pytest.mark.parametrize("m", [2, 4, 8])
@pytest.mark.parametrize("sigma2", [0.05, 1.0, 7.0])
def test_soft_demap_matches_brute_force(mp, m, sigma2):
    rng = np.random.default_rng(int(sigma2 * 100) + m)
    pts = ((rng.standard_normal(3000) + 1j * rng.standard_normal(3000)) * 1.5).astype(np.complex64)
    b = {2: 1, 4: 2, 8: 3}[m]
    got = do_soft(mp, pts, m, sigma2)
    want = brute_llr(pts, m, sigma2)
    scale = np.maximum(np.abs(want), (np.abs(pts).repeat(b) + 1) ** 2 / sigma2)
    assert np.all(np.abs(got[: len(want)] - want) <= 1e-5 * scale)
    assert np.all(got[len(want):] == np.float32(1234.5))  # nothing beyond n*b


def test_soft_demap_bpsk_and_refusals(mp):
    assert do_soft(mp, [0.5 + 0j], 2, 2.0)[0] == pytest.approx(1.0, rel=1e-6)
    x = np.array([0.3 - 0.2j, -1.2 + 0.7j, 2.0 + 0j], np.complex64)
    np.testing.assert_allclose(do_soft(mp, x, 2, 0.5)[:3], 4 * x.real / 0.5, rtol=1e-5)
    untouched = np.float32(1234.5)
    for m, s2, cap in [(2, 0.0, None), (2, -1.0, None), (2, np.nan, None), (2, 1.0, 2),
                       (4, 1.0, 5), (8, 1.0, 8), (3, 1.0, None), (16, 1.0, 100), (0, 1.0, None), (-4, 1.0, None)]:
        assert np.all(do_soft(mp, x, m, s2, cap) == untouched), (m, s2, cap)
