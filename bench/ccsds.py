"""CCSDS TM coding: Reed-Solomon (255,223) encode, clean and 16-error decode,
the (171, 133) convolutional encoder and whole TM frames, each against the
plain NumPy/Python references of the tests, in one run. Targets: RS encode
>= 100 MB/s, clean decode >= 150 MB/s, <= 30 us per 16-error codeword,
convolutional >= 300 Mbit/s, full frames >= 50 Mbit/s.

    PYTHONPATH=<stage> python3 bench/ccsds.py
"""
import ctypes as C
import os
import sys

import numpy as np

sys.path[:0] = [os.path.join(os.path.dirname(__file__), "..", "tests"),
                os.path.join(os.path.dirname(__file__), "..", "tests", "kelvo")]

import halvex.kelvo  # noqa: E402
from ccsds_native import (Ccsds, FrameCfg, RsStats, ccsds_parity_ref, conv_ref, lfsr_bits,  # noqa: E402
                          ASM_BITS)
from wfm import best  # noqa: E402


def row(label, ours, peer, unit, target):
    ratio = f"{ours / peer:8.1f}x" if peer else f"{'':>9}"
    print(f"{label:<34} {ours:12.2f} {peer or float('nan'):12.4f} {unit:<12} {ratio}   target {target}")


def frame_ref(data, depth):
    par = [ccsds_parity_ref(data[i::depth]) for i in range(depth)]
    bits = np.unpackbits(np.concatenate([data, np.stack(par, axis=1).reshape(-1)]))
    bits ^= lfsr_bits(0x10004, 0x38E3, 17, len(bits))
    return conv_ref(np.concatenate([ASM_BITS, bits]), (0o171, 0o133), 7, 2)


def main():
    cc = Ccsds(C.CDLL(halvex.kelvo.__file__))
    rng = np.random.default_rng(1)
    addr = lambda a: a.ctypes.data  # noqa: E731
    print(f"{'case':<34} {'halvex':>12} {'Python ref':>12} {'unit':<12} {'ratio':>9}")

    # RS encode, depth 5 (1115 data bytes)
    enc = C.CDLL(halvex.kelvo.__file__).ccsds_tm_rs_encode_block
    enc.restype, enc.argtypes = C.c_uint64, [C.c_void_p, C.c_uint32, C.c_void_p]
    data = rng.integers(0, 256, 223 * 5, dtype=np.uint8)
    blk = np.zeros(255 * 5, np.uint8)
    pd, pb = addr(data), addr(blk)
    t = best(lambda: enc(pd, 5, pb))
    one = data[:223].copy()
    tp = best(lambda: ccsds_parity_ref(one), 0.2)
    row("RS(255,223) encode, I = 5", len(data) / t / 1e6, 223 / tp / 1e6, "MB/s data", ">= 100")

    dec = C.CDLL(halvex.kelvo.__file__).ccsds_tm_rs_decode_block
    dec.restype, dec.argtypes = C.c_uint64, [C.c_void_p, C.c_uint32, C.c_void_p]
    st = RsStats()
    pst = C.addressof(st)
    t = best(lambda: dec(pb, 5, pst))
    assert st.failed_blocks == 0 and st.corrected_blocks == 0
    tp = best(lambda: np.array_equal(ccsds_parity_ref(one), one[:32]), 0.2)
    row("RS clean decode, I = 5", len(blk) / t / 1e6, 255 / tp / 1e6, "MB/s block", ">= 150")

    # 16 symbol errors in each of 8 codewords, restored before every call
    data8 = rng.integers(0, 256, 223 * 8, dtype=np.uint8)
    clean8 = np.zeros(255 * 8, np.uint8)
    enc(addr(data8), 8, addr(clean8))
    bad8 = clean8.copy()
    for i in range(8):
        pos = rng.choice(255, 16, replace=False)
        idx = np.where(pos < 223, pos * 8 + i, 223 * 8 + (pos - 223) * 8 + i)
        bad8[idx] ^= rng.integers(1, 256, 16, dtype=np.uint8)
    work = bad8.copy()
    pw, pbad = addr(work), addr(bad8)

    def fix():
        C.memmove(pw, pbad, len(work))
        dec(pw, 8, pst)

    t = best(fix)
    assert st.corrected_blocks == 8 and st.corrected_symbols == 128 and np.array_equal(work, clean8)
    row("RS decode, 16 errors", t / 8 * 1e6, None, "us/codeword", "<= 30")

    # convolutional code
    conv = C.CDLL(halvex.kelvo.__file__).conv_encode
    conv.restype = C.c_uint64
    conv.argtypes = [C.c_void_p, C.c_void_p, C.c_void_p, C.c_uint64, C.c_void_p, C.c_uint64]
    u = rng.integers(0, 2, 1 << 20, dtype=np.uint8)
    out = np.zeros(2 * len(u), np.uint8)
    state = C.c_uint32(0)
    ps, pp, pu, po = C.addressof(state), C.addressof(cc.CONV), addr(u), addr(out)
    t = best(lambda: conv(ps, pp, pu, len(u), po, len(out)))
    tp = best(lambda: conv_ref(u, (0o171, 0o133), 7, 2), 0.2)
    row("conv (171,133) encode", len(u) / t / 1e6, len(u) / tp / 1e6, "Mbit/s in", ">= 300")

    # whole frames: RS I = 5, randomized, ASM, convolutional code
    fe = C.CDLL(halvex.kelvo.__file__).ccsds_tm_frame_encode
    fe.restype = C.c_uint64
    fe.argtypes = [C.c_void_p, C.c_void_p, C.c_void_p, C.c_uint64, C.c_void_p, C.c_uint64]
    cfg = FrameCfg(5, 1, 1, 1)
    n = cc.frame_layout(C.byref(cfg), len(data), None)
    fout = np.zeros(n, np.uint8)
    pc, pf = C.addressof(cfg), addr(fout)
    t = best(lambda: fe(pc, None, pd, len(data), pf, n))
    assert np.array_equal(fout, frame_ref(data, 5))
    tp = best(lambda: frame_ref(data, 5), 0.2)
    row("frame encode, I = 5, all layers", 8 * len(data) / t / 1e6, 8 * len(data) / tp / 1e6, "Mbit/s data", ">= 50")


if __name__ == "__main__":
    main()
