"""Detection statistics: the documented values, SciPy oracles, and the
unreachable / invalid inputs that must come back promptly with a defined value."""
import ctypes
import math

import numpy as np
import pytest
from scipy import stats

import halvex.detection as det
from detection_helpers import native, proto

INT_MAX = 2147483647
NAN = float("nan")
INF = float("inf")


@pytest.fixture(scope="module", params=["detection", "kelvo"])
def lib(request):
    """The shared library of either module: both carry the same statistics."""
    import halvex.kelvo

    return native(det if request.param == "detection" else halvex.kelvo)


def c_fn(lib, name, sig):
    """Exported function from a signature string ('d' double, 'i' int; result first)."""
    t = {"d": ctypes.c_double, "i": ctypes.c_int}
    return proto(lib, name, t[sig[0]], *(t[c] for c in sig[1:]))


# (function, args, expected, absolute tolerance)
DOCUMENTED = [
    ("marcum_q", (1, 0.0, 1.0), 0.60653, 5e-6),
    ("marcum_q", (1, 0.0, 2.0), 0.13534, 5e-6),
    ("marcum_q", (2, 0.0, 2.0), 0.40601, 5e-6),
    ("marcum_q", (1, 2.0, 1.0), 0.91811, 5e-6),
    ("marcum_q", (3, 1.5, 0.0), 1.0, 0),
    ("det_threshold", (1e-6,), 5.2565, 5e-5),
    ("det_dwell", (0.5, 0.9, 1e-6, 256), 84, 0),
    ("det_dwell_power", (0.25, 0.9, 1e-6, 256), 84, 0),
    ("det_snr", (8, 0.9, 1e-6), 1.613, 5e-4),
    ("det_snr_power", (8, 0.9, 1e-6), 2.6017, 5e-5),
    ("det_threshold_noncoherent", (1e-3, 4), 5.111, 5e-4),
    ("det_q_inv", (5e-6,), 4.4172, 5e-5),
    ("det_q_inv", (0.5,), 0.0, 0),
    ("det_q_inv", (0.99,), -2.3263, 5e-5),
    ("det_q_inv", (0.0,), 0.0, 0),
    ("det_q_inv", (1.0,), 0.0, 0),
    ("det_dwell_gauss", (0.4, 0.5, 0.99, 1e-5), 136, 0),
    ("det_dwell_gauss", (0.8, 0.5, 0.99, 1e-5), 34, 0),
    ("det_dwell_gauss", (0.0, 0.5, 0.99, 1e-5), -1, 0),
    ("det_threshold_gauss", (0.4, 0.99, 1e-5), 0.2588, 5e-5),
    ("det_ema_alpha", (0.0, 0.0), 1.0, 0),
    ("det_verify_count", (1e-3, 1e-6), 2, 0),
    ("det_verify_count", (1e-3, 1e-9), 3, 0),
    ("det_verify_count", (0.5, 1e-3), 10, 0),
    ("det_verify_count", (1e-3, 0.5), 1, 0),
    ("det_verify_delay", (1.0, 8), 8.0, 0),
    ("det_verify_delay", (0.5, 2), 6.0, 1e-12),
    ("det_verify_delay", (0.9, 8), 13.2, 0.05),
    ("det_threshold_f", (1e-3, 2), 999.0, 5e-7),
    ("det_threshold_f", (1e-3, 4), 53.4358, 5e-5),
    ("det_threshold_f", (1e-3, 64), 2.1931, 5e-5),
    ("det_n_noncoh", (2.0, 16, 0.9, 1e-3, 64), 1, 0),
    ("det_threshold_power", (1e-6,), 13.816, 5e-4),
]


@pytest.mark.parametrize("name,args,expected,tol", DOCUMENTED)
def test_documented_values(name, args, expected, tol):
    got = getattr(det, name)(*args)
    assert type(got) is type(expected)
    assert got == pytest.approx(expected, abs=tol, rel=0)


SIGS = {
    "marcum_q": "didd", "det_threshold": "dd", "det_pd": "ddid", "det_dwell": "idddi",
    "det_snr": "didd", "det_threshold_noncoherent": "ddi", "det_q_inv": "dd", "det_dwell_gauss": "idddd",
    "det_threshold_gauss": "dddd", "det_ema_alpha": "ddd", "det_verify_count": "idd", "det_verify_delay": "ddi",
    "det_threshold_f": "ddi", "det_pd_noncoherent": "ddiid", "det_n_noncoh": "ididdi", "det_threshold_power": "dd",
    "det_pd_power": "ddid", "det_dwell_power": "idddi", "det_snr_power": "didd",
}


