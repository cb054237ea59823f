"""CCSDS TM frames on a continuous DSSS waveform, as a user runs them: a
waveform file describing the framing, `halvex synth` writing a pass of TM
frames with their truth in the annotations, `halvex decode --receiver
continuous|async` giving one "frame" record per frame, byte for byte the
frames sent; bad framing keys refused on one line; the framed decoder's
state restored mid-stream continues exactly."""
import binascii
import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from halvex import receive
from halvex.capture import open_capture

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "examples", "waveforms", "ccsds-tm.toml")
FRAME_KEYS = {"kind", "sample", "time_s", "frame_ok", "bytes_hex", "rs_corrected", "scid", "vcid", "mc_count",
              "vc_count", "lost_before"}
FS = 4.092e6  # 2 samples per chip of the example's 2.046 Mcps


def halvex(*args, timeout=300):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-m", "halvex", *map(str, args)], env=env, capture_output=True,
                          text=True, timeout=timeout)


def toml(d):
    return "".join(f"{k} = {json.dumps(v)}\n" for k, v in d.items())


def example(**over):
    """The example waveform file's settings, with `over` on top (None deletes)."""
    try:
        import tomllib
    except ImportError:  # Python 3.10
        import tomli as tomllib

    d = tomllib.loads(open(EXAMPLE, encoding="utf-8").read())
    d.update(over)
    return {k: v for k, v in d.items() if v is not None}


def header(frame):
    """(version, spacecraft id, virtual channel, master count, virtual count) read
    from a transfer frame's primary header by its bit layout."""
    h = int.from_bytes(frame[:6], "big")
    return h >> 46, (h >> 36) & 0x3FF, (h >> 33) & 7, frame[2], frame[3]


def true_frames(path):
    meta = json.loads(open(str(path)[: -len("data")] + "meta", encoding="utf-8").read())
    return [a for a in meta["annotations"] if a["core:label"] == "tm frame"], meta


CASES = {
    # receiver, capture rate, waveform settings over the example's
    "continuous-rs1-fecf": ("continuous", FS, {}),
    "async-3Msps-norand-nors": ("async", 3e6, {"rs_depth": 0, "frame_bytes": 100, "randomize": False,
                                               "fecf": False, "scid": 1023, "vcid": 7}),
    "continuous-punctured-3/4-rs2": ("continuous", FS, {"conv": "3/4", "rs_depth": 2, "frame_bytes": 446}),
    "async-punctured-7/8": ("async", FS, {"conv": "7/8", "fecf": False}),
    "continuous-uncoded-rs5": ("continuous", FS, {"conv": "none", "rs_depth": 5, "frame_bytes": 1115,
                                                  "scid": 0, "vcid": 0}),
}


@pytest.fixture(scope="module", params=list(CASES))
def framed(request, tmp_path_factory):
    receiver, fs, over = CASES[request.param]
    d = tmp_path_factory.mktemp("tm")
    wf = d / "link.toml"
    wf.write_text(toml(example(**over)))
    path = d / "tm.sigmf-data"
    r = halvex("synth", path, "--waveform", wf, "--cn0", 55, "--fs", fs, "--samples", int(3 * fs), "--seed", 5,
               "--quiet")
    assert r.returncode == 0, r.stderr
    r = halvex("decode", path, "--receiver", receiver, "--out", d / "out.jsonl")  # no waveform: the metadata's
    assert r.returncode == 0, r.stderr
    recs = [json.loads(s) for s in open(d / "out.jsonl", encoding="utf-8")]
    return request.param, example(**over), fs, path, recs, r.stderr


def test_the_truth_holds_the_frames_the_waveform_describes(framed):
    name, desc, fs, path, recs, _ = framed
    truth, meta = true_frames(path)
    assert meta["global"]["halvex:waveform"]["framing"] == "ccsds"
    assert len(truth) >= 3
    for k, a in enumerate(truth):
        f = bytes.fromhex(a["halvex:frame_hex"])
        assert len(f) == desc["frame_bytes"]
        assert header(f) == (0, desc["scid"], desc["vcid"], a["halvex:mc_count"], a["halvex:vc_count"])
        if desc["fecf"]:
            assert binascii.crc_hqx(f[:-2], 0xFFFF) == int.from_bytes(f[-2:], "big"), k
        assert a["core:sample_start"] >= 0 and a["core:sample_start"] + a["core:sample_count"] <= int(3 * fs)
    counts = [a["halvex:mc_count"] for a in truth]
    assert counts == list(range(counts[0], counts[0] + len(counts)))


