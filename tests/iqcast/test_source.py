"""StreamSource on a real server: against StreamSink, against nats-py as an
independent publisher, on work queues and request/reply; blocks checked with
NumPy against the wire contents."""

import asyncio
import ctypes
import os
import signal
import threading
import time

import nats
import numpy as np
import pytest

from halvex import iqcast
from hxtest import SANITIZED
from halvex.interrupt import interrupt as hxint

from .conftest import EXT, HEADER, Endpoint, code
from .test_pubsub import EOS, inject, plain

CLOSED = "StreamSource is closed"
# sink name -> (frame code, subject suffix, component dtype, full scale)
WIRE = {"cf32": ("CF", "CF32", np.float32, None), "cf64": ("CD", "CF64", np.float64, None),
        "ci32": ("CL", "CI32", np.int32, 2147483647), "ci16": ("CI", "CI16", np.int16, 32767),
        "ci8": ("CB", "CI8", np.int8, 127)}


def expected(payload, wire):
    """complex64 at unit scale from wire components, as the capture reader scales them."""
    _, _, dt, full = WIRE[wire]
    comp = np.frombuffer(payload, dt)
    if full is None:
        with np.errstate(over="ignore"):
            return comp.astype(np.float32).view(np.complex64)
    out = np.empty(comp.size, np.float32)
    np.multiply(comp, np.float32(1.0 / full), out=out, casting="unsafe")
    return out.view(np.complex64)


