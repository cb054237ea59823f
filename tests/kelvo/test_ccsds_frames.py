"""CCSDS TM frames: layout, encode and decode (ccsds_tm_frame_*), and the
same frames through the generic frame layer (operation table and the two
description builders). Every decode asks for the statistics."""
import ctypes as C
import itertools

import numpy as np
import pytest

from ccsds_native import (ASM_BITS, Ccsds, FrameCfg, FrameLayout, FrameParams, FrameStats, ccsds_parity_ref,
                          conv_ref, lfsr_bits, ptr)
from hxtest import proto
from test_wfm_frame import CheckResult, Desc, Layout, Ops

DEPTHS = [0, 1, 2, 3, 4, 5, 8]


@pytest.fixture(scope="module")
def cc(kelvo_lib):
    c = Ccsds(kelvo_lib)
    c.assemble = proto(kelvo_lib, "wfm_frame_assemble", C.c_uint64, C.POINTER(Desc), C.POINTER(Ops), C.POINTER(C.c_uint8),
                       C.c_uint64)
    c.desc_layout = proto(kelvo_lib, "wfm_frame_desc_layout", C.c_int, C.POINTER(Desc), C.POINTER(Layout))
    c.check = proto(kelvo_lib, "wfm_frame_check", C.c_int, C.POINTER(Desc), C.POINTER(Ops), C.POINTER(C.c_uint8),
                    C.POINTER(CheckResult))
    return c


def data_bytes(depth, rng, plain=37):
    return rng.integers(0, 256, 223 * depth if depth else plain, dtype=np.uint8)


def reference_frame(data, depth, rand, asm, conv, state=0):
    """The channel bits built from the Python references alone."""
    if depth:
        par = [ccsds_parity_ref(data[i::depth]) for i in range(depth)]
        block = np.concatenate([data, np.stack(par, axis=1).reshape(-1)])
    else:
        block = data
    bits = np.unpackbits(block)
    if rand:
        bits ^= lfsr_bits(0x10004, 0x38E3, 17, len(bits))
    if asm:
        bits = np.concatenate([ASM_BITS, bits])
    if conv:
        assert state == 0
        bits = conv_ref(bits, (0o171, 0o133), 7, 2)
    return bits


def encode(cc, cfg, data, state=None):
    n = cc.frame_layout(C.byref(cfg), len(data), None)
    out = np.full(n, 9, np.uint8)
    st = C.byref(state) if state is not None else None
    assert cc.frame_encode(C.byref(cfg), st, ptr(data), len(data), ptr(out), n) == n
    return out


def decode(cc, cfg, bits, cap):
    out = np.zeros(max(cap, 1), np.uint8)
    st = FrameStats(9, 9, 9, 9, 9)
    r = cc.frame_decode(C.byref(cfg), ptr(bits), len(bits), ptr(out), cap, C.byref(st))
    return r, out[:r], st


def test_layout_sizes(cc):
    L = FrameLayout()
    assert cc.frame_layout(C.byref(FrameCfg(1, 1, 1, 1)), 223, C.byref(L)) == 4144
    assert [getattr(L, f) for f, _ in FrameLayout._fields_] == [2040, 2072, 4144, 0, 32, 32, 2040, 32, 2040, 0, 2072]
    assert cc.frame_layout(C.byref(FrameCfg(0, 0, 0, 0)), 10, C.byref(L)) == 80
    assert [getattr(L, f) for f, _ in FrameLayout._fields_] == [80, 80, 80, 0, 0, 0, 0, 0, 0, 0, 0]
    assert cc.frame_layout(C.byref(FrameCfg(8, 1, 0, 1)), 1784, None) == 2 * 16320
    for cfg, D in [((1, 1, 1, 1), 222), ((1, 0, 0, 0), 224), ((6, 0, 0, 0), 1338), ((7, 0, 0, 0), 1561),
                   ((9, 0, 0, 0), 2007), ((0, 1, 1, 1), 0), ((0, 0, 0, 1), 2**62), ((0, 0, 0, 0), 2**61)]:
        assert cc.frame_layout(C.byref(FrameCfg(*cfg)), D, C.byref(L)) == 0, (cfg, D)
    assert cc.frame_layout(None, 223, None) == 0