def test_decode_gives_the_frames_sent_byte_for_byte(framed):
    name, desc, fs, path, recs, stderr = framed
    truth, _ = true_frames(path)
    frames = [r for r in recs if r["kind"] == "frame"]
    assert frames and all(set(r) == FRAME_KEYS for r in frames)
    by_hex = {a["halvex:frame_hex"]: a for a in truth}
    lock = next(r["sample"] for r in recs if r["kind"] == "lock")
    # every frame that starts once the receiver holds lock comes out, good, with the bytes sent
    want = [a for a in truth if a["core:sample_start"] >= lock]
    got = {r["bytes_hex"] for r in frames if r["frame_ok"]}
    assert want and all(a["halvex:frame_hex"] in got for a in want), name
    sym = fs / desc["symbol_rate"]
    rs_blocks = desc["rs_depth"]
    for r in frames:
        assert r["frame_ok"], r
        a = by_hex[r["bytes_hex"]]  # no frame reported good with wrong bytes
        assert (r["scid"], r["vcid"], r["mc_count"], r["vc_count"]) == \
            header(bytes.fromhex(r["bytes_hex"]))[1:] == (desc["scid"], desc["vcid"], a["halvex:mc_count"],
                                                         a["halvex:vc_count"])
        assert len(r["rs_corrected"]) == rs_blocks and all(c == 0 for c in r["rs_corrected"])  # 13 dB Es/N0
        # the marker's start, in the capture's samples, within the receiver's few symbols of delay
        assert abs(r["sample"] - a["halvex:start"]) < 8 * sym, (r["sample"], a["halvex:start"])
        assert r["time_s"] == pytest.approx(r["sample"] / fs)
    assert [r["lost_before"] for r in frames] == [0] * len(frames)
    assert [r["sample"] for r in frames] == sorted(r["sample"] for r in frames)
    n = len(frames)
    assert f"{n} TM frames: {n} good, 0 failed, 0 lost" in stderr
    assert f"of {len(truth)} in the capture, 0 reported good with wrong bytes" in stderr


def test_a_gap_in_the_pass_is_counted_as_lost_frames(tmp_path):
    """Two frames' worth of the signal blanked out: the receiver re-acquires,
    and the frame after the gap says how many frames the counter skipped."""
    wf = tmp_path / "link.toml"
    wf.write_text(toml(example(rs_depth=0, frame_bytes=64, fecf=True)))
    path = tmp_path / "tm.sigmf-data"
    n = int(4 * FS)
    assert halvex("synth", path, "--waveform", wf, "--cn0", 55, "--samples", n, "--seed", 9,
                  "--quiet").returncode == 0
    truth, _ = true_frames(path)
    cut = [a for a in truth if 1.6 * FS < a["core:sample_start"] < 2.4 * FS]
    a0, b0 = cut[0]["core:sample_start"], cut[-1]["core:sample_start"] + cut[-1]["core:sample_count"]
    x = np.memmap(path, np.complex64, "r+")
    sigma = np.sqrt(FS / 10 ** 5.5 / 2)
    rng = np.random.default_rng(4)
    # the frames wholly in [a0, b0) never reach the receiver: noise alone there
    x[a0:b0] = (sigma * (rng.standard_normal(b0 - a0) + 1j * rng.standard_normal(b0 - a0))).astype(np.complex64)
    x.flush()
    del x
    r = halvex("decode", path, "--receiver", "continuous", "--out", tmp_path / "o.jsonl")
    assert r.returncode == 0, r.stderr
    frames = [json.loads(s) for s in open(tmp_path / "o.jsonl", encoding="utf-8")]
    frames = [f for f in frames if f["kind"] == "frame"]
    good = [k for k, f in enumerate(frames) if f["frame_ok"]]
    counts = [frames[k]["mc_count"] for k in good]
    assert counts == sorted(counts) and counts[-1] - counts[0] < 256
    missing = set(range(counts[0], counts[-1])) - set(counts)
    assert {a["halvex:mc_count"] for a in cut} <= missing
    # a frame the flywheel reports as failed takes its place in the count; every other missing one is lost
    failed = sum(not f["frame_ok"] for f in frames[good[0]:good[-1]])
    lost = sum(f["lost_before"] for f in frames)
    assert lost >= 1 and lost + failed == len(missing), (lost, failed, sorted(missing))
    assert f"{lost} lost (frame count gaps)" in r.stderr


