"""Capture writer: wire conversion, CSV text, levels, containers, lifecycle."""
import locale
import math
import subprocess

import numpy as np
import pytest

from hxtest import Hook
from capfile_helpers import TYPE_NAMES, TYPES, expected_components, gained, special_block, wire_dtype


def capture(capfile, path, x, blocks=1, **kw):
    w = capfile.Writer(str(path), kw.pop("fs", 1e6), **kw)
    n = 0
    for part in np.array_split(np.asarray(x), blocks):
        n += w.write(part)
    w.close()
    return n


@pytest.mark.parametrize(
    "sample_type, endian, x, hexbytes",
    [
        ("ci16", "le", [1 + 0j], "ff7f0000"),
        ("ci16", "le", [-1 - 1j], "01800180"),
        ("ci16", "le", [2 + 0j], "ff7f0000"),
        ("ci16", "le", [0.5 + 0j], "ff3f0000"),
        ("ci16", "be", [1 + 0j], "7fff0000"),
        ("ci8", "le", [5 - 5j, 0.25 + 0.999j], "7f81" + "1f7e"),
        ("ci32", "le", [5 - 5j], "ffffff7f" + "01000080"),
        ("ci32", "be", [complex(-np.inf, np.nan)], "80000001" + "00000000"),
        ("cf32", "be", [1.5 - 2j], "3fc00000" + "c0000000"),
        ("cf64", "le", [np.float32(0.1)], np.float64(np.float32(0.1)).tobytes().hex() + "00" * 8),
        ("i16", "le", [0.5 + 0.9j, -1 + 3j], "ff3f" + "0180"),
        ("i8", "be", [-0.5 + 1j], "c1"),
    ],
)
def test_byte_table(capfile, tmp_path, sample_type, endian, x, hexbytes):
    p = tmp_path / "cap.raw"
    assert capture(capfile, p, np.array(x, np.complex64), sample_type=sample_type, endian=endian) == len(x)
    assert p.read_bytes().hex() == hexbytes


@pytest.mark.parametrize("headroom", [0.0, 6.0])
@pytest.mark.parametrize("endian", ["le", "be"])
@pytest.mark.parametrize("sample_type", TYPE_NAMES)
def test_wire_matches_numpy_model(capfile, tmp_path, sample_type, endian, headroom):
    x = special_block(1003, seed=TYPE_NAMES.index(sample_type))
    p = tmp_path / "cap.raw"
    w = capfile.Writer(str(p), 1e6, sample_type=sample_type, endian=endian, headroom=headroom, sidecar=False)
    w.track_clipping()
    # Uneven blocks exercise the vector body and the scalar tail alike.
    assert sum(w.write(b) for b in np.split(x, [1, 6, 517])) == x.size
    peak_dbfs, clip_fraction = w.peak_dbfs, w.clip_fraction
    w.close()
    got = np.fromfile(p, wire_dtype(sample_type, endian))
    want = expected_components(x, sample_type, headroom)
    assert got.astype(want.dtype).tobytes() == want.tobytes()

    v = gained(x, headroom)
    assert peak_dbfs == pytest.approx(20 * np.log10(np.nanmax(np.abs(v).astype(np.float64))), abs=1e-12)
    dt, cplx, full = TYPES[sample_type]
    written = v if cplx else v[0::2]
    want_fraction = np.count_nonzero(np.abs(written) > 1) / written.size if full else 0.0
    assert clip_fraction == pytest.approx(want_fraction, abs=1e-15)


@pytest.mark.parametrize("sample_type", TYPE_NAMES)
def test_csv_lines_match_python_formatting(capfile, tmp_path, sample_type):
    x = special_block(9000, seed=3)  # more than one internal formatting chunk
    p = tmp_path / "cap.csv"
    assert capture(capfile, p, x, blocks=2, file_type="csv", sample_type=sample_type, sidecar=False) == x.size
    dt, cplx, full = TYPES[sample_type]
    comps = expected_components(x, sample_type).reshape(-1, 2 if cplx else 1)
    if full is not None:
        fmt = lambda v: "%d" % int(v)
    elif dt is np.float32:
        fmt = lambda v: "%0.9f" % float(v)
    else:
        fmt = lambda v: "%0.17g" % float(v)
    want = "".join(",".join(fmt(v) for v in row) + "\n" for row in comps)
    assert p.read_text() == want


