"""Farrow interpolator against a single-precision NumPy model of its rule, the
polynomials it reproduces and a delayed tone; phase-word NCO against an
exact integer model over a million steps, wrap flags included."""
import ctypes
import math

import numpy as np
import pytest

from hxtest import proto, state_blob

c_size = ctypes.c_size_t
u32, i32, dbl, vp = ctypes.c_uint32, ctypes.c_int32, ctypes.c_double, ctypes.c_void_p


@pytest.fixture(scope="module")
def FR(kelvo_lib):
    L = kelvo_lib
    f = {}
    for name, res, args in [
        ("create", vp, (i32,)),
        ("destroy", None, (vp,)),
        ("reset", None, (vp,)),
        ("delay", c_size, (vp, vp, c_size, vp, c_size, dbl)),
        ("get_group_delay", ctypes.c_uint64, (vp,)),
        ("delay_max_out", c_size, (vp,)),
        ("state_bytes", c_size, (vp,)),
        ("get_state", None, (vp, vp)),
        ("set_state", ctypes.c_int, (vp, vp)),
    ]:
        f[name] = proto(L, "farrow_" + name, res, *args)
    return f


def delay(FR, h, x, mu, cap=None):
    x = np.ascontiguousarray(x, np.complex64)
    cap = x.size if cap is None else cap
    out = np.zeros(max(cap, 1), np.complex64)
    got = FR["delay"](h, x.ctypes.data, x.size, out.ctypes.data, cap, mu)
    return out[:got]


def model(x, mode, mu):
    """The rule in float32, component by component, in the stated order."""
    mu = np.float32(mu)
    f = np.float32
    out = []
    for comp in (x.real.astype(f), x.imag.astype(f)):
        line = np.zeros(4, f)
        y = np.zeros(comp.size, f)
        for k, v in enumerate(comp):
            line = np.array([line[1], line[2], line[3], v], f)
            d0, d1, d2, d3 = line
            if mode == 0:
                y[k] = d1 + mu * (d2 - d1)
            elif mode == 1:
                y[k] = d1 + mu * ((d2 - d1) + (f(0.5) * (mu - f(1))) * ((d0 + d3) - (d1 + d2)))
            else:
                s = f(0.16666667)
                c1 = (((f(6) * d2 - f(2) * d0) - d3) - f(3) * d1) * s
                c2 = ((d0 + d2) - f(2) * d1) * f(0.5)
                c3 = (((d3 - f(3) * d2) + f(3) * d1) - d0) * s
                y[k] = d1 + mu * (c1 + mu * (c2 + mu * c3))
        out.append(y)
    return (out[0] + 1j * out[1]).astype(np.complex64)


@pytest.mark.parametrize("mode", [0, 1, 2, 7])
def test_farrow_rule_bits_and_mu_zero(FR, mode):
    rng = np.random.default_rng(mode)
    x = (rng.standard_normal(300) + 1j * rng.standard_normal(300)).astype(np.complex64)
    h = FR["create"](mode)
    y = delay(FR, h, x, 0.0)
    assert y[0] == 0 and np.array_equal(y[2:], x[:-2])  # d1: the input two samples back
    FR["reset"](h)
    for mu in (0.3, 0.71, 0.999):
        FR["reset"](h)
        assert np.array_equal(delay(FR, h, x, mu), model(x, mode, mu))
    # splits
    FR["reset"](h)
    parts = np.concatenate([delay(FR, h, p, 0.4) for p in np.split(x, [1, 2, 77, 150])])
    assert np.array_equal(parts, model(x, mode, 0.4))
    # in place, and with the output one sample behind the input
    for shift in (0, 1):
        FR["reset"](h)
        buf = np.concatenate([[0], x]).astype(np.complex64)
        got = FR["delay"](h, buf.ctypes.data + 8, x.size, buf.ctypes.data + 8 * (1 - shift), x.size, 0.4)
        assert got == x.size and np.array_equal(buf[1 - shift:1 - shift + x.size], model(x, mode, 0.4))
    FR["destroy"](h)


