"""Shared fixtures of the streaming tests: a real nats-server on loopback, the
native stream layer through ctypes, and nats-py as the independent client."""

import asyncio
import contextlib
import ctypes
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time

import nats
import pytest

from hxtest import native, proto

NATS_SERVER = shutil.which("nats-server") or "/usr/sbin/nats-server"

HEADER = struct.Struct("<8s4sHHHHIQQddQ")  # the 64-byte frame header
EXT = struct.Struct("<IIQQ")  # the 24-byte fragment extension
assert HEADER.size == 64 and EXT.size == 24


def code(s):
    """Sample-type code: two ASCII letters, the first in the low byte."""
    return s.encode()[0] | (s.encode()[1] << 8)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class NatsServer:
    """One nats-server process on a fixed loopback port (restartable)."""

    def __init__(self, max_payload=None, jetstream=True):
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix="hx-nats-")
        self.conf = os.path.join(self.dir, "server.conf")
        lines = ["host: 127.0.0.1", f"port: {self.port}"]
        if max_payload:
            lines.append(f"max_payload: {max_payload}")
        if jetstream:
            lines.append('jetstream { store_dir: "%s" }' % os.path.join(self.dir, "js"))
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.proc = None
        self.url = f"nats://127.0.0.1:{self.port}"

    def start(self):
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
        self.proc = subprocess.Popen([NATS_SERVER, "-c", self.conf], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5) as s:
                    if s.recv(4) == b"INFO":
                        return self
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("nats-server did not answer")

    def stop(self):
        if self.proc:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


@contextlib.contextmanager
def running(**kw):
    srv = NatsServer(**kw).start()
    try:
        yield srv
    finally:
        srv.close()


@pytest.fixture(scope="session")
def server():
    """Default server: JetStream on, the default 1 MiB message limit."""
    with running() as srv:
        yield srv


SMALL_LIMIT = 4096


@pytest.fixture(scope="session")
def small_server():
    """A server with a small message limit, for fragmentation."""
    with running(max_payload=SMALL_LIMIT, jetstream=False) as srv:
        yield srv


_names = iter(range(1_000_000))


@pytest.fixture
def name():
    """A fresh stream name per test."""
    return f"t{os.getpid()}n{next(_names)}"


# ---- nats-py as the independent client ----------------------------------------------------

async def watch(url, subject, action, count, timeout=10):
    """Subscribes with nats-py, runs `action` (blocking native calls) in a
    worker thread, and returns its result and the first `count` messages seen;
    `count` may also be a test `done(result, msgs)` telling when enough came."""
    nc = await nats.connect(url)
    try:
        sub = await nc.subscribe(subject)
        await nc.flush()
        result = await asyncio.get_running_loop().run_in_executor(None, action)
        done = count if callable(count) else (lambda r, m: len(m) >= count)
        msgs = []
        while not done(result, msgs):
            msgs.append(await sub.next_msg(timeout))
        return result, msgs
    finally:
        await nc.close()


def watched(url, subject, action, count):
    return asyncio.run(watch(url, subject, action, count))


# ---- the native stream layer -------------------------------------------------------------

class FrameHeader(ctypes.Structure):
    _fields_ = [("magic", ctypes.c_char * 8), ("rep", ctypes.c_char * 4), ("sample_type", ctypes.c_uint16),
                ("kind", ctypes.c_uint16), ("version", ctypes.c_uint16), ("flags", ctypes.c_uint16),
                ("payload_bytes", ctypes.c_uint32), ("seq", ctypes.c_uint64), ("timestamp_ns", ctypes.c_uint64),
                ("fs", ctypes.c_double), ("fc", ctypes.c_double), ("num_samples", ctypes.c_uint64)]


class FragExt(ctypes.Structure):
    _fields_ = [("frag_index", ctypes.c_uint32), ("frag_count", ctypes.c_uint32),
                ("total_bytes", ctypes.c_uint64), ("frag_offset", ctypes.c_uint64)]


