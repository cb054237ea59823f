"""halvex's streaming objects against GNU Radio 3.10 blocks, liquid-dsp and
SciPy in one run, as ratios (peer time / halvex time: above 1 halvex is
faster). Every figure is the best of several runs of many calls on one block
of 16384 samples held in cache, timed in C; pin the run to one core and
repeat it to see the spread:

    PYTHONPATH=<stage> taskset -c 3 python3 bench/peers.py [--install-peers]

GNU Radio kernels (fir_filter_ccf, rotator) are called directly; blocks
whose work needs the scheduler (costas_loop_cc, rational_resampler_ccf) run
in a flowgraph less the same flowgraph without them. The GNU Radio columns
need the Debian packages gnuradio and gnuradio-dev, the liquid-dsp ones
libliquid-dev (--install-peers installs them with apt-get); a missing peer
prints n/a. FFTs: bench/fft.py; threads=: bench/threads.py.
"""
import ctypes as C
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import scipy.signal as ss

import halvex.kelvo as kelvo

HERE = os.path.dirname(os.path.abspath(__file__))
N = 16384
CALLS = 64
REPS = 7
HB = np.array([0.001579053234308958, -0.004675773438066244, 0.010443178936839104, -0.020174624398350716,
               0.035798925906419754, -0.06086637079715729, 0.10411340743303299, -0.19753780961036682,
               0.6316009163856506], np.float32)


def build(src, libs, cc, flags=()):
    so = os.path.join(tempfile.mkdtemp(), os.path.basename(src) + ".so")
    r = subprocess.run([cc, "-O2", "-shared", "-fPIC", *flags, "-o", so, os.path.join(HERE, src), *libs],
                       capture_output=True, text=True)
    return C.CDLL(so) if r.returncode == 0 else None


def pkg_libs(*pkgs):
    if not shutil.which("pkg-config"):
        return None
    r = subprocess.run(["pkg-config", "--cflags", "--libs", *pkgs], capture_output=True, text=True)
    return r.stdout.split() if r.returncode == 0 else None


def peers():
    pt = build("peer_timer.c", ["-lliquid"], "cc")
    if pt is None:  # without liquid-dsp: the halvex timer alone
        pt = build("peer_timer.c", [], "cc", ["-DNO_LIQUID"])
    gr_flags = pkg_libs("gnuradio-filter", "gnuradio-blocks", "gnuradio-digital")
    gr = build("gr_peers.cpp", gr_flags, "c++", ["-std=c++17"]) if gr_flags else None
    d, vp, cf = C.c_double, C.c_void_p, C.POINTER(C.c_float)
    pt.hx_block.restype = d
    pt.hx_block.argtypes = [vp, vp, vp, C.c_long, vp, C.c_size_t, C.c_long, C.c_int]
    pt.hx_steps_then_multiply.restype = d
    pt.hx_steps_then_multiply.argtypes = [vp, vp, vp, C.c_long, vp, vp, C.c_long, C.c_int]
    if hasattr(pt, "lq_firdecim"):
        for name, args in [("lq_firdecim", [vp, C.c_int, C.c_int, vp, C.c_long, vp, C.c_long, C.c_int]),
                           ("lq_mix", [d, vp, C.c_long, vp, C.c_long, C.c_int]),
                           ("lq_msresamp", [d, vp, C.c_long, vp, C.c_long, C.c_int])]:
            getattr(pt, name).restype = d
            getattr(pt, name).argtypes = args
    if gr is not None:
        for name, args in [("gr_fir_decim", [vp, C.c_int, C.c_int, C.c_long, C.c_int]),
                           ("gr_rotator", [d, C.c_long, C.c_int]),
                           ("gr_costas", [d, C.c_long, C.c_int]),
                           ("gr_rational", [C.c_int, C.c_long, C.c_int])]:
            getattr(gr, name).restype = d
            getattr(gr, name).argtypes = args
    return pt, gr


def kelvo_lib():
    L = C.CDLL(kelvo.__file__)
    vp, sz = C.c_void_p, C.c_size_t
    for name, res, args in [
        ("fir_create_real", vp, [vp, C.c_uint64]),
        ("fir_decim_create_real", vp, [vp, C.c_uint64, C.c_uint32]),
        ("cic_create", vp, [C.c_uint32]),
        ("hbdecim_create", vp, [C.c_uint64, vp]),
        ("RateConverter_create", vp, [C.c_int32, C.c_double]),
        ("RateConverter_execute_max_out", sz, [vp, sz]),
        ("lo_create", vp, [C.c_double]),
        ("costas_create", vp, [C.c_uint64, C.c_double, C.c_double, C.c_double, C.c_double]),
    ]:
        fn = getattr(L, name)
        fn.restype, fn.argtypes = res, args
    return L


PEER_PACKAGES = ["gnuradio", "gnuradio-dev", "libliquid-dev"]


def install_peers():
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    subprocess.run(sudo + ["apt-get", "-o", "DPkg::Lock::Timeout=600", "install", "-y", *PEER_PACKAGES], check=True)


