"""The package as a user gets it: `pip install .` into an empty virtual
environment, then every subcommand's --help and a short run of each (publish,
worker and results against a test server), with nothing but the declared
dependencies installed."""
import json
import os
import subprocess
import sys

import pytest

from hxtest import SANITIZED

from .conftest import running

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def subcommands():
    import argparse

    from halvex import cli

    ap = cli.build_parser()
    (sub,) = [a for a in ap._actions if isinstance(a, argparse._SubParsersAction)]
    return sorted(sub.choices)


@pytest.mark.slow
@pytest.mark.skipif(SANITIZED, reason="builds and runs a release package of its own")
def test_pip_install_into_an_empty_virtual_environment(tmp_path):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=300)
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "VIRTUAL_ENV", "HX_SANITIZED")}
    env["CMAKE_BUILD_PARALLEL_LEVEL"] = os.environ.get("HX_JOBS", "3")
    py = str(venv / "bin" / "python")
    r = subprocess.run([py, "-m", "pip", "install", "-q", "--disable-pip-version-check", "-C",
                        f"build-dir={tmp_path / 'build'}", ROOT], env=env, capture_output=True, text=True,
                       timeout=2400)
    assert r.returncode == 0, r.stdout + r.stderr
    exe = str(venv / "bin" / "halvex")

    def halvex(*args, timeout=300):
        return subprocess.run([exe, *map(str, args)], env=env, cwd=tmp_path, capture_output=True, text=True,
                              timeout=timeout)

    for sub in ["", *subcommands()]:
        r = halvex(*([sub] if sub else []), "--help")
        assert r.returncode == 0 and r.stdout.startswith("usage: halvex"), (sub, r.stderr)
    assert halvex("--version").returncode == 0
    assert halvex("synth", "c.sigmf-data", "--bursts", 5, "--quiet").returncode == 0
    r = halvex("info", "c.sigmf-data")
    assert r.returncode == 0 and "acquisition 5 burst(s)" in r.stdout, r.stdout + r.stderr
    r = halvex("decode", "c.sigmf-data", "--out", "-")
    assert r.returncode == 0 and "5 of 5 bursts sent found" in r.stderr, r.stderr
    want = [json.loads(s) for s in r.stdout.splitlines()]
    # matplotlib is an extra: its absence is one line naming it
    r = halvex("decode", "c.sigmf-data", "--plot", "plots")
    assert r.returncode == 2 and "pip install 'halvex[plot]'" in r.stderr and "Traceback" not in r.stderr
    with running() as srv:
        r = halvex("publish", "c.sigmf-data", "c", "--server", srv.url, "--quiet")
        assert r.returncode == 0, r.stderr
        r = halvex("worker", "--server", srv.url, "--idle-exit", 2, "--quiet")
        assert r.returncode == 0, r.stderr
        r = halvex("results", "c", "--server", srv.url)
        assert r.returncode == 0 and [json.loads(s) for s in r.stdout.splitlines()] == want, r.stderr
