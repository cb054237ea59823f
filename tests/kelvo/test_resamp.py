"""Polyphase resampler: the default bank against a NumPy build of its prototype,
counts, interpolation accuracy against the exact tone, rejection, timing
control, capacity accounting, splits and blobs in all three modes."""
import ctypes
import math
import struct

import numpy as np
import pytest

from hxtest import proto

c_size = ctypes.c_size_t
u64 = ctypes.c_uint64
dbl = ctypes.c_double
vp = ctypes.c_void_p
SIZE_MAX = 2 ** 64 - 1


@pytest.fixture(scope="module")
def rs(kelvo_lib):
    L = kelvo_lib
    f = {}
    for name, res, args in [
        ("create", vp, (dbl,)),
        ("create_custom", vp, (u64, u64, vp, dbl)),
        ("destroy", None, (vp,)),
        ("reset", None, (vp,)),
        ("get_rate", dbl, (vp,)),
        ("set_rate", None, (vp, dbl)),
        ("get_num_phases", u64, (vp,)),
        ("get_num_taps", u64, (vp,)),
        ("dc_gain", dbl, (vp,)),
        ("get_ctrl_acc", dbl, (vp,)),
        ("execute", c_size, (vp, vp, c_size, vp, c_size)),
        ("execute_max_out", c_size, (vp, c_size)),
        ("execute_inputs_used", c_size, (vp, c_size, c_size)),
        ("execute_ctrl_push", c_size, (vp, vp, c_size, vp, dbl)),
        ("execute_ctrl", c_size, (vp, vp, vp, c_size, vp, c_size)),
        ("execute_ctrl_max_out", c_size, (vp, vp, c_size)),
        ("execute_ctrl_push_max_out", c_size, (vp, dbl)),
        ("execute_ctrl_inputs_used", c_size, (vp, vp, c_size, c_size)),
        ("interp_inputs_needed", u64, (vp, u64)),
        ("interp_fill", u64, (vp, vp, vp, u64)),
        ("state_bytes", c_size, (vp,)),
        ("get_state", None, (vp, vp)),
        ("set_state", ctypes.c_int, (vp, vp)),
    ]:
        f[name] = proto(L, "resamp_" + name, res, *args)
    return f


class Rs:
    def __init__(self, f, rate, bank=None):
        self.f = f
        if bank is None:
            self.h = f["create"](rate)
        else:
            self.bank = np.ascontiguousarray(bank, np.float32)
            self.h = f["create_custom"](bank.shape[0], bank.shape[1], self.bank.ctypes.data, rate)
        assert self.h

    def __getattr__(self, name):
        fn = self.f[name]
        return lambda *a: fn(self.h, *a)

    def __call__(self, x, cap=None):
        x = np.ascontiguousarray(x, np.complex64)
        m = self.execute_max_out(x.size)
        cap = max(m, x.size) if cap is None else cap
        out = np.zeros(max(cap, 1), np.complex64)
        got = self.execute(x.ctypes.data, x.size, out.ctypes.data, cap)
        if cap >= m:
            assert got == m or (x.size == 0 and got == 0)
        return out[:got]

    def push(self, x, u, cap=8):
        xs = np.array([x], np.complex64)
        out = np.zeros(max(cap, 1), np.complex64)
        got = self.execute_ctrl_push(out.ctypes.data, cap, xs.ctypes.data, u)
        return out[:got]

    def ctrl(self, x, u, cap=None):
        x = np.ascontiguousarray(x, np.complex64)
        u = np.ascontiguousarray(u, np.float64)
        m = self.execute_ctrl_max_out(u.ctypes.data, u.size)
        cap = m if cap is None else cap
        out = np.zeros(max(cap, 1), np.complex64)
        got = self.execute_ctrl(x.ctypes.data, u.ctypes.data, x.size, out.ctypes.data, cap)
        assert got == min(cap, m)
        return out[:got]

    def state(self):
        b = ctypes.create_string_buffer(self.state_bytes())
        self.get_state(b)
        return b.raw

    def set(self, blob):
        return self.set_state(blob)


def prototype_rows(rows):
    """The default prototype, computed with NumPy (np.i0, np.sinc)."""
    j = np.arange(77825, dtype=np.float64)
    d = j - 38912
    w = np.i0(5.65326 * np.sqrt(np.clip(1 - (d / 38912) ** 2, 0, None))) / np.i0(5.65326)
    p = np.sinc(d / 4096) * w
    return np.array([[p[4096 * k + r] for k in range(19)] for r in rows])


def crandn(rng, n):
    return (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)