BAD = [
    # settings over the example's, key named, problem text
    ({"rs_depth": 6}, "rs_depth", "interleaving depth"),
    ({"rs_depth": 2}, "frame_bytes", "446 bytes"),
    ({"rs_depth": 0, "frame_bytes": None}, "frame_bytes", "needed without"),
    ({"rs_depth": 0, "frame_bytes": 4000}, "frame_bytes", "8 .. 2048"),
    ({"frame_bytes": "big"}, "frame_bytes", "whole number"),
    ({"conv": "1/3"}, "conv", "expected one of"),
    ({"randomize": "yes"}, "randomize", "true or false"),
    ({"fecf": 1}, "fecf", "true or false"),
    ({"asm": False}, "asm", "sync marker"),
    ({"modulation": "qpsk"}, "modulation", "BPSK"),
    ({"scid": 1024}, "scid", "0 .. 1023"),
    ({"vcid": -1}, "vcid", "0 .. 7"),
    ({"framing": "none"}, "frame_bytes", "framing setting"),
    ({"framing": "tm"}, "framing", "takes framing"),
    ({"kind": "burst", "code": None, "symbol_rate": None, "modulation": None, "framing": None, "spc": None},
     "frame_bytes", "framing setting"),
]


def test_bad_framing_keys_give_one_line_naming_file_key_and_problem(tmp_path):
    cap = tmp_path / "any.sigmf-data"
    assert halvex("synth", cap, "--kind", "continuous", "--samples", 1000, "--quiet").returncode == 0
    for i, (over, key, problem) in enumerate(BAD):
        d = example(**over)
        for ext in ("toml", "json"):
            path = tmp_path / f"bad{i}.{ext}"
            path.write_text(toml(d) if ext == "toml" else json.dumps(d))
            for cmd in (["synth", tmp_path / "x.sigmf-data"], ["decode", cap, "--receiver", "async"]):
                r = halvex(*cmd, "--waveform", path)
                err = r.stderr.strip()
                assert r.returncode == 2, (over, cmd[0], err)
                assert len(err.splitlines()) == 1 and "Traceback" not in err, (over, err)
                assert f"{path}: {key}: " in err and problem in err, (over, err)


def test_the_example_waveform_file_describes_the_framing():
    w = receive.load_waveform(EXAMPLE)
    assert (w.framing, w.tm.frame_bytes, w.tm.rs_depth, w.tm.randomize, w.tm.conv, w.tm.fecf) == \
        ("ccsds", 223, 1, True, "1/2", True)
    # the metadata form comes back the same
    assert receive.Wave.from_meta(w.as_meta()).as_meta() == w.as_meta()


@pytest.mark.parametrize("conv", ["1/2", "5/6"])
def test_framed_decoder_restored_mid_stream_continues_exactly(tmp_path, conv):
    wf = tmp_path / "link.toml"
    wf.write_text(toml(example(conv=conv, rs_depth=0, frame_bytes=64)))
    path = tmp_path / "tm.sigmf-data"
    assert halvex("synth", path, "--waveform", wf, "--cn0", 55, "--samples", int(2 * FS), "--seed", 2,
                  "--quiet").returncode == 0
    cap = open_capture(str(path))
    wave = receive.Wave.from_meta(cap.metadata["halvex:waveform"])
    blocks = [np.array(x) for x in cap.blocks(50_000)]

    def run(dec, bs):
        out = []
        for x in bs:
            out += dec.push(x)
        return out

    a = receive.make_decoder(wave, cap.fs, receiver="continuous", cn0_dbhz=55, doppler_hz=150)
    whole = run(a, blocks) + a.finish()
    assert sum(r["kind"] == "frame" and r["frame_ok"] for r in whole) >= 10
    cut = len(blocks) * 5 // 8  # locked, frames in flight
    b = receive.make_decoder(wave, cap.fs, receiver="continuous", cn0_dbhz=55, doppler_hz=150)
    first = run(b, blocks[:cut])
    blob = b.get_state()
    c = receive.make_decoder(wave, cap.fs, receiver="continuous", cn0_dbhz=55, doppler_hz=150)
    before = c.get_state()
    # a state that does not fit is refused whole: the frame decoder's part spoilt, then the receiver's
    head, _, rest = blob.partition(b"\n")
    h = json.loads(head)
    for bad in (head + b"\n" + rest[:-1], head + b"\n" + rest[: h["stream"]] + b"\x00" * h["frames"],
                head + b"\n" + b"\x00" * h["stream"] + rest[h["stream"]:]):
        with pytest.raises(ValueError):
            c.set_state(bad)
        assert c.get_state() == before
    c.set_state(blob)
    assert first + run(c, blocks[cut:]) + c.finish() == whole


