"""`halvex publish soapy:` streams a device onto the work queue and
`halvex decode nats://` receives it: the records equal decoding the played
file, and the gaps the publisher bridged come back as gap records."""

import pytest

from hxsdr import RX_ARGS, WAVE_ARGS, halvex, hxplay, played, records  # noqa: F401  (fixtures)

from .conftest import running


@pytest.fixture(scope="module")
def srv():
    with running() as s:
        yield s


@pytest.mark.parametrize("inject,block", [("", 65536), (",overflows=40000:3000", 8192)])
def test_decode_of_a_published_device_stream_equals_the_file(hxplay, played, srv, name, tmp_path, inject, block):
    path, want = played
    uri = f"soapy:driver=hxplay,file={path}{inject}"
    r = halvex("publish", uri, name, "--server", srv.url, "--fs", 2e6, "--block", block, *WAVE_ARGS, *RX_ARGS,
               "--quiet")
    assert r.returncode == 0, r.stderr
    out = tmp_path / "bus.jsonl"
    r = halvex("decode", f"{srv.url}/{name}", "--out", out, "--quiet")  # waveform and settings from the descriptor
    assert r.returncode == 0, r.stderr
    got = records(out)
    gaps = [g for g in got if g["kind"] == "gap"]
    bursts = [b for b in got if b["kind"] != "gap"]
    if not inject:
        assert got == want
    else:
        assert [(g["sample"], g["lost"], g["cause"]) for g in gaps] == [(40000, 3000, "overflow")]
        assert len(bursts) == len(want)
        assert [b for b in bursts if not b["sample"] < 40000 < b["sample"] + 40000] == \
            [w for w in want if not w["sample"] < 40000 < w["sample"] + 40000]


def test_decode_of_a_missing_stream_ends_with_status_1(srv, name):
    r = halvex("decode", f"nats://127.0.0.1:1/{name}", "--quiet")
    assert r.returncode == 1 and "cannot connect" in r.stderr


def test_a_device_that_vanishes_mid_publish_ends_the_stream_cleanly(hxplay, played, srv, name, tmp_path):
    """The publisher exits 1 with one line, but ends the stream first: a
    receiver gets every block published before and then the end."""
    path, want = played
    at = (want[3]["sample"] + want[4]["sample"]) // 2
    r = halvex("publish", f"soapy:driver=hxplay,file={path},vanish={at}", name, "--server", srv.url, "--fs", 2e6,
               "--block", 8192, *WAVE_ARGS, *RX_ARGS, "--quiet")
    assert r.returncode == 1
    err = [line for line in r.stderr.splitlines() if "warning" not in line]
    assert len(err) == 1 and "stopped streaming" in err[0]
    out = tmp_path / "bus.jsonl"
    r = halvex("decode", f"{srv.url}/{name}", "--out", out, "--quiet")
    assert r.returncode == 0, r.stderr
    got = records(out)
    assert len(got) >= 3 and got == want[:len(got)]
