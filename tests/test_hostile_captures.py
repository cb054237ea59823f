"""Hostile captures and outputs: whatever a file's metadata, header or kind,
`halvex decode` and `halvex info` end with exit status 2 and one line naming
the file (or, where the file is sound, succeed): never a traceback, never a
hang on a file that has no size."""
import json
import os
import shutil
import struct
import subprocess
import sys

import pytest

from halvex import capfile, cli



@pytest.fixture(scope="module")
def base(tmp_path_factory):
    """A small synthetic SigMF capture and a BLUE file of the same samples."""
    d = tmp_path_factory.mktemp("hostile")
    data = d / "base.sigmf-data"
    assert cli.main(["synth", str(data), "--bursts", "2", "--cn0", "60", "--quiet"]) == 0
    doc = json.loads((d / "base.sigmf-meta").read_text())
    from halvex.capture import open_capture

    x = open_capture(str(data)).read(0, 1 << 20)
    blue = d / "base.blue"
    with capfile.Writer(str(blue), 2e6, file_type="blue", sample_type="ci16") as w:
        w.write(x)
    return d, data, doc, blue


def sigmf(d, data, doc, name, edit=None, text=None):
    """A SigMF pair: the base samples, the base metadata changed by edit(doc)
    (or replaced by `text`)."""
    p = d / f"{name}.sigmf-data"
    shutil.copyfile(data, p)
    if text is None:
        doc = json.loads(json.dumps(doc))
        edit(doc)
        text = json.dumps(doc)
    (d / f"{name}.sigmf-meta").write_text(text)
    return p


def g(**fields):
    def edit(doc):
        doc["global"].update(fields)
    return edit


def wave(**fields):
    def edit(doc):
        doc["global"]["halvex:waveform"].update(fields)
    return edit


def first_capture(**fields):
    def edit(doc):
        doc["captures"][0].update(fields)
    return edit


def raw_meta(**replace):
    """Metadata text with JSON values json.dumps cannot write (NaN,
    Infinity, huge literals), put in place of marker strings."""
    def make(doc):
        text = json.dumps(doc)
        for marker, literal in replace.items():
            text = text.replace(json.dumps(marker), literal)
        return text
    return make


def patched_blue(d, blue, name, fmt, offset, values):
    p = d / f"{name}.blue"
    b = bytearray(blue.read_bytes())
    struct.pack_into("<" + fmt, b, offset, *values)
    p.write_bytes(bytes(b))
    return p


def blue_with_odd_keyword(d, blue):
    """A BLUE file whose extended header holds a keyword of an unknown type."""
    p = d / "oddkw.blue"
    b = bytearray(blue.read_bytes())
    b += bytes(-len(b) % 512)
    ext_block = len(b) // 512
    rec = struct.pack("<IhBc", 16, 12, 3, b"Z") + b"\x01\x02\x03\x04" + b"ODD" + b"\0"
    struct.pack_into("<ii", b, 24, ext_block, len(rec))
    p.write_bytes(bytes(b) + rec)
    return p


