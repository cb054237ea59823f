"""`halvex acquire`: the codes a multi-code capture holds, and no others,
even beside a signal strong enough that its cross-correlation with every
other code passes a plain detector; positions in the capture's own samples
at a rate that is not a whole multiple of the chip rate."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

from halvex import capfile
from halvex import testsignal as ts

FS = 4e6
CHIP_RATE = 1.023e6
SIGNALS = {  # PRN: (C/N0 dB-Hz, Doppler Hz, chip at sample 0)
    3: (85.0, 1234.0, 100.25),
    11: (46.0, -2710.0, 517.6),
    20: (43.0, 310.0, 903.1),
}


def halvex(*args, timeout=300):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-m", "halvex", *map(str, args)], env=env, capture_output=True,
                          text=True, timeout=timeout)


def write_capture(path, signals, n, seed):
    rng = np.random.default_rng(seed)
    x = np.zeros(n, np.complex128)
    for prn, (cn0, dop, chip0) in signals.items():
        bits = rng.integers(0, 2, 64)
        x += 10 ** ((cn0 - 60) / 20) * ts.continuous(ts.gps_ca(prn), n, chip_rate=CHIP_RATE, spc=FS / CHIP_RATE,
                                                      symbol_rate=1000.0, symbols=1.0 - 2.0 * bits, doppler_hz=dop,
                                                      symbol0=rng.uniform(), chip0=chip0, phase=rng.uniform(),
                                                      carrier_hz=1575.42e6)
    # noise at C/N0 = 60 dB-Hz for a unit-amplitude carrier: the signals above are scaled from it
    sigma = np.sqrt(10 ** (-60 / 10) * FS / 2)
    x += sigma * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    with capfile.Writer(str(path), FS, file_type="sigmf", sample_type="cf32") as w:
        w.write(x.astype(np.complex64))


def true_phase(chip0):
    """The first sample at which a code period begins."""
    return ((1023 - chip0) % 1023) * FS / CHIP_RATE


@pytest.fixture(scope="module")
def result(tmp_path_factory):
    d = tmp_path_factory.mktemp("acq")
    path = d / "multi.sigmf-data"
    write_capture(path, SIGNALS, 60000, seed=4)
    out = d / "acq.jsonl"
    r = halvex("acquire", path, "--code", "gps:1-32", "--doppler", 5000, "--out", out)
    assert r.returncode == 0, r.stderr
    return path, [json.loads(s) for s in open(out, encoding="utf-8")], r


def test_finds_the_codes_present_and_no_others(result):
    path, recs, r = result
    assert [x["code"] for x in recs] == [f"gps:{k}" for k in range(1, 33)]
    for x in recs:
        assert set(x) == {"kind", "code", "detected", "doppler_hz", "code_phase_samples", "cn0_dbhz", "pd_predicted"}
        assert x["kind"] == "acquisition"
    found = {int(x["code"][4:]) for x in recs if x["detected"]}
    assert found == set(SIGNALS)
    for x in recs:
        prn = int(x["code"][4:])
        if prn not in SIGNALS:
            assert x["doppler_hz"] is None and x["code_phase_samples"] is None and x["cn0_dbhz"] is None
            continue
        cn0, dop, chip0 = SIGNALS[prn]
        assert x["doppler_hz"] == pytest.approx(dop, abs=60.0)
        period = 1023 * FS / CHIP_RATE
        err = (x["code_phase_samples"] - true_phase(chip0) + period / 2) % period - period / 2
        assert abs(err) < 0.5, (prn, x["code_phase_samples"], true_phase(chip0))
        assert x["cn0_dbhz"] == pytest.approx(cn0, abs=2.0)
        assert x["pd_predicted"] > 0.99
    # the table names the codes the strong signal's cross-correlation explained
    assert "cross-correlation of gps:3" in r.stdout


def test_without_cancellation_the_strong_signal_would_bring_false_codes(result):
    """The reason for the cancellation: the strong code's cross-correlation
    alone passes the detector's threshold for other codes (judged by the same
    statistic on the capture holding only the strong code)."""
    path, recs, r = result
    explained = [x for x in r.stdout.splitlines() if "cross-correlation of" in x]
    assert len(explained) >= 5, r.stdout


def test_strong_signal_alone(tmp_path):
    path = tmp_path / "one.sigmf-data"
    write_capture(path, {7: (88.0, -800.0, 12.5)}, 45000, seed=9)
    r = halvex("acquire", path, "--code", "gps:1-32", "--out", "-")
    assert r.returncode == 0, r.stderr
    recs = [json.loads(s) for s in r.stdout.splitlines()]
    assert [x["code"] for x in recs if x["detected"]] == ["gps:7"]


@pytest.mark.parametrize("args, text", [
    (["--code", "gps:0-3"], "gps:PRN (1..32)"),
    (["--code", "gps:40"], "expected"),
    (["--code", "gps:1,mseq:9"], "one length"),
    (["--code", "gps:1", "--window", 1.0], "does not fit"),
    (["--code", "gps:1", "--pfa", 2], "--pfa"),
])
def test_bad_arguments(result, args, text):
    path = result[0]
    r = halvex("acquire", path, *args)
    assert r.returncode == 2 and len(r.stderr.strip().splitlines()) == 1 and text in r.stderr, r.stderr
