"""FFTW planning rigour and the wisdom cache: whatever state the wisdom file is
in, plans are made and transforms are right; wisdom that is taken gives the
very plans (the same bits) of the process that wrote it; a file that is not
writable is never replaced, and nothing but a complete file is ever seen."""
import json
import os
import stat
import subprocess
import sys

import numpy as np
import pytest

# Transforms of a child process: sizes on the single- and double-precision
# plans, 1-D and 2-D, each the hex of its output bytes and its error against
# numpy relative to the output RMS.
CHILD = r"""
import ctypes, json, sys
import numpy as np
import halvex.kelvo
L = ctypes.CDLL(halvex.kelvo.__file__)
vp, sz = ctypes.c_void_p, ctypes.c_size_t
def fn(name, res, *args):
    f = getattr(L, name); f.restype = res; f.argtypes = list(args); return f
create = fn("fft_create", vp, ctypes.c_uint64, ctypes.c_int32, ctypes.c_int32)
create2 = fn("fft2d_create", vp, ctypes.c_uint64, ctypes.c_uint64, ctypes.c_int32, ctypes.c_int32)
destroy = fn("fft_destroy", None, vp)
destroy2 = fn("fft2d_destroy", None, vp)
out = {}
rng = np.random.default_rng(11)
for rows, cols, dt in [(1, 48, np.complex64), (1, 1024, np.complex64), (1, 17, np.complex64),
                       (1, 1024, np.complex128), (16, 32, np.complex64)]:
    m = rows * cols
    x = (rng.standard_normal(m) + 1j * rng.standard_normal(m)).astype(dt)
    y = np.zeros(m, dt)
    kind = "cf32" if dt == np.complex64 else "cf64"
    if rows == 1:
        f = create(cols, -1, 1)
        n = fn("fft_execute_" + kind, sz, vp, vp, sz, vp, sz)(f, x.ctypes.data, m, y.ctypes.data, m)
        destroy(f)
        want = np.fft.fft(x.astype(np.complex128))
    else:
        f = create2(rows, cols, -1, 1)
        n = fn("fft2d_execute_" + kind, sz, vp, vp, sz, vp, sz)(f, x.ctypes.data, m, y.ctypes.data, m)
        destroy2(f)
        want = np.fft.fft2(x.astype(np.complex128).reshape(rows, cols)).ravel()
    assert n == m
    err = float(np.max(np.abs(y - want)) / np.sqrt(np.mean(np.abs(want) ** 2)))
    out[f"{rows}x{cols}/{kind}"] = [y.tobytes().hex(), err]
json.dump(out, sys.stdout)
"""

FILES = ("fftw3f.wisdom", "fftw3.wisdom")


def run_child(wisdom, planner="measure"):
    env = dict(os.environ, HALVEX_FFTW_PLANNER=planner, HALVEX_FFTW_WISDOM=str(wisdom))
    r = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    got = json.loads(r.stdout)
    for key, (_, err) in got.items():
        assert err < (1e-5 if "cf32" in key else 1e-12), (key, err)
    return {k: v[0] for k, v in got.items()}


def is_wisdom(path):
    text = path.read_text()
    return text.startswith("(fftw-3") and text.rstrip().endswith(")")


def snapshot(d):
    """Every entry under d with its mode and, for files, its bytes."""
    out = {}
    for root, dirs, files in os.walk(d):
        for name in dirs + files:
            p = os.path.join(root, name)
            st = os.lstat(p)
            out[os.path.relpath(p, d)] = (stat.S_IMODE(st.st_mode),
                                          open(p, "rb").read() if stat.S_ISREG(st.st_mode) else None)
    return out


@pytest.fixture(scope="module")
def good(tmp_path_factory):
    """A wisdom directory made from nothing (parents included), and the bits
    its measured plans give."""
    d = tmp_path_factory.mktemp("wisdom") / "a" / "b"
    bits = run_child(d)
    for name in FILES:
        assert is_wisdom(d / name)
    assert stat.S_IMODE(os.stat(d).st_mode) == 0o700
    return d, bits


