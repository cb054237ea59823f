"""SigMF metadata of captures, sidecars and compositions, checked with the
sigmf package."""
import json
import warnings

import numpy as np
import pytest
from sigmf import sigmffile
from sigmf.validate import validate

from capfile_helpers import TYPE_NAMES, TYPES, bind, expected_components, meta_json, segments, signals, wire_dtype

EXAMPLE = ('{"global":{"core:datatype":"ci16_le","core:sample_rate":2400000,"core:version":"1.0.0",'
           '"core:description":"halvex sigforge","core:author":"halvex sigforge"},"captures":[{"core:sample_start":0,'
           '"core:frequency":1200000000}],"annotations":[]}')


def datatype(name, endian):
    dt = TYPES[name][0]
    base = ("c" if TYPES[name][1] else "r") + {np.float32: "f32", np.float64: "f64", np.int32: "i32",
                                               np.int16: "i16", np.int8: "i8"}[dt]
    return base if dt is np.int8 else f"{base}_{endian}"


def test_sidecar_document(capfile, tmp_path):
    w = capfile.Writer(str(tmp_path / "cap.raw"), 2.4e6, sample_type="ci16", fc=1.2e9)
    w.write(np.ones(3, np.complex64))
    w.close()
    assert (tmp_path / "cap.raw.sigmf-meta").read_text() == EXAMPLE
    with capfile.Writer(str(tmp_path / "cap.csv"), 1e3, file_type="csv", sample_type="i8", t0=1e9 + 0.5) as w:
        w.write(np.ones(3, np.complex64))
    for name, dtype in [("cap.raw", "ci16_le"), ("cap.csv", "ri8")]:
        meta = json.loads((tmp_path / f"{name}.sigmf-meta").read_text())
        validate(meta)
        rec = sigmffile.SigMFFile(metadata=meta)
        assert rec.get_global_field("core:datatype") == dtype
    assert rec.get_captures()[0]["core:datetime"] == "2001-09-09T01:46:40.500000Z"
    assert rec.get_global_field("core:sample_rate") == 1000


@pytest.mark.parametrize("endian", ["le", "be"])
@pytest.mark.parametrize("sample_type", TYPE_NAMES)
def test_capture_reads_back_with_sigmf(capfile, tmp_path, sample_type, endian):
    x = (np.linspace(-1, 1, 101) + 0.5j * np.linspace(1, -1, 101)).astype(np.complex64)
    data = tmp_path / "rec.sigmf-data"
    fs, fc, t0 = 1e6 / 3, 2.4e9 + 0.5, 1714564800.25
    with capfile.Writer(str(data), fs, file_type="sigmf", sample_type=sample_type, endian=endian, fc=fc, t0=t0) as w:
        w.write(x)
    meta = json.loads((tmp_path / "rec.sigmf-meta").read_text())
    validate(meta)
    rec = sigmffile.fromfile(str(tmp_path / "rec"))
    rec.validate()
    assert rec.get_global_field("core:datatype") == datatype(sample_type, endian)
    assert rec.get_global_field("core:sample_rate") == fs  # exact round trip
    cap = rec.get_captures()[0]
    assert cap["core:frequency"] == fc and cap["core:datetime"] == "2024-05-01T12:00:00.250000Z"
    assert rec.get_annotations() == []
    # The data file is what the SigMF datatype says it is.
    got = np.fromfile(data, wire_dtype(sample_type, endian))
    assert np.array_equal(got, expected_components(x, sample_type))
    assert rec.sample_count == x.size


@pytest.mark.parametrize(
    "fs, fc, t0, want_global, want_capture",
    [
        (0.0, 0.0, 0.0, {}, {}),
        (float("nan"), float("inf"), float("nan"), {}, {}),
        (-float("inf"), 5.0, 1e300, {}, {"core:frequency": 5}),
        (1.5, -1e-7, -0.5, {"core:sample_rate": 1.5},
         {"core:frequency": -1e-7, "core:datetime": "1969-12-31T23:59:59.500000Z"}),
    ],
)
def test_unstated_and_odd_values(caplib, fs, fc, t0, want_global, want_capture):
    lib = bind(caplib)
    doc = meta_json(lib, TYPE_NAMES.index("f64"), 1, None, fs, fc, t0)
    meta = json.loads(doc)  # strict JSON: no NaN, no null
    validate(meta)
    assert meta["global"]["core:datatype"] == "rf64_be"
    assert {k: v for k, v in meta["global"].items() if k == "core:sample_rate"} == want_global
    assert {k: v for k, v in meta["captures"][0].items() if k != "core:sample_start"} == want_capture
    assert "null" not in doc


