"""Frame descriptions: layout, assembly, checking and spreading (wfm_frame_*)."""
import binascii
import ctypes as C

import numpy as np
import pytest

from halvex import testsignal as ts
from hxtest import proto

U8 = C.POINTER(C.c_uint8)


class Field(C.Structure):
    _fields_ = [("kind", C.c_uint32), ("len", C.c_uint64), ("data", U8), ("pn_poly", C.c_uint64),
                ("pn_seed", C.c_uint64), ("degree", C.c_uint32), ("pn_form", C.c_uint32),
                ("gold_poly1", C.c_uint64), ("gold_seed1", C.c_uint64), ("gold_poly2", C.c_uint64),
                ("gold_seed2", C.c_uint64), ("repeat", C.c_uint64), ("out_bits", C.c_uint64),
                ("from_stage", C.c_uint32)]


class Stage(C.Structure):
    _fields_ = [("kind", C.c_uint32), ("first_field", C.c_uint32), ("field_count", C.c_uint32),
                ("param1", C.c_uint32), ("param2", C.c_uint32), ("rate_num", C.c_uint32), ("rate_den", C.c_uint32)]


class Desc(C.Structure):
    _fields_ = [("fields", Field * 8), ("n_fields", C.c_uint32), ("stages", Stage * 6), ("n_stages", C.c_uint32)]


class Span(C.Structure):
    _fields_ = [("offset", C.c_uint64), ("len", C.c_uint64)]


class Layout(C.Structure):
    _fields_ = [("offsets", C.c_uint64 * 8), ("sizes", C.c_uint64 * 8), ("n_fields", C.c_uint32),
                ("spans", Span * 6), ("n_stages", C.c_uint32), ("uncoded", C.c_uint64), ("coded", C.c_uint64)]


class StageResult(C.Structure):
    _fields_ = [("checks", C.c_uint32), ("passes", C.c_uint32), ("corrected_units", C.c_uint32),
                ("corrected_symbols", C.c_uint32), ("applies", C.c_uint32)]


class CheckResult(C.Structure):
    _fields_ = [("stages", StageResult * 6), ("n_stages", C.c_uint32), ("n_undone", C.c_uint32)]


IN_UNIT = C.CFUNCTYPE(C.c_int, C.POINTER(Stage), U8, C.c_uint64, C.c_void_p)
EMIT = C.CFUNCTYPE(C.c_uint64, C.POINTER(Stage), U8, C.c_uint64, U8, C.c_uint64, C.c_void_p)
UNDO = C.CFUNCTYPE(C.c_int, C.POINTER(Stage), U8, C.c_uint64, C.POINTER(StageResult), C.c_void_p)


class Op(C.Structure):
    _fields_ = [("kind", C.c_int32), ("in_unit", IN_UNIT), ("emit", EMIT), ("undo", UNDO)]


class Ops(C.Structure):
    _fields_ = [("entries", C.POINTER(Op)), ("n_entries", C.c_uint32), ("ctx", C.c_void_p)]


# The simple-frame records as the test signals use them (one definition,
# checked here).
Part, Preamble, Frame = ts._Part, ts._Preamble, ts._Frame


@pytest.mark.parametrize("rec,size,offsets", [
    (Field, 104, {"len": 8, "data": 16, "pn_poly": 24, "degree": 40, "pn_form": 44, "gold_poly1": 48,
                  "repeat": 80, "out_bits": 88, "from_stage": 96}),
    (Stage, 28, {"rate_den": 24}),
    (Desc, 1008, {"n_fields": 832, "stages": 836, "n_stages": 1004}),
    (Layout, 256, {"sizes": 64, "n_fields": 128, "spans": 136, "n_stages": 232, "uncoded": 240, "coded": 248}),
    (StageResult, 20, {"applies": 16}),
    (CheckResult, 128, {"n_stages": 120, "n_undone": 124}),
    (Op, 32, {"in_unit": 8, "emit": 16, "undo": 24}),
    (Ops, 24, {"n_entries": 8, "ctx": 16}),
    (Preamble, 88, {"repeat": 80}),
    (Part, 80, {"gold_seed2": 72}),
    (Frame, 256, {"sync": 88, "payload": 168, "crc": 248}),
])
def test_record_layout(rec, size, offsets):
    """The ABI records at their natural alignment on x86-64."""
    assert C.sizeof(rec) == size
    for name, off in offsets.items():
        assert getattr(rec, name).offset == off


