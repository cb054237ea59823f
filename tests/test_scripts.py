"""The set-up scripts' choice of interpreter: one that refuses installs
(PEP 668, "externally managed") gets a virtual environment of the project's;
one that accepts them is used as it is; a failed install is never
swallowed."""
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HELPER = os.path.join(ROOT, "scripts", "python.sh")

pytestmark = pytest.mark.skipif(not os.path.isfile(HELPER), reason="no source tree beside the tests")


def choose(python, venv, extra=""):
    env = {k: v for k, v in os.environ.items() if k not in ("VIRTUAL_ENV", "PYTHONPATH")}
    env.update(PYTHON=python, HX_VENV=str(venv))
    return subprocess.run(["bash", "-c", f'set -euo pipefail; source "{HELPER}"; hx_choose_python; echo "$PY"; {extra}'],
                          env=env, capture_output=True, text=True, timeout=600)


def externally_managed(python):
    code = ("import os, sys, sysconfig; sys.exit(0 if sys.prefix == sys.base_prefix and os.path.isfile("
            "os.path.join(sysconfig.get_path('stdlib'), 'EXTERNALLY-MANAGED')) else 1)")
    return subprocess.run([python, "-c", code]).returncode == 0


def test_an_interpreter_that_accepts_installs_is_used_as_it_is(tmp_path):
    if externally_managed(sys.executable):
        pytest.skip("this interpreter is externally managed")
    r = choose(sys.executable, tmp_path / "venv")
    assert r.returncode == 0, r.stderr
    assert r.stdout.split()[0] == sys.executable and not (tmp_path / "venv").exists()


def test_an_externally_managed_interpreter_gets_a_virtual_environment(tmp_path):
    system = "/usr/bin/python3"
    if not (os.path.exists(system) and externally_managed(system)):
        pytest.skip("no externally managed interpreter on this machine")
    venv = tmp_path / "venv"
    r = choose(system, venv)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split()[0] == str(venv / "bin" / "python") and "externally managed" in r.stderr
    # made once, used from then on
    r = choose(system, venv)
    assert r.stdout.split()[0] == str(venv / "bin" / "python") and "making" not in r.stderr
    # a failed install stops the script with pip's own message
    r = choose(system, venv, "hx_pip_install --no-index no-such-package-hx; echo after")
    assert r.returncode != 0 and "after" not in r.stdout and "no-such-package-hx" in r.stderr
    assert "pip install" in r.stderr and "failed" in r.stderr


def test_no_install_in_the_scripts_is_swallowed():
    for name in ("bootstrap", "demo", "test"):
        text = open(os.path.join(ROOT, "scripts", name), encoding="utf-8").read()
        for line in text.splitlines():
            if "pip install" in line or "hx_pip_install" in line:
                assert "|| true" not in line, (name, line)