def test_annotations(caplib):
    lib = bind(caplib)
    sig = signals(
        dict(type="bpsk", freq=1000.0, sps=8, snr=10.5, snr_mode=2, seed=5, pn_length=1023, pn_poly=(1 << 64) - 1),
        dict(type="chirp", freq=300.0, freq_end=-200.0, snr_mode=7),
        dict(type="kelvo", freq=0.0, sps=4, symbol_rate=0.0, no_data=1),
        dict(type="kelvo", freq=0.0, sps=0, symbol_rate=250.0, no_data=1),
    )
    segs = segments((sig, 4, dict(fs=8000.0, length=64, lead=16, tail=8, repeat=2)), (None, 0, dict(fs=8000.0,
                                                                                                length=10)))
    doc = meta_json(lib, 0, 0, segs, 0.0, 0.0, 0.0)
    meta = json.loads(doc)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the extension namespace is declared
        validate(meta)
    assert meta["global"]["core:sample_rate"] == 8000  # every segment at 8 kHz
    ann = meta["annotations"]
    assert len(ann) == 8 and [a["core:sample_start"] for a in ann] == [16] * 4 + [104] * 4
    bpsk, chirp, k0, k1 = ann[:4]
    assert (bpsk["core:freq_lower_edge"], bpsk["core:freq_upper_edge"], bpsk["core:label"]) == (500, 1500, "bpsk")
    assert bpsk["core:sample_count"] == 64 and bpsk["sigforge:snr"] == 10.5 and bpsk["sigforge:snr_mode"] == "ebno"
    assert '"sigforge:pn_poly":18446744073709551615' in doc and bpsk["sigforge:seed"] == 5
    assert (chirp["core:freq_lower_edge"], chirp["core:freq_upper_edge"]) == (-200, 300)
    assert "sigforge:snr_mode" not in chirp
    assert "sigforge:symbol_rate" not in k0 and "sigforge:data" not in k0
    assert k1["sigforge:symbol_rate"] == 250 and k1["sigforge:data"] == "none"
    assert (k1["core:freq_lower_edge"], k1["core:freq_upper_edge"]) == (0, 0)
    assert meta["global"]["core:extensions"] == [{"name": "sigforge", "version": "1.0.0", "optional": True}]
    rec = sigmffile.SigMFFile(metadata=meta)
    assert [a["core:label"] for a in rec.get_annotations()][:4] == ["bpsk", "chirp", "kelvo", "kelvo"]

    mixed = segments((None, 0, dict(fs=8000.0, length=1)), (None, 0, dict(fs=4000.0, length=1)))
    assert "core:sample_rate" not in json.loads(meta_json(lib, 0, 0, mixed, 0.0, 0.0, 0.0))["global"]


def test_span_table_failure_is_an_error(caplib):
    lib = bind(caplib)
    sig = signals(dict(type="tone"))
    huge = segments((sig, 1, dict(length=1, repeat=1 << 62)))
    assert meta_json(lib, 0, 0, huge, 1.0, 0.0, 0.0) is None


@pytest.mark.parametrize("fs", [0.0, -1e6, -0.0])
def test_non_positive_rate_is_refused(capfile, tmp_path, fs):
    with pytest.raises(ValueError, match="fs must be positive"):
        capfile.Writer(str(tmp_path / "rec.sigmf-data"), fs, file_type="sigmf")
    with pytest.raises(ValueError, match="fs must be positive"):
        capfile.Writer(str(tmp_path / "rec.raw"), fs)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("fs", [float("nan"), float("inf")])
def test_non_finite_rate_is_not_stated(capfile, tmp_path, fs):
    with capfile.Writer(str(tmp_path / "rec.sigmf-data"), fs, file_type="sigmf") as w:
        w.write(np.ones(4, np.complex64))
    meta = json.loads((tmp_path / "rec.sigmf-meta").read_text())
    validate(meta)
    assert "core:sample_rate" not in meta["global"]