@pytest.fixture(scope="module")
def lib(kelvo_lib):
    L = kelvo_lib
    D, F, u8 = C.POINTER(Desc), C.POINTER(Frame), U8

    class N:
        layout = proto(L, "wfm_frame_desc_layout", C.c_int, D, C.POINTER(Layout))
        assemble = proto(L, "wfm_frame_assemble", C.c_uint64, D, C.POINTER(Ops), u8, C.c_uint64)
        check = proto(L, "wfm_frame_check", C.c_int, D, C.POINTER(Ops), u8, C.POINTER(CheckResult))
        desc_crc_ok = proto(L, "wfm_frame_desc_crc_ok", C.c_int, D, u8)
        describe = proto(L, "wfm_frame_describe", C.c_int, F, D)
        flayout = proto(L, "wfm_frame_layout", C.c_int, F, C.POINTER(C.c_uint64))
        nbits = proto(L, "wfm_frame_nbits", C.c_uint64, F)
        bits = proto(L, "wfm_frame_bits", C.c_uint64, F, u8, C.c_uint64)
        crc_ok = proto(L, "wfm_frame_crc_ok", C.c_int, F, u8)
        desc_nchips = proto(L, "wfm_kelvo_desc_nchips", C.c_uint64, D, C.c_uint64, C.c_uint64, C.c_uint64)
        desc_chips = proto(L, "wfm_kelvo_desc_chips", C.c_uint64, D, C.POINTER(Ops), u8, C.c_uint64, C.c_uint64,
                           u8, C.c_uint64, u8, C.c_uint64)
        frame_nchips = proto(L, "wfm_frame_kelvo_nchips", C.c_uint64, F, C.c_uint64, C.c_uint64, C.c_uint64)
        frame_chips = proto(L, "wfm_frame_kelvo_chips", C.c_uint64, F, u8, C.c_uint64, C.c_uint64, u8,
                            C.c_uint64, u8, C.c_uint64)
        pn_create = proto(L, "pn_create", C.c_void_p, C.c_uint64, C.c_uint64, C.c_uint32, C.c_int32)
        pn_generate = proto(L, "pn_generate", C.c_size_t, C.c_void_p, C.c_size_t, u8, C.c_size_t)
        pn_destroy = proto(L, "pn_destroy", None, C.c_void_p)
        gold_create = proto(L, "gold_create", C.c_void_p, C.c_uint64, C.c_uint64, C.c_uint64, C.c_uint64, C.c_uint32)
        gold_generate = proto(L, "gold_generate", C.c_size_t, C.c_void_p, C.c_size_t, u8, C.c_size_t)
        gold_destroy = proto(L, "gold_destroy", None, C.c_void_p)

    return N


def ptr(a):
    return a.ctypes.data_as(U8) if a is not None else None


def bits(a):
    return np.ascontiguousarray(a, np.uint8)


KEEP = []  # arrays referenced by descriptions while a test runs


def literal(b, **kw):
    b = bits(b)
    KEEP.append(b)
    return Field(kind=0, len=len(b), data=ptr(b), **kw)


def desc(fields, stages=()):
    d = Desc()
    for i, f in enumerate(fields[:8]):
        d.fields[i] = f
    for i, s in enumerate(stages[:6]):
        d.stages[i] = s
    d.n_fields, d.n_stages = len(fields), len(stages)
    return d


def out_field(stage, n):
    return Field(out_bits=n, from_stage=stage + 1)


def lay(lib, d):
    L = Layout()
    rc = lib.layout(C.byref(d), C.byref(L))
    return rc, L


def assemble(lib, d, ops=None, cap=None):
    rc, L = lay(lib, d)
    n = L.coded if cap is None else cap
    out = np.full(max(n, 1), 0xEE, np.uint8)
    got = lib.assemble(C.byref(d), C.byref(ops) if ops else None, ptr(out), n)
    return got, out[:got]


