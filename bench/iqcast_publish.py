"""Publish throughput of the stream layer against the bare NATS C client.

Runs a local nats-server (default 1 MiB message limit), then publishes the
same bytes two ways, side by side, in alternating rounds:

  - halvex: hx_pub_send_cf32 (frame header, subject, fragmentation) + flush;
  - bare:   natsConnection_Publish of the identical messages (prebuilt frame
            bytes, fragments included) + flush, straight from libnats.

Both sides are called through ctypes from the same loop, so the per-call
overhead is the same. Prints MB/s for each side and the ratio (best of the
rounds). Run: PYTHONPATH=<stage> python3 bench/iqcast_publish.py
"""

import ctypes
import ctypes.util
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

import halvex.iqcast

HEADER = struct.Struct("<8s4sHHHHIQQddQ")
EXT = struct.Struct("<IIQQ")
CF = ord("C") | (ord("F") << 8)
LIMIT = 1048576
ROUNDS = int(os.environ.get("HX_BENCH_ROUNDS", "5"))
CASES = [("64 KiB", 64 * 1024, 4000, 0.85), ("1 MiB", 1 << 20, 300, 0.85), ("8 MiB fragmented", 8 << 20, 40, 0.75)]


def start_server():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    d = tempfile.mkdtemp(prefix="hx-bench-")
    exe = shutil.which("nats-server") or "/usr/sbin/nats-server"
    proc = subprocess.Popen([exe, "-a", "127.0.0.1", "-p", str(port)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5) as c:
                if c.recv(4) == b"INFO":
                    return proc, port, d
        except OSError:
            time.sleep(0.05)
    proc.kill()
    sys.exit("nats-server did not start")


def libs():
    hx = ctypes.CDLL(halvex.iqcast.__file__)
    P = ctypes.c_void_p
    hx.hx_pub_create.restype, hx.hx_pub_create.argtypes = P, [ctypes.c_char_p, ctypes.c_uint16]
    hx.hx_pub_send_cf32.argtypes = [P, P, ctypes.c_size_t, ctypes.c_double, ctypes.c_double]
    hx.hx_pub_flush.argtypes = [P, ctypes.c_int]
    hx.hx_pub_destroy.argtypes = [P]
    nats = ctypes.CDLL(ctypes.util.find_library("nats") or "libnats.so")
    nats.natsConnection_ConnectTo.argtypes = [ctypes.POINTER(P), ctypes.c_char_p]
    nats.natsConnection_Publish.argtypes = [P, ctypes.c_char_p, P, ctypes.c_int]
    nats.natsConnection_FlushTimeout.argtypes = [P, ctypes.c_int64]
    nats.natsConnection_Destroy.argtypes = [P]
    return hx, nats


def messages(payload):
    """The exact messages the stream layer sends for one cf32 frame."""
    n = len(payload) // 8
    hdr = [b"HXSTREAM", b"EEEI", CF, 0, 2, 0, len(payload), 0, 1, 1e6, 0.0, n]
    if 64 + len(payload) <= LIMIT:
        return [HEADER.pack(*hdr) + payload]
    chunk = (LIMIT - 88) // 8 * 8
    count = -(-len(payload) // chunk)
    out = []
    for i in range(count):
        part = payload[i * chunk:(i + 1) * chunk]
        h = list(hdr)
        h[5], h[6], h[11] = 1, len(part), len(part) // 8
        out.append(HEADER.pack(*h) + EXT.pack(i, count, len(payload), i * chunk) + part)
    return out


def main():
    proc, port, tmp = start_server()
    url = f"nats://127.0.0.1:{port}"
    try:
        hx, nats = libs()
        ctx = hx.hx_pub_create(f"{url}/bench".encode(), CF)
        nc = ctypes.c_void_p()
        if not ctx or nats.natsConnection_ConnectTo(ctypes.byref(nc), url.encode()) != 0:
            sys.exit("cannot connect")
        rng = np.random.default_rng(0)
        print(f"{'frame':<18}{'halvex MB/s':>12}{'bare MB/s':>12}{'ratio':>8}{'target':>8}")
        for label, size, frames, target in CASES:
            x = rng.standard_normal(size // 4).astype(np.float32).view(np.complex64)
            msgs = [(ctypes.create_string_buffer(m, len(m)), len(m)) for m in messages(x.tobytes())]
            wire = sum(n for _, n in msgs) * frames
            subject = b"iq.bench.CF32"
            best = {"halvex": 0.0, "bare": 0.0}
            for _ in range(ROUNDS):
                t0 = time.perf_counter()
                for _ in range(frames):
                    if hx.hx_pub_send_cf32(ctx, x.ctypes.data, len(x), 1e6, 0.0):
                        sys.exit("send failed")
                if hx.hx_pub_flush(ctx, 30000):
                    sys.exit("flush failed")
                best["halvex"] = max(best["halvex"], wire / (time.perf_counter() - t0) / 1e6)
                t0 = time.perf_counter()
                for _ in range(frames):
                    for buf, n in msgs:
                        if nats.natsConnection_Publish(nc, subject, buf, n):
                            sys.exit("bare publish failed")
                if nats.natsConnection_FlushTimeout(nc, 30000):
                    sys.exit("bare flush failed")
                best["bare"] = max(best["bare"], wire / (time.perf_counter() - t0) / 1e6)
            ratio = best["halvex"] / best["bare"]
            print(f"{label:<18}{best['halvex']:>12.0f}{best['bare']:>12.0f}{ratio:>8.2f}{target:>8.2f}")
        hx.hx_pub_destroy(ctx)
        nats.natsConnection_Destroy(nc)
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
