"""The command on the test device: `decode soapy:` gives the file's records,
injected losses are gap records (and SigMF annotations of `record`) at their
sample positions, and a device that vanishes ends with status 1 and one line
after writing what was decoded."""

import json
import re

import numpy as np
import pytest
import sigmf

from hxsdr import RX_ARGS, WAVE_ARGS, halvex, records

FS = 2e6


def device(path, **extra):
    return "soapy:" + ",".join(f"{k}={v}" for k, v in {"driver": "hxplay", "file": path, **extra}.items())


def decode_device(tmp_path, uri, *more):
    out = tmp_path / "dev.jsonl"
    r = halvex("decode", uri, "--rate", FS, *WAVE_ARGS, *RX_ARGS, "--out", out, *more)
    return r, records(out) if out.exists() else []


@pytest.mark.parametrize("block", [65536, 7777])
def test_decode_of_the_device_gives_the_records_of_the_file(hxplay, played, tmp_path, block):
    path, want = played
    r, got = decode_device(tmp_path, device(path), "--block", block)
    assert r.returncode == 0, r.stderr
    assert got == want
    assert "0 gap(s), 0 samples lost" in r.stderr


def burst_span(rec):
    return rec["sample"], rec["sample"] + 40_000  # longer than one burst at 2 MS/s


@pytest.mark.parametrize("overflows,gaps", [("40000:3000", ""), ("", "90000:100"), ("25000:512/160000:9", "61000:1")])
def test_losses_are_gap_records_at_their_positions(hxplay, played, tmp_path, overflows, gaps):
    path, want = played
    extra = {k: v for k, v in (("overflows", overflows), ("gaps", gaps)) if v}
    r, got = decode_device(tmp_path, device(path, **extra))
    assert r.returncode == 0, r.stderr
    inject = sorted([(int(p), int(n), "overflow") for p, n in (i.split(":") for i in overflows.split("/") if i)]
                    + [(int(p), int(n), "time") for p, n in (i.split(":") for i in gaps.split("/") if i)])
    gap_recs = [g for g in got if g["kind"] == "gap"]
    assert [(g["sample"], g["lost"], g["cause"]) for g in gap_recs] == inject
    assert all(g["time_s"] == g["sample"] / FS for g in gap_recs)
    # every burst no gap touched decodes as from the file, the others are still there
    bursts = {b["sample"]: b for b in got if b["kind"] != "gap"}
    for w in want:
        a, b = burst_span(w)
        if not any(a - n <= p < b for p, n, _ in inject):
            assert bursts.get(w["sample"]) == {**w, "index": bursts[w["sample"]]["index"]}
    assert len(bursts) == len(want)
    lost = sum(n for _, n, _ in inject)
    assert f"{len(inject)} gap(s), {lost} samples lost" in r.stderr


@pytest.mark.parametrize("mode", ["error", "throw", "stall"])
def test_a_device_that_vanishes_ends_with_status_1_and_one_line(hxplay, played, tmp_path, mode):
    path, want = played
    at = (want[3]["sample"] + want[4]["sample"]) // 2
    r, got = decode_device(tmp_path, device(path, vanish=at, vanish_mode=mode), "--quiet")
    assert r.returncode == 1
    err = [line for line in r.stderr.splitlines() if "warning" not in line]
    assert len(err) == 1 and err[0].startswith("halvex: error: soapy:driver=hxplay")
    assert ("stopped streaming" in err[0]) if mode != "stall" else ("no samples" in err[0])
    assert got == want[:len(got)] and len(got) >= 3  # what was decoded before is written


@pytest.mark.parametrize("args,status,text", [
    (["--rate", "1e9"], 2, "sample rate 1e+09 Hz is not supported"),
    (["--gain", "99"], 2, "gain 99 dB is out of range"),
    (["--antenna", "TX"], 2, "antenna 'TX' is not offered"),
    (["--gain", "5", "--agc"], 2, "not both"),
])
def test_refused_settings_are_usage_errors(hxplay, played, args, status, text):
    r = halvex("decode", device(played[0]), *WAVE_ARGS, *args)
    assert r.returncode == status and text in r.stderr and len(r.stderr.strip().splitlines()) == 1


def test_a_missing_device_is_status_1(hxplay, tmp_path):
    r = halvex("decode", "soapy:driver=hxplay,file=" + str(tmp_path / "none.cf32"), *WAVE_ARGS)
    assert r.returncode == 1 and "cannot open" in r.stderr and len(r.stderr.strip().splitlines()) == 1


@pytest.mark.parametrize("inject,time", [({}, 1), ({"overflows": "40000:3000/110000:5"}, 1),
                                         ({"gaps": "90000:100"}, 1)])
