"""State blobs of the rate-conversion objects with random payloads under a
valid header: each is applied or refused (-4), and the object keeps running
safely either way (run under the sanitizer build too)."""
import ctypes

import numpy as np
import pytest

from hxtest import proto

c_size = ctypes.c_size_t
vp = ctypes.c_void_p

HB = np.array([0.0016, -0.0047, 0.0104, -0.0202, 0.0358, -0.0609, 0.1041, -0.1975, 0.6316, 0.6316], np.float32)


def make(L, kind):
    f = lambda name, res, *args: proto(L, name, res, *args)  # noqa: E731
    x = np.ones(64, np.complex64) * (0.3 + 0.1j)
    out = np.zeros(256, np.complex64)
    if kind == "fir":
        taps = np.ones(5, np.float32)
        h = f("fir_create_real", vp, vp, ctypes.c_uint64)(taps.ctypes.data, 5)
        run = lambda: f("fir_execute", c_size, vp, vp, c_size, vp)(h, x.ctypes.data, 64, out.ctypes.data)  # noqa: E731
    elif kind == "agc":
        h = f("agc_create", vp, ctypes.c_double, ctypes.c_double, ctypes.c_double)(0.0, 0.01, 0.5)
        run = lambda: f("agc_steps", None, vp, vp, vp, c_size)(h, x.ctypes.data, out.ctypes.data, 64)  # noqa: E731
    elif kind == "cic":
        h = f("cic_create", vp, ctypes.c_uint32)(4)
        run = lambda: f("cic_decimate", c_size, vp, vp, c_size, vp, c_size)(  # noqa: E731
            h, x.ctypes.data, 64, out.ctypes.data, 64)
    elif kind in ("hbdecim", "hbdecim_r2c"):
        h = f(kind + "_create", vp, ctypes.c_uint64, vp)(HB.size, HB.ctypes.data)
        run = lambda: f(kind + "_execute", c_size, vp, vp, c_size, vp, c_size)(  # noqa: E731
            h, x.ctypes.data, 63, out.ctypes.data, 64)
    else:
        rate = {"resamp_up": 2.5, "resamp_down": 0.3}[kind]
        h = f("resamp_create", vp, ctypes.c_double)(rate)
        ex = f("resamp_execute", c_size, vp, vp, c_size, vp, c_size)
        push = f("resamp_execute_ctrl_push", c_size, vp, vp, c_size, vp, ctypes.c_double)

        def run():
            ex(h, x.ctypes.data, 64, out.ctypes.data, 256)
            for u in (0.0, 0.5, -0.5):
                push(h, out.ctypes.data, 4, x.ctypes.data, u)
        kind = "resamp"
    assert h
    sb = f(kind + "_state_bytes", c_size, vp)
    gs = f(kind + "_get_state", None, vp, vp)
    ss = f(kind + "_set_state", ctypes.c_int, vp, vp)
    destroy = f(kind + "_destroy", None, vp)
    return h, run, sb, gs, ss, destroy


@pytest.mark.parametrize("kind", ["fir", "agc", "cic", "hbdecim", "hbdecim_r2c", "resamp_up", "resamp_down"])
def test_random_payloads_are_applied_or_refused_safely(kelvo_lib, kind):
    h, run, sb, gs, ss, destroy = make(kelvo_lib, kind)
    run()
    n = sb(h)
    good = ctypes.create_string_buffer(n)
    gs(h, good)
    rng = np.random.default_rng(len(kind))
    for trial in range(40):
        payload = rng.integers(0, 256, n - 16, dtype=np.uint8)
        if trial % 2:  # small values: counts and positions more often in range
            payload[rng.random(payload.size) < 0.8] = 0
        blob = good.raw[:16] + payload.tobytes()
        before = ctypes.create_string_buffer(n)
        gs(h, before)
        rc = ss(h, blob)
        assert rc in (0, -4)
        if rc == -4:
            after = ctypes.create_string_buffer(n)
            gs(h, after)
            assert after.raw == before.raw
        run()
    assert ss(h, good.raw) == 0
    destroy(h)
