"""I/O failures: a full device, a file-size limit, pipes, and finalisation
failures nobody can be told about."""
import gc
import json
import os
import resource
import sys

import numpy as np
import pytest

from capfile_helpers import expected_components, pipe_sink, run_python, special_block, wire_dtype


@pytest.mark.parametrize("file_type", ["raw", "csv"])
def test_full_device(capfile, file_type):
    w = capfile.Writer("/dev/full", 1e6, file_type=file_type, sample_type="ci16", sidecar=False)
    assert w.write(np.ones(100, np.complex64)) == 0
    with pytest.raises(OSError, match=r"^flush failed \(rc=-1\)$"):
        w.flush()
    with pytest.raises(OSError, match="^failed to finalise the capture"):
        w.close()
    assert w.close() is None  # gone regardless


def test_finalisation_failure_at_deallocation_is_reported(capfile, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_type))
    w = capfile.Writer("/dev/full", 1e6, sidecar=False)
    w.write(np.ones(4, np.complex64))
    del w
    gc.collect()
    assert seen == [OSError]


CHILD = r"""
import json, sys, numpy as np, halvex.capfile as c
sys.path.insert(0, {here!r})
from capfile_helpers import special_block
x = special_block(400, seed=5)
w = c.Writer({path!r}, 1e6, file_type={ft!r}, sample_type={st!r}, endian="be", sidecar=False)
counts = [w.write(b) for b in np.split(x, range(37, 400, 37))]
errors = []
for op in (w.flush, w.close):
    try:
        op()
    except OSError as e:
        errors.append(str(e))
print(json.dumps(dict(counts=counts, errors=errors)))
"""


@pytest.mark.parametrize("file_type, sample_type", [("raw", "cf64"), ("raw", "ci16"), ("raw", "f32"), ("csv", "cf32")])
def test_file_size_limit_keeps_whole_samples(tmp_path, file_type, sample_type):
    limit = 1001  # no sample or line size divides it
    path = str(tmp_path / "cap.out")
    code = CHILD.format(here=os.path.dirname(__file__), path=path, ft=file_type, st=sample_type)
    r = run_python(code, preexec=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert len(out["errors"]) == 2 and out["errors"][0] == "flush failed (rc=-1)"
    landed = sum(out["counts"])
    x = special_block(400, seed=5)
    if file_type == "raw":
        data = np.fromfile(path, np.uint8)
        got = data.view(wire_dtype(sample_type, "be"))  # fails unless whole samples
        want = expected_components(x, sample_type)
        per = want.size // x.size
        assert 0 < landed < x.size and got.size == landed * per
        assert np.array_equal(got.astype(want.dtype), want[: got.size], equal_nan=True)
    else:
        text = open(path).read()
        assert text.endswith("\n") and 0 < len(text) <= limit
        lines = text.splitlines()
        want = ["%0.9f,%0.9f" % (float(v.real), float(v.imag)) for v in x]
        assert len(lines) == landed and lines == want[:landed]


def test_pipe_output(capfile):
    x = special_block(3000)
    with pipe_sink() as (path, got):
        w = capfile.Writer(path, 1e6, sample_type="ci16", sidecar=False)
        assert w.write(x) == x.size
        w.flush()
        w.close()
    assert bytes(got) == expected_components(x, "ci16").tobytes()


@pytest.mark.parametrize("file_type, data, meta", [("sigmf", "x.sigmf-data", "x.sigmf-meta"),
                                                   ("raw", "x.raw", "x.raw.sigmf-meta")])
def test_unwritable_metadata_fails_the_close(capfile, tmp_path, file_type, data, meta):
    w = capfile.Writer(str(tmp_path / data), 1e6, file_type=file_type)
    assert w.write(np.ones(4, np.complex64)) == 4
    (tmp_path / meta).mkdir()  # the metadata file cannot be created
    with pytest.raises(OSError, match="^failed to finalise the capture"):
        w.close()
    assert (tmp_path / data).stat().st_size == 32
