"""Telemetry sink: rings made by either library drained onto the bus, checked
with nats-py."""

import ctypes
import time
import threading

import numpy as np
import pytest

from halvex import iqcast, telemetry
from hxtest import native, proto

from .conftest import HEADER, watched

P = ctypes.c_void_p


@pytest.fixture(scope="module")
def lib():
    L = native(iqcast)
    proto(L, "hx_tlm_sink_open", P, ctypes.c_char_p)
    proto(L, "hx_tlm_sink_pump", ctypes.c_int32, P, P)
    proto(L, "hx_tlm_sink_sent", ctypes.c_uint64, P)
    proto(L, "hx_tlm_sink_close", None, P)
    proto(L, "hx_tlm_create", P, ctypes.c_uint64)
    proto(L, "hx_tlm_destroy", None, P)
    proto(L, "hx_tlm_probe", ctypes.c_int, P, ctypes.c_char_p, ctypes.c_uint32)
    proto(L, "hx_tlm_emit_checked", ctypes.c_int, P, ctypes.c_int32, ctypes.c_float)
    proto(L, "hx_tlm_avail", ctypes.c_uint64, P)
    proto(L, "hx_tlm_capacity", ctypes.c_uint64, P)
    proto(L, "hx_tlm_dropped", ctypes.c_uint64, P)
    return L


class IqcastRing:
    """A ring made by the streaming library itself."""

    def __init__(self, L, capacity):
        self.L, self._ptr = L, L.hx_tlm_create(capacity)
        assert self._ptr

    def probe(self, name):
        return self.L.hx_tlm_probe(self._ptr, name.encode(), 1)

    def close(self):
        self.L.hx_tlm_destroy(self._ptr)


def make_ring(maker, L, capacity):
    # telemetry.Ring is made by the receiver library: the streaming library
    # reads the same pinned layout.
    return telemetry.Ring(capacity) if maker == "kelvo" else IqcastRing(L, capacity)


def records_of(msgs):
    """Header fields per frame and all records decoded with the ring's dtype."""
    heads = [HEADER.unpack(m.data[:64]) for m in msgs]
    recs = np.concatenate([np.frombuffer(m.data[64:], telemetry.RECORD_DTYPE) for m in msgs])
    return heads, recs


@pytest.mark.parametrize("maker", ["kelvo", "iqcast"])
def test_1300_records_go_out_as_512_512_276(lib, server, name, maker):
    ring = make_ring(maker, lib, 2048)
    a, b = ring.probe("car.e"), ring.probe("dll.e")
    values = np.random.default_rng(4).standard_normal(1300).astype(np.float32)
    for i, v in enumerate(values):
        assert lib.hx_tlm_emit_checked(ring._ptr, a if i % 3 else b, v) == 0

    def pump():
        s = lib.hx_tlm_sink_open(f"{server.url}/{name}".encode())
        assert s
        res = lib.hx_tlm_sink_pump(s, ring._ptr), lib.hx_tlm_sink_pump(s, ring._ptr), lib.hx_tlm_sink_sent(s)
        lib.hx_tlm_sink_close(s)
        return res

    (first, second, sent), msgs = watched(server.url, f"iq.{name}.>", pump, 3)
    ring.close()
    assert (first, second, sent) == (1300, 0, 1300)  # an empty ring publishes nothing
    heads, recs = records_of(msgs)
    assert {m.subject for m in msgs} == {f"iq.{name}.TLM16"}
    assert [h[11] for h in heads] == [512, 512, 276] and [h[7] for h in heads] == [0, 1, 2]
    assert all(h[2] == 0 and h[3] == 1 and h[9] == 0.0 and h[10] == 0.0 for h in heads)
    assert np.array_equal(recs["value"], values)
    assert list(recs["probe"]) == [a if i % 3 else b for i in range(1300)]


def test_pump_takes_what_was_there_at_the_start(lib, server, name):
    """A producer emitting during pumps: no call takes more than the ring held
    (at most its capacity), and every record is published or counted dropped."""
    ring = make_ring("kelvo", lib, 256)
    cap = ring.capacity
    pid = ring.probe("count")
    n = 20000
    done = threading.Event()

    def produce():
        for v in range(n):
            lib.hx_tlm_emit_checked(ring._ptr, pid, float(v))
            if v % 64 == 0:
                time.sleep(0)  # let the pumping thread in, so pumps overlap emits
        done.set()

    def pump():
        s = lib.hx_tlm_sink_open(f"{server.url}/{name}".encode())
        t = threading.Thread(target=produce)
        t.start()
        counts = []
        while not done.is_set():
            counts.append(lib.hx_tlm_sink_pump(s, ring._ptr))
        t.join()
        counts.append(lib.hx_tlm_sink_pump(s, ring._ptr))
        sent = lib.hx_tlm_sink_sent(s)
        lib.hx_tlm_sink_close(s)
        return counts, sent

    def all_records(result, msgs):
        return sum(HEADER.unpack(m.data[:64])[11] for m in msgs) >= result[1]

    (counts, sent), msgs = watched(server.url, f"iq.{name}.>", pump, all_records)
    assert min(counts) >= 0 and max(counts) <= cap
    assert sum(counts) == sent and sent + ring.dropped == n
    vals = records_of(msgs)[1]["value"]
    assert len(vals) == sent and np.all(np.diff(vals) > 0)  # in order, none torn or repeated
    ring.close()


def test_pump_argument_edges(lib):
    assert lib.hx_tlm_sink_open(b"nats://127.0.0.1:1/x") is None
    assert lib.hx_tlm_sink_pump(None, None) == -4 and lib.hx_tlm_sink_sent(None) == 0
    lib.hx_tlm_sink_close(None)
