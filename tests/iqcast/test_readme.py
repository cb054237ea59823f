"""Every command block of README.md, run as written in a temporary directory
(the server's port and store directory are the test's own), and its stated
result checked. A block this file does not know fails the test: a new
example in the README needs its check here."""
import json
import os
import re
import subprocess
import sys

import pytest

from .conftest import NATS_SERVER, free_port
from .test_source import settles

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
README = os.path.join(ROOT, "README.md")


def blocks():
    text = open(README, encoding="utf-8").read()
    return [(m.group(1), m.group(2)) for m in re.finditer(r"```(\w+)\n(.*?)```", text, re.S)]


def kind(lang, body):
    if lang == "sh" and "soapy:" in body:
        return "live"  # an SDR's commands: tests/sdr runs them on the test device
    if "--monitor" in body or "from halvex.monitor import" in body:
        return "monitor"  # the page, as tests/test_monitor.py and tests/iqcast/test_monitor_pool.py run it
    if lang == "sh" and "scripts/demo" in body:
        return "scripts"
    if lang == "sh" and body.startswith("halvex synth pass.sigmf-data"):
        return "decode"
    if lang == "toml" and 'code = "gps:' in body:
        return "waveform"  # link.toml of the decode block
    if lang == "toml" and body.startswith("# tm.toml"):
        return "tm-waveform"  # tm.toml of the decode block
    if lang == "sh" and "halvex worker" in body:
        return "pool"
    if lang == "python" and "StreamSource(" in body:
        return "receive"
    if lang == "python" and "KelvoBurstReceiver" in body:
        return "example"
    if lang == "python" and "from halvex import dsp" in body:
        return "blocks"  # run by tests/dsp/test_readme_blocks.py
    return None


def test_every_block_is_known():
    found = [kind(lang, body) for lang, body in blocks()]
    assert None not in found, [b for b, k in zip(blocks(), found) if k is None]
    assert sorted(found) == sorted(["scripts", "decode", "waveform", "tm-waveform", "live", "pool", "receive", "example", "blocks", "monitor", "monitor"])


def the(name):
    (body,) = [b for lang, b in blocks() if kind(lang, b) == name]
    return body


def env(tmp_path):
    """`halvex` on the PATH, running this interpreter with the package under test."""
    bindir = tmp_path / "bin"
    bindir.mkdir(exist_ok=True)
    exe = bindir / "halvex"
    exe.write_text(f"#!/bin/sh\nexec {sys.executable} -m halvex \"$@\"\n")
    exe.chmod(0o755)
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), PATH=f"{bindir}{os.pathsep}{os.environ['PATH']}")


def sh(script, cwd, e, timeout=300):
    return subprocess.run(["bash", "-c", script], cwd=cwd, env=e, capture_output=True, text=True, timeout=timeout)


def test_scripts_block_names_the_scripts():
    # The two scripts are the project's own entry points (CI runs
    # scripts/test; the installed-package test runs scripts/demo): here only
    # that they are what the block runs.
    for line in the("scripts").splitlines():
        cmd = line.split("#")[0].split()
        assert cmd[0] == "bash" and os.path.isfile(os.path.join(ROOT, cmd[1])), line


def test_decode_block(tmp_path):
    pytest.importorskip("matplotlib")
    e = env(tmp_path)
    (tmp_path / "link.toml").write_text(the("waveform"))
    (tmp_path / "tm.toml").write_text(the("tm-waveform"))
    r = sh("set -e\n" + the("decode"), tmp_path, e, timeout=900)
    assert r.returncode == 0, r.stderr
    assert re.search(r"^acquisition 50 burst\(s\)", r.stdout, re.M), r.stdout
    assert "50 of 50 bursts sent found, 0 missed, 0 false; 50 of 50 decoded frames check" in r.stderr, r.stderr
    recs = [json.loads(s) for s in (tmp_path / "bursts.jsonl").read_text().splitlines()]
    assert len(recs) == 50 and all(r["frame_ok"] for r in recs)
    assert sorted(os.listdir(tmp_path / "plots")) == ["acquisition.png", "bursts.png", "constellation.png",
                                                     "psd.png"]
    # the continuous examples: annotations beside the capture, the async pass's plots, the GPS records
    assert (tmp_path / "c.decoded.sigmf-meta").exists() and (tmp_path / "leo-plots" / "tracking.png").exists()
    gps = [json.loads(s) for s in (tmp_path / "gps.jsonl").read_text().splitlines()]
    assert gps and all("kind" in r for r in gps)
    frames = [json.loads(s) for s in (tmp_path / "frames.jsonl").read_text().splitlines()]
    assert sum(f["kind"] == "frame" and f["frame_ok"] for f in frames) >= 8