def _declare(lib):
    P, I, U16, U32, U64, SZ, D = (ctypes.c_void_p, ctypes.c_int, ctypes.c_uint16, ctypes.c_uint32,
                                  ctypes.c_uint64, ctypes.c_size_t, ctypes.c_double)
    S = ctypes.c_char_p
    PP = ctypes.POINTER(ctypes.c_void_p)
    H = ctypes.POINTER(FrameHeader)
    sig = {
        "hx_get_timestamp_ns": (U64,), "hx_sample_size": (SZ, U16), "hx_sample_type_is_valid": (I, U16),
        "hx_sample_type_str": (S, U16), "hx_element_size": (SZ, I, U16), "hx_host_rep": (S,),
        "hx_ctx_set_timestamp_ns": (None, P, U64), "hx_strerror": (S, I), "hx_mean_power": (D, U16, P, SZ),
        "hx_msg_mean_power": (D, P),
        "hx_frame_parse": (I, P, SZ, H, ctypes.POINTER(FragExt), ctypes.POINTER(I), PP, ctypes.POINTER(SZ)),
        "hx_msg_data": (P, P), "hx_msg_size": (SZ, P), "hx_msg_num_samples": (U64, P),
        "hx_msg_sample_type": (U16, P), "hx_msg_kind": (I, P), "hx_msg_ack": (I, P), "hx_msg_free": (None, P),
        "hx_pub_create": (P, S, U16), "hx_pub_create_tlm": (P, S), "hx_pub_send_tlm16": (I, P, P, SZ, D, D),
        "hx_pub_send_eos": (I, P), "hx_pub_flush": (I, P, I), "hx_pub_destroy": (None, P),
        "hx_sub_create": (P, S), "hx_sub_recv": (I, P, PP, H), "hx_sub_set_timeout": (I, P, I),
        "hx_sub_destroy": (None, P), "hx_push_create": (P, S, U16), "hx_push_destroy": (None, P),
        "hx_pull_create": (P, S), "hx_pull_recv": (I, P, PP, H), "hx_pull_set_timeout": (I, P, I),
        "hx_pull_destroy": (None, P), "hx_req_create": (P, S), "hx_req_send": (I, P, P, SZ),
        "hx_req_recv": (I, P, PP, ctypes.POINTER(SZ)), "hx_req_recv_signal": (I, P, PP, H),
        "hx_req_set_timeout": (I, P, I), "hx_req_destroy": (None, P), "hx_rep_create": (P, S),
        "hx_rep_send": (I, P, P, SZ), "hx_rep_recv": (I, P, PP, ctypes.POINTER(SZ)),
        "hx_rep_recv_signal": (I, P, PP, H), "hx_rep_set_timeout": (I, P, I), "hx_rep_destroy": (None, P),
        "hx_stream_drain": (I, P, I),
        "hx_interrupt": (None,), "hx_resume": (None,), "hx_interrupted": (I,),
        "hx_set_interrupt_latency_ms": (None, U32), "hx_interrupt_latency_ms": (U32,),
        "hx_interrupt_guard_state_ptr": (P,), "hx_interrupt_guard_state_adopt": (None, P),
        "hx_interrupt_on_signal": (I, I), "hx_restore_signal": (I, I),
        "hx_interrupt_guard_create": (P, ctypes.POINTER(I), U32, U32), "hx_interrupt_guard_destroy": (None, P),
        "hx_interrupt_guard_interrupt": (None,), "hx_interrupt_guard_interrupted": (I,),
        "hx_interrupt_guard_resume": (None,), "hx_interrupt_guard_latency_ms": (U32,),
        "hx_stream_interrupt": (None,), "hx_stream_resume": (None,), "hx_stream_interrupted": (I,),
        "hx_stream_set_interrupt_latency_ms": (None, U32), "hx_stream_interrupt_latency_ms": (U32,),
        "hx_stream_interrupt_on_signal": (I, I), "hx_stream_restore_signal": (I, I),
    }
    for fam in ("pub", "push", "req", "rep"):
        for t in ("cf32", "cf64", "ci32", "ci16", "ci8"):
            sig[f"hx_{fam}_send_{t}"] = (I, P, P, SZ, D, D)
    for fn, (res, *args) in sig.items():
        proto(lib, fn, res, *args)
    return lib


@pytest.fixture(scope="session")
def hx():
    import halvex.iqcast

    return _declare(native(halvex.iqcast))


@pytest.fixture(autouse=True)
def _clear_interrupt(hx):
    hx.hx_resume()
    hx.hx_set_interrupt_latency_ms(100)
    yield
    hx.hx_resume()


class Endpoint:
    """Owns one native context; destroyed at exit."""

    def __init__(self, hx, family, ep, *args):
        self.hx, self.family = hx, family
        self.ctx = getattr(hx, f"hx_{family}_create")(ep.encode(), *args)

    def __enter__(self):
        assert self.ctx, "create failed"
        return self

    def __exit__(self, *a):
        getattr(self.hx, f"hx_{self.family}_destroy")(self.ctx)
        self.ctx = None

    def send(self, arr, fs=1.0, fc=0.0, kind=None):
        fn = getattr(self.hx, f"hx_{self.family}_send_{kind or wire_name(arr)}")
        return fn(self.ctx, arr.ctypes.data, len(arr), fs, fc)

    def timeout(self, ms):
        assert getattr(self.hx, f"hx_{self.family}_set_timeout")(self.ctx, ms) == 0

    def recv(self, fn=None):
        """(rc, header, payload bytes, message fields) of one framed receive."""
        msg = ctypes.c_void_p()
        h = FrameHeader()
        rc = getattr(self.hx, fn or f"hx_{self.family}_recv")(self.ctx, ctypes.byref(msg), ctypes.byref(h))
        if rc != 0:
            assert not msg.value
            return rc, h, None, None
        return (rc, h) + take(self.hx, msg)


def take(hx, msg):
    """Payload bytes and fields of a received message, which is then freed."""
    size = hx.hx_msg_size(msg)
    data = ctypes.string_at(hx.hx_msg_data(msg), size) if size else b""
    fields = dict(kind=hx.hx_msg_kind(msg), code=hx.hx_msg_sample_type(msg), n=hx.hx_msg_num_samples(msg),
                  ack=hx.hx_msg_ack(msg))
    hx.hx_msg_free(msg)
    return data, fields


def wire_name(arr):
    import numpy as np

    if arr.dtype == np.complex64:
        return "cf32"
    if arr.dtype == np.complex128:
        return "cf64"
    raise TypeError(arr.dtype)

