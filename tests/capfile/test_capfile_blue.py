"""BLUE captures, detached headers and the keyword codec, read back with the
BLUE reader of halvex.capture, written from the format's public description."""
import ctypes
import json
import os
import random
import resource
import struct
import warnings

import numpy as np
import pytest

from halvex import capture as blue_reader
from capfile_helpers import expected_components, libc, pipe_sink, run_python, special_block

libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]


class Kw(ctypes.Structure):
    _fields_ = [("tag", ctypes.c_char * 256), ("type", ctypes.c_char), ("elem_size", ctypes.c_size_t),
                ("count", ctypes.c_size_t), ("values", ctypes.c_void_p)]


@pytest.fixture(scope="module")
def kw(caplib):
    c = ctypes
    caplib.wfm_kw_encode.restype = c.c_size_t
    caplib.wfm_kw_encode.argtypes = [c.c_void_p, c.c_size_t, c.c_char_p, c.c_char, c.c_void_p, c.c_size_t, c.c_int]
    caplib.wfm_kw_decode.restype = c.c_int
    caplib.wfm_kw_decode.argtypes = [c.c_void_p, c.c_size_t, c.c_int, c.POINTER(Kw), c.POINTER(c.c_size_t)]
    caplib.wfm_kw_entry_size.restype = c.c_int64
    caplib.wfm_kw_entry_size.argtypes = [c.c_size_t, c.c_uint64]
    caplib.wfm_kw_elem_size.restype = c.c_size_t
    caplib.wfm_kw_elem_size.argtypes = [c.c_char]
    caplib.wfm_kw_check_standard.restype = c.c_int
    caplib.wfm_kw_check_standard.argtypes = [c.c_char_p, c.c_char, c.c_char_p, c.c_size_t]
    return caplib


def exact_buffer(data):
    """A malloc'd copy of exactly len(data) bytes (the sanitizer sees any overrun)."""
    p = libc.malloc(max(len(data), 1))
    ctypes.memmove(p, data, len(data))
    return p


def decode(lib, data, big_endian, room=None):
    p = exact_buffer(data)
    out, size = Kw(), ctypes.c_size_t(0)
    try:
        rc = lib.wfm_kw_decode(p, len(data) if room is None else room, big_endian, ctypes.byref(out),
                               ctypes.byref(size))
        vals = None
        if rc == 0:
            vals = ctypes.string_at(out.values, out.count * out.elem_size)
            libc.free(out.values)
        return rc, size.value, out, vals
    finally:
        libc.free(p)


def write_capture(capfile, path, endian="le", n=1024, **kw):
    x = special_block(n, seed=11)
    keywords = kw.pop("keywords", [])
    with capfile.Writer(str(path), kw.pop("fs", 2.4e6), file_type="blue", endian=endian, **kw) as w:
        for key in keywords:
            w.add_keyword(*key)
        assert w.write(x) == n
    return x


def test_little_endian_example(capfile, tmp_path):
    p = tmp_path / "a.blue"
    x = write_capture(capfile, p, fc=1.2e9)
    raw = p.read_bytes()
    assert raw[:12] == b"BLUEEEEIEEEI"
    h = blue_reader.read_blue(p)
    assert (h.type, h.format, h.data_start, h.data_size) == (1000, "CF", 512.0, 8192.0)
    assert (h.detached, h.protected, h.pipe, h.timecode, h.flagmask) == (0, 0, 0, 0.0, 0)
    assert (h.xstart, h.xdelta, h.xunits) == (0.0, 1 / 2400000, 1)
    assert h.keylength == 16 and raw[164:180] == b"FREQ=1200000000\0" and h.main_keywords == ["FREQ=1200000000"]
    assert (h.ext_start, h.ext_size) == (17, 24) and len(raw) == 8704 + 24
    assert h.extended == [("FREQ", "D", [1.2e9], 0, 24)]
    assert np.array_equal(h.data(p), expected_components(x, "cf32"), equal_nan=True)


