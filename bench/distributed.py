"""Distributed receive: aggregate decode throughput of a pool of 1 and 2
workers, and the samples/s StreamSource takes off the bus against a bare
nats-py subscriber.

Runs a local nats-server with JetStream (store in a temporary directory).

  - pool: STREAMS synthetic burst captures are published at full rate
          (`halvex publish`, 65536-sample frames) onto a fresh server, then
          `halvex worker` processes (1, then 2, each on a fresh server) receive
          them all; throughput = samples of all streams / time until every
          stream is marked done, counted from the start of the processes
          (wall) and from the first stream a worker takes (receiving).
  - source: a publisher process sends BLOCKS cf32 frames of 65536 samples on
          the publish/subscribe family, then an end of stream; the receiver is
          either StreamSource (complex64 array per frame) or a bare nats-py
          subscription (numpy.frombuffer of each payload, no checks). samples/s
          from the first frame to the end of stream; best of ROUNDS.

Prints the ratios 2 workers / 1 worker and StreamSource / nats-py.
Run: PYTHONPATH=<stage> python3 bench/distributed.py
"""

import asyncio
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import nats
import numpy as np

from halvex import iqcast

STREAMS = int(os.environ.get("HX_BENCH_STREAMS", "4"))
BURSTS = int(os.environ.get("HX_BENCH_BURSTS", "500"))
BLOCKS = 200
BLOCK = 1 << 16
ROUNDS = int(os.environ.get("HX_BENCH_ROUNDS", "3"))


class Server:
    def __init__(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.dir = tempfile.mkdtemp(prefix="hx-bench-js-")
        exe = shutil.which("nats-server") or "/usr/sbin/nats-server"
        self.proc = subprocess.Popen([exe, "-a", "127.0.0.1", "-p", str(self.port), "-js", "-sd", self.dir],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.url = f"nats://127.0.0.1:{self.port}"
        for _ in range(200):
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5) as c:
                    if c.recv(4) == b"INFO":
                        return
            except OSError:
                time.sleep(0.05)
        self.close()
        sys.exit("nats-server did not start")

    def close(self):
        self.proc.terminate()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def halvex(*args, **kw):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.Popen([sys.executable, "-m", "halvex", *map(str, args)], env=env, **kw)


async def all_done(url, names):
    nc = await nats.connect(url)
    try:
        kv = await nc.jetstream().key_value("HX_RECEIVE")
        for n in names:
            try:
                await kv.get(f"done.{n}")
            except Exception:
                return False
        return True
    except Exception:
        return False
    finally:
        await nc.close()


def pool(caps, workers):
    srv = Server()
    try:
        names = [f"b{i}" for i in range(len(caps))]
        for n, c in zip(names, caps):
            assert halvex("publish", c, n, "--server", srv.url, "--quiet").wait() == 0
        t0 = time.perf_counter()
        procs = [halvex("worker", "--server", srv.url, "--idle-exit", 30, stderr=subprocess.PIPE, text=True)
                 for _ in range(workers)]
        takes = []

        def watch(p):
            for line in p.stderr:
                if " takes " in line:
                    takes.append(time.perf_counter())

        threads = [threading.Thread(target=watch, args=(p,), daemon=True) for p in procs]
        for t in threads:
            t.start()
        while not asyncio.run(all_done(srv.url, names)):
            time.sleep(0.02)
        t1 = time.perf_counter()
        for p in procs:
            p.terminate()
            p.wait()
        return t1 - t0, t1 - min(takes)
    finally:
        srv.close()


PUBLISHER = """
import sys, time, numpy as np
from halvex import iqcast
url, n, block = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
x = (np.arange(block) % 251 / 251).astype(np.complex64)
time.sleep(0.5)
with iqcast.StreamSink(url, "cf32") as s:
    for i in range(n):
        assert s.send(x, 1e6, 0.0) == 0
    s.send_eos()
    s.drain(timeout_ms=30000)
"""


def publisher(url, name):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.Popen([sys.executable, "-c", PUBLISHER, f"{url}/{name}", str(BLOCKS), str(BLOCK)], env=env)


def via_source(url, name):
    with iqcast.StreamSource(f"{url}/{name}", timeout=30) as src:
        p = publisher(url, name)
        first = src.recv()
        t0 = time.perf_counter()
        n = len(first.samples)
        for b in src:
            n += len(b.samples)
        el = time.perf_counter() - t0
        p.wait()
    return (n - BLOCK) / el, n


def via_nats_py(url, name):
    async def go():
        nc = await nats.connect(url, pending_size=1 << 30)
        sub = await nc.subscribe(f"iq.{name}.>", pending_msgs_limit=-1, pending_bytes_limit=-1)
        await nc.flush()
        p = publisher(url, name)
        n = 0
        t0 = None
        while True:
            m = await sub.next_msg(30)
            if m.subject.endswith(".EOS"):
                break
            x = np.frombuffer(m.data, np.complex64, offset=64)
            if t0 is None:
                t0 = time.perf_counter()
            n += len(x)
        el = time.perf_counter() - t0
        await nc.close()
        p.wait()
        return (n - BLOCK) / el, n

    return asyncio.run(go())


def main():
    tmp = tempfile.mkdtemp(prefix="hx-bench-caps-")
    try:
        caps = []
        for i in range(STREAMS):
            path = os.path.join(tmp, f"c{i}.sigmf-data")
            assert halvex("synth", path, "--bursts", BURSTS, "--seed", 40 + i, "--quiet").wait() == 0
            caps.append(path)
        total = 0
        for c in caps:
            total += os.path.getsize(c) // 8  # cf32
        w1, r1 = pool(caps, 1)
        w2, r2 = pool(caps, 2)
        print(f"pool of workers, {STREAMS} streams, {total / 1e6:.2f} M samples in all "
              "(wall: from the start of the processes; receiving: from the first stream taken)")
        print(f"  1 worker : wall {w1:5.2f} s {total / w1 / 1e6:6.2f} MS/s   receiving {r1:5.2f} s "
              f"{total / r1 / 1e6:6.2f} MS/s")
        print(f"  2 workers: wall {w2:5.2f} s {total / w2 / 1e6:6.2f} MS/s   receiving {r2:5.2f} s "
              f"{total / r2 / 1e6:6.2f} MS/s")
        print(f"  ratio 2 workers / 1 worker: wall {w1 / w2:.2f}, receiving {r1 / r2:.2f}  (cores: {os.cpu_count()}, "
              f"load {os.getloadavg()[0]:.1f})")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    srv = Server()
    try:
        best_src = best_py = 0.0
        for r in range(ROUNDS):
            s, n1 = via_source(srv.url, f"src{r}")
            p, n2 = via_nats_py(srv.url, f"py{r}")
            assert n1 == n2 == BLOCKS * BLOCK, (n1, n2)
            best_src, best_py = max(best_src, s), max(best_py, p)
        print(f"receive, {BLOCKS} cf32 frames of {BLOCK} samples, best of {ROUNDS}")
        print(f"  StreamSource    : {best_src / 1e6:8.1f} MS/s")
        print(f"  nats-py (bare)  : {best_py / 1e6:8.1f} MS/s")
        print(f"  ratio StreamSource / nats-py: {best_src / best_py:.2f}")
    finally:
        srv.close()


if __name__ == "__main__":
    main()
