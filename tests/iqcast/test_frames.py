"""Frame layout, codes, error texts and utilities (no bus needed)."""

import ctypes

import numpy as np
import pytest

from .conftest import EXT, HEADER, FragExt, FrameHeader, code

CODES = [("CF", 8, "CF32"), ("CD", 16, "CF64"), ("CL", 8, "CI32"), ("CI", 4, "CI16"), ("CB", 2, "CI8"),
         ("SF", 4, "UNKNOWN"), ("SD", 8, "UNKNOWN"), ("SL", 4, "UNKNOWN"), ("SI", 2, "UNKNOWN"),
         ("SB", 1, "UNKNOWN"), ("XX", 0, "UNKNOWN")]


def test_codes_and_element_sizes(hx):
    assert code("CF") == 0x4643
    for c, size, nm in CODES:
        assert hx.hx_sample_size(code(c)) == size
        assert hx.hx_sample_type_is_valid(code(c)) == (size > 0)
        assert hx.hx_sample_type_str(code(c)).decode() == nm
        assert hx.hx_element_size(0, code(c)) == size
    assert hx.hx_element_size(1, 0) == 16 and hx.hx_element_size(1, code("CF")) == 16
    assert hx.hx_element_size(2, code("CF")) == 0 and hx.hx_element_size(7, code("CF")) == 0
    assert hx.hx_host_rep() == b"EEEI"


def test_strerror(hx):
    texts = {0: "Success", -1: "Initialization error", -2: "Send error", -3: "Receive error",
             -4: "Invalid argument", -5: "Timeout", -6: "Memory allocation error",
             -7: "Frame exceeds transport max_payload", -8: "Interrupted by hx_stream_interrupt",
             -9: "Context is draining or closed", -10: "End of stream: the sender has finished",
             -11: "Unknown error", 1: "Unknown error"}
    for rc, text in texts.items():
        assert hx.hx_strerror(rc).decode() == text


def test_timestamp_is_the_realtime_clock(hx):
    import time

    before = time.time_ns()
    ts = hx.hx_get_timestamp_ns()
    assert before - 1_000_000 <= ts <= time.time_ns() + 1_000_000


@pytest.mark.parametrize("c,dtype,scale", [("CF", np.float32, 1.0), ("CD", np.float64, 1.0),
                                           ("CL", np.int32, 2147483647.0), ("CI", np.int16, 32767.0),
                                           ("CB", np.int8, 127.0)])
def test_mean_power_against_numpy(hx, c, dtype, scale):
    rng = np.random.default_rng(7)
    if np.issubdtype(dtype, np.integer):
        lim = np.iinfo(dtype)
        comp = rng.integers(lim.min, lim.max, size=2 * 501, endpoint=True, dtype=dtype)
    else:
        comp = rng.standard_normal(2 * 501).astype(dtype)
    want = np.mean(np.sum((comp.astype(np.float64).reshape(-1, 2) / scale) ** 2, axis=1))
    got = hx.hx_mean_power(code(c), comp.ctypes.data, 501)
    assert got == pytest.approx(want, rel=1e-12)


def test_mean_power_edge_cases(hx):
    one = np.array([32767, 0], np.int16)
    assert hx.hx_mean_power(code("CI"), one.ctypes.data, 1) == pytest.approx(1.0)
    both = np.array([127, 127], np.int8)
    assert hx.hx_mean_power(code("CB"), both.ctypes.data, 1) == pytest.approx(2.0)
    assert hx.hx_mean_power(code("CI"), one.ctypes.data, 0) == 0.0
    assert hx.hx_mean_power(code("CI"), None, 1) == 0.0
    assert hx.hx_mean_power(code("SI"), one.ctypes.data, 1) == 0.0
    assert hx.hx_mean_power(code("XX"), one.ctypes.data, 1) == 0.0
    assert hx.hx_msg_mean_power(None) == 0.0


def test_null_message_reads_as_empty(hx):
    assert hx.hx_msg_kind(None) == 0 and hx.hx_msg_sample_type(None) == code("CD")
    assert hx.hx_msg_num_samples(None) == 0 and hx.hx_msg_size(None) == 0 and hx.hx_msg_data(None) is None
    assert hx.hx_msg_ack(None) == -4
    hx.hx_msg_free(None)


def frame(kind=0, st="CF", n=5, payload=None, version=2, flags=0, rep=b"EEEI", payload_bytes=None, ext=None):
    if payload is None:
        payload = bytes(range(256)) * 4
        payload = payload[:n * (8 if kind == 0 else 16 if kind == 1 else 0)]
    body = (EXT.pack(*ext) if ext else b"") + payload
    pb = len(payload) if payload_bytes is None else payload_bytes
    return HEADER.pack(b"HXSTREAM", rep, code(st) if st else 0, kind, version, flags, pb, 3, 4, 1e6, 2e6, n) + body


def parse(hx, data):
    h, x, has = FrameHeader(), FragExt(), ctypes.c_int(-1)
    pay, plen = ctypes.c_void_p(), ctypes.c_size_t()
    buf = ctypes.create_string_buffer(data, len(data))
    rc = hx.hx_frame_parse(buf, len(data), h, x, ctypes.byref(has), ctypes.byref(pay), ctypes.byref(plen))
    return rc, h, x, has.value, (pay.value or 0) - ctypes.addressof(buf), plen.value


def test_parse_accepts_valid_frames(hx):
    rc, h, _, has, off, plen = parse(hx, frame())
    assert (rc, has, off, plen) == (0, 0, 64, 40)
    assert (h.payload_bytes, h.num_samples, h.seq, h.fs) == (40, 5, 3, 1e6)
    rc, h, x, has, off, plen = parse(hx, frame(n=2, flags=1, ext=(1, 3, 48, 16)))
    assert (rc, has, off, plen) == (0, 1, 88, 16)
    assert (x.frag_index, x.frag_count, x.total_bytes, x.frag_offset) == (1, 3, 48, 16)
    assert parse(hx, frame(kind=1, st=None, n=2))[0] == 0
    assert parse(hx, frame(kind=2, st=None, n=0))[0] == 0


@pytest.mark.parametrize("data", [
    frame(version=1), frame(rep=b"IEEE"), frame(flags=2), frame(payload_bytes=41),
    frame(n=6, payload=bytes(40)),  # 6 samples do not fill 40 bytes
    frame(kind=2, st=None, n=0, payload=b"x" * 8),  # end of stream with a payload
    frame(kind=2, st="CF", n=0),  # end of stream with a sample type
    frame(st="XX"), frame(kind=3, st=None, n=0),
    frame()[:63], frame(n=0, flags=1)[:70],
    b"HXSTREAX" + frame()[8:],
], ids=["version1", "rep", "flags2", "payload_len", "num_samples", "eos_payload", "eos_type", "bad_code",
        "bad_kind", "short", "short_ext", "magic"])
def test_parse_rejects(hx, data):
    assert parse(hx, data)[0] == -4


def test_parse_refuses_null_pointers(hx):
    data = frame()
    h, x, has, pay, plen = FrameHeader(), FragExt(), ctypes.c_int(), ctypes.c_void_p(), ctypes.c_size_t()
    assert hx.hx_frame_parse(None, len(data), h, x, ctypes.byref(has), ctypes.byref(pay), ctypes.byref(plen)) == -4
    assert hx.hx_frame_parse(data, len(data), None, x, ctypes.byref(has), ctypes.byref(pay), ctypes.byref(plen)) == -4
