"""The live monitor page: served by `halvex decode --monitor`, opened in a real
headless browser, checked on its DOM and canvases; the token rule of a
non-local bind; the bounded, never-blocking receive side."""
import json
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

import numpy as np
import pytest

from browser import canvas_ink, free_port, screenshot, text, wait_listening
from halvex.monitor import Monitor, parse_bind


def halvex(*args, **kw):
    return subprocess.Popen([sys.executable, "-m", "halvex", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **kw)


def get(url, headers=None):
    req = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=5) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


@pytest.fixture(scope="module")
def capture(tmp_path_factory):
    d = tmp_path_factory.mktemp("mon")
    path = str(d / "pass.sigmf-data")
    subprocess.run([sys.executable, "-m", "halvex", "synth", path, "--bursts", "30", "--cn0", "54", "--seed", "3",
                    "--spacing", "100000", "--quiet"], check=True)
    return path


def test_decode_page_live_in_a_browser(capture, browser, tmp_path):
    port = free_port()
    out = tmp_path / "bursts.jsonl"
    proc = halvex("decode", capture, "--out", str(out), "--block", "8192", "--realtime", "--monitor", str(port),
                  "--monitor-wait", "30", "--monitor-linger", "30")
    try:
        wait_listening(port, proc)
        browser.get(f"http://127.0.0.1:{port}/")
        seen = set()
        end = time.monotonic() + 60
        while time.monotonic() < end:
            seen.add(int(text(browser, "n-bursts") or 0))
            if text(browser, "status") == "finished":
                break
            time.sleep(0.05)
        assert text(browser, "status") == "finished"
        recs = [json.loads(line) for line in out.read_text().splitlines()]
        final = int(text(browser, "n-bursts"))
        assert final == len(recs) >= 30
        assert any(0 < v < final for v in seen), f"no live update seen between 0 and {final}: {sorted(seen)}"
        assert int(text(browser, "frames-good")) == sum(r["frame_ok"] for r in recs)
        assert int(text(browser, "samples")) > 0
        cn0 = np.mean([r["cn0_dbhz"] for r in recs])
        assert abs(float(text(browser, "cn0-mean")) - cn0) < 1.0
        assert text(browser, "state") in ("searching", "tracking")
        rows = browser.find_elements("css selector", "#records tbody tr")
        assert len(rows) == len(recs)
        for cv in ("psd", "waterfall", "timeline"):
            assert canvas_ink(browser, cv) > 0.002, cv
        screenshot(browser, "monitor-decode.png")
    finally:
        proc.terminate()
        proc.wait(timeout=30)


def test_page_left_open_after_the_end_shows_finished(capture, browser, tmp_path):
    """The page keeps the final state when the server goes away."""
    port = free_port()
    proc = halvex("decode", capture, "--quiet", "--monitor", str(port), "--monitor-wait", "30")
    wait_listening(port, proc)
    browser.get(f"http://127.0.0.1:{port}/")
    assert proc.wait(timeout=60) == 0
    time.sleep(1.5)  # past a reconnect attempt
    assert text(browser, "status") == "finished"
    assert int(text(browser, "n-bursts")) >= 30


def test_token_on_a_non_local_bind():
    with pytest.raises(ValueError, match="token"):
        Monitor(0, "0.0.0.0", allow_remote=True)
    with pytest.raises(ValueError, match="explicitly"):
        Monitor(0, "0.0.0.0", token="s3cret-token")
    with Monitor(0, "0.0.0.0", allow_remote=True, token="s3cret-token") as m:
        base = f"http://127.0.0.1:{m.port}"
        for path, headers, code in (("/", None, 403), ("/state", None, 403), ("/events", None, 403),
                                    ("/monitor.js", None, 403), ("/?token=wrong-token", None, 403),
                                    ("/state", {"Authorization": "Bearer wrong"}, 403),
                                    ("/?token=s3cret-token", None, 200),
                                    ("/state", {"Authorization": "Bearer s3cret-token"}, 200),
                                    ("/nothing?token=s3cret-token", None, 404)):
            assert get(base + path, headers)[0] == code, path