def test_default_bank_rows_and_gain(rs):
    r = Rs(rs, 1.0)
    assert r.get_num_phases() == 4096 and r.get_num_taps() == 19
    assert r.dc_gain() == pytest.approx(1.0005861958488822, abs=2e-7)
    # rate 1: row 0 throughout; an impulse gives 0 then the row-0 taps
    imp = np.zeros(25, np.complex64)
    imp[0] = 1
    y = r(imp)
    assert y[0] == 0
    assert np.allclose(y[1:20].real, prototype_rows([0])[0], atol=3e-7, rtol=0)
    # rate 2 alternates rows 0 and 2048; row 2048 is an exact 9-sample delay
    r2 = Rs(rs, 2.0)
    y = r2(imp)
    assert y.size == 50
    odd = y[3::2][:19].real  # row 2048 after the impulse entered
    assert odd[9] == 1.0 and np.count_nonzero(odd) == 1
    assert np.allclose(y[2::2][:19].real, prototype_rows([0])[0], atol=3e-7, rtol=0)
    for h in (r, r2):
        h.destroy()


@pytest.mark.parametrize("rate,n_out", [(2.0, 200), (0.5, 50), (1.0, 100), (3.7, 371), (0.3, 29)])
def test_counts_and_constant_settling(rs, rate, n_out):
    # 3.7 and 0.3: the truncated increment makes 370.00001 and 29.99999 outputs
    r = Rs(rs, rate)
    assert r.execute_max_out(100) == n_out
    y = r(np.full(100, 0.6 - 0.2j, np.complex64))
    assert y.size == n_out
    tail = y[-max(5, n_out // 4):]
    assert np.max(np.abs(tail / np.complex64(0.6 - 0.2j) - 1)) < 6e-4
    r.destroy()


def test_max_out_is_exact_and_overflow_safe(rs):
    rng = np.random.default_rng(0)
    for rate in (2.5, 0.3, 1.0, 7.25, 0.999):
        r = Rs(rs, rate)
        for n in rng.integers(1, 300, 20):
            assert r(crandn(rng, int(n))).size >= 0  # __call__ checks the bound is met exactly
        big = r.execute_max_out(2 ** 63 + 5)
        want = min(SIZE_MAX, math.ceil((2 ** 63 + 5) * rate) + 1)
        assert big == SIZE_MAX or abs(big - (2 ** 63 + 5) * rate) <= want * 1e-9 + 2
        r.destroy()


def tone(f, n, t0=0.0):
    return np.exp(2j * np.pi * f * (np.arange(n) + t0))


@pytest.mark.parametrize("f", [0.05, 0.17, 0.3])
def test_interpolation_error_at_rate_3_7(rs, f):
    rate = 3.7
    r = Rs(rs, rate)
    x = tone(f, 3000).astype(np.complex64)
    y = r(x)
    inc = int(2 ** 32 / rate)
    m = np.arange(y.size, dtype=np.int64)
    total = m * inc
    # output m: newest input index total >> 32 minus 1, phase quantised to its row
    t = (total >> 32) - 1 - 9.5 + ((total & 0xFFFFFFFF) >> 20) / 4096.0
    want = np.exp(2j * np.pi * f * t)
    full = t > 20  # the history holds 19 real inputs
    err = np.abs(y[full] - want[full])
    assert 20 * np.log10(np.sqrt(np.mean(err ** 2))) < -60.0
    r.destroy()


def test_downsampling_rejection_and_passband(rs):
    # rate 0.5: the filter works at the output rate: 0.6 cycles per output
    # sample is 0.3 per input sample
    for f, lo, hi in [(0.05, -0.01, 0.01), (0.15, -0.02, 0.02), (0.32, None, -60), (0.4, None, -60), (0.49, None, -60),
                      (-0.35, None, -60)]:
        r = Rs(rs, 0.5)
        y = r(tone(f, 6000).astype(np.complex64))[100:]
        lvl = 20 * np.log10(np.sqrt(np.mean(np.abs(y) ** 2)) / 1.0005861958488822)
        if lo is not None:
            assert lo < lvl < hi, f
        else:
            assert lvl < hi, f
        r.destroy()


def test_interp_fill(rs):
    r = Rs(rs, 4.0)
    assert r.interp_inputs_needed(10) == 2
    x = np.array([1 + 1j, 2 - 1j, 5, 6], np.complex64)
    out = np.zeros(10, np.complex64)
    assert r.interp_fill(x.ctypes.data, out.ctypes.data, 10) == 2
    # the same outputs as the upsampling call with the matching input
    ref = Rs(rs, 4.0)
    y = np.concatenate([ref(x[:2]), ref(x[2:3], cap=2)])
    assert np.array_equal(out, y)
    assert r.interp_inputs_needed(2 ** 63) == 2 ** 61
    one = Rs(rs, 1.0)
    assert one.interp_inputs_needed(7) == 7
    for h in (r, ref, one):
        h.destroy()


def test_capacity_accounting(rs):
    rng = np.random.default_rng(1)
    x = crandn(rng, 400)
    for rate in (2.5, 0.3, 1.0):
        whole = Rs(rs, rate)(x)
        r = Rs(rs, rate)
        parts, i = [], 0
        while i < x.size:
            cap = int(rng.integers(0, 9))
            used = r.execute_inputs_used(x.size - i, cap)
            y = r(x[i:], cap=cap)
            parts.append(y)
            i += used
        assert np.array_equal(np.concatenate(parts), whole[:sum(p.size for p in parts)])
        r.destroy()


@pytest.mark.parametrize("rate", [2.5, 0.3, 1.0, 0.77])
def test_split_and_blob_invariance_fixed_rate(rs, rate):
    rng = np.random.default_rng(int(rate * 100))
    x = crandn(rng, 1500)
    a = Rs(rs, rate)
    whole = a(x)
    a.reset()
    cuts = np.sort(rng.choice(np.arange(1, x.size), 40, replace=False))
    parts = []
    blob = None
    for k, blk in enumerate(np.split(x, cuts)):
        parts.append(a(blk))
        if k == 20:
            blob = a.state()
            done = sum(p.size for p in parts)
            i_cut = cuts[20]
    assert np.array_equal(np.concatenate(parts), whole)
    b = Rs(rs, rate)
    assert b.set(blob) == 0
    assert np.array_equal(b(x[i_cut:]), whole[done:])
    for h in (a, b):
        h.destroy()


def test_timing_control_patterns(rs):
    r = Rs(rs, 1.0)
    counts = [r.push(1, 0.0).size for _ in range(10)]
    assert counts == [1] * 10
    r.reset()
    assert [r.push(1, 1.0).size for _ in range(10)] == [2] * 10
    r.reset()
    # s = 2/3 (rounded just above): an output on two pushes out of three
    pattern = [r.push(1, -1.0 / 3).size for _ in range(300)]
    assert sum(pattern) in (200, 201) and set(pattern) == {0, 1}
    assert all(1 <= sum(pattern[i:i + 3]) <= 2 for i in range(3, 298))
    # the fractional phase advances by 1 / s = 0.8 per output: three outputs
    # in two pushes leave it at 2.4 - 2
    r.reset()
    assert r.push(1, 0.25).size + r.push(1, 0.25).size == 3
    assert r.get_ctrl_acc() == pytest.approx(0.4, abs=1e-9)
    r.destroy()


def test_timing_control_owed(rs):
    rng = np.random.default_rng(2)
    x = crandn(rng, 60)
    a, b = Rs(rs, 1.0), Rs(rs, 1.0)
    want = np.concatenate([a.push(v, 0.0) for v in x])
    # capacity 0: nothing written, the sample stored and owed
    got = [b.push(x[0], 0.0, cap=0)]
    assert got[0].size == 0
    assert struct.unpack_from("<i", b.state(), 16 + 20)[0] == 1  # owed
    got += [b.push(v, 0.0) for v in x[1:]]
    got = np.concatenate(got)
    # the stored sample was not lost: the owed output comes with the next
    # push (taken on the history as it is then), then the schedule is the same
    assert got.size == want.size
    assert np.array_equal(got[1:], want[1:])
    a.destroy()
    b.destroy()


def test_timing_control_splits_blob_and_max_out(rs):
    rng = np.random.default_rng(3)
    x = crandn(rng, 800)
    u = 0.3 * np.sin(np.arange(800) / 50.0) + 0.1 * rng.standard_normal(800)
    a = Rs(rs, 1.3)
    want = np.concatenate([a.push(x[i], u[i], cap=64) for i in range(x.size)])
    b = Rs(rs, 1.3)
    cuts = np.sort(rng.choice(np.arange(1, x.size), 30, replace=False))
    parts, blob = [], None
    for k, (bx, bu) in enumerate(zip(np.split(x, cuts), np.split(u, cuts))):
        parts.append(b.ctrl(bx, bu))
        if k == 10:
            blob, done, i_cut = b.state(), sum(p.size for p in parts), cuts[10]
    assert np.array_equal(np.concatenate(parts), want)
    c = Rs(rs, 1.3)
    assert c.set(blob) == 0
    assert np.array_equal(c.ctrl(x[i_cut:], u[i_cut:]), want[done:])
    # a control asking for outputs without end
    assert c.execute_ctrl_push_max_out(2.0 ** 40) == SIZE_MAX
    assert c.execute_ctrl_push_max_out(0.0) >= 1
    # a block call stopped by its capacity: the inputs it used are known
    # beforehand, and feeding the rest again continues the stream (with one
    # output per push exactly; with more, an output of a time step cut by the
    # capacity is taken at the next push, on the history as it is then)
    for rate, uu, exact in [(1.0, np.zeros_like(u), True), (1.3, u, False)]:
        ref = Rs(rs, rate)
        want = np.concatenate([ref.push(x[i], uu[i], cap=64) for i in range(x.size)])
        d = Rs(rs, rate)
        parts, i = [], 0
        while i < x.size:
            cap = int(rng.integers(0, 6))
            used = d.execute_ctrl_inputs_used(np.ascontiguousarray(uu[i:]).ctypes.data, x.size - i, cap)
            parts.append(d.ctrl(x[i:], uu[i:], cap=cap))
            assert parts[-1].size <= cap
            i += used
        got = np.concatenate(parts)
        # (an output of the last time step may still be owed)
        assert want.size - 1 <= got.size <= want.size
        if exact:
            assert np.array_equal(got, want)
        ref.destroy()
        d.destroy()
    for h in (a, b, c):
        h.destroy()


def test_set_rate_switch_keeps_history(rs):
    r = Rs(rs, 0.5)
    c = np.complex64(0.4 + 0.3j)
    r(np.full(200, c))
    r.set_rate(2.0)
    assert r.get_rate() == 2.0
    y = r(np.full(4, c))
    # continues on the constant history, no ramp up from zeros
    assert np.max(np.abs(y / c - 1)) < 1e-3
    r.set_rate(math.nan)  # invalid: ignored
    r.set_rate(0.0)
    assert r.get_rate() == 2.0
    r.destroy()


def test_create_refusals_and_custom_bank(rs):
    bank = np.ones((4, 3), np.float32)
    for P, T, b, rate in [(3, 3, bank, 1.0), (0, 3, bank, 1.0), (4, 0, bank, 1.0), (4, 3, None, 1.0),
                          (4, 3, bank, 0.0), (4, 3, bank, -1.0), (4, 3, bank, math.nan), (4, 3, bank, math.inf),
                          (4, 3, bank, 2.0 ** -33), (4, 3, bank, 2.0 ** 32), (2 ** 33, 3, bank, 1.0)]:
        arg = b.ctypes.data if b is not None else None
        assert not rs["create_custom"](P, T, arg, rate), (P, T, rate)
    for rate in (0.0, -2.0, math.nan, math.inf, 2.0 ** 32, 2.0 ** -40):
        assert not rs["create"](rate)
    rs["destroy"](None)
    # a custom bank of 4 phases: rate 4 visits rows 0..3 in turn
    cb = np.arange(12, dtype=np.float32).reshape(4, 3)
    r = Rs(rs, 4.0, bank=cb)
    assert r.get_num_phases() == 4 and r.get_num_taps() == 3 and r.dc_gain() == 3.0
    y = r(np.array([1, 0, 0], np.complex64))
    assert np.array_equal(y[4:8].real, cb[:, 0]) and np.array_equal(y[8:12].real, cb[:, 1])
    # one phase: row 0 always; T = 1: no carry
    one = Rs(rs, 0.5, bank=np.array([[2.0]], np.float32))
    assert one.state_bytes() == 40 + 16 + 8
    assert np.allclose(one(np.ones(10, np.complex64)), 2.0)
    r.destroy()
    one.destroy()


def test_blob_layout_and_refusals(rs):
    r = Rs(rs, 0.7)
    rng = np.random.default_rng(4)
    r(crandn(rng, 77))
    blob = r.state()
    assert len(blob) == 40 + 16 * 32 + 8 * 19 + 8 * 18
    assert blob[:4] == b"RSMP" and struct.unpack_from("<HBBI", blob, 4) == (2, 1, 0, len(blob))
    other = Rs(rs, 0.7)
    keep = other.state()
    for off, val in [(2, ord("x")), (4, 3), (6, 0), (8, 0)]:
        bad = bytearray(blob)
        bad[off] = val
        assert other.set(bytes(bad)) == -4
    for off, val in [(20, 32), (32, -1), (36, -5)]:  # ring position, skip, owed
        bad = bytearray(blob)
        struct.pack_into("<q" if off == 20 else "<i", bad, off, val)
        assert other.set(bytes(bad)) == -4
    assert other.state() == keep
    custom = Rs(rs, 0.7, bank=np.ones((8, 19), np.float32))
    assert custom.set(blob) == 0  # same L and T
    small = Rs(rs, 0.7, bank=np.ones((8, 5), np.float32))
    assert small.set(blob) == -4
    for h in (r, other, custom, small):
        h.destroy()