@pytest.mark.parametrize("mode, degree", [(0, 1), (1, 1), (2, 3), (2, 2)])
def test_farrow_reproduces_polynomials(FR, mode, degree):
    rng = np.random.default_rng(degree)
    c = rng.standard_normal(degree + 1) + 1j * rng.standard_normal(degree + 1)
    k = np.arange(40, dtype=float) / 8
    x = np.polyval(c, k).astype(np.complex64)
    h = FR["create"](mode)
    for mu in (0.25, 0.5, 0.9):
        FR["reset"](h)
        y = delay(FR, h, x, mu)[3:]
        want = np.polyval(c, (np.arange(3, 40) - 2 + np.float32(mu)) / 8)
        assert np.allclose(y, want, rtol=2e-5, atol=2e-5 * np.abs(x).max())
    FR["destroy"](h)


def test_farrow_linear_ramp_and_capacity(FR):
    h = FR["create"](0)
    y = delay(FR, h, np.arange(10), 0.5)
    assert np.array_equal(y[2:].real, np.arange(2, 10) - 1.5)
    assert FR["get_group_delay"](h) == 2 and FR["delay_max_out"](h) == 0
    FR["reset"](h)
    y = delay(FR, h, np.arange(1, 6), 0.0, cap=3)
    assert y.size == 3
    # only three were pushed: the next output at mu = 0 is d1 = 2
    assert delay(FR, h, [9.0], 0.0)[0] == 2
    FR["destroy"](h)


def test_farrow_delayed_tone(FR):
    f = 0.05
    n = np.arange(2000)
    x = np.exp(2j * np.pi * f * n).astype(np.complex64)
    h = FR["create"](2)
    worst = -np.inf
    for mu in np.linspace(0.05, 0.95, 7):
        FR["reset"](h)
        y = delay(FR, h, x, mu)[4:]
        want = np.exp(2j * np.pi * f * (n[4:] - 2 + np.float32(mu)))
        worst = max(worst, 10 * np.log10(np.mean(np.abs(y - want) ** 2)))
    assert worst < -65  # cubic Lagrange at 0.05 cycles/sample: about -72 dB at mu = 0.5
    FR["destroy"](h)


def test_farrow_blob(FR):
    h, g = FR["create"](1), FR["create"](0)
    delay(FR, h, [1 + 2j, 3, 4j, 5], 0.2)
    b = state_blob(FR["state_bytes"], FR["get_state"], h)
    assert len(b) == 52 and b[:4] == b"FRRW" and b[4:6] == b"\x01\x00"
    assert np.array_equal(np.frombuffer(b[16:48], np.complex64), [1 + 2j, 3, 4j, 5])
    assert int.from_bytes(b[48:52], "little") == 1
    assert FR["set_state"](g, b) == 0  # the mode comes with it
    x = np.arange(6) * (1 + 1j)
    assert np.array_equal(delay(FR, g, x, 0.3), delay(FR, h, x, 0.3))
    before = state_blob(FR["state_bytes"], FR["get_state"], g)
    for bad in (b"FRRX" + b[4:], b[:4] + b"\x02" + b[5:], b[:8] + b"\x35" + b[9:]):
        assert FR["set_state"](g, bad) == -4
    assert state_blob(FR["state_bytes"], FR["get_state"], g) == before
    FR["destroy"](h)
    FR["destroy"](g)


# ---- NCO ----------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def N(kelvo_lib):
    L = kelvo_lib
    f = {}
    for name, res, args in [
        ("create", vp, (u32, dbl)),
        ("destroy", None, (vp,)),
        ("reset", None, (vp,)),
        ("get_norm_freq", dbl, (vp,)),
        ("set_norm_freq", None, (vp, dbl)),
        ("get_phase", u32, (vp,)),
        ("set_phase", None, (vp, u32)),
        ("get_phase_inc", u32, (vp,)),
        ("state_bytes", c_size, (vp,)),
        ("get_state", None, (vp, vp)),
        ("set_state", ctypes.c_int, (vp, vp)),
        ("steps_u32", c_size, (vp, c_size, vp, c_size)),
        ("steps_u32_scaled", c_size, (vp, c_size, vp, c_size)),
        ("steps_u32_ovf", c_size, (vp, c_size, vp, vp, c_size)),
        ("steps_u32_ctrl", c_size, (vp, vp, c_size, vp, c_size)),
        ("steps_u32_scaled_ctrl", c_size, (vp, vp, c_size, vp, c_size)),
        ("steps_u32_ovf_ctrl", c_size, (vp, vp, c_size, vp, vp, c_size)),
    ]:
        f[name] = proto(L, "nco_" + name, res, *args)
    for name in ("steps_u32", "steps_u32_scaled", "steps_u32_ovf", "steps_u32_ctrl", "steps_u32_scaled_ctrl",
                 "steps_u32_ovf_ctrl"):
        f[name + "_max_out"] = proto(L, f"nco_{name}_max_out", c_size, vp, c_size)
    return f