def test_pool_block(tmp_path):
    """The pool as written: two captures, a JetStream server, two workers,
    two publishers, then the results of each stream: the records one decode
    of the same capture writes."""
    e = env(tmp_path)
    port = free_port()
    url = f"nats://127.0.0.1:{port}"
    store = tmp_path / "js"
    lines = []
    for line in the("pool").splitlines():
        line = line.replace("nats://127.0.0.1:4222", url)
        if line.startswith("nats-server"):
            # (the server, a Go program, runs without the sanitizer preload)
            line = line.replace("nats-server", f"env -u LD_PRELOAD -u ASAN_OPTIONS {NATS_SERVER}", 1).replace(
                "/var/lib/nats", f"{store} -p {port}")
            lines.append(line)
            # the block goes on once the server answers
            lines.append(f"for i in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/{port}) 2>/dev/null && break; "
                         "sleep 0.1; done")
            continue
        lines.append(line)
    script = ("set -e\ntrap 'kill $(jobs -p) 2>/dev/null; wait' EXIT\n"
              + "\n".join(f"{ln.split('#')[0]} > out{i}.txt" if ln.startswith("halvex results") else ln
                          for i, ln in enumerate(lines)))
    r = sh(script, tmp_path, e, timeout=300)
    assert r.returncode == 0, r.stderr
    results = sorted(tmp_path.glob("out*.txt"), key=lambda p: int(p.stem[3:]))
    assert len(results) == 2
    for name, path in zip(("pass1", "pass2"), results):
        got = [json.loads(s) for s in path.read_text().splitlines()]
        d = sh(f"halvex decode {name}.sigmf-data --out - --quiet", tmp_path, e)
        want = [json.loads(s) for s in d.stdout.splitlines()]
        assert len(want) == 20 and sorted(got, key=lambda r: r["index"]) == want
        assert f"{name}: 20 record(s); the stream is finished" in r.stderr


def test_receive_block(tmp_path):
    """The Python receiving loop on a published stream: it ends at the end of
    stream and acknowledges every block."""
    import numpy as np

    from halvex import iqcast

    from .conftest import running

    with running() as srv:
        with iqcast.StreamSink(f"{srv.url}/pass1", "cf32", work_queue=True) as sink:
            for i in range(5):
                assert sink.send(np.full(100, i, np.complex64), 1e6, 0.0) == 0
            sink.send_eos()
        code = ("seen = []\ndef use(samples, seq, fs, fc):\n    seen.append(seq)\n"
                + the("receive").replace("nats://127.0.0.1:4222", srv.url)
                + "\nassert seen == [0, 1, 2, 3, 4], seen\n")
        r = subprocess.run([sys.executable, "-c", code], env=env(tmp_path), capture_output=True, text=True,
                           timeout=60)
        assert r.returncode == 0, r.stderr
        assert settles(srv.url, "HX_WORK_pass1", 0)


def test_example_block(tmp_path):
    r = subprocess.run([sys.executable, "-c", the("example")], env=env(tmp_path), capture_output=True, text=True,
                       timeout=120, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    out = r.stdout.splitlines()
    # three bursts: preamble start, Doppler, frame check
    assert len(out) == 5 and all(line.split()[2] == "True" for line in out[:3]), out
    assert out[3] == "[0, 1, 2, 3, -4, -3, -2, -1]" and out[4] == "16"


def test_monitor_block(tmp_path):
    """The page's decode example as written (its port made free), on a capture
    synth wrote: it serves the page and decodes."""
    e = env(tmp_path)
    body = [b for lang, b in blocks() if lang == "sh" and kind(lang, b) == "monitor"]
    (line,) = [ln for b in body for ln in b.splitlines() if ln.startswith("halvex decode")]
    cmd = line.split("#")[0].replace("--monitor 8090", f"--monitor {free_port()}")
    r = sh(f"set -e\nhalvex synth pass.sigmf-data --bursts 10 --quiet\n{cmd}", tmp_path, e)
    assert r.returncode == 0, r.stderr
    assert "monitor at http://127.0.0.1:" in r.stderr and "10 of 10 bursts sent found" in r.stderr, r.stderr
