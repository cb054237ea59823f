"""What the command tells a user, checked against what the capture holds:
found / missed / false bursts against the truth annotations, the
under-powered warning in the command's terms, signed Doppler and distinct
bursts in `info`, short captures, code files, output files kept whole,
the --max-fer gate, a closed pipe, plotted symbols, bounded memory."""
import json
import os
import signal
import subprocess
import sys

import numpy as np
import pytest

from halvex import cli
from halvex import testsignal as ts
from halvex.capture import open_capture
from hxtest import SANITIZED


def halvex(*args, timeout=300):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-m", "halvex", *map(str, args)], env=env, capture_output=True,
                          text=True, timeout=timeout)


def run(capsys, *args):
    rc = cli.main([str(a) for a in args])
    out = capsys.readouterr()
    return rc, out.out, out.err


@pytest.fixture(scope="module")
def wide(tmp_path_factory):
    """Bursts spread over +-4 kHz at a C/N0 where every one is found."""
    d = tmp_path_factory.mktemp("msgs")
    p = d / "wide.sigmf-data"
    assert cli.main(["synth", str(p), "--bursts", "16", "--cn0", "57", "--doppler-span", "8000", "--seed", "5",
                     "--quiet"]) == 0
    meta = json.loads((d / "wide.sigmf-meta").read_text())
    return p, meta


def sent(meta):
    return [a for a in meta["annotations"] if a["core:label"] == "burst"]


def test_summary_counts_found_missed_and_false_bursts(wide, tmp_path, capsys):
    path, meta = wide
    truth = sent(meta)
    assert max(abs(a["halvex:doppler_hz"]) for a in truth) > 3000  # the span is taken from the metadata
    rc, _, err = run(capsys, "decode", path)
    assert rc == 0
    assert f"{len(truth)} of {len(truth)} bursts sent found, 0 missed, 0 false;" in err
    # the same samples with every third annotation removed: those bursts are
    # decoded still and count as false; none is missed
    d2 = tmp_path / "less.sigmf-data"
    os.link(path, d2)
    kept = [a for i, a in enumerate(meta["annotations"]) if i % 3]
    (tmp_path / "less.sigmf-meta").write_text(json.dumps(dict(meta, annotations=kept)))
    rc, _, err = run(capsys, "decode", d2)
    assert f"{len(kept)} of {len(kept)} bursts sent found, 0 missed, {len(truth) - len(kept)} false;" in err
    # and a capture that says nothing of what was sent keeps the plain count
    rc, _, err = run(capsys, "decode", path, "--acq-code", "gold:7:3")  # options on top of the metadata
    assert "bursts sent found" in err


def test_underpowered_warning_speaks_the_commands_options(wide, capsys):
    path, _ = wide
    rc, _, err = run(capsys, "decode", path, "--cn0", "45", "--quiet")
    warn = [line for line in err.splitlines() if "warning" in line]
    assert len(warn) == 1, err
    w = warn[0]
    assert "--cn0 45" in w and "--reps 4" in w and "--doppler +-4000" in w and "--pd 0.9" in w
    pd = float(w.split("predicted detection probability ")[1].split(",")[0])
    assert 0 <= pd < 0.9
    assert "cn0_dbhz" not in w and "doppler_uncertainty" not in w


@pytest.mark.parametrize("args, text", [
    (["--pfa", "2"], "--pfa must be a probability in (0, 1), not 2.0"),
    (["--pfa", "nan"], "--pfa must be a probability"),
    (["--pd", "1"], "--pd must be a probability in (0, 1)"),
    (["--cn0", "-3"], "--cn0 must be a C/N0"),
    (["--doppler", "inf"], "--doppler must be a non-negative number"),
    (["--reps", "0"], "--reps: 0: expected a whole number in [1, 4096]"),
    (["--reps", "5000"], "--reps: 5000: expected a whole number in [1, 4096]"),
    (["--max-fer", "nan"], "--max-fer must lie in [0, 1]"),
    (["--block", "0"], "--block must lie in [1, "),
])
def test_options_are_refused_in_the_commands_terms(wide, capsys, args, text):
    path, _ = wide
    rc, _, err = run(capsys, "decode", path, *args)
    assert rc == 2 and len(err.strip().splitlines()) == 1 and text in err, err
    assert len(err) < 200 and "KelvoBurstReceiver" not in err