# (offset, width) of every numeric header field the writer fills.
NUMERIC = [(12, 4), (16, 4), (20, 4), (24, 4), (28, 4), (32, 8), (40, 8), (48, 4), (56, 8), (160, 4), (256, 8),
           (264, 8), (272, 4)]


def test_big_endian_variant(capfile, tmp_path):
    kws = [("COMMENT", "A", "demo"), ("GAIN", "L", [1, -2, 3])]
    write_capture(capfile, tmp_path / "le.blue", fc=1.2e9, t0=1714564800.25, keywords=kws)
    x = write_capture(capfile, tmp_path / "be.blue", "be", fc=1.2e9, t0=1714564800.25, keywords=kws)
    le, be = (tmp_path / "le.blue").read_bytes(), (tmp_path / "be.blue").read_bytes()
    assert be[4:12] == b"IEEEIEEE" and be[52:54] == le[52:54] == b"CF"
    for off, width in NUMERIC:
        assert be[off : off + width] == le[off : off + width][::-1], off
    assert be[164:256] == le[164:256]
    h = blue_reader.read_blue(tmp_path / "be.blue")
    assert h.timecode == 1714564800.25 + 631152000
    assert [e[:3] for e in h.extended] == [("FREQ", "D", [1.2e9]), ("COMMENT", "A", "demo"),
                                           ("GAIN", "L", [1, -2, 3])]
    assert h.extended == blue_reader.read_blue(tmp_path / "le.blue").extended
    assert np.array_equal(h.data(tmp_path / "be.blue"), expected_components(x, "cf32"), equal_nan=True)


def test_no_keywords_without_fc(capfile, tmp_path):
    p = tmp_path / "a.blue"
    write_capture(capfile, p, n=10, sample_type="ci16")
    h = blue_reader.read_blue(p)
    assert (h.keylength, h.ext_start, h.ext_size, h.timecode, h.format) == (0, 0, 0, 0.0, "CI")
    assert p.stat().st_size == 512 + 40 and not (tmp_path / "a.blue.sigmf-meta").exists()


def test_keyword_examples(capfile, tmp_path):
    p = tmp_path / "k.blue"
    write_capture(capfile, p, n=4, keywords=[
        ("COMMENT", "A", "demo"), ("CREATOR", "A", "x"), ("F", "F", [1.5, 2.5]), ("B", "B", 300),
        ("X", "X", 2**64 - 1), ("I", "I", (-1, 65537)), ("T", "T", 2**40 + 7), ("D", "D", 0.1),
        ("VER", "A", "a\0b"),  # a zero byte would split the main list: extended instead
    ])
    h = blue_reader.read_blue(p)
    assert h.main_keywords == ["CREATOR=x"]
    assert [e[:3] for e in h.extended] == [
        ("COMMENT", "A", "demo"), ("F", "F", [1.5, 2.5]), ("B", "B", [44]), ("X", "X", [-1]), ("I", "I", [-1, 1]),
        ("T", "T", [7]), ("D", "D", [0.1]), ("VER", "A", "a\0b")]
    raw = p.read_bytes()
    start = h.ext_start * 512
    assert raw[start : start + 24] == struct.pack("<IhBc", 24, 20, 7, b"A") + b"demoCOMMENT" + b"\0" * 5


def test_main_area_overflow_goes_to_extended(capfile, tmp_path):
    p = tmp_path / "m.blue"
    write_capture(capfile, p, n=1, fc=1.0, keywords=[("CREATOR", "A", "y" * 30)] * 3)
    h = blue_reader.read_blue(p)
    # "FREQ=1" + 0 is 7 bytes; two 39-byte entries fit in 92, the third does not.
    assert h.main_keywords == ["FREQ=1"] + ["CREATOR=" + "y" * 30] * 2 and h.keylength == 85
    assert [e[:3] for e in h.extended] == [("FREQ", "D", [1.0]), ("CREATOR", "A", "y" * 30)]


