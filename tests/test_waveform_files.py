"""Waveform descriptions a user writes (TOML or JSON): every code family
through synth and decode, the GPS C/A codes against their published first
chips, and one clear line (file, key, problem) for every bad file."""
import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from halvex import receive
from halvex import testsignal as ts


# The first ten chips of each GPS C/A code in octal, as the GPS interface
# control document (IS-GPS-200) tabulates them (PRN 1 .. 32).
GPS_FIRST10_OCTAL = [1440, 1620, 1710, 1744, 1133, 1455, 1131, 1454, 1626, 1504, 1642, 1750, 1764, 1772, 1775, 1776,
                     1156, 1467, 1633, 1715, 1746, 1763, 1063, 1706, 1743, 1761, 1770, 1774, 1127, 1453, 1625, 1712]
EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "examples", "waveforms")


def halvex(*args, timeout=300):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-m", "halvex", *map(str, args)], env=env, capture_output=True,
                          text=True, timeout=timeout)


def test_gps_ca_codes_match_the_published_first_chips():
    for prn, octal in enumerate(GPS_FIRST10_OCTAL, start=1):
        c = ts.gps_ca(prn)
        assert c.size == 1023 and set(np.unique(c)) == {0, 1}
        assert int("".join(map(str, c[:10])), 2) == int(str(octal), 8), prn
        assert np.count_nonzero(c) == 512  # a Gold code of degree 10: balanced to one chip
    # two codes correlate at one of the three Gold values only
    a, b = 1.0 - 2.0 * ts.gps_ca(1), 1.0 - 2.0 * ts.gps_ca(2)
    xc = np.round(np.real(np.fft.ifft(np.fft.fft(a) * np.conj(np.fft.fft(b))))).astype(int)
    assert set(np.unique(xc)) <= {-65, -1, 63}
    with pytest.raises(ValueError):
        ts.gps_ca(33)


def toml(d):
    return "".join(f"{k} = {json.dumps(v)}\n" for k, v in d.items())


FAMILIES = ["gold:9:5", "mseq:10", "gps:12", "npy", "txt", "bits"]