def frame_bytes(wire, comps, seq=0, fs=2e6, fc=1e9, ts=7):
    """One frame from raw components (any values, extremes included)."""
    c, _, dt, _ = WIRE[wire]
    payload = np.asarray(comps, dt).tobytes()
    return HEADER.pack(b"HXSTREAM", b"EEEI", code(c), 0, 2, 0, len(payload), seq, ts, fs, fc,
                       len(payload) // (2 * np.dtype(dt).itemsize)) + payload


def collect(url, subject, n, action):
    """Runs `action` while nats-py listens; returns the first n payloads seen."""
    async def go():
        nc = await nats.connect(url)
        try:
            sub = await nc.subscribe(subject)
            await nc.flush()
            await asyncio.get_running_loop().run_in_executor(None, action)
            return [(await sub.next_msg(10)).data for _ in range(n)]
        finally:
            await nc.close()

    return asyncio.run(go())


def js_state(url, stream):
    async def go():
        nc = await nats.connect(url)
        try:
            return (await nc.jetstream().stream_info(stream)).state.messages
        finally:
            await nc.close()

    return asyncio.run(go())


def settles(url, stream, count, tries=100):
    for _ in range(tries):
        if js_state(url, stream) == count:
            return True
        time.sleep(0.05)
    return False


@pytest.mark.parametrize("wire", list(WIRE))
def test_sink_to_source_every_type(server, name, wire):
    rng = np.random.default_rng(11)
    blocks = [(rng.uniform(-1.1, 1.1, n) + 1j * rng.uniform(-1.1, 1.1, n)).astype(np.complex64) for n in (1, 999)]
    ep = f"{server.url}/{name}"
    with iqcast.StreamSource(ep, timeout=5) as src, iqcast.StreamSink(ep, wire) as sink:
        def send():
            for i, b in enumerate(blocks):
                assert sink.send(b, 1e6 * (i + 1), 433e6) == 0
            sink.send_eos()

        wires = collect(server.url, f"iq.{name}.*", 3, send)
        got = list(src)
        assert len(got) == 2
        for i, (b, raw) in enumerate(zip(got, wires)):
            assert (b.seq, b.fs, b.fc, b.sample_type, b.eos) == (i, 1e6 * (i + 1), 433e6, wire, False)
            assert b.samples.dtype == np.complex64 and b.num_samples == len(blocks[i])
            np.testing.assert_array_equal(b.samples.view(np.uint32), expected(raw[64:], wire).view(np.uint32))
            b.ack()  # nothing held outside a work queue
            assert not b.acked
        if WIRE[wire][3] is None:
            np.testing.assert_array_equal(got[1].samples, blocks[1])


@pytest.mark.parametrize("wire", ["cf64", "ci32", "ci16", "ci8"])
def test_independent_publisher_extremes(server, name, wire):
    """Every extreme component value from nats-py, scaled the capture reader's way."""
    dt = WIRE[wire][2]
    if np.issubdtype(dt, np.integer):
        lim = np.iinfo(dt)
        comps = np.array([lim.min, lim.max, 0, -1, 1, lim.max - 1, lim.min + 1, 12345 % lim.max], dt)
    else:
        comps = np.array([np.inf, -np.inf, 1e300, -1e-300, 0.0, -0.0, 1.5, np.finfo(np.float32).max], dt)
    raw = frame_bytes(wire, comps, seq=41)
    with iqcast.StreamSource(f"{server.url}/{name}", timeout=5) as src:
        inject(server.url, f"iq.{name}.{WIRE[wire][1]}", [raw, EOS])
        b = src.recv()
        assert (b.seq, b.fs, b.fc, b.timestamp_ns, b.sample_type) == (41, 2e6, 1e9, 7, wire)
        np.testing.assert_array_equal(b.samples.view(np.uint32), expected(raw[64:], wire).view(np.uint32))
        end = src.recv()
        assert end.eos and end.seq == 50 and end.samples.shape == (0,) and end.sample_type == ""


BAD = {
    "truncated": plain(1, bytes(16))[:-3],
    "bad_magic": b"HXSTREAX" + plain(1, bytes(16))[8:],
    "size_lies": HEADER.pack(b"HXSTREAM", b"EEEI", code("CF"), 0, 2, 0, 8, 1, 1, 1.0, 0.0, 5) + bytes(8),
    "short": b"HXSTREAM",
    "empty": b"",
}


@pytest.mark.parametrize("bad", list(BAD))
def test_hostile_frame_is_refused_and_the_stream_continues(server, name, bad):
    good = np.arange(6, dtype=np.float32).view(np.complex64)
    with iqcast.StreamSource(f"{server.url}/{name}", timeout=5) as src:
        inject(server.url, f"iq.{name}.CF32", [BAD[bad], plain(2, good.tobytes())])
        with pytest.raises(ValueError, match="malformed or truncated frame was refused"):
            src.recv()
        b = src.recv()
        assert b.seq == 2 and np.array_equal(b.samples, good)


def test_a_stream_does_not_receive_the_streams_nested_under_its_name(server, name):
    """Subscribers of "N" and "N.b" each get their own frames only, whichever
    sends first (the senders' subjects are iq.N.CF32 and iq.N.b.CF32)."""
    ep = f"{server.url}/{name}"
    with iqcast.StreamSource(ep, timeout=2) as outer, iqcast.StreamSource(ep + ".b", timeout=2) as inner, \
            iqcast.StreamSink(ep + ".b", "cf32") as nested, iqcast.StreamSink(ep, "cf32") as own:
        assert nested.send(np.ones(4, np.complex64), 1.0, 0.0) == 0
        assert own.send(np.full(3, 2, np.complex64), 1.0, 0.0) == 0
        nested.send_eos()
        own.send_eos()
        got_outer = [b.num_samples for b in outer]
        got_inner = [b.num_samples for b in inner]
    assert (got_outer, got_inner) == ([3], [4])
    # work queues of nested names would share subjects: the second is refused
    with iqcast.StreamSink(ep + "q", "cf32", work_queue=True):
        with pytest.raises(RuntimeError):
            iqcast.StreamSink(ep + "q.b", "cf32", work_queue=True)


def test_telemetry_and_real_frames_are_refused(server, name):
    tlm = HEADER.pack(b"HXSTREAM", b"EEEI", 0, 1, 2, 0, 16, 1, 1, 1.0, 0.0, 1) + bytes(16)
    real = HEADER.pack(b"HXSTREAM", b"EEEI", code("SF"), 0, 2, 0, 8, 2, 1, 1.0, 0.0, 2) + bytes(8)
    with iqcast.StreamSource(f"{server.url}/{name}", timeout=5) as src:
        inject(server.url, f"iq.{name}.X", [tlm, real, plain(3, bytes(8))])
        with pytest.raises(ValueError, match="telemetry frame"):
            src.recv()
        with pytest.raises(ValueError, match="real samples"):
            src.recv()
        assert src.recv().seq == 3


def test_fragmented_blocks_are_reassembled(small_server, name):
    x = (np.arange(5000) * (1 + 0.5j) / 5000).astype(np.complex64)  # 40 kB over a 4 kB limit
    ep = f"{small_server.url}/{name}"
    with iqcast.StreamSource(ep, timeout=5) as src, iqcast.StreamSink(ep, "cf32") as sink:
        assert sink.send(x, 1.0, 0.0) == 0 and sink.send(x[:3], 1.0, 0.0) == 0
        b = src.recv()
        assert b.seq == 0 and np.array_equal(b.samples, x)
        assert src.recv().seq == 1


def test_work_queue_holds_until_acknowledged(server, name):
    ep = f"{server.url}/{name}"
    x = np.arange(8, dtype=np.complex64)
    with iqcast.StreamSink(ep, "ci16", work_queue=True) as sink:
        for i in range(3):
            assert sink.send(x * 0.01 * i, 1.0, 0.0) == 0
        inject(server.url, f"work.{name}.CF32", [b"not a frame"])  # a poison message amid the stream
        sink.send(x, 1.0, 0.0)
        assert sink.send(np.zeros(300000, np.complex64), 1.0, 0.0) == -7  # no fragments on a work queue
        sink.send_eos()
    with iqcast.StreamSource(ep, "work_queue", timeout=5) as src:
        assert src.mode == "work_queue"
        blocks = [src.recv() for _ in range(3)]
        assert [b.seq for b in blocks] == [0, 1, 2] and not any(b.acked for b in blocks)
        with pytest.raises(ValueError, match="malformed"):
            src.recv()
        rest = list(src)
        assert [b.seq for b in rest] == [3]
        # the poison message and the end of stream are consumed (asynchronously), the blocks held
        assert settles(server.url, f"HX_WORK_{name}", 4)
        for b in blocks + rest:
            b.ack()
            assert b.acked
        assert settles(server.url, f"HX_WORK_{name}", 0)
        held = blocks[0]
    held.ack()  # acknowledged already: nothing to do even with the source closed


def test_unacknowledged_block_of_a_closed_source(server, name):
    ep = f"{server.url}/{name}"
    with iqcast.StreamSink(ep, "cf32", work_queue=True) as sink:
        sink.send(np.ones(4, np.complex64), 1.0, 0.0)
    src = iqcast.StreamSource(ep, "work_queue", timeout=5)
    b = src.recv()
    src.close()
    with pytest.raises(RuntimeError, match=CLOSED):
        b.ack()
    assert np.array_equal(b.samples, np.ones(4, np.complex64))
    del b


def test_reply_mode(hx, server, name):
    x = np.arange(3, dtype=np.complex64)
    with iqcast.StreamSource(f"{server.url}/{name}", "reply", timeout=5) as src, \
            Endpoint(hx, "req", f"{server.url}/{name}") as req:
        req.timeout(5000)
        assert req.send(x, 5.0, 6.0) == 0
        b = src.recv()
        assert b.fs == 5.0 and np.array_equal(b.samples, x)
        src.reply(b"got it")
        msg, n = ctypes.c_void_p(), ctypes.c_size_t()
        assert hx.hx_req_recv(req.ctx, ctypes.byref(msg), ctypes.byref(n)) == 0
        assert ctypes.string_at(hx.hx_msg_data(msg), n.value) == b"got it"
        hx.hx_msg_free(msg)
    with iqcast.StreamSource(f"{server.url}/{name}x") as sub, pytest.raises(RuntimeError, match="reply mode"):
        sub.reply(b"")


def test_timeouts_arguments_and_lifecycle(server, name):
    ep = f"{server.url}/{name}"
    with pytest.raises(ValueError, match="invalid mode 'pull'"):
        iqcast.StreamSource(ep, "pull")
    for bad in (-1, float("nan"), float("inf")):
        with pytest.raises(ValueError, match="timeout must be"):
            iqcast.StreamSource(ep, timeout=bad)
    with pytest.raises(OSError, match="cannot open"):
        iqcast.StreamSource(f"{server.url}/bad.*.name")
    with pytest.raises(RuntimeError, match="^wfm_stream_sink_open_work_queue failed$"):
        iqcast.StreamSink(f"{server.url}/bad.*.name", work_queue=True)
    with pytest.raises(TypeError):
        iqcast.StreamSink(ep, "cf32", True)  # the family is chosen by keyword only
    with pytest.raises(TypeError, match="come from StreamSource.recv"):
        iqcast.StreamBlock()
    src = iqcast.StreamSource(ep, timeout=0.2)
    assert src.timeout == 0.2 and not src.closed
    t0 = time.monotonic()
    with pytest.raises(TimeoutError, match="no frame within 200 ms"):
        src.recv()
    with pytest.raises(TimeoutError, match="within 50 ms"):
        src.recv(timeout=0.05)
    assert time.monotonic() - t0 < 3
    src.timeout = None
    assert src.timeout is None
    # busy while a wait runs in another thread
    src.timeout = 1.0
    th = threading.Thread(target=lambda: pytest.raises(TimeoutError, src.recv))
    th.start()
    time.sleep(0.3)
    with pytest.raises(RuntimeError, match="busy"):
        src.close()
    th.join()
    src.close()
    src.close()
    assert src.closed
    for call in (src.recv, lambda: next(iter(src)), lambda: src.mode):
        with pytest.raises(RuntimeError, match=CLOSED):
            call()


def test_interrupts(server, name):
    src = iqcast.StreamSource(f"{server.url}/{name}", timeout=20)
    # the process-wide flag, raised from another thread
    threading.Timer(0.3, hxint.interrupt).start()
    t0 = time.monotonic()
    with pytest.raises(InterruptedError, match="resume"):
        src.recv()
    with pytest.raises(InterruptedError):  # stays raised until resumed
        src.recv(timeout=5)
    hxint.resume()
    # Ctrl-C in the main thread: KeyboardInterrupt, and the flag is lowered again
    threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
    with pytest.raises(KeyboardInterrupt):
        src.recv()
    assert not hxint.interrupted() and signal.getsignal(signal.SIGINT) is signal.default_int_handler
    assert time.monotonic() - t0 < 10
    with pytest.raises(TimeoutError):
        src.recv(timeout=0.05)
    src.close()


@pytest.mark.skipif(SANITIZED, reason="fork of a threaded process under the sanitizer")
def test_source_waiting_at_fork_is_only_released_in_the_child(server, name):
    import os

    src = iqcast.StreamSource(f"{server.url}/{name}")
    t = threading.Thread(target=lambda: pytest.raises(Exception, src.recv, 3.0))
    t.start()
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        try:
            src.recv(0)  # refused as busy once the thread waits
        except RuntimeError:
            break
        except TimeoutError:
            pass
    pid = os.fork()  # the waiting thread (and the client's own) do not exist in the child
    if pid == 0:
        code = 0
        try:
            try:
                src.recv(0)
                code |= 1
            except RuntimeError as err:
                code |= 0 if "only destroy() is possible" in str(err) else 2
            src.close()  # drops the handle without touching the client
            try:
                src.recv(0)
                code |= 4
            except RuntimeError as err:
                code |= 0 if str(err) == CLOSED else 8
        except BaseException:
            code |= 16
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    t.join()
    assert os.waitstatus_to_exitcode(status) == 0
    src.close()