def main():
    if "--install-peers" in sys.argv[1:]:
        install_peers()
    pt, gr = peers()
    L = kelvo_lib()
    rng = np.random.default_rng(0)
    x = (0.5 * (rng.standard_normal(N) + 1j * rng.standard_normal(N))).astype(np.complex64)
    xh = np.concatenate([x, x[:4096]])  # with room for peers that read history in the input
    out = np.empty(N + 64, np.complex64)

    def ours(fn, obj, cap=N + 64):
        return pt.hx_block(C.cast(fn, C.c_void_p), obj, x.ctypes.data, N, out.ctypes.data, cap, CALLS, REPS)

    lq = hasattr(pt, "lq_firdecim")

    def lq_fir(taps, D):
        t = np.ascontiguousarray(taps, np.float32)
        return pt.lq_firdecim(t.ctypes.data, t.size, D, x.ctypes.data, N, out.ctypes.data, CALLS, REPS) if lq else None

    def gr_fir(taps, D):
        t = np.ascontiguousarray(taps, np.float32)
        return gr.gr_fir_decim(t.ctypes.data, t.size, D, N, REPS * 4) if gr else None

    rows = []

    # FIR, real taps, every output
    taps = (rng.standard_normal(32) / 32).astype(np.float32)
    f = L.fir_create_real(taps.ctypes.data, 32)
    rows.append(("FIR 32 taps", ours(L.fir_execute, f),
                 [("GR fir_filter_ccf", gr_fir(taps, 1)), ("liquid firdecim", lq_fir(taps, 1))]))

    # decimating FIR D = 4, 128 taps
    taps = ss.firwin(128, 0.2).astype(np.float32)
    f = L.fir_decim_create_real(taps.ctypes.data, 128, 4)
    rows.append(("decimating FIR 128 taps, D=4", ours(L.fir_decim_execute, f),
                 [("GR fir_filter_ccf(4)", gr_fir(taps, 4)), ("liquid firdecim", lq_fir(taps, 4))]))

    # CIC order 4 against a decimating FIR as long as its impulse response
    for R in (8, 64):
        c = L.cic_create(R)
        taps = ss.firwin(4 * R, 0.8 / R).astype(np.float32)
        rows.append((f"CIC R={R}", ours(L.cic_decimate, c),
                     [(f"GR fir_filter_ccf({R}) {4 * R}t", gr_fir(taps, R)), ("liquid firdecim", lq_fir(taps, R))]))

    # half-band decimator against the same 35-tap filter decimating by 2
    h35 = np.zeros(35, np.float32)
    h35[17] = 0.5
    for t in range(9):
        h35[2 * t] = h35[34 - 2 * t] = HB[t] / 2
    full = np.concatenate([HB, HB[::-1], [0.0]]).astype(np.float32)
    hb = L.hbdecim_create(19, full.ctypes.data)
    rows.append(("half-band /2 (35 taps)", ours(L.hbdecim_execute, hb),
                 [("GR fir_filter_ccf(2)", gr_fir(h35, 2)), ("liquid firdecim", lq_fir(h35, 2))]))

    # rate converter
    for D in (4, 10):
        rc = L.RateConverter_create(0, 1.0 / D)
        rows.append((f"RateConverter 1/{D}", ours(L.RateConverter_execute, rc),
                     [("GR rational_resampler", gr.gr_rational(D, 1 << 18, REPS) if gr else None),
                      ("liquid msresamp", pt.lq_msresamp(1.0 / D, x.ctypes.data, N, out.ctypes.data, CALLS, REPS)
                       if lq else None)]))

    # mixing: x exp(j phase)
    rad = 0.0123 * 2 * np.pi
    lo = L.lo_create(0.0123)
    rows.append(("mixing (lo_mix)", ours(L.lo_mix, lo),
                 [("GR rotator_cc", gr.gr_rotator(rad, N, REPS * 8) if gr else None),
                  ("liquid nco mix", pt.lq_mix(rad, x.ctypes.data, N, out.ctypes.data, CALLS, REPS) if lq else None)]))

    tmp = np.empty(N, np.complex64)
    rows.append(("mixing, lo_steps then multiply",
                 pt.hx_steps_then_multiply(C.cast(L.lo_steps, C.c_void_p), lo, x.ctypes.data, N, out.ctypes.data,
                                           tmp.ctypes.data, CALLS, REPS),
                 [("GR rotator_cc", gr.gr_rotator(rad, N, REPS * 8) if gr else None), ("liquid nco mix", None)]))

    # Costas loop updated every sample
    cs = L.costas_create(1, 0.01, 0.707, 0.0, 0.0)
    rows.append(("Costas, every sample", ours(L.costas_steps, cs),
                 [("GR costas_loop_cc", gr.gr_costas(0.01, 1 << 18, REPS) if gr else None), ("liquid", None)]))

    print(f"ns per input sample, block {N}; (ratio) = peer time / halvex time, higher is better")
    for label, t, ps in rows:
        cells = [f"{label:<32} {t:7.3f}"]
        for name, v in ps:
            cells.append(f"{name:>28} {v:7.3f} ({v / t:5.2f}x)" if v else f"{name:>28} {'n/a':>7} {'':8}")
        print("  ".join(cells))
    if gr is None:
        print("GNU Radio not found (apt-get install gnuradio gnuradio-dev): its columns are n/a")


if __name__ == "__main__":
    sys.exit(main())
