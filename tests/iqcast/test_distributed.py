"""`halvex publish` and `halvex worker` on a real JetStream server: the results
of a pool of workers, with one killed mid-stream or the server restarted,
equal one uninterrupted `halvex decode` of the same captures, record for record
and bit for bit."""

import asyncio
import json
import os
import random
import signal
import subprocess
import sys
import time

import nats
import numpy as np
import pytest

from halvex import iqcast

from .conftest import running
from .test_source import settles

N_STREAMS = 3


def halvex_cmd(*args):
    return [sys.executable, "-m", "halvex", *map(str, args)]


def env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))


def halvex(*args, timeout=120):
    return subprocess.run(halvex_cmd(*args), env=env(), capture_output=True, text=True, timeout=timeout)


def start(*args):
    return subprocess.Popen(halvex_cmd(*args), env=env(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True)


def stop(procs):
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGINT)
    for p in procs:
        try:
            p.wait(15)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


@pytest.fixture(scope="module")
def captures(tmp_path_factory):
    """Synthetic burst captures and their uninterrupted decode (the oracle)."""
    d = tmp_path_factory.mktemp("dist")
    out = []
    for i in range(N_STREAMS):
        path = d / f"c{i}.sigmf-data"
        r = halvex("synth", path, "--bursts", 30, "--cn0", 56, "--seed", 20 + i, "--quiet")
        assert r.returncode == 0, r.stderr
        r = halvex("decode", path, "--out", "-", "--quiet")
        assert r.returncode == 0, r.stderr
        want = [json.loads(s) for s in r.stdout.splitlines()]
        assert len(want) >= 25
        out.append((path, want))
    return out


async def _results(url):
    """Every stored result per stream name: {name: [record, ...]} in store order."""
    nc = await nats.connect(url)
    try:
        js = nc.jetstream()
        n = (await js.stream_info("HX_RESULTS")).state.messages
        sub = await js.subscribe("results.>", ordered_consumer=True)
        got = {}
        for _ in range(n):
            m = await sub.next_msg(10)
            got.setdefault(m.subject.split(".", 1)[1], []).append(json.loads(m.data))
        return got
    finally:
        await nc.close()


async def _add_stream(url, name, subjects):
    nc = await nats.connect(url)
    try:
        await nc.jetstream().add_stream(name=name, subjects=subjects)
    finally:
        await nc.close()


async def _done(url, names):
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


def wait_done(url, names, procs, timeout=90):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if asyncio.run(_done(url, names)):
            return
        time.sleep(0.3)
    stop(procs)
    logs = "\n".join(p.stderr.read() or "" for p in procs if p.stderr)
    pytest.fail(f"streams not finished in {timeout} s; worker logs:\n{logs}")


def check_results(url, names, captures):
    got = asyncio.run(_results(url))
    for n, (_, want) in zip(names, captures):
        assert got.get(n) is not None, f"no results for {n}"
        # nothing lost, nothing stored twice, every field bit for bit
        assert sorted(got[n], key=lambda r: r["index"]) == want
        assert len(got[n]) == len(want)


def worker(url, *extra):
    return start("worker", "--server", url, "--checkpoint-every", 0.05, "--lease-ttl", 1.5, "--idle-exit", 60,
                 *extra)


def test_two_workers_match_one_decode(captures):
    with running() as srv:
        names = [f"s{i}" for i in range(N_STREAMS)]
        for n, (path, _) in zip(names, captures):
            r = halvex("publish", path, n, "--server", srv.url, "--block", 8192, "--quiet")
            assert r.returncode == 0, r.stderr
        r = halvex("publish", captures[0][0], names[0], "--server", srv.url)
        assert r.returncode == 2 and "published on this server already" in r.stderr
        # queues no worker may take: one without a descriptor, one with a name the pool refuses
        for n in ("foreign", "garbled"):
            with iqcast.StreamSink(f"{srv.url}/{n}", work_queue=True) as sink:
                assert sink.send(np.ones(8, np.complex64), 2e6, 0.0) == 0
        asyncio.run(_put(srv.url, "stream.garbled", b"\xff{not json"))
        asyncio.run(_add_stream(srv.url, "HX_WORK_a_b", ["work.a.b.>"]))
        procs = [worker(srv.url), worker(srv.url)]
        try:
            wait_done(srv.url, names, procs)
        finally:
            stop(procs)
        assert [p.returncode for p in procs] == [130, 130]  # Ctrl-C ends a worker
        logs = "".join(p.stderr.read() for p in procs)
        assert "cannot receive foreign: no descriptor" in logs and "a.b" not in logs and "a_b" not in logs
        assert "cannot receive garbled: its descriptor is unreadable" in logs
        assert "Traceback" not in logs
        check_results(srv.url, names, captures)


async def _watch_results(url, ready, count, timeout=60):
    """The worker id behind the count-th result message stored, or None."""
    nc = await nats.connect(url)
    try:
        sub = await nc.subscribe("results.>")
        await nc.flush()
        ready()
        seen = 0
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                m = await sub.next_msg(1)
            except nats.errors.TimeoutError:
                continue
            seen += 1
            if seen >= count:
                return m.headers.get("Hx-Worker")
        return None
    finally:
        await nc.close()


