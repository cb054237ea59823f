"""The type stubs and the halvex.dsp reference page in the tree are the ones
scripts/gen_api.py makes from the built modules (run it after changing a
docstring, a signature or a class)."""
import os
import pathlib
import subprocess
import sys

import halvex

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_stubs_and_reference_are_current():
    # the directory holding the halvex package under test (the stage in development)
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(halvex.__path__[0]).parent))
    r = subprocess.run([sys.executable, str(ROOT / "scripts" / "gen_api.py"), "--check"], env=env,
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr


def test_every_module_ships_typed():
    pkg = ROOT / "src" / "halvex"
    assert (pkg / "py.typed").exists()
    for name in ["kelvo", "detection", "capfile", "iqcast", "dsp"]:
        assert (pkg / f"{name}.pyi").exists(), name