class Nco:
    def __init__(self, N, scale, f):
        self.N, self.h = N, N["create"](scale, f)
        assert self.h

    def __del__(self):
        self.N["destroy"](self.h)

    def __getattr__(self, name):
        fn = self.N[name]
        return lambda *a: fn(self.h, *a)

    def steps(self, kind, n, ctrl=None, cap=None):
        cap = n if cap is None else cap
        out = np.zeros(max(cap, 1), np.uint32)
        flags = np.full(max(cap, 1), 7, np.uint8)
        args = [] if ctrl is None else [np.ascontiguousarray(ctrl, float).ctypes.data]
        args += [n, out.ctypes.data]
        if kind.startswith("steps_u32_ovf"):
            args.append(flags.ctypes.data)
        got = self.N[kind](self.h, *args, cap)
        return (out[:got], flags[:got]) if "ovf" in kind else out[:got]


def freq_to_inc(f):
    """The oscillator's frequency-to-increment rule, in Python floats."""
    if math.isnan(f) or math.isinf(f):
        return 0
    r = f - math.floor(f)
    v = r * 4294967296.0
    return min(int(v), 2 ** 32 - 1)


def test_nco_part_cases(N):
    o = Nco(N, 0, 0.25)
    assert list(o.steps("steps_u32", 5)) == [0, 2 ** 30, 2 ** 31, 3 * 2 ** 30, 0]
    assert o.get_phase() == 2 ** 30
    o = Nco(N, 10, 0.1)
    assert o.get_phase_inc() == 429496729
    assert list(o.steps("steps_u32_scaled", 5)) == [0, 0, 1, 2, 3]
    o = Nco(N, 0, 0.25)
    ph, fl = o.steps("steps_u32_ovf", 4)
    assert list(fl) == [0, 0, 0, 1]
    o = Nco(N, 0, 0.0)
    ph, fl = o.steps("steps_u32_ovf_ctrl", 4, ctrl=[-0.25] * 4)
    assert list(ph) == [0, 3 * 2 ** 30, 2 ** 31, 2 ** 30] and list(fl) == [1, 0, 0, 0]
    ph, fl = o.steps("steps_u32_ovf_ctrl", 2, ctrl=[1.0, 0.0])
    assert list(fl) == [1, 0] and ph[0] == ph[1]  # a whole cycle adds nothing but is flagged
    o = Nco(N, 0, 0.3)
    p0 = o.get_phase()
    assert o.steps("steps_u32", 10, cap=4).size == 4
    assert o.get_phase() == (p0 + 4 * o.get_phase_inc()) % 2 ** 32
    o.set_norm_freq(-0.25)
    assert o.get_phase_inc() == 3 * 2 ** 30 and o.get_norm_freq() == -0.25
    assert o.get_phase() == (4 * freq_to_inc(0.3)) % 2 ** 32  # retuning keeps the phase
    o.reset()
    assert o.get_phase() == 0 and o.get_norm_freq() == -0.25
    assert all(N[k](o.h, 10 ** 9) == 65536 for k in N if k.endswith("_max_out"))
    # scale 0 writes the phase itself
    o = Nco(N, 0, 0.1)
    assert np.array_equal(o.steps("steps_u32_scaled", 6), Nco(N, 0, 0.1).steps("steps_u32", 6))