def test_add_keyword_errors(capfile, tmp_path):
    w = capfile.Writer(str(tmp_path / "e.blue"), 1.0, file_type="blue")
    cases = [
        (("COMMENT", "A", 5), TypeError, "value must be a str"),
        (("N", "Q", 5), ValueError, "unsupported code 'Q'"),
        (("N", "\u0142", 5), ValueError, "unsupported code '\u0142'"),  # low byte 0x42 is "B"
        (("N", "L", []), ValueError, "value sequence is empty"),
        (("N", "A", ""), ValueError, "add_keyword failed"),
        (("", "L", 1), ValueError, "add_keyword failed"),
        (("T" * 256, "L", 1), ValueError, "add_keyword failed"),
        (("N", "L", "12"), TypeError, None),
        (("N", "L", [1, 2.5]), TypeError, None),
        (("N", "LL", 1), TypeError, None),
    ]
    for args, exc, msg in cases:
        with pytest.raises(exc) as e:
            w.add_keyword(*args)
        if msg:
            assert str(e.value) == msg
    w.add_keyword(tag="T" * 255, type="L", value=np.arange(3))
    w.close()
    assert [e[:3] for e in blue_reader.read_blue(tmp_path / "e.blue").extended] == [("T" * 255, "L", [0, 1, 2])]
    raw = capfile.Writer(str(tmp_path / "e.raw"), 1.0)
    with pytest.raises(ValueError, match="^add_keyword failed$"):
        raw.add_keyword("COMMENT", "A", "x")
    raw.close()


