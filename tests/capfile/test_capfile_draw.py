"""Draw and compose helpers: the keyed draw against a direct model of its
formula, and the span layout."""
import pytest

from capfile_helpers import Span, bind, segments, signals

M = (1 << 64) - 1


def draw_model(seed, stream, rep, seg, extra, field, lo, hi):
    key = ((seed * 0xD1B54A32D192ED03) ^ (stream << 32) ^ (rep << 48) ^ (seg << 40) ^ (extra << 16)
           ^ (field << 8)) & M
    z = (key + 0x9E3779B97F4A7C15) & M
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M
    z ^= z >> 31
    return lo + (z >> 11) * ((hi - lo) * 2.0**-53)


@pytest.fixture(scope="module")
def lib(caplib):
    return bind(caplib)


def test_draw_matches_the_keyed_formula(lib):
    cases = [(1, 0, 0, 0, 0, 16, 0.0, 1.0), (0xFFFFFFFF, 7, 3, 2, 5, 64, -10.0, 250.5),
             (12345, 0xFFFFFFFF, (1 << 64) - 1, 1 << 30, 1 << 50, 0xFFFFFFFF, 100.0, 50.0),
             (9, 1, 2, 3, 0, 32, 7.0, 7.0)]
    for c in cases:
        assert lib.wfm_draw_range(*c) == draw_model(*c)
    assert lib.wfm_draw_range(9, 1, 2, 3, 0, 32, 7.0, 7.0) == 7.0
    for seed in range(1, 40):
        want = int(draw_model(seed, 0, seed % 5, 1, 0, 16, 100.0, 1000.0) + 0.5)
        assert lib.wfm_draw_samples(seed, 0, seed % 5, 1, 16, 100, 1000) == want


def spans_of(lib, segs, cap=None):
    n = lib.wfm_compose_spans(segs, len(segs), None, 0)
    cap = n if cap is None else cap
    out = (Span * max(cap, 1))()
    assert lib.wfm_compose_spans(segs, len(segs), out, cap) == n
    return n, [(s.segment, s.repetition, s.offset, s.lead, s.length, s.tail) for s in out[:min(n, cap)]]


def test_fixed_layout(lib):
    segs = segments((None, 0, dict(length=100, tail=5, lead=2, repeat=0)),
                    (None, 0, dict(length=10, tail=1, lead=0, repeat=3)))
    n, sp = spans_of(lib, segs)
    assert n == 4
    assert sp == [(0, 0, 0, 2, 100, 5), (1, 0, 107, 0, 10, 1), (1, 1, 118, 0, 10, 1), (1, 2, 129, 0, 10, 1)]
    assert lib.wfm_compose_spans(None, 0, None, 0) == 0


def test_random_layout(lib):
    sig = signals(dict(type="bpsk", seed=77))
    fields = dict(length=50, length_max=500, tail=3, tail_max=30, lead=1, lead_max=9, repeat=6, flags=0x70)
    n, sp = spans_of(lib, segments((sig, 1, fields)))
    offset = 0
    for j, (i, rep, off, lead, length, tail) in enumerate(sp):
        assert (i, rep, off) == (0, j, offset)
        assert length == int(draw_model(77, 0, j, 0, 0, 16, 50.0, 500.0) + 0.5)
        assert tail == int(draw_model(77, 0, j, 0, 0, 32, 3.0, 30.0) + 0.5)
        assert lead == int(draw_model(77, 0, j, 0, 0, 64, 1.0, 9.0) + 0.5)
        offset += lead + length + tail
    assert spans_of(lib, segments((sig, 1, fields)))[1] == sp  # reproducible
    other = signals(dict(type="bpsk", seed=78))
    assert [s[4] for s in spans_of(lib, segments((other, 1, fields)))[1]] != [s[4] for s in sp]
    fixed = dict(fields, length=1000, length_max=1000)
    assert {s[4] for s in spans_of(lib, segments((sig, 1, fixed)))[1]} == {1000}
    # No signals: the seed is 1.
    assert [s[4] for s in spans_of(lib, segments((None, 0, fields)))[1]] == [
        int(draw_model(1, 0, j, 0, 0, 16, 50.0, 500.0) + 0.5) for j in range(6)]


def test_huge_repeat_is_counted_not_walked(lib):
    segs = segments((None, 0, dict(length=4, repeat=1 << 62)), (None, 0, dict(length=2, repeat=5)))
    n, sp = spans_of(lib, segs, cap=3)  # a walk of 2**62 repetitions would never finish
    assert n == (1 << 62) + 5
    assert sp == [(0, j, 4 * j, 0, 4, 0) for j in range(3)]
    big = segments(*[(None, 0, dict(length=1, repeat=1 << 63))] * 3)
    assert lib.wfm_compose_spans(big, 3, None, 0) == (1 << 64) - 1  # saturates
