"""The receive chain on a synthetic capture: bursts of a DSSS signal at a
stated C/N0 and Doppler spread, pushed through KelvoBurstReceiver in blocks
as a live stream would arrive, then compared with what was sent.

    python3 -m halvex.demo [--cn0 55] [--bursts 200] [--doppler-span 6000] [--seed 1]
"""
import argparse
import sys
import time

import numpy as np

from halvex import kelvo
from halvex import testsignal as ts


def main(argv=None):
    ap = argparse.ArgumentParser(description="DSSS burst receiver demonstration on a synthetic capture")
    ap.add_argument("--cn0", type=float, default=55.0, help="C/N0 of the bursts, dB-Hz (default 55)")
    ap.add_argument("--bursts", type=int, default=200, help="number of bursts sent (default 200)")
    ap.add_argument("--doppler-span", type=float, default=6000.0,
                    help="bursts' Doppler spread, Hz, centred on 0 (default 6000)")
    ap.add_argument("--seed", type=int, default=1, help="random seed (default 1)")
    ap.add_argument("--block", type=int, default=16384, help="samples per push (default 16384)")
    ap.add_argument("--payload", type=int, default=64, help="payload bits per frame (default 64)")
    ap.add_argument("--max-fer", type=float, default=0.2,
                    help="exit status 1 when the frame error rate exceeds this (default 0.2)")
    ap.add_argument("--quiet", action="store_true", help="summary only")
    a = ap.parse_args(argv)

    w = ts.Waveform(acq_code=ts.gold(7, 3), data_code=ts.gold(5, 6), reps=4, spc=2, chip_rate=1.0e6)
    frame_syms = len(ts.BARKER13) + a.payload + 16
    spacing = 3 * w.burst_len(frame_syms)
    bursts = ts.random_bursts(a.bursts, w, a.payload, spacing=spacing, doppler_span_hz=a.doppler_span, seed=a.seed)
    n = int(bursts[-1].start) + spacing if bursts else spacing
    x = ts.capture(n, w, bursts, cn0_dbhz=a.cn0, seed=a.seed + 1)
    unc = max(a.doppler_span, 0.0) / 2  # the uncertainty is a half-range: Doppler within +-unc

    rx = kelvo.KelvoBurstReceiver(w.acq_code, w.data_code, ts.BARKER13, reps=w.reps, spc=w.spc,
                                  chip_rate=w.chip_rate, frame_syms=frame_syms, cn0_dbhz=a.cn0,
                                  doppler_uncertainty=unc, pfa=1e-4, pd=0.9)
    frames, events = [], []
    t0 = time.perf_counter()
    for i in range(0, n, a.block):
        bits = rx.push(x[i:i + a.block])
        frames.extend(bits.reshape(-1, frame_syms))
        events.extend(rx.events())
    elapsed = time.perf_counter() - t0

    print(f"{a.bursts} bursts of {frame_syms} symbols ({a.payload} payload bits), C/N0 {a.cn0:.1f} dB-Hz, "
          f"Doppler within +-{a.doppler_span / 2:.0f} Hz, {n} samples at {w.fs / 1e6:.1f} Msample/s")
    if not a.quiet:
        print(f"{'#':>3} {'position':>9} {'true pos':>9} {'Doppler':>9} {'true':>9} {'C/N0':>6} {'SNR':>6} "
              f"{'sync':>4} {'bit err':>7} {'check':>5}")
    sent = {int(np.ceil(b.start)): b for b in bursts}
    n_ok = bit_err = bits_cmp = matched = 0
    tol = len(w.acq_code) * w.spc // 2
    for k, (f, e) in enumerate(zip(frames, events)):
        pos = int(e["preamble_start"])
        near = [s for s in sent if abs(s - pos) <= tol]
        b = sent.pop(near[0]) if near else None
        sync_ok = np.array_equal(f[:len(ts.BARKER13)], ts.BARKER13)
        ok = ts.frame_ok(f, ts.BARKER13, a.payload)
        errs = int(np.count_nonzero(f != b.frame)) if b is not None else -1
        if b is not None:
            matched += 1
            bit_err += errs
            bits_cmp += frame_syms
            n_ok += ok and errs == 0
        if not a.quiet:
            tp = f"{int(np.ceil(b.start)):9d}" if b is not None else "        -"
            td = f"{b.doppler_hz:9.1f}" if b is not None else "        -"
            print(f"{k:3d} {pos:9d} {tp} {e['est_freq_hz']:9.1f} {td} {e['cn0_dbhz_est']:6.1f} "
                  f"{e['est_snr_db']:6.1f} {'yes' if sync_ok else 'no':>4} {errs:7d} {'ok' if ok else 'bad':>5}")
    fer = 1.0 - n_ok / a.bursts if a.bursts else 0.0
    ber = bit_err / bits_cmp if bits_cmp else float("nan")
    rate = n / elapsed if elapsed > 0 else float("inf")
    print(f"bursts found {matched} / sent {a.bursts}, frames correct {n_ok}, frame error rate {fer:.3f}, "
          f"bit error rate {ber:.2e} (over found bursts), false bursts {len(frames) - matched}")
    print(f"throughput {rate / 1e6:.1f} Msample/s = {rate / w.fs:.1f}x real time "
          f"({elapsed:.2f} s for {n / w.fs:.2f} s of signal)")
    return 0 if fer <= a.max_fer else 1


if __name__ == "__main__":
    sys.exit(main())
