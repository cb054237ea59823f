"""Loop filter and sine-table oscillator through their exported functions."""
import math
import os
import struct
import subprocess
import sys
from fractions import Fraction

import numpy as np
import pytest

from loops_native import Lo, LoopFilter

NAN, INF = float("nan"), float("inf")


@pytest.fixture(scope="module")
def lf(kelvo_lib):
    return LoopFilter(kelvo_lib, "loop_filter")


@pytest.fixture(scope="module")
def lo(kelvo_lib):
    return Lo(kelvo_lib, "lo")


@pytest.fixture
def make_lf(lf):
    with lf.owned(lf.create) as m:
        yield m


@pytest.fixture
def make_lo(lo):
    with lo.owned(lambda f=0.0: lo.create(f)) as m:
        yield m


def design(bn, zeta, t=1.0):
    wn = 8 * zeta * bn / (4 * zeta**2 + 1)
    th = wn * t
    d = 4 + 4 * zeta * th + th * th
    return 8 * zeta * th / d, 4 * th * th / d


# ---- loop filter ------------------------------------------------------------------------


def test_gains_of_the_example(lf, make_lf):
    h = make_lf(0.01, 0.707, 1.0)
    kp, ki, integ, bn, zeta, t = lf.fields(h)
    assert lf.wn(0.01, 0.707) == pytest.approx(0.0189, abs=5e-5)
    ekp, eki = design(0.01, 0.707)
    assert kp == pytest.approx(ekp, rel=1e-7) and ki == pytest.approx(eki, rel=1e-7)
    assert (integ, bn, zeta, t) == (0.0, 0.01, 0.707, 1.0)
    # bn 0 is a valid (frozen) design
    assert lf.fields(make_lf(0.0, 0.707, 1.0))[:2] == (0.0, 0.0)


@pytest.mark.parametrize(
    "bn,zeta,t",
    [(-1e-3, 0.707, 1), (NAN, 0.707, 1), (INF, 0.707, 1), (0.01, 0.0, 1), (0.01, -1, 1), (0.01, NAN, 1),
     (0.01, 0.707, 0.0), (0.01, 0.707, NAN), (0.01, 0.707, INF), (1e308, 0.707, 1.0)],
)
def test_invalid_designs_are_refused_everywhere(lf, make_lf, bn, zeta, t):
    assert not lf.create(bn, zeta, t)
    h = make_lf(0.02, 0.5, 1.0)
    lf.step(h, [0.3, -0.1])
    before = lf.state(h)
    assert lf.configure(h, bn, zeta, t) == -1 and lf.init(h, bn, zeta, t) == -1
    assert lf.state(h) == before


def test_update_rule_configure_and_reset(lf, make_lf):
    h = make_lf(0.01, 0.707, 1.0)
    kp, ki = design(0.01, 0.707)
    e = np.array([0.5, -0.25, 1.0, 0.0])
    integ = np.cumsum(ki * e)
    np.testing.assert_allclose(lf.step(h, e), kp * e + integ, rtol=1e-15)
    assert lf.configure(h, 0.05, 1.0, 1.0) == 0
    f = lf.fields(h)
    assert f[2] == pytest.approx(integ[-1], rel=1e-15) and f[:2] == pytest.approx(design(0.05, 1.0), rel=1e-15)
    lf.reset(h)
    assert lf.fields(h)[2] == 0.0 and lf.fields(h)[3] == 0.05


def test_state_blob(lf, make_lf):
    a, b = make_lf(0.01, 0.707, 1.0), make_lf(0.2, 0.3, 2.0)
    lf.step(a, [0.1, 0.2])
    blob = lf.state(a)
    assert len(blob) == 64 and blob[:4] == b"LPFL" and blob[4:7] == b"\x01\x00\x01"
    assert lf.set_state_bytes(b, blob) == 0 and lf.state(b) == blob  # design restored too
    assert np.array_equal(lf.step(a, [0.3]), lf.step(b, [0.3]))
    before = lf.state(b)
    for bad in (b"LPFX" + blob[4:], blob[:4] + b"\x02" + blob[5:], blob[:6] + b"\x00" + blob[7:],
                blob[:8] + struct.pack("<I", 65) + blob[12:],
                blob[:40] + struct.pack("<d", NAN) + blob[48:],        # bn
                blob[:16] + struct.pack("<d", 1.0) + blob[24:]):       # kp not the design's
        assert lf.set_state_bytes(b, bad) == -4
    assert lf.state(b) == before
    # reserved bytes are ignored
    assert lf.set_state_bytes(b, blob[:7] + b"\x09" + blob[8:12] + b"\x01\x02\x03\x04" + blob[16:]) == 0


@pytest.mark.parametrize("bn", [0.002, 0.01, 0.03])
def test_noise_bandwidth_of_a_unity_gain_loop(lf, make_lf, bn):
    # Phase-locked loop of unity detector and oscillator gain: e = in - out,
    # the oscillator accumulates the filter output. The closed-loop impulse
    # response h gives the one-sided noise bandwidth 0.5 sum h^2 (cycles per
    # update), and sum h = 1.
    h = make_lf(bn, 0.707, 1.0)
    out, resp = 0.0, []
    for n in range(int(40 / bn)):
        e = (1.0 if n == 0 else 0.0) - out
        out += lf.step(h, [e])[0]
        resp.append(out)
    resp = np.array(resp)
    assert resp.sum() == pytest.approx(1.0, abs=1e-6)
    assert 0.5 * np.sum(resp**2) == pytest.approx(bn, rel=0.04)


# ---- oscillator -------------------------------------------------------------------------


def exact_inc(f):
    r = Fraction(f) - math.floor(Fraction(f))
    return min(int(r * 2**32), 2**32 - 1)


