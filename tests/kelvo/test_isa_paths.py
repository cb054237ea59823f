"""Kernels dispatched by instruction set give the same bits on every path:
a child process forced to the baseline path (HALVEX_ISA=baseline) and one on
the best path this machine has compute the same outputs and state blobs."""
import os
import subprocess
import sys

CHILD = r"""
import ctypes as C, sys, numpy as np, halvex.kelvo as k
L = C.CDLL(k.__file__)
vp, sz = C.c_void_p, C.c_size_t
def fn(name, res, *args):
    f = getattr(L, name); f.restype = res; f.argtypes = list(args); return f
rng = np.random.default_rng(5)
out = []
# fused mixer
lo_create = fn("lo_create", vp, C.c_double)
lo_mix = fn("lo_mix", sz, vp, vp, sz, vp, sz)
for f, n in [(0.0123, 4099), (-0.377, 17), (0.25, 8)]:
    x = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
    y = np.zeros(n, np.complex64)
    lo_mix(lo_create(f), x.ctypes.data, n, y.ctypes.data, n)
    out.append(y.tobytes().hex())
# Costas loop, updated every sample and every 8 samples, with the FLL assist
cs_create = fn("costas_create", vp, C.c_uint64, C.c_double, C.c_double, C.c_double, C.c_double)
cs_steps = fn("costas_steps", sz, vp, vp, sz, vp, sz)
cs_bytes = fn("costas_state_bytes", sz, vp)
cs_state = fn("costas_get_state", None, vp, vp)
t = np.arange(20000)
x = (np.exp(2j * np.pi * (0.0021 * t + 0.3)) * np.sign(np.sin(t / 37.0) + 0.1)
     + 0.3 * (rng.standard_normal(t.size) + 1j * rng.standard_normal(t.size))).astype(np.complex64)
for period, bn, fll in [(1, 0.01, 0.0), (8, 0.02, 0.005)]:
    c = cs_create(period, bn, 0.707, 0.002, fll)
    y = np.zeros(x.size, np.complex64)
    m = cs_steps(c, x.ctypes.data, x.size, y.ctypes.data, y.size)
    b = C.create_string_buffer(cs_bytes(c)); cs_state(c, b)
    out.append(y[:m].tobytes().hex() + b.raw.hex())
sys.stdout.write(",".join(out))
"""


def run(isa):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("HALVEX_ISA", None)
    if isa:
        env["HALVEX_ISA"] = isa
    r = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return r.stdout.split(",")


def test_baseline_and_best_paths_give_the_same_bits():
    base, best = run("baseline"), run(None)
    assert len(base) == 5
    for i, (a, b) in enumerate(zip(base, best)):
        assert a == b, i