def crc_bits(payload):
    """CRC-16/CCITT-FALSE of a bit string through binascii, as 16 bits."""
    payload = bits(payload)
    assert len(payload) % 8 == 0
    c = binascii.crc_hqx(np.packbits(payload).tobytes(), 0xFFFF)
    return np.array([(c >> (15 - i)) & 1 for i in range(16)], np.uint8)


def pn_ref(lib, poly, seed, degree, form, n):
    h = lib.pn_create(poly, seed, degree, form)
    out = np.zeros(n, np.uint8)
    lib.pn_generate(h, n, ptr(out), n)
    lib.pn_destroy(h)
    return out


def simple_frame(pre_len=8, pre_rep=4, sync_len=32, pay_len=100, crc=1, seed=0):
    rng = np.random.default_rng(seed)
    pre = bits(rng.integers(0, 2, pre_len))
    sync = bits(rng.integers(0, 2, sync_len))
    pay = bits(rng.integers(0, 2, pay_len))
    KEEP.extend([pre, sync, pay])
    f = Frame(crc=crc)
    f.preamble = Preamble(kind=0, len=pre_len, data=ptr(pre), repeat=pre_rep)
    f.sync = Part(kind=0, len=sync_len, data=ptr(sync))
    f.payload = Part(kind=0, len=pay_len, data=ptr(pay))
    return f, pre, sync, pay


@pytest.mark.parametrize("crc,total", [(1, 180), (0, 164)])
def test_simple_frame_layout_and_bits(lib, crc, total):
    f, pre, sync, pay = simple_frame(crc=crc)
    out = (C.c_uint64 * 9)()
    assert lib.flayout(C.byref(f), out) == 0
    assert list(out) == [0, 32, 32, 32, 64, 100, 164, 16 * crc, total]
    assert lib.nbits(C.byref(f)) == total
    b = np.zeros(total, np.uint8)
    assert lib.bits(C.byref(f), ptr(b), total) == total
    assert np.array_equal(b[:164], np.concatenate([np.tile(pre, 4), sync, pay]))
    if crc:
        assert lib.crc_ok(C.byref(f), ptr(b)) == 1
        b[100] ^= 1
        assert lib.crc_ok(C.byref(f), ptr(b)) == 0
        d = Desc()
        assert lib.describe(C.byref(f), C.byref(d)) == 0
        assert lib.check(C.byref(d), None, ptr(b), None) == 0
    else:
        assert lib.crc_ok(C.byref(f), ptr(b)) == -1
    assert lib.bits(C.byref(f), ptr(b), total - 1) == 0


def test_describe(lib):
    f, *_ = simple_frame(pre_rep=0, crc=1)
    d = Desc()
    assert lib.describe(C.byref(f), C.byref(d)) == 0
    assert d.n_fields == 4 and d.n_stages == 1
    assert d.fields[0].len == 0 and d.fields[1].len == 32 and d.fields[2].len == 100
    assert (d.fields[3].out_bits, d.fields[3].from_stage) == (16, 1)
    s = d.stages[0]
    assert (s.kind, s.first_field, s.field_count) == (0, 2, 2)
    assert lib.nbits(C.byref(f)) == 148
    assert lib.describe(None, C.byref(d)) == -1 and lib.describe(C.byref(f), None) == -1


@pytest.mark.parametrize("n_bytes", [1, 2, 13, 64])
def test_crc_against_binascii(lib, n_bytes):
    rng = np.random.default_rng(n_bytes)
    pay = bits(rng.integers(0, 2, 8 * n_bytes))
    d = desc([literal(pay), out_field(0, 16)], [Stage(kind=0, first_field=0, field_count=2)])
    n, b = assemble(lib, d)
    assert n == 8 * n_bytes + 16
    assert np.array_equal(b[:-16], pay) and np.array_equal(b[-16:], crc_bits(pay))
    assert lib.desc_crc_ok(C.byref(d), ptr(b)) == 1
    r = CheckResult()
    assert lib.check(C.byref(d), None, ptr(b), C.byref(r)) == 1
    assert (r.n_stages, r.n_undone) == (1, 1)
    assert (r.stages[0].checks, r.stages[0].passes, r.stages[0].applies) == (1, 1, 1)
    b[-1] ^= 1
    assert lib.desc_crc_ok(C.byref(d), ptr(b)) == 0
    assert lib.check(C.byref(d), None, ptr(b), C.byref(r)) == 0 and r.stages[0].passes == 0


