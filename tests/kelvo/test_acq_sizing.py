"""Acquisition grid sizing: the published cases, and the predicted detection
probability recomputed with SciPy's non-central chi-square as Marcum Q."""
import ctypes
import warnings

import numpy as np
import pytest
from scipy.stats import ncx2

from hxtest import proto
from halvex import kelvo

u64, dbl = ctypes.c_uint64, ctypes.c_double


class Budget(ctypes.Structure):
    _fields_ = [("sf", u64), ("spc", u64), ("reps", u64), ("burst", ctypes.c_int32), ("chip_rate", dbl),
                ("cn0_dbhz", dbl), ("doppler_uncertainty", dbl), ("pfa", dbl), ("pd", dbl)]


class Sizing(ctypes.Structure):
    _fields_ = [("depth", u64), ("window_bins", u64), ("n_noncoh", u64), ("searched_bins", u64),
                ("doppler_res_hz", dbl), ("pfa_cell", dbl), ("eta", ctypes.c_float), ("eta_nc", ctypes.c_float),
                ("threshold", ctypes.c_float), ("straddle_loss", dbl), ("pd_predicted", dbl),
                ("underpowered", ctypes.c_int32)]


@pytest.fixture(scope="module")
def sz(kelvo_lib):
    L = kelvo_lib
    return {
        "loss": proto(L, "acq_straddle_loss", dbl, u64, u64, u64, dbl, dbl),
        "plan": proto(L, "acq_plan_grid", ctypes.c_int, ctypes.POINTER(Budget), ctypes.POINTER(Sizing)),
    }


def plan(sz, sf=31, spc=4, reps=1, burst=0, chip_rate=1e6, cn0=50.0, u=0.0, pfa=1e-3, pd=0.9):
    out = Sizing()
    rc = sz["plan"](ctypes.byref(Budget(sf, spc, reps, burst, chip_rate, cn0, u, pfa, pd)), ctypes.byref(out))
    return rc, out


CODE31 = np.random.default_rng(5).integers(0, 2, 31).astype(np.uint8)


def sinc(x):
    return np.sinc(x)  # sin(pi x)/(pi x)


def mean_pd(amp, n_coh, looks, eta, depth, rot, spc, worst_phase=False):
    """The 256-point straddle quadrature with Q_M(a, b) = ncx2.sf(b^2, 2M, a^2); the sample
    offset over [0, 1/2] or (`worst_phase`, a burst's bound over its chip phase) at 1/2."""
    i, j, k = np.meshgrid(np.arange(8), np.arange(8), np.arange(4), indexing="ij")
    s = amp * (sinc((i + 0.5) / 16) if depth >= 2 else 1.0)
    off = 0.5 if worst_phase else (k + 0.5) / 8
    q = s * sinc((j + 0.5) * rot / 8) * (1 - off / spc)
    a = np.sqrt(2.0 * n_coh * looks) * q
    return ncx2.sf(eta ** 2, 2 * looks, a ** 2).mean()


def simpson_mean_sinc(x):
    t = np.linspace(0, x, 65)
    w = np.ones(65)
    w[1:-1:2], w[2:-1:2] = 4, 2
    return (w * sinc(t)).sum() * (x / 64) / 3 / x


def test_straddle_loss(sz):
    span = 1e6 / 62
    assert sz["loss"](1, 1, 4, 0.0, span) == pytest.approx(0.81811, abs=5e-6)
    # depth 8, full span: slow-time scalloping and half a cycle of rotation
    want = simpson_mean_sinc(0.5) * (1 - 0.25 / 2) * simpson_mean_sinc(0.5)
    assert sz["loss"](8, 8, 2, 0.0, span) == pytest.approx(want, rel=1e-12)
    # restricted uncertainty: rotation over 0.5 * U/span
    want = simpson_mean_sinc(0.5) * (1 - 0.25 / 4) * simpson_mean_sinc(0.5 * 0.3)
    assert sz["loss"](8, 5, 4, 0.3 * span, span) == pytest.approx(want, rel=1e-12)


def test_continuous_tile_case():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        a = kelvo.Acquisition(CODE31, spc=4, chip_rate=1e6, cn0_dbhz=50.0, doppler_uncertainty=40e3)
    assert a.doppler_bins == 3 and a.doppler_res_hz == pytest.approx(1e6 / 31)
    assert a.doppler_span_hz == pytest.approx(1e6 / 62)
    pfa_cell = -np.expm1(np.log1p(-1e-3) / (3 * 124))
    assert a.pfa_cell == pytest.approx(pfa_cell, rel=1e-12)
    assert a.eta == pytest.approx(np.float32(np.sqrt(-2 * np.log(pfa_cell))), rel=1e-7)
    a.destroy()


