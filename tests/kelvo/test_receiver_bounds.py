"""Receiver settings far outside any useful range are refused before the
receiver allocates anything (the process's peak memory does not move)."""
import os
import subprocess
import sys

import pytest

from hxtest import SANITIZED

CASES = [
    ("KelvoReceiver", "sps=2**31 - 1"),
    ("KelvoReceiver", "sps=1025"),
    ("AsyncKelvoReceiver", "sps=2**31 - 1"),
    ("AsyncKelvoReceiver", "refine_n_fft=-1"),
    ("AsyncKelvoReceiver", "refine_n_fft=2**17"),
    ("AsyncKelvoReceiver", "refine_zero_pad=2**40"),
    ("AsyncKelvoReceiver", "refine_n_fft=2**16, refine_zero_pad=64"),
    ("AsyncKelvoReceiver", "refine_samples_per_symbol=2**40"),
]

PROBE = """
import resource, sys
import numpy as np
from halvex import kelvo
code = (np.arange(31) % 2).astype(np.uint8)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
for cls, kw in {cases!r}:
    try:
        eval(f"kelvo.{{cls}}(code, {{kw}})")
    except (ValueError, MemoryError, OverflowError):
        pass
    else:
        sys.exit(f"{{cls}}({{kw}}) was accepted")
    print(cls, kw, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's own allocations move the peak")
def test_out_of_range_settings_are_refused_before_allocating():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run([sys.executable, "-c", PROBE.format(cases=CASES)], env=env, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    grew = {" ".join(line.split()[:-1]): int(line.split()[-1]) for line in r.stdout.splitlines()}
    assert len(grew) == len(CASES)
    assert max(grew.values()) < 64 * 1024, grew  # KiB: nothing near the sizes those settings ask for


def test_largest_accepted_settings_still_build():
    import numpy as np

    from halvex import kelvo

    code = (np.arange(31) % 2).astype(np.uint8)
    assert kelvo.KelvoReceiver(code, sps=1024).sps == 1024
    assert kelvo.AsyncKelvoReceiver(code, refine_n_fft=2 ** 14, refine_zero_pad=64).sps == 8