def test_generated_fields(lib):
    """PN with the default polynomial (degree 7: 0x41, seed 0 read as 1),
    Gold, alternating, repeats."""
    fields = [
        Field(kind=1, len=20, degree=7, repeat=3),
        Field(kind=2, len=31, degree=5, gold_poly1=0x14, gold_poly2=0x1E, gold_seed2=5, repeat=0),
        Field(kind=3, len=5, repeat=2),
        Field(kind=1, len=40, degree=16, pn_poly=0x8016, pn_seed=0xACE1, pn_form=1),
    ]
    d = desc(fields)
    rc, L = lay(lib, d)
    assert rc == 0 and list(L.sizes)[:4] == [60, 31, 10, 40] and list(L.offsets)[:4] == [0, 60, 91, 101]
    assert L.uncoded == L.coded == 141 and L.n_fields == 4
    n, b = assemble(lib, d)
    assert n == 141
    assert np.array_equal(b[:60], np.tile(pn_ref(lib, 0x41, 1, 7, 0, 20), 3))
    h = lib.gold_create(0x14, 1, 0x1E, 5, 5)
    g = np.zeros(31, np.uint8)
    lib.gold_generate(h, 31, ptr(g), 31)
    lib.gold_destroy(h)
    assert np.array_equal(b[60:91], g)
    assert b[91:101].tolist() == [1, 0, 1, 0, 1] * 2
    assert np.array_equal(b[101:], pn_ref(lib, 0x8016, 0xACE1, 16, 1, 40))


def test_interleaver_example_and_numpy(lib):
    # Bits keep only their lowest bit: probe the permutation with one-hot frames.
    perm = []
    for i in range(12):
        x = np.zeros(12, np.uint8)
        x[i] = 1
        d = desc([literal(x)], [Stage(kind=4, first_field=0, field_count=1, param1=3, param2=1)])
        n, b = assemble(lib, d)
        assert n == 12 and b.sum() == 1
        perm.append(int(np.flatnonzero(b)[0]))
    order = np.empty(12, int)
    order[perm] = np.arange(12)
    assert "".join("abcdefghijkl"[k] for k in order) == "aeibfjcgkdhl"
    # Rows of units: u-bit units, as a reshape-transpose.
    rng = np.random.default_rng(3)
    r, u, B = 4, 3, 5
    x = bits(rng.integers(0, 2, r * u * B))
    d = desc([literal(x)], [Stage(kind=4, first_field=0, field_count=1, param1=r, param2=u)])
    n, b = assemble(lib, d)
    assert np.array_equal(b, x.reshape(r, B, u).transpose(1, 0, 2).ravel())
    res = CheckResult()
    y = b.copy()
    assert lib.check(C.byref(d), None, ptr(y), C.byref(res)) == 1 and np.array_equal(y, x)
    assert (res.stages[0].checks, res.stages[0].passes, res.stages[0].applies) == (1, 1, 1)
    # a span that is no whole number of blocks fails in assembly and check
    d = desc([literal(x[:-1])], [Stage(kind=4, first_field=0, field_count=1, param1=r, param2=u)])
    assert lay(lib, d)[0] == 0 and assemble(lib, d)[0] == 0
    assert lib.check(C.byref(d), None, ptr(y), None) == -1


def test_crc_then_interleave_round_trip(lib):
    rng = np.random.default_rng(9)
    pay = bits(rng.integers(0, 2, 112))
    sync = bits(rng.integers(0, 2, 16))
    d = desc([literal(sync), literal(pay), out_field(0, 16)],
             [Stage(kind=0, first_field=1, field_count=2), Stage(kind=4, first_field=1, field_count=2, param1=8)])
    n, b = assemble(lib, d)
    assert n == 144 and np.array_equal(b[:16], sync)
    framed = np.concatenate([pay, crc_bits(pay)])
    assert np.array_equal(b[16:], framed.reshape(8, 16).T.ravel())
    r = CheckResult()
    assert lib.check(C.byref(d), None, ptr(b), C.byref(r)) == 1 and r.n_undone == 2
    assert np.array_equal(b[16:], framed)