def test_csv_examples(capfile, tmp_path):
    x = np.array([0.5 - 0.25j], np.complex64)
    for sample_type, line in [("cf32", "0.500000000,-0.250000000\n"), ("ci16", "16383,-8191\n")]:
        p = tmp_path / f"{sample_type}.csv"
        capture(capfile, p, x, file_type="csv", sample_type=sample_type, sidecar=False)
        assert p.read_text() == line


def comma_locale():
    out = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    for name in out:
        try:
            old = locale.setlocale(locale.LC_ALL)
            locale.setlocale(locale.LC_ALL, name)
            comma = locale.localeconv()["decimal_point"] == ","
            locale.setlocale(locale.LC_ALL, old)
        except locale.Error:
            continue
        if comma:
            return name
    return None


def test_text_output_ignores_the_locale(capfile, tmp_path):
    name = comma_locale()
    if name is None:
        pytest.skip("no comma-decimal locale installed")
    x = special_block(50)

    def run(tag):
        for st in ("cf32", "f64"):
            capture(capfile, tmp_path / f"{tag}-{st}.csv", x, file_type="csv", sample_type=st, fs=2.5e6 + 0.25,
                    fc=1.0 / 3.0, t0=1714564800.25)
        return {p.name.split("-", 1)[1]: p.read_bytes() for p in tmp_path.glob(f"{tag}-*")}

    plain = run("c")
    old = locale.setlocale(locale.LC_ALL)
    try:
        locale.setlocale(locale.LC_ALL, name)
        local = run("l")
    finally:
        locale.setlocale(locale.LC_ALL, old)
    assert local == plain and len(plain) == 4  # two CSV files, two sidecars


def test_levels(capfile, tmp_path):
    w = capfile.Writer(str(tmp_path / "a.raw"), 1e6, sample_type="ci16", sidecar=False)
    assert w.peak_dbfs == -math.inf and w.clip_fraction == 0.0 and not w.clipped
    w.write(np.zeros(8, np.complex64))
    assert w.peak_dbfs == -math.inf
    w.write(np.array([2 + 0j], np.complex64))  # tracking off: no count
    assert w.peak_dbfs == pytest.approx(20 * math.log10(2)) and w.clipped and w.clip_fraction == 0.0
    w.close()

    w = capfile.Writer(str(tmp_path / "b.raw"), 1e6, sample_type="ci16", sidecar=False)
    w.track_clipping(on=1)
    w.write(np.array([0.1, 1.5 - 1.5j, 0.2j, -1.0], np.complex64))
    assert w.clip_fraction == 0.25
    w.track_clipping(0)
    w.write(np.array([3 + 3j] * 4, np.complex64))  # off again: not counted, still written
    assert w.clip_fraction == 2 / 16
    w.close()


@pytest.mark.parametrize("sample_type", ["i16", "ci16", "i8"])
def test_fully_clipped_capture_reports_one(capfile, tmp_path, sample_type):
    with capfile.Writer(str(tmp_path / "c.raw"), 1e6, sample_type=sample_type, sidecar=False) as w:
        w.track_clipping()
        w.write(np.full(10, 2 - 2j, np.complex64))
        assert w.clip_fraction == 1.0


@pytest.mark.parametrize("sample_type", ["cf32", "cf64", "f32", "f64"])
def test_float_types_never_clip(capfile, tmp_path, sample_type):
    with capfile.Writer(str(tmp_path / "c.raw"), 1e6, sample_type=sample_type, sidecar=False) as w:
        w.track_clipping()
        w.write(np.full(10, 4 + 0j, np.complex64))
        assert not w.clipped and w.clip_fraction == 0.0
        assert w.peak_dbfs == pytest.approx(20 * math.log10(4))


def test_sidecar_rules(capfile, tmp_path):
    x = np.ones(4, np.complex64)
    capture(capfile, tmp_path / "cap.raw", x)
    capture(capfile, tmp_path / "nos.raw", x, sidecar=False)
    capture(capfile, tmp_path / "cap.csv", x, file_type="csv")
    capture(capfile, tmp_path / "cap.blue", x, file_type="blue")
    capture(capfile, tmp_path / "x.sigmf-data", x, file_type="sigmf", sidecar=False)
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "cap.blue", "cap.csv", "cap.csv.sigmf-meta", "cap.raw", "cap.raw.sigmf-meta", "nos.raw",
        "x.sigmf-data", "x.sigmf-meta"]


