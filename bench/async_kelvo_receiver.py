"""AsyncKelvoReceiver throughput: tracking steps against real time (6.138 Msps)
and against KelvoReceiver's tracking on the same signal; the refine stage's cost
per sample against tracking's; creation time against KelvoReceiver's. Prints
ratios.

    PYTHONPATH=<stage> python3 bench/async_kelvo_receiver.py
"""

import numpy as np

from halvex import kelvo
from halvex import testsignal as ts
from kelvo_receiver import best

CODE = ts.gold(10, 3)
CHIP_RATE, SPC, SYM_RATE = 3.069e6, 2, 2700.0
FS = CHIP_RATE * SPC
B = len(CODE) * SPC
ARGS = dict(chip_rate=CHIP_RATE, symbol_rate=SYM_RATE, spc=SPC, cn0_dbhz=55.0)


def checkpoint(r, x, want):
    """Feeds code periods until want(r), then returns the blob and the next stream position."""
    for i in range(0, len(x), B):
        r.steps(x[i:i + B])
        if want(r):
            return r.get_state(), i + B
    raise RuntimeError("state not reached")


def main():
    secs = 1.0
    n = int(secs * FS) // B * B
    syms = 1.0 - 2.0 * np.random.default_rng(1).integers(0, 2, 6000)
    x = ts.continuous(CODE, 2 * n, chip_rate=CHIP_RATE, spc=SPC, symbol_rate=SYM_RATE, symbols=syms,
                      doppler_hz=300.0, doppler_rate_hz=100.0, chip0=100.3, cn0_dbhz=55.0, seed=3)

    def timed_from(r, blob, pos):
        seg = x[pos:pos + n]

        def go():
            r.set_state(blob)
            r.steps(seg)
        return best(go)

    a = kelvo.AsyncKelvoReceiver(CODE, **ARGS)
    t_async = timed_from(a, *checkpoint(a, x, lambda r: r.tracking == 1))
    k = kelvo.KelvoReceiver(CODE, **ARGS)
    t_cont = timed_from(k, *checkpoint(k, x, lambda r: r.tracking == 1))
    # a refine that lasts: batch carrier acquisition of many blocks (design margin 40 dB)
    f = kelvo.AsyncKelvoReceiver(CODE, refine_design_margin_db=40.0, **ARGS)
    blob, pos = checkpoint(f, x, lambda r: r.refining == 1)
    t_refine = timed_from(f, blob, pos)
    f.set_state(blob)
    f.steps(x[pos:pos + n])
    assert f.refining == 1, "the refine ended inside the timed stretch"

    t_new_a = best(lambda: kelvo.AsyncKelvoReceiver(CODE, **ARGS), reps=5)
    t_new_k = best(lambda: kelvo.KelvoReceiver(CODE, **ARGS), reps=5)

    print(f"tracking: {n / t_async / 1e6:.1f} Msps, {secs / t_async:.1f}x real time at {FS / 1e6:.3f} Msps")
    print(f"tracking vs KelvoReceiver tracking: {t_cont / t_async:.2f}x (1 = same speed)")
    print(f"refining: {n / t_refine / 1e6:.1f} Msps; refine cost / tracking cost: {t_refine / t_async:.2f} "
          f"(target <= 1.2)")
    print(f"creation: {t_new_a * 1e3:.2f} ms (KelvoReceiver {t_new_k * 1e3:.2f} ms, ratio {t_new_a / t_new_k:.2f})")


if __name__ == "__main__":
    main()