@pytest.mark.parametrize("f, scale", [(0.1234567, 1000), (-0.3, 7), (0.9999999999, 2 ** 32 - 1), (3.75, 1)])
def test_nco_million_steps_against_integer_model(N, f, scale):
    n = 10 ** 6
    inc = freq_to_inc(f)
    p0 = 123456789
    k = np.arange(n, dtype=np.uint64)
    want = (np.uint64(p0) + k * np.uint64(inc)) & np.uint64(0xFFFFFFFF)
    o = Nco(N, scale, f)
    o.set_phase(p0)
    assert np.array_equal(o.steps("steps_u32", n), want)
    assert o.get_phase() == (p0 + n * inc) % 2 ** 32
    o.set_phase(p0)
    ph, fl = o.steps("steps_u32_ovf", n)
    assert np.array_equal(ph, want)
    assert int(fl.sum()) == (p0 + n * inc) // 2 ** 32  # one flag per carry
    o.set_phase(p0)
    sc = o.steps("steps_u32_scaled", n)
    assert np.array_equal(sc, (want * np.uint64(scale)) >> np.uint64(32))

    # per-sample control: random offsets, NaN, infinities and whole cycles among them
    rng = np.random.default_rng(scale)
    ctrl = rng.uniform(-1.5, 1.5, n)
    ctrl[::1000] = np.nan
    ctrl[1::1000] = np.inf
    ctrl[2::1000] = -1.0
    ctrl[3::1000] = 2.0
    ctrl[4::1000] = -f
    fin = np.isfinite(ctrl)
    c = np.where(fin, ctrl, 0.0)
    cinc = np.where(fin, np.minimum(np.floor((c - np.floor(c)) * 2.0 ** 32), 2 ** 32 - 1), 0).astype(np.uint64)
    steps = (np.uint64(inc) + cinc) & np.uint64(0xFFFFFFFF)
    a = (np.uint64(p0) + np.concatenate([np.zeros(1, np.uint64), np.cumsum(steps)[:-1]])) & np.uint64(0xFFFFFFFF)
    b = (a + steps) & np.uint64(0xFFFFFFFF)
    with np.errstate(invalid="ignore"):
        F = ctrl + f  # NaN for the NaN controls: no flag
        flag = np.where(F > 0, (b < a) | (F >= 1), np.where(F < 0, (b > a) | (F <= -1), False))
    for kind in ("steps_u32_ctrl", "steps_u32_scaled_ctrl", "steps_u32_ovf_ctrl"):
        o.set_phase(p0)
        got = o.steps(kind, n, ctrl=ctrl)
        if kind == "steps_u32_ovf_ctrl":
            got, fl = got
            assert np.array_equal(fl, flag.astype(np.uint8))
        want_c = (a * np.uint64(scale)) >> np.uint64(32) if "scaled" in kind else a
        assert np.array_equal(got, want_c)
        assert o.get_phase() == int(b[-1])
    # splits and capacity: the same stream
    o.set_phase(p0)
    parts = [o.steps("steps_u32_ctrl", 1000, ctrl=c, cap=cap)
             for c, cap in ((ctrl[:1000], 1000), (ctrl[1000:2000], 300), (ctrl[1300:2300], 1000))]
    assert np.array_equal(np.concatenate(parts), a[:2300])


def test_nco_blob(N):
    o = Nco(N, 5, 0.37)
    o.steps("steps_u32", 11)
    b = state_blob(N["state_bytes"], N["get_state"], o.h)
    assert len(b) == 20 and b[:4] == b"NCO_" and int.from_bytes(b[16:], "little") == o.get_phase()
    p = Nco(N, 9, 0.1)
    assert N["set_state"](p.h, b) == 0
    assert p.get_phase() == o.get_phase() and p.get_norm_freq() == 0.1  # the phase only
    p.set_phase(42)
    for bad in (b"NCOX" + b[4:], b[:4] + b"\x02" + b[5:], b[:6] + b"\x00" + b[7:], b[:8] + b"\x15" + b[9:]):
        assert N["set_state"](p.h, bad) == -4
    assert p.get_phase() == 42