def shifted_copy(src, dst, shift_hz, span_hz):
    """The capture's samples moved by shift_hz, with its metadata saying a
    Doppler span that covers them (an independent frequency shift)."""
    cap = open_capture(str(src))
    x = cap.read(0, cap.n_samples)
    t = np.arange(len(x))
    y = (x * np.exp(2j * np.pi * shift_hz / cap.fs * t)).astype(np.complex64)
    y.tofile(dst)
    meta = json.loads((src.parent / (src.stem + ".sigmf-meta")).read_text())
    meta["global"]["halvex:doppler_span_hz"] = span_hz
    (dst.parent / (dst.stem + ".sigmf-meta")).write_text(json.dumps(meta))


@pytest.mark.parametrize("shift_bins", [-1, 0, 1])
def test_info_gives_signed_doppler_and_counts_bursts(wide, tmp_path, capsys, shift_bins):
    from halvex import kelvo

    path, meta = wide
    acq = kelvo.BurstAcquisition(ts.gold(7, 3), reps=4, spc=2, chip_rate=1e6, cn0_dbhz=57,
                                 doppler_uncertainty=10000)
    shift = shift_bins * acq.doppler_res_hz
    dst = tmp_path / "shifted.sigmf-data"
    shifted_copy(path, dst, shift, 20000.0)
    rc, out, _ = run(capsys, "info", dst, "--quiet")
    assert rc == 0
    line = next(s for s in out.splitlines() if s.startswith("acquisition"))
    assert f"acquisition {len(sent(meta))} burst(s)" in line
    dop = float(line.split("Doppler ")[1].split(" Hz")[0])
    assert dop == pytest.approx(shift, abs=1.0), line


def test_short_captures_say_why_nothing_is_found(tmp_path, capsys):
    p = tmp_path / "short.sigmf-data"
    assert cli.main(["synth", str(p), "--bursts", "0", "--samples", "3000", "--quiet"]) == 0
    rc, _, err = run(capsys, "decode", p, "--quiet")
    assert rc == 0 and f"fewer than one burst takes ({(4 * 127 + 93 * 31) * 2}:" in err and str(p) in err
    rc, out, _ = run(capsys, "info", p, "--quiet")
    assert rc == 0 and "acquisition skipped:" in out and "fewer than one burst" in out


LAYOUTS = {
    "one line": lambda b: "".join(map(str, b)),
    "one line and a newline": lambda b: "".join(map(str, b)) + "\n",
    "a chip a line": lambda b: "\n".join(map(str, b)) + "\n",
    "spaced, wrapped": lambda b: "\n".join(" ".join(map(str, b[i:i + 10])) for i in range(0, len(b), 10)),
    "tabs and CRLF": lambda b: "\r\n".join("\t".join(map(str, b[i:i + 7])) for i in range(0, len(b), 7)),
}


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_code_files_in_any_layout(wide, tmp_path, capsys, layout):
    """A code file gives the same bursts as the code's inline form, in
    decode and in info (which never skips the look silently)."""
    path, _ = wide
    raw = tmp_path / "x.iq"
    cap = open_capture(str(path))
    cap.read(0, cap.n_samples).tofile(raw)
    code = tmp_path / "acq.txt"
    code.write_text(LAYOUTS[layout](ts.gold(7, 3).tolist()))
    opts = ["--type", "cf32", "--fs", "2e6", "--data-code", "gold:5:6", "--chip-rate", "1e6", "--cn0", "57",
            "--doppler", "4000"]
    rc, want, _ = run(capsys, "decode", raw, "--acq-code", "gold:7:3", "--out", "-", "--quiet", *opts)
    rc2, got, _ = run(capsys, "decode", raw, "--acq-code", code, "--out", "-", "--quiet", *opts)
    assert rc == rc2 == 0 and want and got == want
    rc, out, _ = run(capsys, "info", raw, "--acq-code", code, "--quiet", *opts)
    assert rc == 0 and "acquisition 16 burst(s)" in out


def test_bad_code_file_and_undescribed_capture_messages(wide, tmp_path, capsys):
    path, _ = wide
    raw = tmp_path / "x.iq"
    raw.write_bytes(bytes(8 * 1000))
    bad = tmp_path / "bad.txt"
    bad.write_text("0 1 2 1")
    rc, _, err = run(capsys, "decode", raw, "--type", "cf32", "--fs", "2e6", "--acq-code", bad, "--data-code",
                     "gold:5:6", "--chip-rate", "1e6")
    assert rc == 2 and "a file of 0/1 characters" in err
    rc, _, err = run(capsys, "decode", raw, "--type", "cf32", "--fs", "2e6")
    assert rc == 2 and str(raw) in err and "give --acq-code, --data-code, --chip-rate (required" in err
    rc, _, err = run(capsys, "decode", raw, "--type", "cf32", "--fs", "2e6", "--acq-code", "gold:7:3",
                     "--data-code", "gold:5:6")
    assert rc == 2 and str(raw) in err and "give --chip-rate (required" in err
    rc, out, _ = run(capsys, "info", raw, "--type", "cf32", "--fs", "2e6")
    assert rc == 0 and "acquisition skipped:" in out and "--acq-code" in out