def test_native_exports_match_module(lib):
    """Every statistic is exported by both shared libraries and agrees with the binding."""
    for name, args, _, _ in DOCUMENTED:
        assert c_fn(lib, name, SIGS[name])(*args) == getattr(det, name)(*args)
    assert c_fn(lib, "det_pd", SIGS["det_pd"])(1.613, 8, det.det_threshold(1e-6)) == pytest.approx(0.9, abs=5e-3)


def test_relations_between_functions():
    eta = det.det_threshold(1e-6)
    assert round(det.det_pd(1.613, 8, eta), 1) == 0.9
    assert det.det_pd(0.0, 8, eta) == pytest.approx(1e-6, rel=1e-9)  # Pd at zero SNR is the Pfa
    s = det.det_snr(8, 0.9, 1e-6)
    assert abs(det.det_pd(s, 8, eta) - 0.9) < 1e-9
    assert det.det_snr_power(8, 0.9, 1e-6) == s * s
    assert det.det_threshold_noncoherent(1e-3, 1) == det.det_threshold(1e-3)
    thr4 = det.det_threshold_noncoherent(1e-3, 4)
    assert round(det.det_pd_noncoherent(0.3, 16, 4, thr4), 2) == 0.19
    assert det.det_pd_noncoherent(0.7, 16, 1, 3.0) == det.det_pd(0.7, 16, 3.0)
    assert round(1 / det.det_ema_alpha(0, 20), 1) == 50.5
    assert round(1 / det.det_ema_alpha(10, 30), 1) == 50.5
    assert det.det_threshold_f(1e-3, 2) == pytest.approx((1 - 1e-3) / 1e-3, abs=5e-7)


def test_marcum_q_against_ncx2():
    """Q_m(a, b) is the survival function of a non-central chi-square: ncx2.sf(b^2, 2m, a^2)."""
    worst = 0.0
    for m in (1, 2, 3, 5, 8, 16):
        for a in (0.0, 0.3, 1.0, 2.0, 4.0, 7.5, 12.0, 25.0):
            for b in (0.05, 0.5, 1.0, 2.0, 3.5, 6.0, 10.0, 15.0, 27.0):
                ref = stats.chi2.sf(b * b, 2 * m) if a == 0 else stats.ncx2.sf(b * b, 2 * m, a * a)
                got = det.marcum_q(m, a, b)
                if ref > 1e-250:
                    err = abs(got - ref) / max(ref, 1e-12)  # relative, absolute for tiny values
                    worst = max(worst, err)
                    assert err < 1e-9, (m, a, b, got, ref)
    assert worst > 0  # the grid did compare something


def test_thresholds_against_scipy_quantiles():
    for pfa in (1e-1, 1e-3, 1e-6, 1e-9):
        for n in (2, 3, 4, 10, 32):
            # Q_n(0, eta) = P(chi2 with 2n degrees > eta^2)
            ref = math.sqrt(stats.chi2.isf(pfa, 2 * n))
            assert det.det_threshold_noncoherent(pfa, n) == pytest.approx(ref, rel=1e-9)
        assert det.det_threshold(pfa) == pytest.approx(math.sqrt(stats.chi2.isf(pfa, 2)), rel=1e-12)
        assert det.det_threshold_power(pfa) == pytest.approx(stats.expon.isf(pfa), rel=1e-12)
    for pfa in (0.3, 1e-2, 1e-4, 1e-6):  # SciPy's own F quantile loses digits further out
        for n in (1, 2, 3, 4, 7, 16, 64, 200):
            assert det.det_threshold_f(pfa, n) == pytest.approx(stats.f.isf(pfa, n, n), rel=1e-9), (pfa, n)
    # Closed forms far in the tail: F(1, 1) has sqrt(g) = cot(pi pfa / 2), F(2, 2) has g = (1 - pfa) / pfa.
    for pfa in (1e-9, 1e-12):
        assert det.det_threshold_f(pfa, 1) == pytest.approx(1 / math.tan(math.pi * pfa / 2) ** 2, rel=1e-9)
        assert det.det_threshold_f(pfa, 2) == pytest.approx((1 - pfa) / pfa, rel=1e-9)


def test_q_inv_against_norm_isf():
    for p in np.concatenate([np.logspace(-15, -1, 29), np.linspace(0.05, 0.95, 19)]):
        assert det.det_q_inv(p) == pytest.approx(stats.norm.isf(p), rel=1e-10, abs=1e-12), p
    # Above the median the tail 1 - p is only known to the spacing of doubles near 1.
    for q in np.logspace(-8, -2, 7):
        assert det.det_q_inv(1 - q) == pytest.approx(stats.norm.isf(1 - q), rel=1e-7), q


