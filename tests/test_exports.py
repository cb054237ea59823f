"""The C interface each module exports is exactly the reviewed list in
tests/exports/<module>.txt: nothing lost when the library is rearranged, no
internal symbol leaking out. A change that means to add or remove an exported
function updates the list with `bash scripts/exports --update`."""
import importlib
import pathlib
import shutil
import subprocess

import pytest

LISTS = pathlib.Path(__file__).parent / "exports"
MODULES = ["kelvo", "detection", "capfile", "iqcast"]


def exported(path):
    """Names of the dynamic symbols a shared library defines."""
    out = subprocess.run(["nm", "-D", "--defined-only", str(path)], check=True, capture_output=True,
                         text=True).stdout
    return {line.split()[-1] for line in out.splitlines() if line.strip()}


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm (binutils) not installed")
@pytest.mark.parametrize("name", MODULES)
def test_exported_symbols_are_the_reviewed_list(name):
    mod = importlib.import_module(f"halvex.{name}")
    want = set((LISTS / f"{name}.txt").read_text().split())
    # reserved names (the sanitizer build's instrumentation markers) are no
    # part of the interface
    got = {s for s in exported(mod.__file__) if not s.startswith("__")}
    assert not want - got, f"{name} lost exports: {sorted(want - got)}"
    assert not got - want, f"{name} exports more than its list: {sorted(got - want)}"
