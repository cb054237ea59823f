"""The halvex command, driven as a user drives it: a subprocess per call,
files on disk, exit status and one-line errors."""
import importlib.util
import json
import os
import shutil
import signal
import subprocess
import sys

import numpy as np
import pytest

from halvex import capfile, cli, receive
from halvex import testsignal as ts

FIELDS = {"kind", "index", "sample", "time_s", "doppler_hz", "acq_doppler_hz", "cn0_dbhz", "snr_db",
          "sync_ok", "frame_ok", "n_bits", "bits_hex"}
WAVE_OPTS = ["--acq-code", "gold:7:3", "--data-code", "gold:5:6", "--reps", "4", "--chip-rate", "1e6"]


def halvex(*args, timeout=300):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-m", "halvex", *map(str, args)], env=env, capture_output=True,
                          text=True, timeout=timeout)


def lines(path):
    return [json.loads(s) for s in open(path, encoding="utf-8")]


@pytest.fixture(scope="module")
def synth_capture(tmp_path_factory):
    d = tmp_path_factory.mktemp("synth")
    path = d / "pass.sigmf-data"
    r = halvex("synth", path, "--bursts", 12, "--cn0", 56, "--seed", 3, "--quiet")
    assert r.returncode == 0, r.stderr
    meta = json.loads((d / "pass.sigmf-meta").read_text())
    return path, meta


def truth(meta):
    return [a for a in meta["annotations"] if a["core:label"] == "burst"]


def test_synth_then_decode_finds_every_burst_exactly(synth_capture, tmp_path):
    from sigmf import sigmffile

    path, meta = synth_capture
    # the metadata is valid SigMF and carries one annotation per burst
    s = sigmffile.fromfile(str(path).replace("-data", "-meta"))
    s.validate()
    sent = truth(meta)
    assert len(sent) == 12 and s.get_global_field("core:sample_rate") == 2e6
    out = tmp_path / "bursts.jsonl"
    r = halvex("decode", path, "--out", out, "--block", 10007)
    assert r.returncode == 0, r.stderr
    assert "12 of 12 bursts sent found, 0 missed, 0 false; 12 of 12 decoded frames check" in r.stderr
    got = lines(out)
    assert [set(g) for g in got] == [FIELDS] * len(got)
    assert [g["sample"] for g in got] == [a["core:sample_start"] for a in sent]
    assert [g["bits_hex"] for g in got] == [a["halvex:frame_hex"] for a in sent]
    assert all(g["frame_ok"] and g["sync_ok"] for g in got)
    assert all(abs(g["doppler_hz"] - a["halvex:doppler_hz"]) < 50 for g, a in zip(got, sent))
    assert all(g["time_s"] == g["sample"] / 2e6 for g in got)
    # standard output too, and the same for any block size
    r2 = halvex("decode", path, "--out", "-", "--quiet", "--block", 1 << 18)
    assert r2.returncode == 0 and r2.stderr == ""
    assert [json.loads(s) for s in r2.stdout.splitlines()] == got


def write_independent_sigmf(d, x, datatype, fs):
    """A recording written by the sigmf package, without halvex's fields."""
    import sigmf

    data = d / "ext.sigmf-data"
    x.tofile(data)
    meta = sigmf.SigMFFile(data_file=str(data), global_info={sigmf.DATATYPE_KEY: datatype,
                                                            sigmf.SAMPLE_RATE_KEY: fs,
                                                            sigmf.DESCRIPTION_KEY: "test"})
    meta.add_capture(0, metadata={sigmf.FREQUENCY_KEY: 2.2e9})
    meta.tofile(str(d / "ext.sigmf-meta"))
    return data


@pytest.fixture(scope="module")
def bursts_signal():
    w = ts.Waveform(acq_code=ts.gold(7, 3), data_code=ts.gold(5, 6), reps=4, spc=2, chip_rate=1e6)
    b = ts.random_bursts(4, w, 64, spacing=30000, doppler_span_hz=4000, seed=5)
    x = ts.capture(130000, w, b, cn0_dbhz=56, seed=6)
    return x, b


def decoded_starts(r, out):
    assert r.returncode == 0, r.stderr
    got = lines(out)
    assert all(g["frame_ok"] for g in got)
    return [g["sample"] for g in got]


