"""A worker receiving a continuous stream of CCSDS TM frames, killed by
SIGKILL mid-stream: the checkpoint carries the frame decoder's state with
the receiver's, so the stored records (symbols, lock and frames) equal one
uninterrupted `halvex decode` with the same blocks, the frames still in the
Viterbi decoder at the end of the stream included."""
import asyncio
import json
import os
import random

from halvex.distributed import record_id

from .conftest import running
from .test_distributed import _results, _watch_results, halvex, kill_and_replace, start, stop, wait_done, worker

BLOCK = 16384
EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "waveforms", "ccsds-tm.toml")


def test_sigkill_mid_stream_of_tm_frames_equals_one_decode(tmp_path):
    wf = tmp_path / "link.toml"
    text = open(EXAMPLE, encoding="utf-8").read()
    text = text.replace("frame_bytes = 223", "frame_bytes = 64").replace("rs_depth = 1 ", "rs_depth = 0 ")
    wf.write_text(text)
    path = tmp_path / "tm.sigmf-data"
    r = halvex("synth", path, "--waveform", wf, "--cn0", 55, "--samples", int(2.5 * 4.092e6), "--seed", 13,
               "--quiet")
    assert r.returncode == 0, r.stderr
    r = halvex("decode", path, "--receiver", "continuous", "--block", BLOCK, "--out", "-", "--quiet")
    assert r.returncode == 0, r.stderr
    want = [json.loads(s) for s in r.stdout.splitlines()]
    frames = [w for w in want if w["kind"] == "frame"]
    assert len(frames) >= 20 and all(f["frame_ok"] for f in frames)
    rng = random.Random(37)
    with running() as srv:
        procs = [worker(srv.url), worker(srv.url)]
        pubs = []
        try:
            def go():
                pubs.append(start("publish", path, "tm", "--server", srv.url, "--receiver", "continuous", "--block",
                                  BLOCK, "--rate", "realtime", "--quiet"))

            victim = asyncio.run(_watch_results(srv.url, go, rng.randint(250, 400)))
            assert victim is not None, "no results came"
            kill_and_replace(srv, int(victim.split("-")[-2]), procs)
            assert pubs[0].wait(60) == 0, pubs[0].stderr.read()
            wait_done(srv.url, ["tm"], procs)
            got = asyncio.run(_results(srv.url))["tm"]
        finally:
            stop(procs + pubs)
        logs = "".join(p.stderr.read() for p in procs)
        assert "takes over" in logs, logs
    assert len(got) == len(want)
    assert sorted(got, key=lambda r: record_id("tm", r)) == sorted(want, key=lambda r: record_id("tm", r))
