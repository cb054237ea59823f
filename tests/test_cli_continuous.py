"""`halvex synth --kind continuous` and `halvex decode --receiver continuous|
async` as a user runs them: subprocesses, files on disk, JSON records with
fixed keys, a summary whose BER is checked against the annotations' truth and
against the Python classes run on the same samples."""
import json
import math
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from halvex import kelvo, receive
from halvex.capture import open_capture

KEYS = {
    "symbols": {"kind", "sample", "time_s", "state", "doppler_hz", "doppler_rate_hz_s", "cn0_dbhz", "snr_db",
                "n_bits", "bits_hex"},
    "lock": {"kind", "sample", "time_s", "reason"},
    "unlock": {"kind", "sample", "time_s", "reason"},
}
BLOCK = 65536


def halvex(*args, timeout=300):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-m", "halvex", *map(str, args)], env=env, capture_output=True,
                          text=True, timeout=timeout)


def truth(path):
    """(true bits, the continuous annotation) that synth wrote."""
    meta = json.loads(open(str(path)[: -len("data")] + "meta", encoding="utf-8").read())
    a = next(a for a in meta["annotations"] if a["core:label"] == "continuous")
    bits = np.unpackbits(np.frombuffer(bytes.fromhex(a["halvex:bits_hex"]), np.uint8))[: a["halvex:n_bits"]]
    return bits, a


def record_bits(r):
    return np.unpackbits(np.frombuffer(bytes.fromhex(r["bits_hex"]), np.uint8))[: r["n_bits"]]


def bpsk_errors(got, want):
    """Bit errors of `got` against the best-aligned stretch of `want`, either
    sign (BPSK's ambiguity): a plain search over every offset."""
    g = 1.0 - 2.0 * got
    w = 1.0 - 2.0 * want
    c = np.correlate(w, g[:400], "valid")
    k = int(np.argmax(np.abs(c)))
    n = min(len(g), len(w) - k)
    e = int(np.count_nonzero((got[:n] != want[k:k + n])))
    return min(e, n - e), n


CASES = {
    # receiver, capture rate, synth options
    "continuous": ("continuous", 2.046e6, []),
    "async": ("async", 2.046e6, ["--doppler-span", 5000, "--doppler-rate", -300]),
    "continuous-4Msps": ("continuous", 4e6, []),
    "async-3Msps": ("async", 3e6, ["--doppler-span", 5000, "--doppler-rate", -300]),
}


@pytest.fixture(scope="module", params=list(CASES))
def decoded(request, tmp_path_factory):
    receiver, fs, extra = CASES[request.param]
    d = tmp_path_factory.mktemp("cont")
    path = d / "pass.sigmf-data"
    r = halvex("synth", path, "--kind", "continuous", "--cn0", 42, "--fs", fs, "--samples", int(3 * fs), "--seed", 7,
               "--quiet", *extra)
    assert r.returncode == 0, r.stderr
    out = d / "pass.jsonl"
    r = halvex("decode", path, "--receiver", receiver, "--out", out)
    assert r.returncode == 0, r.stderr
    recs = [json.loads(s) for s in open(out, encoding="utf-8")]
    return request.param, receiver, fs, path, recs, r.stderr