@pytest.mark.parametrize(
    "kind,snr,pd_min,pfa,max_n",
    [
        ("dwell", 0.5, 0.9, 1e-6, 256),
        ("dwell", 0.2, 0.5, 1e-3, 400),
        ("dwell", 1.5, 0.99, 1e-4, 5),
        ("dwell", 0.05, 0.9, 1e-6, 300),  # unreachable within max_dwell
        ("power", 0.25, 0.9, 1e-6, 256),
        ("power", 0.04, 0.6, 1e-2, 500),
        ("noncoh", 0.3, 0.9, 1e-3, 64),
        ("noncoh", 0.15, 0.8, 1e-4, 200),
        ("noncoh", 0.01, 0.9, 1e-3, 20),  # unreachable
    ],
)
def test_smallest_count_is_first_meeting_target(kind, snr, pd_min, pfa, max_n):
    """The searches return the first count whose Pd meets the target, as a full scan would."""
    if kind == "dwell":
        eta = det.det_threshold(pfa)
        pd = lambda n: det.det_pd(snr, n, eta)  # noqa: E731
        got = det.det_dwell(snr, pd_min, pfa, max_n)
    elif kind == "power":
        p = det.det_threshold_power(pfa)
        pd = lambda n: det.det_pd_power(snr, n, p)  # noqa: E731
        got = det.det_dwell_power(snr, pd_min, pfa, max_n)
    else:
        pd = lambda n: det.det_pd_noncoherent(snr, 16, n, det.det_threshold_noncoherent(pfa, n))  # noqa: E731
        got = det.det_n_noncoh(snr, 16, pd_min, pfa, max_n)
    scan = next((n for n in range(1, max_n + 1) if pd(n) >= pd_min), -1)
    assert got == scan


@pytest.mark.parametrize(
    "call,expected",
    [
        # targets no finite SNR reaches: +inf, promptly
        (lambda: det.det_snr(8, 1.5, 1e-6), INF),
        (lambda: det.det_snr(0, 0.9, 1e-6), INF),
        (lambda: det.det_snr(-4, 0.9, 1e-6), INF),
        (lambda: det.det_snr(8, 0.9, 0.0), INF),
        (lambda: det.det_snr(8, 0.9, 2.0), INF),
        (lambda: det.det_snr(8, 0.9, -1.0), INF),
        (lambda: det.det_snr_power(8, 1.5, 1e-6), INF),
        (lambda: det.det_snr(8, NAN, 1e-6), NAN),
        (lambda: det.det_snr(8, 0.9, NAN), NAN),
        (lambda: det.det_snr_power(8, NAN, 1e-6), NAN),
        # verify count: a budget that cannot be met saturates
        (lambda: det.det_verify_count(0.5, 0.0), INT_MAX),
        (lambda: det.det_verify_count(0.5, -1.0), INT_MAX),
        (lambda: det.det_verify_count(0.5, NAN), INT_MAX),
        (lambda: det.det_verify_count(1.0, 1e-3), INT_MAX),
        (lambda: det.det_verify_count(0.0, 0.0), 1),
        (lambda: det.det_verify_delay(0.0, 3), INF),
        (lambda: det.det_verify_delay(0.5, 0), det.det_verify_delay(0.5, 1)),
        # Marcum Q at the edges of its domain
        (lambda: det.marcum_q(1, NAN, 1.0), NAN),
        (lambda: det.marcum_q(2, 1.0, NAN), NAN),
        (lambda: det.marcum_q(1, 3.0, INF), 0.0),
        (lambda: det.marcum_q(0, 1.0, 1.0), NAN),  # the order counts looks: at least 1
        (lambda: det.det_pd_noncoherent(1.0, 16, 0, 2.0), NAN),
        (lambda: det.marcum_q(4, 0.0, INF), 0.0),
        (lambda: det.marcum_q(1, INF, 5.0), 1.0),
        (lambda: det.marcum_q(1, 50.0, 1.0), 1.0),
        # counts and thresholds outside their domain
        (lambda: det.det_n_noncoh(2.0, 16, 0.9, 1e-3, 0), -1),
        (lambda: det.det_n_noncoh(2.0, 16, 0.9, 1e-3, -5), -1),
        (lambda: det.det_dwell(0.5, 0.9, 1e-6, 0), -1),
        (lambda: det.det_dwell(0.5, NAN, 1e-6, 100), -1),
        (lambda: det.det_dwell(1e-6, 0.9, 1e-6, INT_MAX), -1),
        (lambda: det.det_dwell_power(1e-12, 0.9, 1e-6, INT_MAX), -1),
        (lambda: det.det_threshold_noncoherent(-0.5, 4), INF),
        (lambda: det.det_threshold_noncoherent(NAN, 4), NAN),
        (lambda: det.det_threshold_f(0.0, 4), 0.0),
        (lambda: det.det_threshold_f(1e-3, 0), 0.0),
        (lambda: det.det_threshold_gauss(0.4, 1e-5, 0.99), 0.0),
        (lambda: det.det_dwell_gauss(0.4, 0.5, 0.99, NAN), -1),
        (lambda: det.det_dwell_gauss(1e-9, 1.0, 0.99, 1e-5), INT_MAX),
    ],
)
def test_edge_inputs(call, expected):
    got = call()
    if isinstance(expected, float) and math.isnan(expected):
        assert math.isnan(got)
    else:
        assert got == expected and type(got) is type(expected)