def test_max_fer_gates_tm_frames(tmp_path):
    """--max-fer on a framed decode: the frames sent pass; the same capture read
    with the wrong randomiser setting gives frames that fail (never good), and
    with the wrong code no frame at all: both exit 1."""
    desc = example(rs_depth=0, frame_bytes=64)
    wf = tmp_path / "link.toml"
    wf.write_text(toml(desc))
    path = tmp_path / "tm.sigmf-data"
    assert halvex("synth", path, "--waveform", wf, "--cn0", 55, "--samples", int(1.5 * FS), "--seed", 3,
                  "--quiet").returncode == 0
    (tmp_path / "plain.toml").write_text(toml(dict(desc, randomize=False)))
    (tmp_path / "other.toml").write_text(toml(dict(desc, code="gold:7:4")))
    for wave, rc, text in ((wf, 0, None), (tmp_path / "plain.toml", 1, "TM frame error rate 1.000 fails"),
                           (tmp_path / "other.toml", 1, "unknown (no frame decoded)")):
        r = halvex("decode", path, "--receiver", "continuous", "--waveform", wave, "--max-fer", 0.0, "--out", "-")
        assert r.returncode == rc, (wave, r.stderr)
        frames = [f for f in map(json.loads, r.stdout.splitlines()) if f["kind"] == "frame"]
        assert (len(frames) >= 4 and all(f["frame_ok"] for f in frames)) if rc == 0 else \
            not any(f["frame_ok"] for f in frames)
        if text:
            assert text in r.stderr, r.stderr


def test_annotate_and_plot_a_framed_decode(tmp_path):
    """--annotate writes one annotation per frame (a valid SigMF metadata
    file), --plot adds frames.png."""
    sigmf = pytest.importorskip("sigmf")
    pytest.importorskip("matplotlib")
    from sigmf.validate import validate

    wf = tmp_path / "link.toml"
    wf.write_text(toml(example(rs_depth=0, frame_bytes=64)))
    path = tmp_path / "tm.sigmf-data"
    assert halvex("synth", path, "--waveform", wf, "--cn0", 55, "--samples", int(1.5 * FS), "--seed", 8,
                  "--quiet").returncode == 0
    r = halvex("decode", path, "--receiver", "async", "--annotate", "--plot", tmp_path / "p", "--out", "-",
               "--quiet")
    assert r.returncode == 0, r.stderr
    frames = [f for f in map(json.loads, r.stdout.splitlines()) if f["kind"] == "frame"]
    doc = json.loads((tmp_path / "tm.decoded.sigmf-meta").read_text())
    validate(doc)
    ann = [a for a in doc["annotations"] if a["core:label"].startswith("frame ")]
    assert len(frames) >= 4
    assert [(a["core:sample_start"], a["halvex:frame_hex"], a["core:label"]) for a in ann] == \
        [(f["sample"], f["bytes_hex"], "frame ok") for f in frames]
    assert "frames.png" in os.listdir(tmp_path / "p")
    assert sigmf.fromfile(str(tmp_path / "tm.decoded.sigmf-meta")).read_samples(0, 4).shape == (4,)


@pytest.mark.parametrize("conv", ["2/3", "3/4", "5/6", "7/8"])
def test_punctured_frames_found_at_any_pattern_start_and_polarity(conv):
    """Soft symbols of a punctured TM stream joined at any symbol of the
    puncture pattern, either polarity, split at random: the frames come out,
    each placed at the channel symbol where its marker starts."""
    from halvex import dsp

    rng = np.random.default_rng(list(receive.PUNCTURE).index(conv))
    tm = receive.TmFraming({"rs_depth": 1, "fecf": True, "conv": conv})
    frames = rng.integers(0, 256, (8, 223), dtype=np.uint8)
    frames[:, 2] = np.arange(8)  # master channel counts
    enc, ce = dsp.TmFrameEncoder(223, rs_depth=1, conv=False, fecf=True), dsp.ConvEncoder(rate=conv)
    starts, syms = [], []
    for f in frames:
        starts.append(sum(map(len, syms)))
        syms.append(ce.encode(enc.encode(f[None, :])))
    syms = np.concatenate(syms)
    period = sum(receive.PUNCTURE[conv])
    for skip in list(range(period)) + [period + 1, 3 * period - 1]:
        for sign in (1.0, -1.0):
            llr = sign * (1.0 - 2.0 * syms[skip:]) + rng.normal(0, 0.3, len(syms) - skip)
            dec = receive.PuncturedTmDecoder(tm)
            cuts = np.sort(rng.integers(0, len(llr), 5))
            got = []
            for part in np.split(llr.astype(np.float32), cuts):
                got += dec.push(part)
            got += dec.flush()
            ok = [g for g in got if g["frame_ok"]]
            first = next(k for k, s in enumerate(starts) if s >= skip)
            assert [g["mc_count"] for g in ok] == list(range(first, 8)), (skip, sign)
            for g in ok:
                k = g["mc_count"]
                assert g["bytes"][6:-2] == frames[k, 6:-2].tobytes()
                assert g["symbol"] == starts[k] - skip and g["inverted"] == (sign < 0)
            assert len(got) == len(ok)
