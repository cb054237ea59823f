"""StreamSink and the native stream sink on a real server, checked with nats-py
against the shared NumPy model of the wire conversion."""

import ctypes
import math
import threading

import numpy as np
import pytest

from halvex import iqcast
from hxquant import encode
from hxtest import SANITIZED, Hook, native, proto

from .conftest import HEADER, code, watched

# sink name -> (frame code, subject suffix)
WIRE = {"cf32": ("CF", "CF32"), "cf64": ("CD", "CF64"), "ci32": ("CL", "CI32"), "ci16": ("CI", "CI16"),
        "ci8": ("CB", "CI8")}
INT_TYPES = ("ci32", "ci16", "ci8")
CLOSED = "StreamSink is closed"


def oracle_block(n=997, seed=3):
    """The values that matter to the quantiser on both axes, then random ones."""
    rng = np.random.default_rng(seed)
    f32 = np.float32
    sp = np.array([0.5, -0.5, 1.0, -1.0, np.nextafter(f32(1), f32(2)), -np.nextafter(f32(1), f32(2)), 2.0, -2.0,
                   np.inf, -np.inf, np.nan, 0.0, -0.0, 0.99999994, -0.99999994], f32)
    x = (rng.uniform(-1.2, 1.2, n) + 1j * rng.uniform(-1.2, 1.2, n)).astype(np.complex64)
    x.real[: sp.size] = sp
    x.imag[4 : 4 + sp.size] = sp[::-1]
    return x


def frame(msg):
    """(header fields, payload bytes) of one nats-py message."""
    return HEADER.unpack(msg.data[:64]), msg.data[64:]


def check_frame(msg, name, wire, x, fs, fc, gain=np.float32(1.0)):
    h, payload = frame(msg)
    assert msg.subject == f"iq.{name}.{WIRE[wire][1]}"
    assert h[0] == b"HXSTREAM" and h[2] == code(WIRE[wire][0]) and h[3] == 0 and h[11] == len(x)
    assert (h[9], h[10]) == (fs, fc) and h[6] == len(x) * encode(np.zeros(2, np.float32), wire).nbytes
    want = encode(x.view(np.float32) * gain, wire)
    assert payload == want.tobytes()  # bit for bit, NaN and signed zeros included
    return h


def level_model(blocks, wire, gain=np.float32(1.0)):
    """(peak_dbfs, clip_fraction, clipped) the sink reports after `blocks`."""
    if wire not in INT_TYPES:
        return -math.inf, 0.0, False
    v = np.concatenate([b.view(np.float32) * gain for b in blocks])
    a = np.abs(v[~np.isnan(v)])
    peak = float(a.max())
    return (20 * math.log10(peak) if peak > 0 else -math.inf), np.count_nonzero(a > 1) / v.size, peak > 1


@pytest.mark.parametrize("wire", list(WIRE))
def test_payload_peak_and_clips_match_the_oracle(server, name, wire):
    one = np.array([2 + 0j], np.complex64)
    x = oracle_block()
    levels = []

    def send():
        with iqcast.StreamSink(f"{server.url}/{name}", sample_type=wire) as s:
            s.track_clipping()
            rcs = [s.send(one, 1.0, 0.0)]
            levels.append((s.peak_dbfs, s.clip_fraction, s.clipped))
            rcs.append(s.send(iq=x, fs=2.5e6, fc=-1.25e9))
            levels.append((s.peak_dbfs, s.clip_fraction, s.clipped))
            s.drain()
        return rcs

    rcs, (m1, m2) = watched(server.url, f"iq.{name}.>", send, 2)
    assert rcs == [0, 0]
    assert check_frame(m1, name, wire, one, 1.0, 0.0)[7] == 0
    assert check_frame(m2, name, wire, x, 2.5e6, -1.25e9)[7] == 1
    assert levels == [pytest.approx(level_model([one], wire)), pytest.approx(level_model([one, x], wire))]
    if wire == "ci16":
        assert levels[0] == (pytest.approx(6.0206, abs=1e-4), 0.5, True)


@pytest.fixture(scope="module")
def native_sink():
    L = native(iqcast)
    P, D = ctypes.c_void_p, ctypes.c_double
    proto(L, "wfm_stream_sink_available", ctypes.c_int)
    proto(L, "wfm_stream_sink_open", P, ctypes.c_char_p, ctypes.c_int)
    proto(L, "wfm_stream_sink_send", ctypes.c_int, P, P, ctypes.c_size_t, D, D)
    proto(L, "wfm_stream_sink_send_eos", ctypes.c_int, P)
    proto(L, "wfm_stream_sink_drain", ctypes.c_int, P, ctypes.c_int)
    proto(L, "wfm_stream_sink_close", None, P)
    proto(L, "wfm_stream_sink_track_clipping", None, P, ctypes.c_int)
    proto(L, "wfm_stream_sink_set_gain", None, P, D)
    proto(L, "wfm_stream_sink_peak", D, P)
    proto(L, "wfm_stream_sink_clip_fraction", D, P)
    return L