def run_with_fault(captures, seed, fault, rate="realtime", expect=None):
    """Two workers and one publisher per capture; at a seeded point `fault(srv,
    victim pid, procs)` strikes. A realtime publisher keeps the workers mid-
    stream; a publisher at full rate finishes before the fault. `expect` must
    then appear in the workers' logs."""
    rng = random.Random(seed)
    with running() as srv:
        names = [f"f{seed}x{i}" for i in range(N_STREAMS)]
        procs = [worker(srv.url), worker(srv.url)]
        pubs = []
        try:
            def go():
                for n, (path, _) in zip(names, captures):
                    pubs.append(start("publish", path, n, "--server", srv.url, "--block", 4096, "--rate", rate,
                                      "--quiet"))
                if rate == "max":
                    for p in pubs:
                        assert p.wait(60) == 0, p.stderr.read()

            victim = asyncio.run(_watch_results(srv.url, go, rng.randint(5, 60)))
            assert victim is not None, "no results came"
            pid = int(victim.split("-")[-2])
            fault(srv, pid, procs)
            for p in pubs:
                assert p.wait(60) == 0, p.stderr.read()
            wait_done(srv.url, names, procs)
            check_results(srv.url, names, captures)
        finally:
            stop(procs + pubs)
        if expect:
            logs = "".join(p.stderr.read() for p in procs)
            print(logs)  # shown by pytest -s, and with a failure
            assert expect in logs, logs


def kill_and_replace(srv, pid, procs):
    victim = next(p for p in procs if p.pid == pid)
    victim.send_signal(signal.SIGKILL)
    victim.wait(10)
    procs.append(worker(srv.url))


def pause_then_resume(srv, pid, procs):
    """The owner stops answering (SIGSTOP) long enough to be taken over, then
    runs on: it must notice it lost the stream and store nothing more."""
    os.kill(pid, signal.SIGSTOP)
    time.sleep(9)
    os.kill(pid, signal.SIGCONT)
    time.sleep(2)  # its next renewal or checkpoint finds the stream taken


def restart_server(srv, pid, procs):
    srv.stop()
    time.sleep(0.5)
    srv.start()


def test_failover_after_sigkill(captures):
    run_with_fault(captures, 3, kill_and_replace, expect="takes over")


@pytest.mark.slow
@pytest.mark.parametrize("seed", [1, 2, 4])
def test_failover_after_sigkill_at_more_points(captures, seed):
    run_with_fault(captures, seed, kill_and_replace, expect="takes over")


@pytest.mark.slow
def test_paused_owner_is_fenced(captures):
    run_with_fault(captures, 6, pause_then_resume, expect="lost the lease")


@pytest.mark.slow
def test_server_restart_mid_stream(captures):
    run_with_fault(captures, 5, restart_server, rate="max")


async def _put(url, key, value):
    nc = await nats.connect(url)
    try:
        await (await nc.jetstream().key_value("HX_RECEIVE")).put(key, value)
    finally:
        await nc.close()


async def _kv(url, key):
    nc = await nats.connect(url)
    try:
        return (await (await nc.jetstream().key_value("HX_RECEIVE")).get(key)).value
    finally:
        await nc.close()


def test_stalled_stream_is_handed_back(captures):
    """A stream whose publisher stops without an end must not hold a worker:
    what came is checkpointed and acknowledged, the stream handed back."""
    from halvex import distributed, receive
    from halvex.capture import open_capture

    cap = open_capture(str(captures[0][0]))
    wave = receive.Wave.from_meta(cap.metadata["halvex:waveform"])
    with running() as srv:
        desc = distributed.descriptor(cap, wave, cn0_dbhz=56.0, doppler_hz=3000.0)
        asyncio.run(distributed._put_descriptor(srv.url, "stall", desc, create=True))
        with iqcast.StreamSink(f"{srv.url}/stall", work_queue=True) as sink:
            for x in cap.blocks(4096, stop=3 * 4096):
                assert sink.send(x, cap.fs, cap.fc) == 0
        r = halvex("worker", "--server", srv.url, "--stream-idle", 1, "--idle-exit", 2, "--checkpoint-every", 0.3)
        assert r.returncode == 0, r.stderr
        assert "waiting for frame 3: handed back" in r.stderr
        meta = json.loads(asyncio.run(_kv(srv.url, "ckpt.stall")).split(b"\n", 1)[0])
        assert (meta["seq"], meta["samples"], meta["end"]) == (2, 3 * 4096, None)
        assert asyncio.run(_kv(srv.url, "lease.stall")) == b"handed back"
        assert settles(srv.url, "HX_WORK_stall", 0)


def test_oversized_frames_refused_before_publishing(captures):
    with running() as srv:
        r = halvex("publish", captures[0][0], "big", "--server", srv.url, "--block", 1 << 17)
        assert r.returncode == 2 and "exceeds the server's message limit" in r.stderr, r.stderr
        r = halvex("publish", captures[0][0], "big", "--server", srv.url, "--block", 1 << 16, "--quiet")
        assert r.returncode == 0, r.stderr  # the name was not used up


@pytest.mark.parametrize("args, status, text", [
    (["publish", "CAP", "bad.name", "--server", "nats://127.0.0.1:1"], 2, "stream name 'bad.name'"),
    (["publish", "CAP", "ok", "--server", "tcp://x"], 2, "expected nats://host:port"),
    (["publish", "CAP", "ok", "--server", "nats://127.0.0.1:1"], 1, "cannot connect"),
    (["worker", "--server", "nats://127.0.0.1:1", "--checkpoint-every", "4"], 2, "must not exceed 2.5 s"),
    (["worker", "--server", "nats://127.0.0.1:1", "--stream", "a>b"], 2, "stream name 'a>b'"),
    (["worker", "--server", "nats://127.0.0.1:1", "--lease-ttl", "nan"], 2, "--lease-ttl must lie in"),
])
def test_argument_and_connection_errors(captures, args, status, text):
    args = [str(captures[0][0]) if a == "CAP" else a for a in args]
    r = halvex(*args, timeout=60)
    assert r.returncode == status and text in r.stderr and "Traceback" not in r.stderr, r.stderr
