"""The receive chain on a synthetic capture, the way a user runs it: `halvex
synth` writes a SigMF capture of DSSS bursts at a stated C/N0 and Doppler
spread, `halvex decode` pushes it through KelvoBurstReceiver in blocks as a
live stream would arrive, and the bursts found are compared with what the
capture's annotations say was sent.

    python3 -m halvex.demo [--cn0 55] [--bursts 200] [--doppler-span 6000] [--seed 1]

With `--receiver continuous` it runs KelvoReceiver instead on a continuous
Gold-code signal (3 Mcps, 2 samples per chip, 2100 BPSK symbols per second)
after a noise-only lead-in, printing the acquisition, the lock and a running
bit error rate (decisions are compared up to the BPSK sign ambiguity).

    python3 -m halvex.demo --receiver continuous [--cn0 45] [--seconds 2] [--doppler 50]

With `--receiver async` it runs AsyncKelvoReceiver on a pass: a Gold-code signal
(3.069 Mcps, 2 samples per chip, 2700 BPSK symbols per second) whose carrier
starts at --doppler Hz and ramps at --doppler-rate Hz/s. It prints the hit
(the search's coarse Doppler), the refine (carrier-acquisition blocks, the
refined Doppler, where tracking starts) and then the tracked Doppler against
the true one over time, with the symbol lock and a running bit error rate.

    python3 -m halvex.demo --receiver async [--cn0 45] [--seconds 2] [--doppler 1200] [--doppler-rate 500]
"""
import argparse
import os
import sys
import tempfile

import numpy as np

from halvex import receive, synth
from halvex.capture import CaptureError, open_capture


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
    ap.add_argument("--keep", metavar="DIR", help="keep the capture and the decoded bursts in DIR")
    ap.add_argument("--quiet", action="store_true", help="summary only")
    ap.add_argument("--receiver", choices=("burst", "continuous", "async"), default="burst",
                    help="burst: KelvoBurstReceiver on a SigMF capture (default); continuous: KelvoReceiver; "
                         "async: AsyncKelvoReceiver on a Doppler ramp")
    ap.add_argument("--seconds", type=float, default=2.0, help="continuous/async: signal duration, s (default 2)")
    ap.add_argument("--doppler", type=float, default=None,
                    help="continuous/async: carrier offset, Hz (default 50 continuous, 1200 async)")
    ap.add_argument("--doppler-rate", type=float, default=500.0,
                    help="async: carrier ramp, Hz/s (default 500)")
    ap.add_argument("--max-ber", type=float, default=0.01,
                    help="continuous: exit status 1 when the final bit error rate exceeds this (default 0.01)")
    a = ap.parse_args(argv)
    if a.doppler is None:
        a.doppler = 1200.0 if a.receiver == "async" else 50.0
    if a.receiver == "continuous":
        return continuous(a)
    if a.receiver == "async":
        return asynchronous(a)
    if a.bursts < 1 or a.payload < 0 or a.block < 1:
        ap.error("--bursts and --block must be at least 1, --payload not negative")

    with tempfile.TemporaryDirectory(prefix="halvex-demo-") as tmp:
        where = a.keep or tmp
        os.makedirs(where, exist_ok=True)
        path = os.path.join(where, "demo.sigmf-data")
        wave = receive.Wave(payload_bits=a.payload)
        try:
            synth.synth(path, wave, spc=2, cn0_dbhz=a.cn0, bursts=a.bursts, doppler_span_hz=a.doppler_span,
                      seed=a.seed)
            cap = open_capture(path)
            with open(os.path.join(where, "demo.jsonl"), "w", encoding="utf-8") as out:
                res = receive.decode(cap, wave, cn0_dbhz=a.cn0, doppler_hz=a.doppler_span / 2, block=a.block, out=out)
        except (receive.UsageError, CaptureError) as e:
            print(f"demo: error: {e}", file=sys.stderr)
            return 2
        return report(a, cap, wave, res)


