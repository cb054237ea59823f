"""Workers receiving continuous streams: the decoder's checkpoint carries the
continuous receiver's state (and the rate converter's, for a capture whose
rate is not a whole multiple of the chip rate), so a worker killed by SIGKILL
mid-stream loses and duplicates nothing: the stored records equal one
uninterrupted `halvex decode` with the same blocks."""
import asyncio
import json
import random

import pytest

from halvex.distributed import record_id

from .conftest import running
from .test_distributed import _results, _watch_results, halvex, kill_and_replace, start, stop, wait_done, worker

BLOCK = 16384


@pytest.fixture(scope="module", params=[("continuous", "3e6"), ("async", "2.046e6")], ids=["continuous", "async"])
def stream(request, tmp_path_factory):
    receiver, fs = request.param
    d = tmp_path_factory.mktemp("cdist")
    path = d / "pass.sigmf-data"
    extra = ["--doppler-span", 4000, "--doppler-rate", -200] if receiver == "async" else []
    r = halvex("synth", path, "--kind", "continuous", "--cn0", 45, "--fs", fs, "--samples", int(2.5 * float(fs)),
               "--seed", 11, "--quiet", *extra)
    assert r.returncode == 0, r.stderr
    r = halvex("decode", path, "--receiver", receiver, "--block", BLOCK, "--out", "-", "--quiet")
    assert r.returncode == 0, r.stderr
    want = [json.loads(s) for s in r.stdout.splitlines()]
    assert sum(w["kind"] == "lock" for w in want) >= 1 and sum(w["n_bits"] for w in want if "n_bits" in w) > 2000
    return receiver, path, want


def test_sigkill_mid_stream_equals_one_decode(stream):
    receiver, path, want = stream
    rng = random.Random(receiver)
    with running() as srv:
        procs = [worker(srv.url), worker(srv.url)]
        pubs = []
        try:
            def go():
                pubs.append(start("publish", path, "pass", "--server", srv.url, "--receiver", receiver, "--block",
                                  BLOCK, "--rate", "realtime", "--quiet"))

            victim = asyncio.run(_watch_results(srv.url, go, rng.randint(40, 120)))
            assert victim is not None, "no results came"
            kill_and_replace(srv, int(victim.split("-")[-2]), procs)
            assert pubs[0].wait(60) == 0, pubs[0].stderr.read()
            wait_done(srv.url, ["pass"], procs)
            got = asyncio.run(_results(srv.url))["pass"]
        finally:
            stop(procs + pubs)
        logs = "".join(p.stderr.read() for p in procs)
        assert "takes over" in logs, logs
    # nothing lost, nothing stored twice, every field bit for bit
    assert len(got) == len(want)
    assert sorted(got, key=lambda r: record_id("pass", r)) == sorted(want, key=lambda r: record_id("pass", r))