def test_a_failed_decode_leaves_the_output_file_as_it_was(wide, tmp_path, capsys, monkeypatch):
    from halvex import capture

    path, meta = wide
    out = tmp_path / "bursts.jsonl"
    out.write_text("earlier results\n")
    real = capture.Capture.blocks

    def failing(self, block, start=0, stop=None):
        for i, x in enumerate(real(self, block, start, stop)):
            if i == 30:
                raise capture.CaptureError(f"{self.data_path}: the file ended early")
            yield x

    monkeypatch.setattr(capture.Capture, "blocks", failing)
    rc, _, err = run(capsys, "decode", path, "--out", out, "--block", "4096")
    assert rc == 2 and "ended early" in err
    assert out.read_text() == "earlier results\n"
    assert os.listdir(tmp_path) == ["bursts.jsonl"]  # no temporary file left
    monkeypatch.setattr(capture.Capture, "blocks", real)
    rc, _, _ = run(capsys, "decode", path, "--out", out)
    got = [json.loads(s) for s in out.read_text().splitlines()]
    assert rc == 0 and [g["sample"] for g in got] == [a["core:sample_start"] for a in sent(meta)]
    assert os.listdir(tmp_path) == ["bursts.jsonl"]


def test_max_fer_fails_when_nothing_was_decoded(wide, tmp_path, capsys):
    """A capture of another waveform gives no burst: no decoded frame is no
    pass, whatever the allowed rate."""
    path, _ = wide
    for fer in ("0", "1"):
        rc, _, err = run(capsys, "decode", path, "--acq-code", "gold:7:9", "--max-fer", fer, "--quiet")
        assert rc == 1 and "no burst decoded" in err and str(path) in err


class ClosedPipe:
    """Standard output whose reader has gone."""

    def write(self, s):
        raise BrokenPipeError(32, "Broken pipe")

    def flush(self):
        raise BrokenPipeError(32, "Broken pipe")

    def fileno(self):
        raise OSError("no descriptor")


def test_a_closed_pipe_ends_quietly(wide, capsys, monkeypatch):
    path, _ = wide
    monkeypatch.setattr(sys, "stdout", ClosedPipe())
    rc = cli.main(["decode", str(path), "--out", "-", "--quiet"])
    monkeypatch.undo()
    assert rc == 128 + signal.SIGPIPE
    assert capsys.readouterr().err == ""


def test_plotted_symbols_are_the_despread_frame(wide):
    """The constellation's points: each symbol's in-phase sign is the frame
    bit the capture's annotations say was sent."""
    from halvex import plots
    from halvex.receive import decode, wave_for

    path, meta = wide
    cap = open_capture(str(path))
    wave = wave_for(cap, {})
    res = decode(cap, wave, cn0_dbhz=57, doppler_hz=4000)
    frames = {a["core:sample_start"]: a["halvex:frame_hex"] for a in sent(meta)}
    agree = []
    for r in res.records:
        z = plots.burst_symbols(cap, wave, r, 2)
        bits = np.unpackbits(np.frombuffer(bytes.fromhex(frames[r["sample"]]), np.uint8))[:wave.frame_syms]
        agree.append(np.mean((z.real < 0) == (bits == 1)))
        assert np.mean(np.abs(z.imag)) < 0.5 * np.mean(np.abs(z.real))  # the phase is taken out
    assert len(agree) == len(frames) and min(agree) > 0.98


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's quarantine keeps freed memory resident")
def test_synth_memory_does_not_grow_with_the_bursts(tmp_path):
    peaks = {}
    for n in (100, 1500):
        path = tmp_path / f"many{n}.sigmf-data"
        code = ("import resource, sys; from halvex import cli; "
                f"rc = cli.main(['synth', {str(path)!r}, '--bursts', '{n}', '--spacing', '7000', '--quiet']); "
                "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss); sys.exit(rc)")
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, r.stderr
        peaks[n] = int(r.stdout.split()[-1])
        os.unlink(path)
    # rendering every burst first held about 0.11 MB each (150 MB more here)
    assert peaks[1500] - peaks[100] < 40 * 1024, peaks