def report(a, cap, wave, res):
    n, fs, frame_syms = cap.n_samples, cap.fs, wave.frame_syms
    print(f"{a.bursts} bursts of {frame_syms} symbols ({a.payload} payload bits), C/N0 {a.cn0:.1f} dB-Hz, "
          f"Doppler within +-{a.doppler_span / 2:.0f} Hz, {n} samples at {fs / 1e6:.1f} Msample/s")
    if not a.quiet:
        print(f"{'#':>3} {'position':>9} {'true pos':>9} {'Doppler':>9} {'true':>9} {'C/N0':>6} {'SNR':>6} "
              f"{'sync':>4} {'bit err':>7} {'check':>5}")
    sent = {ann["core:sample_start"]: ann for ann in cap.annotations if ann.get("core:label") == "burst"}
    n_ok = bit_err = bits_cmp = matched = 0
    tol = len(wave.acq) * wave.spc_for(fs) // 2
    for k, r in enumerate(res.records):
        pos = r["sample"]
        f = np.unpackbits(np.frombuffer(bytes.fromhex(r["bits_hex"]), np.uint8))[:frame_syms]
        near = [s for s in sent if abs(s - pos) <= tol]
        b = sent.pop(near[0]) if near else None
        errs = -1
        if b is not None:
            truth = np.unpackbits(np.frombuffer(bytes.fromhex(b["halvex:frame_hex"]), np.uint8))[:frame_syms]
            errs = int(np.count_nonzero(f != truth))
            matched += 1
            bit_err += errs
            bits_cmp += frame_syms
            n_ok += r["frame_ok"] and errs == 0
        if not a.quiet:
            tp = f"{b['core:sample_start']:9d}" if b is not None else "        -"
            td = f"{b['halvex:doppler_hz']:9.1f}" if b is not None else "        -"
            print(f"{k:3d} {pos:9d} {tp} {r['doppler_hz']:9.1f} {td} {r['cn0_dbhz']:6.1f} "
                  f"{r['snr_db']:6.1f} {'yes' if r['sync_ok'] else 'no':>4} {errs:7d} "
                  f"{'ok' if r['frame_ok'] else 'bad':>5}")
    fer = 1.0 - n_ok / a.bursts
    ber = bit_err / bits_cmp if bits_cmp else float("nan")
    rate = res.samples / res.elapsed if res.elapsed > 0 else float("inf")
    print(f"bursts found {matched} / sent {a.bursts}, frames correct {n_ok}, frame error rate {fer:.3f}, "
          f"bit error rate {ber:.2e} (over found bursts), false bursts {len(res.records) - matched}")
    print(f"throughput {rate / 1e6:.1f} Msample/s = {rate / fs:.1f}x real time "
          f"({res.elapsed:.2f} s for {n / fs:.2f} s of signal)")
    return 0 if fer <= a.max_fer else 1



def _align(y, ref, align, search=200):
    """Offset of the sent symbols against the received ones (found once, from symbols 50..200)."""
    if align is not None:
        return align
    hard = (y.real < 0).astype(int)
    cand = [np.count_nonzero(ref[o:o + 150] != hard[50:200]) for o in range(0, search)]
    cand = [min(c, 150 - c) for c in cand]
    return int(np.argmin(cand)) - 50


def _errors(y, ref, align, first=50):
    """Bit errors from symbol `first` on (the 50th by default), up to the BPSK sign: (errors, first, end)."""
    hard = (y.real < 0).astype(int)
    lo = max(0, -align) + first
    hi = min(len(hard), len(ref) - align)
    e = np.count_nonzero(ref[lo + align:hi + align] != hard[lo:hi])
    return min(e, hi - lo - e), lo, hi