@pytest.mark.parametrize("wire", list(WIRE))
def test_native_sink_applies_the_gain(native_sink, server, name, wire):
    L = native_sink
    x = oracle_block(301, seed=9)
    g = 0.3  # stored as float32: the model multiplies by that float32 in single precision

    def send():
        s = L.wfm_stream_sink_open(f"{server.url}/{name}".encode(), list(WIRE).index(wire))
        assert s
        L.wfm_stream_sink_set_gain(s, g)
        L.wfm_stream_sink_track_clipping(s, 1)
        rc = L.wfm_stream_sink_send(s, x.ctypes.data, len(x), 1e3, 2e3)
        res = rc, L.wfm_stream_sink_peak(s), L.wfm_stream_sink_clip_fraction(s), L.wfm_stream_sink_drain(s, 0)
        L.wfm_stream_sink_close(s)
        return res

    (rc, peak, frac, drained), (m,) = watched(server.url, f"iq.{name}.>", send, 1)
    assert rc == 0 and drained == 0
    check_frame(m, name, wire, x, 1e3, 2e3, gain=np.float32(g))
    pk_db, clip, _ = level_model([x], wire, np.float32(g))
    assert (20 * math.log10(peak) if peak else -math.inf, frac) == pytest.approx((pk_db, clip))


def test_native_sink_argument_edges(native_sink):
    L = native_sink
    assert L.wfm_stream_sink_available() == 1
    assert not L.wfm_stream_sink_open(b"nats://127.0.0.1:1/x", 5) and not L.wfm_stream_sink_open(b"x", -1)
    assert L.wfm_stream_sink_send(None, None, 0, 0, 0) == -1
    assert L.wfm_stream_sink_send_eos(None) == 0 and L.wfm_stream_sink_drain(None, 0) == 0
    assert L.wfm_stream_sink_peak(None) == 0.0 and L.wfm_stream_sink_clip_fraction(None) == 0.0
    L.wfm_stream_sink_close(None)


def test_stream_of_ten_blocks_then_eos_drain_and_errors(server, name):
    rng = np.random.default_rng(5)
    blocks = [(rng.standard_normal(50 + i) * 0.3).astype(np.complex64) for i in range(10)]
    s = iqcast.StreamSink(f"{server.url}/{name}", "ci16")
    after = {}

    def send():
        empty = s.send(np.zeros(0, np.complex64), 1.0, 0.0)  # nothing published, no sequence number used
        rcs = [s.send(b, 1e6, 0.0) for b in blocks]
        assert s.send_eos() is None and s.drain(timeout_ms=2000) is None
        after["send"] = s.send(blocks[0], 1e6, 0.0)
        return empty, rcs

    (empty, rcs), msgs = watched(server.url, f"iq.{name}.>", send, 11)
    assert empty == -4 and rcs == [0] * 10
    heads = [frame(m)[0] for m in msgs]
    assert [h[7] for h in heads] == list(range(11))
    assert [m.subject for m in msgs] == [f"iq.{name}.CI16"] * 10 + [f"iq.{name}.EOS"]
    assert heads[-1][3] == 2 and len(msgs[-1].data) == 64
    for m, b in zip(msgs, blocks):
        assert frame(m)[1] == encode(b.view(np.float32), "ci16").tobytes()

    assert after["send"] == -9  # "Context is draining or closed"
    with pytest.raises(OSError, match=r"^wfm_stream_sink_send_eos failed \(rc=-9\)$"):
        s.send_eos()
    with pytest.raises(OSError, match=r"^wfm_stream_sink_drain failed \(rc=-\d+\)$"):
        s.drain()
    assert s.close() is None and s.close() is None
    with pytest.raises(TypeError):  # arguments are checked before the closed state
        s.send(blocks[0])
    calls = [lambda: s.send(blocks[0], 1.0, 0.0), s.send_eos, s.drain, s.track_clipping,
             lambda: s.peak_dbfs, lambda: s.clip_fraction, lambda: s.clipped]
    for call in calls:
        with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
            call()


