"""Decimating FIR: output m is the full-rate FIR's output at input m D, the
very bits fir_execute gives there, for any split of the stream, in place, and
across a state restore."""
import ctypes as C

import numpy as np
import pytest
import scipy.signal

from hxtest import proto

vp, sz, u64, u32 = C.c_void_p, C.c_size_t, C.c_uint64, C.c_uint32


@pytest.fixture(scope="module")
def fd(kelvo_lib):
    L = kelvo_lib
    f = {n: proto(L, "fir_decim_" + n, r, *a) for n, r, a in [
        ("create", vp, (vp, u64, u32)), ("create_real", vp, (vp, u64, u32)), ("destroy", None, (vp,)),
        ("reset", None, (vp,)), ("execute", sz, (vp, vp, sz, vp, sz)), ("execute_max_out", sz, (vp, sz)),
        ("get_num_taps", u64, (vp,)), ("get_decim", u32, (vp,)), ("get_phase", u32, (vp,)),
        ("state_bytes", sz, (vp,)), ("get_state", None, (vp, vp)), ("set_state", C.c_int, (vp, vp))]}
    f["fir_create"] = proto(L, "fir_create", vp, vp, u64)
    f["fir_create_real"] = proto(L, "fir_create_real", vp, vp, u64)
    f["fir_execute"] = proto(L, "fir_execute", sz, vp, vp, sz, vp)
    f["fir_destroy"] = proto(L, "fir_destroy", None, vp)
    return f


class Dec:
    def __init__(self, fd, taps, D):
        self.f = fd
        self.taps = taps
        make = fd["create_real"] if taps.dtype == np.float32 else fd["create"]
        self.h = make(taps.ctypes.data, taps.size, D)
        assert self.h

    def __call__(self, x):
        x = np.ascontiguousarray(x, np.complex64)
        m = self.f["execute_max_out"](self.h, x.size)
        y = np.zeros(max(m, 1), np.complex64)
        got = self.f["execute"](self.h, x.ctypes.data, x.size, y.ctypes.data, m)
        assert got == m
        return y[:m]

    def run(self, x, sizes):
        out, i = [], 0
        for n in sizes:
            out.append(self(x[i:i + n]))
            i += n
        return np.concatenate(out)

    def state(self):
        b = C.create_string_buffer(self.f["state_bytes"](self.h))
        self.f["get_state"](self.h, b)
        return b.raw

    def __del__(self):
        self.f["destroy"](self.h)


def full_rate(fd, taps, x):
    make = fd["fir_create_real"] if taps.dtype == np.float32 else fd["fir_create"]
    h = make(taps.ctypes.data, taps.size)
    y = np.zeros_like(x)
    assert fd["fir_execute"](h, x.ctypes.data, x.size, y.ctypes.data) == x.size
    fd["fir_destroy"](h)
    return y


def random_sizes(rng, n):
    cuts = np.sort(rng.choice(np.arange(1, n), size=40, replace=False))
    return list(np.diff(np.concatenate([[0], cuts, [n]])))


# (complex taps, taps, D): one tap, fewer taps than D, D = 1, long filters
CASES = [(False, 1, 1), (False, 7, 2), (False, 128, 4), (True, 33, 3), (False, 5, 9), (True, 64, 16),
         (False, 40, 1), (True, 1, 5), (False, 300, 7)]


@pytest.mark.parametrize("cplx,T,D", CASES)
def test_kept_outputs_are_the_full_rate_filters_bits(fd, cplx, T, D):
    rng = np.random.default_rng(T * 100 + D)
    taps = rng.standard_normal(T).astype(np.float32)
    if cplx:
        taps = (taps + 1j * rng.standard_normal(T)).astype(np.complex64)
    n = 2000
    x = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
    want = full_rate(fd, taps, x)[::D]
    np.testing.assert_allclose(want, scipy.signal.lfilter(taps.astype(np.complex128), [1.0], x)[::D],
                               atol=1e-4 * np.sqrt(T))
    ref = Dec(fd, taps, D)
    assert ref.run(x, [n]).tobytes() == want.tobytes()
    blob = ref.state()
    for sizes in ([1] * n, random_sizes(rng, n), [D - 1 or 1] * (n // max(D - 1, 1)) + [n % max(D - 1, 1)]):
        sizes = [s for s in sizes if s]
        d = Dec(fd, taps, D)
        assert d.run(x, sizes).tobytes() == want.tobytes()
        assert d.state() == blob
    # in place, and restored halfway
    d = Dec(fd, taps, D)
    half = d.run(x, [777])
    assert d.f["get_phase"](d.h) == (-777) % D
    e = Dec(fd, taps, D)
    assert e.f["set_state"](e.h, d.state()) == 0
    z = x[777:].copy()
    m = e.f["execute"](e.h, z.ctypes.data, z.size, z.ctypes.data, z.size)
    assert np.concatenate([half, z[:m]]).tobytes() == want.tobytes() and e.state() == blob


def test_capacity_arguments_and_blob_checks(fd):
    taps = np.ones(4, np.float32)
    d = Dec(fd, taps, 3)
    x = np.arange(10, dtype=np.complex64)
    y = np.zeros(10, np.complex64)
    assert fd["execute_max_out"](d.h, 10) == 4 and fd["execute_max_out"](d.h, 0) == 0
    before = d.state()
    assert fd["execute"](d.h, x.ctypes.data, 10, y.ctypes.data, 3) == 0  # short capacity: nothing consumed
    assert d.state() == before
    for args in [(None, x.ctypes.data, 10, y.ctypes.data, 10), (d.h, None, 10, y.ctypes.data, 10),
                 (d.h, x.ctypes.data, 10, None, 10), (d.h, x.ctypes.data, 0, y.ctypes.data, 10)]:
        assert fd["execute"](*args) == 0
    assert d.state() == before
    assert fd["execute"](d.h, x.ctypes.data, 2, y.ctypes.data, 1) == 1 and fd["get_phase"](d.h) == 1
    blob = bytearray(d.state())
    assert len(blob) == 16 + 8 + 8 * 3
    for at, value in [(16, 2), (20, 3), (20, 0xFFFFFFFF)]:  # a D or a phase no filter of D 3 holds
        bad = bytearray(blob)
        bad[at:at + 4] = value.to_bytes(4, "little")
        assert fd["set_state"](d.h, bytes(bad)) == -4
    assert d.state() == bytes(blob)
    fd["reset"](d.h)
    assert fd["get_phase"](d.h) == 0 and fd["get_decim"](d.h) == 3 and fd["get_num_taps"](d.h) == 4
    for T, D in [(0, 2), (3, 0), (3, 65537)]:
        assert not fd["create_real"](taps.ctypes.data, T, D)
    assert not fd["create_real"](None, 3, 2) and not fd["create"](None, 3, 2)
