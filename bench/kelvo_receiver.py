"""KelvoReceiver throughput: tracking steps against real time at 6 Msps and
against a vectorised NumPy open-loop despreader (exp wipe-off, three
correlators, reshape-sum); searching against a NumPy FFT correlator per code
period. Prints ratios.

    PYTHONPATH=<stage> python3 bench/kelvo_receiver.py
"""
import time

import numpy as np

from halvex import kelvo
from halvex import testsignal as ts

CODE = ts.gold(10, 3)
CHIP_RATE, SPC, SYM_RATE = 3e6, 2, 2100.0
FS = CHIP_RATE * SPC
B = len(CODE) * SPC


def best(f, reps=3):
    t = []
    for _ in range(reps):
        t0 = time.perf_counter()
        f()
        t.append(time.perf_counter() - t0)
    return min(t)


def main():
    secs = 1.0
    n = int(secs * FS) // B * B
    syms = 1.0 - 2.0 * np.random.default_rng(1).integers(0, 2, 4000)
    x = ts.continuous(CODE, n, chip_rate=CHIP_RATE, spc=SPC, symbol_rate=SYM_RATE, symbols=syms, doppler_hz=50.0,
                      chip0=100.3, cn0_dbhz=50.0, seed=3)

    # tracking: acquire first (past the hand-off's frequency estimate, 128 code periods in
    # builds that have one), then time the steps over the stream; carrier-aided too where
    # the build takes carrier_freq_hz
    def tracker(**kw):
        r = kelvo.KelvoReceiver(CODE, chip_rate=CHIP_RATE, symbol_rate=SYM_RATE, spc=SPC, cn0_dbhz=50.0, **kw)
        r.steps(x[:300 * B])
        assert r.tracking == 1
        blob = r.get_state()

        def track():
            r.set_state(blob)
            r.steps(x)
        return best(track)

    t_track = tracker()
    try:
        t_aided = tracker(carrier_freq_hz=2.2e9)
    except TypeError:
        t_aided = None

    # NumPy open-loop despreader: wipe-off, early/prompt/late, reshape-sum per segment
    rep = np.repeat(1.0 - 2.0 * (CODE & 1), SPC).astype(np.float32)
    early, late = np.roll(rep, -1), np.roll(rep, 1)
    t = np.arange(n) / FS

    def numpy_despread():
        y = x * np.exp(-2j * np.pi * 50.0 * t).astype(np.complex64)
        yb = y.reshape(-1, B)
        out = []
        for ref in (early, rep, late):
            out.append((yb * ref).reshape(-1, 6, B // 6).sum(axis=2))  # 2046 = 6 x 341
        return out

    t_np = best(numpy_despread)

    # searching: the engine against an FFT correlator per code period over the same Doppler rows
    s = kelvo.KelvoReceiver(CODE, chip_rate=CHIP_RATE, symbol_rate=SYM_RATE, spc=SPC, cn0_dbhz=50.0, pfa=1e-12)
    noise = ts.noise(n, 50.0, FS, np.random.default_rng(4)).astype(np.complex64)
    s0 = s.get_state()

    def search():
        s.set_state(s0)
        s.steps(noise)

    t_search = best(search)
    R = np.conj(np.fft.fft(rep))
    rows = 3

    def numpy_search():
        xb = noise.reshape(-1, B)
        k = np.arange(B)
        for d in range(rows):
            rot = np.exp(-2j * np.pi * (d - rows // 2) * k / (2 * B)).astype(np.complex64)
            np.abs(np.fft.ifft(np.fft.fft(xb * rot, axis=1) * R, axis=1))

    t_nps = best(numpy_search)
    print(f"tracking: {n / t_track / 1e6:.1f} Msps, {secs / t_track:.1f}x real time at 6 Msps (target >= 10x)")
    if t_aided is not None:
        print(f"tracking, carrier-aided: {secs / t_aided:.1f}x real time at 6 Msps")
    print(f"tracking vs NumPy open-loop despreader: {t_np / t_track:.2f}x (target >= 1.5x)")
    print(f"searching vs NumPy FFT correlator ({rows} Doppler rows) per period: {t_nps / t_search:.2f}x "
          f"(target >= 2x)")


if __name__ == "__main__":
    main()