def test_open_errors(server, name):
    ep = f"{server.url}/{name}"
    with pytest.raises(ValueError) as e:
        iqcast.StreamSink(ep, "c16")
    assert str(e.value) == "invalid sample_type 'c16' (choices: cf32, cf64, ci32, ci16, ci8, f32, f64, i32, i16, i8)"
    bad = [(ep, "f32"), (ep, "i8"), (f"tcp://127.0.0.1:{server.port}/{name}", "cf32"),
           ("nats://127.0.0.1:1/closed", "ci16")]  # nobody listens on port 1: fails at once, no retry loop
    for endpoint, t in bad:
        with pytest.raises(RuntimeError, match="^wfm_stream_sink_open failed$"):
            iqcast.StreamSink(endpoint, t)
    s = iqcast.StreamSink(endpoint=ep)
    assert type(s).__name__ == "StreamSink" and type(s).__module__ == "halvex.wfm"
    assert (s.peak_dbfs, s.clip_fraction, s.clipped) == (-math.inf, 0.0, False)
    with pytest.raises(RuntimeError, match="^wfm_stream_sink_open failed$"):
        s.__init__(ep, "f64")  # the open sink is closed first
    with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
        s.send(np.ones(3, np.complex64), 1.0, 0.0)
    s.__init__(ep, "ci8")
    assert s.send(np.ones(3, np.complex64), 1.0, 0.0) == 0
    del s  # deallocation closes the open sink


def test_input_conversion_that_closes_the_sink(server, name):
    ep = f"{server.url}/{name}"
    s = iqcast.StreamSink(ep, "ci8")

    with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
        s.send(Hook(s.close), 1.0, 0.0)
    # A conversion that opens the sink again: the send goes to the new sink.
    s.__init__(ep, "ci8")
    assert s.send(Hook(lambda: s.__init__(ep, "ci16")), 1.0, 0.0) == 0
    assert s.peak_dbfs == 0.0


def test_send_releases_the_lock_and_close_during_a_send_raises(server, name):
    """A pure-Python thread runs while send works; what it tries on the sink
    meanwhile is refused instead of freeing the sink under the send."""
    x = (np.random.default_rng(2).standard_normal(1 << 20) * 0.2).astype(np.complex64)
    s = iqcast.StreamSink(f"{server.url}/{name}", "ci16")
    seen, stop = [], threading.Event()

    def other():
        while not stop.is_set():
            try:
                s.clip_fraction  # harmless unless a send is running
            except RuntimeError as e:
                seen.append(str(e))
                for attempt in (s.close, s.destroy, lambda: s.__exit__(None, None, None)):
                    try:
                        attempt()
                    except RuntimeError as e2:
                        seen.append(str(e2))
                return

    t = threading.Thread(target=other)
    t.start()
    try:
        rcs = []
        for _ in range(200):
            rcs.append(s.send(x, 1e6, 0.0))
            if not t.is_alive():
                break
    finally:
        stop.set()
        t.join()
    assert seen == ["object is busy in another thread"] * 4
    assert set(rcs) == {0} and s.send(x[:10], 1e6, 0.0) == 0  # still open and working
    s.close()


@pytest.mark.skipif(SANITIZED, reason="fork of a threaded process under the sanitizer")
def test_sink_sending_at_fork_is_only_released_in_the_child(server, name):
    import os

    sink = iqcast.StreamSink(f"{server.url}/{name}", "cf32")
    x = np.zeros(1 << 20, np.complex64)  # 8 MiB a send: fragments at the server's 1 MiB limit
    t = threading.Thread(target=lambda: [sink.send(x, 1e6, 0.0) for _ in range(40)])
    t.start()
    pid = -1
    while t.is_alive() and pid < 0:
        try:
            sink.peak_dbfs
        except RuntimeError:
            pid = os.fork()  # the sending thread (and the client's own) do not exist in the child
    if pid == 0:
        code = 0
        try:
            for call in (lambda: sink.peak_dbfs, lambda: sink.send(x[:4], 1e6, 0.0), sink.send_eos):
                try:
                    call()
                    code |= 1
                except RuntimeError as err:
                    code |= 0 if "only destroy() is possible" in str(err) else 2
            sink.close()  # drops the handle without touching the client
            try:
                sink.peak_dbfs
                code |= 4
            except RuntimeError as err:
                code |= 0 if str(err) == CLOSED else 8
        except BaseException:
            code |= 16
        os._exit(code)
    t.join()
    assert pid > 0, "the sends finished before the fork"
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    sink.send_eos()
    sink.close()  # the parent's sink is untouched