@pytest.mark.parametrize("kw", [
    dict(cls="c", cn0_dbhz=50.0, doppler_uncertainty=40e3),          # tiles, looks
    dict(cls="c", cn0_dbhz=62.0),                                     # one look
    dict(cls="b", reps=8, cn0_dbhz=50.0),                             # burst depth search
    dict(cls="b", reps=4, cn0_dbhz=44.0, doppler_uncertainty=3e3),    # restricted span, looks at full depth
    dict(cls="b", reps=2, cn0_dbhz=52.0, pfa=1e-6),
])
def test_pd_predicted_matches_scipy_quadrature(kw):
    kw = dict(kw)
    cls = kelvo.Acquisition if kw.pop("cls") == "c" else kelvo.BurstAcquisition
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        e = cls(CODE31, spc=4, chip_rate=1e6, **kw)
    reps = kw.get("reps", 1)
    u, span = kw.get("doppler_uncertainty", 0.0), e.doppler_span_hz
    tiles = e.doppler_bins if e.doppler_res_hz == pytest.approx(1e6 / 31) and e.doppler_bins >= 2 else 1
    depth = 1 if tiles >= 2 else e.doppler_bins
    bins = tiles if tiles >= 2 else (depth if u == 0 or u >= span else
                                     min(depth, 2 * int(np.ceil(0.5 * depth * u / span)) + 1))
    assert e.pfa_cell == pytest.approx(-np.expm1(np.log1p(-kw.get("pfa", 1e-3)) / (124 * bins)), rel=1e-12)
    r = u / span if 0 < u < span else 1.0
    rot = 0.5 * min(r, bins / depth)
    amp = np.sqrt(10 ** (kw["cn0_dbhz"] / 10) / e.fs)
    M = e.n_noncoh
    if cls is kelvo.BurstAcquisition:
        # a burst dump of D periods holds at worst reps/2 of the preamble's periods
        amp *= min(1.0, reps / (2.0 * (1 if tiles >= 2 else depth) * M))
    eta = e.eta if M == 1 else e.eta_nc
    burst = cls is kelvo.BurstAcquisition
    want = mean_pd(amp, 124 * depth, M, eta, depth, rot, 4, burst)
    # eta_nc is kept in single precision and used in double: allow its rounding
    assert e.pd_predicted == pytest.approx(want, abs=1e-6 if M == 1 else 2e-6)
    assert e.underpowered == (e.pd > e.pd_predicted)
    if M == 1:
        assert e.threshold == pytest.approx(np.float32(0.7978846 * e.eta), rel=1e-7) and e.eta_nc == 0
    else:
        assert e.threshold == 0 and e.eta_nc > e.eta
    if not e.underpowered and M > 1:
        assert mean_pd(amp, 124 * depth, M, e.eta_nc, depth, rot, 4, burst) >= e.pd - 1e-6


def test_published_extremes(sz):
    # very high C/N0: depth 1, one look, Pd ~ 1
    rc, s = plan(sz, reps=8, burst=1, cn0=80.0)
    assert rc == 0 and (s.depth, s.n_noncoh, s.window_bins) == (1, 1, 1)
    assert s.pd_predicted > 0.999999 and not s.underpowered
    # very low C/N0: under-powered, still sized; the continuous mode takes
    # 256 looks, a burst dump never spans more than half the preamble
    rc, s = plan(sz, reps=1, burst=0, cn0=20.0)
    assert rc == 0 and s.n_noncoh == 256 and s.underpowered and s.depth == 1
    rc, s = plan(sz, reps=8, burst=1, cn0=20.0)
    assert rc == 0 and s.underpowered and s.depth * s.n_noncoh <= 4
    # U equal to the span in burst mode: like U = 0 (no tiles, every bin searched)
    span = 1e6 / 62
    for u in (0.0, span):
        rc, s = plan(sz, reps=8, burst=1, cn0=45.0, u=u)
        assert rc == 0 and s.window_bins == 1 and s.searched_bins == s.depth
    rc0, s0 = plan(sz, reps=8, burst=1, cn0=45.0, u=0.0)
    rc1, s1 = plan(sz, reps=8, burst=1, cn0=45.0, u=span)
    assert s0.pd_predicted == s1.pd_predicted and s0.straddle_loss == s1.straddle_loss
    # just above the span, burst mode tiles
    rc, s = plan(sz, reps=8, burst=1, cn0=60.0, u=span * 1.01)
    assert rc == 0 and s.window_bins == 3 and s.depth == 1


def test_tiny_pfa_on_large_grid_keeps_a_finite_threshold(sz):
    # 1e-12 over 1023*4 cells: the naive 1 - (1 - pfa)^(1/cells) rounds to 0
    rc, s = plan(sz, sf=1023, spc=4, chip_rate=1.023e6, cn0=55.0, pfa=1e-12)
    assert rc == 0 and 0 < s.pfa_cell < 1e-12 and np.isfinite(s.eta) and s.eta > 0
    assert s.pfa_cell == pytest.approx(1e-12 / 4092, rel=1e-6)
    assert 0 < s.pd_predicted <= 1


@pytest.mark.parametrize("kw", [
    dict(chip_rate=float("inf")), dict(chip_rate=float("nan")), dict(chip_rate=0.0),
    dict(cn0=float("nan")), dict(cn0=float("inf")), dict(cn0=0.0),
    dict(u=float("inf")), dict(u=float("nan")), dict(u=-1.0),
    dict(pfa=0.0), dict(pfa=1.0), dict(pd=1.0), dict(pd=float("nan")),
    dict(reps=1 << 40, burst=1), dict(reps=0, burst=1), dict(sf=1 << 62, spc=8), dict(spc=0),
    dict(u=1e15),  # tiles beyond any allocatable grid
])
def test_invalid_budgets_are_refused_quickly(sz, kw):
    rc, _ = plan(sz, **kw)
    assert rc == -1
