"""Waveform synthesis: PN generation against scipy.signal.max_len_seq, chip
generation and symbol spreading against their NumPy forms, in one run. The
native calls get their pointers ready-made, so the figures compare the work
and not Python's attribute look-ups.

    PYTHONPATH=<stage> python3 bench/wfm.py
"""
import ctypes as C
import sys
import timeit

import numpy as np
from scipy.signal import max_len_seq

import halvex.kelvo
from halvex.testsignal import _U8 as U8, _Frame as Frame, _Part as Part


def best(fn, target=0.3):
    """Best time of one call, in seconds."""
    n = 1
    while True:
        t = timeit.timeit(fn, number=n)
        if t > 0.05:
            break
        n *= 2
    reps = max(3, int(target / t))
    return min(timeit.repeat(fn, number=n, repeat=min(reps, 7))) / n


def row(label, n, ours, peer, unit):
    print(f"{label:<34} {n / ours / 1e6:10.1f} {n / peer / 1e6:10.1f} {unit:<8} {peer / ours:7.1f}x")


def main():
    k = C.CDLL(halvex.kelvo.__file__)
    k.pn_create.restype = C.c_void_p
    k.pn_create.argtypes = [C.c_uint64, C.c_uint64, C.c_uint32, C.c_int32]
    k.pn_generate.restype = C.c_size_t
    k.pn_generate.argtypes = [C.c_void_p, C.c_size_t, C.c_void_p, C.c_size_t]
    k.pn_reset.argtypes = k.pn_destroy.argtypes = [C.c_void_p]
    k.wfm_default_pn_poly.restype = C.c_uint64
    k.wfm_frame_kelvo_chips.restype = C.c_uint64
    k.wfm_frame_kelvo_chips.argtypes = [C.POINTER(Frame), C.c_void_p, C.c_uint64, C.c_uint64, C.c_void_p, C.c_uint64,
                                        C.c_void_p, C.c_uint64]
    k.wfm_cont_kelvo_chips.restype = C.c_uint64
    k.wfm_cont_kelvo_chips.argtypes = [C.c_void_p, C.c_uint64, C.c_void_p, C.c_uint64, C.c_uint64, C.c_void_p,
                                       C.c_double]
    k.wfm_kelvo_spread.restype = C.c_uint64
    k.wfm_kelvo_spread.argtypes = [C.c_void_p, C.c_uint64, C.c_void_p, C.c_uint64, C.c_void_p]

    print(f"{'case':<34} {'halvex M/s':>10} {'peer M/s':>10} {'unit':<8} {'ratio':>8}")
    # PN: a whole m-sequence, both forms, against SciPy's generator.
    for d in (10, 16, 20):
        n = (1 << d) - 1
        taps = [j + 1 for j in range(d - 1) if (k.wfm_default_pn_poly(d) >> j) & 1]
        peer = best(lambda: max_len_seq(d, taps=taps))
        out = np.empty(n, np.uint8)
        o = out.ctypes.data
        for form, name in ((0, "Galois"), (1, "Fibonacci")):
            h = k.pn_create(k.wfm_default_pn_poly(d), 1, d, form)

            def run():
                k.pn_reset(h)
                k.pn_generate(h, n, o, n)
            row(f"PN degree {d} {name}", n, best(run), peer, "bits/s")
            k.pn_destroy(h)

    # Burst chips: preamble code repeated, then the data code XOR each frame bit.
    rng = np.random.default_rng(0)
    for n_bits, code_len in ((256, 127), (1000, 1023), (4000, 31)):
        acq = rng.integers(0, 2, 1023).astype(np.uint8)
        code = rng.integers(0, 2, code_len).astype(np.uint8)
        frame = rng.integers(0, 2, n_bits).astype(np.uint8)
        f = Frame(crc=0)
        f.payload = Part(kind=0, len=n_bits, data=frame.ctypes.data_as(U8))
        n = 1023 * 4 + code_len * n_bits
        out = np.empty(n, np.uint8)

        fb, a, c, o = C.byref(f), acq.ctypes.data, code.ctypes.data, out.ctypes.data

        def ours():
            k.wfm_frame_kelvo_chips(fb, a, 1023, 4, c, code_len, o, n)

        def peer():
            return np.concatenate([np.tile(acq, 4), (code[None, :] ^ frame[:, None]).ravel()])
        ours()
        assert np.array_equal(out, peer())
        row(f"burst chips {n_bits} x {code_len}", n, best(ours), best(peer), "chips/s")

    # Continuous chips: code XOR the data bit of floor(i / cpb).
    for cpb in (49.0, 10.23):
        code = rng.integers(0, 2, 1023).astype(np.uint8)
        data = rng.integers(0, 2, 977).astype(np.uint8)
        n = 1 << 20
        out = np.empty(n, np.uint8)
        c, dp, o = code.ctypes.data, data.ctypes.data, out.ctypes.data

        def ours():
            k.wfm_cont_kelvo_chips(c, 1023, dp, 977, n, o, cpb)

        def peer():
            i = np.arange(n)
            return (code[i % 1023] ^ data[np.floor(i / cpb).astype(np.int64) % 977]) & 1
        ours()
        assert np.array_equal(out, peer())
        row(f"continuous chips cpb {cpb}", n, best(ours), best(peer), "chips/s")

    # Spreading complex symbols by a chip sequence.
    for n_sym, n_chips in ((100, 127), (1000, 1023), (20000, 31)):
        sym = (rng.standard_normal(n_sym) + 1j * rng.standard_normal(n_sym)).astype(np.complex64)
        chips = rng.integers(0, 2, n_chips).astype(np.uint8)
        out = np.empty(n_sym * n_chips, np.complex64)
        sp, c, o = sym.ctypes.data, chips.ctypes.data, out.ctypes.data

        def ours():
            k.wfm_kelvo_spread(sp, n_sym, c, n_chips, o)

        def peer():
            return np.outer(sym, (1 - 2 * chips.astype(np.float32))).ravel()
        ours()
        assert np.array_equal(out, peer())
        row(f"spread {n_sym} x {n_chips}", n_sym * n_chips, best(ours), best(peer), "chips/s")
    print("ratio: peer time / halvex time (higher is better)")


if __name__ == "__main__":
    sys.exit(main())