def test_command_refuses_a_remote_bind_without_its_options(capture):
    for extra, needle in ((["--monitor", "0.0.0.0:0"], "explicitly"),
                          (["--monitor", "0.0.0.0:0", "--monitor-remote"], "token"),
                          (["--monitor", "127.0.0.1:99999"], "port"),
                          (["--monitor", "127.0.0.1:x"], "PORT")):
        p = halvex("decode", capture, "--quiet", *extra)
        _, err = p.communicate(timeout=60)
        assert p.returncode == 2, err
        assert len(err.strip().splitlines()) == 1 and needle in err, err


def test_receive_side_never_blocks_and_keeps_records():
    """A stalled publisher: update() returns at once, snapshots are dropped,
    records wait for the next snapshot that gets through (up to the bound)."""
    with Monitor(0, rate_hz=100) as m:
        m.attach(None, fs=1e6)
        fold = m._fold

        def slow_fold(snap):  # a publisher far slower than the receive loop
            time.sleep(0.5)
            return fold(snap)

        m._fold = slow_fold
        for k in range(300):
            m.update(samples=np.zeros(4096, np.complex64), records=[{"kind": "burst", "index": k, "frame_ok": True,
                                                                     "cn0_dbhz": 50.0}])
            time.sleep(0.011)
        assert m.snapshots_dropped > 0
        m._fold = fold
        m.finish()
        st = json.loads(get(m.url + "state")[1])
        assert st["counters"]["bursts"] == 300  # every record reached the page


def test_state_counts_every_record_and_survives_bad_values():
    with Monitor(0, rate_hz=50) as m:
        m.attach(None, fs=2e6, fc=1e9)
        for k in range(40):
            m.update(samples=np.ones(1000, np.complex64) * 1j ** k,
                     records=[{"kind": "burst", "index": k, "frame_ok": k % 4 != 0, "cn0_dbhz": float("nan")}],
                     symbols=np.exp(1j * np.arange(8)), doppler_hz=float("inf"), state="tracking")
        m.finish()
        status, body = get(m.url + "state")
        st = json.loads(body)
        assert status == 200 and st["status"] == "finished"
        assert st["counters"]["bursts"] == 40 and st["counters"]["frames_bad"] == 10
        assert st["freq"] == [1e9 - 1e6, 1e9 + 1e6]
        assert len(st["symbols"][0]) == 8


@pytest.mark.parametrize("text,want", [("8080", ("127.0.0.1", 8080)), ("0.0.0.0:1", ("0.0.0.0", 1)),
                                       ("[::1]:9", ("::1", 9)), (":7", ("127.0.0.1", 7))])
def test_parse_bind(text, want):
    assert parse_bind(text) == want


def test_continuous_receiver_state_reaches_the_page(tmp_path):
    """A continuous pass: the page's state follows the receiver (tracking,
    locks, tracked Doppler, C/N0) and shows its complex symbols."""
    path = str(tmp_path / "c.sigmf-data")
    subprocess.run([sys.executable, "-m", "halvex", "synth", path, "--kind", "continuous", "--cn0", "45",
                    "--samples", "4000000", "--seed", "5", "--quiet"], check=True)
    port = free_port()
    proc = halvex("decode", path, "--receiver", "continuous", "--quiet", "--monitor", str(port),
                  "--monitor-linger", "20")
    try:
        wait_listening(port, proc)
        end = time.monotonic() + 60
        while time.monotonic() < end:
            st = json.loads(get(f"http://127.0.0.1:{port}/state")[1])
            if st["status"] == "finished":
                break
            time.sleep(0.2)
        assert st["status"] == "finished"
        last = st["last"]
        assert last["state"] == "tracking" and last["code_lock"] and last["carrier_lock"], last
        assert abs(last["cn0_dbhz"] - 45) < 4 and abs(last["doppler_hz"]) < 300, last
        assert st["symbols"] and len(st["symbols"][0]) > 0
        assert any(p["state"] == "searching" for p in st["series"]) or st["series"][0]["state"] == "tracking"
        assert any(r["kind"] == "lock" for r in st["records"])
    finally:
        proc.terminate()
        proc.wait(timeout=30)