@pytest.mark.parametrize("depth", DEPTHS)
def test_encode_matches_references_and_decodes(cc, depth):
    rng = np.random.default_rng(depth)
    data = data_bytes(depth, rng)
    keep = data.copy()
    for rand, asm, conv in itertools.product((0, 1), repeat=3):
        cfg = FrameCfg(depth, rand, asm, conv)
        out = encode(cc, cfg, data)
        np.testing.assert_array_equal(out, reference_frame(data, depth, rand, asm, conv), err_msg=str((rand, asm, conv)))
        np.testing.assert_array_equal(data, keep)
        # decoding takes the framed bits (after a Viterbi decoder when the code is on)
        framed = reference_frame(data, depth, rand, asm, 0)
        r, got, st = decode(cc, cfg, framed, len(data))
        assert r == len(data)
        np.testing.assert_array_equal(got, data)
        assert (st.data_bytes, st.rs_blocks, st.rs_ok_blocks, st.rs_corrected_blocks, st.rs_corrected_symbols) == \
            (len(data), depth, depth, 0, 0)
        if conv:
            assert decode(cc, cfg, out, len(data))[0] == 0  # channel bits are not framed bits


@pytest.mark.parametrize("depth", [1, 5, 8])
def test_decode_corrects_and_reports(cc, depth):
    rng = np.random.default_rng(10 + depth)
    data = data_bytes(depth, rng)
    cfg = FrameCfg(depth, 1, 1, 0)
    framed = encode(cc, cfg, data)
    bad = framed.copy()
    # 16 byte errors per codeword: corrected
    for i in range(depth):
        for b in rng.choice(255, 16, replace=False):
            pos = 32 + 8 * (b * depth + i if b < 223 else 223 * depth + (b - 223) * depth + i)
            bad[pos + int(rng.integers(0, 8))] ^= 1
    r, got, st = decode(cc, cfg, bad, len(data))
    assert r == len(data) and (st.rs_ok_blocks, st.rs_corrected_blocks, st.rs_corrected_symbols) == \
        (depth, depth, 16 * depth)
    np.testing.assert_array_equal(got, data)
    # a burst of 17 depth + 1 bytes: one codeword fails, the return still counts every byte
    bad = framed.copy()
    bad[32 + 8 * 100:32 + 8 * (100 + 17 * depth)] ^= 1
    r, got, st = decode(cc, cfg, bad, len(data))
    assert r == len(data) and st.rs_blocks == depth and st.rs_ok_blocks < depth
    assert not np.array_equal(got, data)


def test_decode_refusals(cc):
    rng = np.random.default_rng(2)
    data = data_bytes(1, rng)
    cfg = FrameCfg(1, 1, 1, 0)
    framed = encode(cc, cfg, data)
    for bits, cap in [(framed[:-8], 223), (np.concatenate([framed, framed[:8]]), 223), (framed, 222),
                      (framed[:32], 223), (framed[:20], 223)]:
        r, _, st = decode(cc, cfg, bits, cap)
        assert r == 0 and st.data_bytes == 0 and st.rs_blocks == 0
    plain = FrameCfg(0, 0, 1, 0)
    assert decode(cc, plain, framed[:32 + 12], 100)[0] == 0  # not whole bytes
    assert decode(cc, plain, framed[:32 + 16], 100)[0] == 2
    out = np.zeros(10, np.uint8)
    n = cc.frame_layout(C.byref(cfg), 223, None)
    buf = np.zeros(n, np.uint8)
    assert cc.frame_encode(C.byref(cfg), None, ptr(data), 223, ptr(buf), n - 1) == 0
    assert cc.frame_encode(C.byref(cfg), None, ptr(data), 222, ptr(buf), n) == 0
    st = FrameStats(9, 9, 9, 9, 9)
    assert cc.frame_decode(C.byref(cfg), ptr(out), 10, ptr(out), 10, C.byref(st)) == 0 and st.data_bytes == 0


@pytest.mark.parametrize("depth,offset", [(0, 0), (0, 40), (1, 0), (1, 3000)])
def test_encode_with_data_inside_output(cc, depth, offset):
    rng = np.random.default_rng(4)
    data = data_bytes(depth, rng)
    cfg = FrameCfg(depth, 1, 1, 1)
    n = cc.frame_layout(C.byref(cfg), len(data), None)
    buf = np.zeros(n + 4000, np.uint8)
    buf[offset:offset + len(data)] = data
    assert cc.frame_encode(C.byref(cfg), None, ptr(buf[offset:]), len(data), ptr(buf), n) == n
    np.testing.assert_array_equal(buf[:n], reference_frame(data, depth, 1, 1, 1))


