"""Telemetry ring through its exported functions and the halvex.telemetry wrapper."""
import ctypes
import importlib
import os
import threading
import time

import numpy as np
import pytest

from hxtest import native, proto
from halvex import telemetry

vp, u64, sz = ctypes.c_void_p, ctypes.c_uint64, ctypes.c_size_t
PAGE = os.sysconf("SC_PAGESIZE")


@pytest.fixture(scope="module", params=["kelvo", "iqcast"])
def T(request):
    # Both libraries export the ring functions; the rings of telemetry.Ring
    # (made by kelvo) are driven through either.
    L = native(importlib.import_module(f"halvex.{request.param}"))
    t = {}
    t["create"] = proto(L, "hx_tlm_create", vp, u64)
    t["destroy"] = proto(L, "hx_tlm_destroy", None, vp)
    t["probe"] = proto(L, "hx_tlm_probe", ctypes.c_int, vp, ctypes.c_char_p, ctypes.c_uint32)
    t["probe_id"] = proto(L, "hx_tlm_probe_id", ctypes.c_int, vp, ctypes.c_char_p)
    t["set_decim"] = proto(L, "hx_tlm_set_decim", ctypes.c_int, vp, ctypes.c_char_p, ctypes.c_uint32)
    t["emit"] = proto(L, "hx_tlm_emit_checked", ctypes.c_int, vp, ctypes.c_int32, ctypes.c_float)
    t["emitted"] = proto(L, "hx_tlm_emitted", u64, vp, ctypes.c_int32)
    t["capacity"] = proto(L, "hx_tlm_capacity", u64, vp)
    t["dropped"] = proto(L, "hx_tlm_dropped", u64, vp)
    t["avail"] = proto(L, "hx_tlm_avail", u64, vp)
    t["bound"] = proto(L, "hx_tlm_block_bound", u64, vp, u64)
    t["read"] = proto(L, "hx_tlm_read", sz, vp, sz, vp, sz)
    t["counts"] = proto(L, "hx_tlm_demux_counts", None, vp, sz, vp, sz)
    t["demux"] = proto(L, "hx_tlm_demux", None, vp, sz, vp, vp, vp, sz)
    t["resize"] = proto(L, "hx_tlm_resize", ctypes.c_int, vp, u64)
    t["probe_id_at"] = proto(L, "hx_tlm_probe_id_at", ctypes.c_int, vp, ctypes.c_uint32)
    return t


@pytest.fixture
def ring(T):
    p = T["create"](16)
    yield p
    T["destroy"](p)


def read_all(T, p, max_records=0, cap=1 << 16):
    out = np.zeros(cap, telemetry.RECORD_DTYPE)
    n = T["read"](p, max_records, out.ctypes.data, cap)
    return out[:n]