def test_freq_to_inc(lo):
    cases = {0.25: 2**30, -0.25: 3 * 2**30, 1.0: 0, 0.5: 2**31, 0.0: 0, -1.0: 0, 3.75: 3 * 2**30, NAN: 0,
             INF: 0, -INF: 0, -1e-300: 2**32 - 1, -2.0**-40: 2**32 - 1, 2.0**-33: 0, 2.0**-32: 1}
    for f, inc in cases.items():
        assert lo.freq_to_inc(f) == inc, f
    rng = np.random.default_rng(1)
    for f in np.concatenate([rng.uniform(-4, 4, 500), rng.uniform(-1e-3, 1e-3, 200)]):
        assert lo.freq_to_inc(float(f)) == exact_inc(float(f)), f


def test_quarter_turn_and_capacity(lo, make_lo):
    h = make_lo(0.25)
    np.testing.assert_allclose(lo.run(h, 5), [1, 1j, -1, -1j, 1], atol=1e-7)
    assert lo.get_phase(h) == (5 * 2**30) % 2**32
    h = make_lo(0.1)
    inc = lo.get_phase_inc(h)
    assert len(lo.run(h, 10, capacity=4)) == 4 and lo.get_phase(h) == 4 * inc
    assert lo.steps_max_out(h, 10**9) == 65536 and lo.steps_ctrl_max_out(h, 0) == 65536
    assert lo.steps(h, 5, None, 5) == 0 and lo.get_phase(h) == 4 * inc
    # a retune keeps the phase; a reset keeps the frequency
    lo.set_norm_freq(h, -0.3)
    assert lo.get_phase(h) == 4 * inc and lo.get_norm_freq(h) == -0.3 and lo.get_phase_inc(h) == exact_inc(-0.3)
    lo.reset(h)
    assert lo.get_phase(h) == 0 and lo.get_norm_freq(h) == -0.3
    lo.init(h, 7.25)  # unreduced frequency is kept as given
    assert lo.get_norm_freq(h) == 7.25 and lo.get_phase_inc(h) == 2**30


def test_random_phase_words_against_double_reference(lo, make_lo):
    rng = np.random.default_rng(7)
    h = make_lo()
    for _ in range(50):
        ph = int(rng.integers(0, 2**32))
        lo.set_phase(h, ph)
        lo.set_norm_freq(h, float(rng.uniform(-0.5, 0.5)))
        inc = lo.get_phase_inc(h)
        got = lo.run(h, 64)
        words = (ph + inc * np.arange(64, dtype=np.uint64)) % 2**32
        # the table's own quantisation: the top 16 bits of the phase, no interpolation
        idx = (words >> 16).astype(np.float64)
        np.testing.assert_allclose(got, np.exp(2j * np.pi * idx / 65536), atol=6e-7, rtol=0)
        err = np.abs(got - np.exp(2j * np.pi * words.astype(np.float64) / 2**32))
        assert err.max() <= 2 * np.pi / 65536 + 6e-7
        assert lo.get_phase(h) == (ph + 64 * inc) % 2**32


def test_controlled_steps(lo, make_lo):
    h = make_lo(0.01)
    inc = lo.get_phase_inc(h)
    ctrl = np.array([0.0, 0.25, -0.25, NAN, 0.5, 1e-3], np.float64)
    out = np.zeros(len(ctrl), np.complex64)
    assert lo.steps_ctrl(h, ctrl.ctypes.data, len(ctrl), out.ctypes.data, 4) == 4
    steps = [inc + exact_inc(c) if c == c else inc for c in ctrl[:4]]
    words = np.concatenate([[0], np.cumsum(steps)]) % 2**32
    np.testing.assert_allclose(out[:4], np.exp(2j * np.pi * (words[:4] >> 16) / 65536), atol=6e-7)
    assert lo.get_phase(h) == words[4]


def test_state_blob(lo, make_lo):
    a, b = make_lo(0.1), make_lo(0.3)
    lo.run(a, 7)
    blob = lo.state(a)
    assert len(blob) == 20 and blob[:4] == b"LO__"
    assert lo.set_state_bytes(b, blob) == 0
    assert lo.get_phase(b) == lo.get_phase(a) and lo.get_norm_freq(b) == 0.3  # the frequency is not state
    assert lo.set_state_bytes(b, b"LO_X" + blob[4:]) == -4
    assert lo.set_state_bytes(b, blob[:8] + b"\x15" + blob[9:]) == -4
    assert lo.get_phase(b) == lo.get_phase(a)


def test_table_is_filled_once_under_concurrent_first_use():
    # A fresh process: eight threads create oscillators and run them at once.
    code = r"""
import ctypes, threading, numpy as np, halvex.kelvo as k
L = ctypes.CDLL(k.__file__)
L.lo_create.restype = ctypes.c_void_p; L.lo_create.argtypes = [ctypes.c_double]
L.lo_steps.restype = ctypes.c_size_t
L.lo_steps.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t]
outs = [np.zeros(65536, np.complex64) for _ in range(8)]
go = threading.Barrier(8)
def run(i):
    h = L.lo_create(2.0**-16)
    go.wait()
    L.lo_steps(h, 65536, outs[i].ctypes.data, 65536)
ts = [threading.Thread(target=run, args=(i,)) for i in range(8)]
[t.start() for t in ts]; [t.join() for t in ts]
assert all(np.array_equal(o, outs[0]) for o in outs)
ref = np.exp(2j * np.pi * np.arange(65536) / 65536)
assert np.abs(outs[0] - ref).max() < 6e-7, np.abs(outs[0] - ref).max()
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    subprocess.run([sys.executable, "-c", code], check=True, env=env, timeout=60)