class Recorder:
    """Caller-supplied stages written in Python, recording what they saw."""

    def __init__(self):
        self.seen = []

    def repeat2(self, stage, frame, n, out, cap, ctx):
        # Rate-2 repetition: output 2i and 2i+1 from input i, in input order.
        # The input sits at the tail of `out`; reading bit i before writing
        # positions 2i, 2i+1 (never past the input still unread) is safe.
        self.seen.append((C.addressof(frame.contents) - C.addressof(out.contents), n, cap))
        for i in range(n):
            v = frame[i]
            out[2 * i] = v
            out[2 * i + 1] = v
        return 2 * n

    def invert(self, stage, span, n, ctx):
        for i in range(n):
            span[i] ^= 1
        self.seen.append(("invert", n, stage.contents.param1))
        return 0

    def uninvert(self, stage, span, n, res, ctx):
        for i in range(n):
            span[i] ^= 1
        res.contents.checks = 2
        res.contents.passes = 2
        res.contents.corrected_units = 7
        res.contents.applies = 1
        return 0


def table(*entries, ctx=None):
    arr = (Op * max(len(entries), 1))(*entries)
    ops = Ops(entries=C.cast(arr, C.POINTER(Op)), n_entries=len(entries), ctx=ctx)
    ops._keep = (arr, entries)
    return ops


def test_caller_supplied_emit_stage(lib):
    rec = Recorder()
    emit = EMIT(rec.repeat2)
    ops = table(Op(kind=9, emit=emit))
    rng = np.random.default_rng(4)
    pay = bits(rng.integers(0, 2, 40))
    d = desc([literal(pay), out_field(0, 16)],
             [Stage(kind=0, first_field=0, field_count=2), Stage(kind=9, first_field=0, field_count=2, rate_num=2,
                                                                 rate_den=1)])
    rc, L = lay(lib, d)
    assert rc == 0 and (L.uncoded, L.coded) == (56, 112)
    n, b = assemble(lib, d, ops)
    assert n == 112
    framed = np.concatenate([pay, crc_bits(pay)])
    assert np.array_equal(b, np.repeat(framed, 2))
    assert rec.seen == [(56, 56, 112)]  # the uncoded frame at the buffer's tail
    # a larger buffer: the frame still starts at coded - uncoded
    n, b2 = assemble(lib, d, ops, cap=500)
    assert n == 112 and np.array_equal(b2, b) and rec.seen[-1] == (56, 56, 500)
    # checking: the emit stage has no undo and is skipped, the CRC is checked
    r = CheckResult()
    assert lib.check(C.byref(d), C.byref(ops), ptr(framed.copy()), C.byref(r)) == 1
    assert r.n_undone == 1 and r.stages[1].applies == 0
    # without the table the unknown stage is skipped as well
    assert lib.check(C.byref(d), None, ptr(framed.copy()), C.byref(r)) == 1 and r.n_undone == 1
    # but it cannot be assembled
    assert assemble(lib, d)[0] == 0
    # a wrong count from the emit fails the assembly
    short = EMIT(lambda *a: 111)
    assert assemble(lib, d, table(Op(kind=9, emit=short)))[0] == 0