@pytest.mark.parametrize("family", FAMILIES)
def test_each_code_family_through_synth_and_decode(tmp_path, family):
    rng = np.random.default_rng(FAMILIES.index(family))
    if family in ("npy", "txt", "bits"):
        chips = rng.integers(0, 2, 511).astype(np.uint8)
        if family == "npy":
            np.save(tmp_path / "code.npy", chips)
            code = "code.npy"  # relative to the waveform file
        elif family == "txt":
            np.savetxt(tmp_path / "code.txt", chips, fmt="%d")
            code = "code.txt"
        else:
            code = "bits:" + "".join(map(str, chips))
    else:
        code = family
        chips = receive.parse_code(family)
    desc = {"kind": "continuous", "code": code, "chip_rate": 1.023e6, "symbol_rate": 1000.0, "modulation": "bpsk",
            "spc": 2}
    wf = tmp_path / ("link.json" if family == "txt" else "link.toml")
    wf.write_text(json.dumps(desc) if family == "txt" else toml(desc))
    cap = tmp_path / "c.sigmf-data"
    elsewhere = tmp_path / "other"
    elsewhere.mkdir()
    r = halvex("synth", cap, "--waveform", wf, "--cn0", 45, "--samples", 3_000_000, "--seed", 3, "--quiet")
    assert r.returncode == 0, r.stderr
    meta = json.loads((tmp_path / "c.sigmf-meta").read_text())
    w = meta["global"]["halvex:waveform"]
    # the capture says its code itself (a file's code travels as its bits)
    assert np.array_equal(receive.parse_code(w["code"]), chips)
    assert w["code"] == (code if ":" in code else "bits:" + "".join(map(str, chips)))
    # decoded with no options, from anywhere
    r = subprocess.run([sys.executable, "-m", "halvex", "decode", str(cap), "--receiver", "continuous"],
                       cwd=elsewhere, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    m = re.search(r"BER (\S+) \((\d+)/(\d+) bits\)", r.stderr)
    assert m and int(m.group(3)) > 500 and float(m.group(1)) < 2e-3, r.stderr  # Eb/N0 15 dB
    # the waveform file overrides the metadata: another code finds nothing
    wrong = dict(desc, code="gold:10:3")
    (tmp_path / "wrong.toml").write_text(toml(wrong))
    r = halvex("decode", cap, "--receiver", "continuous", "--waveform", tmp_path / "wrong.toml", "--out", "-",
               "--quiet")
    assert r.returncode == 0, r.stderr
    assert not any(json.loads(s)["kind"] == "lock" for s in r.stdout.splitlines())


def test_example_waveform_files_load():
    for name in sorted(os.listdir(EXAMPLES)):
        w = receive.load_waveform(os.path.join(EXAMPLES, name))
        assert w.kind in ("burst", "continuous"), name


BAD = [
    # file name, content, key named, problem text
    ("a.toml", 'kind = "continuous"\nchiprate = 1e6\n', "chiprate", "unknown key"),
    ("b.toml", 'kind = "continuous"\ncode = "gold:99:1"\n', "code", "expected gold:DEGREE:K"),
    ("c.toml", 'kind = "continuous"\ncode = "gps:33"\n', "code", "expected"),
    ("d.toml", 'kind = "continuous"\ncode = "nowhere.npy"\n', "code", "expected"),
    ("e.toml", 'kind = "continuous"\nsymbol_rate = "fast"\n', "symbol_rate", "expected a number"),
    ("f.toml", 'kind = "continuous"\nsymbol_rate = 1e9\n', "symbol_rate", "must lie in"),
    ("g.toml", 'kind = "continuous"\nmodulation = "16qam"\n', "modulation", "expected one of"),
    ("h.toml", 'kind = "continuous"\nchip_rate = -5\n', "chip_rate", "must be positive"),
    ("i.toml", 'kind = "pulsed"\n', "kind", "expected"),
    ("j.toml", 'kind = "continuous"\nframing = "tm"\n', "framing", "takes framing"),
    ("k.toml", 'kind = "burst"\nreps = 2.5\n', "reps", "whole number"),
    ("l.toml", 'kind = "burst"\nreps = 0\n', "reps", "at least 1"),
    ("m.toml", 'kind = "continuous"\nspc = 0\n', "spc", "at least 1"),
    ("n.toml", 'kind = "continuous"\nsample_rate = 1e5\n', "sample_rate", "two samples per chip"),
    ("o.toml", 'kind = "continuous"\ncode = ["gps:1"]\n', "code", "single value"),
    ("p.toml", 'kind = "continuous\n', None, "unreadable"),
    ("q.json", '[1, 2]', None, "expected a table"),
    ("r.json", '{"kind": "burst", "acq_code": true}', "acq_code", "expected"),
    ("s.json", '{"kind": "continuous", "chip_rate": NaN}', "chip_rate", "finite"),
]


def test_bad_waveform_files_give_one_line_naming_file_key_and_problem(tmp_path):
    for name, content, key, problem in BAD + [("missing.toml", None, None, "No such file")]:
        path = tmp_path / name
        if content is not None:
            path.write_text(content)
        for cmd in (["decode", tmp_path / "any.sigmf-data", "--receiver", "continuous"], ["synth", tmp_path / "x.sigmf-data"]):
            if cmd[0] == "decode" and not (tmp_path / "any.sigmf-data").exists():
                assert halvex("synth", tmp_path / "any.sigmf-data", "--kind", "continuous", "--samples", 1000,
                              "--quiet").returncode == 0
            r = halvex(*cmd, "--waveform", path)
            err = r.stderr.strip()
            assert r.returncode == 2, (name, cmd[0], err)
            assert len(err.splitlines()) == 1 and "Traceback" not in err, (name, err)
            assert str(path) in err and problem in err, (name, err)
            if key:
                assert f"{path}: {key}: " in err, (name, err)
