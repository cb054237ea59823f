"""Sync-word finder: the search against a NumPy brute force, the false-alarm sizing
against the binomial law, and the Python class's surface and thread safety."""
import ctypes
import threading

import numpy as np
import pytest
from numpy.lib.stride_tricks import sliding_window_view
from scipy import stats

import halvex.detection as det
from detection_helpers import native, proto

CCSDS_ASM = np.unpackbits(np.frombuffer(bytes.fromhex("1ACFFC1D"), np.uint8))


def brute_force(marker, bits, tol):
    """First offset whose distance in either polarity is within tol, as a tuple."""
    m = np.asarray(marker) & 1
    s = np.asarray(bits) & 1
    L = len(m)
    if len(s) < L:
        return (0, 0, 0, 0)
    c = (sliding_window_view(s, L) != m).sum(axis=1)
    d = np.minimum(c, L - c)
    hits = np.flatnonzero(d <= tol)
    if not hits.size:
        return (0, 0, 0, 0)
    i = int(hits[0])
    return (1, i, int(L - c[i] < c[i]), int(d[i]))


@pytest.mark.parametrize("L", [1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64, 100])
def test_find_equals_brute_force(L):
    rng = np.random.default_rng(L)
    marker = rng.integers(0, 2, L, dtype=np.uint8)
    sf = det.SyncFinder(marker | (rng.integers(0, 128, L, dtype=np.uint8) << 1))  # upper bits ignored
    for trial in range(12):
        n = int(rng.integers(L, 4 * L + 200))
        bits = rng.integers(0, 2, n, dtype=np.uint8)
        # plant the marker (maybe inverted, with a few errors) once or twice
        for _ in range(int(rng.integers(0, 3))):
            at = int(rng.integers(0, n - L + 1))
            word = marker ^ np.uint8(rng.integers(0, 2))
            flips = rng.choice(L, size=min(L, int(rng.integers(0, 4))), replace=False)
            word[flips] ^= 1
            bits[at:at + L] = word
        bits |= rng.integers(0, 128, n, dtype=np.uint8) << 1  # only the lowest bit counts
        for tol in sorted({0, 1, 2, 3, L // 4, L // 2}):
            assert tuple(sf.find(bits, max_errors=tol)) == brute_force(marker, bits, tol), (trial, tol)


def test_documented_cases():
    marker = np.array([1, 0, 1, 1, 0, 0, 1, 0], np.uint8)
    sf = det.SyncFinder(marker)
    rx = np.concatenate([np.zeros(20, np.uint8), 1 - marker])
    hit = sf.find(rx, max_errors=1)
    assert tuple(hit) == (1, 20, 1, 0)
    assert (hit.found, hit.offset, hit.inverted, hit.errors) == (1, 20, 1, 0)
    assert tuple(sf.find(marker)) == (1, 0, 0, 0)  # stream exactly as long: offset 0 only
    assert tuple(sf.find(marker[:7], max_errors=8)) == (0, 0, 0, 0)  # shorter stream: a miss
    assert tuple(sf.find(np.array([], np.uint8))) == (0, 0, 0, 0)
    four = marker.copy()
    four[:4] ^= 1
    assert tuple(sf.find(four, max_errors=4)) == (1, 0, 0, 4)  # a tie keeps the true polarity
    assert tuple(sf.find(four, max_errors=3)) == (0, 0, 0, 0)
    assert tuple(sf.find(marker + 2)) == (1, 0, 0, 0)  # stream bytes 2 and 3 count as 0 and 1
    assert tuple(sf.find(marker, max_errors=-1)) == (1, 0, 0, 0)  # cut to 32 bits: 2**32 - 1
    assert tuple(sf.find(bits=[[1, 0, 1, 1], [0, 0, 1, 0]])) == (1, 0, 0, 0)  # any shape, flattened
    assert sf.nbits == 8 and det.SyncFinder(CCSDS_ASM).nbits == 32


def test_ccsds_marker_false_alarm_sizing():
    sf = det.SyncFinder(CCSDS_ASM)
    assert sf.pfa(0) * 2**32 == pytest.approx(2, rel=1e-12)
    assert sf.pfa(1) * 2**32 == pytest.approx(66, rel=1e-12)
    assert sf.max_errors_for(window_bits=96, pfa=1e-3) == 3
    assert sf.max_errors_for(window_bits=100000, pfa=1e-3) == 0


@pytest.mark.parametrize("L", [1, 8, 32, 100])
def test_pfa_and_tolerance_against_binomial(L):
    sf = det.SyncFinder(np.ones(L, np.uint8))
    p = [min(1.0, 2 * stats.binom.cdf(t, L, 0.5)) for t in range(L + 1)]
    for t in list(range(L + 1)) + [L + 5, 2**32 - 1]:
        assert sf.pfa(t) == pytest.approx(p[min(t, L)], rel=1e-10)
    for w, pfa in ((1, 0.5), (96, 1e-3), (10**5, 1e-3), (10**9, 1e-2), (0, 1e-6)):
        with np.errstate(all="ignore"):  # q = 1 and w = 0 as the native code meets them
            frame = [-np.expm1(w * np.log1p(-q)) for q in p]
        want = next((t - 1 for t in range(L + 1) if frame[t] > pfa), L)
        assert sf.max_errors_for(w, pfa) == want, (w, pfa)


def test_errors_and_record_type():
    for bad in (np.zeros(0, np.uint8), []):
        with pytest.raises(ValueError, match="SyncFinder: the marker must be a non-empty array of 0/1 bits"):
            det.SyncFinder(bad)
    with pytest.raises(TypeError):
        det.SyncFinder(np.zeros(4, np.float64))  # NumPy refuses the unsafe cast
    sf = det.SyncFinder(marker=[1, 0, 1])
    hit = sf.find([0, 1, 0, 1])
    t = type(hit)
    assert t.__module__ + "." + t.__name__ == "halvex.detection.SyncHit" and t.n_fields == 4
    assert t is type(det.SyncFinder([1]).find([1]))
    assert t.__doc__.startswith("Where a marker was found, and in which polarity.")
    assert t.found.__doc__ == "A marker was found: 1 yes, 0 no."
    assert t.errors.__doc__ == "Hamming distance to the marker at that offset, in the polarity reported."
    assert det.SyncFinder.nbits.__doc__ == "Marker length in bits.\n"
    assert det.SyncFinder.__doc__.startswith("Create a searcher for marker.")
    with sf:
        pass
    for use in (lambda: sf.find([1]), lambda: sf.pfa(0), lambda: sf.max_errors_for(1, 0.1), lambda: sf.nbits):
        with pytest.raises(RuntimeError, match="destroyed"):
            use()
    assert sf.destroy() is None


def test_native_exports():
    import halvex.kelvo

    class Hit(ctypes.Structure):
        _fields_ = [("found", ctypes.c_int32), ("offset", ctypes.c_uint64), ("inverted", ctypes.c_int32),
                    ("errors", ctypes.c_uint64)]

    for lib in (native(det), native(halvex.kelvo)):
        create = proto(lib, "syncword_create", ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)
        find = proto(lib, "syncword_find", Hit, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_uint32)
        destroy = proto(lib, "syncword_destroy", None, ctypes.c_void_p)
        m = np.array([1, 1, 0, 1], np.uint8)
        assert create(None, 4) is None and create(m.ctypes.data, 0) is None
        sw = create(m.ctypes.data, 4)
        s = np.array([0, 0, 1, 1, 0, 1, 1], np.uint8)
        h = find(sw, s.ctypes.data, len(s), 0)
        assert (h.found, h.offset, h.inverted, h.errors) == (1, 2, 0, 0)
        destroy(sw)
        destroy(None)


def test_destroy_and_concurrent_finds_while_searching():
    """find runs without the interpreter lock: other threads may search with the same
    finder, and destroy() meanwhile must not free the marker under a running search."""
    rng = np.random.default_rng(11)
    marker = rng.integers(0, 2, 48, dtype=np.uint8)
    bits = rng.integers(0, 2, 2_000_000, dtype=np.uint8)
    bits[-48:] = marker
    want = brute_force(marker, bits[-200:], 0)
    want = (1, len(bits) - 200 + want[1], 0, 0)
    for _ in range(3):
        sf = det.SyncFinder(marker)
        results, errors = [], []

        def run():
            try:
                results.append(tuple(sf.find(bits)))
            except RuntimeError as e:  # started after destroy()
                errors.append(str(e))

        threads = [threading.Thread(target=run) for _ in range(3)]
        for th in threads:
            th.start()
        sf.destroy()
        for th in threads:
            th.join()
        assert all(r == want for r in results) and all(e == "destroyed" for e in errors)
        assert len(results) + len(errors) == 3