def test_record_validates_and_equals_the_file_except_at_annotated_gaps(hxplay, played, tmp_path, inject, time):
    path, _ = played
    x = np.fromfile(path, np.complex64)
    out = str(tmp_path / "rec.sigmf-data")
    dur = 0.06
    r = halvex("record", device(path, **inject), out, "--duration", dur, "--rate", FS, "--freq", 1.5e9, "--gain", 12,
               "--quiet")
    assert r.returncode == 0, r.stderr
    h = sigmf.sigmffile.fromfile(out[:-len(".sigmf-data")] + ".sigmf-meta")
    h.validate()
    n = int(dur * FS)
    y = h.read_samples()
    assert len(y) == n
    g = h.get_global_info()
    dev = g["halvex:device"]
    assert (dev["driver"], dev["rate"], dev["freq"], dev["gain"]) == ("hxplay", FS, 1.5e9, 12.0)
    assert g["core:sample_rate"] == FS and h.get_captures()[0]["core:frequency"] == 1.5e9
    ann = [(a["core:sample_start"], a["core:sample_count"]) for a in h.get_annotations()]
    want = sorted((int(p), int(c)) for v in inject.values() for p, c in (i.split(":") for i in v.split("/")))
    assert ann == want
    hole = np.zeros(n, bool)
    for p, c in want:
        hole[p:p + c] = True
    np.testing.assert_array_equal(y[~hole], x[:n][~hole])
    assert not np.any(y[hole])


def test_record_without_hardware_time_annotates_a_loss_of_unknown_length(hxplay, played, tmp_path):
    path, _ = played
    out = str(tmp_path / "rec.sigmf-data")
    r = halvex("record", device(path, time=0, overflows="40000:3000"), out, "--duration", 0.03, "--rate", FS, "--quiet")
    assert r.returncode == 0, r.stderr
    h = sigmf.sigmffile.fromfile(out)
    h.validate()
    (a,) = h.get_annotations()
    assert a["core:sample_start"] == 40000 and "core:sample_count" not in a and a["halvex:lost"] is None


