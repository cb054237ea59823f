"""BER of KelvoReceiver at 40 dB-Hz (CN0 env to change) on the Gold-code example for a few tracking grids,
with the output noise split into its in-phase and quadrature parts and the slow phase wander. The BER
is counted over 2*10^4 symbols from one second after the hit (SKIP env, in symbols), past the pull-in
from the hand-off frequency error; the BER of that first second is printed too.
Run: PYTHONPATH=<stage> python3 bench/kelvo_ber_40dbhz.py [segments sps ...]"""
import sys
import numpy as np
from scipy.special import erfc
from halvex import kelvo
from halvex import testsignal as ts

GOLD = ts.gold(10, 3)
CHIP_RATE, SPC, SYM_RATE = 3e6, 2, 2100.0
FS = CHIP_RATE * SPC
BLOCK = len(GOLD) * SPC
LEAD = 20 * BLOCK + 777


def ber(segments, sps, cn0=float(__import__("os").environ.get("CN0", "40")), nsym=22500, seed=7,
        skip=int(__import__("os").environ.get("SKIP", "2100"))):
    rng = np.random.default_rng(seed)
    syms = 1.0 - 2.0 * rng.integers(0, 2, nsym)
    r = kelvo.KelvoReceiver(GOLD, chip_rate=CHIP_RATE, symbol_rate=SYM_RATE, spc=SPC, cn0_dbhz=cn0,
                            segments=segments, sps=sps)
    out = [r.steps(ts.noise(LEAD, cn0, FS, np.random.default_rng(9)).astype(np.complex64))]
    total, chunk = int(nsym / SYM_RATE * FS) - 20 * BLOCK, 100 * BLOCK
    for k, s in enumerate(range(0, total, chunk)):
        x = ts.continuous(GOLD, min(chunk, total - s), chip_rate=CHIP_RATE, spc=SPC, symbol_rate=SYM_RATE,
                          symbols=syms, doppler_hz=50.0, chip0=100.3, symbol0=0.37, cn0_dbhz=cn0, seed=1000 + k,
                          start=s)
        out.append(r.steps(x))
    y = np.concatenate(out)
    hard = (y.real < 0).astype(int)[skip:len(y) - 250]
    ref = (syms < 0).astype(int)
    errs = [np.count_nonzero(ref[o + skip:o + skip + len(hard)] != hard) for o in range(200)]
    o = int(np.argmin([min(e, len(hard) - e) for e in errs]))
    err = ref[o + skip:o + skip + len(hard)] != hard
    flip = err.mean() > 0.5
    if flip:
        err = ~err
    first = (ref[o:o + skip] != (y.real < 0)[:skip]) ^ flip
    print(f"  first {skip} symbols after the hit: BER {first.mean():.2e}")
    z = y[skip:len(y) - 250] * syms[o + skip:o + skip + len(hard)]
    z = z * np.sign(np.mean(z.real))
    a = np.mean(z.real)
    s2 = (np.mean(z.imag ** 2) - np.var(z.real)) / a ** 2
    # phase error residual: sliding mean of the angle over 20 symbols
    print(f"  amp {a:.3f} var re {np.var(z.real):.4f} E im^2 {np.mean(z.imag**2):.4f} phase var est {s2:.4f} rad^2;"
          f" mean im {np.mean(z.imag):.4f}; snr_sym {a*a/np.var(z.real):.2f} (ideal {2*10**((40-10*np.log10(2100))/10):.2f})")
    q = np.percentile(z.real / a, [0.3, 1, 5, 25, 50])
    from scipy.stats import norm
    g = 1 + norm.ppf([0.003, 0.01, 0.05, 0.25, 0.5]) * np.sqrt(np.var(z.real)) / a
    print("  Re/A percentiles 0.3,1,5,25,50:", q.round(3), "gaussian:", g.round(3))
    sr = syms[o + skip - 1:o + skip + len(hard) + 1]
    tp, tn = sr[1:-1] != sr[:-2], sr[1:-1] != sr[2:]
    for name, m in (("no transition", ~tp & ~tn), ("before only", tp & ~tn), ("after only", ~tp & tn), ("both", tp & tn)):
        print(f"  {name:13s}: mean Re/A {np.mean(z.real[m]) / a:.3f}, std {np.std(z.real[m]) / a:.3f}, BER {np.mean(z.real[m] < 0):.2e}")
    ei = np.flatnonzero(z.real < 0)
    d = np.diff(ei)
    print(f"  errors {len(ei)}: gaps <= 3 symbols {np.sum(d <= 3)}, <= 20 {np.sum(d <= 20)} (independent: ~{len(ei)*3*np.mean(z.real<0):.1f}, ~{len(ei)*20*np.mean(z.real<0):.1f});"
          f" |Im|/A at errors mean {np.mean(np.abs(z.imag[ei]))/a:.2f} vs all {np.mean(np.abs(z.imag))/a:.2f}")
    ph = np.angle(np.convolve(z, np.ones(15) / 15, 'same'))
    e2 = z.real < 0
    for lim in (0.2, 0.4, 0.6):
        m = np.abs(ph) > lim
        print(f"  |smoothed phase| > {lim}: {m.mean():.3f} of symbols, {e2[m].sum()} of {e2.sum()} errors")
    amp = np.abs(np.convolve(z, np.ones(15) / 15, 'same'))
    print("  smoothed amp pct 1,10,50:", np.percentile(amp, [1, 10, 50]).round(3), "phase std", ph.std().round(3))
    m = amp < np.percentile(amp, 10)
    print(f"  weakest 10% amp windows: {e2[m].sum()} of {e2.sum()} errors")
    return err.mean(), len(err), r.losses


if __name__ == "__main__":
    a = [int(v) for v in sys.argv[1:]] or [4, 8]
    ebn0 = 10 ** ((40.0 - 10 * np.log10(SYM_RATE)) / 10)
    print("theory", 0.5 * erfc(np.sqrt(ebn0)))
    for i in range(0, len(a), 2):
        for seed in (7, 8):
            b, n, l = ber(a[i], a[i + 1], seed=seed)
            # equivalent Eb/N0 loss from the BER
            from scipy.optimize import brentq
            loss = 10 * np.log10(ebn0 / brentq(lambda e: 0.5 * erfc(np.sqrt(e)) - b, 1e-3, 100)) if 0 < b < 0.4 else 99
            print(f"seg {a[i]} sps {a[i+1]} seed {seed}: BER {b:.2e} n {n} losses {l} loss {loss:.2f} dB", flush=True)