# name -> (how the capture is made, extra arguments, commands that must fail, text of the message)
SIGMF = {
    # the schema validator (info checks the whole document)
    "schema description": (g(**{"core:description": 5}), "info", "invalid SigMF metadata"),
    "schema sha512": (g(**{"core:sha512": 5}), "info", "invalid SigMF metadata"),
    "schema annotation": (lambda doc: doc["annotations"].append({"core:sample_start": "x"}), "info", ""),
    # our own metadata fields
    "waveform not an object": (g(**{"halvex:waveform": "gold"}), "both", "halvex:waveform"),
    "reps infinite": (raw_meta(**{"@r@": "Infinity"}), "both", "halvex:waveform", wave(reps="@r@")),
    "reps text": (wave(reps="4"), "both", "'reps'"),
    "reps huge": (raw_meta(**{"@r@": "1e308"}), "both", "'reps'", wave(reps="@r@")),
    "reps enormous integer": (raw_meta(**{"@r@": "9" * 400}), "both", "'reps'", wave(reps="@r@")),
    "chip rate nan": (raw_meta(**{"@c@": "NaN"}), "both", "'chip_rate'", wave(chip_rate="@c@")),
    "chip rate negative": (wave(chip_rate=-1.0), "both", "'chip_rate'"),
    "code a number": (wave(acq_code=5), "both", "'acq_code'"),
    "code a file name": (wave(acq_code="/etc/hostname"), "both", "'acq_code'"),
    "code unknown": (wave(acq_code="gold:99:1"), "both", "gold:99:1"),
    "frame huge": (wave(frame_syms=2 ** 70), "both", "'frame_syms'"),
    "kind a list": (wave(kind=[]), "both", "'kind'"),
    "cn0 text": (g(**{"halvex:cn0_dbhz": "abc"}), "both", "halvex:cn0_dbhz"),
    "cn0 nan": (raw_meta(**{"@n@": "NaN"}), "both", "halvex:cn0_dbhz", g(**{"halvex:cn0_dbhz": "@n@"})),
    "cn0 list": (g(**{"halvex:cn0_dbhz": [1]}), "both", "halvex:cn0_dbhz"),
    "span infinite": (raw_meta(**{"@s@": "1e400"}), "both", "halvex:doppler_span_hz",
                      g(**{"halvex:doppler_span_hz": "@s@"})),
    "span negative": (g(**{"halvex:doppler_span_hz": -5}), "both", "halvex:doppler_span_hz"),
    # core fields
    "channels text": (g(**{"core:num_channels": "two"}), "both", "core:num_channels"),
    "channels huge": (raw_meta(**{"@k@": "1e400"}), "both", "core:num_channels", g(**{"core:num_channels": "@k@"})),
    "channels negative": (g(**{"core:num_channels": -1}), "both", "core:num_channels"),
    "channels two": (g(**{"core:num_channels": 2}), "both", "2-channel"),
    "channels true": (g(**{"core:num_channels": True}), "both", "core:num_channels"),
    "header huge": (first_capture(**{"core:header_bytes": 1e300}), "both", "core:header_bytes"),
    "header text": (first_capture(**{"core:header_bytes": "x"}), "both", "core:header_bytes"),
    "header negative": (first_capture(**{"core:header_bytes": -5}), "both", "core:header_bytes"),
    "header past the end": (first_capture(**{"core:header_bytes": 1 << 40}), "both", "core:header_bytes"),
    "frequency nan": (raw_meta(**{"@f@": "NaN"}), "both", "core:frequency",
                      first_capture(**{"core:frequency": "@f@"})),
    "rate infinite": (raw_meta(**{"@q@": "1e400"}), "both", "core:sample_rate", g(**{"core:sample_rate": "@q@"})),
    "rate true": (g(**{"core:sample_rate": True}), "both", "core:sample_rate"),
    "rate zero": (g(**{"core:sample_rate": 0}), "both", "core:sample_rate"),
    "datatype a number": (g(**{"core:datatype": 5}), "both", "core:datatype"),
    "deep json": ("[" * 100000 + "]" * 100000, "both", "nested too deeply"),
    "deep object": ('{"global": ' * 5000 + "{}" + "}" * 5000, "both", ""),
    "truth start text": (lambda doc: doc["annotations"][0].update({"core:sample_start": "x"}), "decode",
                         "burst annotation"),
}


def make_sigmf(base, name):
    d, data, doc, _ = base
    how = SIGMF[name]
    maker = how[0]
    if isinstance(maker, str):
        return sigmf(d, data, doc, name.replace(" ", "_"), text=maker)
    if len(how) > 3:  # a marker put in by an edit, then replaced by a raw JSON literal
        doc2 = json.loads(json.dumps(doc))
        how[3](doc2)
        return sigmf(d, data, doc2, name.replace(" ", "_"), text=maker(doc2))
    return sigmf(d, data, doc, name.replace(" ", "_"), edit=maker)


def run(args, capsys):
    rc = cli.main([str(a) for a in args])
    err = capsys.readouterr().err.strip()
    return rc, err


def assert_one_line(rc, err, cmd, names, text=""):
    assert rc == 2, (cmd, rc, err)
    lines = err.splitlines()
    assert len(lines) == 1 and "Traceback" not in err, err
    assert lines[0].startswith(f"halvex {cmd}: error: "), err
    assert any(str(n) in lines[0] for n in names), (names, err)
    assert "None" not in lines[0] and text in lines[0], (text, err)


