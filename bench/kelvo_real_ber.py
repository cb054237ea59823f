"""KelvoReceiver's BER on realistic signals against theory, beyond what the tests run:
rectangular chips through the practical anti-alias front end at a fractional delay, code
Doppler of a 2.2 GHz carrier, a 1 ppm receiver clock, carrier-aided, 40 dB-Hz. Per seed the
count starts one second (2100 symbols) after the first symbol out. Prints the BER, the loss
against coherent BPSK before the front end and against the matched-filter bound of what the
front end passes, and the slips (500-symbol windows above 20 % errors).

    PYTHONPATH=<stage> python3 bench/kelvo_real_ber.py [segments sps doppler seeds symbols]
"""
import sys

import numpy as np
from scipy.special import erfc, erfcinv

from halvex import kelvo
from halvex import testsignal as ts

GOLD = ts.gold(10, 3)
CR, SPC, SR, FC = 3e6, 2, 2100.0, 2.2e9
FS = CR * SPC
BLOCK = len(GOLD) * SPC
LEAD = 20 * BLOCK + 777


def one(seed, segments, sps, doppler, nsym, cn0=40.0, unc=2640.0):
    fe = ts.REALISTIC.with_(tau=(0.37 * seed) % 1.0, clock_ppm=1.0)
    rng = np.random.default_rng(seed)
    syms = 1.0 - 2.0 * rng.integers(0, 2, nsym)
    r = kelvo.KelvoReceiver(GOLD, chip_rate=CR, symbol_rate=SR, spc=SPC, cn0_dbhz=cn0, doppler_uncertainty=unc,
                            segments=segments, sps=sps, carrier_freq_hz=FC)
    out = [r.steps(ts.noise(LEAD, cn0, FS, np.random.default_rng(seed + 500)).astype(np.complex64))]
    total, chunk = int(nsym / SR * FS) - 20 * BLOCK, 200 * BLOCK
    for k, s in enumerate(range(0, total, chunk)):
        x = ts.continuous(GOLD, min(chunk, total - s), chip_rate=CR, spc=SPC, symbol_rate=SR, symbols=syms,
                          doppler_hz=doppler, carrier_hz=FC, chip0=100.3, symbol0=0.37, cn0_dbhz=cn0,
                          seed=seed * 100000 + k, start=s, front_end=fe)
        out.append(r.steps(x))
    y = np.concatenate(out)
    skip = 2100
    hard = (y.real < 0).astype(int)[skip:len(y) - 250]
    ref = (syms < 0).astype(int)
    probe = slice(0, 2000)
    lags = range(min(800, len(ref) - skip - len(hard) + 1))
    e = [np.count_nonzero(ref[o + skip:o + skip + 2000] != hard[probe]) for o in lags]
    o = int(np.argmin([min(v, 2000 - v) for v in e]))
    err = ref[o + skip:o + skip + len(hard)] != hard
    if err[:2000].mean() > 0.5:
        err = ~err
    w = err[:len(err) // 500 * 500].reshape(-1, 500).mean(1)
    return int(err.sum()), err.size, int(np.count_nonzero(w > 0.2)), r.losses


def main():
    a = sys.argv[1:]
    segments, sps = (int(a[0]), int(a[1])) if len(a) >= 2 else (4, 8)
    doppler = float(a[2]) if len(a) >= 3 else 300.0
    seeds = int(a[3]) if len(a) >= 4 else 20
    nsym = int(a[4]) if len(a) >= 5 else 52500
    x = ts.continuous(GOLD, 1 << 16, chip_rate=CR, spc=SPC, symbol_rate=SR, symbols=np.ones(1),
                      front_end=ts.REALISTIC)
    p_fe = float(np.mean(np.abs(x.astype(np.complex128)) ** 2))
    ebn0 = 10 ** ((40.0 - 10 * np.log10(SR)) / 10)
    errors = total = slips = losses = 0
    for seed in range(seeds):
        e, n, s, l = one(seed, segments, sps, doppler, nsym)
        errors, total, slips, losses = errors + e, total + n, slips + s, losses + l
        print(f"seed {seed}: {e} errors in {n}, slips {s}, losses {l}", flush=True)
    ber = errors / total
    need = erfcinv(2 * ber) ** 2
    print(f"grid {segments}/{sps}, Doppler {doppler:+.0f} Hz, {seeds} seeds: BER {ber:.3e} over {total} symbols "
          f"(theory {0.5 * erfc(np.sqrt(ebn0)):.3e}; on the front end's energy {0.5 * erfc(np.sqrt(ebn0 * p_fe)):.3e}); "
          f"loss {10 * np.log10(ebn0 / need):.2f} dB against coherent BPSK, "
          f"{10 * np.log10(ebn0 * p_fe / need):.2f} dB against the matched-filter bound "
          f"(front end {-10 * np.log10(p_fe):.2f} dB); slips {slips}, losses {losses}")


if __name__ == "__main__":
    main()