def test_many_extended_keywords(capfile, tmp_path):
    rng = random.Random(7)
    keys = []
    for k in range(200):
        tag = "".join(rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789") for _ in range(rng.randint(1, 40)))
        typ = rng.choice("ABILTXFD")
        if typ == "A":
            val = "".join(rng.choice("abc xyz:.") for _ in range(rng.randint(1, 60)))
        else:
            val = [rng.randint(-100, 100) if typ in "BILTX" else rng.uniform(-1, 1) for _ in range(rng.randint(1, 9))]
            if typ == "F":
                val = [float(np.float32(v)) for v in val]
        keys.append((f"K{k}_{tag}", typ, val))
    p = tmp_path / "many.blue"
    write_capture(capfile, p, "be", n=333, sample_type="ci8", keywords=keys)
    h = blue_reader.read_blue(p)
    assert len(h.extended) == 200
    offset = 0
    for (tag, typ, val), (rtag, rtyp, rval, roff, rsize) in zip(keys, h.extended):
        nval = len(val.encode()) if typ == "A" else len(val) * struct.calcsize(blue_reader.KW_TYPES[typ])
        assert (rtag, rtyp, rval, roff) == (tag, typ, val, offset)
        assert rsize == (8 + nval + len(tag) + 7) // 8 * 8
        offset += rsize
    assert h.ext_size == offset and h.ext_start * 512 == (512 + 333 * 2 + 511) // 512 * 512
    assert p.stat().st_size == h.ext_start * 512 + offset


@pytest.mark.parametrize("fc,written,missing", [
    (5.0, 700, "the extended header"),             # FREQ also goes to the extended header
    (0.0, 700, None),                              # the header written at open is complete
    (0.0, 650, "the data size"),                   # fewer samples than announced
])
def test_blue_to_a_pipe(capfile, fc, written, missing):
    x = special_block(written)
    with pipe_sink() as (path, blob):
        w = capfile.Writer(path, 1e3, file_type="blue", sample_type="ci16", total=700, fc=fc)
        assert w.write(x) == written
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            w.close()  # no repositioning possible: the header written at open stands
    texts = [str(c.message) for c in caught if c.category is RuntimeWarning]
    if missing is None:
        assert texts == []
    else:
        assert len(texts) == 1 and texts[0].startswith("BLUE capture on a stream that cannot seek: ")
        assert texts[0].endswith(f"{missing} could not be written into the header")
    h = blue_reader.Blue(bytes(blob))
    assert (h.data_size, h.ext_size, h.xdelta) == (2800.0, 0, 1e-3)
    assert blob[512:] == expected_components(x, "ci16").tobytes()


def test_blue_to_a_pipe_names_every_loss(capfile):
    with pipe_sink() as (path, blob):
        w = capfile.Writer(path, 1e3, file_type="blue", sample_type="ci16", fc=5.0)
        w.add_keyword("COMMENT", "A", "piped")
        w.write(special_block(10))
        with pytest.warns(RuntimeWarning, match="the data size, the extended header could not be written"):
            w.close()


def test_full_device_at_open(capfile):
    with pytest.raises(OSError, match="cannot open the capture"):
        capfile.Writer("/dev/full", 1.0, file_type="blue")


BLUE_CHILD = r"""
import json, sys, numpy as np, halvex.capfile as c
sys.path.insert(0, {here!r})
from capfile_helpers import special_block
w = c.Writer({path!r}, 1e6, file_type="blue", sample_type="cf64", fc=7e6)
w.add_keyword("COMMENT", "A", "limited")
counts = [w.write(b) for b in np.split(special_block(300, seed=2), 6)]
try:
    w.close()
    err = None
except OSError as e:
    err = str(e)
print(json.dumps(dict(counts=counts, err=err)))
"""


def test_blue_under_a_file_size_limit(tmp_path):
    path = str(tmp_path / "lim.blue")
    limit = 512 + 16 * 100 + 9
    r = run_python(BLUE_CHILD.format(here=os.path.dirname(__file__), path=path),
                   preexec=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert out["err"].startswith("failed to finalise the capture") and sum(out["counts"]) == 100
    h = blue_reader.read_blue(path)
    # The header was brought up to date as far as the file allows; the data are whole samples.
    assert h.data_size == 1600.0 and h.main_keywords == ["FREQ=7000000"] and h.ext_size == 0
    assert os.path.getsize(path) == 512 + 1600
    want = expected_components(special_block(300, seed=2), "cf64")[:200]
    assert np.array_equal(h.data(path), want, equal_nan=True)


def test_write_blue_header(capfile, tmp_path):
    p = tmp_path / "d.hdr"
    assert capfile.write_blue_header(p, 1e6) is None
    assert p.stat().st_size == 512
    h = blue_reader.read_blue(p)
    assert (h.detached, h.data_start, h.data_size, h.format, h.xdelta, h.type) == (1, 0.0, 0.0, "CF", 1e-6, 1000)
    capfile.write_blue_header(str(p), 0.0, "cf64", "be", 3.5, 1024.0, 2**64 - 1, 0, -1.5)
    h = blue_reader.read_blue(p)
    assert (h.head_rep, h.format, h.detached, h.data_start, h.xdelta) == ("IEEE", "CD", 0, 1024.0, 0.0)
    assert h.data_size == float((2**64 - 1) * 16)  # no wrap of the byte count
    assert h.main_keywords == ["FREQ=3.5"] and h.timecode == -1.5 + 631152000
    capfile.write_blue_header(p, float("nan"), fc=float("inf"), t0=float("nan"))
    h = blue_reader.read_blue(p)
    assert (h.xdelta, h.keylength, h.timecode) == (0.0, 0, 0.0)
    with pytest.raises(ValueError, match=r"^invalid sample_type 'cu8' \(choices: cf32, cf64, ci32, ci16, ci8, "
                                         r"f32, f64, i32, i16, i8\)$"):
        capfile.write_blue_header(p, 1.0, sample_type="cu8")
    with pytest.raises(ValueError, match=r"^invalid endian 'x' \(choices: le, be\)$"):
        capfile.write_blue_header(p, 1.0, endian="x")
    with pytest.raises(RuntimeError, match=r"^write_blue_header failed \(rc=-1\)$"):
        capfile.write_blue_header(tmp_path / "no" / "d.hdr", 1.0)


VALUES = {"A": (b"hello world", 1), "B": (bytes([1, 255, 128]), 1), "I": (struct.pack("=3h", 1, -2, 300), 2),
          "L": (struct.pack("=2i", -5, 2**30), 4), "T": (struct.pack("=i", 77), 4),
          "X": (struct.pack("=2q", -(2**62), 5), 8), "F": (struct.pack("=2f", 1.5, -0.25), 4),
          "D": (struct.pack("=d", 1e300), 8)}


@pytest.mark.parametrize("big_endian", [0, 1])
@pytest.mark.parametrize("code", list(VALUES))
def test_codec_round_trip(kw, code, big_endian):
    data, elem = VALUES[code]
    tag = b"TAG_" + code.encode()
    size = kw.wfm_kw_entry_size(len(tag), len(data))
    buf = ctypes.create_string_buffer(size)
    assert kw.wfm_kw_encode(buf, size, tag, code.encode(), data, len(data) // elem, big_endian) == size
    assert kw.wfm_kw_encode(buf, size - 1, tag, code.encode(), data, len(data) // elem, big_endian) == 0
    e = ">" if big_endian else "<"
    assert struct.unpack_from(e + "IHBc", buf.raw) == (size, size - len(data), len(tag), code.encode())
    rc, esize, out, vals = decode(kw, buf.raw, big_endian)
    assert (rc, esize, out.tag, out.type, out.count, out.elem_size) == (0, size, tag, code.encode(),
                                                                          len(data) // elem, elem)
    assert vals == data


def test_codec_sizes_and_refusals(kw):
    assert [kw.wfm_kw_elem_size(c) for c in b"ABILTXFDQa"] == [1, 1, 2, 4, 4, 8, 4, 8, 0, 0]
    assert kw.wfm_kw_entry_size(7, 4) == 24 and kw.wfm_kw_entry_size(4, 8) == 24 and kw.wfm_kw_entry_size(1, 0) == 16
    assert kw.wfm_kw_entry_size(8, 2**32) == -1 and kw.wfm_kw_entry_size(0, 2**32 - 8) == -1
    buf = ctypes.create_string_buffer(1024)
    one = struct.pack("=i", 1)
    assert kw.wfm_kw_encode(buf, 1024, b"T", b"Q", one, 1, 0) == 0
    assert kw.wfm_kw_encode(buf, 1024, b"T", b"L", one, 0, 0) == 0
    assert kw.wfm_kw_encode(buf, 1024, b"", b"L", one, 1, 0) == 0
    assert kw.wfm_kw_encode(buf, 1024, b"T" * 256, b"L", one, 1, 0) == 0
    assert kw.wfm_kw_encode(None, 1024, b"T", b"L", one, 1, 0) == 0


def entry(lkey, lext, ltag, typ, body=b"", pad_to=None):
    b = struct.pack("<IHBc", lkey, lext, ltag, typ) + body
    return b + b"\0" * ((pad_to or len(b)) - len(b))


def test_malformed_entries(kw):
    good = entry(16, 12, 4, b"L", b"\x01\0\0\0TAGS")
    assert decode(kw, good, 0)[:2] == (0, 16)
    for data, room in [
        (good[:7], None),                                   # room < 8
        (entry(4, 8, 0, b"L", pad_to=16), None),             # lkey < 8
        (entry(16, 7, 0, b"L", pad_to=16), None),            # lext < 8
        (good, 15),                                          # lkey > room
        (entry(16, 20, 0, b"L", pad_to=16), None),           # lext > lkey
        (entry(16, 8, 1, b"L", pad_to=16), None),            # values + tag + 8 > lkey
        (entry(24, 12, 9, b"A", pad_to=24), None),           # tag runs past the entry
    ]:
        assert decode(kw, data, 0, room)[0] == -1
    # Well formed, nothing decodable: the size is reported so a walker can skip.
    for data in [entry(16, 12, 4, b"Q", pad_to=16), entry(16, 16, 4, b"L", pad_to=16),
                 entry(16, 13, 3, b"I", pad_to=16)]:
        assert decode(kw, data, 0)[:2] == (1, 16)


def test_decoder_fuzz(kw):
    """Bounded fuzz: mutated good entries and random bytes at exact-size buffers."""
    rng = random.Random(1234)
    seeds = []
    for code, (data, elem) in VALUES.items():
        size = kw.wfm_kw_entry_size(3, len(data))
        buf = ctypes.create_string_buffer(size)
        kw.wfm_kw_encode(buf, size, b"FUZ", code.encode(), data, len(data) // elem, rng.randint(0, 1))
        seeds.append(buf.raw)
    for i in range(4000):
        if i % 4 == 0:
            data = bytes(rng.randrange(256) for _ in range(rng.randint(0, 48)))
        else:
            data = bytearray(rng.choice(seeds))
            for _ in range(rng.randint(1, 4)):
                data[rng.randrange(len(data))] = rng.randrange(256)
            data = bytes(data[: rng.randint(0, len(data))]) if rng.random() < 0.3 else bytes(data)
        be = rng.randint(0, 1)
        rc, size, out, vals = decode(kw, data, be)
        assert rc in (-1, 0, 1)
        if rc >= 0:
            assert 8 <= size <= len(data)
        if rc == 0:
            assert len(vals) == out.count * out.elem_size and len(out.tag) <= 255


@pytest.mark.parametrize("tag, code, value, want", [
    ("ACQTIME", "A", "12:34:56", 1), ("ACQTIME", "A", "12-34-56", -1), ("ACQTIME", "L", "12:34:56", -1),
    ("ACQTIME", "A", "1:34:56", -1), ("ACQDATE", "A", "2024.5.1", 1), ("ACQDATE", "A", "24.051", 1),
    ("ACQDATE", "A", "240.51", -1), ("ACQDATE", "A", "2024-5-1", -1), ("COMMENT", "A", "anything", 1),
    ("TIMELINE", "D", "x", -1), ("SUBREC_DEF", "A", "x", -1), ("T4INDEX", "A", "x", -1), ("OTHER", "A", "x", 0),
])
def test_standard_keywords(kw, tag, code, value, want):
    v = value.encode()
    assert kw.wfm_kw_check_standard(tag.encode(), code.encode(), v, len(v)) == want


def test_close_on_a_caller_stream(caplib):
    """A stream handed in by the caller: a seekable one whose buffered data
    cannot be written fails the close; a pipe only skips the header patch."""
    c = ctypes
    libc.fopen.restype, libc.fopen.argtypes = c.c_void_p, [c.c_char_p, c.c_char_p]
    libc.fclose.argtypes = [c.c_void_p]
    caplib.capfile_open.restype = c.c_void_p
    caplib.capfile_open.argtypes = [c.c_void_p, c.c_int, c.c_int, c.c_int, c.c_uint64, c.c_double, c.c_double,
                                    c.c_double]
    caplib.capfile_write.restype, caplib.capfile_write.argtypes = c.c_size_t, [c.c_void_p, c.c_void_p, c.c_size_t]
    caplib.capfile_close.argtypes = [c.c_void_p]
    x = np.ones(16, np.complex64)

    full = libc.fopen(b"/dev/full", b"wb")
    w = caplib.capfile_open(full, 2, 0, 0, 16, 1e3, 0.0, 0.0)  # the header sits in the stream's buffer
    assert w and caplib.capfile_write(w, x.ctypes.data, 16) == 16
    assert caplib.capfile_close(w) == -1
    libc.fclose(full)

    with pipe_sink() as (path, blob):
        f = libc.fopen(path.encode(), b"wb")
        w = caplib.capfile_open(f, 2, 0, 1, 16, 1e3, 0.0, 0.0)
        assert caplib.capfile_write(w, x.ctypes.data, 16) == 16
        assert caplib.capfile_close(w) == 0
        libc.fclose(f)
    h = blue_reader.Blue(bytes(blob))
    assert (h.head_rep, h.data_size, len(blob)) == ("IEEE", 128.0, 512 + 128)