def test_dwell_reachable_at_huge_max_dwell():
    """A far-away but reachable target over the whole int range is found without scanning."""
    snr, pfa = 1e-3, 1e-6
    d = det.det_dwell(snr, 0.9, pfa, INT_MAX)
    eta = det.det_threshold(pfa)
    assert d > 1_000_000
    assert det.det_pd(snr, d, eta) >= 0.9 > det.det_pd(snr, d - 1, eta)


@pytest.mark.parametrize("m", [1, 4, 30])
def test_marcum_q_large_noncentrality(m):
    """Large a, threshold near the signal: the Poisson mode lies far out and its central
    term needs more than a few hundred terms of the incomplete gamma expansions."""
    for a in (100.0, 300.0, 1000.0, 10000.0):
        for db in (-2.0, 0.0, 1.5, 5.0):
            got = det.marcum_q(m, a, a + db)
            ref = stats.ncx2.sf((a + db) ** 2, 2 * m, a * a)
            assert got == pytest.approx(ref, rel=1e-6 if a > 1000 else 1e-9), (a, db)
    # far beyond: computed with 64-bit Poisson indices, a probability either way
    for a, b in ((1e6, 1e6), (3e9, 1.0), (1e160, 1e160), (1e160, 2e160)):
        assert 0.0 <= det.marcum_q(1, a, b) <= 1.0 + 1e-9


def test_argument_conversion():
    assert det.marcum_q(m=2, a=0.0, b=2.0) == det.marcum_q(2, 0.0, 2.0)
    assert det.det_dwell(snr=0.5, pd_min=0.9, pfa=1e-6, max_dwell=256) == 84
    with pytest.raises(OverflowError):
        det.det_dwell(snr=0.5, pd_min=0.9, pfa=1e-6, max_dwell=2**31)
    with pytest.raises(TypeError):
        det.det_threshold()
    with pytest.raises(TypeError):
        det.det_pd(1.0, 2.5, 3.0)  # an int parameter refuses a float


def test_module_surface():
    names = [
        "marcum_q", "det_threshold", "det_pd", "det_dwell", "det_snr", "det_threshold_noncoherent", "det_q_inv",
        "det_dwell_gauss", "det_threshold_gauss", "det_ema_alpha", "det_verify_count", "det_verify_delay",
        "det_threshold_f", "det_pd_noncoherent", "det_n_noncoh", "det_threshold_power", "det_pd_power",
        "det_dwell_power", "det_snr_power",
    ]
    for n in names:
        doc = getattr(det, n).__doc__
        assert "Parameters" in doc and "Returns" in doc and "Examples" in doc
    assert det.marcum_q.__doc__.startswith("Marcum Q function Q_M(a, b) for integer M >= 1.")
    assert det.det_threshold_f.__doc__.startswith("Upper quantile of F(n, n)")
    assert det.__doc__.startswith(
        "Detection primitives: a portable lock detector (LockDet) applying level and time hysteresis to any "
        "scalar lock metric."
    )


def test_signatures():
    import inspect

    assert list(inspect.signature(det.det_n_noncoh).parameters) == ["snr", "n_coh", "pd_min", "pfa", "max_n_noncoh"]
    assert list(inspect.signature(det.marcum_q).parameters) == ["m", "a", "b"]


def test_docstring_examples_hold():
    import doctest

    names = [n for n in dir(det) if n.startswith(("det_", "marcum_q"))]
    runner = doctest.DocTestRunner()
    for obj in [getattr(det, n) for n in names] + [det]:
        runner.run(doctest.DocTestParser().get_doctest(obj.__doc__, dict(vars(det)), obj.__name__, None, 0))
    assert runner.failures == 0 and runner.tries > 20