def test_sigmf_from_the_sigmf_package_raw_and_blue_decode_alike(tmp_path, bursts_signal):
    x, b = bursts_signal
    want = [int(np.ceil(v.start)) for v in b]
    scaled = x / np.float32(16)  # integer captures need headroom
    cases = []
    data = write_independent_sigmf(tmp_path, x, "cf32_le", 2e6)
    cases.append((data, []))
    raw = tmp_path / "cap.iq"
    with capfile.Writer(raw, 2e6, sample_type="ci16", endian="be", sidecar=False) as w:
        w.write(scaled)
    cases.append((raw, ["--type", "ci16_be", "--fs", "2e6"]))
    blue = tmp_path / "cap.blue"
    with capfile.Writer(blue, 2e6, file_type="blue", sample_type="ci8", fc=1e6) as w:
        w.write(scaled)
    cases.append((blue, []))
    side = tmp_path / "side.raw"  # raw with the writer's metadata sidecar: no options needed
    with capfile.Writer(side, 2e6, sample_type="cf32") as w:
        w.write(x)
    cases.append((side, []))
    for path, opts in cases:
        out = tmp_path / (path.name + ".jsonl")
        r = halvex("decode", path, "--out", out, "--quiet", *WAVE_OPTS, "--cn0", 55, "--doppler", 2500, *opts)
        assert decoded_starts(r, out) == want, path
    r = halvex("info", blue, *WAVE_OPTS)
    assert r.returncode == 0, r.stderr
    assert "blue, samples ci8" in r.stdout and "rate        2e+06" in r.stdout and "peak" in r.stdout
    assert "centre      1000000 Hz" in r.stdout and "acquisition" in r.stdout


def test_bad_inputs_give_one_line_and_status_2(tmp_path, synth_capture):
    path, _ = synth_capture
    (tmp_path / "dir.sigmf-data").mkdir()
    lonely = tmp_path / "lonely.sigmf-data"
    lonely.write_bytes(b"\0" * 64)
    nort = tmp_path / "nort.sigmf-data"
    nort.write_bytes(b"\0" * 64)
    (tmp_path / "nort.sigmf-meta").write_text(json.dumps({"global": {"core:datatype": "cf32_le",
                                                                     "core:version": "1.0.0"}}))
    broken = tmp_path / "broken.sigmf-data"
    broken.write_bytes(b"\0" * 64)
    (tmp_path / "broken.sigmf-meta").write_text('{"global": {"core:datatype": "cf3')
    real = tmp_path / "real.sigmf-data"
    real.write_bytes(b"\0" * 64)
    (tmp_path / "real.sigmf-meta").write_text(json.dumps({"global": {"core:datatype": "rf32_le",
                                                                     "core:sample_rate": 1e6,
                                                                     "core:version": "1.0.0"}}))
    blob = tmp_path / "x.bin"
    blob.write_bytes(b"\1" * 1000)
    with capfile.Writer(tmp_path / "short.blue", 2e6, file_type="blue", sample_type="ci16") as w:
        w.write(np.zeros(1000, np.complex64))
    with open(tmp_path / "short.blue", "r+b") as f:
        f.truncate(512 + 1000)
    (tmp_path / "head.blue").write_bytes(b"BLUE" + b"\0" * 100)
    cases = [
        (["decode", tmp_path / "missing.iq"], "no such file"),
        (["decode", tmp_path / "dir.sigmf-data"], "is a directory"),
        (["decode", tmp_path], "is a directory"),
        (["decode", lonely], "without its metadata"),
        (["decode", nort], "lacks core:sample_rate"),
        (["decode", broken], "unreadable SigMF metadata"),
        (["decode", real], "real-valued samples"),
        (["decode", blob], "unknown capture format"),
        (["decode", blob, "--type", "cu8", "--fs", "1e6"], "unsupported sample type"),
        (["decode", blob, "--type", "ci16"], "needs its sample rate"),
        (["decode", blob, "--type", "ci16", "--fs", "-1"], "positive"),
        (["decode", blob, "--type", "ci16", "--fs", "2e6"], "does not say its waveform"),
        (["decode", blob, "--type", "ci16", "--fs", "0.5e6", *WAVE_OPTS], "1 to 65536 times the chip rate"),
        (["decode", tmp_path / "short.blue", *WAVE_OPTS], "truncated"),
        (["decode", tmp_path / "head.blue"], "not a BLUE file"),
        (["decode", path, "--acq-code", "gold:99:1"], "expected gold:DEGREE:K"),
        (["decode", path, "--receiver", "continuous"], "needs a continuous waveform"),
        (["decode", path, "--out", tmp_path / "no" / "such" / "dir.jsonl"], "No such file"),
        (["synth", tmp_path / "x.raw"], "ending in .sigmf-data"),
        (["synth", tmp_path / "nodir" / "x.sigmf-data"], "does not exist"),
        (["info", tmp_path / "missing.iq"], "no such file"),
    ]
    for args, msg in cases:
        r = halvex(*args)
        err = r.stderr.strip()
        assert r.returncode == 2, (args, r.stderr)
        assert len(err.splitlines()) == 1 and "Traceback" not in err, (args, err)
        assert err.startswith(f"halvex {args[0]}: error: ") and msg in err, (args, err)
    # argparse's own usage errors also exit 2
    assert halvex("decode").returncode == 2
    assert halvex("decode", path, "--receiver", "nope").returncode == 2