def test_records_have_their_keys_and_positions_in_capture_samples(decoded):
    name, receiver, fs, path, recs, _ = decoded
    n = open_capture(str(path)).n_samples
    for r in recs:
        assert set(r) == KEYS[r["kind"]], r
        assert r["time_s"] == r["sample"] / fs
    syms = [r for r in recs if r["kind"] == "symbols"]
    # one symbols record per block of the capture's own samples, whatever rate the receiver runs at
    assert [r["sample"] for r in syms] == [min(n, k * BLOCK) for k in range(1, -(-n // BLOCK) + 1)]
    assert any(r["kind"] == "lock" for r in recs)
    states = {r["state"] for r in syms}
    assert "tracking" in states and states <= {"searching", "refining", "tracking"}
    for r in syms:
        assert len(r["bits_hex"]) == 2 * -(-r["n_bits"] // 8)
        if r["state"] != "tracking":
            assert r["cn0_dbhz"] is None and r["snr_db"] is None and r["n_bits"] == 0


def test_tracked_doppler_rate_and_cn0_follow_the_truth(decoded):
    name, receiver, fs, path, recs, _ = decoded
    _, a = truth(path)
    f0, rate = a["halvex:doppler_hz"], a["halvex:doppler_rate_hz_s"]
    late = [r for r in recs if r["kind"] == "symbols" and r["state"] == "tracking" and r["time_s"] > 1.0]
    assert len(late) > 20
    dop_err = np.array([r["doppler_hz"] - (f0 + rate * r["time_s"]) for r in late])
    # a few Hz, plus the loops' lag behind a ramp (about 20 ms of it at 300 Hz/s)
    assert np.sqrt(np.mean(dop_err ** 2)) < 3.0 + 0.025 * abs(rate), dop_err
    assert np.median([r["doppler_rate_hz_s"] for r in late]) == pytest.approx(rate, abs=4.0)
    # C/N0 from the symbols' SNR: at most a few dB under the true 42 dB-Hz (estimator bias, implementation loss)
    cn0 = np.median([r["cn0_dbhz"] for r in late])
    assert 37.0 < cn0 < 43.0
    assert all(r["cn0_dbhz"] == pytest.approx(r["snr_db"] + 30.0) for r in late)


def test_ber_against_the_annotations(decoded):
    """The summary's BER, the BER a plain search finds in the records' bits,
    and (for a capture at a whole multiple of the chip rate) the bits of the
    Python class pushed the same blocks, which the records must equal."""
    name, receiver, fs, path, recs, stderr = decoded
    m = re.search(r"BER (\S+) \((\d+)/(\d+) bits\)", stderr)
    assert m, stderr
    ber, errors, compared = float(m.group(1)), int(m.group(2)), int(m.group(3))
    assert compared > 2000
    want, _ = truth(path)
    first = next(i for i, r in enumerate(recs) if r["kind"] == "lock")
    got = np.concatenate([record_bits(r) for r in recs[first:] if r["kind"] == "symbols"])
    e, n = bpsk_errors(got, want)
    assert n > 2000
    # Eb/N0 12 dB: coherent BPSK would make no error in these few thousand bits
    assert e / n < 2e-3 and ber < 2e-3, (e, n, ber)
    if fs == 2.046e6:
        cap = open_capture(str(path))
        cls = kelvo.KelvoReceiver if receiver == "continuous" else kelvo.AsyncKelvoReceiver
        rx = cls(receive.parse_code("gold:10:3"), chip_rate=1.023e6, symbol_rate=1000.0, spc=2, cn0_dbhz=42.0,
                 pfa=1e-4, pd=0.9, doppler_uncertainty=150.0 if receiver == "continuous" else 2500.0)
        direct = np.concatenate([rx.steps(x) for x in cap.blocks(BLOCK)])
        mine = np.concatenate([record_bits(r) for r in recs if r["kind"] == "symbols"])
        np.testing.assert_array_equal(mine, (direct.real < 0).astype(np.uint8))


def test_summary_and_max_ber_gate(decoded):
    name, receiver, fs, path, recs, stderr = decoded
    assert re.search(r"\d+ symbols, [\d.]+ s in lock of 3.000 s, \d+ loss\(es\) of lock", stderr), stderr
    assert "x real time" in stderr
    assert halvex("decode", path, "--receiver", receiver, "--quiet", "--max-ber", 0.01).returncode == 0
    if name == "continuous":
        r = halvex("decode", path, "--receiver", receiver, "--quiet", "--max-ber", 0, "--samples-off")
        assert r.returncode == 2  # argparse: an unknown option


def test_a_burst_capture_is_not_a_continuous_one(tmp_path):
    path = tmp_path / "b.sigmf-data"
    assert halvex("synth", path, "--bursts", 2, "--quiet").returncode == 0
    for rx in ("continuous", "async"):
        r = halvex("decode", path, "--receiver", rx)
        assert r.returncode == 2 and "needs a continuous waveform" in r.stderr, r.stderr
    c = tmp_path / "c.sigmf-data"
    assert halvex("synth", c, "--kind", "continuous", "--samples", 100000, "--quiet").returncode == 0
    r = halvex("decode", c)
    assert r.returncode == 2 and "needs a burst waveform" in r.stderr, r.stderr


def test_annotate_writes_a_new_valid_sigmf_meta(tmp_path):
    """Lock intervals (continuous) and bursts become SigMF annotations in a
    new metadata file that the sigmf package validates and opens beside the
    capture; the input's own metadata is left as it was."""
    sigmf = pytest.importorskip("sigmf")
    from sigmf.validate import validate

    for kind, rx in (("continuous", "continuous"), ("burst", "burst")):
        path = tmp_path / f"{kind}.sigmf-data"
        extra = ["--samples", 4_000_000] if kind == "continuous" else ["--bursts", 5]
        assert halvex("synth", path, "--kind", kind, "--cn0", 50, "--quiet", *extra).returncode == 0
        own = tmp_path / f"{kind}.sigmf-meta"
        before = own.read_bytes()
        out = tmp_path / f"{kind}.jsonl"
        r = halvex("decode", path, "--receiver", rx, "--annotate", "--out", out, "--quiet")
        assert r.returncode == 0, r.stderr
        assert own.read_bytes() == before
        meta_path = tmp_path / f"{kind}.decoded.sigmf-meta"
        doc = json.loads(meta_path.read_text())
        validate(doc)
        recs = [json.loads(s) for s in open(out, encoding="utf-8")]
        new = [a for a in doc["annotations"] if a.get("core:comment", "").startswith("halvex decode")]
        if kind == "burst":
            assert [a["core:sample_start"] for a in new] == [r["sample"] for r in recs]
        else:
            locks = [r["sample"] for r in recs if r["kind"] == "lock"]
            assert [a["core:sample_start"] for a in new] == locks and all(a["core:label"] == "lock" for a in new)
        starts = [a["core:sample_start"] for a in doc["annotations"]]
        assert starts == sorted(starts)
        f = sigmf.fromfile(str(meta_path))
        want = np.fromfile(path, np.complex64, count=16)
        np.testing.assert_array_equal(f.read_samples(0, 16), want)
    # named explicitly, the capture's own metadata may be rewritten
    own = tmp_path / "burst.sigmf-meta"
    r = halvex("decode", tmp_path / "burst.sigmf-data", "--annotate", own, "--quiet")
    assert r.returncode == 0, r.stderr
    doc = json.loads(own.read_text())
    validate(doc)
    assert "core:dataset" not in doc["global"]
    r = halvex("decode", tmp_path / "burst.sigmf-data", "--annotate", tmp_path / "x.json", "--quiet")
    assert r.returncode == 2 and "ending in .sigmf-meta" in r.stderr


def test_plots_of_a_continuous_run(decoded, tmp_path):
    pytest.importorskip("matplotlib")
    name, receiver, fs, path, recs, _ = decoded
    if name != "continuous":
        pytest.skip("one case is enough")
    r = halvex("decode", path, "--receiver", receiver, "--plot", tmp_path / "p", "--quiet")
    assert r.returncode == 0, r.stderr
    names = sorted(os.listdir(tmp_path / "p"))
    assert names == ["acquisition.png", "constellation.png", "psd.png", "tracking.png"]
    for n in names:
        blob = (tmp_path / "p" / n).read_bytes()
        assert blob[:8] == b"\x89PNG\r\n\x1a\n" and len(blob) > 5000


def test_info_looks_for_the_code(decoded):
    name, receiver, fs, path, recs, _ = decoded
    if name != "continuous-4Msps":
        pytest.skip("one case is enough")
    r = halvex("info", path)
    assert r.returncode == 0, r.stderr
    _, a = truth(path)
    line = next(s for s in r.stdout.splitlines() if s.startswith("acquisition"))
    assert "gold:10:3 present" in line, line
    phase = float(re.search(r"code phase ([\d.]+)", line).group(1))
    period = 1023 * fs / 1.023e6
    want = ((1023 - a["halvex:chip0"]) % 1023) * fs / 1.023e6
    assert abs((phase - want + period / 2) % period - period / 2) < 0.5, (phase, want)


def test_qpsk_through_the_asynchronous_receiver(tmp_path):
    """QPSK symbols from synth decode through the asynchronous receiver with
    their Gray-coded bits (the BER search resolves the fourfold ambiguity);
    the continuous receiver, whose carrier loop folds BPSK signs, says so."""
    path = tmp_path / "q.sigmf-data"
    assert halvex("synth", path, "--kind", "continuous", "--cn0", 45, "--modulation", "qpsk", "--quiet").returncode == 0
    r = halvex("decode", path, "--receiver", "async", "--out", tmp_path / "q.jsonl")
    assert r.returncode == 0, r.stderr
    m = re.search(r"BER (\S+) \((\d+)/(\d+) bits\)", r.stderr)
    # Es/N0 15 dB: QPSK's BER would be below 1e-7
    assert m and int(m.group(3)) > 2000 and float(m.group(1)) < 2e-3, r.stderr
    recs = [json.loads(s) for s in open(tmp_path / "q.jsonl", encoding="utf-8")]
    assert all(x["n_bits"] % 2 == 0 for x in recs if x["kind"] == "symbols")
    r = halvex("decode", path, "--receiver", "continuous", "--quiet")
    assert r.returncode == 0 and "use --receiver async" in r.stderr, r.stderr


@pytest.mark.parametrize("args, text", [
    (["--kind", "continuous", "--samples", 0], "no samples"),
    (["--kind", "continuous", "--fs", 5e5], "at least the chip rate"),
    (["--fs", 2.5e6], "whole number of samples per chip"),
    (["--kind", "continuous", "--symbol-rate", -1], "--symbol-rate"),
    (["--kind", "continuous", "--code", "gps:0"], "--code"),
    (["--kind", "continuous", "--doppler-rate", "nan"], "--doppler-rate"),
])
def test_synth_refuses_what_it_cannot_write(tmp_path, args, text):
    r = halvex("synth", tmp_path / "x.sigmf-data", *args)
    err = r.stderr.strip()
    assert r.returncode == 2 and len(err.splitlines()) == 1 and text in err, err
    assert not (tmp_path / "x.sigmf-meta").exists()


def test_framed_continuous_pass_decodes_to_its_frames(tmp_path):
    """sync + payload + CRC-16 frames back to back in a continuous pass: every
    frame the receiver delivers in lock is one that was sent, byte for byte,
    in order, with none skipped once in sync; a stream that starts inside a
    frame and a sign ambiguity included."""
    path = tmp_path / "fr.sigmf-data"
    r = halvex("synth", path, "--kind", "continuous", "--cn0", 42, "--framing", "sync+crc16", "--payload-bits", 128,
               "--samples", 12_000_000, "--seed", 8, "--quiet")
    assert r.returncode == 0, r.stderr
    out = tmp_path / "fr.jsonl"
    r = halvex("decode", path, "--receiver", "continuous", "--out", out)
    assert r.returncode == 0, r.stderr
    want_bits, a = truth(path)
    F = 32 + 128 + 16
    off = a["halvex:frame_offset"]
    sent = []
    for start in range(F - off, len(want_bits) - F + 1, F):
        f = want_bits[start:start + F]
        assert ts_frame_ok(f)
        sent.append(np.packbits(f[32:160]).tobytes().hex())
    recs = [json.loads(s) for s in open(out, encoding="utf-8")]
    frames = [x for x in recs if x["kind"] == "frame"]
    assert set(frames[0]) == {"kind", "sample", "time_s", "frame_ok", "bytes_hex", "rs_corrected", "scid", "vcid",
                              "mc_count", "vc_count", "lost_before"}
    # Eb/N0 12 dB: a bit error (and a failed frame) is rare, and a failed frame is one whose bits differ
    assert sum(not x["frame_ok"] for x in frames) <= 2
    got = [x["bytes_hex"] for x in frames]
    first = sent.index(got[0])
    for x, want in zip(frames, sent[first:]):
        assert (x["bytes_hex"] == want) == x["frame_ok"]
    assert len(got) <= len(sent) - first
    # in sync from the first lock to the end: at most the frames of the pull-in are missing
    assert len(got) >= len(sent) - first - 1 and first * F < 1.0 * 1000
    assert all(x["lost_before"] == 0 for x in frames[1:])
    ok = sum(x["frame_ok"] for x in frames)
    assert re.search(rf"{len(got)} frames \({ok} check\)", r.stderr), r.stderr


def ts_frame_ok(f):
    from halvex import testsignal as ts

    return ts.frame_ok(f, np.unpackbits(np.frombuffer(bytes.fromhex("1acffc1d"), np.uint8)), 128)
