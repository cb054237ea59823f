"""Viterbi decoding of the CCSDS K = 7 rate-1/2 code next to libfec's
portable viterbi27 (the same 8-bit symbols, 1 Mbit frames, one core, one
run): decoded Mbit/s and the ratio, for each instruction set of ours and for
float LLRs; then the punctured rates. Goals: >= 100 Mbit/s and >= 4x libfec.

    PYTHONPATH=<stage> python3 bench/viterbi.py
"""
import ctypes as C
import os
import sys

import numpy as np

sys.path[:0] = [os.path.join(os.path.dirname(__file__), "..", "tests"),
                os.path.join(os.path.dirname(__file__), "..", "tests", "kelvo")]

import halvex.kelvo  # noqa: E402
from ccsds_native import Ccsds, ptr  # noqa: E402
from viterbi_native import PUNCT, LibFec, Viterbi, fptr, to_u8  # noqa: E402
from wfm import best  # noqa: E402


def main():
    lib = C.CDLL(halvex.kelvo.__file__)
    cc, vt = Ccsds(lib), Viterbi(lib)
    fec = LibFec()
    rng = np.random.default_rng(1)
    nbits = 1 << 20
    u = rng.integers(0, 2, nbits, dtype=np.uint8)
    sym, _ = cc.conv(np.concatenate([u, np.zeros(6, np.uint8)]))
    llr = ((1 - 2.0 * sym) * 2 + rng.normal(0, 1.4, len(sym))).astype(np.float32)  # Es/N0 about 0 dB
    soft = to_u8(llr, 12.0)

    h = fec.create(nbits)
    packed = np.zeros(nbits // 8, np.uint8)
    pp, ps = ptr(packed), ptr(soft)

    def run_fec():
        fec.init(h, 0)
        fec.update(h, ps, nbits + 6)
        fec.chainback(h, pp, nbits, 0)

    t_fec = best(run_fec)
    theirs = np.unpackbits(packed)
    fec_rate = nbits / t_fec / 1e6
    print(f"{'decoder':<36} {'Mbit/s':>9} {'libfec':>9} {'ratio':>7}   errors vs libfec's")
    print(f"{'libfec viterbi27 (portable)':<36} {fec_rate:9.1f}")
    out = np.zeros(nbits + 4096, np.uint8)
    po = ptr(out)
    for quantized, name in [(1, "8-bit"), (0, "float")]:
        x = soft if quantized else llr
        px = ptr(x) if quantized else fptr(x)
        dec = vt.decode_u if quantized else vt.decode_f
        for isa, iname in [(2, "avx2"), (1, "sse2"), (0, "scalar")]:
            v = vt.make(cc.CONV, quantized=quantized)
            if vt.set_isa(v, isa) != 0:
                vt.destroy(v)
                continue

            def run():
                vt.start_state(v, 0)
                got = dec(v, px, len(x), po, len(out))
                vt.flush_(v, 0, C.cast(C.byref(C.c_uint8.from_buffer(out, got)), C.POINTER(C.c_uint8)),
                          len(out) - got)

            t = best(run)
            diff = int(np.count_nonzero(out[:nbits] != theirs))
            rate = nbits / t / 1e6
            print(f"{'halvex ' + name + ' ' + iname:<36} {rate:9.1f} {fec_rate:9.1f} {rate / fec_rate:6.1f}x   "
                  f"{diff} of {nbits} bits differ")
            vt.destroy(v)
    fec.delete(h)
    # punctured rates (float LLRs, the dispatched instruction set)
    for r in ("2/3", "3/4", "5/6", "7/8"):
        pat = np.array(PUNCT[r], np.uint8)
        v = vt.make(cc.CONV, punct=pat)
        x = llr[np.tile(pat.astype(bool), len(llr) // len(pat) + 1)[:len(llr)]]
        px = fptr(x)
        t = best(lambda: vt.decode_f(v, px, len(x), po, len(out)))
        print(f"{'halvex float rate ' + r:<36} {nbits / t / 1e6:9.1f}")
        vt.destroy(v)


if __name__ == "__main__":
    main()
