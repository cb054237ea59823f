"""TM frame decoding from soft symbols (RS I = 5, randomised, ASM, K = 7
rate-1/2 code: 20464 channel symbols per 1115-byte frame) at Es/N0 -1.1 dB
(Eb/N0 2.5 dB per information bit), one core: frames/s, channel symbols/s and
the multiple of a 2 Msym/s link's symbol rate. The Viterbi decoder alone on
the same symbols, and libfec's portable viterbi27, are shown for scale.

    PYTHONPATH=<stage> python3 bench/tm_frames.py
"""
import os
import sys
import time

import numpy as np

sys.path[:0] = [os.path.join(os.path.dirname(__file__), "..", "tests"),
                os.path.join(os.path.dirname(__file__), "..", "tests", "kelvo")]

from test_tm_frames import make_frames, soft  # noqa: E402
from viterbi_native import LibFec, have_libfec, to_u8  # noqa: E402

from halvex.dsp import TmFrameDecoder, TmFrameEncoder, ViterbiDecoder  # noqa: E402

LINK = 2e6


def timed(fn, reps=3):
    best = 1e9
    for _ in range(reps):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def main():
    rng = np.random.default_rng(1)
    n = 400
    enc = TmFrameEncoder(1115, rs_depth=5)
    llr = soft(enc.encode(make_frames(n, 1115, rng)), 2.5 + 10 * np.log10(223 / 255 / 2), rng)
    L = enc.frame_symbols
    got = []

    def frames():
        dec = TmFrameDecoder(1115, rs_depth=5)
        got[:] = dec.push(llr) + dec.flush()

    t = timed(frames)
    assert len(got) == n and all(r["frame_ok"] for r in got)
    rate = len(llr) / t
    print(f"{'stage':<34} {'frames/s':>10} {'Msym/s':>9} {'x 2 Msym/s link':>16}")
    print(f"{'TmFrameDecoder (float LLRs)':<34} {n / t:10.0f} {rate / 1e6:9.1f} {rate / LINK:15.1f}x")

    def viterbi():
        d = ViterbiDecoder()
        d.decode(llr)
        d.flush()

    t = timed(viterbi)
    print(f"{'ViterbiDecoder alone (float)':<34} {n / t:10.0f} {len(llr) / t / 1e6:9.1f} {len(llr) / t / LINK:15.1f}x")
    if have_libfec():
        fec = LibFec()
        q = to_u8(llr, 8.0)
        nb = len(q) // 2 - 6
        t = timed(lambda: fec.decode_frame(q, nb), 1)
        print(f"{'libfec viterbi27 alone (8-bit)':<34} {n / t:10.0f} {len(q) / t / 1e6:9.1f} {len(q) / t / LINK:15.1f}x")


if __name__ == "__main__":
    main()
