"""The SoapySDR test device (tests/sdrdev/hxplay.cpp) for the tests: where it
is built, the environment that loads it, the command line and a capture to
play."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent
SDRDEV = REPO / "tests" / "sdrdev"

# the waveform of the played capture, as the command takes it from a device
WAVE_ARGS = ["--acq-code", "gold:7:3", "--data-code", "gold:5:6", "--sync", "barker13", "--reps", "4",
             "--chip-rate", "1e6", "--frame-syms", "93", "--payload-bits", "64"]
RX_ARGS = ["--cn0", "60", "--doppler", "3000"]


def soapy_available():
    from halvex import sdr

    return sdr.AVAILABLE


def _built_next_to_stage():
    """The device the development build made beside the stage of the imported halvex."""
    import halvex.iqcast

    stage = pathlib.Path(halvex.iqcast.__file__).resolve().parent.parent
    d = stage.parent / "tests" / "sdrdev" / "modules"
    return d if (d / "libhxplay.so").exists() else None


def _build(into):
    if not shutil.which("cmake"):
        return None
    b = pathlib.Path(into)
    r = subprocess.run(["cmake", "-S", str(SDRDEV), "-B", str(b)], capture_output=True, text=True)
    if r.returncode == 0:
        r = subprocess.run(["cmake", "--build", str(b), "-j", "2"], capture_output=True, text=True)
    d = b / "modules"
    return d if r.returncode == 0 and (d / "libhxplay.so").exists() else None


_plugin_dir = None


def plugin_dir():
    """The folder holding libhxplay.so (found or built once per session)."""
    global _plugin_dir
    if _plugin_dir is None:
        d = os.environ.get("HX_SDR_TESTDEV")
        _plugin_dir = pathlib.Path(d) if d else (_built_next_to_stage() or _build(tempfile.mkdtemp(prefix="hxplay-")))
    return _plugin_dir


@pytest.fixture(scope="session")
def hxplay():
    """Makes the test device loadable in this process and its children; the plugin folder."""
    if not soapy_available():
        pytest.skip("this halvex was built without SoapySDR")
    d = plugin_dir()
    if d is None:
        pytest.fail("the SoapySDR test device could not be built (tests/sdrdev)")
    os.environ["SOAPY_SDR_PLUGIN_PATH"] = str(d)
    return d


def halvex_cmd(*args):
    return [sys.executable, "-m", "halvex", *map(str, args)]


def halvex(*args, timeout=120):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run(halvex_cmd(*args), env=env, capture_output=True, text=True, timeout=timeout)


def records(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


@pytest.fixture(scope="session")
def played(tmp_path_factory):
    """A synthetic burst capture (2 MS/s cf32 SigMF, whose data file is what
    the device plays) and the records of decoding the file."""
    d = tmp_path_factory.mktemp("played")
    path = str(d / "bursts.sigmf-data")
    r = halvex("synth", path, "--bursts", 8, "--cn0", 60, "--seed", 7, "--quiet")
    assert r.returncode == 0, r.stderr
    out = str(d / "file.jsonl")
    r = halvex("decode", path, "--out", out, "--quiet", *RX_ARGS)
    assert r.returncode == 0, r.stderr
    recs = records(out)
    assert len(recs) == 8 and all(x["frame_ok"] for x in recs)
    return path, recs