@pytest.mark.parametrize("cmd", ["decode", "record"])
def test_ctrl_c_while_waiting_on_a_silent_device_stops_with_130(hxplay, played, tmp_path, cmd):
    import os
    import signal
    import subprocess
    import sys
    import time

    from hxsdr import halvex_cmd

    path, _ = played
    mark = tmp_path / "stalled"
    uri = device(path, vanish=0, vanish_mode="stall", mark=mark)
    tail = ([uri, "--out", tmp_path / "o.jsonl", *WAVE_ARGS] if cmd == "decode"
            else [uri, tmp_path / "r.sigmf-data", "--duration", 1])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    p = subprocess.Popen(halvex_cmd(cmd, *tail), env=env, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while not mark.exists() and p.poll() is None and time.monotonic() < deadline:
        time.sleep(0.02)  # until the device stalls and the command waits on it (its own limit is 5 s)
    p.send_signal(signal.SIGINT)
    _, err = p.communicate(timeout=30)
    assert p.returncode == 130, err
    assert "Traceback" not in err


# ------------------------------------------------- a tracking receiver at a gap

CONT_FS = 2.046e6  # two samples per chip of the 1.023 Mchip/s code
FRAMING = ["--framing", "sync+crc16", "--payload-bits", 128]  # 176-bit frames back to back, sync 0x1ACFFC1D
CONT_ARGS = ["--code", "gold:10:3", "--chip-rate", 1.023e6, "--symbol-rate", 1000,
             *FRAMING, "--cn0", 45, "--doppler", 150, "--block", 4096]
GAP_AT, GAP_LOST = 3_300_000, 40_000  # 1.61 s in; 19.6 symbols lost


@pytest.fixture(scope="module")
def pass_played(tmp_path_factory):
    """A continuous pass of frames (4 s, Doppler ramp, code Doppler, clock error, fractional timing), its true
    bits and the payloads of the frames sent."""
    d = tmp_path_factory.mktemp("pass")
    path = str(d / "pass.sigmf-data")
    r = halvex("synth", path, "--kind", "continuous", "--cn0", 45, "--fs", CONT_FS, "--samples", int(4 * CONT_FS),
               *FRAMING, "--seed", 11, "--quiet")
    assert r.returncode == 0, r.stderr
    meta = sigmf.sigmffile.fromfile(path[: -len("data")] + "meta")
    a = next(a for a in meta.get_annotations() if a["core:label"] == "continuous")
    bits = np.unpackbits(np.frombuffer(bytes.fromhex(a["halvex:bits_hex"]), np.uint8))[: a["halvex:n_bits"]]
    F = 32 + 128 + 16
    sent = {}  # payload -> index of the frame's first bit in the pass
    for start in range(F - a["halvex:frame_offset"], len(bits) - F + 1, F):
        f = bits[start:start + F]
        assert np.packbits(f[:32]).tobytes() == bytes.fromhex("1acffc1d")
        sent[np.packbits(f[32:160]).tobytes().hex()] = start
    return path, bits, sent


def aligned(got, want):
    """(offset into want, bit errors, bits compared) of `got` at its best offset in `want`, either sign (BPSK)."""
    c = np.correlate(1.0 - 2.0 * want, 1.0 - 2.0 * got[:300], "valid")
    k = int(np.argmax(np.abs(c)))
    n = min(len(got), len(want) - k)
    e = int(np.count_nonzero(got[:n] != want[k:k + n]))
    return k, min(e, n - e), n


def bits_of(recs):
    return np.concatenate([np.unpackbits(np.frombuffer(bytes.fromhex(r["bits_hex"]), np.uint8))[: r["n_bits"]]
                           for r in recs if r["kind"] == "symbols"])


@pytest.mark.parametrize("receiver,inject,cause", [("continuous", "gaps", "time"), ("continuous", "overflows", "overflow"),
                                                    ("async", "gaps", "time")])
def test_a_tracking_receiver_restarts_at_a_gap_and_locks_again_on_the_time_line(hxplay, pass_played, tmp_path,
                                                                                receiver, inject, cause):
    path, truth, sent = pass_played
    n_file = len(np.fromfile(path, np.complex64))
    out = tmp_path / "cont.jsonl"
    uri = device(path, pace=0, **{inject: f"{GAP_AT}:{GAP_LOST}"})
    r = halvex("decode", uri, "--rate", CONT_FS, *CONT_ARGS, "--receiver", receiver, "--out", out)
    assert r.returncode == 0, r.stderr
    got = records(out)
    assert all(g["time_s"] == g["sample"] / CONT_FS for g in got)
    (gi,) = [i for i, g in enumerate(got) if g["kind"] == "gap"]
    g = got[gi]
    assert (g["sample"], g["lost"], g["cause"], g["receiver"], g["bridged"]) == (GAP_AT, GAP_LOST, cause,
                                                                                "searching", 0)
    before, after = got[:gi], got[gi + 1:]
    # locked when the gap came; the loss of lock is recorded at the gap, just before the gap record
    changes = [x for x in before if x["kind"] in ("lock", "unlock")]
    assert changes[-2]["kind"] == "lock" and changes[-2]["sample"] < GAP_AT
    assert (changes[-1]["kind"], changes[-1]["sample"], changes[-1]["reason"]) == ("unlock", GAP_AT,
                                                                                  "gap in the input")
    assert (before[-1]["kind"], before[-1]["sample"], before[-1]["state"]) == ("symbols", GAP_AT, "searching")
    # the receiver searches again from the samples after the gap and locks again
    relock = next(i for i, x in enumerate(after) if x["kind"] == "lock")
    assert after[relock]["sample"] > GAP_AT + GAP_LOST
    # positions are on the device's time line: the samples lost are counted past the gap
    syms = [x["sample"] for x in got if x["kind"] == "symbols"]
    assert syms == sorted(syms) and syms[-1] == n_file
    # the bits of either lock interval are the pass's bits (an independent search for their offset), and their
    # offsets against the records' times agree: a gap left off the time line would shift the second by 19.6
    first = next(i for i, x in enumerate(before) if x["kind"] == "lock")
    lags = []
    for seg in (before[first + 1:], after[relock + 1:]):
        b = bits_of(seg)
        k, e, n = aligned(b, truth)
        assert n > 500 and e / n < 2e-3, (e, n)
        start = next(x for x in seg if x["kind"] == "symbols" and x["n_bits"])  # the block these bits end in
        lags.append(k - start["time_s"] * 1000)
    assert abs(lags[1] - lags[0]) < 3, lags  # two symbols of block length, and the receiver's delay
    # frames: those delivered are frames sent, in order; none is put together across the gap, the search starts
    # again after it (how many frames the gap took is not counted from the bits), and the frames of both lock
    # intervals are there
    gap_bit = GAP_AT / CONT_FS * 1000
    for seg, lo, hi in ((before, 0, gap_bit - 176), (after, gap_bit + GAP_LOST / CONT_FS * 1000, len(truth))):
        frames = [x for x in seg if x["kind"] == "frame"]
        assert len(frames) >= 5 and sum(x["frame_ok"] for x in frames) >= len(frames) - 1
        starts = [sent[x["bytes_hex"]] for x in frames if x["frame_ok"]]
        assert starts == sorted(starts) and all(lo - 5 <= k <= hi + 5 for k in starts), (starts, lo, hi)
        assert frames[0]["lost_before"] is None and all(x["lost_before"] == 0 for x in frames[1:])
    assert f"1 gap(s), {GAP_LOST} samples lost" in r.stderr
    assert re.search(r"[1-9]\d* loss\(es\) of lock \([1-9]\d* back to searching\)", r.stderr), r.stderr