def test_construction_errors(capfile, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    cases = [
        (dict(file_type="wav"), ValueError,
         "file_type must be one of \"raw\", \"csv\", \"blue\", \"sigmf\", got 'wav'"),
        (dict(sample_type="cu8"), ValueError, "sample_type must be one of \"cf32\", \"cf64\", \"ci32\", \"ci16\", "
         "\"ci8\", \"f32\", \"f64\", \"i32\", \"i16\", \"i8\", got 'cu8'"),
        (dict(endian="ne"), ValueError, "endian must be one of \"le\", \"be\", got 'ne'"),
        (dict(file_type="sigmf"), OSError, "cannot open the capture for writing"),
    ]
    for kw, exc, msg in cases:
        with pytest.raises(exc) as e:
            capfile.Writer("x.bin", 1e6, **kw)
        assert str(e.value).startswith(msg)
    with pytest.raises(OSError, match="sigmf-data"):
        capfile.Writer(str(tmp_path / "missing" / "a.raw"), 1e6)
    assert list(tmp_path.iterdir()) == []
    # A sidecar name beyond 1023 bytes is refused, not shortened.
    deep = tmp_path.joinpath(*["d" * 200] * 5)
    deep.mkdir(parents=True)
    long_path = str(deep / "a.raw")
    assert len(long_path) + len(".sigmf-meta") > 1023
    with pytest.raises(OSError):
        capfile.Writer(long_path, 1e6)
    assert list(deep.iterdir()) == []
    assert capfile.Writer(long_path, 1e6, sidecar=False).close() is None


def test_lifecycle(capfile, tmp_path):
    p = tmp_path / "a.raw"
    w = capfile.Writer(p, 1e6, "raw", "cf32", "le", 0.0, 0, 0.0, 0.0, False)  # path-like, all positional
    assert w.write(np.zeros(0, np.complex64)) == 0
    assert w.write(x=np.arange(6, dtype=np.float32).reshape(2, 3)) == 6  # float32 casts safely, row-major
    with pytest.raises(TypeError):
        w.write(np.zeros(2, np.complex128))
    w.flush()
    assert w.close() is None and w.close() is None and w.destroy() is None
    for call in (lambda: w.write(np.zeros(1, np.complex64)), w.flush, lambda: w.peak_dbfs, w.track_clipping):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call()
    assert np.array_equal(np.fromfile(p, np.complex64), np.arange(6, dtype=np.complex64))
    with capfile.Writer(tmp_path / "b.raw", 1e6, sidecar=False) as w2:
        w2.write(np.ones(3, np.complex64))
    assert (tmp_path / "b.raw").stat().st_size == 24
    with pytest.raises(RuntimeError):
        w2.write(np.ones(1, np.complex64))
    w3 = capfile.Writer(tmp_path / "c.sigmf-data", 1e6, file_type="sigmf", sample_type="ci8")
    w3.write(np.ones(5, np.complex64))
    del w3  # never closed: deallocation finalises, metadata included
    assert (tmp_path / "c.sigmf-data").stat().st_size == 10 and (tmp_path / "c.sigmf-meta").exists()


def test_python_code_run_by_an_argument_may_close_the_writer(capfile, tmp_path):
    """__array__, __index__ and __float__ run while arguments are converted:
    closing the writer there raises instead of writing through a freed one."""
    for i, call in enumerate([
        lambda w, close: w.write(Hook(close)),
        lambda w, close: w.track_clipping(Hook(close)),
        lambda w, close: w.add_keyword("K", "D", [Hook(close)]),
    ]):
        w = capfile.Writer(tmp_path / f"{i}.raw", 1e6, sidecar=False)
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call(w, w.close)


def test_reinitialising_finalises_the_open_capture_first(capfile, tmp_path):
    """__init__ on an open writer closes its capture before opening the new
    one, so re-opening the same path gives exactly a fresh capture (the old
    capture's closing header patch used to land in the new file), and a
    different path leaves the old capture complete."""
    from halvex.capture import read_blue as read

    same, other, fresh = tmp_path / "same.blue", tmp_path / "other.blue", tmp_path / "fresh.blue"
    kw = dict(file_type="blue", sample_type="ci16")
    for first, second in [(same, same), (other, fresh)]:
        w = capfile.Writer(first, 1e6, **kw)
        w.write(np.full(1001, 0.5, np.complex64))
        w.add_keyword("OLD", "D", 1.0)
        w.__init__(second, 1e6, **kw)
        w.write(np.full(10, 0.25, np.complex64))
        w.close()
    assert same.read_bytes() == fresh.read_bytes()
    old = read(other)
    assert old.data_size == 1001 * 4 and [k[0] for k in old.extended][-1] == "OLD"