def test_create_sizes(T):
    assert not T["create"](0) and not T["create"](3) and not T["create"](2 ** 63 + 1)
    assert not T["create"](2 ** 62)  # byte size does not fit
    p = T["create"](16)
    assert T["capacity"](p) == max(16, PAGE // 16)
    T["destroy"](p)
    T["destroy"](None)


def test_decimation_and_reregistration(T, ring):
    a = T["probe"](ring, b"car.e", 3)
    assert a == 0
    for v in range(10):
        T["emit"](ring, a, float(v))
    recs = read_all(T, ring)
    assert list(recs["value"]) == [0, 3, 6, 9] and set(recs["probe"]) == {0}
    assert T["probe"](ring, b"car.e", 1) == a and T["emitted"](ring, a) == 4
    assert T["emit"](ring, 1, 1.0) == -4 and T["emit"](ring, -1, 1.0) == -4 and T["emit"](None, 0, 1.0) == -4


def test_probe_name_limits(T, ring):
    assert T["probe"](ring, b"x" * 31, 1) == 0
    assert T["probe"](ring, b"y" * 32, 1) == -4
    assert T["probe"](ring, b"z", 0) == -4 and T["probe"](ring, None, 1) == -4
    for i in range(1, 64):
        assert T["probe"](ring, f"p{i}".encode(), 1) == i
    assert T["probe"](ring, b"p65", 1) == -4
    assert T["probe"](ring, b"p7", 2) == 7  # existing names still re-tune
    assert T["probe_id"](ring, b"p7") == 7 and T["probe_id"](ring, b"nope") == -4
    assert T["set_decim"](ring, b"nope", 2) == -4 and T["set_decim"](ring, b"p7", 0) == -4
    assert T["probe_id_at"](ring, 63) == 63 and T["probe_id_at"](ring, 64) == -4
    assert T["bound"](ring, 10) == 640 and T["bound"](ring, 2 ** 63) == 2 ** 64 - 1 and T["bound"](ring, 0) == 0


def test_full_ring_drops_then_recovers_and_reads_wrap_in_order(T, ring):
    c = T["capacity"](ring)
    pid = T["probe"](ring, b"n", 1)
    for v in range(c + 5):
        T["emit"](ring, pid, float(v))
    assert T["dropped"](ring) == 5 and T["avail"](ring) == c
    assert len(read_all(T, ring, cap=5)) == 5
    assert list(read_all(T, ring, max_records=3)["value"]) == [5, 6, 7]
    rest = read_all(T, ring)
    assert list(rest["value"]) == list(range(8, c))
    for v in range(c):  # these wrap around the end of the buffer
        T["emit"](ring, pid, float(1000 + v))
    assert list(read_all(T, ring)["value"]) == [1000 + v for v in range(c)]
    assert T["dropped"](ring) == 5


def test_demux_and_counts(T):
    recs = np.zeros(5, telemetry.RECORD_DTYPE)
    recs["probe"] = [0, 1, 0, 0, 1]
    recs["value"] = [10, 20, 11, 12, 21]
    recs["stamp"] = [1, 2, 3, 4, 5]
    counts = np.zeros(2, np.uintp)
    T["counts"](recs.ctypes.data, 5, counts.ctypes.data, 2)
    assert list(counts) == [3, 2]
    vals = [np.zeros(2, np.float32), np.zeros(2, np.float32)]
    stamps = [np.zeros(2, np.uint64), np.zeros(2, np.uint64)]
    vptrs = (ctypes.c_void_p * 2)(*[v.ctypes.data for v in vals])
    sptrs = (ctypes.c_void_p * 2)(*[s.ctypes.data for s in stamps])
    caps = np.array([2, 2], np.uintp)
    T["demux"](recs.ctypes.data, 5, vptrs, sptrs, caps.ctypes.data, 2)
    assert list(vals[0]) == [10, 11] and list(vals[1]) == [20, 21]
    assert list(stamps[0]) == [1, 3] and list(stamps[1]) == [2, 5]


def test_resize_keeps_probes_discards_records(T, ring):
    c = T["capacity"](ring)
    pid = T["probe"](ring, b"a", 1)
    T["emit"](ring, pid, 1.0)
    assert T["resize"](ring, 8) == 0 and T["avail"](ring) == 1
    assert T["resize"](ring, 2 ** 63 + 1) == -4 and T["resize"](None, 8) == -4
    assert T["resize"](ring, 2 ** 62) == -4 and T["capacity"](ring) == c  # bytes would not fit: old ring stays
    assert T["resize"](ring, c * 4 - 1) == 0
    assert T["capacity"](ring) == c * 4 and T["avail"](ring) == 0
    assert T["probe_id"](ring, b"a") == pid and T["emit"](ring, pid, 2.0) == 0
    assert list(read_all(T, ring)["value"]) == [2.0]


def test_two_thread_stress_loses_nothing_unaccounted(T):
    ring = telemetry.Ring(256)
    pid = ring.probe("count")
    n = 100_000
    rng = np.random.default_rng(7)
    got = []

    def produce():
        for v in range(n):
            T["emit"](ring._ptr, pid, float(v))
            if v % 64 == 0:
                time.sleep(0)  # hand over the interpreter lock so reads overlap emits

    th = threading.Thread(target=produce)
    th.start()
    while th.is_alive() or T["avail"](ring._ptr):
        got.append(ring.read(int(rng.integers(1, 300))))
    th.join()
    got.append(ring.read())
    recs = np.concatenate(got)
    vals = recs["value"]
    assert np.all(np.diff(vals) > 0)  # in order, never torn or repeated
    assert np.all(vals == np.floor(vals)) and np.all(recs["probe"] == pid)
    assert len(vals) + ring.dropped == n
    ring.close()


def test_ring_wrapper_capsule_and_stamp():
    with telemetry.Ring(64) as r:
        assert r.capacity == max(64, PAGE // 16)
        pid = r.probe("x.lock", 2)
        r.stamp = 12345
        for v in range(4):
            _native_emit(r, pid, v)
        recs = r.read()
        assert list(recs["value"]) == [0, 2] and set(recs["stamp"]) == {12345}
        assert r.probes() == ["x.lock"] and list(r.demux(recs)["x.lock"][0]) == [0, 2]
        name = ctypes.pythonapi.PyCapsule_GetName
        name.restype, name.argtypes = ctypes.c_char_p, [ctypes.py_object]
        assert name(r._capsule) == b"halvex.telemetry.hx_tlm"
    with pytest.raises(RuntimeError):
        r.read()
    with pytest.raises(ValueError):
        telemetry.Ring(3)


def _native_emit(r, pid, v):
    fn = telemetry._native().hx_tlm_emit_checked
    fn.restype, fn.argtypes = ctypes.c_int, [vp, ctypes.c_int32, ctypes.c_float]
    assert fn(r._ptr, pid, v) == 0


def _capsule_name(cap):
    fn = ctypes.pythonapi.PyCapsule_GetName
    fn.restype, fn.argtypes = ctypes.c_char_p, [ctypes.py_object]
    return fn(cap)


def test_attached_ring_refuses_close_and_resize_while_a_producer_emits():
    ring = telemetry.Ring(256)
    pid = ring.probe("x.e")
    emit = telemetry._native().hx_tlm_emit_checked
    emit.restype, emit.argtypes = ctypes.c_int, [vp, ctypes.c_int32, ctypes.c_float]
    ptr, stop, bad = ring._ptr, threading.Event(), []
    ring.attach()
    assert ring.attachments == 1

    def produce():
        while not stop.is_set():
            for v in range(1000):  # each call runs without the interpreter lock
                if emit(ptr, pid, float(v)) != 0:
                    bad.append(v)

    th = threading.Thread(target=produce)
    th.start()
    try:
        for _ in range(50):
            with pytest.raises(RuntimeError, match="1 object\\(s\\) attached"):
                ring.close()
            with pytest.raises(RuntimeError, match="resize"):
                ring.resize(1 << 16)
            ring.read()
        del ring  # the last reference goes while attached: the memory stays for the writer
        time.sleep(0.05)
    finally:
        stop.set()
        th.join()
    assert not bad


def test_ring_attachment_count_and_closed_capsule():
    ring = telemetry.Ring(64)
    cap = ring._capsule
    ctx = ctypes.pythonapi.PyCapsule_GetContext
    ctx.restype, ctx.argtypes = ctypes.c_void_p, [ctypes.py_object]
    assert ctx(cap) == id(ring)  # where the binding frame finds the ring's owner
    ring.attach()
    ring.attach()
    ring.detach()
    with pytest.raises(RuntimeError):
        ring.close()
    ring.detach()
    with pytest.raises(RuntimeError, match="no attachment"):
        ring.detach()
    ring.resize(1 << 14)
    assert ring.capacity == 1 << 14
    ring.close()
    ring.close()  # a second close does nothing
    with pytest.raises(RuntimeError, match="closed"):
        ring.attach()
    # a capsule kept past the close no longer passes as a ring, nor names an owner
    assert _capsule_name(cap) == b"halvex.telemetry.hx_tlm.closed" and ctx(cap) is None
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    with pytest.raises(ValueError):
        get(cap, telemetry.CAPSULE_NAME)


def test_close_from_another_thread_waits_for_the_ring_own_calls():
    ring = telemetry.Ring(1 << 14)
    pid = ring.probe("x.e")
    for v in range(1 << 13):
        _native_emit(ring, pid, v)
    seen = []

    def consume():
        try:
            while True:
                seen.append(len(ring.read(16)))
                ring.capacity, ring.dropped, ring.probes()
        except RuntimeError as err:
            seen.append(str(err))

    th = threading.Thread(target=consume)
    th.start()
    while len(seen) < 10:
        time.sleep(0.001)
    ring.close()
    th.join()
    assert seen[-1] == "telemetry ring is closed"