def test_conv_state_carried_across_frames(cc):
    rng = np.random.default_rng(3)
    cfg = FrameCfg(0, 1, 1, 1)
    frames = [data_bytes(0, rng, 20) for _ in range(3)]
    st = C.c_uint32(0)
    got = np.concatenate([encode(cc, cfg, d, st) for d in frames])
    framed = np.concatenate([reference_frame(d, 0, 1, 1, 0) for d in frames])
    np.testing.assert_array_equal(got, conv_ref(framed, (0o171, 0o133), 7, 2))
    ref_state = int("".join(str(b) for b in framed[-6:][::-1]), 2)  # last six inputs, newest on bit 5
    assert st.value == ref_state


# ---- the frame layer -----------------------------------------------------------------

def ops_of(cc, ctx=None):
    ops = Ops()
    cc.frame_ops(C.byref(ops), ctx)
    return ops


def test_ops_table(cc):
    ops = ops_of(cc)
    assert ops.n_entries == 3 and ops.ctx is None
    e = ops.entries
    assert [e[i].kind for i in range(3)] == [1, 2, 3]
    assert [(bool(e[i].in_unit), bool(e[i].emit), bool(e[i].undo)) for i in range(3)] == \
        [(True, False, True), (True, False, True), (False, True, False)]
    cc.frame_ops(None, None)


@pytest.mark.parametrize("depth", DEPTHS)
def test_describe_assemble_equals_encode(cc, depth):
    rng = np.random.default_rng(20 + depth)
    data = data_bytes(depth, rng)
    bits = np.unpackbits(data)
    for rand, asm, conv in itertools.product((0, 1), repeat=3):
        cfg = FrameCfg(depth, rand, asm, conv)
        d = Desc()
        assert cc.frame_describe(C.byref(cfg), len(data), ptr(bits), C.byref(d)) == 0
        assert (d.n_fields, d.n_stages) == (3, 3)
        if depth == 0:
            assert d.stages[0].field_count == 0
        L = Layout()
        assert cc.desc_layout(C.byref(d), C.byref(L)) == 0
        assert L.sizes[2] == 256 * depth
        s1, s2 = C.c_uint32(0), C.c_uint32(0)
        for _ in range(2):  # the second frame continues both encoder states
            want = encode(cc, cfg, data, s1)
            got = np.zeros(len(want), np.uint8)
            ops = ops_of(cc, C.cast(C.pointer(s2), C.c_void_p))
            assert cc.assemble(C.byref(d), C.byref(ops), ptr(got), len(got)) == len(want)
            np.testing.assert_array_equal(got, want, err_msg=str((rand, asm, conv)))
            assert s1.value == s2.value
        if not conv:
            res = CheckResult()
            rx = want.copy()
            if depth:
                rx[40:40 + 8 * 3] ^= 1  # three bytes of codeword errors
            assert cc.check(C.byref(d), C.byref(ops_of(cc)), ptr(rx), C.byref(res)) == (1 if depth or rand else -1)
            if depth:
                r = res.stages[0]
                assert (r.checks, r.passes, r.applies, r.corrected_symbols) == (depth, depth, 1, 3)
            np.testing.assert_array_equal(rx[32 * bool(asm):][:len(bits)], bits)
    cfg = FrameCfg(depth, 1, 1, 1)
    assert cc.frame_describe(C.byref(cfg), len(data) + 1 if depth else 0, ptr(bits), C.byref(Desc())) == -1
    assert cc.frame_describe(C.byref(cfg), len(data), ptr(bits), None) == -1
    assert cc.frame_describe(C.byref(cfg), len(data), None, C.byref(Desc())) == -1


def params_of(payload, **kw):
    s = FrameParams()
    s.payload, s.payload_len = ptr(payload), len(payload)
    for k, v in kw.items():
        setattr(s, k, v)
    return s