def test_taken_wisdom_gives_the_writers_plans(good):
    d, bits = good
    before = snapshot(d)
    assert run_child(d) == bits
    assert snapshot(d) == before  # nothing new learned, nothing rewritten


def _read_only(d, good_dir):
    for name in FILES:
        (d / name).write_bytes((good_dir / name).read_bytes())
        os.chmod(d / name, 0o444)


def _appended(d, good_dir):
    for name in FILES:
        (d / name).write_bytes((good_dir / name).read_bytes() + b"\n\x00garbage((")


def _truncated(d, good_dir):
    for name in FILES:
        text = (good_dir / name).read_bytes()
        (d / name).write_bytes(text[: len(text) // 2])


def _garbage(d, good_dir):
    rng = np.random.default_rng(4)
    for name in FILES:
        (d / name).write_bytes(b"(fftw-3" + rng.integers(0, 256, 5000, dtype=np.uint8).tobytes())


def _wrong_words(d, good_dir):
    for name in FILES:
        text = (good_dir / name).read_text()
        (d / name).write_text(text.replace("fftw_", "fftw_no_such_solver_", 3))


def _directories(d, good_dir):
    for name in FILES:
        (d / name).mkdir()
        (d / name / "keep").write_text("x")


def _symlinks(d, good_dir):
    (d / "target").write_text("not wisdom")
    for name in FILES:
        os.symlink(d / "target", d / name)


# (state of the wisdom directory, whether its wisdom is taken, whether the
# files must stay as they were)
STATES = [
    (_read_only, True, True),
    (_appended, True, True),  # trailing bytes after complete wisdom are left
    (_truncated, False, False),
    (_garbage, False, False),
    (_wrong_words, False, False),
    (_directories, False, True),
    (_symlinks, False, True),
]


@pytest.mark.parametrize("make,taken,kept", STATES, ids=[s[0].__name__[1:] for s in STATES])
def test_any_wisdom_file_changes_nothing_but_speed(tmp_path, good, make, taken, kept):
    good_dir, bits = good
    make(tmp_path, good_dir)
    before = snapshot(tmp_path)
    got = run_child(tmp_path)  # transforms right whatever the file (checked in run_child)
    if taken:
        assert got == bits
    if kept:
        assert snapshot(tmp_path) == before
    else:
        for name in FILES:  # replaced by complete wisdom
            assert is_wisdom(tmp_path / name)
    assert not [n for n in os.listdir(tmp_path) if ".wisdom." in n]  # no temporary left


def test_wisdom_directory_that_cannot_be_made(tmp_path):
    (tmp_path / "file").write_text("x")
    run_child(tmp_path / "file" / "halvex")
    run_child("")  # no wisdom kept at all
    assert os.listdir(tmp_path) == ["file"]


def test_estimate_neither_reads_nor_writes_wisdom(tmp_path, good):
    good_dir, _ = good
    _garbage(tmp_path, good_dir)
    before = snapshot(tmp_path)
    first = run_child(tmp_path, "estimate")
    assert snapshot(tmp_path) == before
    fresh = tmp_path / "fresh"
    assert run_child(fresh, "ESTIMATE") == first  # heuristics alone: the same plans everywhere
    assert not fresh.exists()


def test_concurrent_processes_leave_complete_wisdom(tmp_path):
    env = dict(os.environ, HALVEX_FFTW_PLANNER="measure", HALVEX_FFTW_WISDOM=str(tmp_path))
    procs = [subprocess.Popen([sys.executable, "-c", CHILD], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE) for _ in range(4)]
    for p in procs:
        _, err = p.communicate(timeout=300)
        assert p.returncode == 0, err
    assert sorted(os.listdir(tmp_path)) == sorted(FILES)
    for name in FILES:
        assert is_wisdom(tmp_path / name)
