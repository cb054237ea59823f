"""Fused mixing (lo_mix): the oscillator's cos + j sin times the input, in one
pass, the very bits of lo_steps followed by the product in float32 (every
instruction-set path: test_isa_paths.py)."""
import ctypes as C

import numpy as np
import pytest

from hxtest import proto

vp, sz = C.c_void_p, C.c_size_t


@pytest.fixture(scope="module")
def lo(kelvo_lib):
    L = kelvo_lib
    return {
        "create": proto(L, "lo_create", vp, C.c_double),
        "destroy": proto(L, "lo_destroy", None, vp),
        "set_phase": proto(L, "lo_set_phase", None, vp, C.c_uint32),
        "get_phase": proto(L, "lo_get_phase", C.c_uint32, vp),
        "steps": proto(L, "lo_steps", sz, vp, sz, vp, sz),
        "mix": proto(L, "lo_mix", sz, vp, vp, sz, vp, sz),
        "mix_max_out": proto(L, "lo_mix_max_out", sz, vp, sz),
    }


def product(x, e):
    """x (c + j s) with lo_mix's float32 operations: re = xr c - xi s, im = xr s + xi c."""
    xr, xi, c, s = x.real, x.imag, e.real, e.imag
    return (xr * c - xi * s) + 1j * (xr * s + xi * c)


def reference(lo, f, phase, x):
    h = lo["create"](f)
    lo["set_phase"](h, phase)
    e = np.zeros(x.size, np.complex64)
    assert lo["steps"](h, x.size, e.ctypes.data, x.size) == x.size
    end = lo["get_phase"](h)
    lo["destroy"](h)
    return product(x, e).astype(np.complex64), end


# (frequency in cycles per sample, start phase, samples): lengths around the
# vector widths, negative and wrapping frequencies, a phase near the wrap
CASES = [(0.0123, 0, 1), (0.0123, 0, 3), (-0.25, 7, 4), (0.3711, 0xFFFFFF00, 5), (-0.49, 123456, 37),
         (1e-6, 0, 1000), (0.5, 0x80000000, 64), (7.77, 99, 4099)]


@pytest.mark.parametrize("f,phase,n", CASES)
def test_mix_is_steps_times_input(lo, f, phase, n):
    rng = np.random.default_rng(n)
    x = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64) * 100
    want, end = reference(lo, f, phase, x)
    h = lo["create"](f)
    lo["set_phase"](h, phase)
    y = np.zeros(n, np.complex64)
    assert lo["mix"](h, x.ctypes.data, n, y.ctypes.data, n) == n
    assert y.tobytes() == want.tobytes() and lo["get_phase"](h) == end
    # in place, split anywhere: the same bits and the same phase
    lo["set_phase"](h, phase)
    z = x.copy()
    cut = n // 3
    lo["mix"](h, z.ctypes.data, cut, z.ctypes.data, cut)
    rest = z[cut:]
    lo["mix"](h, rest.ctypes.data, rest.size, rest.ctypes.data, rest.size)
    assert z.tobytes() == want.tobytes() and lo["get_phase"](h) == end
    lo["destroy"](h)


def test_mix_capacity_and_null_arguments(lo):
    x = np.ones(10, np.complex64)
    want, _ = reference(lo, 0.1, 0, x[:6])
    h = lo["create"](0.1)
    y = np.full(10, 9, np.complex64)
    assert lo["mix"](h, x.ctypes.data, 10, y.ctypes.data, 6) == 6
    assert y[:6].tobytes() == want.tobytes() and np.all(y[6:] == 9)
    assert lo["get_phase"](h) == (6 * int(0.1 * 2**32)) % 2**32  # advanced over the samples written only
    assert lo["mix"](None, x.ctypes.data, 10, y.ctypes.data, 10) == 0
    assert lo["mix"](h, None, 10, y.ctypes.data, 10) == 0
    assert lo["mix"](h, x.ctypes.data, 10, None, 10) == 0
    assert lo["mix_max_out"](h, 12345) == 12345
    lo["destroy"](h)