@pytest.mark.parametrize("name", list(SIGMF))
def test_hostile_sigmf_metadata(base, name, capsys):
    path = make_sigmf(base, name)
    meta = str(path)[:-len("-data")] + "-meta"
    for cmd in ("decode", "info"):
        rc, err = run([cmd, path, "--quiet"], capsys)
        if SIGMF[name][1] in ("both", cmd):
            # info checks the schema first: its message may be the schema's
            text = SIGMF[name][2] if cmd == "decode" or "invalid SigMF" not in err else "invalid SigMF"
            assert_one_line(rc, err, cmd, [path, meta], text)
        else:
            assert rc in (0, 2) and "Traceback" not in err, err


BLUE = {
    # header field: (struct format, byte offset, value, message text)
    "data start nan": ("d", 32, float("nan"), "data start"),
    "data start infinite": ("d", 32, float("inf"), "data start"),
    "data start negative": ("d", 32, -512.0, "data start"),
    "data start huge": ("d", 32, 1e300, "data start"),
    "data start fraction": ("d", 32, 512.5, "data start"),
    "data size nan": ("d", 40, float("nan"), "data size"),
    "data size infinite": ("d", 40, float("inf"), "data size"),
    "data size negative": ("d", 40, -8.0, "data size"),
    "extended start negative": ("ii", 24, (-1, 64), "extended header"),
    "extended size huge": ("ii", 24, (1, 2 ** 31 - 1), "extended header"),
    "interval denormal": ("d", 264, 5e-324, "sample interval"),
    "interval zero": ("d", 264, 0.0, "sample interval"),
    "interval nan": ("d", 264, float("nan"), "sample interval"),
    "interval negative": ("d", 264, -1e-6, "sample interval"),
    "keyword length": ("i", 160, 93, "keyword length"),
}


@pytest.mark.parametrize("name", list(BLUE))
def test_hostile_blue_headers(base, name, capsys):
    d, _, _, blue = base
    fmt, off, value, text = BLUE[name]
    p = patched_blue(d, blue, name.replace(" ", "_"), fmt, off, value if isinstance(value, tuple) else (value,))
    for cmd in ("decode", "info"):
        rc, err = run([cmd, p, "--quiet", *cli_wave()], capsys)
        assert_one_line(rc, err, cmd, [p], text)


def cli_wave():
    return ["--acq-code", "gold:7:3", "--data-code", "gold:5:6", "--chip-rate", "1e6"]


def test_blue_keyword_of_unknown_type_is_shown_not_fatal(base, capsys):
    d, _, _, blue = base
    p = blue_with_odd_keyword(d, blue)
    rc, err = run(["info", p, "--quiet"], capsys)
    assert rc == 0 and "Traceback" not in err, err


def halvex_sub(*args, timeout=60):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-m", "halvex", *map(str, args)], env=env, capture_output=True, text=True,
                          timeout=timeout)


@pytest.mark.parametrize("which", ["data", "meta", "raw"])
def test_fifos_are_refused_not_waited_on(base, tmp_path, which):
    """A FIFO has no size: it is refused at once (a subprocess with a time
    limit, so a regression hangs nothing)."""
    d, data, doc, _ = base
    if which == "raw":
        fifo = tmp_path / "x.iq"
        os.mkfifo(fifo)
        args, names = [fifo, "--type", "cf32", "--fs", "2e6", *cli_wave()], [fifo]
    else:
        p = tmp_path / "f.sigmf-data"
        m = tmp_path / "f.sigmf-meta"
        if which == "data":
            os.mkfifo(p)
            m.write_text(json.dumps(doc))
        else:
            shutil.copyfile(data, p)
            os.mkfifo(m)
        args, names = [p], [p, m]
    for cmd in ("decode", "info"):
        r = halvex_sub(cmd, *args, "--quiet", timeout=60)
        assert_one_line(r.returncode, r.stderr.strip(), cmd, names, "not a regular file")


@pytest.mark.parametrize("case", ["full device", "plot is a file", "block huge", "out is a directory"])
def test_output_problems(base, tmp_path, case, capsys):
    _, data, _, _ = base
    if case == "full device":
        if not os.path.exists("/dev/full"):
            pytest.skip("no /dev/full")
        args, names = ["--out", "/dev/full"], ["/dev/full"]
    elif case == "plot is a file":
        pytest.importorskip("matplotlib")
        f = tmp_path / "plots"
        f.write_text("not a directory")
        args, names = ["--plot", f], [f]
    elif case == "block huge":
        args, names = ["--block", 2 ** 40], ["--block"]
    else:
        args, names = ["--out", tmp_path], [tmp_path]
    rc, err = run(["decode", data, "--quiet", *args], capsys)
    assert_one_line(rc, err, "decode", names)