def test_desc_of_asm_crc_rs(cc):
    rng = np.random.default_rng(9)
    payload = rng.integers(0, 2, 1768, dtype=np.uint8)
    d = Desc()
    assert cc.frame_desc_of(C.byref(params_of(payload, asm_flag=1, crc=1, rs_depth=1)), C.byref(d)) == 0
    f = d.fields
    assert d.n_fields == 4 and d.n_stages == 2
    assert [(f[i].len, f[i].from_stage, f[i].out_bits) for i in range(4)] == [(32, 0, 0), (1768, 0, 0), (0, 1, 16),
                                                                              (0, 2, 256)]
    assert np.ctypeslib.as_array(f[0].data, (32,)).tolist() == ASM_BITS.tolist()
    s = d.stages
    assert [(s[i].kind, s[i].first_field, s[i].field_count, s[i].param1) for i in range(2)] == [(0, 1, 2, 0), (1, 1, 3, 1)]
    ops = ops_of(cc)
    out = np.zeros(2072, np.uint8)
    assert cc.assemble(C.byref(d), C.byref(ops), ptr(out), len(out)) == 2072
    # the coded part is an RS block over payload + CRC (223 bytes)
    block = np.packbits(out[32:])
    np.testing.assert_array_equal(block[223:], ccsds_parity_ref(block[:223]))
    np.testing.assert_array_equal(out[32:32 + 1768], payload)
    rx = out.copy()
    rx[100:116] ^= 1
    res = CheckResult()
    assert cc.check(C.byref(d), C.byref(ops), ptr(rx), C.byref(res)) == 1
    assert res.stages[1].corrected_units == 1 and res.stages[0].passes == 1
    rx = out.copy()
    rx[40:40 + 8 * 17] ^= 1  # 17 byte errors: the codeword fails, so does the frame
    assert cc.check(C.byref(d), C.byref(ops), ptr(rx), C.byref(res)) == 0
    r = res.stages[1]
    assert (r.checks, r.passes, r.corrected_units, r.applies) == (1, 0, 0, 1)
    # both builders point their ASM field at the same constant bits
    d3 = Desc()
    cc.frame_describe(C.byref(FrameCfg(1, 0, 1, 0)), 223, ptr(np.zeros(1784, np.uint8)), C.byref(d3))
    assert C.cast(d3.fields[0].data, C.c_void_p).value == C.cast(f[0].data, C.c_void_p).value
    # the RS stage accepts its span only with 1768 payload bits
    short = payload[:1767].copy()
    d2 = Desc()
    cc.frame_desc_of(C.byref(params_of(short, asm_flag=1, crc=1, rs_depth=1)), C.byref(d2))
    assert cc.assemble(C.byref(d2), C.byref(ops), ptr(out), len(out)) == 0


def test_desc_of_all_stages(cc):
    rng = np.random.default_rng(11)
    lead, header = np.array([1, 0], np.uint8), rng.integers(0, 2, 24, dtype=np.uint8)
    payload = rng.integers(0, 2, 2 * 1784 - 16, dtype=np.uint8)
    for selector in (1, 2):
        sp = params_of(payload, asm_flag=1, crc=1, rs_depth=2, rand=selector, conv=1, il_rows=5, il_unit=8)
        sp.lead, sp.lead_len, sp.lead_repeat = ptr(lead), 2, 8
        sp.header, sp.header_len = ptr(header), 24
        d = Desc()
        assert cc.frame_desc_of(C.byref(sp), C.byref(d)) == 0
        assert d.n_fields == 6 and d.n_stages == 5
        s = d.stages
        assert [(s[i].kind, s[i].first_field, s[i].field_count) for i in range(5)] == \
            [(0, 3, 2), (1, 3, 3), (2, 3, 3), (4, 3, 3), (3, 0, 6)]
        assert (s[2].param1, s[3].param1, s[3].param2, s[4].rate_num, s[4].rate_den) == (selector, 5, 8, 2, 1)
        L = Layout()
        assert cc.desc_layout(C.byref(d), C.byref(L)) == 0
        n = L.coded
        assert n == 2 * (32 + 16 + 24 + 2 * 2040)
        out = np.zeros(n, np.uint8)
        assert cc.assemble(C.byref(d), C.byref(ops_of(cc)), ptr(out), n) == n
        # the ASM, lead and header only pass the convolutional code
        un = np.concatenate([ASM_BITS, np.tile(lead, 8), header])
        np.testing.assert_array_equal(out[:2 * len(un)], conv_ref(un, (0o171, 0o133), 7, 2))
    assert cc.frame_desc_of(None, C.byref(Desc())) == -1
    assert cc.frame_desc_of(C.byref(params_of(payload)), None) == -1


def test_rs_stage_depth_6_fails(cc):
    payload = np.zeros(223 * 6 * 8, np.uint8)
    d = Desc()
    assert cc.frame_desc_of(C.byref(params_of(payload, rs_depth=6)), C.byref(d)) == 0
    out = np.zeros(2040 * 6, np.uint8)
    assert cc.assemble(C.byref(d), C.byref(ops_of(cc)), ptr(out), len(out)) == 0
