"""KelvoBurstReceiver.push throughput on noise and on a bursty stream
(Msamples/s, ratio to real time at 4 Msamples/s), side by side with a batched
NumPy implementation of the same acquisition search over the same samples.
The bursts come through a realistic front end (band-limited chips at a
random fractional chip timing).

    PYTHONPATH=<stage> python3 bench/burst_receiver.py [--before <stage>]

With --before, the same streams also go through the receiver built in
another stage (an earlier version, say), in a child process, and the table
gains the ratio of the two throughputs.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from acq import best_time, numpy_search  # noqa: E402

from halvex import kelvo  # noqa: E402
from halvex import testsignal as ts  # noqa: E402

FS = 4e6
PAYLOAD = 64
FRAME = len(ts.BARKER13) + PAYLOAD + 16
CN0 = 58.0


def waveform(front_end=True):
    """The benchmark's waveform (through the realistic front end; without it,
    for a child process whose stage predates it: the receiver needs only the
    codes and rates)."""
    fe = {"front_end": ts.REALISTIC} if front_end else {}
    return ts.Waveform(acq_code=ts.gold(7, 3), data_code=ts.gold(7, 9), reps=8, spc=2, chip_rate=FS / 2, **fe)


def make_rx(w):
    return kelvo.KelvoBurstReceiver(w.acq_code, w.data_code, ts.BARKER13, reps=w.reps, spc=w.spc,
                                    chip_rate=w.chip_rate, frame_syms=FRAME, cn0_dbhz=CN0, pfa=1e-5)


def time_receiver(w, x, repeat=3):
    """(best seconds of a push of all of x into a fresh receiver, frames out
    that pass their check)."""
    out, t = [], 1e30
    for _ in range(repeat):  # alternate with the peer: the machine is shared
        rx = make_rx(w)
        t = min(t, best_time(lambda: out.append(rx.push(x)), repeat=1))
    frames = out[-1].reshape(-1, FRAME)
    return t, int(sum(ts.frame_ok(f, ts.BARKER13, PAYLOAD) for f in frames))


def measure_child(path):
    """--measure: time this stage's receiver on the streams in `path`; JSON out."""
    warnings.simplefilter("ignore")
    streams = np.load(path)
    out = {k: time_receiver(waveform(front_end=False), streams[k]) for k in streams.files}
    print(json.dumps(out))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", help="stage directory of the receiver to compare with")
    ap.add_argument("--measure", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.measure:
        return measure_child(a.measure)
    warnings.simplefilter("ignore")
    w = waveform()
    n = 8_000_000
    rng = np.random.default_rng(1)
    noise = ts.noise(n, CN0, w.fs, rng).astype(np.complex64)
    spacing = 3 * w.burst_len(FRAME)
    bursts = ts.random_bursts(n // spacing - 1, w, PAYLOAD, spacing=spacing,
                              doppler_span_hz=0.9 * w.chip_rate / len(w.acq_code), seed=2)
    bursty = ts.capture(n, w, bursts, cn0_dbhz=CN0, seed=3)
    streams = {"noise": noise, "bursty": bursty}
    before = {}
    if a.before:
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "streams.npz")
            np.savez(path, **streams)
            env = dict(os.environ, PYTHONPATH=a.before)
            res = subprocess.run([sys.executable, os.path.abspath(__file__), "--measure", path], env=env,
                                 capture_output=True, text=True, check=True)
            before = json.loads(res.stdout.strip().splitlines()[-1])

    acq = kelvo.BurstAcquisition(w.acq_code, reps=w.reps, spc=w.spc, chip_rate=w.chip_rate, cn0_dbhz=CN0,
                                 pfa=1e-5, pd=0.9)
    depth, looks = acq.doppler_bins, acq.n_noncoh
    ref = np.repeat(1 - 2.0 * w.acq_code, w.spc).astype(np.complex64)
    zp = 2 if depth >= 2 else 1
    print(f"burst receiver: 127-chip preamble x{w.reps}, 127-chip data code, {FRAME} symbols, "
          f"{w.fs / 1e6:.0f} Msample/s, design C/N0 {CN0} dB-Hz (depth {depth}, {looks} look(s)), "
          f"band-limited chips at any timing")
    head = f"{'stream':>8} {'Msample/s':>10} {'x real time':>12} {'NumPy search Msample/s':>23} {'vs NumPy':>9} " \
           f"{'frames ok':>10}"
    if before:
        head += f" {'before Msample/s':>17} {'after/before':>13} {'frames ok before':>17}"
    print(head)
    for label, x in streams.items():
        t_rx, found = time_receiver(w, x)
        t_np = min(best_time(lambda: numpy_search(x, ref, depth, 1, looks, zp, acq.threshold, acq.eta_nc),
                             repeat=1) for _ in range(3))
        rate = n / t_rx
        line = f"{label:>8} {rate / 1e6:10.1f} {rate / FS:11.1f}x {n / t_np / 1e6:23.1f} {t_np / t_rx:8.1f}x " \
               f"{found:10d}"
        if before:
            t_b, found_b = before[label]
            line += f" {n / t_b / 1e6:17.1f} {t_b / t_rx:12.2f}x {found_b:17d}"
        print(line)
    print(f"(bursty stream: {len(bursts)} bursts sent)")


if __name__ == "__main__":
    main()