def test_decode_at_a_sample_rate_no_whole_multiple_of_the_chip_rate(tmp_path):
    """A raw cf32 capture at 2.5 samples per chip (band-limited chips at any
    timing): every burst decodes, at its own sample (to within two)."""
    w = ts.Waveform(acq_code=ts.gold(7, 3), data_code=ts.gold(5, 6), reps=4, spc=2.5, chip_rate=1e6,
                    front_end=ts.REALISTIC)
    bursts = ts.random_bursts(5, w, 64, spacing=12000, doppler_span_hz=2000.0, seed=8)
    x = ts.capture(int(bursts[-1].start) + 12000, w, bursts, cn0_dbhz=60.0, seed=9)
    path = tmp_path / "frac.iq"
    x.astype(np.complex64).tofile(path)
    out = tmp_path / "frac.jsonl"
    plot = ["--plot", tmp_path / "plots"] if importlib.util.find_spec("matplotlib") else []
    r = halvex("decode", path, "--type", "cf32", "--fs", "2.5e6", *WAVE_OPTS, "--out", out, "--quiet", *plot)
    assert r.returncode == 0, r.stderr
    if plot:  # the plots take the fractional rate too
        assert "constellation.png" in os.listdir(tmp_path / "plots")
    got = lines(out)
    assert len(got) == 5 and all(g["frame_ok"] for g in got)
    for g, b in zip(got, bursts):
        assert abs(g["sample"] - b.start) <= 2 and g["bits_hex"] == receive.bits_hex(b.frame)


def test_plots_are_png_files(synth_capture, tmp_path):
    pytest.importorskip("matplotlib")
    path, _ = synth_capture
    r = halvex("decode", path, "--plot", tmp_path / "plots", "--quiet")
    assert r.returncode == 0, r.stderr
    names = sorted(os.listdir(tmp_path / "plots"))
    assert names == ["acquisition.png", "bursts.png", "constellation.png", "psd.png"]
    for n in names:
        blob = (tmp_path / "plots" / n).read_bytes()
        assert blob[:8] == b"\x89PNG\r\n\x1a\n" and len(blob) > 5000


def test_max_fer_gate(tmp_path):
    # a weak capture: some frames fail their check
    path = tmp_path / "weak.sigmf-data"
    assert halvex("synth", path, "--bursts", 30, "--cn0", 47, "--seed", 2, "--quiet").returncode == 0
    r = halvex("decode", path, "--quiet", "--cn0", 47, "--max-fer", 0)
    got = halvex("decode", path, "--quiet", "--cn0", 47, "--out", "-").stdout.splitlines()
    failed = [json.loads(s) for s in got if not json.loads(s)["frame_ok"]]
    assert r.returncode == (1 if failed else 0)
    assert halvex("decode", path, "--quiet", "--cn0", 47, "--max-fer", 1).returncode == 0


def test_interrupt_stops_after_the_block_and_keeps_results(synth_capture, tmp_path, monkeypatch, capsys):
    """SIGINT during a decode: the block in hand is finished, what was decoded
    is written, and the status says interrupted."""
    from halvex import capture

    path, meta = synth_capture
    real = capture.Capture.blocks

    def blocks(self, block, start=0, stop=None):
        for i, x in enumerate(real(self, block, start, stop)):
            if i == 20:
                os.kill(os.getpid(), signal.SIGINT)
            yield x

    monkeypatch.setattr(capture.Capture, "blocks", blocks)
    out = tmp_path / "part.jsonl"
    assert cli.main(["decode", str(path), "--out", str(out), "--block", "8192"]) == 130
    got = lines(out)
    sent = truth(meta)
    assert 0 < len(got) < len(sent)
    assert [g["sample"] for g in got] == [a["core:sample_start"] for a in sent[:len(got)]]
    assert "interrupted" in capsys.readouterr().err
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


def test_memory_stays_flat_for_long_captures(tmp_path):
    """Peak memory of a decode does not grow with the capture's length."""
    peaks = {}
    for n in (1 << 20, 1 << 23):  # 8 MB and 64 MB of samples
        path = tmp_path / f"long{n}.sigmf-data"
        assert halvex("synth", path, "--bursts", 3, "--samples", n, "--quiet").returncode == 0
        code = ("import resource, sys; from halvex import cli; "
                f"rc = cli.main(['decode', {str(path)!r}, '--quiet']); "
                "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss); sys.exit(rc)")
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, r.stderr
        peaks[n] = int(r.stdout.split()[-1])  # KiB
    # 56 MB more input; allow 16 MB of slack for allocator noise
    assert peaks[1 << 23] - peaks[1 << 20] < 16 * 1024, peaks


def test_installed_entry_point():
    exe = shutil.which("halvex")
    if exe is None:
        pytest.skip("halvex is not installed on PATH (development stage)")
    r = subprocess.run([exe, "--version"], capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout.startswith("halvex ")


@pytest.mark.parametrize("payload", [64, 61])  # whole bytes, and the bit-serial path
def test_frame_check_agrees_with_the_test_signal_definition(payload):
    rng = np.random.default_rng(payload)
    wave = receive.Wave(payload_bits=payload)
    for k in range(200):
        f = ts.make_frame(rng.integers(0, 2, payload).astype(np.uint8), wave.sync)
        if k % 2:
            f[rng.integers(0, len(f))] ^= 1  # one flipped bit: the sync word or the check fails
        assert receive.frame_check(f, wave) == ts.frame_ok(f, wave.sync, payload)