def continuous(a):
    """KelvoReceiver on a continuous Gold-code signal, fed in blocks of --block samples."""
    from halvex import kelvo, testsignal as ts

    if a.seconds <= 0 or a.block < 1:
        print("demo: error: --seconds must be positive and --block at least 1", file=sys.stderr)
        return 2
    code = ts.gold(10, 3)
    chip_rate, spc, sym_rate = 3e6, 2, 2100.0
    fs = chip_rate * spc
    rng = np.random.default_rng(a.seed)
    nsym = int(a.seconds * sym_rate) + 64
    bits = rng.integers(0, 2, nsym)
    syms = 1.0 - 2.0 * bits
    lead = 20 * len(code) * spc + 777
    n = int(a.seconds * fs)
    rx = kelvo.KelvoReceiver(code, chip_rate=chip_rate, symbol_rate=sym_rate, spc=spc, cn0_dbhz=a.cn0)
    print(f"KelvoReceiver: Gold code 1023 chips, {chip_rate / 1e6:g} Mcps, {spc} samples/chip, "
          f"{sym_rate:g} sym/s, C/N0 {a.cn0:g} dB-Hz, Doppler {a.doppler:+g} Hz, {a.seconds:g} s")
    lead_x = ts.noise(lead, a.cn0, fs, np.random.default_rng(a.seed + 1)).astype(np.complex64)
    got = [rx.steps(lead_x)]
    ref = (syms < 0).astype(int)
    acquired = False
    align = None
    report_every = max(1, int(sym_rate / 4))
    next_report = report_every
    for s in range(0, n, a.block):
        x = ts.continuous(code, min(a.block, n - s), chip_rate=chip_rate, spc=spc, symbol_rate=sym_rate,
                          symbols=syms, doppler_hz=a.doppler, chip0=100.3, symbol0=0.37, cn0_dbhz=a.cn0,
                          seed=a.seed * 1000003 + s // a.block, start=s)
        got.append(rx.steps(x))
        if rx.tracking and not acquired:
            acquired = True
            print(f"  acquired at {(lead + s) / fs * 1e3:8.2f} ms: Doppler {rx.doppler_hz:+.1f} Hz, "
                  f"C/N0 est {rx.cn0_dbhz_est:.1f} dB-Hz, chip phase {rx.chip_phase:.2f}")
        y = np.concatenate(got)
        if len(y) >= next_report and len(y) > 200:
            next_report += report_every
            align = _align(y, ref, align)
            e, lo, hi = _errors(y, ref, align)
            if not a.quiet:
                print(f"  {len(y):6d} symbols  lock {rx.lock:5.2f}  code locked {int(rx.code_locked)}  "
                      f"carrier {rx.carrier_hz:+7.1f} Hz  BER {e / max(1, hi - lo):.2e} ({e}/{hi - lo})")
    y = np.concatenate(got)
    if not acquired or align is None:
        print("  no acquisition")
        return 1
    e, lo, hi = _errors(y, ref, align)
    ber = e / max(1, hi - lo)
    print(f"summary: {len(y)} symbols, BER {ber:.2e} ({e}/{hi - lo}), losses of lock {rx.losses}")
    return 1 if ber > a.max_ber else 0


def asynchronous(a):
    """AsyncKelvoReceiver on a pass (carrier --doppler + --doppler-rate * t), fed in blocks of --block samples."""
    from halvex import kelvo, testsignal as ts

    if a.seconds <= 0 or a.block < 1:
        print("demo: error: --seconds must be positive and --block at least 1", file=sys.stderr)
        return 2
    code = ts.gold(10, 3)
    chip_rate, spc, sym_rate = 3.069e6, 2, 2700.0
    fs = chip_rate * spc
    rng = np.random.default_rng(a.seed)
    nsym = int(a.seconds * sym_rate) + 64
    syms = 1.0 - 2.0 * rng.integers(0, 2, nsym)
    lead = 5 * len(code) * spc + 333
    n = int(a.seconds * fs)
    rx = kelvo.AsyncKelvoReceiver(code, chip_rate=chip_rate, symbol_rate=sym_rate, spc=spc, cn0_dbhz=a.cn0)
    print(f"AsyncKelvoReceiver: Gold code 1023 chips, {chip_rate / 1e6:g} Mcps, {spc} samples/chip, "
          f"{sym_rate:g} sym/s, C/N0 {a.cn0:g} dB-Hz, carrier {a.doppler:+g} Hz {a.doppler_rate:+g} Hz/s, "
          f"{a.seconds:g} s")
    got = [rx.steps(ts.noise(lead, a.cn0, fs, np.random.default_rng(a.seed + 1)).astype(np.complex64))]
    ref = (syms < 0).astype(int)
    true_hz = lambda pos: a.doppler + a.doppler_rate * pos / fs  # noqa: E731 (pos: signal samples)
    hit = align = lock_at = None
    state = 0
    report_every = max(1, int(sym_rate / 4))
    next_report = report_every
    for s in range(0, n, a.block):
        m = min(a.block, n - s)
        x = ts.continuous(code, m, chip_rate=chip_rate, spc=spc, symbol_rate=sym_rate, symbols=syms,
                          doppler_hz=a.doppler, doppler_rate_hz=a.doppler_rate, chip0=100.3, symbol0=0.37,
                          cn0_dbhz=a.cn0, seed=a.seed * 1000003 + s // a.block, start=s)
        got.append(rx.steps(x))
        now = 2 if rx.tracking else 1 if rx.refining else 0
        if now >= 1 and state == 0:
            hit = s + m - (rx.refine_count if rx.refining else 0)
            print(f"  hit at {hit / fs * 1e3:8.2f} ms: coarse Doppler {rx.doppler_hz:+.1f} Hz "
                  f"(true {true_hz(hit):+.1f}), C/N0 est {rx.cn0_dbhz_est:.1f} dB-Hz; refining")
        if now == 2 and state < 2:
            mid = hit + rx.track_start / 2
            print(f"  refine: {rx.refine_blocks} carrier-acquisition block(s), Doppler {rx.doppler_hz:+.1f} Hz "
                  f"(true {true_hz(mid):+.1f} over the refine window); tracking from "
                  f"{(hit + rx.track_start) / fs * 1e3:.2f} ms ({rx.track_start} samples after the hit)")
        state = now
        y = np.concatenate(got)
        if lock_at is None and rx.tracking and rx.locked:
            # the BER counts from the symbol lock on, and not before a tenth of a second of
            # symbols: the symbol timing may still slip by a symbol while it pulls in
            lock_at = max(len(y), int(0.1 * sym_rate))
        if len(y) >= next_report and len(y) > 200 and lock_at is not None:
            next_report += report_every
            align = _align(y, ref, align, search=1000)
            e, lo, hi = _errors(y, ref, align, lock_at)
            if not a.quiet:
                print(f"  t {(s + m) / fs:6.3f} s  tracked {rx.tracked_doppler_hz:+8.1f} Hz  true "
                      f"{true_hz(s + m):+8.1f} Hz  locked {rx.locked} ({rx.lock_metric:4.2f})  code locked "
                      f"{rx.code_locked}  BER {e / max(1, hi - lo):.2e} ({e}/{hi - lo})")
    y = np.concatenate(got)
    if not rx.tracking or align is None:
        print("  no acquisition" if not hit else "  still refining at the end")
        return 1
    e, lo, hi = _errors(y, ref, align, lock_at)
    ber = e / max(1, hi - lo)
    print(f"summary: {len(y)} symbols, BER from symbol {lock_at} (symbol lock, timing settled) {ber:.2e} ({e}/{hi - lo}), final Doppler error "
          f"{rx.tracked_doppler_hz - true_hz(n):+.1f} Hz, symbol lock {rx.locked}")
    return 1 if ber > a.max_ber else 0


if __name__ == "__main__":
    sys.exit(main())