def test_in_unit_stage_and_table_precedence(lib):
    rec = Recorder()
    inv, uninv = IN_UNIT(rec.invert), UNDO(rec.uninvert)
    pay = bits(np.random.default_rng(5).integers(0, 2, 32))
    d = desc([literal(pay), out_field(0, 16)], [Stage(kind=0, first_field=0, field_count=2, param1=77)])
    # A table entry of kind 0 replaces the built-in CRC in assembly and check.
    ops = table(Op(kind=0, in_unit=inv, undo=uninv))
    n, b = assemble(lib, d, ops)
    assert n == 48 and np.array_equal(b, np.concatenate([pay ^ 1, np.ones(16, np.uint8)]))
    assert rec.seen == [("invert", 48, 77)]
    r = CheckResult()
    assert lib.check(C.byref(d), C.byref(ops), ptr(b), C.byref(r)) == 1
    assert np.array_equal(b[:32], pay) and (r.stages[0].checks, r.stages[0].corrected_units) == (2, 7)
    # an entry without undo skips the stage: nothing undone is an error
    assert lib.check(C.byref(d), C.byref(table(Op(kind=0, in_unit=inv))), ptr(b), None) == -1
    # a failing undo or in-unit operation
    bad_undo = UNDO(lambda *a: -3)
    assert lib.check(C.byref(d), C.byref(table(Op(kind=0, in_unit=inv, undo=bad_undo))), ptr(b), None) == -1
    assert assemble(lib, d, table(Op(kind=0, in_unit=IN_UNIT(lambda *a: 1))))[0] == 0
    # an undo reporting a failed check
    def failing(stage, span, n, res, ctx):
        res.contents.checks, res.contents.passes, res.contents.applies = 3, 2, 1
        return 0
    fail_undo = UNDO(failing)
    assert lib.check(C.byref(d), C.byref(table(Op(kind=0, in_unit=inv, undo=fail_undo))), ptr(b), None) == 0


def big(n):
    return Field(kind=3, len=n)


@pytest.mark.parametrize("name,make", [
    ("9 fields", lambda: desc([big(1)] * 9)),
    ("7 stages", lambda: desc([big(16)], [Stage()] * 7)),
    ("stage past the fields", lambda: desc([big(16)], [Stage(kind=4, first_field=0, field_count=2)])),
    ("stage first past the fields", lambda: desc([big(16)], [Stage(kind=4, first_field=2**32 - 1, field_count=2)])),
    ("output field not last", lambda: desc([big(16), out_field(0, 16), big(4)],
                                           [Stage(kind=0, first_field=0, field_count=3)])),
    ("output of a missing stage", lambda: desc([big(16), out_field(1, 16)],
                                               [Stage(kind=0, first_field=0, field_count=2)])),
    ("rate below one", lambda: desc([big(16)], [Stage(kind=9, first_field=0, field_count=1, rate_num=1,
                                                      rate_den=2)])),
    ("rate overflow", lambda: desc([big(2**62)], [Stage(kind=9, first_field=0, field_count=1, rate_num=8,
                                                        rate_den=1)])),
    ("len x repeat overflow", lambda: desc([Field(kind=3, len=2**33, repeat=2**31)])),
    ("offsets overflow", lambda: desc([big(2**63), big(2**63)])),
    ("crc span under 16", lambda: desc([big(15)], [Stage(kind=0, first_field=0, field_count=1)])),
    ("literal without data", lambda: desc([Field(kind=0, len=4)])),
    ("kind 4 field", lambda: desc([Field(kind=4, len=4)])),
    ("kind 2^32-1 field", lambda: desc([Field(kind=2**32 - 1, len=0)])),
    ("pn degree 65", lambda: desc([Field(kind=1, len=4, degree=65)])),
    ("pn degree 0", lambda: desc([Field(kind=1, len=4, degree=0)])),
    ("pn seed masks to 0", lambda: desc([Field(kind=1, len=4, degree=3, pn_seed=8)])),
    ("gold seed masks to 0", lambda: desc([Field(kind=2, len=4, degree=3, gold_poly1=5, gold_poly2=6,
                                                 gold_seed2=16)])),
])
def test_layout_refusals(lib, name, make):
    d = make()
    L = Layout()
    L.coded = 12345
    assert lib.layout(C.byref(d), C.byref(L)) == -1
    assert L.coded == 12345  # untouched
    out = np.zeros(64, np.uint8)
    assert lib.assemble(C.byref(d), None, ptr(out), 64) == 0
    assert lib.check(C.byref(d), None, ptr(out), None) == -1
    assert lib.desc_crc_ok(C.byref(d), ptr(out)) == -1
    assert lib.desc_nchips(C.byref(d), 4, 2, 8) == 0
    assert lib.desc_chips(C.byref(d), None, ptr(out), 4, 2, ptr(out), 8, ptr(out), 64) == 0


