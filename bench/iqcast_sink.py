"""StreamSink throughput against a bare publish of pre-converted bytes, and the
sink's quantiser against NumPy.

Runs a local nats-server (default 1 MiB message limit, so a block of 10**6
samples goes out in fragments), then for each wire type, in alternating
rounds:

  - sink: StreamSink.send of a complex64 block of 10**6 samples (conversion
          with peak tracking, frame, publish) + a flush;
  - bare: hx_pub_send_<type> of the same block already converted to the wire
          type (frame, publish, no conversion) + a flush, on its own context.

Quantiser: StreamSink.send on a drained sink converts the block and is then
refused by the client at once (-9), so it times the conversion (plus building
the first fragment); the peer is the NumPy form of the same rule (clip, NaN to
0, scale in double, truncate) plus the peak. The ratios are sink/bare (target
>= 0.7 for the converted types, >= 1/1.1 for cf32 at unit gain, which is
published straight from the caller's array) and NumPy time / quantiser time
(target >= 5 for the integer types). Best of the rounds.
Run: PYTHONPATH=<stage> python3 bench/iqcast_sink.py
"""

import ctypes
import os
import shutil
import sys
import time

import numpy as np

import halvex.iqcast as iqcast
from iqcast_publish import start_server

N = 10**6
ROUNDS = int(os.environ.get("HX_BENCH_ROUNDS", "5"))
BLOCKS = 40
# name -> (frame code, component dtype, full scale, target of sink/bare)
TYPES = {"cf32": ("CF", np.float32, None, 1 / 1.1), "cf64": ("CD", np.float64, None, 0.7),
         "ci32": ("CL", np.int32, 2147483647.0, 0.7), "ci16": ("CI", np.int16, 32767.0, 0.7),
         "ci8": ("CB", np.int8, 127.0, 0.7)}


def code(s):
    return ord(s[0]) | (ord(s[1]) << 8)


def numpy_convert(x, dt, full):
    v = x.view(np.float32)
    peak = np.nanmax(np.abs(v))
    if full is None:
        return v.astype(dt), peak
    c = np.minimum(v, np.float32(1))
    np.maximum(c, np.float32(-1), out=c)
    c[np.isnan(c)] = 0
    return (c.astype(np.float64) * full).astype(dt), peak  # the cast truncates toward zero


def best_of(fn):
    t = []
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        fn()
        t.append(time.perf_counter() - t0)
    return min(t)


def main():
    hx = ctypes.CDLL(iqcast.__file__)
    P = ctypes.c_void_p
    hx.hx_pub_create.restype, hx.hx_pub_create.argtypes = P, [ctypes.c_char_p, ctypes.c_uint16]
    hx.hx_stream_drain.argtypes = [P, ctypes.c_int]
    hx.hx_pub_destroy.argtypes = [P]
    rng = np.random.default_rng(0)
    x = (rng.standard_normal(N) * 0.3 + 1j * rng.standard_normal(N) * 0.3).astype(np.complex64)
    proc, port, tmp = start_server()
    url = f"nats://127.0.0.1:{port}"
    try:
        print(f"blocks of {N} samples, best of {ROUNDS} rounds of {BLOCKS} blocks")
        print(f"{'type':<6}{'sink MS/s':>11}{'bare MS/s':>11}{'ratio':>8}{'target':>8}"
              f"{'quant MS/s':>12}{'numpy MS/s':>12}{'ratio':>8}{'target':>8}")
        for name, (cd, dt, full, target) in TYPES.items():
            wire, _ = numpy_convert(x, dt, full)
            send = getattr(hx, f"hx_pub_send_{name}")
            send.argtypes = [P, P, ctypes.c_size_t, ctypes.c_double, ctypes.c_double]
            ep = f"{url}/{name}".encode()

            def round_sink():
                sink = iqcast.StreamSink(ep.decode(), name)  # connecting is not timed
                t0 = time.perf_counter()
                for _ in range(BLOCKS):
                    if sink.send(x, 1e6, 0.0):
                        sys.exit("sink send failed")
                sink.drain(30000)  # everything has reached the server
                return time.perf_counter() - t0, sink

            def round_bare():
                ctx = hx.hx_pub_create(ep, code(cd))
                if not ctx:
                    sys.exit("cannot connect")
                t0 = time.perf_counter()
                for _ in range(BLOCKS):
                    if send(ctx, wire.ctypes.data, N, 1e6, 0.0):
                        sys.exit("bare send failed")
                if hx.hx_stream_drain(ctx, 30000):
                    sys.exit("bare drain failed")
                t = time.perf_counter() - t0
                hx.hx_pub_destroy(ctx)
                return t

            t_sink = t_bare = float("inf")
            for _ in range(ROUNDS):  # alternating, so both see the same machine load
                t, sink = round_sink()
                t_sink = min(t_sink, t)
                t_bare = min(t_bare, round_bare())
            # A drained sink converts, then the client refuses the publish at once (-9).
            t_quant = best_of(lambda: sink.send(x, 1e6, 0.0)) if name != "cf32" else 0.0
            t_numpy = best_of(lambda: numpy_convert(x, dt, full))
            sink.close()
            r1 = t_bare / t_sink
            row = f"{name:<6}{BLOCKS * N / t_sink / 1e6:>11.1f}{BLOCKS * N / t_bare / 1e6:>11.1f}{r1:>8.2f}{target:>8.2f}"
            if full is not None:  # the quantiser; cf32 at unit gain is not converted at all
                row += f"{N / t_quant / 1e6:>12.1f}{N / t_numpy / 1e6:>12.1f}{t_numpy / t_quant:>8.1f}{5.0:>8.1f}"
            elif name == "cf64":
                row += f"{N / t_quant / 1e6:>12.1f}{N / t_numpy / 1e6:>12.1f}{t_numpy / t_quant:>8.1f}{'-':>8}"
            print(row)
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