def test_rate_denominator_zero_is_no_rate(lib):
    d = desc([big(16)], [Stage(kind=4, first_field=0, field_count=1, rate_num=3, rate_den=0)])
    rc, L = lay(lib, d)
    assert rc == 0 and L.coded == L.uncoded == 16
    assert assemble(lib, d)[0] == 16


def test_assembly_refusals(lib):
    rec = Recorder()
    emit, inv = EMIT(rec.repeat2), IN_UNIT(rec.invert)
    two = [big(16), out_field(0, 16)]
    crc = Stage(kind=0, first_field=0, field_count=2)
    rep = Stage(kind=9, first_field=0, field_count=2, rate_num=2, rate_den=1)
    # a stage after an emit stage would work on the coded frame
    d = desc(two, [rep, crc])
    assert lay(lib, d)[0] == 0
    assert assemble(lib, d, table(Op(kind=9, emit=emit)))[0] == 0
    assert lib.check(C.byref(d), C.byref(table(Op(kind=9, emit=emit))), ptr(np.zeros(32, np.uint8)), None) == -1
    # a length-changing stage that does not emit
    d = desc(two, [crc, Stage(kind=9, first_field=0, field_count=2, rate_num=2, rate_den=1)])
    assert assemble(lib, d, table(Op(kind=9, in_unit=inv)))[0] == 0
    # an in-unit stage with a rate of one is fine
    d = desc(two, [crc, Stage(kind=9, first_field=0, field_count=2, rate_num=3, rate_den=3)])
    assert assemble(lib, d, table(Op(kind=9, in_unit=inv)))[0] == 32
    # entries with both or neither operation, unknown kinds, a null entry array
    d = desc(two, [crc])
    assert assemble(lib, d, table(Op(kind=5, in_unit=inv, emit=emit)))[0] == 0
    assert assemble(lib, d, table(Op(kind=5)))[0] == 0
    assert assemble(lib, d, Ops(entries=None, n_entries=3))[0] == 0
    assert assemble(lib, desc(two, [Stage(kind=7, first_field=0, field_count=2)]))[0] == 0
    # an absent stage (count 0) of an unknown kind is ignored
    assert assemble(lib, desc([big(16)], [Stage(kind=7, first_field=0, field_count=0)]))[0] == 16
    # empty frame, capacity
    assert assemble(lib, desc([]))[0] == 0
    assert assemble(lib, d, cap=31)[0] == 0 and assemble(lib, d, cap=32)[0] == 32
    out = np.zeros(8, np.uint8)
    assert lib.assemble(None, None, ptr(out), 8) == 0 and lib.assemble(C.byref(d), None, None, 32) == 0


def test_empty_span_stage_output(lib):
    """A stage whose ordinary fields are empty covers nothing: its output
    field has size 0 and the stage is skipped."""
    d = desc([big(8), Field(kind=3, len=0), out_field(0, 16)], [Stage(kind=0, first_field=1, field_count=2)])
    rc, L = lay(lib, d)
    assert rc == 0 and list(L.sizes)[:3] == [8, 0, 0] and (L.spans[0].offset, L.spans[0].len) == (0, 0)
    assert assemble(lib, d)[0] == 8
    assert lib.desc_crc_ok(C.byref(d), ptr(np.zeros(8, np.uint8))) == -1
    assert lib.check(C.byref(d), None, ptr(np.zeros(8, np.uint8)), None) == -1


def test_chips_against_outer_product(lib):
    f, pre, sync, pay = simple_frame(pre_len=8, pre_rep=2, sync_len=13, pay_len=24, crc=1, seed=11)
    rng = np.random.default_rng(12)
    acq = bits(rng.integers(0, 4, 31))  # only the lowest bit counts
    code = bits(rng.integers(0, 2, 7))
    n_bits = lib.nbits(C.byref(f))
    frame = np.zeros(n_bits, np.uint8)
    lib.bits(C.byref(f), ptr(frame), n_bits)
    want = np.concatenate([np.tile(acq & 1, 3), (code[None, :] ^ frame[:, None]).ravel()])
    n = lib.frame_nchips(C.byref(f), 31, 3, 7)
    assert n == len(want) == 93 + 7 * n_bits
    out = np.zeros(n, np.uint8)
    assert lib.frame_chips(C.byref(f), ptr(acq), 31, 3, ptr(code), 7, ptr(out), n) == n
    assert np.array_equal(out, want)
    assert lib.frame_chips(C.byref(f), ptr(acq), 31, 3, ptr(code), 7, ptr(out), n - 1) == 0
    # the description form, no preamble
    d = Desc()
    lib.describe(C.byref(f), C.byref(d))
    assert lib.desc_nchips(C.byref(d), 0, 0, 7) == 7 * n_bits
    assert lib.desc_chips(C.byref(d), None, None, 0, 0, ptr(code), 7, ptr(out), n) == 7 * n_bits
    assert np.array_equal(out[:7 * n_bits], want[93:])
    # refusals: no code for a frame with bits, null preamble, count overflow
    assert lib.frame_nchips(C.byref(f), 31, 3, 0) == 0
    assert lib.frame_chips(C.byref(f), None, 31, 3, ptr(code), 7, ptr(out), n) == 0
    assert lib.frame_chips(C.byref(f), ptr(acq), 31, 3, None, 7, ptr(out), n) == 0
    assert lib.frame_nchips(C.byref(f), 2**63, 2, 7) == 0 and lib.frame_nchips(C.byref(f), 1, 1, 2**62) == 0


def _crc(first, count):
    return Stage(kind=0, first_field=first, field_count=count)


def _il(first, count):
    return Stage(kind=4, first_field=first, field_count=count, param1=8)


# fields: header (16), payload (112), two stage outputs of 16 bits
CRC_ORDERS = {
    "crc, interleave, crc over one span": ([_crc(1, 2), _il(1, 2), _crc(1, 2)], 2, False),
    "interleave, then crc over it": ([_il(1, 2), _crc(1, 2)], 1, False),
    "the same crc twice": ([_crc(1, 2), _crc(1, 2)], 0, True),
    "crc, then interleave": ([_crc(1, 2), _il(1, 2)], 0, True),
    "inner crc, then an outer one over it": ([_crc(1, 2), _crc(0, 4)], None, True),
    "outer crc, then an inner one inside it": ([_crc(0, 4), _crc(1, 2)], None, False),
}


@pytest.mark.parametrize("case", list(CRC_ORDERS))
def test_a_frame_is_assembled_only_when_it_passes_its_own_check(lib, case):
    """A check stage that overwrites bits an earlier stage produced would make
    a frame that fails its own check: such a description is refused; every
    other one assembles a frame whose checks all pass (CRCs from binascii)."""
    stages, out_of, ok = CRC_ORDERS[case]
    rng = np.random.default_rng(12)
    hdr, pay = bits(rng.integers(0, 2, 16)), bits(rng.integers(0, 2, 112))
    if out_of is None:  # nested: field 2 is the stage over fields 1-2, field 3 the one over 0-3
        inner = 0 if stages[0].field_count == 2 else 1
        fields = [literal(hdr), literal(pay), out_field(inner, 16), out_field(1 - inner, 16)]
    else:
        fields = [literal(hdr), literal(pay), out_field(out_of, 16)]
    d = desc(fields, stages)
    n, b = assemble(lib, d)
    y = b.copy()
    r = CheckResult()
    rc = lib.check(C.byref(d), None, ptr(y), C.byref(r)) if n else lib.check(C.byref(d), None,
                                                                              ptr(np.zeros(160, np.uint8)), None)
    if not ok:
        assert n == 0 and rc == -1
        return
    assert n > 0 and rc == 1 and r.n_undone == len(stages)
    if out_of is None:
        inner_crc = crc_bits(pay)
        assert np.array_equal(b[128:144], inner_crc)
        assert np.array_equal(b[144:], crc_bits(np.concatenate([hdr, pay, inner_crc])))
    elif case == "the same crc twice":
        assert np.array_equal(b[128:], crc_bits(pay))
